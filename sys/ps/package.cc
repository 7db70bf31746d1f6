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

ns_inode hostNamespaceInode = 0;
ns_inode helperNamespaceInode = 0;
std::set<std::string, std::less<>> localHostNames;

void addHostName(std::string_view hostName) {
  localHostNames.insert(core::text::AsciiLower(internal::TrimSpace(hostName)));
}

void initPackage() {
  localHostNames = {"",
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
  if (::gethostname(name, sizeof name) == 0) addHostName(name);
  EnableNamespaces();
  helperNamespaceInode = getOwnNetNamespaceInode();
  probeIOStats();
  probeDentCount();
  probeSockDiag();
}

}  // namespace sys::ps
