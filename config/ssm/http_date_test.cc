#include "config/ssm/http_date.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

TEST(ParseHttpDateTest, FormsServersSend) {
  constexpr int64_t k = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k},    // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", k},   // RFC 850
      {"Sun Nov  6 08:49:37 1994", k},         // asctime
      {"06 Nov 1994 08:49:37 GMT", k},         // no week day
      {"Sun, 6 Nov 1994 08:49:37 UTC", k},     // one-digit day, UTC
      {"sun, 06 nov 1994 08:49:37 gmt", k},    // any case
      {"Sun, 06 Nov 1994 09:49:37 +0100", k},  // numeric zone
      {"Sun, 06 Nov 1994 03:49:37 -0500", k},
      {"Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
      {"Saturday, 01-Jan-26 00:00:00 GMT", 1767225600},  // two-digit year below 70
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Sun, 06 Nov 1994 GMT", std::nullopt},           // no time
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},  // no month
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},  // ISO 8601 is no HTTP date
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
