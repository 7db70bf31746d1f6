/*
 * Turns a timestamp into epoch seconds by reading fixed columns for the date and time, then
 * walking over an optional fraction and a required zone. The fields go through timegm as if they
 * were UTC, and the zone offset is subtracted last.
 */
#include "config/ssm/iso_time.h"

#include <ctime>

#include "core/text/ascii.h"

namespace config::ssm {

std::optional<int64_t> ParseIsoTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  auto digits = [&s](size_t pos, size_t n) -> std::optional<int> {
    // Makes short input yield none instead of reading past the end.
    if (pos + n > s.size()) return std::nullopt;
    auto v = core::text::ParseDecimal(s.substr(pos, n));
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
  };
  auto year = digits(0, 4), mon = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       min = digits(14, 2), sec = digits(17, 2);
  // The digit checks come first: seconds at columns 17 and 18 prove that the separators indexed
  // after them exist.
  if (!year || !mon || !day || !hour || !min || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds.
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // The fraction is skipped, so times are cut to whole seconds.
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    // For 01:59:59+02:00 the offset is 7200, and subtracting it gives 23:59:59 UTC on the day
    // before.
    offset = (s[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace config::ssm
