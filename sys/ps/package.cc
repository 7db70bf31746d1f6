#include "sys/ps/package.h"

#include <unistd.h>

#include <climits>

#include "core/text/ascii.h"
#include "sys/ps/fd_count.h"
#include "sys/ps/fields.h"
#include "sys/ps/io_stats.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/sock_diag.h"

namespace sys::ps {

const Context& context() { return internal::mutableContext(); }

namespace internal {

Context& mutableContext() {
  static Context* ctx = new Context();  // never destroyed: read until exit
  return *ctx;
}

void addHostName(std::string_view hostName) {
  mutableContext().localHostNames.insert(core::text::AsciiLower(TrimSpace(hostName)));
}

}  // namespace internal

void initPackage() {
  Context& ctx = internal::mutableContext();
  ctx = Context();
  ctx.localHostNames = {"",
                        "localhost",
                        "localhost.localdomain",
                        "127.0.0.1",
                        "localhost6",
                        "localhost6.localdomain6",
                        "ip6-localhost",
                        "ip6-loopback",
                        "ip6-localnet",
                        "ip6-mcastprefix",
                        "ip6-allnodes",
                        "ip6-allrouters"};
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) == 0) internal::addHostName(name);
  EnableNamespaces();
  ctx.helperNamespaceInode = getOwnNetNamespaceInode();
  probeIOStats();
  probeDentCount();
  probeSockDiag();
}

}  // namespace sys::ps
