// The seam between the configuration library and a parameter store client.
// `Parse` asks the installed factory for a client when a prefix is set; the
// client sends GetParametersByPath requests and hands back the replies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace config {

struct Parameter {
  std::optional<std::string> name;   // absent counts as empty
  std::optional<std::string> value;  // absent counts as empty
};

struct GetParametersByPathInput {
  std::string path;                       // ends in "/"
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

}  // namespace config
