// The helper's message records: two requests, each sent inside a `ZrProc`
// envelope under its registered name, and their two replies, sent as bare
// records. Field order is field numbering on the stream: do not reorder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "valuestream/type.h"
#include "valuestream/value.h"

namespace du_zave::types {

// The package path that forms the registered names; a build setting that
// must equal the agent's.
inline constexpr char kPackagePath[] = ZR_TYPES_PACKAGE;

struct GetProcessBindingsArgs {
  int64_t Pid = 0;
  int64_t Ppid = 0;
  std::string NameForLog;
  bool SortBinds = false;
};

struct GetProcessBindingsResponse {
  std::vector<std::string> Bind;
  std::string Namespace;
};

struct GetVersionArgs {};

struct GetVersionResponse {
  std::string Version;
  std::string BuildVersion;
};

// Stream types of the records. Their names are "types.<Record>"; the
// stream carries the record name alone.
const valuestream::Type* GetProcessBindingsArgsType();
const valuestream::Type* GetProcessBindingsResponseType();
const valuestream::Type* GetVersionArgsType();
const valuestream::Type* GetVersionResponseType();
// The request envelope type.
const valuestream::Type* ZrProcType();

// kPackagePath + "." + record.
std::string RegisteredName(const std::string& record);

valuestream::Value ToValue(const GetProcessBindingsArgs& r);
valuestream::Value ToValue(const GetProcessBindingsResponse& r);
valuestream::Value ToValue(const GetVersionArgs& r);
valuestream::Value ToValue(const GetVersionResponse& r);

// REQUIRES: v is a record of the matching type.
GetProcessBindingsArgs ProcessBindingsArgsFrom(const valuestream::Value& v);
GetProcessBindingsResponse ProcessBindingsResponseFrom(const valuestream::Value& v);
GetVersionResponse VersionResponseFrom(const valuestream::Value& v);

}  // namespace du_zave::types
