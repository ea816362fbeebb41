// The values that a named setting stores and the command line takes: one
// rule, one default and one text form for each. The INI file and the command
// line read them through the same Parse functions; a text that breaks the
// rule is an error on the command line and reads as the default from a
// hand-edited INI file (`Parse...(text).value_or(default)`). The Text
// functions give the form in which the INI file stores a value, which its
// Parse function reads back as the same value.
//
// | value          | INI key      | rule                                              | default   |
// |----------------|--------------|---------------------------------------------------|-----------|
// | time rule      | EditTime     | index 0..3; the INI reads a number cut toward     | 0         |
// |                |              | zero (others: -1, no rule chosen, acts as 3); the |           |
// |                |              | command line takes older/newer/different/always   |           |
// |                |              | or 0-3                                            |           |
// | date           | (not stored) | YYYY-MM-DD in digits, a real calendar date        | today     |
// | modify window  | ModifyWindow | "auto", or whole seconds 0..1000000000 in digits  | auto      |
// | jobs           | Jobs         | whole number 1..kMaxJobs in digits                | 8         |
// | keep-versions  | KeepVersions | "" (all), "N" or "Nd", N of at most 7 digits;     | all       |
// |                |              | "0" and "0d" keep all too                         |           |
// | durable        | Durable      | "True", "False" or "auto"                         | auto      |
// | backup folder  | BackupDir    | any text ("": the default folder)                 | ""        |
// | delete limit   | MaxDelete    | "" (none), "N" (files) or "P%" (of the target's   | none      |
// |                |              | files, 0..100), N of at most 12 digits            |           |
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/local_time.h"
#include "engine/sync_setting.h"

namespace tandra::config {

// --- time rule (EditTime) ---------------------------------------------------

// The names of the rules on the command line, in the order of their indexes.
inline constexpr const char* kRuleNames[] = {"older", "newer", "different", "always"};
inline constexpr int kDefaultEditTime = static_cast<int>(EditTimeRule::TargetOlder);
// A rule name or its index "0" to "3".
std::optional<int> ParseRule(std::string_view text);
// The index that a stored number gives: cut toward zero; outside 0..3 -1.
int EditTimeOfNumber(double value);
// The stored text of an index: "0" to "3", or "-1" for every other index.
std::string EditTimeText(int edit_time);

// --- date (EditTimeFrom) ----------------------------------------------------

// "YYYY-MM-DD", every other character a digit, a real calendar date; that
// date at 00:00:00.
std::optional<LocalTime> ParseDateValue(std::string_view text);
std::string DateText(LocalTime date);

// --- modify window (ModifyWindow) -------------------------------------------

inline constexpr std::string_view kModifyWindowAutoText = "auto";
inline constexpr int kMaxModifyWindow = 1'000'000'000;
// "auto" gives kModifyWindowAuto; whole seconds are decimal digits alone.
std::optional<int> ParseModifyWindow(std::string_view text);
bool ValidModifyWindow(int window);
std::string ModifyWindowText(int window);

// --- jobs (Jobs) ------------------------------------------------------------

inline constexpr int kMinJobs = 1;
using tandra::kDefaultJobs;
using tandra::kMaxJobs;
// Decimal digits alone, of a value from kMinJobs to kMaxJobs.
std::optional<int> ParseJobs(std::string_view text);
bool ValidJobs(int jobs);
std::string JobsText(int jobs);

// --- keep-versions (KeepVersions) -------------------------------------------

// "N" keeps the newest N dated folders, "Nd" those of the last N days; "",
// "0" and "0d" keep every one. N is at most 7 digits.
std::optional<KeepVersionsRule> ParseKeepVersions(std::string_view text);
bool ValidKeepVersions(const KeepVersionsRule& rule);
std::string KeepVersionsText(const KeepVersionsRule& rule);

// --- durable (Durable) ------------------------------------------------------

inline constexpr std::string_view kDurableAutoText = "auto";
std::optional<DurableMode> ParseDurable(std::string_view text);
std::string DurableText(DurableMode mode);

// --- delete limit (MaxDelete) -----------------------------------------------

inline constexpr int64_t kMaxDeleteCount = 999'999'999'999;  // twelve digits
// "" sets no limit; "N" at most N files; "P%" at most P percent of the
// target's files.
std::optional<DeleteLimit> ParseMaxDelete(std::string_view text);
bool ValidMaxDelete(const DeleteLimit& limit);
std::string MaxDeleteText(const DeleteLimit& limit);

// --- switches ---------------------------------------------------------------

// Only the exact word "True" is on.
bool SwitchOf(std::string_view text);
std::string SwitchText(bool on);

// --- texts (folders, filters, the backup folder) -----------------------------

// True when the INI file gives `text` back byte for byte: it holds no line
// break, and its GB18030 form converts back to the same UTF-8 (a name that
// is not UTF-8, or one of the few private-use characters that GB18030 has no
// form for, would come back as another text).
bool TextComesBack(std::string_view text);

}  // namespace tandra::config
