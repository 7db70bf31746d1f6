// The helper's side of the split (sys/privileged/split.h): the client of
// its process reader, which discovery asks for what needs the
// capabilities (sys/ps/proc_reads.h).
#pragma once

#include <string>
#include <vector>

namespace du_zave {

// sys::privileged::SplitAtStart, then, with a reader, its client as the
// reads discovery uses. REQUIRES: called once, first thing in main after
// sys::privileged::HardenAtStart, on the only thread.
void SplitAtStart();

// The helper's end of the reader's socket, -1 without a reader; and what
// takes whatever came on it while the helper waits for input: the rest of a
// late reply, or the reader's end, which ends the helper (status
// sys::reader::kReaderGoneStatus).
int readerSocket();
void drainReader();

// What the reader reports of its own confinement: the steps that failed,
// named; empty when all held. Waits for the reader's first word.
std::vector<std::string> readerFailures();

}  // namespace du_zave
