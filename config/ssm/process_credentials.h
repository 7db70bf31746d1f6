// Credentials from an external command (a profile's `credential_process`).
//
// The command is split into words the way a POSIX shell splits them
// (shell_words.h: blanks, quotes, backslashes; no expansions) and run
// without a shell. The child gets no capabilities: its ambient, inheritable,
// permitted and effective sets are cleared before exec, so the helper's
// capabilities never pass to it. Its standard input is /dev/null, it runs in
// a process group of its own, and it must finish within the deadline and
// write at most the output limit; otherwise the group is killed. The output
// is a JSON document of version 1. Errors quote the child's standard error
// (cut and cleaned) but never its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ssm/sigv4.h"
#include "core/error/error.h"

namespace config::ssm {

struct ProcessLimits {
  std::chrono::milliseconds deadline{60000};
  size_t max_output = 1 << 20;
};

struct ProcessCredentials {
  Credentials credentials;
  std::optional<int64_t> expires_at;
};

// Parses the command's output: {"Version": 1, "AccessKeyId": ...,
// "SecretAccessKey": ..., "SessionToken": ... (optional), "Expiration":
// ISO 8601 time (optional)}.
core::Result<ProcessCredentials> ParseProcessOutput(std::string_view output);

// Runs `command` and parses what it prints.
core::Result<ProcessCredentials> RunCredentialProcess(const std::string& command,
                                                      const ProcessLimits& limits = {});

}  // namespace config::ssm
