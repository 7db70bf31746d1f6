// Test doubles shared by the configuration library's tests: a fake process
// for Parse and a scripted parameter store.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace config::testing {

// What Parse sees of the process and what it did to it.
struct FakeProcess {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::ostringstream out;
  std::optional<int> exit_status;
  int environ_reads = 0;

  ProcessIO io() {
    ProcessIO io;
    io.args = [this]() -> core::Result<std::vector<std::string>> { return args; };
    io.environ = [this] {
      ++environ_reads;
      return env;
    };
    io.out = &out;
    io.exit = [this](int status) {
      EXPECT_FALSE(exit_status) << "the process was ended twice";
      exit_status = status;
    };
    return io;
  }
};

// A record named "prog", version "1.2.3", prefix "ZR", on a fake process.
inline void SetUpRecord(Config& cfg, FakeProcess& proc) {
  cfg.Name = "prog";
  cfg.Version = "1.2.3";
  cfg.Synopsis = "a test program";
  cfg.EnvPrefix = "ZR";
  cfg.BuildVersion = "# Built today";
  cfg.SetProcessIO(proc.io());
}

// A directory of its own for each test, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "cfgtest-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Writes `content` to a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A parameter store that answers from a script: per path, the replies of
// its pages in order. Records every request.
class FakeStore final : public ParameterStoreClient {
 public:
  struct Page {
    std::vector<std::optional<Parameter>> params{};
    std::optional<std::string> next_token{};
    std::optional<std::string> error{};  // the call fails with this text
    bool null_reply = false;             // neither a reply nor an error
  };
  std::map<std::string, std::vector<Page>> pages;
  std::vector<GetParametersByPathInput> requests;

  core::Result<std::unique_ptr<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& input) override {
    requests.push_back(input);
    if (requests.size() > 100) return core::Error("too many requests");
    size_t& n = served_[input.path];
    auto it = pages.find(input.path);
    if (it == pages.end() || it->second.empty()) {
      return std::make_unique<GetParametersByPathOutput>();
    }
    const Page& page = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    if (page.error) return core::Error(*page.error);
    if (page.null_reply) return std::unique_ptr<GetParametersByPathOutput>();
    auto out = std::make_unique<GetParametersByPathOutput>();
    out->parameters = page.params;
    out->next_token = page.next_token;
    return out;
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> p;
    for (const auto& r : requests) p.push_back(r.path);
    return p;
  }

 private:
  std::map<std::string, size_t> served_;
};

inline Parameter Param(std::string name, std::string value) {
  return Parameter{std::move(name), std::move(value)};
}

// Installs a factory handing out `store` (or, when null, one that fails)
// for the life of the guard.
class FactoryGuard {
 public:
  explicit FactoryGuard(FakeStore* store, int* made = nullptr) {
    SetParameterStoreClientFactory(
        [store, made]() -> core::Result<std::unique_ptr<ParameterStoreClient>> {
          if (made) ++*made;
          if (!store) return core::Error("no credentials");
          return std::unique_ptr<ParameterStoreClient>(std::make_unique<Forward>(store));
        });
  }
  ~FactoryGuard() { SetParameterStoreClientFactory(nullptr); }

 private:
  // The record owns its client; this one forwards to the test's store.
  struct Forward final : ParameterStoreClient {
    explicit Forward(FakeStore* s) : store(s) {}
    core::Result<std::unique_ptr<GetParametersByPathOutput>> GetParametersByPath(
        const GetParametersByPathInput& input) override {
      return store->GetParametersByPath(input);
    }
    FakeStore* store;
  };
};

}  // namespace config::testing
