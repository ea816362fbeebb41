#include "cli/plan_store.h"

#include <gtest/gtest.h>

namespace tandra::cli {
namespace {

TEST(PlanStore, EscapeRoundTripsEveryByte) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = EscapeValue(all);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  std::string back;
  ASSERT_TRUE(UnescapeValue(escaped, back));
  EXPECT_EQ(back, all);
  EXPECT_FALSE(UnescapeValue("%4", back));
  EXPECT_FALSE(UnescapeValue("%G0", back));
}

TEST(PlanStore, SplitLinesDropsOneTrailingCrAndKeepsEmptyLines) {
  EXPECT_EQ(SplitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines("a\r\r\n"), (std::vector<std::string>{"a\r"}));
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tandra::cli
