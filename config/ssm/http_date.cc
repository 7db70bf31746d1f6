/*
 * Turns the text of an HTTP date into epoch seconds by recognising pieces by their shape rather
 * than their position, so one loop reads several layouts. The text is cut at blanks and commas,
 * then at dashes, and each piece must fill a field that is still unset, or the whole date is
 * refused. The collected fields are then range-checked, converted as UTC and shifted by the zone's
 * offset.
 */
#include "config/ssm/http_date.h"

#include <ctime>
#include <string>
#include <vector>

#include "core/text/ascii.h"

namespace config::ssm {
namespace {

// Only the word is lowered, so the tables must stay in lower case. The position returned for a
// month is already the 0-based tm_mon.
int Index(std::string_view word, const char* const* names, int count) {
  std::string w = core::text::AsciiLower(word);
  for (int i = 0; i < count; ++i) {
    std::string_view n(names[i]);
    // The full name ("sunday") or its first three letters ("sun").
    if (w == n || (w.size() == 3 && n.substr(0, 3) == w)) return i;
  }
  return -1;
}

constexpr const char* kMonths[] = {"january",   "february", "march",    "april",
                                   "may",       "june",     "july",     "august",
                                   "september", "october",  "november", "december"};
constexpr const char* kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that passed Digits; callers hand over at most four characters, so the sum cannot
// overflow.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // Words are separated by blanks and commas; RFC 850 joins day, month and
  // year with "-".
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  std::vector<std::string_view> parts;
  for (std::string_view w : words) {
    // "06-Nov-94" is three parts; a "-" at the front is a zone's sign.
    size_t dash = w.find('-');
    if (dash != std::string_view::npos && dash > 0 && w.find(':') == std::string_view::npos) {
      while (dash != std::string_view::npos) {
        // An empty piece, as in "06--94", is kept too; it matches no field below, so the date is
        // refused.
        parts.push_back(w.substr(0, dash));
        w = w.substr(dash + 1);
        dash = w.find('-');
      }
    }
    parts.push_back(w);
  }

  int mday = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  long offset = 0;
  bool zone = false, wday = false;
  for (std::string_view p : parts) {
    if (p.size() == 8 && p[2] == ':' && p[5] == ':' && Digits(p.substr(0, 2)) &&
        Digits(p.substr(3, 2)) && Digits(p.substr(6, 2)) && hour < 0) {
      hour = Number(p.substr(0, 2));
      minute = Number(p.substr(3, 2));
      second = Number(p.substr(6, 2));
    } else if (Digits(p) && p.size() <= 2 && mday < 0) {
      // The first short number is the day: in "06-Nov-94", 06 lands here and 94, finding the day
      // taken, falls through to the year.
      mday = Number(p);
    } else if (Digits(p) && (p.size() == 2 || p.size() == 4) && year < 0) {
      year = Number(p);
      if (p.size() == 2) year += year < 70 ? 2000 : 1900;
    } else if (int m = Index(p, kMonths, 12); m >= 0 && month < 0) {
      month = m;
    } else if (Index(p, kDays, 7) >= 0 && !wday) {
      // Noted only to refuse a second one; the name is not compared with the date.
      wday = true;
    } else if (!zone && (core::text::AsciiLower(p) == "gmt" || core::text::AsciiLower(p) == "utc" ||
                         p == "Z" || p == "UT")) {
      zone = true;
    } else if (!zone && p.size() == 5 && (p[0] == '+' || p[0] == '-') && Digits(p.substr(1))) {
      zone = true;
      long minutes = Number(p.substr(1, 2)) * 60 + Number(p.substr(3, 2));
      // "+0100" gives 3600, which is subtracted at the end: 09:49:37 becomes 08:49:37 UTC.
      offset = (p[0] == '+' ? 1 : -1) * minutes * 60;
    } else {
      return std::nullopt;
    }
  }
  // A missing field is still -1 and fails here; minute and second are set together with hour, so
  // its check covers them.
  if (mday < 1 || mday > 31 || month < 0 || year < 1970 || hour < 0 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm ignores the local time zone and normalises tm in place: 31 February 1994 becomes 3
  // March, so the day no longer matches.
  time_t t = timegm(&tm);
  if (tm.tm_mday != mday) return std::nullopt;  // 31 February
  return static_cast<int64_t>(t) - offset;
}

}  // namespace config::ssm
