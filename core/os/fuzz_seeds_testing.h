// For tests: checks that the fuzz seeds committed under a corpus folder are
// the bytes a test builds; with DZ_WRITE_FUZZ_CORPUS set it writes them first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace core::os {

// `seeds` is a range of (name, bytes) pairs; each is dir/<name>.bin.
template <typename Seeds>
void ExpectFuzzSeedsCurrent(const std::filesystem::path& dir, const Seeds& seeds) {
  bool write = std::getenv("DZ_WRITE_FUZZ_CORPUS") != nullptr;
  if (write) std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    std::filesystem::path file = dir / (name + ".bin");
    if (write) std::ofstream(file, std::ios::binary) << bytes;
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << file << "; run with DZ_WRITE_FUZZ_CORPUS=1";
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), bytes) << file << " is stale; run with DZ_WRITE_FUZZ_CORPUS=1";
  }
}

}  // namespace core::os
