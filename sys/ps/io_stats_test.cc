/*
 * Tests the line reader, the counter parser and the start-up probe. The reader runs on in-memory
 * text and on a directory whose read fails, and the parser runs through a table of texts with one
 * reader. The remaining tests go through ReadIOStats with the proc root pointed at fixture files
 * or at the real /proc, so they change state that outlives a single test and has to be put back.
 */
#include "sys/ps/io_stats.h"
#include "sys/ps/package.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/os/proc_root.h"

namespace sys::ps {
namespace {

const std::string kRoot = ZR_TESTDATA_DIR "/proc_files/proc-io";

class IOStatsTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a fixture root does not leak into later tests.
  void TearDown() override { core::os::SetProcRoot("/proc"); }
};

TEST(LineReader, LinesEndAtLineFeedsWhateverTheBufferSize) {
  const std::string text = "one\n\ntwo words\n" + std::string(100, 'x') + "\nlast";
  // Size 1 spills every line but the bare line feed into long_, 7 cuts "two words\n" in the
  // middle, 64 is too small only for the 101-byte line, and 4096 takes the whole text in one fill.
  for (size_t size : {1u, 2u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(size);
    LineReader r(size);
    r.Reset(text);
    std::vector<std::string> lines;
    std::string_view line;
    while (r.ReadLine(line)) lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "\n", "two words\n",
                                               std::string(100, 'x') + "\n"}));
    EXPECT_EQ(line, "last");  // the unfinished rest
    EXPECT_TRUE(r.error().ok());
    // Reading past the end must clear the line and not hand out "last" a second time.
    EXPECT_FALSE(r.ReadLine(line));
    EXPECT_EQ(line, "");
  }
}

TEST(LineReader, ResetDropsTheRestAndKeepsTheBuffer) {
  LineReader r(16);
  std::string_view line;
  // A new reader starts in the ended state, so this returns without a read on descriptor -1.
  EXPECT_FALSE(r.ReadLine(line));  // not attached
  r.Reset(std::string_view("a\nb\n"));
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "a\n");
  // At this point "b\n" is still buffered from the first text; getting "c\n" next shows that it
  // was dropped.
  r.Reset(std::string_view("c\n"));
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "c\n");
  EXPECT_FALSE(r.ReadLine(line));
  r.Detach();
  EXPECT_FALSE(r.ReadLine(line));
  EXPECT_EQ(r.bufferSize(), 16u);

  // A read error ends the input and is kept.
  int fd = ::open(ZR_TESTDATA_DIR, O_RDONLY);
  // Opening a directory read-only succeeds and only reading it fails, so the error below comes
  // from Fill and not from open.
  ASSERT_GE(fd, 0);
  r.Reset(fd);
  EXPECT_FALSE(r.ReadLine(line));
  ASSERT_TRUE(r.error().failed());
  EXPECT_EQ(r.error().error().message(), "read: is a directory");
  ::close(fd);
}

TEST(ParseIOstats, Rules) {
  struct {
    const char* name;
    std::string text;
    const char* error;  // nullptr when it parses
    ioStats want;
  } cases[] = {
      {"all seven",
       "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
       "cancelled_write_bytes: 7\n",
       nullptr,
       {1, 2, 3, 4, 5, 6, 7}},
      {"one key", "rchar: 5\n", nullptr, {5, 0, 0, 0, 0, 0, 0}},
      {"unknown key only", "foo: 1\n", nullptr, {}},
      {"later value wins", "rchar: 1\nrchar: 9\n", nullptr, {9, 0, 0, 0, 0, 0, 0}},
      {"trimmed",
       "  \t wchar: 18446744073709551615 \r\n",
       nullptr,
       {0, 18446744073709551615u, 0, 0, 0, 0, 0}},
      {"no space after colon skipped", "rchar:5\nsyscr: 2\n", nullptr, {0, 0, 2, 0, 0, 0, 0}},
      {"empty key and value skipped", ": 5\nrchar: \nsyscw: 3\n", nullptr, {0, 0, 0, 3, 0, 0, 0}},
      {"last line without line feed unused", "rchar: 1\nwchar: 2", nullptr, {1, 0, 0, 0, 0, 0, 0}},
      {"only colons without space", "rchar:5\nwchar:6\n", "failed to parse any IO counters", {}},
      {"empty", "", "failed to parse any IO counters", {}},
      {"only unfinished line", "rchar: 5", "failed to parse any IO counters", {}},
      {"not a number", "rchar: 5\nwchar: x\n", "parsing \"x\": invalid syntax", {}},
      {"negative", "rchar: -5\n", "parsing \"-5\": invalid syntax", {}},
      {"sign", "rchar: +5\n", "parsing \"+5\": invalid syntax", {}},
      {"two spaces", "rchar:  5\n", "parsing \" 5\": invalid syntax", {}},
      {"too large",
       "rchar: 18446744073709551616\n",
       "parsing \"18446744073709551616\": value out of range",
       {}},
  };
  // Eight bytes are fewer than a line such as "rchar: 5\n" needs, which is nine, so most cases
  // also pass through the long-line path.
  LineReader r(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader keeps a view of the text, which lives in the case table for the whole loop. Reset
    // also clears the ended state left by a case that was read to its end.
    r.Reset(c.text);
    auto got = parseIOstats(r);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so the quoting of the rejected value is part of what is
      // tested.
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(IOStatsTest, ReadsFixtureFilesThroughOneReader) {
  core::os::SetProcRoot(kRoot);
  LineReader r(512);
  auto got = ReadIOStats(100, r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ioStats{6976, 12, 10, 2, 4096, 8192, 1}));
  got = ReadIOStats(101, r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ioStats{5, 0, 0, 0, 0, 0, 0}));
  // Pid 102 has a malformed value. The parse fails, but the reader must be detached and usable
  // again for pid 103.
  got = ReadIOStats(102, r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "parsing \"x\": invalid syntax");
  got = ReadIOStats(103, r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to parse any IO counters");
  // Pid 104 has no file, so this fails in open and the reader stays as pid 103 left it.
  got = ReadIOStats(104, r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + kRoot + "/104/io: no such file or directory");
  // The reader is left detached, not on the closed descriptor.
  std::string_view line;
  // Had the reader kept the old descriptor number, this read could reach whatever file was opened
  // under that number since.
  EXPECT_FALSE(r.ReadLine(line));
}

TEST_F(IOStatsTest, OwnCountersAndProbe) {
  LineReader r(512);
  auto got = ReadIOStats(static_cast<int64_t>(::getpid()), r);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GT(got->Rchar, 0u);  // this test binary has read files
  EXPECT_GT(got->Syscr, 0u);

  // The probe does not clear the flag, so a value left by an earlier success would hide the
  // failure expected next.
  internal::mutableContext().ioStatsSupported = false;
  core::os::SetProcRoot(kRoot);  // no counters for our pid there
  probeIOStats();
  EXPECT_FALSE(context().ioStatsSupported);
  core::os::SetProcRoot("/proc");
  // The flag is still false here, so the true value checked below must come from this call.
  probeIOStats();
  EXPECT_TRUE(context().ioStatsSupported);
}

}  // namespace
}  // namespace sys::ps
