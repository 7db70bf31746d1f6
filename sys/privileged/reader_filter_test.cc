// The process reader's filter, loaded in a child that then does what the
// reader does (a batch of reads of its own process through the fixed
// descriptor number) and what it must not (opening elsewhere, placing a
// descriptor elsewhere). Needs no privileges: the filter only narrows.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sys/privileged/asan_build.h"
#include "sys/privileged/filter.h"
#include "sys/privileged/proc_reads.h"

namespace sys::privileged {
namespace {

int Errno(long rc) { return rc >= 0 ? 0 : errno; }

// What the child reports, one number per try.
enum Try : size_t {
  kBatchNamespace,  // 0 when the batch found the namespace identity
  kBatchHostname,   // the batch's environment errno
  kBatchTable,      // the batch's net/tcp errno
  kBatchLinks,      // 0 when the batch listed the report socket
  kBatchFdClosed,   // 0 when the fixed number is free again after it
  kOpenElsewhere,   // openat of an absolute path
  kOpenBelowOther,  // openat below a directory on a lower number
  kOpenAboveOther,  // and on a higher one
  kOpenFollowing,   // openat below /proc without O_NOFOLLOW
  kOpenWriting,     // openat below /proc for writing
  kDupElsewhere,    // dup3 onto another number
  kMemFromStart,    // read of its own "mem" where it begins
  kMemSeek,         // lseek of it to mapped memory
  kMemPread,        // pread of it at mapped memory
  kTries,
};

TEST(ReaderFilter, AllowsABatchThroughTheFixedDescriptorAndNothingElse) {
#ifdef DZ_ASAN_BUILD
  GTEST_SKIP() << "AddressSanitizer builds have no reader (its end needs calls the filter refuses)";
#endif
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[0]);
    std::array<int, kTries> got{};
    got.fill(-1);
    // /proc on a number whose next one is free, as the split leaves them.
    const int procFd =
        ::fcntl(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC), F_DUPFD_CLOEXEC, 500);
    const int pidDirFd = procFd + 1;
    const int high = ::fcntl(procFd, F_DUPFD_CLOEXEC, 700);
    const int low = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(2);
    if (core::MaybeError err = loadReaderFilter(::getpid(), procFd, pidDirFd); err.failed()) {
      std::fprintf(stderr, "%s\n", err.error().message().c_str());
      ::_exit(2);
    }
    sys::ps::LocalProcReads reads(procFd, pidDirFd);
    sys::ps::PidReads batch = reads.Batch(static_cast<sys::ps::ns_pid>(::getpid()));
    got[kBatchNamespace] = batch.netNamespace != 0 ? 0 : ENOENT;
    got[kBatchHostname] = batch.hostname.ok() ? 0 : batch.hostname.error().code();
    const sys::ps::OpenedFile& table = batch.files[static_cast<size_t>(sys::ps::ProcFile::kTcp)];
    got[kBatchTable] = table.ok() ? 0 : table.error().code();
    got[kBatchLinks] = batch.socketLinks.failed() ? batch.socketLinks.error().code()
                                                  : (batch.socketLinks->empty() ? ENOENT : 0);
    got[kBatchFdClosed] = ::fcntl(pidDirFd, F_GETFD) < 0 && errno == EBADF ? 0 : EEXIST;
    got[kOpenElsewhere] = Errno(::openat(AT_FDCWD, "/etc/passwd", O_RDONLY | O_NOFOLLOW));
    got[kOpenBelowOther] = Errno(::openat(low, "self/stat", O_RDONLY | O_NOFOLLOW));
    got[kOpenAboveOther] = Errno(::openat(high, "self/stat", O_RDONLY | O_NOFOLLOW));
    got[kOpenFollowing] = Errno(::openat(procFd, "self/stat", O_RDONLY));
    got[kOpenWriting] = Errno(::openat(procFd, "self/comm", O_WRONLY | O_NOFOLLOW));
    got[kDupElsewhere] = Errno(::dup3(procFd, pidDirFd + 1, O_CLOEXEC));
    // A process's memory, its own here: the open passes, the reads do not.
    const int mem = ::openat(procFd, "self/mem", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char byte = 0;
    const auto mapped = reinterpret_cast<uintptr_t>(&got);
    got[kMemFromStart] = mem < 0 ? -2 : Errno(::read(mem, &byte, 1));
    got[kMemSeek] = mem < 0 ? -2 : Errno(::lseek(mem, static_cast<off_t>(mapped), SEEK_SET));
    got[kMemPread] = mem < 0 ? -2 : Errno(::pread(mem, &byte, 1, static_cast<off_t>(mapped)));
    ::_exit(::send(sv[1], got.data(), sizeof got, 0) == static_cast<ssize_t>(sizeof got) ? 0 : 3);
  }
  ::close(sv[1]);
  std::array<int, kTries> got{};
  const ssize_t n = ::recv(sv[0], got.data(), sizeof got, 0);
  ::close(sv[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got[kBatchNamespace], 0);
  EXPECT_EQ(got[kBatchHostname], 0);
  EXPECT_EQ(got[kBatchTable], 0);
  EXPECT_EQ(got[kBatchLinks], 0);
  EXPECT_EQ(got[kBatchFdClosed], 0);
  EXPECT_EQ(got[kOpenElsewhere], EACCES);
  EXPECT_EQ(got[kOpenBelowOther], EACCES);
  EXPECT_EQ(got[kOpenAboveOther], EACCES);
  EXPECT_EQ(got[kOpenFollowing], EACCES);
  EXPECT_EQ(got[kOpenWriting], EACCES);
  EXPECT_EQ(got[kDupElsewhere], EPERM);
  EXPECT_EQ(got[kMemFromStart], EIO);
  // Refused as every call the filter does not name.
  EXPECT_EQ(got[kMemSeek], ENOSYS);
  EXPECT_EQ(got[kMemPread], ENOSYS);
}

}  // namespace
}  // namespace sys::privileged
