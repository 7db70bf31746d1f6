// Wiping secrets from memory: keys, tokens and the texts that hold them
// are overwritten before their storage is released.
//
// Start-up copies keys, tokens, signed requests and the replies that carry
// credentials through many hands (the environment's snapshot, the JSON and
// XML parsers, the HTTP library, the TLS library, every std::string on the
// way), on every path, errors included. Rather than chase each copy, the
// helper overwrites every block the program gives back while start-up
// lasts: the C++ heap (through the replaced `operator delete`, see
// du-zave/heap), OpenSSL's and pugixml's allocations (through their memory
// hooks). Once start-up is over nothing secret is left to free, and
// freeing costs what it did.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>

namespace config::ssm {

// Overwrites a text's memory with zeros and empties it.
void WipeText(std::string& s);

// A buffer on the stack that is overwritten when it goes out of scope, on
// every path out of it: for reads of replies, command output and digests.
template <size_t N>
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { OPENSSL_cleanse(bytes_, N); }

  unsigned char* data() { return bytes_; }
  char* chars() { return reinterpret_cast<char*>(bytes_); }
  static constexpr size_t size() { return N; }

 private:
  unsigned char bytes_[N];
};

// Whether FreeWiped overwrites what it frees; off until switched on.
void WipeFreedMemory(bool on);
bool WipingFreedMemory();

// free(), overwriting the whole block first while WipingFreedMemory().
void FreeWiped(void* block) noexcept;
// realloc() that, while WipingFreedMemory(), moves the data to a new block
// and overwrites the old one instead of leaving it behind.
void* ReallocWiped(void* block, size_t size) noexcept;

// Routes OpenSSL's and pugixml's allocations through FreeWiped and
// ReallocWiped. OpenSSL accepts it only before its first allocation, hence
// false when it is too late.
bool InstallWipingAllocators();

}  // namespace config::ssm
