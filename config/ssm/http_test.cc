#include "config/ssm/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace config::ssm {
namespace {

// A plain HTTP listener on 127.0.0.1 that answers each connection with
// `reply` once the request headers have arrived.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (server_.joinable()) server_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether a connection is waiting to be accepted.
  bool Pending() const {
    // Waits up to 100 ms for a connection, so a false result takes that long.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) == 1;
  }

  // The head of the request that ServeOnce or Hold read.
  std::string request() {
    if (server_.joinable()) server_.join();
    return request_;
  }

  // Accepts one connection, reads the request head and then holds the
  // connection open without a word, for `ms` milliseconds.
  void Hold(int ms) {
    server_ = std::thread([this, ms] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      request_ = ReadHead(c);
      ::poll(nullptr, 0, ms);
      ::close(c);
    });
  }

  // Answers one connection with the head and then `body_bytes` bytes of 'x'.
  void ServeOnce(std::string head, size_t body_bytes) {
    server_ = std::thread([this, head = std::move(head), body_bytes] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      request_ = ReadHead(c);
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      std::string chunk(64 * 1024, 'x');
      for (size_t sent = 0; ok && sent < body_bytes; sent += chunk.size()) {
        ok = ::send(c, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL) > 0;
      }
      ::close(c);
    });
  }

 private:
  static std::string ReadHead(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    return request;
  }

  std::string request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST(HttpTransportTest, HeaderWithLineBreakIsRefusedBeforeConnecting) {
  Listener server;
  auto transport = NewHttpTransport(std::nullopt, {});
  for (const std::string& value : {std::string("token\r\nX-Injected: 1"),
                                   std::string("token\nmore"), std::string("a\0b", 3)}) {
    HttpRequest r;
    r.url = server.url();
    r.headers = {{"Host", "127.0.0.1"}, {"X-Amz-Security-Token", value}};
    HttpResult got = transport->Send(r);
    EXPECT_FALSE(got.response);
    EXPECT_EQ(got.error, "request header X-Amz-Security-Token holds a line break");
    EXPECT_FALSE(got.retryable);
  }
  EXPECT_FALSE(server.Pending()) << "nothing may be sent";
}

TEST(HttpTransportTest, BodyOverTheCapFailsAndIsNotRetried) {
  constexpr size_t kOver = (8u << 20) + 1;
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n"},
      {"undeclared length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  auto transport = NewHttpTransport(std::nullopt, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server;
    server.ServeOnce(c.head, kOver);
    HttpRequest r;
    r.url = server.url();
    HttpResult got = transport->Send(r);
    EXPECT_FALSE(got.response);
    EXPECT_EQ(got.error, "response body too large");
    EXPECT_FALSE(got.retryable);
  }
}

TEST(HttpTransportTest, PlainRequestAndReply) {
  Listener server;
  server.ServeOnce(
      "HTTP/1.1 201 Created\r\nX-Amzn-RequestId: r1\r\nDate:  Sun, 06 Nov 1994 "
      "08:49:37 GMT \r\nContent-Length: 5\r\n\r\n",
      5);
  HttpRequest r;
  r.method = "PUT";
  r.url = server.url() + "latest/api/token?x=1";
  r.headers = {{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600"}};
  r.body = "abc";
  HttpResult got = NewHttpTransport(std::nullopt, {})->Send(r);
  ASSERT_TRUE(got.response) << got.error;
  EXPECT_EQ(got.response->status, 201);
  EXPECT_EQ(got.response->body, "xxxxx");
  EXPECT_EQ(got.response->headers["x-amzn-requestid"], "r1");
  EXPECT_EQ(got.response->headers["date"], "Sun, 06 Nov 1994 08:49:37 GMT");
  std::string head = server.request();
  EXPECT_EQ(head.rfind("PUT /latest/api/token?x=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: " + server.authority() + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << head;
}

// A plain http request through a proxy names the whole URL and carries the
// proxy's credentials; an https one asks for a tunnel first.
TEST(HttpTransportTest, ThroughAProxy) {
  Listener proxy;
  proxy.ServeOnce("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 2);
  ProxySettings settings;
  settings.http = "http://me:pa%3Ass@" + proxy.authority();
  HttpRequest r;
  r.url = "http://service.example:8080/v1";
  r.headers = {{"Host", "service.example:8080"}};
  HttpResult got = NewHttpTransport(std::nullopt, settings)->Send(r);
  ASSERT_TRUE(got.response) << got.error;
  EXPECT_EQ(got.response->status, 200);
  std::string head = proxy.request();
  EXPECT_EQ(head.rfind("GET http://service.example:8080/v1 HTTP/1.1\r\n", 0), 0u) << head;
  // base64("me:pa:ss")
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic bWU6cGE6c3M=\r\n"), std::string::npos)
      << head;

  Listener tunnel;
  tunnel.ServeOnce("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", 0);
  settings.https = "http://" + tunnel.authority();
  r.url = "https://service.example/v1";
  got = NewHttpTransport(std::nullopt, settings)->Send(r);
  EXPECT_FALSE(got.response);
  EXPECT_EQ(got.error,
            "proxy " + tunnel.authority() + " refused the tunnel to service.example:443: HTTP 407");
  EXPECT_FALSE(got.retryable);
  head = tunnel.request();
  EXPECT_EQ(head.rfind("CONNECT service.example:443 HTTP/1.1\r\nHost: service.example:443\r\n", 0),
            0u)
      << head;
}

TEST(HttpTransportTest, DeadlinesNameWhatWasUnfinished) {
  {
    Listener server;  // connects, but the TLS handshake never gets an answer
    server.Hold(1000);
    HttpRequest r;
    r.url = "https://" + server.authority() + "/";
    r.connect_timeout = std::chrono::milliseconds(200);
    HttpResult got = NewHttpTransport(std::nullopt, {})->Send(r);
    EXPECT_EQ(got.error, "timed out after 200 ms during the TLS handshake");
    EXPECT_TRUE(got.retryable);
  }
  {
    Listener server;  // reads the request, never answers
    server.Hold(1000);
    HttpRequest r;
    r.url = server.url();
    r.timeout = std::chrono::milliseconds(300);
    HttpResult got = NewHttpTransport(std::nullopt, {})->Send(r);
    EXPECT_EQ(got.error, "timed out after 300 ms with 0 bytes of the reply received");
    EXPECT_TRUE(got.retryable);
  }
}

TEST(HttpTransportTest, RefusedBeforeConnecting) {
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol ftp"},
      {"http://127.0.0.1 /x", "malformed URL"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = c.url;
    HttpResult got = NewHttpTransport(std::nullopt, {})->Send(r);
    EXPECT_EQ(got.error, c.error);
    EXPECT_FALSE(got.retryable);
  }
  HttpRequest r;
  r.url = "https://127.0.0.1:9/";
  HttpResult got = NewHttpTransport(std::string("/nonexistent/ca.pem"), {})->Send(r);
  EXPECT_EQ(got.error.rfind("cannot read the CA bundle /nonexistent/ca.pem: ", 0), 0u) << got.error;
  EXPECT_FALSE(got.retryable);
}

}  // namespace
}  // namespace config::ssm
