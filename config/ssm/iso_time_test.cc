/*
 * Checks the parser with a table in which four spellings of one instant, with a fraction and with
 * offsets either way, must give the same number, and incomplete, out-of-range or trailing text
 * must give none.
 */
#include "config/ssm/iso_time.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

TEST(ParseIsoTimeTest, Forms) {
  struct {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2024-02-29T23:59:59.123456Z", 1709251199},
      {"2024-03-01T01:59:59+02:00", 1709251199},
      {"2024-02-29T22:59:59-01:00", 1709251199},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59", std::nullopt},
      {"2024-02-29 23:59", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-29T23:59:59Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseIsoTime(c.in), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
