#include "engine/plan_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tandra {
namespace {

// Lines are kept in blocks of a mebibyte: every line must come back whole
// and be found, wherever it fell (a block's edge, an empty line where a block
// is full, a line longer than a block, the lines after it).
TEST(PlanFacts, EveryLineIsFoundWithItsFactsWhereverItsBlockEnds) {
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
  };
  const size_t block = size_t{1} << 20;
  // Lines that fill a block up to its last byte, or to its end exactly,
  // then an empty line and a short one.
  const auto to = [](size_t bytes, bool short_line_after = true) {
    std::vector<size_t> lengths(bytes / 1024, 1024);
    if (bytes % 1024 != 0) lengths.push_back(bytes % 1024);
    lengths.push_back(0);
    if (short_line_after) lengths.push_back(2);
    return lengths;
  };
  const Case cases[] = {
      {"short lines over several blocks", std::vector<size_t>(5000, 700)},
      {"a block filled to its last byte", to(block - 1)},
      {"a block filled to its end", to(block)},
      {"an empty line last in a full block", to(block, false)},
      {"a line longer than a block", {10, block * 2 + 5, 0, 7, block, 3}},
  };
  for (const Case& c : cases) {
    PlanFacts facts;
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // No two alike, each of its length exactly.
      std::string line(c.lengths[i], static_cast<char>('a' + i % 26));
      const std::string number = std::to_string(i);
      line.replace(0, std::min(number.size(), line.size()), number, 0, std::min(number.size(), line.size()));
      lines.push_back(line);
      EntryFacts f;
      f.size = i;
      if (i % 3 == 0) f.target = SeenEntry{EntryKind::File, i, static_cast<int64_t>(i), 1, i + 1};
      EXPECT_EQ(facts.Add(ResultList::Update, line, f), i) << c.name;
    }
    facts.Index();
    std::vector<std::string> walked;
    facts.ForEach(ResultList::Update, [&](std::string_view line, const EntryFacts&) { walked.emplace_back(line); });
    EXPECT_EQ(walked, lines) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(facts.LineOf(ResultList::Update, static_cast<uint32_t>(i)), lines[i]) << c.name << " " << i;
      const std::optional<EntryFacts> found = facts.Find(ResultList::Update, lines[i]);
      ASSERT_TRUE(found.has_value()) << c.name << " " << i;
      EXPECT_EQ(found->size, i) << c.name << " " << i;
      EXPECT_EQ(found->target.has_value(), i % 3 == 0) << c.name << " " << i;
    }
    EXPECT_FALSE(facts.Find(ResultList::Update, "not listed").has_value()) << c.name;
    EXPECT_FALSE(facts.Find(ResultList::New, lines.back()).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tandra
