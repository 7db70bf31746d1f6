/*
 * Accepts or refuses a parsed endpoint by its scheme first, then by its literal host.
 */
#include "config/ssm/container_uri.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace config::ssm {

bool AllowedContainerUri(const Endpoint& ep) {
  if (ep.https) return true;
  const std::string& h = ep.hostname;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  return h == "localhost" || h == "[::1]" || h == "169.254.170.2" || h == "169.254.170.23" ||
         h == "[fd00:ec2::23]";
}

}  // namespace config::ssm
