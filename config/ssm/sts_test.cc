/*
 * Checks the token service client without a network: endpoint choice, reply parsing, form
 * encoding, signing, retries and the correction of the signing clock. The parsers and the encoder
 * are called directly, while the client tests run whole calls against a FakeTransport, which hands
 * out prepared replies and records the requests. ManualTime stands in for the clock, so dates in
 * signatures are fixed and waits can be inspected. Expected attempt counts are compared with the
 * number of recorded requests, and error texts are compared in full, so a change of wording shows
 * up here.
 */
#include "config/ssm/sts.h"

#include <gtest/gtest.h>

#include "config/ssm/endpoints.h"
#include "config/ssm/fake_transport.h"

namespace config::ssm {
namespace {

using internal::FormEncode;
using internal::ParseStsCredentials;
using internal::ParseStsError;
using internal::StsError;

using testing::FakeTransport;
using testing::Header;
using testing::ManualTime;
using testing::Reply;

// Wraps the credentials in elements named after the action, as ParseStsCredentials looks them up.
// The default expiration has a fraction of a second, and the extra AssumedRoleUser and
// ResponseMetadata elements must not disturb the parser.
std::string CredentialsXml(const std::string& action, const std::string& key = "ASIAROLE",
                           const std::string& expiration = "2024-03-01T00:59:59.123Z") {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>role/secret+1</SecretAccessKey><SessionToken>"
         "role-token==</SessionToken><Expiration>" +
         expiration +
         "</Expiration></Credentials><AssumedRoleUser><Arn>arn:x</Arn>"
         "</AssumedRoleUser></" +
         action +
         "Result><ResponseMetadata><RequestId>r-1</RequestId>"
         "</ResponseMetadata></" +
         action + "Response>";
}

// The texts are inserted without escaping, so a caller passes "&amp;" where it means "&".
std::string ErrorXml(const std::string& code, const std::string& message) {
  return "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>"
         "Sender</Type><Code>" +
         code + "</Code><Message>" + message +
         "</Message></Error><RequestId>r-2</RequestId></ErrorResponse>";
}

Settings SettingsFrom(std::map<std::string, std::string> env) {
  // emplace does not replace an existing entry, so a HOME given by a case would stay.
  env.emplace("HOME", "/nonexistent");
  auto s = LoadSettings(Environment(env));
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
  // test goes on with default settings.
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : Settings{};
}

// Checks the URL and the signing region together, since they can differ from the region asked for:
// in legacy mode eu-west-1 goes to the global host and is signed for us-east-1, while af-south-1
// keeps its own host and region. The "Legacy" case shows that the mode is read without regard to
// case, and the general endpoint variable that a URL without a path gains a "/".
TEST(StsEndpointTest, Selection) {
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> region;
    std::string url;
    std::string signing_region;
  } cases[] = {
      {"regional by default", {}, "eu-west-1", "https://sts.eu-west-1.amazonaws.com/", "eu-west-1"},
      {"china", {}, "cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn/", "cn-north-1"},
      {"legacy, a formerly global region",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}},
       "eu-west-1",
       "https://sts.amazonaws.com/",
       "us-east-1"},
      {"legacy, a newer region",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "Legacy"}},
       "af-south-1",
       "https://sts.af-south-1.amazonaws.com/",
       "af-south-1"},
      {"explicitly regional",
       {{"AWS_STS_REGIONAL_ENDPOINTS", "regional"}},
       "us-east-1",
       "https://sts.us-east-1.amazonaws.com/",
       "us-east-1"},
      {"no region", {}, std::nullopt, "https://sts.amazonaws.com/", "us-east-1"},
      {"service variable first",
       {{"AWS_ENDPOINT_URL_STS", "https://127.0.0.1:8443/sts"},
        {"AWS_ENDPOINT_URL", "https://127.0.0.1:9443/"},
        {"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}},
       "eu-west-1",
       "https://127.0.0.1:8443/sts",
       "eu-west-1"},
      {"then the general one",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9443"}},
       "eu-west-1",
       "http://127.0.0.1:9443/",
       "eu-west-1"},
      {"configured endpoints ignored",
       {{"AWS_ENDPOINT_URL_STS", "https://127.0.0.1:8443/"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "eu-west-1",
       "https://sts.eu-west-1.amazonaws.com/",
       "eu-west-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = ResolveEndpoint(SettingsFrom(c.env), "sts", c.region);
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->endpoint.url, c.url);
    EXPECT_EQ(ep->signing_region, c.signing_region);
  }
  // SettingsFrom expects loading to succeed even with this value, so the refusal has to come from
  // ResolveEndpoint.
  auto bad = ResolveEndpoint(SettingsFrom({{"AWS_STS_REGIONAL_ENDPOINTS", "global"}}), "sts",
                             std::string("eu-west-1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "sts_regional_endpoints must be \"regional\" or \"legacy\", not \"global\"");
}

TEST(StsReplyTest, Credentials) {
  auto c = ParseStsCredentials(CredentialsXml("AssumeRole"), "AssumeRole");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.access_key_id, "ASIAROLE");
  EXPECT_EQ(c->credentials.secret_access_key, "role/secret+1");
  EXPECT_EQ(c->credentials.session_token, "role-token==");
  // 2024-03-01T00:00:00Z is 1709251200; 59 minutes and 59 seconds add 3599. The .123 is dropped.
  EXPECT_EQ(c->expires_at, 1709254799);

  // Each body gets one step further than the one before: it fails to parse, lacks the action's
  // elements, lacks a token, or has all three texts but an unreadable time.
  struct {
    std::string name;
    std::string body;
    std::string want;
  } bad[] = {
      {"not XML", "{\"Credentials\":{}}", "AssumeRole: reply is not XML"},
      {"another action's reply", CredentialsXml("AssumeRoleWithWebIdentity"),
       "AssumeRole: reply holds no credentials"},
      {"no token",
       "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId>"
       "<SecretAccessKey>S</SecretAccessKey><Expiration>2024-03-01T00:00:00Z</Expiration>"
       "</Credentials></AssumeRoleResult></AssumeRoleResponse>",
       "AssumeRole: reply lacks AccessKeyId, SecretAccessKey or SessionToken"},
      {"bad expiration", CredentialsXml("AssumeRole", "A", "tomorrow"),
       "AssumeRole: reply has a bad Expiration"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = ParseStsCredentials(b.body, "AssumeRole");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), b.want);
  }

  // The XML parser resolves "&amp;", so the message arrives with a plain "&".
  StsError e = ParseStsError(ErrorXml("AccessDenied", "not authorized &amp; denied"));
  EXPECT_EQ(e.code, "AccessDenied");
  EXPECT_EQ(e.message, "not authorized & denied");
  // Well-formed XML without an Error element is no failure of the parser; the code is just empty.
  EXPECT_EQ(ParseStsError("<html>busy</html>").code, "");
  // 512 bytes of the message plus the three dots.
  EXPECT_EQ(ParseStsError(ErrorXml("X", std::string(2000, 'm'))).message.size(), 515u);
}

TEST(StsReplyTest, FormEncoding) {
  // A blank becomes %20 and not "+", and a literal "+" becomes %2B, so the two cannot be confused.
  // "~" is unreserved and stays.
  EXPECT_EQ(FormEncode({{"RoleArn", "arn:aws:iam::1:role/a b"}, {"T", "x+y=z&~"}}),
            "RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b&T=x%2By%3Dz%26~");
}

// A client with a region from its settings, no region source and a signing clock of its own.
class StsClientTest : public ::testing::Test {
 protected:
  StsClientTest()
      : settings_(SettingsFrom({{"AWS_REGION", "eu-central-1"}})),
        runtime_(time_.runtime()),
        sts_(settings_, transport_, runtime_) {}

  // The order of these members matters: they are constructed from top to bottom, runtime_ is made
  // from time_, and sts_ keeps references to settings_, transport_ and runtime_.
  Settings settings_;
  FakeTransport transport_;
  ManualTime time_;
  Runtime runtime_;
  StsClient sts_;
};

TEST_F(StsClientTest, AssumeRoleIsSignedWithTheSource) {
  transport_.replies = {Reply(200, CredentialsXml("AssumeRole"))};
  // The source credentials carry a session token, so the token header must be sent and also be
  // among the signed ones.
  auto c = sts_.AssumeRole({"arn:aws:iam::1:role/r", "s-1", "ext/1", 900},
                           {"ASIASOURCE", "sourcesecret", "source-token"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.access_key_id, "ASIAROLE");
  ASSERT_EQ(transport_.requests.size(), 1u);
  const HttpRequest& r = transport_.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://sts.eu-central-1.amazonaws.com/");
  EXPECT_EQ(r.body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"
            "&RoleSessionName=s-1&ExternalId=ext%2F1&DurationSeconds=900");
  EXPECT_EQ(Header(r, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(Header(r, "X-Amz-Security-Token"), "source-token");
  // rfind with position 0 only matches at the start, so this compares the prefix and leaves the
  // signature's digits open. The day 20240229 comes from ManualTime, the region from the settings,
  // and the signed names are in sorted order.
  EXPECT_EQ(Header(r, "Authorization")
                .rfind("AWS4-HMAC-SHA256 Credential=ASIASOURCE/20240229/eu-central-1/sts/"
                       "aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                       "x-amz-security-token, Signature=",
                       0),
            0u)
      << Header(r, "Authorization");
}

TEST_F(StsClientTest, WebIdentityIsUnsigned) {
  // The first reply is a 400, so it is the error code and not the status that earns the second
  // attempt.
  transport_.replies = {Reply(400, ErrorXml("IDPCommunicationError", "try again")),
                        Reply(200, CredentialsXml("AssumeRoleWithWebIdentity"))};
  auto c = sts_.AssumeRoleWithWebIdentity({"arn:aws:iam::1:role/w", "w-1", "eyJ.token.sig"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(transport_.requests.size(), 2u);  // the identity provider's hiccup is retried
  const HttpRequest& r = transport_.requests[1];
  EXPECT_EQ(r.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1"
            "%3Arole%2Fw&RoleSessionName=w-1&WebIdentityToken=eyJ.token.sig");
  // Header answers "<absent>" for a missing header. With a null signer neither the date nor the
  // signature is added.
  EXPECT_EQ(Header(r, "Authorization"), "<absent>");
  EXPECT_EQ(Header(r, "X-Amz-Date"), "<absent>");
}

TEST_F(StsClientTest, Failures) {
  transport_.replies = {Reply(403, ErrorXml("AccessDenied", "User is not authorized"))};
  auto c = sts_.AssumeRoleWithWebIdentity({"arn:r", "w", "secret-token-value"});
  ASSERT_FALSE(c.ok());
  // Comparing the full text also shows that the web identity token does not leak into it. A single
  // attempt adds no note about attempts.
  EXPECT_EQ(c.error().message(),
            "AssumeRoleWithWebIdentity: AccessDenied: User is not authorized (HTTP 403)");
  EXPECT_EQ(transport_.requests.size(), 1u);

  // "<html/>" parses but holds no error, and an empty body does not parse. Both give an empty
  // code, so the message falls back to the status and host.
  transport_.replies = {Reply(503, "<html/>"), Reply(503, ""), Reply(503, "")};
  c = sts_.AssumeRole({"arn:r", "s", std::nullopt, std::nullopt}, {"A", "S", ""});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "AssumeRole: HTTP 503 from sts.eu-central-1.amazonaws.com, after 3 attempts");
}

// The store's retry settings apply to STS as well.
TEST(StsRetryTest, AttemptsFollowTheSettings) {
  // The number of attempts includes the first request: "1" means no retry at all.
  for (auto [attempts, want] : {std::pair<const char*, size_t>{"1", 1}, {"5", 5}}) {
    Settings settings =
        SettingsFrom({{"AWS_REGION", "eu-central-1"}, {"AWS_MAX_ATTEMPTS", attempts}});
    FakeTransport transport;
    ManualTime time;
    Runtime runtime = time.runtime();
    StsClient sts(settings, transport, runtime);
    // Six replies are more than the largest limit, 5, so one attempt too many would be served and
    // show up in the count.
    transport.replies.assign(6, Reply(503, ""));
    auto c = sts.AssumeRole({"arn:r", "s", std::nullopt, std::nullopt}, {"A", "S", ""});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(transport.requests.size(), want) << attempts;
  }
}

// One retry policy: what the store retries in each mode, STS retries too.
TEST(StsRetryTest, RetryableRepliesFollowTheMode) {
  // An attempts value of 1 means the reply is final; 5 in legacy mode and 3 in standard mode mean
  // it was retried until the mode's default limit. The last two cases differ only in their code:
  // on a 400, standard mode retries for throttling but not for a transient error.
  struct {
    const char* name;
    const char* mode;
    HttpResult reply;
    size_t attempts;
  } cases[] = {
      {"legacy retries 509", "legacy", Reply(509, ""), 5},
      {"standard does not retry 509", "standard", Reply(509, ""), 1},
      {"legacy throttling code", "legacy", Reply(400, ErrorXml("Throttling", "slow down")), 5},
      {"legacy ignores standard-only codes", "legacy",
       Reply(400, ErrorXml("RequestLimitExceeded", "slow down")), 1},
      {"standard transient code", "standard", Reply(500, ErrorXml("InternalFailure", "oops")), 3},
      {"standard: a 400 with a transient code is final", "standard",
       Reply(400, ErrorXml("ServiceUnavailable", "later")), 1},
      {"standard: a 400 throttling code is retried", "standard",
       Reply(400, ErrorXml("RequestLimitExceeded", "slow down")), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AWS_MAX_ATTEMPTS is left unset so that each mode's own default applies.
    Settings settings = SettingsFrom({{"AWS_REGION", "eu-central-1"}, {"AWS_RETRY_MODE", c.mode}});
    FakeTransport transport;
    ManualTime time;
    Runtime runtime = time.runtime();
    StsClient sts(settings, transport, runtime);
    transport.replies.assign(6, c.reply);
    auto r = sts.AssumeRole({"arn:r", "s", std::nullopt, std::nullopt}, {"A", "S", ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(transport.requests.size(), c.attempts);
  }
}

// AssumeRole on a host whose clock is an hour behind: the refusal's Date
// corrects the signing clock, which the store's requests then share.
TEST(StsClockTest, SkewIsCorrectedAndShared) {
  Settings settings = SettingsFrom({{"AWS_REGION", "eu-central-1"}});
  FakeTransport transport;
  ManualTime time;  // 2024-02-29T23:59:59Z
  Runtime runtime = time.runtime();
  SigningClock clock(runtime);
  // Passing the clock in makes the client use it in place of its own, so the test can read the
  // learned offset from outside.
  StsClient sts(settings, transport, runtime, {}, &clock);
  // Answers by the date stamp, so the call succeeds only if the second request is built anew with
  // the corrected time. The first is stamped 20240229T235959Z and refused with a Date 3600 seconds
  // later, well over the 240 that count as skew; the next is stamped 20240301T005959Z and
  // accepted.
  transport.handler = [](const HttpRequest& r) {
    if (Header(r, "X-Amz-Date") != "20240301T005959Z") {
      return Reply(403, ErrorXml("SignatureDoesNotMatch", "Signature expired"),
                   {{"date", "Fri, 01 Mar 2024 00:59:59 GMT"}});
    }
    return Reply(200, CredentialsXml("AssumeRole"));
  };
  auto c = sts.AssumeRole({"arn:r", "s", std::nullopt, std::nullopt}, {"A", "S", ""});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(clock.offset(), 3600);
  // The corrected request goes out at once, without the wait of an ordinary retry.
  EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace config::ssm
