#include "xnet/parse_ip.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace xnet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GetBindStr, NormalForms) {
  struct {
    const char* in;
    const char* want;  // "" for the empty result
  } cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"0.0.0.0:05432", "0.0.0.0:5432"},
      {"0:5432", "[::]:5432"},
      {"0:5", "[::]:5"},
      {"[::]:80", "[::]:80"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.1:80"},
      {"[10.0.0.1]:80", "10.0.0.1:80"},
      {"[2001:DB8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"2001:db8::1:443", "[2001:db8::1]:443"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4", ""},
      {"[::1]:", ""},
      {"localhost:3306", ""},
      {"*:80", ""},
      // Further forms and failures.
      {"0.0.0.0:5432", "0.0.0.0:5432"},
      {"010.001.000.001:80", "10.1.0.1:80"},  // leading zeros are decimal
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:000080", "1.2.3.4:80"},
      {"[::1]:3306", "[::1]:3306"},
      {"::1:3306", "[::1]:3306"},
      {"fe80::1:8080", "[fe80::1]:8080"},
      {"::ffff:127.0.0.1:22", "127.0.0.1:22"},
      {"[::ffff:7f00:1]:22", "127.0.0.1:22"},
      {"[0000:0000::0001]:22", "[::1]:22"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},       // the longer run
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},     // the first of two equal runs
      {"[1:0:2:3:4:5:6:7]:1", "[1:0:2:3:4:5:6:7]:1"},  // one zero group stays
      {"[::1.2.3.4]:1", "[::102:304]:1"},              // IPv4-compatible is not mapped
      {"[1:2:3:4:5:6:1.2.3.4]:1", "[1:2:3:4:5:6:102:304]:1"},
      {"[00001::]:1", "[1::]:1"},
      {"a:1", ""},  // three characters, not the zero host
      {"0:", ""},
      {"0:x", ""},
      {"00:5", ""},
      {"1.2.3:80", ""},  // first part shorter than 7
      {"fe80::1", ""},   // last group taken as the port
      {"::1", ""},
      {"[::1]:80:90", ""},
      {"[::1]]:80", ""},
      {"[:]:80", ""},
      {"[::1%eth0]:80", ""},  // zones are refused
      {"fe80::1%eth0:80", ""},
      {"256.1.1.1:80", ""},
      {"1.2.3.4.5:80", ""},
      {"1.2.3.:80", ""},
      {"1.2.3.4 :80", ""},
      {"1.2.3.4:+80", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:8 0", ""},
      {"[1:2:3:4:5:6:7:8:9]:1", ""},
      {"[1:2:3:4:5:6:7::8]:1", ""},  // "::" must stand for a group
      {"[1::2::3]:1", ""},
      {"[1:2:3:4:5:1.2.3.4]:1", ""},  // IPv4 tail not in the last 32 bits
      {"[10000::]:1", ""},
      {"[:1::]:1", ""},
      {"[1:]:1", ""},
      {"", ""},
      {"[]:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.want);
  }
}

TEST(GetIPandPort, ZeroHostOnlyWhenAsked) {
  IPAndPort got = getIPandPort("0:5432", true);
  ASSERT_TRUE(got.ip.has_value());
  EXPECT_EQ(*got.ip, IP(16, 0));
  EXPECT_EQ(got.port, 5432);

  for (const char* text : {"0:5432", "0:5"}) {
    SCOPED_TRACE(text);
    got = getIPandPort(text, false);
    EXPECT_FALSE(got.ip.has_value());
    EXPECT_EQ(got.port, 0);
  }
  got = getIPandPort("1.2.3.4:99999", true);  // failures carry port 0
  EXPECT_FALSE(got.ip.has_value());
  EXPECT_EQ(got.port, 0);
  got = getIPandPort("1.2.3.4:9", false);
  EXPECT_EQ(*got.ip, (IP{1, 2, 3, 4}));
  EXPECT_EQ(got.port, 9);
}

TEST(GetIP, Forms) {
  struct {
    const char* in;
    const char* want;  // GetIPStr; "" for no IP
    size_t len;        // bytes of the IP value
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"[1.2.3.4]", "1.2.3.4", 4},
      {"::ffff:1.2.3.4", "1.2.3.4", 4},
      {"::FFFF:0102:0304", "1.2.3.4", 4},
      {"::", "::", 16},
      {"[::]", "::", 16},
      {"2001:0DB8::0001", "2001:db8::1", 16},
      {"1::", "1::", 16},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 16},
      {"::1.2.3.4", "::102:304", 16},
      {"1", "", 0},
      {"[1.2.3.4", "", 0},
      {"1.2.3.4]", "", 0},
      {"[]", "", 0},
      {"abcd", "", 0},
      {"1.2.3", "", 0},
      {"1.2.3.4:80", "", 0},
      {"fe80::1%eth0", "", 0},
      {":::", "", 0},
      {"1:2", "", 0},
      {"1.2.3.256", "", 0},
      {"1..2.3", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = GetIP(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want);
    if (c.len == 0) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->size(), c.len);
    }
  }
}

TEST(IPString, LengthsAndJoin) {
  EXPECT_EQ(IPString(IP{127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(IPString(IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(IPString(IP{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "fe80::1");
  EXPECT_EQ(IPString(IP{1, 2, 3}), "");
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 80), "10.0.0.1:80");
}

TEST(SplitHostAndPort, Cases) {
  struct {
    const char* in;
    const char* host;  // "" for failure
    uint16_t port;
  } cases[] = {
      {"db:5432", "db", 5432},
      {"[db]:5432", "db", 5432},
      {"[db:5432", "db", 5432},
      {"db]:5432", "db", 5432},
      {"1.2.3:80", "1.2.3", 80},
      {"[::1]:80", "::1", 80},
      {"db.example:0", "db.example", 0},
      {"user@db:5432", "", 0},
      {"db server:5432", "", 0},
      {"a,b:5432", "", 0},
      {"db!:5432", "", 0},
      {"db:", "", 0},
      {":5432", "", 0},
      {"db", "", 0},
      {"[]:5432", "", 0},
      {"[[db]:5432", "", 0},
      {"d]b:5432", "", 0},
      {"db:65536", "", 0},
      {"db:x", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    HostAndPort hp = SplitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(GetOrResolveBindStr, LiteralsNeverReachTheLookup) {
  int calls = 0;
  LookupFunc lookup = [&](const std::string&) -> core::Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{"10.9.9.9"};
  };
  EXPECT_THAT(GetOrResolveBindStr("127.0.0.1:3306", lookup), ElementsAre("127.0.0.1:3306"));
  EXPECT_THAT(GetOrResolveBindStr("0:5432", lookup), ElementsAre("[::]:5432"));
  // Texts that do not split are refused before any lookup.
  for (const char* text : {"user@db:5432", "db server:5432", "a,b:5432", "db:", ":5432", "*"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(GetOrResolveBindStr(text, lookup), IsEmpty());
  }
  EXPECT_EQ(calls, 0);
}

TEST(GetOrResolveBindStr, EveryLookupAddressInOrder) {
  std::vector<std::string> asked;
  LookupFunc lookup = [&](const std::string& host) -> core::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "missing") return core::Error("lookup missing: no such host");
    return std::vector<std::string>{"10.0.0.2",        "fe80::1%eth0", "2001:DB8::7",
                                    "::ffff:10.0.0.3", "10.0.0.2",     "not-an-ip"};
  };
  // Zoned and unparsable texts are skipped; duplicates stay.
  EXPECT_THAT(GetOrResolveBindStr("db:5432", lookup),
              ElementsAre("10.0.0.2:5432", "[2001:db8::7]:5432", "10.0.0.3:5432", "10.0.0.2:5432"));
  EXPECT_THAT(GetOrResolveBindStr("missing:1", lookup), IsEmpty());
  // 1.2.3 is not a literal bind string and goes to the resolver as a name.
  (void)GetOrResolveBindStr("1.2.3:80", lookup);
  EXPECT_THAT(asked, ElementsAre("db", "missing", "1.2.3"));
}

TEST(GetOrResolveBindStr, SystemResolverWithHostsFile) {
  std::vector<std::string> got = GetOrResolveBindStr("localhost:3306");
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got, ::testing::Contains("127.0.0.1:3306"));
  for (const auto& b : got) EXPECT_THAT(b, ::testing::AnyOf("127.0.0.1:3306", "[::1]:3306"));
  // Each address once: stream sockets only.
  auto addrs = LookupHost("localhost");
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  std::vector<std::string> sorted = *addrs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(GetOrResolveBindStr, LegacyNumericHostsAreNoNames) {
  // The C library would read these as 1.2.0.3, 127.0.0.1 and 127.0.0.1.
  for (const char* text : {"1.2.3:80", "127.1:80", "0x7f.1:80", "2130706433:80"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(GetOrResolveBindStr(text), ::testing::IsEmpty());
  }
  // Leading zeros: the C library reads 010 as octal, these rules as decimal.
  EXPECT_THAT(GetOrResolveBindStr("[010.1.1.1:80"), ::testing::IsEmpty());
}

TEST(GetOrResolveBindStr, DottedQuadHostResolvesToItself) {
  // Not literal bind strings (one bracket only), so the host goes to the
  // system lookup, which answers an address with that address.
  for (const char* text : {"[1.2.3.4:80", "1.2.3.4]:80", "[01.02.03.04:80"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(GetOrResolveBindStr(text), ElementsAre("1.2.3.4:80"));
  }
}

}  // namespace
}  // namespace xnet
