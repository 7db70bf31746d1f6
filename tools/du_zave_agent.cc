// du-zave-agent: an agent-side tool for the helper's protocol.
//
//   du-zave-agent run [--helper PATH] [--as-user USER] [--reply-timeout S] [--] REQUEST...
//       Starts the helper with pipes on its standard input and output
//       (standard error passed through), sends each request, and prints each
//       reply as one JSON line. With --as-user (as root) it starts a mode-0500
//       copy owned by USER, as USER, with the ambient capabilities
//       cap_sys_ptrace and cap_dac_read_search, as the agent does. A reply
//       that does not begin to arrive within S seconds (a whole number, at
//       least 1; default 60) ends the run with an error.
//   du-zave-agent encode REQUEST...
//       Writes the requests, as one stream, to standard output.
//   du-zave-agent decode KIND...
//       Reads replies of the given kinds (version, bindings) from standard
//       input and prints them as JSON lines.
//   du-zave-agent --help | --version
//
// REQUEST is one of the shapes of du-zave/requests/requests.h, e.g. "version" or
// "bindings:PID:PPID:NAME:true". The helper's path defaults to $DU_ZAVE_BIN.
// Exit status: 0 on success, 1 when the helper or a request failed, 2 for a
// wrong command line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "du-zave/build_info.h"
#include "du-zave/requests/requests.h"
#include "tools/spawn.h"
#include "valuestream/io.h"

namespace {

constexpr char kUsage[] =
    "usage: du-zave-agent run [--helper PATH] [--as-user USER] [--reply-timeout S]"
    " [--] REQUEST...\n"
    "       du-zave-agent encode REQUEST...\n"
    "       du-zave-agent decode KIND...\n"
    "       du-zave-agent --help | --version\n";

constexpr char kHelp[] =
    "\n"
    "Starts the helper du-zave the way the agent does and speaks its protocol.\n"
    "\n"
    "  run         start the helper, send each REQUEST, print each reply as a JSON line\n"
    "  encode      write the REQUESTs as one stream to standard output\n"
    "  decode      read replies of the given KINDs (version, bindings) from standard\n"
    "              input and print them as JSON lines\n"
    "\n"
    "Options of run:\n"
    "  --helper PATH        the helper's executable (default: $DU_ZAVE_BIN)\n"
    "  --as-user USER       as root: start a mode-0500 copy owned by USER, as USER,\n"
    "                       with cap_sys_ptrace and cap_dac_read_search\n"
    "  --reply-timeout S    seconds to wait for a reply to begin (default 60)\n"
    "\n"
    "REQUEST: version, or bindings:PID:PPID:NAME:SORT (trailing parts may be left out).\n"
    "\n"
    "  -h, --help           show this text and exit\n"
    "  --version            show the version and exit\n";

// The longest deadline the descriptor wait can express, in seconds.
constexpr long kMaxReplySeconds = 2147483;

// A wrong command line: the reason and the usage on standard error, status 2.
int UsageError(const std::string& reason) {
  if (!reason.empty()) std::cerr << "du-zave-agent: " << reason << "\n";
  std::cerr << kUsage << "Try 'du-zave-agent --help' for more information.\n";
  return 2;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int Help() {
  std::cout << kUsage << kHelp;
  return 0;
}

int Version() {
  std::cout << "du-zave-agent version " << du_zave::kRelease << "\n";
  return 0;
}

// A whole number of seconds from 1 to kMaxReplySeconds, or nothing.
std::optional<int> ParseSeconds(const std::string& text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxReplySeconds) return std::nullopt;
  return static_cast<int>(value);
}

int Run(std::vector<std::string> args) {
  std::string helper = std::getenv("DU_ZAVE_BIN") ? std::getenv("DU_ZAVE_BIN") : "";
  std::string user;
  int reply_seconds = 60;
  std::vector<std::string> requests;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      requests.insert(requests.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (IsHelp(arg)) return Help();
    // --name VALUE or --name=VALUE.
    std::string name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--helper" || name == "--as-user" || name == "--reply-timeout") {
      if (!has_value) {
        if (i + 1 >= args.size()) return UsageError("option " + name + " needs a value");
        value = args[++i];
      }
      if (name == "--helper") {
        if (value.empty()) return UsageError("option --helper: the path is empty");
        helper = value;
      } else if (name == "--as-user") {
        if (value.empty()) return UsageError("option --as-user: the user name is empty");
        user = value;
      } else {
        std::optional<int> seconds = ParseSeconds(value);
        if (!seconds) {
          return UsageError("option --reply-timeout: \"" + value +
                            "\" is not a whole number of seconds from 1 to " +
                            std::to_string(kMaxReplySeconds));
        }
        reply_seconds = *seconds;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + name);
    } else {
      requests.push_back(arg);
    }
  }
  if (helper.empty()) return UsageError("no helper: give --helper PATH or set DU_ZAVE_BIN");

  std::optional<tools::PreparedCopy> copy;
  std::vector<std::string> argv = {helper};
  if (!user.empty()) {
    auto made = tools::PreparedCopy::Make(helper, user);
    if (made.failed()) {
      std::cerr << "du-zave-agent: " << made.error().message() << "\n";
      return 1;
    }
    copy = std::move(*made);
  }
  auto child = copy ? tools::SpawnAsOwner(*copy, {}) : tools::Spawn(argv);
  if (child.failed()) {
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
      if (core::MaybeError err = du_zave::requests::AppendRequest(enc, r, &expect); err.failed()) {
        std::cerr << "du-zave-agent: request " << r << ": " << err.error().message() << "\n";
        status = 1;
        break;
      }
      if (expect.empty()) continue;
      auto reply = du_zave::requests::ReadReply(dec, expect);
      if (reply.failed()) {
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
  for (const auto& r : requests) {
    if (IsHelp(r)) return Help();
  }
  valuestream::FdSink out(1);
  valuestream::Encoder enc(out);
  for (const auto& r : requests) {
    std::string expect;
    if (core::MaybeError err = du_zave::requests::AppendRequest(enc, r, &expect); err.failed()) {
      std::cerr << "du-zave-agent: request " << r << ": " << err.error().message() << "\n";
      return 1;
    }
  }
  return 0;
}

int Decode(const std::vector<std::string>& kinds) {
  for (const auto& k : kinds) {
    if (IsHelp(k)) return Help();
    if (k != "version" && k != "bindings") return UsageError("unknown reply kind " + k);
  }
  valuestream::FdSource in(0);
  valuestream::Decoder dec(in);
  for (const auto& k : kinds) {
    auto reply = du_zave::requests::ReadReply(dec, k);
    if (reply.failed()) {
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
  if (argc < 2) return UsageError("");
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (IsHelp(cmd)) return Help();
  if (cmd == "--version") return Version();
  if (cmd == "run") return Run(rest);
  if (cmd == "encode") return Encode(rest);
  if (cmd == "decode") return Decode(rest);
  return UsageError("unknown command " + cmd);
}
