#include "config/ssm/instance_metadata.h"

#include "config/ssm/wipe.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kTokenTtl = 21600;
constexpr char kTokenPath[] = "/latest/api/token";
// A local service: short sleeps between attempts.
constexpr milliseconds kSleepBase{100};

// Judges a reply by its status alone.
bool RetryableStatus(const HttpResponse& r) {
  return RetryableReply(r.status, "", RetryMode::kStandard);
}

}  // namespace

// The limits of 1 s to connect and 2 s in all replace the 5 s and 20 s defaults of HttpRequest, so
// a host without the service is noticed quickly.
HttpRequest InstanceMetadata::ImdsRequest(
    std::string method, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = settings_.imds_endpoint + path;
  r.headers = std::move(headers);
  r.connect_timeout = milliseconds(1000);
  r.timeout = milliseconds(2000);
  return r;
}

core::MaybeError InstanceMetadata::RefreshToken() {
  RetryPolicy policy;
  policy.base = kSleepBase;
  policy.retry_transport_errors = false;  // no answer at all: not on an instance
  auto out = SendWithRetry(
      transport_,
      [this]() -> core::Result<HttpRequest> {
        return ImdsRequest("PUT", kTokenPath,
                           {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtl)}});
      },
      policy, runtime_, RetryableStatus);
  std::string why;
  if (!out.result.response) {
    why = out.result.error;
  } else if (long status = out.result.response->status; status == 400) {
    // The request itself is wrong: asking without a token would not mend it.
    return core::Error("instance metadata: session token request got HTTP 400");
  } else if (std::string_view token = core::text::Trim(out.result.response->body, " \t\r\n");
             status == 200 && !token.empty()) {
    token_ = std::string(token);
    token_expires_ = runtime_.now() + kTokenTtl - 60;
    return core::Ok();
  } else {
    why = status == 200 ? std::string("an empty token") : core::text::Format("HTTP %d", status);
  }
  // A PUT that cannot reach the service (a container behind a bridge with
  // a hop limit of 1), that it does not know, forbids or keeps failing:
  // ask without a token.
  if (settings_.imds_v1_disabled) {
    return core::Error(core::text::Format(
        "instance metadata: no session token (%s), and AWS_EC2_METADATA_V1_DISABLED / "
        "ec2_metadata_v1_disabled forbids requests without one",
        why));
  }
  logging::Debugf("ssm: instance metadata: no session token (%s); asking without one", why);
  without_token_ = true;
  return core::Ok();
}

core::Result<std::string> InstanceMetadata::Get(const std::string& path) {
  if (settings_.imds_disabled) {
    return core::Error("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  }
  // A rejected token (401) is replaced once.
  for (int round = 0; round < 2; ++round) {
    if (!without_token_ && (token_.empty() || runtime_.now() >= token_expires_)) {
      RETURN_IF_ERROR(RefreshToken());
    }
    RetryPolicy policy;
    policy.base = kSleepBase;
    policy.retry_transport_errors = false;
    auto out = SendWithRetry(
        transport_,
        [this, &path]() -> core::Result<HttpRequest> {
          if (without_token_) return ImdsRequest("GET", path, {});
          return ImdsRequest("GET", path, {{"X-aws-ec2-metadata-token", token_}});
        },
        policy, runtime_, RetryableStatus);
    if (!out.result.response) {
      return core::Error(core::text::Format("instance metadata: %s", out.result.error));
    }
    long status = out.result.response->status;
    if (status == 401 && round == 0 && !without_token_) {
      token_.clear();
      continue;
    }
    if (status != 200) {
      return core::Error(core::text::Format("instance metadata: %s got HTTP %d", path, status));
    }
    return std::move(out.result.response->body);
  }
  return core::Error("instance metadata: session token rejected");
}

void InstanceMetadata::Wipe() {
  WipeText(token_);
  token_expires_ = 0;
}

}  // namespace config::ssm
