#include "config/ssm/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/ssm/fake_transport.h"

namespace config::ssm {
namespace {

using testing::FakeTransport;
using testing::Header;
using testing::ManualTime;
using testing::Reply;

std::string CredentialDoc(const std::string& expiration = "2024-03-01T06:00:00Z") {
  return R"({"Code":"Success","AccessKeyId":"ASIATEMP","SecretAccessKey":"tempsecret",)"
         R"("Token":"temptoken","Expiration":")" +
         expiration + R"("})";
}

// Settings from an injected environment (HOME points at an empty
// directory, so no shared file is found), a scripted transport and a
// manual clock.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ssm-creds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    env_ = {{"HOME", home_}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  void WriteHome(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel) << content;
  }

  core::Result<Credentials> Get() {
    auto s = LoadSettings(Environment(env_));
    if (!s.ok()) return s.error();
    settings_ = std::move(*s);
    runtime_ = time_.runtime();
    imds_ = std::make_unique<InstanceMetadata>(settings_, transport_, runtime_);
    chain_ = std::make_unique<CredentialChain>(settings_, transport_, *imds_, runtime_);
    return chain_->Get();
  }

  std::string home_;
  std::map<std::string, std::string> env_;
  FakeTransport transport_;
  ManualTime time_;
  Settings settings_;
  Runtime runtime_;
  std::unique_ptr<InstanceMetadata> imds_;
  std::unique_ptr<CredentialChain> chain_;
};

TEST_F(ChainTest, EnvironmentComesFirst) {
  WriteHome(".aws/credentials", "[default]\naws_access_key_id=P\naws_secret_access_key=PS\n");
  env_["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  env_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  env_["AWS_SESSION_TOKEN"] = "envtoken";
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:1/creds";
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKIAENV");
  EXPECT_EQ(c->secret_access_key, "envsecret");
  EXPECT_EQ(c->session_token, "envtoken");
  EXPECT_EQ(chain_->source(), "environment");
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_F(ChainTest, ProfileKeys) {
  WriteHome(".aws/credentials", "[dev]\naws_access_key_id = AKIADEV\n"
                                "aws_secret_access_key = devsecret\naws_session_token = devtok\n");
  WriteHome(".aws/config", "[default]\naws_access_key_id = AKIADEFAULT\n"
                           "aws_secret_access_key = defaultsecret\n");
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKIADEFAULT");
  EXPECT_EQ(c->session_token, "");

  env_["AWS_PROFILE"] = "dev";
  c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKIADEV");
  EXPECT_EQ(c->secret_access_key, "devsecret");
  EXPECT_EQ(c->session_token, "devtok");
  EXPECT_EQ(chain_->source(), "profile \"dev\"");
}

TEST_F(ChainTest, BrokenSourcesStopTheSearch) {
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config;
    std::string want;
  } cases[] = {
      {"half an environment pair", {{"AWS_ACCESS_KEY_ID", "AKIAX"}}, "",
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"other half", {{"AWS_SECRET_ACCESS_KEY", "topsecret"}}, "",
       "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {"web identity without a role", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}}, "",
       "web identity: a token file is configured but no role"},
      {"half a profile pair", {}, "[default]\naws_secret_access_key = topsecret\n",
       "profile \"default\" has aws_secret_access_key but not aws_access_key_id"},
      {"role without a source", {}, "[default]\nrole_arn = arn:aws:iam::1:role/r\n"
       "aws_access_key_id = A\naws_secret_access_key = topsecret\n",
       "profile \"default\" has role_arn but neither source_profile nor credential_source"},
      {"single sign-on", {}, "[default]\nsso_account_id = 1\nsso_role_name = r\n"
       "aws_access_key_id = A\naws_secret_access_key = topsecret\n",
       "signs in through SSO (sso_account_id), which is not supported: it needs an interactive "
       "login"},
      {"credential process that cannot run", {},
       "[default]\ncredential_process = /nonexistent/bin/creds --secret topsecret\n",
       "profile \"default\": credential_process: cannot run \"/nonexistent/bin/creds\""},
      {"container URI to a foreign host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}, "",
       "must use https, or http to a loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.env) env_[k] = v;
    if (!c.config.empty()) WriteHome(".aws/config", c.config);
    auto r = Get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos);
    EXPECT_TRUE(transport_.requests.empty());
  }
}

TEST_F(ChainTest, NothingFoundListsEverySource) {
  auto r = Get();
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  EXPECT_EQ(m.rfind("no credentials found (environment: AWS_ACCESS_KEY_ID not set; ", 0), 0u) << m;
  EXPECT_NE(m.find("profile \"default\": no keys in " + home_ + "/.aws/credentials"),
            std::string::npos) << m;
  EXPECT_NE(m.find("container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "), std::string::npos);
  EXPECT_NE(m.find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"),
            std::string::npos);
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_F(ChainTest, ContainerEndpoint) {
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_url;
    std::string want_auth;
  } cases[] = {
      {"relative URI",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/ignored"}},
       "http://169.254.170.2/v2/credentials/abc", "<absent>"},
      {"full URI with token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}},
       "http://127.0.0.1:8080/creds", "Bearer abc"},
      {"token file wins",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example/x"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "@token"}},
       "https://creds.example/x", "from-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    transport_ = FakeTransport();
    WriteHome("token", "from-file\n");
    for (const auto& [k, v] : c.env) env_[k] = v == "@token" ? home_ + "/token" : v;
    transport_.replies = {Reply(200, CredentialDoc())};
    auto r = Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIATEMP");
    EXPECT_EQ(r->secret_access_key, "tempsecret");
    EXPECT_EQ(r->session_token, "temptoken");
    ASSERT_EQ(transport_.requests.size(), 1u);
    EXPECT_EQ(transport_.requests[0].method, "GET");
    EXPECT_EQ(transport_.requests[0].url, c.want_url);
    EXPECT_EQ(Header(transport_.requests[0], "Authorization"), c.want_auth);
  }
}

TEST_F(ChainTest, ContainerFailures) {
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:8080/creds";
  // A server error is retried; a refusal is not, and is not hidden by the
  // metadata service that would come next.
  env_.erase("AWS_EC2_METADATA_DISABLED");
  transport_.replies = {Reply(503, ""), Reply(403, R"({"message":"denied"})")};
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "container credentials: HTTP 403");
  EXPECT_EQ(transport_.requests.size(), 2u);

  transport_ = FakeTransport();
  transport_.replies = {Reply(200, R"({"AccessKeyId":"A"})")};
  r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("lacks AccessKeyId or SecretAccessKey"), std::string::npos);

  transport_ = FakeTransport();
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "a\r\nX-Injected: 1";
  r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("line break"), std::string::npos);
  EXPECT_TRUE(transport_.requests.empty());
}

// An instance metadata service that insists on session tokens.
class ImdsTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    env_.erase("AWS_EC2_METADATA_DISABLED");
    env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1338/";
    transport_.handler = [this](const HttpRequest& r) { return Serve(r); };
  }

  HttpResult Serve(const HttpRequest& r) {
    const std::string base = "http://127.0.0.1:1338";
    if (r.method == "PUT" && r.url == base + "/latest/api/token") {
      if (Header(r, "X-aws-ec2-metadata-token-ttl-seconds") != "21600") return Reply(400, "");
      valid_token_ = "token-" + std::to_string(++tokens_issued_);
      return Reply(200, valid_token_);
    }
    if (r.method != "GET") return Reply(405, "");
    if (Header(r, "X-aws-ec2-metadata-token") != valid_token_) return Reply(401, "");
    if (r.url == base + "/latest/meta-data/iam/security-credentials/") {
      return role_.empty() ? Reply(404, "") : Reply(200, role_ + "\n");
    }
    if (r.url == base + "/latest/meta-data/iam/security-credentials/" + role_) {
      return Reply(200, CredentialDoc(expiration_));
    }
    if (r.url == base + "/latest/meta-data/placement/region") return Reply(200, "eu-west-3");
    return Reply(404, "");
  }

  int tokens_issued_ = 0;
  std::string valid_token_ = "none-yet";
  std::string role_ = "app-role";
  std::string expiration_ = "2024-03-01T06:00:00Z";
};

TEST_F(ImdsTest, CredentialsWithSessionToken) {
  auto r = Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "ASIATEMP");
  EXPECT_EQ(r->session_token, "temptoken");
  EXPECT_EQ(chain_->source(), "instance metadata");
  ASSERT_EQ(transport_.requests.size(), 3u);
  EXPECT_EQ(transport_.requests[0].method, "PUT");
  EXPECT_EQ(tokens_issued_, 1);
  // The session token serves later documents too.
  auto region = imds_->Get("/latest/meta-data/placement/region");
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(*region, "eu-west-3");
  EXPECT_EQ(tokens_issued_, 1);
}

TEST_F(ImdsTest, RejectedSessionTokenIsReplacedOnce) {
  ASSERT_TRUE(Get().ok());
  valid_token_ = "rotated-by-the-service";
  auto region = imds_->Get("/latest/meta-data/placement/region");
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(tokens_issued_, 2);

  // A service that rejects every token gets one new token, not a loop.
  transport_.handler = [this](const HttpRequest& r) {
    if (r.method == "GET") valid_token_ = "never-this";
    return Serve(r);
  };
  region = imds_->Get("/latest/meta-data/placement/region");
  ASSERT_FALSE(region.ok());
  EXPECT_NE(region.error().message().find("HTTP 401"), std::string::npos);
  EXPECT_EQ(tokens_issued_, 3);
}

TEST_F(ImdsTest, CachedUntilShortlyBeforeExpiry) {
  ASSERT_TRUE(Get().ok());
  size_t first = transport_.requests.size();
  ASSERT_TRUE(chain_->Get().ok());
  EXPECT_EQ(transport_.requests.size(), first);  // kept

  time_.now = *ParseIsoTime(expiration_) - 4 * 60;  // inside the refresh window
  expiration_ = "2024-03-01T12:00:00Z";
  ASSERT_TRUE(chain_->Get().ok());
  EXPECT_GT(transport_.requests.size(), first);  // refreshed

  // A failed refresh keeps serving credentials that are still valid, and
  // fails once they have expired.
  time_.now = *ParseIsoTime(expiration_) - 60;
  transport_.handler = [](const HttpRequest&) { return testing::Failure("refused", false); };
  EXPECT_TRUE(chain_->Get().ok());
  time_.now += 120;
  auto r = chain_->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("instance metadata: refused"), std::string::npos);
}

TEST_F(ImdsTest, NotOnAnInstance) {
  transport_.handler = [](const HttpRequest&) {
    return testing::Failure("Couldn't connect to server", true);
  };
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("instance metadata: Couldn't connect to server)"),
            std::string::npos) << r.error().message();
  EXPECT_EQ(transport_.requests.size(), 1u);  // no retries where nothing answers
}

TEST_F(ImdsTest, NoInstanceRoleAndExpiredDocument) {
  role_.clear();
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("HTTP 404"), std::string::npos) << r.error().message();

  role_ = "app-role";
  expiration_ = "2024-02-29T23:00:00Z";  // before the manual clock's now
  transport_.requests.clear();
  r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("already expired"), std::string::npos);
}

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
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(AllowedContainerUri(*ep), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
