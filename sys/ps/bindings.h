// The record of a process's listening addresses and the container they
// were found in, and the operations on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sys::ps {

// A process's listening addresses as bind strings, and the name of the
// container whose network namespace they were found in (empty for the
// host's view). Immutable; shared by reference. No record (a null pointer)
// means that nothing was found.
class Bindings {
 public:
  // The addresses, in the order chosen by NewBindings; duplicates kept.
  const std::vector<std::string>& GetRawBinds() const;
  // The addresses joined with ",".
  std::string GetBinds() const;
  const std::string& GetNamespace() const;
  // "0.0.0.0:80,[::]:80", or "HN=0123456789ab@(0.0.0.0:80,[::]:80)".
  std::string String() const;
  // Text forms identical; `other` may be null.
  bool Equal(const Bindings* other) const;
  // Every entry of `other` is an entry of this record, same namespace; with
  // the same number of entries this is Equal. `other` may be null.
  bool Contains(const Bindings* other) const;

 private:
  friend std::shared_ptr<const Bindings> NewBindings(const std::vector<std::string>&, std::string,
                                                     bool);
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  std::vector<std::string> bind_;  // never empty
  std::string namespace_;
};

using BindingsPtr = std::shared_ptr<const Bindings>;

// A record of sanitizedBinds(binds, sortBinds) and `ns`; null when the
// sanitised list is empty, whatever the namespace.
BindingsPtr NewBindings(const std::vector<std::string>& binds, std::string ns, bool sortBinds);

// The record operations, defined for null on either side: the text form of
// null is empty, null equals null (and a record whose text form is empty),
// null contains only null.
std::string String(const Bindings* b);
bool Equal(const Bindings* a, const Bindings* b);
bool Contains(const Bindings* a, const Bindings* b);

namespace internal {

// The step behind NewBindings: normalises every entry (GetOrResolveBindStr
// with sortBinds, GetBindStr without); all-or-nothing: an entry that does
// not normalise empties the result. Sorted byte-wise with sortBinds, input
// order otherwise.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& binds, bool sortBinds);

}  // namespace internal

}  // namespace sys::ps
