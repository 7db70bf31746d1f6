// What neither process keeps of the environment it was started with.
#pragma once

namespace sys::privileged {

// Overwrites, in place, the value of every entry of the process's
// environment block whose name begins with AWS_ (keys, tokens, token
// files): afterwards each reads as empty.
void wipeAwsEnvironment();

}  // namespace sys::privileged
