/*
 * Feeds URL strings through ParseEndpoint into AllowedContainerUri, so the table also pins the
 * host spelling the two must agree on, such as the brackets around IPv6 addresses.
 */
#include "config/ssm/container_uri.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

TEST(AllowedContainerUriTest, Hosts) {
  struct {
    const char* url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:80/x", true},      {"http://127.9.9.9/x", true},
      {"http://localhost/x", true},         {"http://[::1]:8/x", true},
      {"http://169.254.170.2/x", true},     {"http://169.254.170.23/v1/c", true},
      {"http://[fd00:ec2::23]/v1/c", true}, {"https://anything.example/x", true},
      {"http://192.0.2.1/x", false},        {"http://127.0.0.1.evil.example/x", false},
      {"http://169.254.169.254/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseEndpoint(c.url, "uri");
    // A URL that fails to parse ends the test here, because the next line dereferences ep.
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(AllowedContainerUri(*ep), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
