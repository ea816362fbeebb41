/*
 * Checks the functions that turn setting texts into values and back, mainly by running tables of
 * texts through a parser, where an empty optional stands for a refused text. Where a kind of value
 * has both a Valid function and a text form, its test also asks for the verdict on good and bad
 * values and sends good ones through text and back, so that a stored setting reads back as it was
 * set. The last test covers which free texts survive storage at all. The tests share no state, so
 * a new case is usually one more row in a table.
 */
#include "config/setting_values.h"

#include <gtest/gtest.h>

namespace tandra::config {
namespace {

TEST(SettingValues, JobsAreWholeNumbersFromOneToTheLimitAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int> jobs;
  };
  // Leading zeros are decimal, so "08" is 8 and "0064" is 64, while a sign, a blank, a fraction or
  // a hex prefix refuses the whole text. The twenty-digit number does not fit in 64 bits and must
  // be refused, not wrapped into the range.
  const Case cases[] = {
      {"1", 1},           {"8", 8},           {"64", kMaxJobs},   {"08", 8},          {"0064", 64},
      {"0", std::nullopt}, {"65", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt},  {"-2", std::nullopt}, {"+3", std::nullopt}, {"2.5", std::nullopt},
      {" 3", std::nullopt}, {"3 ", std::nullopt}, {"four", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseJobs(c.text), c.jobs) << '"' << c.text << '"';
    if (c.jobs) {
      EXPECT_TRUE(ValidJobs(*c.jobs)) << c.text;
    }
  }
  for (const int jobs : {0, -1, kMaxJobs + 1}) EXPECT_FALSE(ValidJobs(jobs)) << jobs;
  // Every allowed number must survive the trip through its text, both ends included.
  for (int jobs = kMinJobs; jobs <= kMaxJobs; ++jobs) EXPECT_EQ(ParseJobs(JobsText(jobs)), jobs);
  // One default for every host and for a setting made in code.
  EXPECT_EQ(SyncSetting{}.Jobs, kDefaultJobs);
  EXPECT_TRUE(ValidJobs(kDefaultJobs));
}

TEST(SettingValues, TheModifyWindowIsAutoOrWholeSeconds) {
  struct Case {
    const char* text;
    std::optional<int> window;
  };
  // Two ways of being too large are told apart: 1000000001 still fits an int and is one above the
  // limit, while 99999999999 does not fit a 32-bit int at all. The automatic window has only its
  // lower-case word; no number typed as text stands for it here.
  const Case cases[] = {
      {"auto", kModifyWindowAuto}, {"0", 0},                {"2", 2},
      {"1000000000", kMaxModifyWindow}, {"1000000001", std::nullopt}, {"99999999999", std::nullopt},
      {"AUTO", std::nullopt},      {"", std::nullopt},      {"-1", std::nullopt},
      {"1.5", std::nullopt},       {" 3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseModifyWindow(c.text), c.window) << '"' << c.text << '"';
  for (const int window : {kModifyWindowAuto, 0, 2, kMaxModifyWindow}) {
    EXPECT_TRUE(ValidModifyWindow(window));
    EXPECT_EQ(ParseModifyWindow(ModifyWindowText(window)), window);
  }
  for (const int window : {-2, kMaxModifyWindow + 1}) EXPECT_FALSE(ValidModifyWindow(window)) << window;
}

TEST(SettingValues, MaxDeleteIsACountOrAPercentageOrNone) {
  struct Case {
    const char* text;
    std::optional<DeleteLimit> limit;
  };
  // In a DeleteLimit the first number is a count and the second a percentage, with -1 for the one
  // not in use. So "0" is a limit of no deletions, {0, -1}, and differs from the empty text, which
  // sets no limit.
  const Case cases[] = {
      {"", DeleteLimit{}},           {"0", DeleteLimit{0, -1}},          {"50", DeleteLimit{50, -1}},
      {"0%", DeleteLimit{-1, 0}},    {"10%", DeleteLimit{-1, 10}},       {"100%", DeleteLimit{-1, 100}},
      {"999999999999", DeleteLimit{999'999'999'999, -1}},
      {"101%", std::nullopt},        {"1000000000000", std::nullopt},    {"%", std::nullopt},
      {"-1", std::nullopt},          {"10 %", std::nullopt},             {" 5", std::nullopt},
      {"5%%", std::nullopt},         {"1.5%", std::nullopt},             {"ten", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMaxDelete(c.text), c.limit) << '"' << c.text << '"';
  for (const DeleteLimit limit : {DeleteLimit{}, DeleteLimit{0, -1}, DeleteLimit{12, -1}, DeleteLimit{-1, 0},
                                  DeleteLimit{-1, 100}}) {
    EXPECT_TRUE(ValidMaxDelete(limit));
    EXPECT_EQ(ParseMaxDelete(MaxDeleteText(limit)), limit);
  }
  // A count together with a percentage has no text form, so it is invalid even though 3 and 5
  // would each be fine alone.
  for (const DeleteLimit limit : {DeleteLimit{3, 5}, DeleteLimit{-1, 101}, DeleteLimit{kMaxDeleteCount + 1, -1}}) {
    EXPECT_FALSE(ValidMaxDelete(limit)) << limit.count << "/" << limit.percent;
  }
}

TEST(SettingValues, KeepVersionsIsACountOrDaysOrAll) {
  struct Case {
    const char* text;
    std::optional<KeepVersionsRule> rule;
  };
  // Zero in either unit means the same as no text: keep all. Seven digits are the most a count may
  // have, so 9999999 passes and 12345678 is refused.
  const Case cases[] = {
      {"", KeepVersionsRule{}},        {"0", KeepVersionsRule{}},        {"0d", KeepVersionsRule{}},
      {"10", KeepVersionsRule{10, 0}}, {"30d", KeepVersionsRule{0, 30}}, {"9999999", KeepVersionsRule{9999999, 0}},
      {"d", std::nullopt},             {"-1", std::nullopt},             {"3 ", std::nullopt},
      {"2w", std::nullopt},            {"12345678", std::nullopt},       {"3dd", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKeepVersions(c.text), c.rule) << '"' << c.text << '"';
  EXPECT_EQ(KeepVersionsText({10, 0}), "10");
  EXPECT_EQ(KeepVersionsText({0, 30}), "30d");
  EXPECT_EQ(KeepVersionsText({}), "");
  for (const KeepVersionsRule rule : {KeepVersionsRule{}, KeepVersionsRule{3, 0}, KeepVersionsRule{0, 14}}) {
    EXPECT_TRUE(ValidKeepVersions(rule));
    EXPECT_EQ(ParseKeepVersions(KeepVersionsText(rule)), rule);
  }
  // What the text could not give back.
  for (const KeepVersionsRule rule :
       {KeepVersionsRule{3, 14}, KeepVersionsRule{-1, 0}, KeepVersionsRule{10'000'000, 0}}) {
    // The three rules have both parts set, a negative count, and a count of eight digits, one
    // above the largest that can be parsed.
    EXPECT_FALSE(ValidKeepVersions(rule)) << rule.count << "/" << rule.days;
  }
}

TEST(SettingValues, TheRuleByNameOrIndexAndAsAStoredNumber) {
  struct Name {
    const char* text;
    std::optional<int> rule;
  };
  // An index must be exactly one digit from 0 to 3, so "00" is refused here although the jobs
  // setting accepts leading zeros.
  const Name names[] = {
      {"older", 0}, {"newer", 1}, {"different", 2}, {"always", 3},  {"0", 0},            {"3", 3},
      {"4", std::nullopt}, {"-1", std::nullopt}, {"Older", std::nullopt}, {"00", std::nullopt}, {"", std::nullopt},
  };
  for (const Name& n : names) EXPECT_EQ(ParseRule(n.text), n.rule) << '"' << n.text << '"';
  struct Number {
    double value;
    int rule;
  };
  // A stored number loses its fraction toward zero before it is judged: 3.99 becomes 3 and -0.5
  // becomes 0. Whatever is then outside 0 to 3 becomes -1.
  const Number numbers[] = {{0, 0}, {2.9, 2}, {3.99, 3}, {-0.5, 0}, {-1, -1}, {4, -1}, {7, -1}, {1e9, -1}};
  for (const Number& n : numbers) EXPECT_EQ(EditTimeOfNumber(n.value), n.rule) << n.value;
  for (const int rule : {-1, 0, 1, 2, 3}) EXPECT_EQ(EditTimeOfNumber(std::stod(EditTimeText(rule))), rule);
  EXPECT_EQ(EditTimeText(7), "-1");  // acts as "always", as -1 does
}

TEST(SettingValues, DatesAreDigitsOfARealCalendarDate) {
  ASSERT_TRUE(ParseDateValue("2024-02-29"));
  EXPECT_EQ(*ParseDateValue("2024-02-29"), LocalTime::FromDate(2024, 2, 29));
  EXPECT_EQ(DateText(*ParseDateValue("0999-12-31")), "0999-12-31");
  // Several of these have the right length of ten but hold a sign or a blank where a digit
  // belongs, which common number parsers would skip or accept.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024-01-01x", "", "+024-01-01",
                          " 024-01-01", "2024-+1-01", "2024- 1-01", "2024/01/01"}) {
    EXPECT_FALSE(ParseDateValue(bad)) << '"' << bad << '"';
  }
}

TEST(SettingValues, DurableAndSwitchesTakeTheirExactWords) {
  EXPECT_EQ(ParseDurable("True"), DurableMode::On);
  EXPECT_EQ(ParseDurable("False"), DurableMode::Off);
  EXPECT_EQ(ParseDurable("auto"), DurableMode::Auto);
  for (const char* bad : {"TRUE", "true", "yes", "1", "", "Auto"}) EXPECT_FALSE(ParseDurable(bad)) << bad;
  for (const DurableMode mode : {DurableMode::On, DurableMode::Off, DurableMode::Auto}) {
    EXPECT_EQ(ParseDurable(DurableText(mode)), mode);
  }
  EXPECT_TRUE(SwitchOf("True"));
  // A switch has no refused state: any text but "True" reads as off, whereas ParseDurable reports
  // unknown words.
  for (const char* off : {"False", "true", "1", "TRUE", ""}) EXPECT_FALSE(SwitchOf(off)) << off;
  EXPECT_TRUE(SwitchOf(SwitchText(true)));
  EXPECT_FALSE(SwitchOf(SwitchText(false)));
}

TEST(SettingValues, OnlyTextsThatTheIniFileGivesBackAreStorable) {
  struct Case {
    const char* what;
    std::string text;
    bool comes_back;
  };
  const Case cases[] = {
      {"plain", "/data/site", true},
      {"Chinese", "/数据/网站", true},
      {"four bytes in GB18030", "/\xF0\x9F\x98\x80", true},
      {"blanks around it (stored in quotes)", " dst ", true},
      {"quotes around it (stored in quotes)", "\"q\"", true},
      {"U+FFFD itself", "a\xEF\xBF\xBD", true},
      {"empty", "", true},
      {"GBK bytes, not UTF-8", "gbk\xC4\xE3\xBA\xC3", false},
      {"bytes that are nothing", "dir\xFF\xFE", false},
      {"a lone continuation byte", "a\x80", false},
      {"a private-use character GB18030 has no form for", "x\xEE\x9E\x8D", false},  // U+E78D
      {"a line feed", "a\nb", false},
      {"a carriage return", "a\rb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TextComesBack(c.text), c.comes_back) << c.what;
}

}  // namespace
}  // namespace tandra::config
