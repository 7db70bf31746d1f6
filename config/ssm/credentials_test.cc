/*
 * Tests the credential chain end to end, along with the memory wiping helpers it relies on.
 * ChainTest::Get builds settings, metadata client and chain anew from env_ and the files under
 * home_, while chain_->Get() asks the existing chain again, which is how caching and refreshes are
 * tested. Requests go to a scripted transport and time comes from a manual clock, so expiries are
 * exact to the second. ImdsTest and RoleChainTest add handlers that play the metadata service and
 * the security token service.
 */
#include "config/ssm/credentials.h"
#include "core/os/temp_dir_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "config/ssm/fake_transport.h"
#include "config/ssm/wipe.h"

namespace config::ssm {
namespace {

using testing::FakeTransport;
using testing::Header;
using testing::ManualTime;
using testing::Reply;

// A complete reply of the container and metadata endpoints. The default expiry lies six hours and
// one second after the manual clock's start, 2024-02-29T23:59:59Z.
std::string CredentialDoc(const std::string& expiration = "2024-03-01T06:00:00Z",
                          const std::string& code = "Success") {
  // The arguments are pasted in without escaping, so they must hold no quotes or backslashes.
  return R"({"Code":")" + code +
         R"(","AccessKeyId":"ASIATEMP","SecretAccessKey":"tempsecret",)"
         R"("Token":"temptoken","Expiration":")" +
         expiration + R"("})";
}

// Settings from an injected environment (HOME points at an empty
// directory, so no shared file is found), a scripted transport and a
// manual clock.
class ChainTest : public core::os::TempDirTest {
 protected:
  ChainTest() : TempDirTest("ssm-creds") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone; without this check the
    // test would go on with no directory.
    if (HasFatalFailure()) return;
    home_ = dir_;
    // Metadata look-ups are off by default, so that a test without a source ends without sending a
    // request. ImdsTest removes the variable again.
    env_ = {{"HOME", home_}, {"AWS_EC2_METADATA_DISABLED", "true"}};
  }

  // Replaces the file when it exists, which lets tests rotate tokens and swap configurations by
  // calling it again.
  void WriteHome(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(home_ + "/" + rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the next read.
    std::ofstream(home_ + "/" + rel) << content;
  }

  // Changes to env_ take effect only through this method. It also drops whatever the previous
  // chain had cached.
  core::Result<Credentials> Get() {
    auto s = LoadSettings(Environment(env_));
    if (!s.ok()) return s.error();
    settings_ = std::move(*s);
    // The runtime follows time_, so a test moves the clock of an existing chain by assigning
    // time_.now.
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
  // Declared last and so destroyed first, before the settings, transport, metadata client and
  // runtime it refers to.
  std::unique_ptr<CredentialChain> chain_;
};

// What the client's destructor does: after wiping the chain and the
// environment snapshot nothing is left to sign with, in memory or found
// again.
TEST_F(ChainTest, WipedChainAndEnvironmentHoldNoCredentials) {
  env_["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  env_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  ASSERT_TRUE(Get().ok());
  // Wiping the chain alone would not be enough: the next Get would find the same pair in the
  // settings' environment.
  chain_->Wipe();
  settings_.env.Wipe();
  EXPECT_FALSE(settings_.env.Get("AWS_SECRET_ACCESS_KEY"));
  EXPECT_FALSE(chain_->Get().ok());
}

TEST(WipeText, ZeroesTheWholeBuffer) {
  // 64 characters are too many for a string's inline storage, so buf points at a heap block.
  std::string secret(64, 's');
  const char* buf = secret.data();
  // Taken before the wipe, because the check below covers the whole capacity, not just the 64
  // characters in use.
  size_t cap = secret.capacity();
  WipeText(secret);
  EXPECT_TRUE(secret.empty());
  // Comes before the read through buf, which is meaningful only while the string still owns that
  // block.
  EXPECT_EQ(secret.data(), buf);  // cleared in place, not reallocated
  EXPECT_EQ(std::string(buf, cap), std::string(cap, '\0'));
}

TEST(WipedBuffer, ZeroesItsBytesWhenItGoes) {
  // The object is built in storage owned by the test, so the bytes can still be read after its
  // destructor has run.
  alignas(WipedBuffer<48>) unsigned char storage[sizeof(WipedBuffer<48>)];
  auto* buf = new (storage) WipedBuffer<48>;
  std::memset(buf->data(), 's', buf->size());
  buf->~WipedBuffer();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), 48), std::string(48, '\0'));
}

// Growing and shrinking keeps the data whether freed memory is wiped or
// not; while it is, the block always moves (the old one is wiped, not
// handed back to malloc with the data in it).
TEST(ReallocWiped, KeepsTheDataAndMovesWhileWiping) {
  for (bool wiping : {false, true}) {
    // A 40-byte block is shrunk, kept at its size and grown.
    for (size_t to : {size_t{8}, size_t{40}, size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "wiping " << wiping << ", to " << to);
      WipeFreedMemory(wiping);
      auto* block = static_cast<char*>(std::malloc(40));
      ASSERT_NE(block, nullptr);
      for (int i = 0; i < 40; ++i) block[i] = static_cast<char>('a' + i % 26);
      // What must survive is the shorter of the two sizes: 8 bytes when shrinking to 8, and 40
      // bytes when growing to 4096.
      std::string before(block, std::min<size_t>(to, 40));
      // Kept for its address; the block itself must not be read once it has been reallocated.
      const void* old = block;
      auto* moved = static_cast<char*>(ReallocWiped(block, to));
      ASSERT_NE(moved, nullptr);
      EXPECT_EQ(std::string(moved, before.size()), before);
      // Without wiping, an ordinary reallocation may stay in place or move, so nothing is claimed
      // about the address then.
      if (wiping) {
        EXPECT_NE(static_cast<const void*>(moved), old);
      }
      FreeWiped(moved);
    }
  }
  // Runs with wiping still on from the loop's last round: size zero frees the block and returns
  // null.
  EXPECT_EQ(ReallocWiped(std::malloc(16), 0), nullptr);
  // The switch outlives this test, so it is turned off again for the ones that follow.
  WipeFreedMemory(false);
}

TEST_F(ChainTest, EnvironmentComesFirst) {
  // Profile keys and a container endpoint are offered as well, so the result shows precedence and
  // not just the lack of other sources.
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
  // The container endpoint was configured but never asked.
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_F(ChainTest, ProfileKeys) {
  // The credentials file names its section plainly, [dev], while the config file elsewhere in
  // these tests writes [profile dev].
  WriteHome(".aws/credentials",
            "[dev]\naws_access_key_id = AKIADEV\n"
            "aws_secret_access_key = devsecret\naws_session_token = devtok\n");
  WriteHome(".aws/config",
            "[default]\naws_access_key_id = AKIADEFAULT\n"
            "aws_secret_access_key = defaultsecret\n");
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKIADEFAULT");
  // No session token is an empty string, not an error.
  EXPECT_EQ(c->session_token, "");

  // Takes effect because Get loads the settings again. The dev keys stand in the other file, so
  // both files are read.
  env_["AWS_PROFILE"] = "dev";
  c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "AKIADEV");
  EXPECT_EQ(c->secret_access_key, "devsecret");
  EXPECT_EQ(c->session_token, "devtok");
  EXPECT_EQ(chain_->source(), "profile \"dev\"");
}

// Details of the chain as botocore (1.29.27 and 1.43.11) resolves them: the
// key that signs, its token, or an error.
TEST_F(ChainTest, DetailsAsTheSdksResolveThem) {
  // One config file serves all cases below; each case selects a profile through its environment or
  // falls back to [default].
  const std::string profiles =
      "[default]\naws_access_key_id = AKIADEFAULT\naws_secret_access_key = s\n"
      "[profile a]\naws_access_key_id = AKIAA\naws_secret_access_key = s\n"
      "[profile b]\naws_access_key_id = AKIAB\naws_secret_access_key = s\n"
      "[profile session]\nsso_session = corp\naws_access_key_id = AKIASESSION\n"
      "aws_secret_access_key = s\n"
      "[profile start]\nsso_start_url = https://corp.example/start\n"
      "credential_process = /bin/false\n"
      "[profile account]\nsso_start_url = https://corp.example/start\nsso_account_id = 1\n"
      "aws_access_key_id = AKIAACCOUNT\naws_secret_access_key = s\n";
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
                                                   {"AWS_SECRET_ACCESS_KEY", "s"}};
  // On a key present in both maps insert keeps the entry of a, so b can add variables but not
  // override them.
  auto with = [](std::map<std::string, std::string> a, std::map<std::string, std::string> b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string key, token;  // empty key: `error` instead
    std::string error;
  } cases[] = {
      {"AWS_DEFAULT_PROFILE before AWS_PROFILE",
       {{"AWS_DEFAULT_PROFILE", "a"}, {"AWS_PROFILE", "b"}},
       "AKIAA",
       "",
       ""},
      {"AWS_PROFILE alone", {{"AWS_PROFILE", "b"}}, "AKIAB", "", ""},
      // Without a key id the environment is skipped, not half a pair.
      {"AWS_SECRET_ACCESS_KEY alone", {{"AWS_SECRET_ACCESS_KEY", "s"}}, "AKIADEFAULT", "", ""},
      {"AWS_ACCESS_KEY_ID empty",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}},
       "AKIADEFAULT",
       "",
       ""},
      {"AWS_SECURITY_TOKEN", with(keys, {{"AWS_SECURITY_TOKEN", "old"}}), "AKIAENV", "old", ""},
      {"AWS_SECURITY_TOKEN before AWS_SESSION_TOKEN",
       with(keys, {{"AWS_SECURITY_TOKEN", "old"}, {"AWS_SESSION_TOKEN", "new"}}), "AKIAENV", "old",
       ""},
      {"AWS_CREDENTIAL_EXPIRATION ahead",
       with(keys, {{"AWS_CREDENTIAL_EXPIRATION", "2024-03-01T06:00:00Z"}}), "AKIAENV", "", ""},
      {"AWS_CREDENTIAL_EXPIRATION passed",
       with(keys, {{"AWS_CREDENTIAL_EXPIRATION", "2024-02-29T23:00:00Z"}}), "", "",
       "credentials from environment have already expired"},
      {"AWS_CREDENTIAL_EXPIRATION unreadable",
       with(keys, {{"AWS_CREDENTIAL_EXPIRATION", "tomorrow"}}), "", "",
       "AWS_CREDENTIAL_EXPIRATION is not an ISO 8601 time"},
      {"sso_session beside keys", {{"AWS_PROFILE", "session"}}, "AKIASESSION", "", ""},
      {"sso_start_url beside a credential_process",
       {{"AWS_PROFILE", "start"}},
       "",
       "",
       "credential_process: \"/bin/false\" exited with status 1"},
      {"sso_account_id makes it single sign-on",
       {{"AWS_PROFILE", "account"}},
       "",
       "",
       "signs in through SSO (sso_account_id)"},
  };
  // The clock stands at 2024-02-29T23:59:59Z, which makes 06:00 on 1 March an expiry ahead and
  // 23:00 on 29 February one that has passed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with a new directory and the default environment, so no variable leaks from
    // the case before. The last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    WriteHome(".aws/config", profiles);
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto r = Get();
    if (c.key.empty()) {
      ASSERT_FALSE(r.ok());
      // A substring is compared, as the chain puts the profile or source in front of some
      // messages.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, c.key);
    EXPECT_EQ(r->session_token, c.token);
  }
}

TEST_F(ChainTest, BrokenSourcesStopTheSearch) {
  // Each case breaks one source. Where a profile also holds usable keys, as in the role and single
  // sign-on cases, the error shows that they were not taken instead.
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config;
    std::string want;
  } cases[] = {
      {"half an environment pair",
       {{"AWS_ACCESS_KEY_ID", "AKIAX"}},
       "",
       "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
      {"web identity without a role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}},
       "",
       "web identity: a token file is configured but no role"},
      {"half a profile pair",
       {},
       "[default]\naws_secret_access_key = topsecret\n",
       "profile \"default\" has aws_secret_access_key but not aws_access_key_id"},
      {"role without a source",
       {},
       "[default]\nrole_arn = arn:aws:iam::1:role/r\n"
       "aws_access_key_id = A\naws_secret_access_key = topsecret\n",
       "profile \"default\" has role_arn but neither source_profile nor credential_source"},
      {"single sign-on",
       {},
       "[default]\nsso_account_id = 1\nsso_role_name = r\n"
       "aws_access_key_id = A\naws_secret_access_key = topsecret\n",
       "signs in through SSO (sso_account_id), which is not supported: it needs an interactive "
       "login"},
      {"credential process that cannot run",
       {},
       "[default]\ncredential_process = /nonexistent/bin/creds --secret topsecret\n",
       "profile \"default\": credential_process: cannot run \"/nonexistent/bin/creds\""},
      {"container URI to a foreign host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}},
       "",
       "must use https, or http to a loopback"},
      // A FIFO that nobody writes to would block start-up for ever.
      {"web identity token file is a FIFO",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "<fifo>"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/w"}},
       "",
       "web identity: cannot read the token file (AWS_WEB_IDENTITY_TOKEN_FILE): <fifo> is not a "
       "regular file"},
      {"profile's token file is a FIFO",
       {},
       "[default]\nweb_identity_token_file = <fifo>\nrole_arn = arn:aws:iam::1:role/w\n",
       "(web_identity_token_file): <fifo> is not a regular file"},
      {"container token file is a FIFO",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "<fifo>"}},
       "",
       "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE: <fifo> is not a regular file"},
  };
  // Puts the real path in place of the marker, in inputs and expected messages alike, as the
  // directory is not known when the table is written. The loop ends because the path does not
  // itself contain the marker.
  auto with_fifo = [this](std::string s) {
    for (size_t at; (at = s.find("<fifo>")) != std::string::npos;)
      s.replace(at, 6, home_ + "/fifo");
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Made in every case, although only some refer to it. The directory is new each time, so the
    // name is still free.
    ASSERT_EQ(::mkfifo((home_ + "/fifo").c_str(), 0600), 0);
    for (const auto& [k, v] : c.env) env_[k] = with_fifo(v);
    if (!c.config.empty()) WriteHome(".aws/config", with_fifo(c.config));
    auto r = Get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(with_fifo(c.want)), std::string::npos)
        << r.error().message();
    // Secrets in these configurations contain "topsecret", so this checks that messages quote
    // neither key values nor a command's arguments.
    EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos);
    // Broken settings are noticed before anything is sent.
    EXPECT_TRUE(transport_.requests.empty());
  }
}

TEST_F(ChainTest, NothingFoundListsEverySource) {
  auto r = Get();
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(m.rfind("no credentials found (environment: AWS_ACCESS_KEY_ID not set; ", 0), 0u) << m;
  // The assumed role and web identity steps add no note when unconfigured, so the list moves from
  // the environment straight to the profile.
  EXPECT_NE(m.find("profile \"default\": no keys in " + home_ + "/.aws/credentials"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "), std::string::npos);
  // The closing parenthesis is part of the match and shows that the metadata service is the last
  // entry.
  EXPECT_NE(m.find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED)"), std::string::npos);
  EXPECT_TRUE(transport_.requests.empty());
}

TEST_F(ChainTest, ContainerEndpoint) {
  struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_url;
    std::string want_auth;
    std::string code = "Success";  // of the document: not read
  } cases[] = {
      {"relative URI",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/ignored"}},
       "http://169.254.170.2/v2/credentials/abc",
       "<absent>"},
      {"full URI with token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer abc"}},
       "http://127.0.0.1:8080/creds",
       "Bearer abc"},
      {"token file wins",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example/x"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "@token"}},
       "https://creds.example/x",
       "from-file"},
      // As the SDKs send it: without the user info, with the query.
      {"full URI with user info and a query",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://u:p@127.0.0.1:8080/creds?a=b"}},
       "http://127.0.0.1:8080/creds?a=b",
       "<absent>",
       "Failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Clears the requests and replies of the case before, so the count below starts from zero.
    transport_ = FakeTransport();
    // The trailing newline is there to be trimmed: the expected header is "from-file" without it.
    WriteHome("token", "from-file\n");
    // "@token" stands for the path of the token file, which is not known when the table is
    // written.
    for (const auto& [k, v] : c.env) env_[k] = v == "@token" ? home_ + "/token" : v;
    transport_.replies = {Reply(200, CredentialDoc("2024-03-01T06:00:00Z", c.code))};
    auto r = Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIATEMP");
    EXPECT_EQ(r->secret_access_key, "tempsecret");
    EXPECT_EQ(r->session_token, "temptoken");
    ASSERT_EQ(transport_.requests.size(), 1u);
    EXPECT_EQ(transport_.requests[0].method, "GET");
    EXPECT_EQ(transport_.requests[0].url, c.want_url);
    // Header gives "<absent>" for a header that was not sent, which differs from one sent empty.
    EXPECT_EQ(Header(transport_.requests[0], "Authorization"), c.want_auth);
  }
}

TEST_F(ChainTest, ContainerFailures) {
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:8080/creds";
  // A server error is retried; a refusal is not, and is not hidden by the
  // metadata service that would come next.
  env_.erase("AWS_EC2_METADATA_DISABLED");
  // The 503 uses up one attempt and the 403 ends the exchange, hence two requests and a message
  // about the 403.
  transport_.replies = {Reply(503, ""), Reply(403, R"({"message":"denied"})")};
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "container credentials: HTTP 403");
  // A third request would mean either that the 403 was retried or that the metadata service was
  // asked.
  EXPECT_EQ(transport_.requests.size(), 2u);

  transport_ = FakeTransport();
  // Status 200 does not suffice: a document with only half a pair is an error.
  transport_.replies = {Reply(200, R"({"AccessKeyId":"A"})")};
  r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("lacks AccessKeyId or SecretAccessKey"), std::string::npos);

  transport_ = FakeTransport();
  // Sent as it is, this value would end the Authorization header and add another one.
  env_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "a\r\nX-Injected: 1";
  r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("line break"), std::string::npos);
  EXPECT_TRUE(transport_.requests.empty());
}

// An instance metadata service that insists on session tokens.
class ImdsTest : public ChainTest {
 protected:
  // The base runs first because it assigns env_ as a whole; the changes below would otherwise be
  // lost.
  void SetUp() override {
    ChainTest::SetUp();
    env_.erase("AWS_EC2_METADATA_DISABLED");
    // Ends in a slash, while Serve compares with URLs that have none doubled, so joining endpoint
    // and path must cope with it.
    env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1338/";
    transport_.handler = [this](const HttpRequest& r) { return Serve(r); };
  }

  // Plays the service: a PUT issues a token, and a GET must present the newest one. Tests steer it
  // through the fields below.
  HttpResult Serve(const HttpRequest& r) {
    const std::string base = "http://127.0.0.1:1338";
    if (r.method == "PUT" && r.url == base + "/latest/api/token") {
      if (put_reply_) return *put_reply_;
      if (Header(r, "X-aws-ec2-metadata-token-ttl-seconds") != "21600") return Reply(400, "");
      // Issuing a token replaces the valid one, so earlier tokens are refused from then on. The
      // counter shows how often the client asked.
      valid_token_ = "token-" + std::to_string(++tokens_issued_);
      return Reply(200, valid_token_);
    }
    if (r.method != "GET") return Reply(405, "");
    // Applies to requests without a token; a wrong token gets 401 even when accept_v1_ is set.
    bool v1 = accept_v1_ && Header(r, "X-aws-ec2-metadata-token") == "<absent>";
    if (!v1 && Header(r, "X-aws-ec2-metadata-token") != valid_token_) return Reply(401, "");
    if (r.url == base + "/latest/meta-data/iam/security-credentials/") {
      // Tested before the document URL, which would be the same one if role_ were empty. The
      // newline checks that the client trims the name.
      return role_.empty() ? Reply(404, "") : Reply(200, role_ + "\n");
    }
    if (r.url == base + "/latest/meta-data/iam/security-credentials/" + role_) {
      return Reply(200, CredentialDoc(expiration_, code_));
    }
    if (r.url == base + "/latest/meta-data/placement/region") return Reply(200, "eu-west-3");
    return Reply(404, "");
  }

  int tokens_issued_ = 0;
  std::optional<HttpResult> put_reply_;  // instead of a token
  bool accept_v1_ = false;               // documents also without a token
  // Matches no issued token, so a GET sent before the first PUT is refused.
  std::string valid_token_ = "none-yet";
  std::string role_ = "app-role";
  std::string expiration_ = "2024-03-01T06:00:00Z";
  std::string code_ = "Success";
};

TEST_F(ImdsTest, CredentialsWithSessionToken) {
  auto r = Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "ASIATEMP");
  EXPECT_EQ(r->session_token, "temptoken");
  EXPECT_EQ(chain_->source(), "instance metadata");
  // The session token, the role name and the role's credentials.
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
  // The token the client holds is now stale: its next GET gets 401, and it must fetch a second
  // token and repeat the request.
  valid_token_ = "rotated-by-the-service";
  auto region = imds_->Get("/latest/meta-data/placement/region");
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(tokens_issued_, 2);

  // A service that rejects every token gets one new token, not a loop.
  transport_.handler = [this](const HttpRequest& r) {
    // Spoils the valid token just before each GET is checked, so even a newly issued one is
    // refused.
    if (r.method == "GET") valid_token_ = "never-this";
    return Serve(r);
  };
  region = imds_->Get("/latest/meta-data/placement/region");
  ASSERT_FALSE(region.ok());
  EXPECT_NE(region.error().message().find("HTTP 401"), std::string::npos);
  // One more than before: the client asked for a single replacement and then gave up.
  EXPECT_EQ(tokens_issued_, 3);
}

TEST_F(ImdsTest, CachedUntilShortlyBeforeExpiry) {
  ASSERT_TRUE(Get().ok());
  size_t first = transport_.requests.size();
  ASSERT_TRUE(chain_->Get().ok());
  EXPECT_EQ(transport_.requests.size(), first);  // kept

  // Four minutes before expiry, at 05:56, is within the five-minute window, so the next Get looks
  // again although the cached credentials are still valid.
  time_.now = *ParseIsoTime(expiration_) - 4 * 60;  // inside the refresh window
  // What the service will report at the refresh; it also sets the times used further down.
  expiration_ = "2024-03-01T12:00:00Z";
  ASSERT_TRUE(chain_->Get().ok());
  EXPECT_GT(transport_.requests.size(), first);  // refreshed

  // A failed refresh keeps serving credentials that are still valid, and
  // fails once they have expired.
  time_.now = *ParseIsoTime(expiration_) - 60;
  // From here on nothing answers, so each refresh fails.
  transport_.handler = [](const HttpRequest&) { return testing::Failure("refused", false); };
  EXPECT_TRUE(chain_->Get().ok());
  // From 11:59 to 12:01, one minute past the expiry, so the cached credentials no longer serve and
  // the refresh error comes out.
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
  // Failing to reach the service is a note in the list of sources, not an error of its own; the
  // parenthesis closes that list.
  EXPECT_NE(r.error().message().find("instance metadata: Couldn't connect to server)"),
            std::string::npos)
      << r.error().message();
  // No retries where nothing answers: the token request, then one request
  // without a token.
  ASSERT_EQ(transport_.requests.size(), 2u);
  EXPECT_EQ(transport_.requests[1].method, "GET");
}

// Without a session token the SDKs ask without one (IMDSv1): after a PUT
// that answers anything but a token or 400 (after its attempts when the
// status is retried), or nothing at all, unless that is switched off.
TEST_F(ImdsTest, FallsBackToRequestsWithoutAToken) {
  struct {
    const char* name;
    HttpResult put;
    std::map<std::string, std::string> env;
    std::string config;
    std::string error;  // empty: credentials found
    // Attempts expected for the token request; the 500 is retried and overrides the default.
    size_t puts = 1;
  } cases[] = {
      {"404", Reply(404, ""), {}, "", ""},
      {"405", Reply(405, ""), {}, "", ""},
      {"403", Reply(403, ""), {}, "", ""},
      {"500, three times", Reply(500, ""), {}, "", "", 3},
      {"200 without a token", Reply(200, " \n"), {}, "", ""},
      {"no answer",
       testing::Failure("Operation timed out after 2000 milliseconds", true),
       {},
       "",
       ""},
      {"400", Reply(400, ""), {}, "", "instance metadata: session token request got HTTP 400"},
      {"switched off in the environment",
       Reply(403, ""),
       {{"AWS_EC2_METADATA_V1_DISABLED", "TRUE"}},
       "",
       "no session token (HTTP 403), and AWS_EC2_METADATA_V1_DISABLED"},
      {"switched off in the profile",
       testing::Failure("Operation timed out", true),
       {},
       "[default]\nec2_metadata_v1_disabled = true\n",
       "no session token (Operation timed out), and AWS_EC2_METADATA_V1_DISABLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the record is cleared. The handler installed by SetUp has to stay, as this loop does
    // not call SetUp again.
    transport_.requests.clear();
    put_reply_ = c.put;
    accept_v1_ = true;
    // Restored right after Get, so that the variables of one case do not reach the next.
    auto env = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    // The directory is shared by the cases, so a config left by an earlier one has to go. Removing
    // a file that does not exist is not an error.
    std::filesystem::remove(home_ + "/.aws/config");
    if (!c.config.empty()) WriteHome(".aws/config", c.config);
    auto r = Get();
    env_ = env;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // When requests without a token are switched off, the message also says why there is no
      // token: the status or the transport's error.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIATEMP");
    // The PUT (with its attempts), once; the role; its credentials.
    ASSERT_EQ(transport_.requests.size(), c.puts + 2);
    for (size_t i = 0; i < c.puts; ++i) EXPECT_EQ(transport_.requests[i].method, "PUT");
    // The last two requests, role name and credentials, go out without a token header.
    for (size_t i = c.puts; i < c.puts + 2; ++i) {
      EXPECT_EQ(Header(transport_.requests[i], "X-aws-ec2-metadata-token"), "<absent>");
    }
    // The region too is asked for without a new token request.
    ASSERT_TRUE(imds_->Get("/latest/meta-data/placement/region").ok());
    // One request more, the region's own: the client remembers that there is no token and does not
    // send the PUT again.
    EXPECT_EQ(transport_.requests.size(), c.puts + 3);
  }
}

TEST_F(ImdsTest, NoInstanceRole) {
  // The role list now answers 404. That counts as "not here", and the status appears in the
  // chain's final message.
  role_.clear();
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("HTTP 404"), std::string::npos) << r.error().message();
}

// Credentials the service still hands out after their expiry, or just
// before it, serve for 12 to 20 minutes more (16 with the manual clock's
// random of 0.5) before the next look-up; a "Code" other than "Success"
// does not matter.
TEST_F(ImdsTest, ExpiringCredentialsAreUsedAWhileLonger) {
  // With random at 0.5 the window is 960 s. An expiry inside it is moved to now + 960, and Get
  // looks again 300 s earlier, at now + 660. An expiry 3600 s ahead is left alone, giving now +
  // 3300.
  const int64_t now = ManualTime().now;
  struct {
    const char* name;
    std::string expiration;
    int64_t kept_until;  // when a look-up is made again (5 minutes before expiry)
  } cases[] = {
      {"expired an hour ago", "2024-02-29T23:00:00Z", now + 960 - 300},
      {"expiring in 10 minutes", "2024-03-01T00:09:59Z", now + 960 - 300},
      {"expiring in an hour", "2024-03-01T00:59:59Z", now + 3600 - 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expiration_ = c.expiration;
    // The previous case moved the clock. Resetting it before Get makes the times in the table hold
    // for each case.
    time_ = ManualTime();
    auto r = Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIATEMP");
    size_t sent = transport_.requests.size();
    // The boundary is exact: Get serves from the cache while now is below expiry minus 300, so one
    // second before kept_until nothing is sent, and at kept_until a look-up is made.
    time_.now = c.kept_until - 1;
    ASSERT_TRUE(chain_->Get().ok());
    EXPECT_EQ(transport_.requests.size(), sent);  // still the same credentials
    time_.now = c.kept_until;
    ASSERT_TRUE(chain_->Get().ok());
    EXPECT_GT(transport_.requests.size(), sent);  // looked up again
  }

  code_ = "Failure";
  auto r = Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "ASIATEMP");
}

// The form fields of a request body.
std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string d;
    for (size_t i = 0; i < s.size(); ++i) {
      // Decodes only when two characters follow the percent sign; for "%3A" at position 0 that
      // means 2 < 3. They must be hex digits, as stoi throws otherwise. A plus sign is kept as it
      // is.
      if (s[i] == '%' && i + 2 < s.size()) {
        d.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        d.push_back(s[i]);
      }
    }
    return d;
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    // The last pair has no "&" behind it and runs to the end of the body.
    if (amp == std::string::npos) amp = body.size();
    std::string_view pair(body.data() + pos, amp - pos);
    size_t eq = pair.find('=');
    // Each pair is expected to hold "=". Splitting comes before decoding, so an encoded "&" or "="
    // stays part of its value. A repeated name keeps its last value.
    out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

// A security token service that hands out credentials named after the
// role ("ASIA" + the role's name) and records who asked.
class RoleChainTest : public ChainTest {
 protected:
  struct Call {
    std::map<std::string, std::string> fields;
    // Shows whose credentials signed a call, and so the order in which a chain was walked.
    std::string signer;  // the access key of the signature, or "" when unsigned
    std::string token;   // X-Amz-Security-Token
  };

  void SetUp() override {
    ChainTest::SetUp();
    env_["AWS_REGION"] = "eu-west-1";
    // Sends the token service's requests to an address that Serve recognises; Serve compares it
    // with a trailing slash.
    env_["AWS_ENDPOINT_URL_STS"] = "https://127.0.0.1:7443";
    transport_.handler = [this](const HttpRequest& r) { return Serve(r); };
  }

  HttpResult Serve(const HttpRequest& r) {
    // The container endpoint shares this handler, so that a role can take its source credentials
    // from there.
    if (r.url == "http://127.0.0.1:8080/creds") return Reply(200, CredentialDoc(expiration_));
    if (r.url != "https://127.0.0.1:7443/") return Reply(404, "");
    // For an unsigned call or a long-term key the token reads "<absent>", not an empty string.
    Call call{FormFields(r.body), "", Header(r, "X-Amz-Security-Token")};
    std::string auth = Header(r, "Authorization");
    const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
    if (auth.rfind(prefix, 0) == 0) {
      // In "AWS4-HMAC-SHA256 Credential=AKIABASE/..." the first slash ends the key id, so its
      // position minus the prefix length is the id's length, here 8.
      call.signer = auth.substr(prefix.size(), auth.find('/') - prefix.size());
    }
    // Recorded before the look-ups below, because operator[] inserts missing names; the stored
    // copy keeps exactly the fields that were sent.
    calls_.push_back(call);
    const std::string& action = call.fields["Action"];
    // The part after the last slash: arn:aws:iam::1:role/app gives "app", and the reply then
    // carries ASIAapp, secret-app and token-app.
    std::string role = call.fields["RoleArn"].substr(call.fields["RoleArn"].rfind('/') + 1);
    // The element names are built from the action, so one reply serves both AssumeRole and
    // AssumeRoleWithWebIdentity.
    return Reply(200, "<" + action + "Response><" + action +
                          "Result><Credentials><AccessKeyId>"
                          "ASIA" +
                          role + "</AccessKeyId><SecretAccessKey>secret-" + role +
                          "</SecretAccessKey><SessionToken>token-" + role +
                          "</SessionToken><Expiration>" + expiration_ +
                          "</Expiration></Credentials></" + action + "Result></" + action +
                          "Response>");
  }

  std::vector<Call> calls_;
  std::string expiration_ = "2024-03-01T01:00:00Z";
};

TEST_F(RoleChainTest, ChainOfTwoProfiles) {
  // app takes its credentials from mid, and mid from base. The optional settings are split between
  // the two roles, so a setting that reached the wrong call would show.
  WriteHome(".aws/config",
            "[profile app]\nrole_arn = arn:aws:iam::1:role/app\nsource_profile = mid\n"
            "external_id = ext-7\nduration_seconds = 1200\n"
            "[profile mid]\nrole_arn = arn:aws:iam::1:role/mid\nsource_profile = base\n"
            "role_session_name = mid-session\n");
  WriteHome(".aws/credentials",
            "[base]\naws_access_key_id = AKIABASE\n"
            "aws_secret_access_key = basesecret\n");
  env_["AWS_PROFILE"] = "app";
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAapp");
  EXPECT_EQ(c->session_token, "token-app");
  EXPECT_EQ(chain_->source(), "role arn:aws:iam::1:role/app of profile \"app\"");
  ASSERT_EQ(calls_.size(), 2u);
  // Comparing whole maps also proves that no unconfigured field, such as an external id, was sent
  // for mid.
  EXPECT_EQ(calls_[0].fields,
            (std::map<std::string, std::string>{{"Action", "AssumeRole"},
                                                {"Version", "2011-06-15"},
                                                {"RoleArn", "arn:aws:iam::1:role/mid"},
                                                {"RoleSessionName", "mid-session"}}));
  // The innermost role is assumed first, signed with the long-term keys of base.
  EXPECT_EQ(calls_[0].signer, "AKIABASE");
  EXPECT_EQ(calls_[0].token, "<absent>");
  EXPECT_EQ(calls_[1].fields,
            (std::map<std::string, std::string>{{"Action", "AssumeRole"},
                                                {"Version", "2011-06-15"},
                                                {"RoleArn", "arn:aws:iam::1:role/app"},
                                                {"RoleSessionName", "du-zave-session-1709251199"},
                                                {"ExternalId", "ext-7"},
                                                {"DurationSeconds", "1200"}}));
  // The second call is signed with what the first returned and must carry its session token as
  // well.
  EXPECT_EQ(calls_[1].signer, "ASIAmid");
  EXPECT_EQ(calls_[1].token, "token-mid");

  // Kept until shortly before expiry, then the whole chain is walked again.
  ASSERT_TRUE(chain_->Get().ok());
  EXPECT_EQ(calls_.size(), 2u);
  // One minute before expiry lies inside the five-minute refresh window.
  time_.now = *ParseIsoTime(expiration_) - 60;
  expiration_ = "2024-03-01T02:00:00Z";
  c = chain_->Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Two more calls: mid is assumed again too, as its credentials were not kept.
  EXPECT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[3].signer, "ASIAmid");
}

TEST_F(RoleChainTest, CredentialSources) {
  struct {
    std::string source;
    std::map<std::string, std::string> env;
    std::string want_signer;
  } cases[] = {
      {"EcsContainer",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/creds"}},
       "ASIATEMP"},
      {"ec2instancemetadata", {}, "ASIATEMP"},
  };
  // The environment is not reset between the cases. The container variable of the first is still
  // set in the second, where credential_source alone must choose the metadata service.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    calls_.clear();
    for (const auto& [k, v] : c.env) env_[k] = v;
    WriteHome(".aws/config",
              "[default]\nrole_arn = arn:aws:iam::1:role/boxed\n"
              "credential_source = " +
                  c.source + "\n");
    // The source is spelled in lower case in this case and must be accepted all the same.
    if (c.source != "EcsContainer") {
      env_.erase("AWS_EC2_METADATA_DISABLED");
      env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1338";
      // Answers the metadata URLs itself and passes the rest to Serve, which plays the token
      // service.
      transport_.handler = [this](const HttpRequest& r) {
        const std::string base = "http://127.0.0.1:1338";
        if (r.url == base + "/latest/api/token") return Reply(200, "imds-token");
        if (r.url == base + "/latest/meta-data/iam/security-credentials/") {
          return Reply(200, "box-role");
        }
        if (r.url == base + "/latest/meta-data/iam/security-credentials/box-role") {
          return Reply(200, CredentialDoc(expiration_));
        }
        return Serve(r);
      };
    }
    auto r = Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ASIAboxed");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].signer, c.want_signer);
    // The source's session token goes along with its key; without it the temporary key id would
    // not be enough.
    EXPECT_EQ(calls_[0].token, "temptoken");
  }
}

TEST_F(RoleChainTest, EnvironmentKeysComeBeforeAnyRole) {
  // No keys are set yet, so the role's source comes up empty. This has to be an error that names
  // the profile, with the environment's own note in brackets.
  WriteHome(".aws/config",
            "[default]\nrole_arn = arn:aws:iam::1:role/env\n"
            "credential_source = Environment\n");
  auto r = Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "profile \"default\": credential_source Environment gave no credentials "
            "(environment: AWS_ACCESS_KEY_ID not set)");
  // Without source credentials the role was never requested.
  EXPECT_TRUE(calls_.empty());

  // With keys in the environment, the environment source ends the search
  // before the profile's role, as in the reference SDK's default chain.
  env_["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  // The environment is now a source in its own right, ahead of the role, so its keys are returned
  // directly and the token service is not called.
  env_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  r = Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->access_key_id, "AKIAENV");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RoleChainTest, WebIdentity) {
  WriteHome("token", "eyJ.first");
  env_["AWS_WEB_IDENTITY_TOKEN_FILE"] = home_ + "/token";
  env_["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  env_["AWS_ROLE_SESSION_NAME"] = "pod-session";
  // Usable profile keys are present, to show that web identity is tried before them.
  WriteHome(".aws/credentials",
            "[default]\naws_access_key_id = AKIAPROFILE\n"
            "aws_secret_access_key = profilesecret\n");
  auto c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIApod");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].fields,
            (std::map<std::string, std::string>{{"Action", "AssumeRoleWithWebIdentity"},
                                                {"Version", "2011-06-15"},
                                                {"RoleArn", "arn:aws:iam::1:role/pod"},
                                                {"RoleSessionName", "pod-session"},
                                                {"WebIdentityToken", "eyJ.first"}}));
  // This call is not signed: the token itself proves the identity, and there are no keys yet.
  EXPECT_EQ(calls_[0].signer, "");

  // The token file is read again at each refresh.
  WriteHome("token", "eyJ.rotated");
  // The clock stays at 00:59 for the rest of the test. The service still reports 01:00 as the
  // expiry, which is just ahead, so new credentials are accepted.
  time_.now = *ParseIsoTime(expiration_) - 60;
  ASSERT_TRUE(chain_->Get().ok());
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].fields["WebIdentityToken"], "eyJ.rotated");

  // A profile's settings serve when the environment has none; a profile
  // that assumes a role comes first.
  for (const char* v : {"AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME"}) {
    env_.erase(v);
  }
  // Profile web has a role_arn too, but its token file makes it a web identity, not an assumed
  // role. Profile both uses web as its source.
  WriteHome(".aws/config", "[profile web]\nweb_identity_token_file = " + home_ +
                               "/token\nrole_arn = arn:aws:iam::1:role/from-profile\n"
                               "[profile both]\nrole_arn = arn:aws:iam::1:role/assumed\n"
                               "source_profile = web\n");
  env_["AWS_PROFILE"] = "web";
  calls_.clear();
  c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAfrom-profile");
  // The environment's web identity is set again as a competitor; the selected profile's role has
  // to win over it.
  env_["AWS_PROFILE"] = "both";
  env_["AWS_WEB_IDENTITY_TOKEN_FILE"] = home_ + "/token";
  env_["AWS_ROLE_ARN"] = "arn:aws:iam::1:role/pod";
  calls_.clear();
  c = Get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->access_key_id, "ASIAassumed");
  ASSERT_EQ(calls_.size(), 2u);
  // The source profile's own web identity settings, not the environment's.
  EXPECT_EQ(calls_[0].fields["RoleArn"], "arn:aws:iam::1:role/from-profile");
  // The assumed role is signed with the credentials that the source profile's web identity
  // produced.
  EXPECT_EQ(calls_[1].signer, "ASIAfrom-profile");
}

TEST_F(ChainTest, ProfileSourcesInOrder) {
  std::string script = home_ + "/creds.sh";
  WriteHome("creds.sh",
            "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"ASIAPROCESS\", "
            "\"SecretAccessKey\": \"processsecret\", \"SessionToken\": \"pt\", "
            "\"Expiration\": \"2024-03-01T00:30:00Z\"}'\n");
  // The command is run as a program, so the script needs its execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string process = "credential_process = " + script + "\n";
  const std::string config_keys =
      "aws_access_key_id = AKIACONFIG\naws_secret_access_key = configsecret\n";
  const std::string creds_keys =
      "[default]\naws_access_key_id = AKIACREDS\naws_secret_access_key = credssecret\n";
  // Each source has its own key id, so the id that comes back tells which one answered.
  struct {
    std::string name;
    std::string config;
    std::string credentials;
    std::string want;
  } cases[] = {
      {"credentials file before the process", "[default]\n" + process, creds_keys, "AKIACREDS"},
      {"process before the config file's keys", "[default]\n" + process + config_keys, "",
       "ASIAPROCESS"},
      {"process named in the credentials file", "[default]\n" + config_keys,
       "[default]\n" + process, "ASIAPROCESS"},
      {"config file keys last", "[default]\n" + config_keys, "", "AKIACONFIG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed each time because a case with empty credentials writes no such file and would
    // otherwise see the previous one. The config file is rewritten in any case.
    std::filesystem::remove(home_ + "/.aws/credentials");
    WriteHome(".aws/config", c.config);
    if (!c.credentials.empty()) WriteHome(".aws/credentials", c.credentials);
    auto r = Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, c.want);
  }
  // The process's expiry is honoured: it runs again shortly before.
  WriteHome(".aws/config", "[default]\n" + process);
  // A new chain with the process as its only working source: the last case left no credentials
  // file, and the config has no keys any more.
  ASSERT_TRUE(Get().ok());
  // Overwriting keeps the file's permissions, so the script can still be run; it now fails with a
  // message on standard error.
  WriteHome("creds.sh", "#!/bin/sh\necho 'failed again' >&2\nexit 2\n");
  // 00:29:30 is inside the refresh window but before the expiry. The 60 s added below lead to
  // 00:30:30, when the old credentials no longer serve.
  time_.now = *ParseIsoTime("2024-03-01T00:30:00Z") - 30;
  EXPECT_TRUE(chain_->Get().ok());  // still valid: served while the refresh fails
  time_.now += 60;
  auto r = chain_->Get();
  ASSERT_FALSE(r.ok());
  // The exit status and the script's standard error both reach the caller.
  EXPECT_NE(r.error().message().find("exited with status 2: failed again"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace config::ssm
