/*
 * Runs the libcurl transport against a real loopback socket, so the checks cover what reaches the
 * wire. Each Listener takes a port of its own and either stays silent, to show that nothing
 * connected, or answers a single connection from a background thread. The client runs on the
 * test's thread, and the Listener's destructor waits for the server thread.
 */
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
    // sin_port is left at 0, so the kernel picks a free port and getsockname below reads it back.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    // The thread uses fd_, so it must end before the descriptor is closed. After ServeOnce the
    // test has to connect, or this join waits in accept4 for good.
    if (server_.joinable()) server_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Whether a connection is waiting to be accepted.
  bool Pending() const {
    // Waits up to 100 ms for a connection, so a false result takes that long.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 100) == 1;
  }

  // Answers one connection with the head and then `body_bytes` bytes of 'x'.
  void ServeOnce(std::string head, size_t body_bytes) {
    // Call this once per Listener, as assigning over a running thread terminates the program. The
    // socket already listens, so a client may connect before the thread reaches accept4.
    server_ = std::thread([this, head = std::move(head), body_bytes] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The client hangs up early when it refuses a body; MSG_NOSIGNAL turns that into a failed
      // send instead of a SIGPIPE that would end the test.
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      std::string chunk(64 * 1024, 'x');
      // For 8,388,609 bytes this makes 128 full chunks and a last send of 1 byte.
      for (size_t sent = 0; ok && sent < body_bytes; sent += chunk.size()) {
        ok = ::send(c, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL) > 0;
      }
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST(CurlTransportTest, HeaderWithLineBreakIsRefusedBeforeConnecting) {
  Listener server;
  auto transport = NewCurlTransport(std::nullopt);
  // The length 3 keeps the NUL inside the last value; without it the string would end after "a".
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

TEST(CurlTransportTest, BodyOverTheCapFailsAndIsNotRetried) {
  // One byte over the cap. The first case declares 100 MiB and fails on the header alone; the
  // second has no length, so the transport must count the bytes as they come.
  constexpr size_t kOver = (8u << 20) + 1;
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(100u << 20) + "\r\n\r\n"},
      {"undeclared length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  auto transport = NewCurlTransport(std::nullopt);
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

}  // namespace
}  // namespace config::ssm
