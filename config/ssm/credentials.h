// Credentials and the instance metadata service.
//
// `CredentialChain` looks for credentials in the usual order: the
// environment, the selected profile of the shared files, the container
// credentials endpoint, and the instance metadata service (IMDSv2, with a
// session token). It resolves on first use and keeps the result for the
// process, refreshing temporary credentials shortly before they expire.
//
// A source that is configured but broken (half a key pair, an unsupported
// profile kind, a container endpoint that fails) stops the search with its
// own error instead of silently falling through to another identity.
// Error texts never contain keys, tokens or response bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "config/ssm/sigv4.h"
#include "core/error/error.h"

namespace config::ssm {

// Reaches the instance metadata service with IMDSv2 session tokens.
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
  core::MaybeError RefreshToken();
  // A request to the metadata service, with its short time-outs.
  HttpRequest ImdsRequest(std::string method, const std::string& path,
                          std::vector<std::pair<std::string, std::string>> headers) const;

  const Settings& settings_;
  HttpTransport& transport_;
  const Runtime& runtime_;
  std::string token_;
  int64_t token_expires_ = 0;
};

class CredentialChain {
 public:
  CredentialChain(const Settings& settings, HttpTransport& transport, InstanceMetadata& imds,
                  const Runtime& runtime)
      : settings_(settings), transport_(transport), imds_(imds), runtime_(runtime) {}

  // The current credentials, resolving or refreshing them when needed.
  core::Result<Credentials> Get();

  // Where the current credentials came from ("environment", ...); empty
  // before the first success.
  const std::string& source() const { return source_; }

  // Wipes the credentials kept from the last resolution and forgets them.
  void Wipe();

 private:
  struct Found {
    Credentials credentials;
    std::optional<int64_t> expires_at;
    std::string source;
  };
  // A search result: credentials, a hard error, or "not here" with a note.
  struct Step {
    std::optional<Found> found;
    std::optional<core::Error> error;
    std::string note;
  };

  core::Result<Found> Resolve();
  Step FromEnvironment();
  Step FromProfile();
  Step FromContainer();
  Step FromInstanceMetadata();

  const Settings& settings_;
  HttpTransport& transport_;
  InstanceMetadata& imds_;
  const Runtime& runtime_;
  std::optional<Found> cached_;
  std::string source_;
};

// Parses an ISO 8601 UTC time ("2024-05-01T12:00:00Z", fractions and
// "+hh:mm" offsets allowed) into seconds since the epoch.
std::optional<int64_t> ParseIsoTime(std::string_view s);

// Whether a full container credentials URI may be used: any https URL, or
// http to a loopback address or to the container credential hosts.
bool AllowedContainerUri(const Endpoint& endpoint);

}  // namespace config::ssm
