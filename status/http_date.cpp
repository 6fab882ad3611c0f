/*
 * Formats Unix times as IMF-fixdate strings in UTC and parses them back, with both directions
 * sharing the day and month name tables. HttpDate breaks the time down with gmtime_r.
 * ParseHttpDate checks the fixed layout of a 29-character string, reads its digit fields into a tm
 * and converts it with timegm.
 */
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <ctime>

#include "status/https.h"

namespace notifier {
namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string HttpDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  std::tm tm{};
  int month = -1;
  // A month name that matches no entry leaves -1, and the check below rejects it.
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (text.substr(8, 3) == kMonths[m]) month = static_cast<int>(m);
  }
  // Returns -1 if any character is not a digit, so one sign check per field below rejects it; for
  // example "06" gives 6 and "0x" gives -1.
  const auto number = [&](std::size_t at, std::size_t len) {
    int value = 0;
    for (char c : text.substr(at, len)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  tm.tm_mday = number(5, 2);
  // A year before 1900 makes tm_year negative, and the check below rejects it.
  tm.tm_year = number(12, 4) - 1900;
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  tm.tm_mon = month;
  if (month < 0 || tm.tm_mday < 1 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, so the local time zone never shifts the result.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace notifier
