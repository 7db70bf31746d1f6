// Test fixtures shared by the valuestream tests: the helper's message
// records as the two ends declare them, and byte-building shorthands.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "valuestream/coding.h"
#include "valuestream/type.h"
#include "valuestream/value.h"

namespace valuestream {
// Lets test failures show values readably.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }
}  // namespace valuestream

namespace valuestream::testing {

inline constexpr char kVersionArgsName[] = "du-zave/types.GetVersionArgs";
inline constexpr char kBindingsArgsName[] = "du-zave/types.GetProcessBindingsArgs";

inline const Type* ZrProc() {
  static const Type* t = Type::Interface("types.ZrProc");
  return t;
}
inline const Type* GetVersionArgs() {
  static const Type* t = Type::Struct("types.GetVersionArgs", {});
  return t;
}
inline const Type* GetProcessBindingsArgs() {
  static const Type* t =
      Type::Struct("types.GetProcessBindingsArgs", {{"Pid", Type::Int64()},
                                                    {"Ppid", Type::Int64()},
                                                    {"NameForLog", Type::String()},
                                                    {"SortBinds", Type::Bool()}});
  return t;
}
inline const Type* GetVersionResponse() {
  static const Type* t = Type::Struct(
      "types.GetVersionResponse", {{"Version", Type::String()}, {"BuildVersion", Type::String()}});
  return t;
}
inline const Type* GetProcessBindingsResponse() {
  static const Type* t =
      Type::Struct("types.GetProcessBindingsResponse",
                   {{"Bind", Type::SliceOf(Type::String())}, {"Namespace", Type::String()}});
  return t;
}

inline Value VersionReply(std::string version, std::string build) {
  return Value::Record(GetVersionResponse(),
                       {Value::String(std::move(version)), Value::String(std::move(build))});
}
inline Value BindingsArgs(int64_t pid, int64_t ppid, std::string name, bool sort) {
  return Value::Record(
      GetProcessBindingsArgs(),
      {Value::Int(pid), Value::Int(ppid), Value::String(std::move(name)), Value::Bool(sort)});
}

// Bytes from hex pairs; blanks are ignored: H("3C 7F 03").
inline std::string H(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int d = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// A message: byte count, then `body`.
inline std::string Msg(std::string_view body) {
  std::string m;
  PutUint(&m, body.size());
  m.append(body);
  return m;
}

// The body of a top-level envelope value message: id 8, the single-value
// byte, the name, the concrete id, the value's byte count and the value.
inline std::string EnvelopeBody(std::string_view name, int32_t concrete_id,
                                std::string_view value) {
  std::string b = H("10 00");
  PutBytes(&b, name);
  PutInt(&b, concrete_id);
  PutUint(&b, value.size());
  b.append(value);
  return b;
}

}  // namespace valuestream::testing
