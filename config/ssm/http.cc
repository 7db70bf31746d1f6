/*
 * Sends HTTP requests through one libcurl easy handle that is kept from call to call. Send checks
 * the headers, resets the handle, sets the options afresh and runs the transfer; during it libcurl
 * calls OnHeader and OnBody, which fill an Exchange on Send's stack. A finished transfer hands
 * that response to the caller whatever its HTTP status, while a transfer error becomes a message
 * plus a retry verdict. Calls on one transport must not overlap, because they share the handle.
 */
#include "config/ssm/http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

// 8,388,608 bytes, applied twice: to a length the server declares and to the bytes that arrive.
constexpr size_t kMaxBody = 8 << 20;

struct Exchange {
  HttpResponse response;
  bool too_large = false;
};

// The size is checked before the append, so the stored body stays within the cap: with 8,388,600
// bytes held, a chunk of 8 fits and a chunk of 9 is refused. The flag lets Send tell this refusal
// from other write errors.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->response.body.size() + n > kMaxBody) {
    x->too_large = true;
    return 0;  // makes libcurl fail the transfer
  }
  x->response.body.append(data, n);
  return n;
}

// libcurl passes one complete header line per call, the status line included. When a name repeats,
// the last value replaces the earlier ones.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    x->response.headers.clear();  // a new response (after 100 Continue, say)
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It must still be reported as consumed,
  // since a smaller count aborts the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name = core::text::AsciiLower(line.substr(0, colon));
  x->response.headers[name] = std::string(core::text::Trim(line.substr(colon + 1), " \t\r\n"));
  return n;
}

// Failures that another attempt cannot mend.
bool Retryable(CURLcode code) {
  // Codes not listed, such as a refused connection or a time-out, count as worth another attempt.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_OUT_OF_MEMORY:
      return false;
    default:
      return true;
  }
}

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(std::optional<std::string> ca_bundle) : ca_bundle_(std::move(ca_bundle)) {
    // Global initialisation has to come before the first easy handle, and call_once keeps
    // transports built on several threads from racing through it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  // A copy would clean up the same handle a second time.
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  HttpResult Send(const HttpRequest& request) override {
    HttpResult result;
    if (curl_ == nullptr) {
      result.error = "cannot initialise the HTTP client";
      return result;
    }
    // A line break would end the header line and start another: a value
    // handed over by a credential source must not add headers of its own.
    constexpr std::string_view kBreaks("\r\n\0", 3);
    // This runs before the header list is built, so the early returns have nothing to free. The
    // messages leave out the value, which may be a credential.
    for (const auto& [name, value] : request.headers) {
      if (name.find_first_of(kBreaks) != std::string::npos) {
        result.error = "a request header name holds a line break";
        return result;
      }
      if (value.find_first_of(kBreaks) != std::string::npos) {
        result.error = core::text::Format("request header %s holds a line break", name);
        return result;
      }
    }
    // Reset drops every option of the previous request but keeps the
    // connection cache, so pages of one listing reuse the connection.
    curl_easy_reset(curl_);
    // libcurl keeps raw pointers to x, errbuf and the header list, so they must live until the
    // transfer ends.
    Exchange x;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for request bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // A 3xx reply therefore comes back to the caller as an ordinary response.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca_bundle_) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_bundle_->c_str());
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // A declared length over the cap fails before the body is read.
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "du-zave");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &x);
    if (request.method != "GET") {
      // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so
      // request.body must stay unchanged during the transfer.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Setting the post fields makes the request a POST; for PUT just the method word is replaced
    // and the body is sent the same way.
    if (request.method != "GET" && request.method != "POST") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(curl_);
    // The handle outlives this call, so it must let go of the local buffer and of the list before
    // they disappear.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      // A declared length over the cap ends in CURLE_FILESIZE_EXCEEDED, an undeclared one in the
      // flag set by OnBody; both give the same message.
      if (x.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = "response body too large";
      } else {
        result.error = errbuf[0] != '\0'
                           ? core::text::Format("%s: %s", curl_easy_strerror(code), errbuf)
                           : std::string(curl_easy_strerror(code));
      }
      result.retryable = !x.too_large && Retryable(code);
      return result;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &x.response.status);
    result.response = std::move(x.response);
    return result;
  }

 private:
  std::optional<std::string> ca_bundle_;
  CURL* curl_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpTransport> NewCurlTransport(std::optional<std::string> ca_bundle) {
  return std::make_unique<CurlTransport>(std::move(ca_bundle));
}

}  // namespace config::ssm
