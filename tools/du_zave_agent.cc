// du-zave-agent: an agent-side tool for the helper's protocol.
//
//   du-zave-agent run [--helper PATH] [--as-user USER] [--reply-timeout S] [--] REQUEST...
//       Starts the helper with pipes on its standard input and output
//       (standard error passed through), sends each request, and prints each
//       reply as one JSON line. With --as-user (as root) it starts a mode-0500
//       copy owned by USER, as USER, with the ambient capabilities
//       cap_sys_ptrace and cap_dac_read_search, as the agent does. A reply
//       that does not begin to arrive within S seconds (default 60) ends the
//       run with an error.
//   du-zave-agent encode REQUEST...
//       Writes the requests, as one stream, to standard output.
//   du-zave-agent decode KIND...
//       Reads replies of the given kinds (version, bindings) from standard
//       input and prints them as JSON lines.
//
// REQUEST is one of the shapes of tools/requests.h, e.g. "version" or
// "bindings:PID:PPID:NAME:true". The helper's path defaults to $DU_ZAVE_BIN.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/requests.h"
#include "tools/spawn.h"
#include "valuestream/io.h"

namespace {

int Usage() {
  std::cerr << "usage: du-zave-agent run [--helper PATH] [--as-user USER] [--reply-timeout S]"
               " [--] REQUEST...\n"
               "       du-zave-agent encode REQUEST...\n"
               "       du-zave-agent decode KIND...\n";
  return 2;
}

int Run(std::vector<std::string> args) {
  std::string helper = std::getenv("DU_ZAVE_BIN") ? std::getenv("DU_ZAVE_BIN") : "";
  std::string user;
  int reply_seconds = 60;
  std::vector<std::string> requests;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--helper" && i + 1 < args.size()) {
      helper = args[++i];
    } else if (args[i] == "--as-user" && i + 1 < args.size()) {
      user = args[++i];
    } else if (args[i] == "--reply-timeout" && i + 1 < args.size()) {
      reply_seconds = std::atoi(args[++i].c_str());
    } else if (args[i] == "--") {
      requests.insert(requests.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      requests.push_back(args[i]);
    }
  }
  if (helper.empty()) return Usage();

  std::optional<tools::PreparedCopy> copy;
  std::vector<std::string> argv = {helper};
  if (!user.empty()) {
    auto made = tools::PreparedCopy::Make(helper, user);
    if (!made) {
      std::cerr << "du-zave-agent: " << made.error().message() << "\n";
      return 1;
    }
    copy = std::move(*made);
    argv = tools::AsUserCommand(*copy, {});
  }
  auto child = tools::Spawn(argv);
  if (!child) {
    std::cerr << "du-zave-agent: " << child.error().message() << "\n";
    if (copy) copy->Remove();
    return 1;
  }

  int status = 0;
  {
    valuestream::FdSink to(child->to_child);
    tools::DeadlineSource from(child->from_child, reply_seconds);
    valuestream::Encoder enc(to);
    valuestream::Decoder dec(from);
    for (const auto& r : requests) {
      std::string expect;
      if (core::MaybeError err = tools::AppendRequest(enc, r, &expect); err.failed()) {
        std::cerr << "du-zave-agent: request " << r << ": " << err.error().message() << "\n";
        status = 1;
        break;
      }
      if (expect.empty()) continue;
      auto reply = tools::ReadReply(dec, expect);
      if (!reply) {
        std::cerr << "du-zave-agent: reply to " << r << ": " << reply.error().message() << "\n";
        status = 1;
        // A helper that stopped answering is not waited for: end it.
        if (from.timed_out()) ::kill(child->pid, SIGKILL);
        break;
      }
      std::cout << reply->dump() << std::endl;
    }
  }
  ::close(child->to_child);
  int helper_status = tools::Wait(child->pid);
  ::close(child->from_child);
  if (copy) copy->Remove();
  if (helper_status != 0) {
    std::cerr << "du-zave-agent: helper exited with status " << helper_status << "\n";
    return status != 0 ? status : helper_status;
  }
  return status;
}

int Encode(const std::vector<std::string>& requests) {
  valuestream::FdSink out(1);
  valuestream::Encoder enc(out);
  for (const auto& r : requests) {
    std::string expect;
    if (core::MaybeError err = tools::AppendRequest(enc, r, &expect); err.failed()) {
      std::cerr << "du-zave-agent: request " << r << ": " << err.error().message() << "\n";
      return 1;
    }
  }
  return 0;
}

int Decode(const std::vector<std::string>& kinds) {
  valuestream::FdSource in(0);
  valuestream::Decoder dec(in);
  for (const auto& k : kinds) {
    auto reply = tools::ReadReply(dec, k);
    if (!reply) {
      std::cerr << "du-zave-agent: " << reply.error().message() << "\n";
      return 1;
    }
    std::cout << reply->dump() << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that has gone away shows as a write error, not as our death.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "run") return Run(rest);
  if (cmd == "encode") return Encode(rest);
  if (cmd == "decode") return Decode(rest);
  return Usage();
}
