/*
 * Turns address strings into an immutable record and compares such records. NewBindings runs its
 * input through sanitizedBinds and returns null when nothing is left, so a record that exists has
 * at least one entry. Equality works on the text form, so the order of entries and the namespace
 * both count; containment falls back to it when the sizes are the same and otherwise ignores
 * order.
 */
#include "sys/ps/bindings.h"

#include <algorithm>

#include "core/text/ascii.h"
#include "sys/ps/fields.h"
#include "sys/ps/sock_diag.h"
#include "xnet/parse_ip.h"

namespace sys::ps {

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

bool Bindings::Equal(const Bindings* other) const { return sys::ps::Equal(this, other); }
bool Bindings::Contains(const Bindings* other) const { return sys::ps::Contains(this, other); }

std::string String(const Bindings* b) { return b ? b->String() : std::string(); }

bool Equal(const Bindings* a, const Bindings* b) { return String(a) == String(b); }

bool Contains(const Bindings* a, const Bindings* b) {
  if (!a || !b) return !a && !b;
  if (a->GetNamespace() != b->GetNamespace()) return false;
  const auto& outer = a->GetRawBinds();
  const auto& inner = b->GetRawBinds();
  // Counts include duplicates, so a record of two entries never contains one that lists the same
  // address three times.
  if (outer.size() < inner.size()) return false;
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

std::vector<std::string> internal::sanitizedBinds(const std::vector<std::string>& binds,
                                                  bool sortBinds) {
  std::vector<std::string> out;
  out.reserve(binds.size());
  for (const auto& entry : binds) {
    if (sortBinds) {
      std::vector<std::string> resolved = xnet::GetOrResolveBindStr(entry);
      // One entry may resolve to several strings. An empty answer also drops what earlier entries
      // gave, so callers never get a partial list.
      if (resolved.empty()) return {};
      for (auto& r : resolved) out.push_back(std::move(r));
    } else {
      std::string normal = xnet::GetBindStr(entry);
      if (normal.empty()) return {};
      out.push_back(std::move(normal));
    }
  }
  // Sorting follows resolution, so the order depends on the final addresses, not on the input.
  if (sortBinds) std::sort(out.begin(), out.end());
  return out;
}

BindingsPtr NewBindings(const std::vector<std::string>& binds, std::string ns, bool sortBinds) {
  std::vector<std::string> clean = internal::sanitizedBinds(binds, sortBinds);
  if (clean.empty()) return nullptr;
  return BindingsPtr(new Bindings(std::move(clean), std::move(ns)));
}

}  // namespace sys::ps
