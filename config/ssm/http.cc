#include "config/ssm/http.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include "config/ssm/url.h"
#include "config/ssm/wipe.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kMaxBody = 8 << 20;
// The trust stores of the distributions a fleet runs, as single files.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, newer
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine, others
};
constexpr uint32_t kMaxHeader = 64 << 10;

// An allocator that zeroes what it gives back: the read buffer holds
// replies with credentials in them.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>& /*other*/) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>& /*other*/) const {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// What failed, as the request's error says it.
struct Failure {
  std::string error;
  bool retryable = true;
};

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

long Millis(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One exchange on a connection of its own: the name resolution, the TCP
// connection, the proxy's tunnel and the TLS handshake must be done by the
// connection deadline, all of it by the request's deadline.
class Exchange {
 public:
  Exchange(asio::ssl::context* tls, const Url& url, std::optional<Proxy> proxy,
           const HttpRequest& request)
      : io_(std::make_unique<asio::io_context>()),
        socket_(*io_),
        tls_context_(tls),
        url_(url),
        proxy_(std::move(proxy)),
        request_(request),
        start_(Clock::now()),
        connect_by_(std::min(start_ + request.connect_timeout, start_ + request.timeout)),
        done_by_(start_ + request.timeout) {}
  ~Exchange() {
    WipeText(text_);
    if (io_leaked_) (void)io_.release();  // see Resolve
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HttpResult Run() {
    HttpResult result;
    if (auto f = Connect()) return Fail(*f);
    if (auto f = Send()) return Fail(*f);
    HttpResponse response;
    if (auto f = Receive(response)) return Fail(*f);
    result.response = std::move(response);
    return result;
  }

 private:
  // Runs the operation `start` begins until it completes or `deadline`
  // passes; then it is cancelled by closing the connection, and waited for,
  // and `timed_out` is set. With `abandon`, an operation that cannot be
  // cancelled is left as it is instead (see Resolve).
  template <class Start>
  error_code Await(Start start, Clock::time_point deadline, bool& timed_out, bool abandon = false) {
    std::optional<error_code> done;
    start([&done](error_code ec, auto&&...) { done = ec; });
    io_->restart();
    io_->run_until(deadline);
    timed_out = !done;
    if (!done && !abandon) {
      error_code ignored;
      socket_.close(ignored);
      io_->restart();
      io_->run();
    }
    return done.value_or(asio::error::timed_out);
  }

  HttpResult Fail(const Failure& f) {
    HttpResult r;
    r.error = f.error;
    r.retryable = f.retryable;
    return r;
  }

  std::string ConnectTimedOut(std::string_view phase) const {
    return core::text::Format("timed out after %d ms during the %s%s", Millis(connect_by_ - start_),
                              phase, Via());
  }

  // The host this connection is made to.
  std::string Peer() const {
    return proxy_ ? "proxy " + proxy_->authority : url_.host + ":" + url_.PortOrDefault();
  }
  // The proxy's part in a message; the caller names the service's host.
  std::string Via() const { return proxy_ ? " (via proxy " + proxy_->authority + ")" : ""; }

  std::optional<Failure> Resolve(tcp::resolver::results_type& out) {
    std::string host = proxy_ ? proxy_->host : url_.BareHost();
    std::string port = proxy_ ? proxy_->port : url_.PortOrDefault();
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      out = tcp::resolver::results_type::create(
          tcp::endpoint(address, static_cast<uint16_t>(std::stoi(port))), host, port);
      return std::nullopt;
    }
    tcp::resolver resolver(*io_);
    bool timed_out = false;
    ec = Await(
        [&](auto handler) {
          resolver.async_resolve(host, port,
                                 [&out, handler](error_code e, tcp::resolver::results_type r) {
                                   out = std::move(r);
                                   handler(e);
                                 });
        },
        connect_by_, timed_out, /*abandon=*/true);
    if (timed_out) {
      // getaddrinfo cannot be interrupted: the lookup is left to the
      // resolver's thread, and that thread's context is never destroyed
      // (which would wait for it). Its completion is never run.
      io_leaked_ = true;
      return Failure{ConnectTimedOut("name resolution"), true};
    }
    if (ec) {
      return Failure{core::text::Format("Could not resolve %shost: %s (%s)", proxy_ ? "proxy " : "",
                                        host, ec.message()),
                     true};
    }
    return std::nullopt;
  }

  std::optional<Failure> Connect() {
    tcp::resolver::results_type endpoints;
    if (auto f = Resolve(endpoints)) return f;
    bool timed_out = false;
    error_code ec = Await(
        [&](auto handler) {
          asio::async_connect(socket_, endpoints,
                              [handler](error_code e, const tcp::endpoint&) { handler(e); });
        },
        connect_by_, timed_out);
    if (timed_out) return Failure{ConnectTimedOut("connection"), true};
    if (ec) {
      return Failure{core::text::Format("Failed to connect to %s: %s", Peer(), ec.message()), true};
    }
    if (proxy_ && url_.scheme == "https") {
      if (auto f = Tunnel()) return f;
    }
    if (url_.scheme == "https") return Handshake();
    return std::nullopt;
  }

  // Asks the proxy for a tunnel to the service's host.
  std::optional<Failure> Tunnel() {
    std::string authority = url_.host + ":" + url_.PortOrDefault();
    std::string text;
    text.reserve(512 + 2 * authority.size() +
                 (proxy_->basic_auth ? 2 * proxy_->basic_auth->size() : 0));
    text += core::text::Format("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", authority, authority);
    if (proxy_->basic_auth) {
      std::string credentials = Base64(*proxy_->basic_auth);
      text += "Proxy-Authorization: Basic " + credentials + "\r\n";
      WipeText(credentials);
    }
    text += "User-Agent: du-zave\r\n\r\n";
    bool timed_out = false;
    error_code ec =
        Await([&](auto handler) { asio::async_write(socket_, asio::buffer(text), handler); },
              connect_by_, timed_out);
    WipeText(text);
    if (timed_out) return Failure{ConnectTimedOut("proxy's CONNECT"), true};
    if (ec) return Failure{core::text::Format("Send failure: %s%s", ec.message(), Via()), true};

    ReadBuffer buffer;
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a reply to CONNECT has no body
    ec = Await([&](auto handler) { bhttp::async_read_header(socket_, buffer, parser, handler); },
               connect_by_, timed_out);
    if (timed_out) return Failure{ConnectTimedOut("proxy's CONNECT"), true};
    if (ec) {
      return Failure{core::text::Format("Recv failure: %s%s", ec.message(), Via()), true};
    }
    unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) {
      return Failure{
          core::text::Format("%s refused the tunnel to %s: HTTP %d", Peer(), authority, status),
          status != 407};
    }
    return std::nullopt;
  }

  std::optional<Failure> Handshake() {
    tls_.emplace(socket_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    std::string host = url_.BareHost();
    error_code ec;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (asio::ip::make_address(host, ec); !ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // SSL_set_tlsext_host_name, a macro with a cast in it.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host.data());
      SSL_set1_host(ssl, host.c_str());
    }
    bool timed_out = false;
    ec =
        Await([&](auto handler) { tls_->async_handshake(asio::ssl::stream_base::client, handler); },
              connect_by_, timed_out);
    if (timed_out) return Failure{ConnectTimedOut("TLS handshake"), true};
    if (ec) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Failure{core::text::Format("TLS: the certificate of %s is not trusted: %s",
                                          url_.host, X509_verify_cert_error_string(verify)),
                       false};
      }
      return Failure{core::text::Format("TLS handshake failed: %s%s", ec.message(), Via()), true};
    }
    return std::nullopt;
  }

  template <class Op>
  error_code OnStream(Op op, Clock::time_point deadline, bool& timed_out) {
    if (tls_) return Await([&](auto handler) { op(*tls_, handler); }, deadline, timed_out);
    return Await([&](auto handler) { op(socket_, handler); }, deadline, timed_out);
  }

  std::optional<Failure> Send() {
    std::string target = url_.Target();
    if (proxy_ && url_.scheme == "http") target = "http://" + url_.Authority() + target;
    // Room for all of it at once: a text that grows leaves copies of the
    // secret headers behind in the storage it gives up.
    size_t size = 512 + target.size() + request_.body.size() + url_.Authority().size();
    for (const auto& [name, value] : request_.headers) size += name.size() + value.size() + 4;
    if (proxy_ && proxy_->basic_auth) size += 2 * proxy_->basic_auth->size();
    text_.reserve(size);
    text_ += core::text::Format("%s %s HTTP/1.1\r\n", request_.method, target);
    bool has_host = false;
    for (const auto& [name, value] : request_.headers) {
      if (core::text::AsciiLower(name) == "host") has_host = true;
    }
    if (!has_host) text_ += "Host: " + url_.Authority() + "\r\n";
    text_ += "User-Agent: du-zave\r\nAccept: */*\r\nConnection: close\r\n";
    if (proxy_ && url_.scheme == "http" && proxy_->basic_auth) {
      std::string credentials = Base64(*proxy_->basic_auth);
      text_ += "Proxy-Authorization: Basic " + credentials + "\r\n";
      WipeText(credentials);
    }
    for (const auto& [name, value] : request_.headers) {
      text_ += name;
      text_ += ": ";
      text_ += value;
      text_ += "\r\n";
    }
    if (request_.method != "GET") {
      text_ += core::text::Format("Content-Length: %d\r\n", request_.body.size());
    }
    text_ += "\r\n";
    if (request_.method != "GET") text_ += request_.body;

    bool timed_out = false;
    error_code ec =
        OnStream([&](auto& stream,
                     auto handler) { asio::async_write(stream, asio::buffer(text_), handler); },
                 done_by_, timed_out);
    WipeText(text_);
    if (timed_out) return Failure{TimedOut(0), true};
    if (ec) return Failure{core::text::Format("Send failure: %s%s", ec.message(), Via()), true};
    return std::nullopt;
  }

  std::string TimedOut(size_t received) const {
    return core::text::Format("timed out after %d ms with %d bytes of the reply received%s",
                              Millis(done_by_ - start_), received, Via());
  }

  std::optional<Failure> Receive(HttpResponse& out) {
    ReadBuffer buffer;
    for (;;) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(kMaxHeader);
      bool timed_out = false;
      error_code ec =
          OnStream([&](auto& stream,
                       auto handler) { bhttp::async_read_header(stream, buffer, parser, handler); },
                   done_by_, timed_out);
      // A declared length over the cap fails before the body is read.
      if (!ec && !timed_out && parser.content_length() && *parser.content_length() > kMaxBody) {
        ec = bhttp::error::body_limit;
      }
      if (!ec && !timed_out && !parser.is_done()) {
        ec = OnStream(
            [&](auto& stream, auto handler) { bhttp::async_read(stream, buffer, parser, handler); },
            done_by_, timed_out);
      }
      std::string& body = parser.get().body();
      // A reply that ends with the connection: a peer that closes without
      // TLS's closing alert ends it all the same.
      if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() &&
          parser.need_eof()) {
        ec = {};
        parser.put_eof(ec);
      }
      if (timed_out || ec) {
        size_t received = buffer.size() + body.size();
        WipeText(body);
        if (ec == bhttp::error::body_limit) return Failure{"response body too large", false};
        if (timed_out) return Failure{TimedOut(received), true};
        if (ec == bhttp::error::header_limit) return Failure{"response header too large", false};
        return Failure{core::text::Format("Recv failure: %s%s", ec.message(), Via()), true};
      }
      unsigned status = parser.get().result_int();
      if (status >= 100 && status < 200) continue;  // 100 Continue and the like: the reply follows
      out.status = static_cast<long>(status);
      for (const auto& field : parser.get()) {
        std::string_view name(field.name_string().data(), field.name_string().size());
        std::string_view value(field.value().data(), field.value().size());
        out.headers[core::text::AsciiLower(name)] = std::string(core::text::Trim(value, " \t"));
      }
      out.body = std::move(body);
      return std::nullopt;
    }
  }

  std::unique_ptr<asio::io_context> io_;
  bool io_leaked_ = false;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::ssl::context* tls_context_;
  const Url& url_;
  std::optional<Proxy> proxy_;
  const HttpRequest& request_;
  std::string text_;  // the request as sent
  Clock::time_point start_, connect_by_, done_by_;
};

// A line break would end the header line and start another: a value handed
// over by a credential source must not add headers of its own.
std::optional<std::string> HeaderProblem(const HttpRequest& request) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(kBreaks) != std::string::npos) {
      return "a request header name holds a line break";
    }
    if (value.find_first_of(kBreaks) != std::string::npos) {
      return core::text::Format("request header %s holds a line break", name);
    }
  }
  return std::nullopt;
}

class BeastTransport final : public HttpTransport {
 public:
  BeastTransport(std::optional<std::string> ca_bundle, ProxySettings proxies)
      : ca_bundle_(std::move(ca_bundle)), proxies_(std::move(proxies)) {}

  HttpResult Send(const HttpRequest& request) override {
    HttpResult result;
    if (auto problem = HeaderProblem(request)) {
      result.error = *problem;
      return result;
    }
    auto url = ParseUrl(request.url);
    if (!url || url->host.empty()) {
      result.error = "malformed URL";
      return result;
    }
    if (url->scheme != "http" && url->scheme != "https") {
      result.error = core::text::Format("unsupported protocol %s", url->scheme);
      return result;
    }
    auto proxy = request.through_proxy ? ProxyFor(proxies_, *url)
                                       : core::Result<std::optional<Proxy>>(std::nullopt);
    if (!proxy.ok()) {
      result.error = proxy.error().message();
      return result;
    }
    if (url->scheme == "https") {
      if (auto problem = TlsContext()) {
        result.error = *problem;
        return result;
      }
    }
    Exchange x(tls_.get(), *url, std::move(*proxy), request);
    return x.Run();
  }

 private:
  // The TLS settings, made at the first https request: peer verification
  // against the system's trust store or the bundle, TLS 1.2 at least.
  std::optional<std::string> TlsContext() {
    if (tls_) return std::nullopt;
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // The records hold signed requests and replies with credentials: their
    // buffers are cleansed once read or written, not only when freed.
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    error_code ec;
    if (ca_bundle_) {
      ctx->load_verify_file(*ca_bundle_, ec);
      if (ec)
        return core::text::Format("cannot read the CA bundle %s: %s", *ca_bundle_, ec.message());
    } else {
      ctx->set_default_verify_paths(ec);
      if (ec) return core::text::Format("cannot read the system's trust store: %s", ec.message());
      // OpenSSL's default paths are those of the system it was built on; a
      // binary linked with it statically also reads the first bundle found
      // where other distributions keep theirs.
      for (const char* bundle : kSystemBundles) {
        std::error_code fs_ec;
        if (!std::filesystem::is_regular_file(bundle, fs_ec)) continue;
        error_code ignored;
        ctx->load_verify_file(bundle, ignored);
        break;
      }
    }
    tls_ = std::move(ctx);
    return std::nullopt;
  }

  std::optional<std::string> ca_bundle_;
  ProxySettings proxies_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::unique_ptr<HttpTransport> NewHttpTransport(std::optional<std::string> ca_bundle,
                                                ProxySettings proxies) {
  return std::make_unique<BeastTransport>(std::move(ca_bundle), std::move(proxies));
}

}  // namespace config::ssm
