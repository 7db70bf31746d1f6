// Descriptor counting from raw getdents64 records or by listing names, and
// the start-up probe that chooses between them.
#pragma once

#include <cstdint>

#include "core/error/error.h"

namespace sys::ps {

// The entries of <root>/<pid>/fdinfo/ without "." and "..". Counting its
// own process includes the descriptor it reads with.
core::Result<uint32_t> getFileDescriptorCount(uint32_t pid);
// Sets the context's dentCountWorks (package.h) to whether the raw count of
// the helper's own descriptors succeeds and is non-zero. Silent. Called by
// the package's start-up, initPackage.
void probeDentCount();

namespace internal {

// The raw count behind getFileDescriptorCount: the entries of the open directory `fd` minus "." and
// "..", counted from the raw getdents64 records in one static 256 KiB buffer. The error's code is
// the errno of a failed read, or EPROTO for a malformed or short record or a walk that did not
// reach the end. Not reentrant.
core::Result<uint32_t> getDentCount(int fd);

}  // namespace internal

}  // namespace sys::ps
