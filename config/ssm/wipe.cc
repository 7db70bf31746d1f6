#include "config/ssm/wipe.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>  // explicit_bzero

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

namespace config::ssm {
namespace {

std::atomic<bool> g_wipe_freed{false};

void* CryptoMalloc(size_t size, const char* /*file*/, int /*line*/) { return std::malloc(size); }
void* CryptoRealloc(void* block, size_t size, const char* /*file*/, int /*line*/) {
  return ReallocWiped(block, size);
}
void CryptoFree(void* block, const char* /*file*/, int /*line*/) { FreeWiped(block); }

void* PugiAllocate(size_t size) { return std::malloc(size); }
void PugiDeallocate(void* block) { FreeWiped(block); }

}  // namespace

void WipeText(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void WipeFreedMemory(bool on) { g_wipe_freed.store(on, std::memory_order_relaxed); }

bool WipingFreedMemory() { return g_wipe_freed.load(std::memory_order_relaxed); }

void FreeWiped(void* block) noexcept {
  if (block != nullptr && WipingFreedMemory()) ::explicit_bzero(block, ::malloc_usable_size(block));
  std::free(block);
}

void* ReallocWiped(void* block, size_t size) noexcept {
  if (block == nullptr || !WipingFreedMemory()) return std::realloc(block, size);
  if (size == 0) {
    FreeWiped(block);
    return nullptr;
  }
  size_t old = ::malloc_usable_size(block);
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays, as with realloc
  std::memcpy(moved, block, old < size ? old : size);
  FreeWiped(block);
  return moved;
}

bool InstallWipingAllocators() {
  pugi::set_memory_management_functions(PugiAllocate, PugiDeallocate);
  return CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree) == 1;
}

}  // namespace config::ssm
