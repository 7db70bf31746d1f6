// Request signing with Signature Version 4 (HMAC-SHA256).
//
// The signer is pure: it takes the request as it will go on the wire, the
// credentials, the scope and the time stamp, and returns the Authorization
// header together with the intermediate texts (which tests compare with
// published values). Nothing here logs. The intermediate texts hold the
// session token and the signed request, which can be replayed for minutes:
// like the signature and the signing key they are never shown, and what
// start-up frees is overwritten first (wipe.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config::ssm {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when the credentials are long-term

  // Every copy wipes its texts when it goes.
  Credentials() = default;
  Credentials(std::string key, std::string secret, std::string token = {})
      : access_key_id(std::move(key)),
        secret_access_key(std::move(secret)),
        session_token(std::move(token)) {}
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
};

struct SigningRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the path as sent, already percent-encoded; "" means "/"
  std::string query;   // the query as sent, without "?"; may be empty
  // Every header to sign, including "Host" and "X-Amz-Date" (and
  // "X-Amz-Security-Token" for temporary credentials). Names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload;
};

struct SigningScope {
  std::string amz_date;  // "YYYYMMDDTHHMMSSZ", the value of X-Amz-Date
  std::string region;
  std::string service;
};

struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // the Authorization header's value
};

// Signs `request`. REQUIRES: scope.amz_date has the form above.
SignatureParts Sign(const SigningRequest& request, const Credentials& credentials,
                    const SigningScope& scope);

// "YYYYMMDDTHHMMSSZ" for a time in seconds since the epoch (UTC).
std::string AmzDate(long long unix_seconds);

// Building blocks, exposed for the tests.
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string HexEncode(std::string_view bytes);
// The derived signing key (raw bytes) for a date "YYYYMMDD".
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and "/" when
// `keep_slash`), with upper-case hex digits.
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace config::ssm
