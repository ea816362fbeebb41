/*
 * These are stateless conversions between the stored text of a value and its typed form. The parse
 * functions return nothing for a text that breaks the rule and leave the choice of a default to
 * the caller; the Valid functions apply the same limits to values that were set in code. The
 * whole-number values share one digit reader, which refuses signs, spaces and fractions.
 */
#include "setting_values.h"

#include <cmath>
#include <cstdint>

#include "gb18030.h"

namespace tandra::config {

namespace {

bool AllDigits(std::string_view text) {
  // Without this an empty text would pass the loop and read as the number 0.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of decimal digits alone, or nothing when it exceeds `max` (or
// the text is not digits alone). Leading zeros are allowed.
std::optional<int64_t> DigitsUpTo(std::string_view text, int64_t max) {
  if (!AllDigits(text)) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
    // Testing after every digit ends the loop long before int64_t could overflow, however long the
    // text is. With max 100, "250" goes 2, 25, 250 and is refused.
    if (value > max) return std::nullopt;
  }
  return value;
}

constexpr int kMaxKeepVersions = 9'999'999;  // seven digits

}  // namespace

std::optional<int> ParseRule(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    // The index must be a single digit: "1" and "newer" both give 1, while "01" and "4" match
    // nothing.
    if (text == kRuleNames[i] || (text.size() == 1 && text[0] == '0' + i)) return i;
  }
  return std::nullopt;
}

int EditTimeOfNumber(double value) {
  const double cut = std::trunc(value);
  // The test is written as a negation so that NaN, which fails every comparison, also gives -1. It
  // must precede the cast, since converting a double that int cannot hold is undefined. 3.9 gives
  // 3, and -0.5 is cut to zero and gives 0.
  if (!(cut >= 0 && cut <= 3)) return -1;
  return static_cast<int>(cut);
}

std::string EditTimeText(int edit_time) {
  return edit_time >= 0 && edit_time <= 3 ? std::to_string(edit_time) : std::string("-1");
}

std::optional<LocalTime> ParseDateValue(std::string_view text) {
  // The length is tested first, which makes the fixed positions below valid to read. "2023-02-30"
  // passes this shape test and is left to ParseDate.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !AllDigits(text.substr(0, 4)) ||
      !AllDigits(text.substr(5, 2)) || !AllDigits(text.substr(8, 2))) {
    return std::nullopt;
  }
  LocalTime date;
  if (!ParseDate(std::string(text), date)) return std::nullopt;
  return date;
}

std::string DateText(LocalTime date) { return FormatDate(date); }

std::optional<int> ParseModifyWindow(std::string_view text) {
  // The word is matched in its exact case. An empty text is refused further down, so a missing key
  // ends up with the caller's default.
  if (text == kModifyWindowAutoText) return kModifyWindowAuto;
  const std::optional<int64_t> seconds = DigitsUpTo(text, kMaxModifyWindow);
  if (!seconds) return std::nullopt;
  return static_cast<int>(*seconds);
}

bool ValidModifyWindow(int window) {
  return window == kModifyWindowAuto || (window >= 0 && window <= kMaxModifyWindow);
}

std::string ModifyWindowText(int window) {
  return window == kModifyWindowAuto ? std::string(kModifyWindowAutoText) : std::to_string(window);
}

std::optional<int> ParseJobs(std::string_view text) {
  const std::optional<int64_t> jobs = DigitsUpTo(text, kMaxJobs);
  // DigitsUpTo checks only the upper limit, so "0" has to be refused here.
  if (!jobs || *jobs < kMinJobs) return std::nullopt;
  return static_cast<int>(*jobs);
}

bool ValidJobs(int jobs) { return jobs >= kMinJobs && jobs <= kMaxJobs; }

std::string JobsText(int jobs) { return std::to_string(jobs); }

std::optional<KeepVersionsRule> ParseKeepVersions(std::string_view text) {
  KeepVersionsRule rule;
  if (text.empty()) return rule;
  // "30d" loses its suffix and sets days to 30, while "30" sets the count. A lone "d" leaves an
  // empty text, which DigitsUpTo refuses.
  const bool days = text.back() == 'd';
  if (days) text.remove_suffix(1);
  const std::optional<int64_t> value = DigitsUpTo(text, kMaxKeepVersions);
  if (!value) return std::nullopt;
  (days ? rule.days : rule.count) = static_cast<int>(*value);
  return rule;
}

bool ValidKeepVersions(const KeepVersionsRule& rule) {
  const auto in_range = [](int n) { return n >= 0 && n <= kMaxKeepVersions; };
  // The stored text holds either a count or days, so a rule with both could not be read back as
  // the same rule.
  return in_range(rule.count) && in_range(rule.days) && (rule.count == 0 || rule.days == 0);
}

std::string KeepVersionsText(const KeepVersionsRule& rule) {
  if (rule.count > 0) return std::to_string(rule.count);
  if (rule.days > 0) return std::to_string(rule.days) + "d";
  // A rule of zero keeps everything and is stored as "", so "0" and "0d" turn into the empty text
  // at the next save.
  return "";
}

std::optional<DurableMode> ParseDurable(std::string_view text) {
  if (text == "True") return DurableMode::On;
  if (text == "False") return DurableMode::Off;
  if (text == kDurableAutoText) return DurableMode::Auto;
  return std::nullopt;
}

std::string DurableText(DurableMode mode) {
  switch (mode) {
    case DurableMode::On: return "True";
    case DurableMode::Off: return "False";
    case DurableMode::Auto: break;
  }
  return std::string(kDurableAutoText);
}

std::optional<DeleteLimit> ParseMaxDelete(std::string_view text) {
  DeleteLimit limit;
  if (text.empty()) return limit;
  if (text.back() == '%') {
    // "50%" sets only the percentage; "101%" and a lone "%" are refused.
    const std::optional<int64_t> percent = DigitsUpTo(text.substr(0, text.size() - 1), 100);
    if (!percent) return std::nullopt;
    limit.percent = static_cast<int>(*percent);
    return limit;
  }
  const std::optional<int64_t> count = DigitsUpTo(text, kMaxDeleteCount);
  if (!count) return std::nullopt;
  limit.count = *count;
  return limit;
}

bool ValidMaxDelete(const DeleteLimit& limit) {
  // A negative number means that the limit is not set. Both set at once are refused, because the
  // text can carry only one of them.
  if (limit.count >= 0 && limit.percent >= 0) return false;
  return limit.count <= kMaxDeleteCount && limit.percent <= 100;
}

std::string MaxDeleteText(const DeleteLimit& limit) {
  // The tests use >= 0 because zero is a real limit here: "0%" and "0" must stay distinct from "",
  // which sets none.
  if (limit.percent >= 0) return std::to_string(limit.percent) + "%";
  if (limit.count >= 0) return std::to_string(limit.count);
  return "";
}

bool SwitchOf(std::string_view text) { return text == "True"; }

std::string SwitchText(bool on) { return on ? "True" : "False"; }

bool TextComesBack(std::string_view text) {
  // Line breaks need a test of their own: they could survive the conversion both ways, yet in the
  // file they would end the value's line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  return Gb18030ToUtf8(Utf8ToGb18030(text)) == text;
}

}  // namespace tandra::config
