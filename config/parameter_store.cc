#include "config/parameter_store.h"

#include <set>

#include "core/text/ascii.h"

namespace config {
namespace {

ParameterStoreClientFactory& Factory() {
  static ParameterStoreClientFactory* factory = new ParameterStoreClientFactory;
  return *factory;
}

}  // namespace

void SetParameterStoreClientFactory(ParameterStoreClientFactory factory) {
  Factory() = std::move(factory);
}

const ParameterStoreClientFactory& GetParameterStoreClientFactory() { return Factory(); }

ParameterStoreRead ReadParameterStore(ParameterStoreClient& client, std::string_view prefixes) {
  ParameterStoreRead read;
  if (prefixes.empty()) return read;
  for (std::string_view piece : core::text::Split(prefixes, ',')) {
    std::string prefix(piece);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    GetParametersByPathInput request;
    request.path = prefix;
    request.with_decryption = true;
    // Every token this path has sent: a service that hands one back again
    // would otherwise keep the loop going for ever.
    std::set<std::string> sent;
    for (;;) {
      core::Result<std::unique_ptr<GetParametersByPathOutput>> reply =
          client.GetParametersByPath(request);
      if (reply.failed()) {
        read.error = reply.error();
        return read;
      }
      if (!*reply) {
        read.error = core::Error("unexpected EOF");
        return read;
      }
      for (const std::optional<Parameter>& param : (*reply)->parameters) {
        if (!param) continue;
        const std::string name = param->name.value_or("");
        if (name.size() <= prefix.size()) continue;
        std::string key =
            name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
        // The first value seen for a key wins.
        read.values.emplace(std::move(key), param->value.value_or(""));
      }
      const std::string token = (*reply)->next_token.value_or("");
      if (token.empty() || !sent.insert(token).second) break;
      request.next_token = token;
    }
  }
  return read;
}

}  // namespace config
