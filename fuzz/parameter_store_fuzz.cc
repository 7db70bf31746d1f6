// Feeds arbitrary bytes to the parameter store client as the service's
// replies. The input is split at the bytes FE FF: the first piece is the
// list of path prefixes, every further piece one reply, in order. A reply's
// first byte picks its status (or a transport failure) and whether its
// first line is an X-Amzn-ErrorType header; the rest is the body. The client
// signs with fixed keys and sends through a scripted transport: nothing
// leaves the process.
//
// Checks: every request is a JSON object with a path ending in "/" and the
// decryption flag; no error text holds the secret key or the session token;
// keys read are never empty and never more than the parameters served.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/parameter_store.h"
#include "config/ssm/client.h"
#include "config/ssm/fake_transport.h"
#include "core/text/ascii.h"
#include "log/log.h"

namespace {

namespace ssm = config::ssm;

constexpr char kSecret[] = "fuzzSecretKey0123456789";
constexpr char kToken[] = "fuzzSessionToken9876543210";

ssm::HttpResult MakeReply(std::string_view piece) {
  static constexpr long kStatus[] = {200, 200, 200, 200, 400, 400, 403, 429,
                                     500, 502, 503, 504, 200, 400, 0,   0};
  if (piece.empty()) return ssm::testing::Reply(200, "");
  auto b = static_cast<uint8_t>(piece[0]);
  std::string_view rest = piece.substr(1);
  long status = kStatus[b & 0x0F];
  if (status == 0) return ssm::testing::Failure(std::string(rest), (b & 0x10) != 0);
  std::map<std::string, std::string> headers;
  if ((b & 0x20) != 0) {
    size_t lf = rest.find('\n');
    headers["x-amzn-errortype"] = std::string(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  if ((b & 0x40) != 0) headers["x-amzn-requestid"] = "req-1";
  return ssm::testing::Reply(status, std::string(rest), std::move(headers));
}

size_t ParametersIn(const ssm::HttpResult& r) {
  if (!r.response || r.response->status != 200) return 0;
  auto doc = nlohmann::json::parse(r.response->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto it = doc.find("Parameters");
  return it != doc.end() && it->is_array() ? it->size() : 0;
}

void CheckError(const std::string& message, const std::vector<std::string_view>& pieces) {
  for (std::string_view p : pieces) {
    // The service's own message is quoted; only keys it never saw are checked.
    if (p.find(kSecret) != std::string_view::npos || p.find(kToken) != std::string_view::npos) {
      return;
    }
  }
  if (message.find(kSecret) != std::string::npos || message.find(kToken) != std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::SetSinkForTest([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces = core::text::Split(in, "\xFE\xFF");
  std::string prefixes(pieces[0]);
  pieces.erase(pieces.begin());

  // The reply parsers on their own.
  size_t served = 0;
  std::vector<ssm::HttpResult> replies;
  for (std::string_view p : pieces) {
    replies.push_back(MakeReply(p));
    served += ParametersIn(replies.back());
    if (replies.back().response) {
      (void)ssm::ParseReply(replies.back().response->body);
      ssm::ServiceError e = ssm::ParseServiceError(*replies.back().response);
      if (e.message.size() > 512 + 3) __builtin_trap();
      (void)ssm::RetryableReply(replies.back().response->status, e.code, ssm::RetryMode::kStandard);
    }
  }

  ssm::Settings settings;
  settings.env = ssm::Environment({{"AWS_ACCESS_KEY_ID", "AKIDFUZZ"},
                                   {"AWS_SECRET_ACCESS_KEY", kSecret},
                                   {"AWS_SESSION_TOKEN", kToken},
                                   {"AWS_ENDPOINT_URL_SSM", "https://127.0.0.1:9/"}});
  settings.profile_name = "default";
  settings.region = "eu-west-1";
  settings.imds_disabled = true;

  auto transport = std::make_unique<ssm::testing::FakeTransport>();
  ssm::testing::FakeTransport* fake = transport.get();
  for (auto& r : replies) fake->replies.push_back(std::move(r));
  ssm::testing::ManualTime time;
  ssm::Client client(std::move(settings), std::move(transport), time.runtime());

  config::ParameterStoreRead read = config::ReadParameterStore(client, prefixes);
  if (read.error) CheckError(read.error->message(), pieces);
  if (read.values.size() > served) __builtin_trap();
  for (const auto& [key, value] : read.values) {
    if (key.empty()) __builtin_trap();
  }
  for (const ssm::HttpRequest& r : fake->requests) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["Path"].is_string() || body["WithDecryption"] != true) {
      __builtin_trap();
    }
    std::string path = body["Path"];
    if (path.empty() || path.back() != '/') __builtin_trap();
  }
  return 0;
}
