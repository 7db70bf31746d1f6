// Test helpers for the tests that need real sockets in a network namespace
// of their own: a child process in a fresh namespace, and bound sockets.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "core/os/file.h"

namespace sys::ps::testing_netns {

// Runs `body` in a child process in a network namespace of its own, with
// the loopback interface up, and returns what it returned; none when the
// namespace cannot be made (not root). The namespace goes with the child.
inline std::optional<std::string> InFreshNetns(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "SKIP";
    } else {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq ifr{};
      std::strcpy(ifr.ifr_name, "lo");
      ::ioctl(s, SIOCGIFFLAGS, &ifr);
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      ::ioctl(s, SIOCSIFFLAGS, &ifr);
      ::close(s);
      rlimit rl{20000, 20000};
      ::setrlimit(RLIMIT_NOFILE, &rl);
      out = body();
    }
    (void)core::os::WriteAll(pipefd[1], out);  // a short answer fails the test in the parent
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "SKIP") return std::nullopt;
  return got;
}

// The address `ip`:`port` of `family` in `ss`; its length.
inline socklen_t SocketAddress(int family, const std::string& ip, uint16_t port,
                               sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  if (ip.rfind("fe80", 0) == 0) a->sin6_scope_id = ::if_nametoindex("lo");
  return sizeof *a;
}

// A TCP socket of `family` bound to `ip`:`port`, listening unless told
// not to; -1 on failure.
inline int Bound(int family, const std::string& ip, uint16_t port, bool listen = true,
                 std::function<void(int)> options = nullptr) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (options) options(s);
  sockaddr_storage ss;
  socklen_t len = SocketAddress(family, ip, port, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (listen && ::listen(s, 4) != 0) return -1;
  return s;
}

inline void SetInt(int s, int level, int name, int value) {
  ::setsockopt(s, level, name, &value, sizeof value);
}

}  // namespace sys::ps::testing_netns
