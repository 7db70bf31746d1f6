/*
 * Checks the proxy choice and the no_proxy rules through the public functions. The first two tests
 * build a map of variables, run it through ProxySettingsFrom and pass the result to ProxyFor; the
 * last calls BypassesProxy directly with a list and a URL. ParseUrl's result is dereferenced
 * unchecked, so each target URL in the tables must be a valid one.
 */
#include "config/ssm/proxy.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

// Which proxy a URL gets, as botocore 1.43 chose on loopback fakes (see
// tests/test_http_proxy.py, which compares the two where botocore is
// installed).
TEST(ProxyForTest, SelectionTable) {
  // The rows with both spellings show the order: an upper-case value of up:1 loses to low:2, and
  // an empty https_proxy removes it and gives "direct". An empty no_proxy does the same to
  // NO_PROXY, so the last row goes through the proxy again.
  struct {
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;  // proxy authority, or "direct"
  } cases[] = {
      {{{"HTTPS_PROXY", "http://up:3128"}}, "https://ssm.example/", "up:3128"},
      {{{"https_proxy", "http://low:3128"}}, "https://ssm.example/", "low:3128"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "https://s/", "low:2"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", ""}}, "https://s/", "direct"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}}, "https://s/", "low:2"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}}, "http://s/", "low:2"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://s/", "direct"},  // by scheme only
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://s/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}}, "https://s/", "direct"},
      {{{"https_proxy", "p:3128"}}, "https://s/", "p:3128"},  // no scheme: http
      {{{"https_proxy", "//p:3128"}}, "https://s/", "p:3128"},
      {{{"https_proxy", "http://p"}}, "https://s/", "p"},  // port 80
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "s"}}, "https://s/", "direct"},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "s"}, {"no_proxy", "other"}},
       "https://s/",
       "p:1"},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "s"}, {"no_proxy", ""}}, "https://s/", "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + testing::PrintToString(c.env));
    auto got = ProxyFor(ProxySettingsFrom(c.env), *ParseUrl(c.url));
    ASSERT_TRUE(got.ok()) << got.error().message();
    // authority is a std::string, so "direct" is converted to one and the comparison is by text,
    // not by pointer.
    EXPECT_EQ(*got ? (*got)->authority : "direct", c.want);
  }
  // The authority has no port when the URL has none, so the default 80 shows only in port.
  auto p = ProxyFor(ProxySettingsFrom({{"https_proxy", "http://p"}}), *ParseUrl("https://s/"));
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->host, "p");
  EXPECT_EQ((*p)->port, "80");
  auto v6 =
      ProxyFor(ProxySettingsFrom({{"https_proxy", "http://[::1]:3128"}}), *ParseUrl("https://s/"));
  ASSERT_TRUE(v6.ok() && *v6);
  EXPECT_EQ((*v6)->host, "::1");
  EXPECT_EQ((*v6)->port, "3128");
}

TEST(ProxyForTest, CredentialsAndRefusals) {
  auto p = ProxyFor(ProxySettingsFrom({{"https_proxy", "http://me%40corp:p%3Ass@p:1"}}),
                    *ParseUrl("https://s/"));
  ASSERT_TRUE(p.ok() && *p);
  // %40 is 4 * 16 + 0 = 64, "@", and %3A is 3 * 16 + 10 = 58, ":". The authority checked next
  // carries no credentials.
  EXPECT_EQ((*p)->basic_auth, "me@corp:p:ss");
  EXPECT_EQ((*p)->authority, "p:1");

  // The variable is set in upper case below, yet the errors say https_proxy: the name follows the
  // target's scheme, not the spelling found. Port 99999 is above 65535, and that row also shows
  // that the password stays out of the message.
  struct {
    const char* proxy;
    const char* error;
  } refused[] = {
      {"https://p:1", "https_proxy: only http proxies are supported, not https"},
      {"socks5://p:1", "https_proxy: only http proxies are supported, not socks5"},
      {"http://u:secret@p:99999", "https_proxy is not a valid URL"},
      {"http:///", "https_proxy is not a valid URL"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.proxy);
    auto got = ProxyFor(ProxySettingsFrom({{"HTTPS_PROXY", c.proxy}}), *ParseUrl("https://s/"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(BypassesProxyTest, NoProxyEntries) {
  struct {
    const char* no_proxy;
    const char* url;
    bool want;
  } cases[] = {
      {"*", "https://anything.example/", true},
      {"foo,*", "https://anything.example/", false},  // "*" only alone
      {"example.com", "https://example.com/", true},
      {"example.com", "https://ssm.example.com/", true},   // a suffix at a dot
      {".example.com", "https://ssm.example.com/", true},  // leading dots ignored
      {"..example.com", "https://example.com/", true},
      {"ample.com", "https://example.com/", false},             // not at a dot
      {"EXAMPLE.com", "https://Ssm.Example.COM/", true},        // no case
      {" other , example.com ", "https://example.com/", true},  // blanks trimmed
      {",,", "https://example.com/", false},
      {".0.0.1", "http://127.0.0.1/", true},        // a text suffix, even of addresses
      {"127.0.0.0/8", "http://127.0.0.1/", false},  // no ranges
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", false},  // the default port is not written
      {"example.com:1", "https://example.com:8443/", false},
      {"example.com", "https://example.com:8443/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"::1", "http://[::1]:8080/", false},
      {"", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " " + c.url);
    EXPECT_EQ(BypassesProxy(c.no_proxy, *ParseUrl(c.url)), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
