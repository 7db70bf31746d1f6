// DZ_ASAN_BUILD: defined in AddressSanitizer builds (g++ and clang++ say so
// in different ways), which leave out what the sanitizer's runtime cannot
// live with: the system call filter and the split into two processes.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define DZ_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_ASAN_BUILD 1
#endif
#endif
