// Local date-times in whole milliseconds, and the clock the runs read.
//
// A LocalTime counts milliseconds of the local wall clock since 1970-01-01
// 00:00:00 local time. File times (UTC) are moved into this scale with the
// local offset in force now, one offset for every file of a run, so source and
// target times convert alike and a date picked by the user compares directly.
#pragma once

#include <cstdint>
#include <string>

namespace tandra {

struct LocalTime {
  int64_t ms = 0;

  friend auto operator<=>(const LocalTime&, const LocalTime&) = default;

  // The local date given at 00:00:00.000. Month 1..12, day 1..31.
  static LocalTime FromDate(int year, int month, int day);
  static LocalTime TodayAtMidnight();
  // The local date-time of an instant given in UTC milliseconds, with the
  // offset in force now.
  static LocalTime FromUtcMs(int64_t utc_ms, int64_t offset_ms);
};

// Milliseconds east of UTC of the local time zone at this moment.
int64_t CurrentUtcOffsetMs();

// "hh:mm:ss" (hours 00..23): a time of day, or a duration taken modulo 24 h.
std::string FormatHms(int64_t ms);

// "yyyy-MM-dd" of a local time.
std::string FormatDate(LocalTime t);

// Parses "yyyy-MM-dd" (every other character a digit) into that date at
// 00:00:00; false when it is not a real calendar date.
bool ParseDate(const std::string& text, LocalTime& out);

// What the runs read the current local time from. Tests replace it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  LocalTime Now() const override;
};

}  // namespace tandra
