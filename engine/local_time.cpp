/*
 * Turns calendar dates, the system clock and texts into milliseconds of the local wall clock, and
 * back. Dates pass through a day number counted from 1970-01-01; DaysFromCivil and CivilFromDays
 * undo each other, and ParseDate depends on that to refuse dates that do not exist. Divisions of
 * times go through FloorDiv, so that times before 1970 land on the right day.
 */
#include "engine/local_time.h"

#include <cstdio>
#include <ctime>

namespace tandra {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts a leap day at the very end of the
  // counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0 to February = 11: 1 March gives day 0, 1 January gives (153 * 10 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years are 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 10 and 11 of the March-based year are January and February, for which the next line
  // gives the year back.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero: -1 ms over a day gives 0, and the step down makes it -1, the
  // day 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

LocalTime LocalTime::FromDate(int year, int month, int day) {
  return LocalTime{DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86'400'000};
}

LocalTime LocalTime::FromUtcMs(int64_t utc_ms, int64_t offset_ms) { return LocalTime{utc_ms + offset_ms}; }

LocalTime LocalTime::TodayAtMidnight() {
  const LocalTime now = SystemClock().Now();
  // now.ms already holds the local offset, so rounding down to a whole day gives local midnight
  // and not that of UTC.
  return LocalTime{FloorDiv(now.ms, 86'400'000) * 86'400'000};
}

int64_t CurrentUtcOffsetMs() {
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

std::string FormatHms(int64_t ms) {
  int64_t secs = FloorDiv(ms, 1000) % 86'400;
  // The remainder keeps the sign: -1 ms becomes second -1, then 86399, shown as 23:59:59.
  if (secs < 0) secs += 86'400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string FormatDate(LocalTime t) {
  int y = 0, m = 0, d = 0;
  CivilFromDays(FloorDiv(t.ms, 86'400'000), y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

bool ParseDate(const std::string& text, LocalTime& out) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Digits alone: sscanf would also take a sign or a blank before a number.
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  const LocalTime t = LocalTime::FromDate(y, m, d);
  int yy = 0, mm = 0, dd = 0;
  CivilFromDays(FloorDiv(t.ms, 86'400'000), yy, mm, dd);
  // An impossible day rolls over into the next month: 2023-02-30 comes back as 2023-03-02 and is
  // refused, with `out` left untouched.
  if (yy != y || mm != m || dd != d) return false;
  out = t;
  return true;
}

LocalTime SystemClock::Now() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t utc_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  return LocalTime::FromUtcMs(utc_ms, CurrentUtcOffsetMs());
}

}  // namespace tandra
