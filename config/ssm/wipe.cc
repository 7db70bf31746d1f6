/*
 * Zeroes a string's whole capacity, including leftovers past its length.
 */
#include "config/ssm/wipe.h"

#include <openssl/crypto.h>

namespace config::ssm {

void WipeText(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace config::ssm
