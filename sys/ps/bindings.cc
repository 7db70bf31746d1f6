/*
 * Turns address texts into immutable binding records and compares those records by their text
 * form. NewBindings passes its input through sanitizedBinds and builds a record only from a
 * non-empty result, so the free functions accept null as "nothing found". Also defined here are
 * the package's tables, the matcher for socket link targets, and initPackage, which fills the
 * tables at start-up.
 */
#include "sys/ps/bindings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/text/ascii.h"
#include "sys/ps/fields.h"
#include "sys/ps/ps_iostats.h"
#include "sys/ps/sock_diag.h"
#include "xnet/parse_ip.h"

namespace sys::ps {

ns_inode hostNamespaceInode = 0;
ns_inode helperNamespaceInode = 0;
std::set<std::string, std::less<>> localHostNames;
// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this file.
const SocketLinkPattern socketLinkPattern;

// ---- Bindings ----

const std::vector<std::string>& Bindings::GetRawBinds() const { return bind_; }

std::string Bindings::GetBinds() const {
  std::string out;
  for (const auto& b : bind_) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

const std::string& Bindings::GetNamespace() const { return namespace_; }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// The qualified call is needed: inside the class, the member Equal hides the free function.
bool Bindings::Equal(const Bindings* other) const { return sys::ps::Equal(this, other); }
bool Bindings::Contains(const Bindings* other) const { return sys::ps::Contains(this, other); }

std::string String(const Bindings* b) { return b ? b->String() : std::string(); }

bool Equal(const Bindings* a, const Bindings* b) { return String(a) == String(b); }

bool Contains(const Bindings* a, const Bindings* b) {
  if (!a || !b) return !a && !b;
  if (a->GetNamespace() != b->GetNamespace()) return false;
  const auto& outer = a->GetRawBinds();
  const auto& inner = b->GetRawBinds();
  if (outer.size() < inner.size()) return false;
  // With equal counts the order matters: "a,b" does not contain "b,a". A longer outer list is
  // searched in any order.
  if (outer.size() == inner.size()) return a->Equal(b);
  // Bars on both sides make each probe an exact entry match:
  // 1.2.3.4:80 is not found inside |11.2.3.4:80|.
  std::string haystack = "|";
  for (const auto& e : outer) haystack += e + "|";
  for (const auto& e : inner) {
    if (haystack.find("|" + e + "|") == std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& binds, bool sortBinds) {
  std::vector<std::string> out;
  out.reserve(binds.size());
  for (const auto& entry : binds) {
    if (sortBinds) {
      std::vector<std::string> resolved = xnet::GetOrResolveBindStr(entry);
      // One entry can yield several addresses, so the result may be longer than the input.
      if (resolved.empty()) return {};
      for (auto& r : resolved) out.push_back(std::move(r));
    } else {
      std::string normal = xnet::GetBindStr(entry);
      if (normal.empty()) return {};
      out.push_back(std::move(normal));
    }
  }
  // Sorting after resolution makes the text form independent of input order, which Equal relies
  // on.
  if (sortBinds) std::sort(out.begin(), out.end());
  return out;
}

BindingsPtr NewBindings(const std::vector<std::string>& binds, std::string ns, bool sortBinds) {
  std::vector<std::string> clean = sanitizedBinds(binds, sortBinds);
  // Covers both an empty input and an entry that failed to normalise.
  if (clean.empty()) return nullptr;
  // The constructor is private and open to this friend only, which rules out make_shared.
  return BindingsPtr(new Bindings(std::move(clean), std::move(ns)));
}

// ---- Package tables ----

std::optional<std::string_view> SocketLinkPattern::Match(std::string_view target) const {
  // Equivalent to the regular expression ^socket:\[(\d+)\] with ASCII digits;
  // a hand-written scan because it runs once per descriptor.
  constexpr std::string_view kHead = "socket:[";
  if (target.substr(0, kHead.size()) != kHead) return std::nullopt;
  // For "socket:[4026]" the scan runs from 8 to 12, where "]" stands, and the result is the 4
  // characters from 8.
  size_t end = kHead.size();
  while (end < target.size() && target[end] >= '0' && target[end] <= '9') ++end;
  // Refuses "socket:[]" and an unclosed "socket:[12"; text after the bracket is ignored.
  if (end == kHead.size() || end >= target.size() || target[end] != ']') return std::nullopt;
  // The result is a view into target and is valid only as long as that text.
  return target.substr(kHead.size(), end - kHead.size());
}

void addHostName(std::string_view hostName) {
  localHostNames.insert(core::text::AsciiLower(internal::TrimSpace(hostName)));
}

void initPackage() {
  // This assignment replaces the whole set, so the host's own name has to be added after it.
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
