/*
 * Drives Client through a FakeTransport and a ManualTime, so that replies, waits and dates are set
 * by the test and no network is needed. Make builds a client from an environment map and keeps a
 * pointer to the transport it gives away; a test then queues replies or sets a handler, makes the
 * call and inspects the recorded requests. The fixture collects the debug log as well and fails a
 * test when a secret turns up in it. The tests at the end check the Backoff arithmetic by itself.
 */
#include "config/ssm/client.h"

#include <gtest/gtest.h>

#include "config/ssm/fake_transport.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

using internal::ParseReply;

using testing::Failure;
using testing::FakeTransport;
using testing::Header;
using testing::ManualTime;
using testing::Reply;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kToken[] = "FQoGZXIvYXdzEXAMPLETOKEN//+=";

class ClientTest : public ::testing::Test {
 protected:
  // Debug level is needed for the secret check to mean anything: the client logs its request line
  // at that level.
  void SetUp() override {
    logging::SetLevel(logging::DEBUG);
    logging::SetSinkForTest([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    // The sink captures `this`, so it has to be removed before the fixture is destroyed.
    logging::SetSinkForTest(nullptr);
    logging::SetLevel(logging::INFO);
    // Runs after each test of the fixture, so a new test gets the log check without asking for it.
    for (const char* secret : {kSecret, kToken, "decrypted-value"}) {
      EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
    }
  }

  // A client with the documented example credentials in the environment;
  // `extra` adds or (with an empty value) removes variables.
  std::unique_ptr<Client> Make(std::map<std::string, std::string> extra = {}) {
    // HOME names a directory that is not meant to exist, which keeps the profile files of the
    // machine running the tests out of the settings. Instance metadata is disabled, so a missing
    // region or credential fails instead of starting a look-up.
    std::map<std::string, std::string> env = {
        {"HOME", "/nonexistent-ssm-client-test"},
        {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_SESSION_TOKEN", kToken},
        {"AWS_REGION", "eu-west-1"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    // Applied last, so a test's values replace the defaults above.
    for (const auto& [k, v] : extra) env[k] = v;
    auto s = LoadSettings(Environment(env));
    EXPECT_TRUE(s.ok()) << s.error().message();
    auto t = std::make_unique<FakeTransport>();
    // Taken before the move, since the client owns the transport afterwards.
    transport_ = t.get();
    return std::make_unique<Client>(std::move(*s), std::move(t), time_.runtime());
  }

  // "Signature=" stands for the Authorization header: finding it in an error text would mean that
  // request headers had leaked there.
  static void ExpectNoSecrets(const std::string& text) {
    for (const char* secret : {kSecret, kToken, "Signature=", "decrypted-value"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  // Owned by the client made last. A further Make points it at the new transport, and references
  // to the old requests end when the old client is replaced, so finish checking one client before
  // making the next.
  FakeTransport* transport_ = nullptr;
  ManualTime time_;  // 2024-02-29T23:59:59Z
  std::string log_;
};

TEST_F(ClientTest, RequestShapeAndSignature) {
  auto client = Make();
  transport_->replies = {
      Reply(200, R"({"Parameters":[{"Name":"/zr/prod/k","Value":"decrypted-value"}]})")};
  // The token holds '/', '+' and '=' to show that it reaches the body unchanged.
  auto out = client->GetParametersByPath({"/zr/prod/", true, "tok/1+2="});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->parameters.at(0)->value, "decrypted-value");
  ASSERT_EQ(transport_->requests.size(), 1u);
  const HttpRequest& r = transport_->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://ssm.eu-west-1.amazonaws.com/");
  // The members come out sorted by name because nlohmann::json keeps objects in a sorted map. The
  // exact text matters, as the signature below covers the body.
  EXPECT_EQ(r.body, R"({"NextToken":"tok/1+2=","Path":"/zr/prod/","WithDecryption":true})");
  EXPECT_EQ(Header(r, "Host"), "ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(Header(r, "Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(Header(r, "X-Amz-Target"), "AmazonSSM.GetParametersByPath");
  EXPECT_EQ(Header(r, "X-Amz-Date"), "20240229T235959Z");
  EXPECT_EQ(Header(r, "X-Amz-Security-Token"), kToken);
  // Computed independently for this exact request.
  EXPECT_EQ(Header(r, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240229/eu-west-1/ssm/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "
            "Signature=7c90e561a7cce976892de1ae46b19acfbd042c90a5c65afebe51bb590158f970");

  // The first page carries no token; long-term keys send no token header.
  client = Make({{"AWS_SESSION_TOKEN", ""}});
  transport_->replies = {Reply(200, "{}")};
  ASSERT_TRUE(client->GetParametersByPath({"/", true, std::nullopt}).ok());
  // Taken from the second client's transport, so index 0 is its first request.
  const HttpRequest& first = transport_->requests.at(0);
  EXPECT_EQ(first.body, R"({"Path":"/","WithDecryption":true})");
  EXPECT_EQ(Header(first, "X-Amz-Security-Token"), "<absent>");
  // The list of signed headers must shrink along with the headers sent: naming a token header that
  // is absent would make the signature wrong.
  EXPECT_NE(Header(first, "Authorization")
                .find("SignedHeaders=content-type;host;x-amz-date;"
                      "x-amz-target,"),
            std::string::npos);
}

TEST_F(ClientTest, EndpointOverrideKeepsPortInHostAndScope) {
  // Both variables are set to show that the one for the service wins over the general one. The
  // scope still names eu-west-1 and ssm, although the host shows neither.
  auto client = Make({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
                      {"AWS_ENDPOINT_URL_SSM", "https://127.0.0.1:8443"}});
  transport_->replies = {Reply(200, "{}")};
  ASSERT_TRUE(client->GetParametersByPath({"/a/", true, std::nullopt}).ok());
  const HttpRequest& r = transport_->requests.at(0);
  EXPECT_EQ(r.url, "https://127.0.0.1:8443/");
  EXPECT_EQ(Header(r, "Host"), "127.0.0.1:8443");
  EXPECT_NE(Header(r, "Authorization").find("/20240229/eu-west-1/ssm/aws4_request"),
            std::string::npos);

  // User info is dropped; the query is sent and signed.
  client = Make({{"AWS_ENDPOINT_URL_SSM", "https://u:p@127.0.0.1:8443/base?b=2&a=1"}});
  transport_->replies = {Reply(200, "{}")};
  ASSERT_TRUE(client->GetParametersByPath({"/a/", true, std::nullopt}).ok());
  const HttpRequest& q = transport_->requests.at(0);
  // The URL keeps the query in the order given, b before a, while Signature Version 4 sorts the
  // parameters by name for signing.
  EXPECT_EQ(q.url, "https://127.0.0.1:8443/base?b=2&a=1");
  EXPECT_EQ(Header(q, "Host"), "127.0.0.1:8443");
  for (const auto& [name, value] : q.headers) EXPECT_EQ(value.find("u:p"), std::string::npos);
  // Computed independently for this request.
  EXPECT_EQ(Header(q, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240229/eu-west-1/ssm/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "
            "Signature=b279daa0a1dff6dfd6d8d7bfac6f084b7ebf247b5b5e057f6410d64857d3faa1");
}

TEST_F(ClientTest, ReplyParsing) {
  auto out =
      ParseReply(R"({"Parameters":[{"Name":"/p/a","Value":"1","Type":"String"},null,{"Value":"v"},)"
                 R"({"Name":"/p/b"},{"Name":7,"Value":true}],"NextToken":"next"})");
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& ps = (*out)->parameters;
  // Five items in, five out: the null stays as an absent entry at index 1 instead of moving the
  // later ones up.
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0]->name, "/p/a");
  EXPECT_EQ(ps[0]->value, "1");
  EXPECT_FALSE(ps[1].has_value());
  EXPECT_FALSE(ps[2]->name.has_value());
  EXPECT_EQ(ps[2]->value, "v");
  EXPECT_FALSE(ps[3]->value.has_value());
  EXPECT_FALSE(ps[4]->name.has_value());  // wrong types count as absent
  EXPECT_FALSE(ps[4]->value.has_value());
  EXPECT_EQ((*out)->next_token, "next");

  // A null list is an empty page, unlike the object in its place below, which is an error.
  out = ParseReply(R"({"Parameters":null})");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE((*out)->parameters.empty());
  EXPECT_FALSE((*out)->next_token.has_value());

  // In turn: no text at all, a document that is not an object, one cut short, and a list member of
  // the wrong type.
  for (const char* bad : {"", "[]", "{", R"({"Parameters":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseReply(bad).ok());
  }
}

TEST_F(ClientTest, ServiceErrorsCarryCodeAndMessage) {
  std::map<std::string, std::string> rid = {{"x-amzn-requestid", "req-1"}};
  // The first two cases take the code from the body and from the header, cutting the namespace or
  // the suffix. The third has a body that is not JSON and so no code, which leaves the status and
  // the host for the message.
  const struct {
    const char* name;
    HttpResult reply;
    std::string want;
  } cases[] = {
      {"namespaced type",
       Reply(
           400,
           R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"User: arn:x is not authorized"})",
           rid),
       "GetParametersByPath: AccessDeniedException: User: arn:x is not authorized "
       "(HTTP 400, request id req-1)"},
      {"header type and Message",
       Reply(400, R"({"Message":"The security token included in the request is invalid."})",
             {{"x-amzn-errortype", "UnrecognizedClientException:http://internal/"}}),
       "GetParametersByPath: UnrecognizedClientException: The security token included in the "
       "request is invalid. (HTTP 400)"},
      {"no body", Reply(403, "<html>denied</html>"),
       "GetParametersByPath: HTTP 403 from ssm.eu-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make();
    transport_->replies = {c.reply};
    auto r = client->GetParametersByPath({"/zr/", true, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(transport_->requests.size(), 1u);  // not retried
    ExpectNoSecrets(r.error().message());
  }
}

TEST_F(ClientTest, RetriesThrottlingServerAndTransportErrors) {
  // The status is a plain 400, so the code in the body is what makes this reply retryable.
  const HttpResult throttled =
      Reply(400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})");
  // With random at 0.5 the first wait is half of 1000 ms and the second half of 2000 ms, hence
  // {500, 1000}. There is no wait after the last attempt, so three attempts give two sleeps. Where
  // a 200 is queued behind a failing case, reaching it would show up as one attempt too many.
  struct {
    const char* name;
    std::vector<HttpResult> replies;
    bool ok;
    size_t attempts;
    std::string want;             // part of the error text
    std::vector<int64_t> sleeps;  // ms, with random fixed at 0.5
  } cases[] = {
      // Every retryable reply backs off from 1 s, throttling or not.
      {"throttled once", {throttled, Reply(200, "{}")}, true, 2, "", {500}},
      {"429 then 503 then success",
       {Reply(429, ""), Reply(503, ""), Reply(200, "{}")},
       true,
       3,
       "",
       {500, 1000}},
      {"transport failure once",
       {Failure("Connection reset by peer", true), Reply(200, "{}")},
       true,
       2,
       "",
       {500}},
      {"500 three times",
       {Reply(500, "{}"), Reply(500, "{}"), Reply(500, "{}"), Reply(200, "{}")},
       false,
       3,
       "HTTP 500 from ssm.eu-west-1.amazonaws.com, after 3 attempts",
       {500, 1000}},
      {"throttled three times",
       {throttled, throttled, throttled},
       false,
       3,
       "ThrottlingException: Rate exceeded (HTTP 400, after 3 attempts)",
       {500, 1000}},
      {"503 then throttled then success",
       {Reply(503, ""), throttled, Reply(200, "{}")},
       true,
       3,
       "",
       {500, 1000}},
      {"500 InternalError then success",
       {Reply(500, R"({"__type":"InternalError","message":"oops"})"), Reply(200, "{}")},
       true,
       2,
       "",
       {500}},
      {"400 RequestTimeout then success",
       {Reply(400, R"({"__type":"RequestTimeout","message":"slow"})"), Reply(200, "{}")},
       true,
       2,
       "",
       {500}},
      // A 400 is final with the transient codes that are not throttling.
      {"400 InternalError",
       {Reply(400, R"({"__type":"InternalError","message":"oops"})"), Reply(200, "{}")},
       false,
       1,
       "InternalError: oops (HTTP 400)",
       {}},
      {"400 ServiceUnavailable",
       {Reply(400, R"({"__type":"ServiceUnavailable","message":"later"})"), Reply(200, "{}")},
       false,
       1,
       "ServiceUnavailable: later (HTTP 400)",
       {}},
      {"certificate rejected",
       {Failure("SSL peer certificate was not OK", false)},
       false,
       1,
       "GetParametersByPath: SSL peer certificate was not OK (ssm.eu-west-1.amazonaws.com)",
       {}},
      {"not implemented", {Reply(501, "")}, false, 1, "HTTP 501", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty list of sleeps and the original time. It comes before Make,
    // which takes the client's runtime from time_.
    time_ = ManualTime();
    auto client = Make();
    transport_->replies.assign(c.replies.begin(), c.replies.end());
    auto r = client->GetParametersByPath({"/zr/", true, std::nullopt});
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(transport_->requests.size(), c.attempts);
    // `want` is only part of the message, so a case can check the code or the attempts note
    // without the rest.
    if (!c.ok) {
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
    std::vector<int64_t> slept;
    for (auto d : time_.sleeps) slept.push_back(d.count());
    EXPECT_EQ(slept, c.sleeps);
  }
}

TEST_F(ClientTest, EachAttemptIsSignedAfresh) {
  auto client = Make();
  // The clock starts one second before midnight on 29 February, so two seconds per request carry
  // the second attempt into 1 March. The signature's scope changes with it, not just the time.
  transport_->handler = [this](const HttpRequest&) {
    time_.now += 2;  // a slow server
    // The transport records a request before it calls the handler, so the count is already 1
    // during the first one.
    return transport_->requests.size() < 2 ? Reply(503, "") : Reply(200, "{}");
  };
  ASSERT_TRUE(client->GetParametersByPath({"/zr/", true, std::nullopt}).ok());
  ASSERT_EQ(transport_->requests.size(), 2u);
  EXPECT_EQ(Header(transport_->requests[0], "X-Amz-Date"), "20240229T235959Z");
  EXPECT_EQ(Header(transport_->requests[1], "X-Amz-Date"), "20240301T000001Z");
  EXPECT_NE(Header(transport_->requests[0], "Authorization"),
            Header(transport_->requests[1], "Authorization"));
}

TEST_F(ClientTest, MissingRegionOrCredentialsSendNothing) {
  // Make leaves instance metadata disabled, so the look-up the client falls back on fails too. The
  // message has to give both the advice and that reason.
  auto client = Make({{"AWS_REGION", ""}});
  auto r = client->GetParametersByPath({"/zr/", true, std::nullopt});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match at the start only, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(r.error().message().rfind("GetParametersByPath: no region configured: set AWS_REGION "
                                      "or AWS_DEFAULT_REGION",
                                      0),
            0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("disabled by AWS_EC2_METADATA_DISABLED"), std::string::npos);

  // The session token is still set here: on its own it does not count as credentials.
  client = Make({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}});
  r = client->GetParametersByPath({"/zr/", true, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("GetParametersByPath: no credentials found (", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(transport_->requests.empty());
}

TEST_F(ClientTest, RegionFromInstanceMetadata) {
  // Emptying the "disabled" variable turns metadata back on, and the endpoint variable sends it to
  // an address the handler knows.
  auto client = Make({{"AWS_REGION", ""},
                      {"AWS_EC2_METADATA_DISABLED", ""},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338"}});
  // Answers the session token first, then the region, whose trailing newline the client has to
  // trim before it builds a host from it. Other URLs are taken as service calls.
  transport_->handler = [](const HttpRequest& r) {
    if (r.url == "http://127.0.0.1:1338/latest/api/token") return Reply(200, "t");
    if (r.url == "http://127.0.0.1:1338/latest/meta-data/placement/region") {
      return Reply(200, "ap-northeast-2\n");
    }
    return Reply(200, "{}");
  };
  ASSERT_TRUE(client->GetParametersByPath({"/zr/", true, std::nullopt}).ok());
  ASSERT_TRUE(client->GetParametersByPath({"/zr/", true, std::nullopt}).ok());
  // token, region, then two service requests: the region is asked once.
  ASSERT_EQ(transport_->requests.size(), 4u);
  // The region found must reach the host of the first service request and, checked next, the scope
  // of the second, which uses the kept value.
  EXPECT_EQ(transport_->requests[2].url, "https://ssm.ap-northeast-2.amazonaws.com/");
  EXPECT_NE(Header(transport_->requests[3], "Authorization").find("/ap-northeast-2/ssm/"),
            std::string::npos);
}

TEST_F(ClientTest, FipsAndDualStackHostsAreSignedForTheirHost) {
  // The two switches combine: FIPS changes the first label to "ssm-fips", dual stack changes the
  // domain to "api.aws". In us-gov-west-1 the FIPS host is the plain "ssm" one, so the suffix
  // cannot simply be added for every region.
  struct {
    std::map<std::string, std::string> env;
    std::string host;
  } cases[] = {
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}}, "ssm-fips.eu-west-1.amazonaws.com"},
      {{{"AWS_USE_DUALSTACK_ENDPOINT", "true"}}, "ssm.eu-west-1.api.aws"},
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_USE_DUALSTACK_ENDPOINT", "true"}},
       "ssm-fips.eu-west-1.api.aws"},
      {{{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_REGION", "us-gov-west-1"}},
       "ssm.us-gov-west-1.amazonaws.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = Make(c.env);
    transport_->replies = {Reply(200, "{}")};
    ASSERT_TRUE(client->GetParametersByPath({"/a/", true, std::nullopt}).ok());
    const HttpRequest& r = transport_->requests.at(0);
    EXPECT_EQ(r.url, "https://" + c.host + "/");
    // The signature covers Host, so it has to name the same host as the URL.
    EXPECT_EQ(Header(r, "Host"), c.host);
  }
}

TEST_F(ClientTest, RetryModeAndAttemptsFromSettings) {
  const HttpResult throttled =
      Reply(400, R"({"__type":"ThrottlingException","message":"Rate exceeded"})");
  // Also a 400, but with a code that standard mode retries and legacy mode does not.
  const HttpResult slow_down = Reply(400, R"({"__type":"SlowDown","message":"slow"})");
  // Without AWS_MAX_ATTEMPTS, standard mode makes 3 attempts and legacy 5; the variable overrides
  // both. The modes also differ in what they retry: legacy takes 509 but not SlowDown, standard
  // the reverse. Each pair below fixes one of these differences.
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    HttpResult reply;  // every attempt
    size_t attempts;
  } cases[] = {
      {"standard default", {}, Reply(500, "{}"), 3},
      {"legacy default", {{"AWS_RETRY_MODE", "legacy"}}, Reply(500, "{}"), 5},
      {"max attempts 1", {{"AWS_MAX_ATTEMPTS", "1"}}, Reply(503, ""), 1},
      {"max attempts 6 adaptive",
       {{"AWS_MAX_ATTEMPTS", "6"}, {"AWS_RETRY_MODE", "adaptive"}},
       throttled,
       6},
      {"legacy retries 509",
       {{"AWS_RETRY_MODE", "legacy"}, {"AWS_MAX_ATTEMPTS", "2"}},
       Reply(509, ""),
       2},
      {"standard does not retry 509", {}, Reply(509, ""), 1},
      {"legacy does not retry SlowDown", {{"AWS_RETRY_MODE", "legacy"}}, slow_down, 1},
      {"standard retries SlowDown", {}, slow_down, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time_ = ManualTime();
    auto client = Make(c.env);
    // The same answer every time, so only the policy can end the call.
    transport_->handler = [&c](const HttpRequest&) { return c.reply; };
    auto r = client->GetParametersByPath({"/zr/", true, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(transport_->requests.size(), c.attempts);
    // One wait between each two attempts: none for a single attempt, five for six.
    EXPECT_EQ(time_.sleeps.size(), c.attempts - 1);
    // A call that was not retried has no attempts note in its error.
    if (c.attempts > 1) {
      EXPECT_NE(r.error().message().find(core::text::Format("after %d attempts", c.attempts)),
                std::string::npos)
          << r.error().message();
    }
  }
}

TEST_F(ClientTest, SkewedClockIsCorrectedOnceFromTheDateHeader) {
  // The service's clock runs one hour ahead of ours (2024-03-01T00:59:59Z).
  const std::string service_date = "Fri, 01 Mar 2024 00:59:59 GMT";
  const std::string skewed =
      R"({"__type":"InvalidSignatureException","message":"Signature expired: is now earlier than 20240301T004459Z"})";
  auto client = Make();
  // Accepts one time only: our 23:59:59 plus the hour the service is ahead, 00:59:59 on the next
  // day. A request signed without the correction is refused again.
  transport_->handler = [&](const HttpRequest& r) {
    if (Header(r, "X-Amz-Date") != "20240301T005959Z") {
      return Reply(400, skewed, {{"date", service_date}});
    }
    return Reply(200, "{}");
  };
  auto out = client->GetParametersByPath({"/zr/", true, std::nullopt});
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(transport_->requests.size(), 2u);
  EXPECT_EQ(Header(transport_->requests[0], "X-Amz-Date"), "20240229T235959Z");
  // The scope's date must move to 1 March as well; correcting just the X-Amz-Date header would
  // leave the two apart.
  EXPECT_NE(Header(transport_->requests[1], "Authorization").find("/20240301/eu-west-1/ssm/"),
            std::string::npos);
  // The corrected request goes out at once, since the clock was the trouble and not the load.
  EXPECT_TRUE(time_.sleeps.empty());
  // The offset is kept for the next request.
  ASSERT_TRUE(client->GetParametersByPath({"/zr/", true, std::nullopt}).ok());
  // Three in all: the new call succeeds at its first attempt. Had the offset been lost, it would
  // have needed a refusal and a second attempt, making four.
  EXPECT_EQ(transport_->requests.size(), 3u);

  // A refusal that keeps coming is retried once only; a refusal whose Date is
  // within 4 minutes of our clock, or of another kind, is not retried.
  struct {
    const char* name;
    std::string code;
    std::string date;
    size_t attempts;
  } cases[] = {
      {"still refused", "RequestTimeTooSkewed", service_date, 2},
      {"expired", "RequestExpired", "Thu, 29 Feb 2024 22:00:00 GMT", 2},
      {"signature mismatch", "SignatureDoesNotMatch", service_date, 2},
      {"date within 4 minutes", "InvalidSignatureException", "Fri, 01 Mar 2024 00:03:59 GMT", 1},
      {"other code", "AccessDeniedException", service_date, 1},
      {"unreadable date", "RequestTimeTooSkewed", "soon", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new client as well as a new clock, because the old client would keep the
    // offset it has learnt.
    time_ = ManualTime();
    client = Make();
    std::string body = R"({"__type":")" + c.code + R"(","message":"refused"})";
    transport_->handler = [&](const HttpRequest&) { return Reply(400, body, {{"date", c.date}}); };
    auto r = client->GetParametersByPath({"/zr/", true, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.code), std::string::npos) << r.error().message();
    EXPECT_EQ(transport_->requests.size(), c.attempts);
    ExpectNoSecrets(r.error().message());
  }
}

// The corrected attempt is one of the policy's attempts: after two time-outs
// a skew refusal on the last attempt ends the call, with no second round.
TEST_F(ClientTest, SkewCorrectionStaysWithinTheAttempts) {
  const std::string skewed = R"({"__type":"RequestTimeTooSkewed","message":"too skewed"})";
  // Two time-outs and the refusal use up three attempts. With a limit of 3 the corrected request
  // is not sent and the refusal is the result; with 4 it is sent and succeeds.
  struct {
    const char* name;
    std::string max_attempts;
    size_t attempts;
    bool ok;
  } cases[] = {
      {"refused on the last attempt", "3", 3, false},
      {"one attempt left after the refusal", "4", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time_ = ManualTime();
    auto client = Make({{"AWS_MAX_ATTEMPTS", c.max_attempts}});
    // The same four replies serve both cases; under the limit of 3 the last one stays unused.
    transport_->replies = {
        Failure("Operation timed out", true), Failure("Operation timed out", true),
        Reply(400, skewed, {{"date", "Fri, 01 Mar 2024 00:59:59 GMT"}}), Reply(200, "{}")};
    auto out = client->GetParametersByPath({"/zr/", true, std::nullopt});
    EXPECT_EQ(out.ok(), c.ok);
    EXPECT_EQ(transport_->requests.size(), c.attempts);
    if (!out.ok()) {
      EXPECT_NE(out.error().message().find("RequestTimeTooSkewed"), std::string::npos);
    }
  }
}

// Credentials about to expire are fetched once per call, not once per
// attempt: a call of three attempts asks the source once.
TEST_F(ClientTest, CredentialsAreFetchedOncePerCall) {
  // Removing the static keys makes the chain go on to the container endpoint, where the handler
  // can count the fetches.
  auto client = Make({{"AWS_ACCESS_KEY_ID", ""},
                      {"AWS_SECRET_ACCESS_KEY", ""},
                      {"AWS_SESSION_TOKEN", ""},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8/creds"}});
  int fetched = 0;
  transport_->handler = [&](const HttpRequest& r) {
    if (r.url == "http://127.0.0.1:8/creds") {
      ++fetched;
      // Within the five minutes before expiry: every look-up fetches again.
      return Reply(200, R"({"AccessKeyId":"ASIAC","SecretAccessKey":"s","Token":"t",)"
                        R"("Expiration":"2024-03-01T00:01:59Z"})");
    }
    // Keeps the service call failing, so that it uses all three attempts of the default policy.
    return Reply(503, "");
  };
  auto out = client->GetParametersByPath({"/zr/", true, std::nullopt});
  ASSERT_FALSE(out.ok());
  // A fetch per attempt would have made six requests.
  EXPECT_EQ(transport_->requests.size(), 4u);  // the credentials, then three attempts
  EXPECT_EQ(fetched, 1);
}

// The wait is random times the smaller of the cap and base * 2^(n-1), cut to whole milliseconds.
// For n = 4 that is 0.999 * 800 = 799.2, so 799; for n = 5 the 1600 is capped at 1000, giving 999.
TEST(BackoffTest, ExponentialWithCap) {
  RetryPolicy p;
  p.base = std::chrono::milliseconds(100);
  p.cap = std::chrono::milliseconds(1000);
  EXPECT_EQ(Backoff(p, 1, 0.999).count(), 99);
  EXPECT_EQ(Backoff(p, 2, 0.999).count(), 199);
  EXPECT_EQ(Backoff(p, 4, 0.999).count(), 799);
  EXPECT_EQ(Backoff(p, 5, 0.999).count(), 999);
  // Doubling 100 ms 59 times does not fit in 64 bits, so a large n has to reach the cap without
  // overflowing on the way.
  EXPECT_EQ(Backoff(p, 60, 0.999).count(), 999);
  EXPECT_EQ(Backoff(p, 3, 0.0).count(), 0);
}

TEST(BackoffTest, OneBaseForEveryReplyAndMode) {
  // The default: 1 s doubled per retry, at most 20 s, in both modes.
  RetryPolicy p;
  // Retry 5 gives 0.999 * 16000 = 15984. Retry 6 would double that to 32000 but meets the cap of
  // 20000, giving 19980. The legacy rows follow the same formula: 0.5 * 8000 = 4000 for retry 4.
  struct {
    RetryMode mode;
    int n;
    double random;
    int64_t want;  // ms
  } cases[] = {
      {RetryMode::kStandard, 1, 0.5, 500},     {RetryMode::kStandard, 2, 0.5, 1000},
      {RetryMode::kStandard, 5, 0.999, 15984}, {RetryMode::kStandard, 6, 0.999, 19980},
      {RetryMode::kStandard, 40, 0.5, 10000},  {RetryMode::kLegacy, 1, 0.5, 500},
      {RetryMode::kLegacy, 4, 0.5, 4000},      {RetryMode::kLegacy, 3, 0.0, 0},
  };
  for (const auto& c : cases) {
    p.mode = c.mode;
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Backoff(p, c.n, c.random).count(), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
