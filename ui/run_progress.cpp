#include "run_progress.h"

#include <cmath>
#include <cstdio>

#include "engine/local_time.h"

namespace tandra::ui {

namespace {

double SecondsOf(RunProgress::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void RunProgress::Begin(int total, Clock::time_point now) {
  *this = RunProgress();
  total_ = total > 0 ? total : 0;
  begun_ = true;
  samples_.push_back(Sample{now, 0});
}

void RunProgress::TakeSample(Clock::time_point now) {
  const Sample& last = samples_.back();
  if (now - last.at < kSampleEvery || now - samples_.front().at < kFirstEstimate) return;
  samples_.push_back(Sample{now, done_});
  while (samples_.size() > kSamplesKept + 1) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const double rate = (done_ - oldest.done) / SecondsOf(now - oldest.at);
  // No entry done in all that time: nothing tells how long the rest takes.
  estimate_ = rate > 0 ? (total_ - done_) / rate : -1;
}

double RunProgress::SecondsLeft(Clock::time_point now) {
  if (!begun_) return -1;
  if (done_ >= total_) return 0;
  TakeSample(now);
  if (estimate_ < 0) return -1;
  // Counted down between two samples.
  const double left = estimate_ - SecondsOf(now - samples_.back().at);
  return left > 0 ? left : 0;
}

std::string RunProgress::Text(Clock::time_point now) {
  if (!begun_) return {};
  const int shown = done_ < total_ ? done_ : total_;
  const int percent = total_ > 0 ? static_cast<int>(static_cast<long long>(shown) * 100 / total_) : 100;
  char head[64];
  std::snprintf(head, sizeof head, "%d/%d  %d%%  ", shown, total_, percent);
  const double left = SecondsLeft(now);
  if (left < 0) return std::string(head) + "剩余 --:--:--";
  // Whole seconds, rounded up: "00:00:00" only once everything is done.
  const auto ms = static_cast<int64_t>(std::ceil(left)) * 1000;
  if (ms >= 24LL * 3600 * 1000) return std::string(head) + "剩余 >24:00:00";
  return std::string(head) + "剩余 " + FormatHms(ms);
}

}  // namespace tandra::ui
