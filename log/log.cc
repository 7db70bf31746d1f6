#include "log/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/os/file.h"

namespace logging {
namespace {

std::atomic<int> g_level{INFO};

struct Writer {
  std::mutex settings_mu;  // the library lock: level and switches
  std::mutex line_mu;      // held while one line is assembled and written
  std::string prefix;
  bool source_pos = false;
  std::function<void(std::string_view)> sink;
  std::function<void(int)> exit_fn;
};

Writer& W() {
  static Writer* w = new Writer;  // never destroyed: lines may be written at exit
  return *w;
}

const char* Base(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace

std::string LevelName(int level) {
  static const char* const kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                       "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return kNames[level];
  return "LogLevel(" + std::to_string(level) + ")";
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> lock(W().settings_mu);
  if (level == SOURCE) {
    std::lock_guard<std::mutex> line_lock(W().line_mu);
    W().source_pos = true;
    level = DEBUG;
  } else {
    std::lock_guard<std::mutex> line_lock(W().line_mu);
    W().source_pos = false;
  }
  g_level.store(level, std::memory_order_relaxed);
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool SourcePositions() {
  std::lock_guard<std::mutex> lock(W().line_mu);
  return W().source_pos;
}

void SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(W().line_mu);
  W().prefix = std::move(prefix);
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(W().line_mu);
  W().sink = std::move(sink);
}

void SetExitForTest(std::function<void(int)> exit_fn) { W().exit_fn = std::move(exit_fn); }

namespace internal {

bool Enabled(int level) { return GetLevel() >= level; }

void Output(int level, const Where& where, std::string message) {
  // Decoration depends on the current level, not on the line's.
  std::string decorated = GetLevel() < INFO
                              ? core::text::Format("[%s] %s", LevelName(level), message)
                              : core::text::Format("[%s] pid[%d] %s", LevelName(level),
                                                   static_cast<int64_t>(::getpid()), message);
  bool had_newline = !decorated.empty() && decorated.back() == '\n';
  if (had_newline) decorated.pop_back();

  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::lock_guard<std::mutex> lock(W().line_mu);
  std::string line = W().prefix;
  line += stamp;
  if (W().source_pos) {
    line += Base(where.file);
    line += ':';
    line += std::to_string(where.line);
    line += ": ";
  }
  line.reserve(line.size() + decorated.size() + 1);
  // Control characters come escaped: a service's error message or a
  // process name must not move the terminal's cursor, ring its bell or cut
  // the line short for a reader that stops at NUL.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : decorated) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 0xf];
    } else {
      line += c;
    }
  }
  line += '\n';
  if (W().sink) {
    W().sink(line);
  } else {
    (void)core::os::WriteAll(2, line);  // a failed write to standard error is ignored
  }
}

void Exit(int status) {
  if (W().exit_fn) W().exit_fn(status);
  ::_exit(status);
}

}  // namespace internal
}  // namespace logging
