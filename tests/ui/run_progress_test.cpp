#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "ui/run_progress.h"

namespace tandra::ui {
namespace {

using Clock = RunProgress::Clock;
using std::chrono::milliseconds;

// A phase worked through on a made-up clock: `done_by(ms)` entries are done
// `ms` milliseconds after the start. The time left is read every 100 ms.
struct Phase {
  const char* name;
  int total;
  std::function<int(int64_t)> done_by;
};

struct Reading {
  int64_t at_ms;
  double left;  // seconds, negative without an estimate
};

std::vector<Reading> Read(const Phase& phase, int64_t until_ms) {
  RunProgress progress;
  const Clock::time_point start{};
  progress.Begin(phase.total, start);
  std::vector<Reading> readings;
  for (int64_t ms = 0; ms <= until_ms; ms += 10) {
    while (progress.done() < std::min(phase.total, phase.done_by(ms))) progress.Step();
    if (ms % 100 == 0) readings.push_back({ms, progress.SecondsLeft(start + milliseconds(ms))});
  }
  return readings;
}

TEST(RunProgress, TheTimeLeftIsSteadyAndNearTheTruth) {
  const struct Case {
    Phase phase;
    double true_rate;   // entries per second, on the whole
    double tolerance;   // of the true time left, once the rate looks ten seconds back
    double most_rise;   // seconds the reading may rise from one reading to the next, then
  } cases[] = {
      {{"one entry every 10 ms", 10000, [](int64_t ms) { return static_cast<int>(ms / 10); }}, 100, 0.03, 0},
      // Small files in bursts: 2,000 entries in 20 ms, then 180 ms of nothing.
      {{"bursts of small files", 400000,
        [](int64_t ms) { return static_cast<int>(ms / 200 * 2000 + std::min<int64_t>(ms % 200, 20) * 100); }},
       10000, 0.05, 0.2},
      // A second of small files, then a second of one large file.
      {{"small files between large ones", 60000,
        [](int64_t ms) { return static_cast<int>(ms / 2000 * 1000 + std::min<int64_t>(ms % 2000, 1000)); }},
       500, 0.05, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.name);
    const std::vector<Reading> readings = Read(c.phase, 60000);
    double before = -1;
    for (const Reading& r : readings) {
      if (r.at_ms < 2000) {
        EXPECT_LT(r.left, 0) << "an estimate after " << r.at_ms << " ms";
        continue;
      }
      ASSERT_GE(r.left, 0) << "no estimate after " << r.at_ms << " ms";
      const double truth = (c.phase.total - std::min(c.phase.total, c.phase.done_by(r.at_ms))) / c.true_rate;
      if (r.at_ms < 12000) continue;
      EXPECT_NEAR(r.left, truth, c.tolerance * truth + 1) << "after " << r.at_ms << " ms";
      if (before >= 0) {
        EXPECT_LE(r.left - before, c.most_rise + 1e-9) << "after " << r.at_ms << " ms";
      }
      before = r.left;
    }
  }
}

TEST(RunProgress, AChangeOfPaceIsFollowedAndAStallHasNoEstimate) {
  // 1,000 entries a second for 20 s, then 100 a second.
  const Phase slower{"slower", 100000, [](int64_t ms) {
                       return static_cast<int>(ms <= 20000 ? ms : 20000 + (ms - 20000) / 10);
                     }};
  const std::vector<Reading> readings = Read(slower, 60000);
  const Reading& late = readings.back();
  const double truth = (slower.total - slower.done_by(late.at_ms)) / 100.0;
  EXPECT_NEAR(late.left, truth, 0.15 * truth);
  // Nothing more done after 5 s: in time there is no estimate any more.
  const Phase stalled{"stalled", 1000, [](int64_t ms) { return static_cast<int>(std::min<int64_t>(ms / 10, 500)); }};
  EXPECT_LT(Read(stalled, 60000).back().left, 0);
}

TEST(RunProgress, TheTextCountsThePercentAndTheTimeLeft) {
  RunProgress progress;
  const Clock::time_point start{};
  EXPECT_EQ(progress.Text(start), "");
  progress.Begin(4567, start);
  for (int i = 0; i < 123; ++i) progress.Step();
  EXPECT_EQ(progress.Text(start + milliseconds(500)), "123/4567  2%  剩余 --:--:--");
  for (int i = 123; i < 456; ++i) progress.Step();
  // 456 in 3 s: 152 a second, 4111 left: 27.05 s, shown as 28.
  EXPECT_EQ(progress.Text(start + milliseconds(3000)), "456/4567  9%  剩余 00:00:28");
  for (int i = 456; i < 4567; ++i) progress.Step();
  EXPECT_EQ(progress.Text(start + milliseconds(3100)), "4567/4567  100%  剩余 00:00:00");
  progress.Begin(0, start);
  EXPECT_EQ(progress.Text(start), "0/0  100%  剩余 00:00:00");
}

// A whole Sync: its entries over all its phases, the share, the rate and
// the time left by bytes where it knows them; the phases' own counts change
// nothing then.
TEST(RunProgress, AWholeSyncIsFollowedByItsBytesOverAllItsPhases) {
  RunProgress progress;
  const Clock::time_point start{};
  progress.BeginWhole(start);
  ASSERT_TRUE(progress.whole());
  // 100 files of 10 MiB (1,000 MiB), then 900 empty ones.
  const uint64_t mib = 1 << 20;
  progress.Whole(0, 1000, 0, 1000 * mib);
  progress.Begin(100, start);  // a phase begins: the whole run goes on
  progress.Step();
  EXPECT_EQ(progress.Text(start + milliseconds(500)), "0/1000  0%  剩余 --:--:--");
  // 10 MiB a second: 25 files in 25 s.
  for (int s = 1; s <= 25; ++s) {
    progress.Whole(s, 1000, s * 10 * mib, 1000 * mib);
    progress.SecondsLeft(start + milliseconds(1000 * s));
  }
  // 250 MiB of 1,000 done: a quarter, though 25 of 1,000 entries; 75 s left.
  EXPECT_EQ(progress.Text(start + milliseconds(25000)), "25/1000  25%  10.0 MiB/s  剩余 00:01:15");
  EXPECT_NEAR(progress.Share(), 0.25, 1e-9);
  // Without bytes, entries measure it.
  RunProgress empty;
  empty.BeginWhole(start);
  empty.Whole(0, 400, 0, 0);
  for (int s = 1; s <= 4; ++s) {
    empty.Whole(s * 50, 400, 0, 0);
    empty.SecondsLeft(start + milliseconds(1000 * s));
  }
  EXPECT_EQ(empty.Text(start + milliseconds(4000)), "200/400  50%  剩余 00:00:04");
  empty.Whole(400, 400, 0, 0);
  EXPECT_EQ(empty.Text(start + milliseconds(4100)), "400/400  100%  剩余 00:00:00");
}

}  // namespace
}  // namespace tandra::ui
