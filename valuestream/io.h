// Where an Encoder's messages go and where a Decoder's bytes come from.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace valuestream {

// Receives whole messages (byte count and body), one call per message.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual core::MaybeError Write(std::string_view message) = 0;
};

// Writes to a descriptor it does not own with write(2), retrying
// interrupted and short writes until the message is out or write fails.
// On a non-blocking descriptor that is full it waits (poll(2)) and goes on.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  core::MaybeError Write(std::string_view message) override;

 private:
  int fd_;
};

// Keeps every message in memory, for tests.
class StringSink final : public Sink {
 public:
  core::MaybeError Write(std::string_view message) override;
  // The messages, one entry per Write.
  const std::vector<std::string>& writes() const { return writes_; }
  // All messages, concatenated.
  std::string data() const;
  void clear() { writes_.clear(); }

 private:
  std::vector<std::string> writes_;
};

// Supplies the stream's bytes.
class Source {
 public:
  virtual ~Source() = default;
  // Reads at least one and at most `n` bytes into `dst` (n >= 1), waiting
  // only until some bytes are available; returns 0 at end of input.
  [[nodiscard]] virtual core::Result<size_t> Read(char* dst, size_t n) = 0;
};

// Reads a descriptor it does not own with read(2), through a buffer so that
// small messages cost one system call. A read never asks the descriptor for
// more than one buffer's worth and never waits for more than what one
// read(2) returns. On a non-blocking descriptor with nothing to read it
// waits (poll(2)); only a read of 0 bytes is the end of input.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd, size_t buffer_size = 4096);
  core::Result<size_t> Read(char* dst, size_t n) override;
  // While a read waits for input, `ready` is called whenever `fd` has
  // something to read (or hung up): a second descriptor served in the same
  // wait. `ready` must take what made it ready, or end the process.
  void Watch(int fd, std::function<void()> ready) {
    watchFd_ = fd;
    watchReady_ = std::move(ready);
  }

 private:
  // Waits until fd_ may be read, serving the watched descriptor meanwhile.
  // False when poll(2) fails (errno).
  bool WaitInput();

  int fd_;
  int watchFd_ = -1;
  std::function<void()> watchReady_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Serves a fixed string, at most `max_read` bytes per Read (to exercise
// short reads), for tests and fuzzing.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string data, size_t max_read = static_cast<size_t>(-1))
      : data_(std::move(data)), max_read_(max_read) {}
  core::Result<size_t> Read(char* dst, size_t n) override;
  // Bytes not yet read.
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t max_read_;
  size_t pos_ = 0;
};

}  // namespace valuestream
