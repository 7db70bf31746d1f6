// The seam between the configuration library and a parameter store client.
// `Parse` asks the installed factory for a client when a prefix is set; the
// client sends GetParametersByPath requests and hands back the replies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace config {

struct Parameter {
  std::optional<std::string> name;   // absent counts as empty
  std::optional<std::string> value;  // absent counts as empty
};

struct GetParametersByPathInput {
  std::string path;  // ends in "/"
  bool with_decryption = true;
  std::optional<std::string> next_token;  // absent on the first request
};

struct GetParametersByPathOutput {
  std::vector<std::optional<Parameter>> parameters;  // entries may be absent
  std::optional<std::string> next_token;
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // One request. A null reply without an error means the call returned
  // neither, which the reader reports as "unexpected EOF".
  virtual core::Result<std::unique_ptr<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& input) = 0;
};

// Makes a client from the local configuration, doing no network I/O. An
// error means no client can be created.
using ParameterStoreClientFactory =
    std::function<core::Result<std::unique_ptr<ParameterStoreClient>>()>;

// Installs the factory that `Parse` uses. Until one is installed, no client
// can be created.
void SetParameterStoreClientFactory(ParameterStoreClientFactory factory);
const ParameterStoreClientFactory& GetParameterStoreClientFactory();

// Reads the parameters directly under each comma-separated path of
// `prefixes` (a "/" is appended where missing; an empty entry reads "/").
// A parameter whose name, after its path, equals an option name supplies
// that key; the first value seen for a key wins, across pages and paths.
// Paging stops on an empty token or one that this path has already sent.
// On failure `error` is set, `values` holds what came before it, and the
// paths after the failing one are not read. Values are never put in errors.
struct ParameterStoreRead {
  std::map<std::string, std::string> values;  // option name to value text
  core::MaybeError error = core::Ok();
};
ParameterStoreRead ReadParameterStore(ParameterStoreClient& client, std::string_view prefixes);

}  // namespace config
