// The process-wide levelled logger. Lines go to standard error, one write
// per line: prefix, local date and time, optionally the caller's source
// position, then the message decorated with its level name ("[%s] %s"), and
// with the pid ("[%s] pid[%d] %s") while the current level is INFO or above.
//
// Control characters inside a message are escaped: a line feed, carriage
// return and tab as \n, \r and \t, every other byte below 0x20 and 0x7f
// as \xHH. Text received from outside (process names, field names, a
// service's error message) can never start a line of its own, reach the
// terminal as a control sequence, or hide the rest of a line behind a NUL.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/format.h"

namespace logging {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// The level's name ("WARN"), or the number for a value without a name.
std::string LevelName(int level);

// Clamps to 0..7; 7 turns source positions on and stores DEBUG.
void SetLevel(int level);
// The current level, read without a lock.
int GetLevel();
// Whether lines carry the caller's source position (SetLevel(SOURCE)).
bool SourcePositions();
void SetPrefix(std::string prefix);

// Test seam: where finished lines go (default: one write(2) on descriptor 2),
// and what Fatal does after its line (default: _exit with the status; the
// function is given the status, and the process ends when it returns).
void SetSinkForTest(std::function<void(std::string_view)> sink);
void SetExitForTest(std::function<void(int)> exit_fn);

namespace internal {
struct Where {
  const char* file;
  int line;
};
// A format string together with the position of the call that passed it.
struct Fmt {
  Fmt(const char* f, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : format(f), where{file, line} {}
  Fmt(std::string_view f, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : format(f), where{file, line} {}
  std::string_view format;
  Where where;
};
// The caller's position, as default arguments of the "ln" calls. The
// explicit constructors keep an operand from ever binding to them.
struct SrcFile {
  explicit SrcFile(const char* f) : name(f) {}
  const char* name;
};
struct SrcLine {
  explicit SrcLine(int l) : n(l) {}
  int n;
};
bool Enabled(int level);
void Output(int level, const Where& where, std::string message);
[[noreturn]] void Exit(int status = 1);
}  // namespace internal

template <class... A>
void Debugf(internal::Fmt f, const A&... a) {
  if (internal::Enabled(DEBUG))
    internal::Output(DEBUG, f.where, core::text::Format(f.format, a...));
}
template <class... A>
void Warnf(internal::Fmt f, const A&... a) {
  if (internal::Enabled(WARN)) internal::Output(WARN, f.where, core::text::Format(f.format, a...));
}
template <class... A>
void Infof(internal::Fmt f, const A&... a) {
  if (internal::Enabled(INFO)) internal::Output(INFO, f.where, core::text::Format(f.format, a...));
}

// The "ln" calls take their operands and the caller's position; class
// templates with deduction guides let the position default after the pack.
template <class... A>
struct Debugln {
  Debugln(const A&... a, internal::SrcFile file = internal::SrcFile(__builtin_FILE()),
          internal::SrcLine line = internal::SrcLine(__builtin_LINE())) {
    if (internal::Enabled(DEBUG))
      internal::Output(DEBUG, {file.name, line.n},
                       core::text::JoinBlank({core::text::Arg(a)...}) + "\n");
  }
};
template <class... A>
Debugln(const A&...) -> Debugln<A...>;

template <class... A>
struct Warnln {
  Warnln(const A&... a, internal::SrcFile file = internal::SrcFile(__builtin_FILE()),
         internal::SrcLine line = internal::SrcLine(__builtin_LINE())) {
    if (internal::Enabled(WARN))
      internal::Output(WARN, {file.name, line.n},
                       core::text::JoinBlank({core::text::Arg(a)...}) + "\n");
  }
};
template <class... A>
Warnln(const A&...) -> Warnln<A...>;

template <class... A>
struct Writeln {
  Writeln(int level, const A&... a, internal::SrcFile file = internal::SrcFile(__builtin_FILE()),
          internal::SrcLine line = internal::SrcLine(__builtin_LINE())) {
    if (internal::Enabled(level))
      internal::Output(level, {file.name, line.n},
                       core::text::JoinBlank({core::text::Arg(a)...}) + "\n");
  }
};
template <class... A>
Writeln(int, const A&...) -> Writeln<A...>;

// Fatal and Fatalln end the process with status 1 after their line, also
// when the level hides it.
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, internal::SrcFile file = internal::SrcFile(__builtin_FILE()),
                     internal::SrcLine line = internal::SrcLine(__builtin_LINE())) {
    if (internal::Enabled(FATAL))
      internal::Output(FATAL, {file.name, line.n}, core::text::JoinPlain({core::text::Arg(a)...}));
    internal::Exit();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, internal::SrcFile file = internal::SrcFile(__builtin_FILE()),
                       internal::SrcLine line = internal::SrcLine(__builtin_LINE())) {
    if (internal::Enabled(FATAL))
      internal::Output(FATAL, {file.name, line.n},
                       core::text::JoinBlank({core::text::Arg(a)...}) + "\n");
    internal::Exit();
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;

// A fatal line with the exit status of its own (not 1), for an end the
// caller must tell apart from a start-up failure.
template <class... A>
[[noreturn]] void FatalStatusf(int status, internal::Fmt f, const A&... a) {
  if (internal::Enabled(FATAL))
    internal::Output(FATAL, f.where, core::text::Format(f.format, a...));
  internal::Exit(status);
}

}  // namespace logging
