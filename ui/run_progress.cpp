/*
 * Turns counts of finished work into a percentage, a rate and a time left. Begin or BeginWhole
 * resets everything and records a starting sample; Step or Whole then moves the counters without
 * noting the time. Time enters through Text, which asks SecondsLeft, which lets TakeSample renew
 * rate and estimate. Samples are taken only on such calls, so the caller has to poll for the
 * figures to stay current.
 */
#include "run_progress.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/local_time.h"
#include "engine/plan_facts.h"

namespace tandra::ui {

namespace {

double SecondsOf(RunProgress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void RunProgress::Begin(int total, Clock::time_point now) {
  // A phase that starts inside a whole run must not wipe its totals and samples.
  if (whole_) return;
  *this = RunProgress();
  total_ = total > 0 ? total : 0;
  begun_ = true;
  samples_.push_back(Sample{now, 0});
}

void RunProgress::BeginWhole(Clock::time_point now) {
  *this = RunProgress();
  whole_ = true;
  begun_ = true;
  samples_.push_back(Sample{now, 0});
}

void RunProgress::Whole(int64_t entries_done, int64_t entries_total, uint64_t bytes_done, uint64_t bytes_total) {
  if (!whole_) return;
  const bool by_bytes = ByBytes();
  done_ = entries_done;
  total_ = entries_total > 0 ? entries_total : 0;
  bytes_done_ = bytes_done;
  bytes_total_ = bytes_total;
  // The measure changed from entries to bytes (the totals came): the
  // samples taken so far measured the other.
  if (ByBytes() != by_bytes) {
    // The times are kept, so the next rate still has a span to divide by.
    for (Sample& sample : samples_) sample.done = 0;
  }
}

double RunProgress::Share() const {
  const double total = MeasuredTotal();
  if (total <= 0) return 1;
  return std::min(1.0, Measured() / total);
}

void RunProgress::TakeSample(Clock::time_point now) {
  const Sample& last = samples_.back();
  if (now - last.at < kSampleEvery || now - samples_.front().at < kFirstEstimate) return;
  samples_.push_back(Sample{now, Measured()});
  while (samples_.size() > kSamplesKept + 1) samples_.pop_front();
  const Sample& oldest = samples_.front();
  // With 0 done at the start and 40 of 100 done two seconds later, the rate is 20 per second and
  // the estimate 3 seconds.
  rate_ = (Measured() - oldest.done) / SecondsOf(now - oldest.at);
  // Nothing done in all that time: nothing tells how long the rest takes.
  estimate_ = rate_ > 0 ? (MeasuredTotal() - Measured()) / rate_ : -1;
}

double RunProgress::SecondsLeft(Clock::time_point now) {
  if (!begun_) return -1;
  // By bytes, the measure can reach its total while entries are still open, so both must be
  // complete.
  if (Measured() >= MeasuredTotal() && done_ >= total_) return 0;
  TakeSample(now);
  if (estimate_ < 0) return -1;
  // Counted down between two samples.
  const double left = estimate_ - SecondsOf(now - samples_.back().at);
  return left > 0 ? left : 0;
}

std::string RunProgress::Text(Clock::time_point now) {
  if (!begun_) return {};
  const int64_t shown = done_ < total_ ? done_ : total_;
  // Whole percents, counted without rounding up: 100 % only once all is done.
  const unsigned __int128 part = ByBytes() ? std::min(bytes_done_, bytes_total_) : static_cast<uint64_t>(shown);
  const unsigned __int128 all = ByBytes() ? bytes_total_ : static_cast<uint64_t>(total_);
  // 199 of 200 gives 99; a total of zero counts as 100.
  const int percent = all > 0 ? static_cast<int>(part * 100 / all) : 100;
  char head[96];
  std::snprintf(head, sizeof head, "%lld/%lld  %d%%  ", static_cast<long long>(shown), static_cast<long long>(total_),
                percent);
  // Must run before rate_ is read below, because it may take the sample that renews it.
  const double left = SecondsLeft(now);
  if (ByBytes() && rate_ >= 0) {
    std::snprintf(head + std::strlen(head), sizeof head - std::strlen(head), "%s/s  ",
                  FormatBytes(static_cast<uint64_t>(rate_)).c_str());
  }
  if (left < 0) return std::string(head) + "剩余 --:--:--";
  // Whole seconds, rounded up: "00:00:00" only once everything is done.
  const auto ms = static_cast<int64_t>(std::ceil(left)) * 1000;
  if (ms >= 24LL * 3600 * 1000) return std::string(head) + "剩余 >24:00:00";
  return std::string(head) + "剩余 " + FormatHms(ms);
}

}  // namespace tandra::ui
