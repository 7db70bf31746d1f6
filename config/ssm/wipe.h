// Wiping secrets from memory: keys, tokens and the texts that hold them
// are overwritten before their storage is released.
#pragma once

#include <string>

namespace config::ssm {

// Overwrites a text's memory with zeros and empties it.
void WipeText(std::string& s);

}  // namespace config::ssm
