/*
 * Describes the message records to the stream library and converts them both ways. The type
 * functions declare the fields, ToValue lists values in that same order, and the From functions
 * read them back by index. The three must therefore agree on positions: a field moved in one place
 * alone would be read as another.
 */
#include "du-zave/types/types.h"

namespace du_zave::types {

using valuestream::Type;
using valuestream::Value;

const Type* GetProcessBindingsArgsType() {
  // Built on the first call and kept for the life of the process, so each call returns the same
  // pointer; the language makes this first initialization safe across threads.
  static const Type* t =
      Type::Struct("types.GetProcessBindingsArgs", {{"Pid", Type::Int64()},
                                                    {"Ppid", Type::Int64()},
                                                    {"NameForLog", Type::String()},
                                                    {"SortBinds", Type::Bool()}});
  return t;
}

const Type* GetProcessBindingsResponseType() {
  static const Type* t =
      Type::Struct("types.GetProcessBindingsResponse",
                   {{"Bind", Type::SliceOf(Type::String())}, {"Namespace", Type::String()}});
  return t;
}

const Type* GetVersionArgsType() {
  static const Type* t = Type::Struct("types.GetVersionArgs", {});
  return t;
}

const Type* GetVersionResponseType() {
  static const Type* t = Type::Struct(
      "types.GetVersionResponse", {{"Version", Type::String()}, {"BuildVersion", Type::String()}});
  return t;
}

const Type* ZrProcType() {
  static const Type* t = Type::Interface("types.ZrProc");
  return t;
}

// For "GetVersionArgs" this gives the package path, a dot and "GetVersionArgs", unlike the stream
// type's name, which starts with "types.".
std::string RegisteredName(const std::string& record) {
  return std::string(kPackagePath) + "." + record;
}

Value ToValue(const GetProcessBindingsArgs& r) {
  return Value::Record(GetProcessBindingsArgsType(),
                       {Value::Int(r.Pid), Value::Int(r.Ppid), Value::String(r.NameForLog),
                        Value::Bool(r.SortBinds)});
}

Value ToValue(const GetProcessBindingsResponse& r) {
  std::vector<Value> binds;
  binds.reserve(r.Bind.size());
  // Order and duplicates are kept, and an empty vector becomes a list with no elements.
  for (const auto& b : r.Bind) binds.push_back(Value::String(b));
  return Value::Record(
      GetProcessBindingsResponseType(),
      {Value::List(Type::SliceOf(Type::String()), std::move(binds)), Value::String(r.Namespace)});
}

Value ToValue(const GetVersionArgs&) { return Value::Record(GetVersionArgsType(), {}); }

Value ToValue(const GetVersionResponse& r) {
  return Value::Record(GetVersionResponseType(),
                       {Value::String(r.Version), Value::String(r.BuildVersion)});
}

// Indexes follow the declaration above: 0 is Pid, 1 Ppid, 2 NameForLog and 3 SortBinds. The values
// fill the struct by position too, so its member order matters as well.
GetProcessBindingsArgs ProcessBindingsArgsFrom(const Value& v) {
  return {v.field(0).AsInt(), v.field(1).AsInt(), v.field(2).AsString(), v.field(3).AsBool()};
}

GetProcessBindingsResponse ProcessBindingsResponseFrom(const Value& v) {
  GetProcessBindingsResponse r;
  for (const auto& e : v.field(0).elems()) r.Bind.push_back(e.AsString());
  r.Namespace = v.field(1).AsString();
  return r;
}

GetVersionResponse VersionResponseFrom(const Value& v) {
  return {v.field(0).AsString(), v.field(1).AsString()};
}

}  // namespace du_zave::types
