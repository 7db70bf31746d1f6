#include "config/ssm/url.h"

#include <gtest/gtest.h>

#include "config/ssm/endpoint.h"

namespace config::ssm {
namespace {

TEST(ParseUrlTest, Parts) {
  struct {
    const char* text;
    const char* host;
    const char* bare;
    const char* port;  // as kept: empty for none or the default
    const char* target;
  } cases[] = {
      {"https://ssm.eu-west-1.amazonaws.com", "ssm.eu-west-1.amazonaws.com",
       "ssm.eu-west-1.amazonaws.com", "", "/"},
      {"HTTPS://Example.COM:8443/A/b?x=1#frag", "example.com", "example.com", "8443", "/A/b?x=1"},
      {"https://h:443/", "h", "h", "", "/"},
      {"http://h:80/", "h", "h", "", "/"},
      {"http://h:0080/x", "h", "h", "", "/x"},
      {"http://h:/x", "h", "h", "", "/x"},
      {"http://[::1]:8080/p", "[::1]", "::1", "8080", "/p"},
      {"http://[FD00:EC2::254]/latest", "[fd00:ec2::254]", "fd00:ec2::254", "", "/latest"},
      {"http://[fe80::1%25eth0]:9/", "[fe80::1%25eth0]", "fe80::1%eth0", "9", "/"},
      {"http://h/a/./b/../c", "h", "h", "", "/a/c"},
      {"http://h/a/..", "h", "h", "", "/"},
      {"http://h?q", "h", "h", "", "/?q"},
      {"http://h/?", "h", "h", "", "/"},
      {"http://user:pw@h/x", "h", "h", "", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->BareHost(), c.bare);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->Target(), c.target);
  }
  EXPECT_EQ(ParseUrl("http://user:pw@h/x")->userinfo, "user:pw");
  EXPECT_EQ(ParseUrl("http://h:8/x")->PortOrDefault(), "8");
  EXPECT_EQ(ParseUrl("https://h/x")->PortOrDefault(), "443");
}

TEST(ParseUrlTest, Refusals) {
  for (const char* text :
       {"not a url", "https://h x/", "https://h/\x7f", "https://h/a\tb", "h/x", "://h", "1http://h",
        "https://h:65536/", "https://h:8a/", "https://[::1/", "https://[1:2:3]/", "https://[::1]x/",
        "https://[::1%25]/", "https://h$/", "https://a,b/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text));
  }
}

// What ParseEndpoint keeps of an endpoint URL, and what it refuses, with
// which words.
TEST(ParseEndpointTest, KeptAndRefused) {
  auto ep = ParseEndpoint("HTTPS://SSM.Example:8443/base/../v1", "AWS_ENDPOINT_URL");
  ASSERT_TRUE(ep.ok()) << ep.error().message();
  EXPECT_EQ(ep->url, "https://ssm.example:8443/v1");
  EXPECT_EQ(ep->hostname, "ssm.example");
  EXPECT_EQ(ep->host, "ssm.example:8443");
  EXPECT_EQ(ep->path, "/v1");
  EXPECT_TRUE(ep->https);
  auto v6 = ParseEndpoint("http://[::1]:4566", "e");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname, "[::1]");
  EXPECT_EQ(v6->host, "[::1]:4566");
  EXPECT_EQ(v6->url, "http://[::1]:4566/");
  EXPECT_FALSE(v6->https);
  // User info is dropped; the query stays, beside the path and in the URL.
  auto extras = ParseEndpoint("https://u:p@h:8443/v1?b=2&a=1#frag", "e");
  ASSERT_TRUE(extras.ok()) << extras.error().message();
  EXPECT_EQ(extras->url, "https://h:8443/v1?b=2&a=1");
  EXPECT_EQ(extras->host, "h:8443");
  EXPECT_EQ(extras->path, "/v1");
  EXPECT_EQ(extras->query, "b=2&a=1");

  struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"not a url", "e is not a valid URL"},
      {"https://h:99999", "e is not a valid URL"},
      {"ftp://h", "e must be an http or https URL with a host"},
      {"https:///path", "e must be an http or https URL with a host"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    auto got = ParseEndpoint(c.url, "e");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace config::ssm
