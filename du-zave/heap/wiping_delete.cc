// The helper's operator delete: every block the C++ heap gets back is
// overwritten first while config::ssm::WipingFreedMemory() (start-up, see
// config/ssm/wipe.h). operator new stays the library's, which allocates
// with malloc, so every form ends in FreeWiped. AddressSanitizer builds
// keep the sanitizer's own operators, which check each delete against its
// new.
#include <cstddef>
#include <new>

#include "config/ssm/wipe.h"
#include "sys/privileged/asan_build.h"

#ifndef DZ_ASAN_BUILD

void operator delete(void* p) noexcept { config::ssm::FreeWiped(p); }
void operator delete[](void* p) noexcept { config::ssm::FreeWiped(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { config::ssm::FreeWiped(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { config::ssm::FreeWiped(p); }
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept { config::ssm::FreeWiped(p); }
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
  config::ssm::FreeWiped(p);
}
void operator delete(void* p, std::align_val_t /*align*/) noexcept { config::ssm::FreeWiped(p); }
void operator delete[](void* p, std::align_val_t /*align*/) noexcept { config::ssm::FreeWiped(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  config::ssm::FreeWiped(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
  config::ssm::FreeWiped(p);
}
void operator delete(void* p, std::align_val_t /*align*/, const std::nothrow_t& /*tag*/) noexcept {
  config::ssm::FreeWiped(p);
}
void operator delete[](void* p, std::align_val_t /*align*/,
                       const std::nothrow_t& /*tag*/) noexcept {
  config::ssm::FreeWiped(p);
}

#endif

namespace {

// Before any other initialiser of the program (Asio's initialises OpenSSL):
// OpenSSL takes memory hooks only before its first allocation.
[[gnu::constructor(101)]] void InstallHooks() { (void)config::ssm::InstallWipingAllocators(); }

}  // namespace
