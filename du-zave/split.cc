/*
 * Holds the helper's one client of its process reader and lets callers work with or without it.
 * Until SplitAtStart obtains a socket the pointer stays null: the descriptor is then -1, draining
 * does nothing and no failures are listed.
 */
#include "du-zave/split.h"

#include <cstdint>

#include "core/os/file.h"
#include "sys/privileged/split.h"
#include "sys/ps/proc_reads.h"
#include "sys/reader/client.h"

namespace du_zave {
namespace {

sys::reader::Client* client = nullptr;

}  // namespace

void SplitAtStart() {
  const int sock = sys::privileged::SplitAtStart();
  if (sock < 0) return;
  client = new sys::reader::Client(core::os::UniqueFd(sock), /*hello=*/true);
  sys::ps::setProcReads(client);
}

int readerSocket() { return client ? client->fd() : -1; }

void drainReader() {
  if (client) client->Drain();
}

std::vector<std::string> readerFailures() {
  using namespace sys::privileged;
  std::vector<std::string> out;
  if (!client) return out;
  // The sign must be tested before the bits: -1, for one, has every bit set and would name all
  // four steps as failed.
  int32_t failed = client->ReaderStatus();
  if (failed < 0) {
    out.push_back("the process reader: no answer");
    return out;
  }
  if (failed & kReaderCapabilities) out.push_back("the process reader's capabilities");
  if (failed & kReaderDumpable) out.push_back("the process reader's PR_SET_DUMPABLE");
  if (failed & kReaderNoNewPrivs) out.push_back("the process reader's PR_SET_NO_NEW_PRIVS");
  if (failed & kReaderFilter) out.push_back("the process reader's system call filter");
  return out;
}

}  // namespace du_zave
