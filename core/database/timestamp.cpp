/*
 * Formats a clock time point as UTC RFC 3339 text. It splits the time into a calendar date and a
 * nanosecond time of day. It then appends the shortest 3-, 6- or 9-digit fraction that loses
 * nothing, and a fixed +00:00 offset.
 */
#include "database/timestamp.h"

#include <chrono>

#include <fmt/format.h>

namespace zembrit::database {

std::string rfc3339_timestamp(Clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor keeps the time of day non-negative before the epoch: 1 ns before it gives 1969-12-31 and
  // 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{ns - day};
  const int year = static_cast<int>(date.year());
  const long long sub = time.subseconds().count();

  std::string text;
  if (year >= 0 && year <= 9999) {
    text = fmt::format("{:04}", year);
  } else {
    // Year -5 gives "-0005"; year 12345 gives "+12345".
    text = fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
  }
  text += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), time.hours().count(),
                      time.minutes().count(), time.seconds().count());
  if (sub != 0) {
    // For example, 250,000,000 ns gives ".250", 250,000 ns gives ".000250", and 250 ns gives
    // ".000000250".
    if (sub % 1'000'000 == 0) {
      text += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      text += fmt::format(".{:06}", sub / 1'000);
    } else {
      text += fmt::format(".{:09}", sub);
    }
  }
  text += "+00:00";
  return text;
}

}  // namespace zembrit::database
