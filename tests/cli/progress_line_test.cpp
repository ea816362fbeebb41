#include "cli/progress_line.h"

#include <gtest/gtest.h>

namespace tandra::cli {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(ProgressLine, TheWholeSyncShowsItsShareBytesASteadyRateAndTheTimeLeft) {
  ProgressLine line(stderr, false);
  const Clock::time_point t0{};
  const uint64_t MiB = 1024 * 1024;
  OverallProgress p{0, 201, 0, 400 * MiB};
  line.SetOverall(p, t0);
  EXPECT_EQ(line.OverallText(), "0% 0 B / 400.0 MiB");
  // 10 MiB a second, told as many small files now and then: bursts of
  // files done together, and pauses while a larger one is copied.
  uint64_t done = 0;
  int64_t entries = 0;
  std::vector<std::string> texts;
  for (int tenth = 1; tenth <= 200; ++tenth) {
    if (tenth % 7 != 0) continue;  // told only every 0.7 s, in one burst
    done = static_cast<uint64_t>(tenth) * MiB;
    entries = tenth / 2;
    line.SetOverall({entries, 201, done, 400 * MiB}, t0 + milliseconds(tenth * 100));
    texts.push_back(line.OverallText());
  }
  // The rate stays at 10 MiB/s whatever the bursts, and so does the time left.
  EXPECT_EQ(texts.back(), "49% 196.0 MiB / 400.0 MiB, 10.0 MiB/s, 0:21 left");
  for (size_t i = 3; i < texts.size(); ++i) EXPECT_NE(texts[i].find(", 10.0 MiB/s, "), std::string::npos) << texts[i];
  // A second at 1 MiB/s moves it a fifth of the way (10 - 9 * (1 - e^-0.2)),
  // not all at once.
  line.SetOverall({110, 201, done + 1 * MiB, 400 * MiB}, t0 + milliseconds(20'600));
  const std::string slower = line.OverallText();
  EXPECT_EQ(slower.substr(0, slower.find(", ")), "49% 197.0 MiB / 400.0 MiB");
  EXPECT_NE(slower.find(", 8.4 MiB/s, 0:25 left"), std::string::npos) << slower;
}

TEST(ProgressLine, WithoutBytesTheShareAndTheTimeLeftAreOfTheEntries) {
  ProgressLine line(stderr, false);
  const Clock::time_point t0{};
  line.SetOverall({0, 40, 0, 0}, t0);
  EXPECT_EQ(line.OverallText(), "0%");
  line.SetOverall({10, 40, 0, 0}, t0 + milliseconds(1000));
  EXPECT_EQ(line.OverallText(), "25%, 0:03 left");
  // Before a whole sample, the average so far.
  line.SetOverall({0, 4, 0, 0}, t0 + milliseconds(5000));  // a new run starts over
  line.SetOverall({1, 4, 0, 0}, t0 + milliseconds(5100));
  EXPECT_EQ(line.OverallText(), "25%, 0:01 left");
  EXPECT_EQ(ProgressLine::FormatLeft(3725), "1:02:05");
  EXPECT_EQ(ProgressLine::FormatLeft(59.2), "1:00");
}

}  // namespace
}  // namespace tandra::cli
