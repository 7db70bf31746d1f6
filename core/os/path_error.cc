#include "core/os/path_error.h"

#include <cstring>

namespace core::os {

std::string SystemErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::string ErrnoText(int err) {
  std::string text = SystemErrnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

core::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  return core::Error(std::move(msg), err);
}

}  // namespace core::os
