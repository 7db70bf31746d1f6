/*
 * Turns a request, credentials and a scope into the value of an AWS Signature Version 4
 * Authorization header. Sign writes the request as one canonical text, puts the hash of that text
 * into a second one that also names the time and scope, and signs the second with a key derived
 * from the secret. The helpers bring path, query and header values into the exact spelling the
 * service computes for itself, so a change to sorting, case or escaping makes the signatures
 * differ. No state is shared: a result depends on the arguments alone.
 */
#include "config/ssm/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "config/ssm/settings.h"
#include "config/ssm/wipe.h"
#include "core/text/ascii.h"

namespace config::ssm {
namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A "%" without two hex digits after it is kept as it stands: "%41" gives "A", while "%4" and
// "%zz" come back unchanged. A "+" stays a "+" and does not become a blank.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = core::text::HexDigitValue(s[i + 1]);
      int lo = core::text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Trims leading and trailing blanks and folds each run of blanks into one.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // False while nothing has been written, which drops leading blanks. Trailing ones go because
      // a blank is only written ahead of a later character: "  a   b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view item : core::text::Split(query, '&', core::text::Pieces::kNonEmpty)) {
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    // Decoding first keeps a query that is already escaped from being escaped twice: "a%2fb" and
    // "a/b" both become "a%2Fb".
    pairs.emplace_back(UriEncode(PercentDecode(key), false),
                       UriEncode(PercentDecode(value), false));
  }
  // Sorts the encoded texts, by name and then by value, so repeated names get a fixed order too.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    // Where char is signed, a byte such as 0xff would otherwise shift to a negative index.
    auto u = static_cast<unsigned char>(b);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // The result is a derived key or a signature.
  WipedBuffer<EVP_MAX_MD_SIZE> out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return std::string(out.chars(), len);
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // Every step's key is wiped once the next one is made.
  std::string k;
  // Reserving the full length keeps the appends below from reallocating, which would free a buffer
  // holding secret text without wiping it.
  k.reserve(4 + secret.size());
  k += "AWS4";
  k += secret;
  // Each output keys the next HMAC, so the order of the four texts is part of the result.
  for (std::string_view data : {date, region, service, std::string_view("aws4_request")}) {
    std::string next = HmacSha256(k, data);
    WipeText(k);
    k = std::move(next);
  }
  return k;
}

Credentials::~Credentials() {
  WipeText(secret_access_key);
  WipeText(session_token);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string AmzDate(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SignatureParts Sign(const SigningRequest& request, const Credentials& credentials,
                    const SigningScope& scope) {
  // Header names are compared without case; values of repeated names are
  // joined with "," in the order given.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = core::text::AsciiLower(name);
    auto [it, inserted] = headers.emplace(key, TrimAll(value));
    if (!inserted) {
      it->second.push_back(',');
      it->second += TrimAll(value);
    }
  }

  SignatureParts parts;
  std::string canonical_headers;
  // The map yields the lower-case names in sorted order. Filling both texts in one loop keeps the
  // list of signed names in step with the header lines.
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!parts.signed_headers.empty()) parts.signed_headers.push_back(';');
    parts.signed_headers += name;
  }

  std::string path = request.path.empty() ? "/" : request.path;
  // The path is encoded once more here, so "%20" as sent is signed as "%2520". Each header line
  // ends in its own newline; the one added after them makes the empty line before the signed
  // names.
  parts.canonical_request = request.method + "\n" + UriEncode(path, true) + "\n" +
                            CanonicalQuery(request.query) + "\n" + canonical_headers + "\n" +
                            parts.signed_headers + "\n" + Sha256Hex(request.payload);

  // "20240229T235959Z" gives "20240229". The scope and the key must use the same day.
  std::string date = scope.amz_date.substr(0, 8);
  std::string credential_scope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  parts.string_to_sign = std::string(kAlgorithm) + "\n" + scope.amz_date + "\n" + credential_scope +
                         "\n" + Sha256Hex(parts.canonical_request);

  std::string key = SigningKey(credentials.secret_access_key, date, scope.region, scope.service);
  parts.signature = HexEncode(HmacSha256(key, parts.string_to_sign));
  WipeText(key);
  parts.authorization = std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" +
                        credential_scope + ", SignedHeaders=" + parts.signed_headers +
                        ", Signature=" + parts.signature;
  return parts;
}

}  // namespace config::ssm
