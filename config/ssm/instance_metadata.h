// The instance metadata service of the host the helper runs on: documents
// such as the region and the instance role's credentials.
//
// Requests carry a session token (IMDSv2) from a PUT to /latest/api/token.
// When that PUT answers anything but 200 with a token or 400 (403, 404, 405,
// 5xx after its attempts), or does not answer at all, the service is asked
// without a token (IMDSv1), as the SDKs do, unless
// AWS_EC2_METADATA_V1_DISABLED / ec2_metadata_v1_disabled forbids it; a PUT
// answered with 400 is an error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "core/error/error.h"

namespace config::ssm {

class InstanceMetadata {
 public:
  InstanceMetadata(const Settings& settings, HttpTransport& transport, const Runtime& runtime)
      : settings_(settings), transport_(transport), runtime_(runtime) {}

  // The document at `path` (such as "/latest/meta-data/placement/region").
  // Fails when the service is disabled or does not answer with 200.
  core::Result<std::string> Get(const std::string& path);

  // Wipes the session token.
  void Wipe();

 private:
  // Gets a session token, or settles on token-less requests.
  core::MaybeError RefreshToken();
  // A request to the metadata service, with its short time-outs.
  HttpRequest ImdsRequest(std::string method, const std::string& path,
                          std::vector<std::pair<std::string, std::string>> headers) const;

  const Settings& settings_;
  HttpTransport& transport_;
  const Runtime& runtime_;
  std::string token_;
  int64_t token_expires_ = 0;
  // The service gave no session token: requests go without one from now on.
  bool without_token_ = false;
};

}  // namespace config::ssm
