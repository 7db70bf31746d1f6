/*
 * Reads the kernel's release text from the proc tree and trims it to one line.
 */
#include "sys/os_linux.h"

#include "core/os/file.h"
#include "core/os/proc_root.h"

namespace sys {

core::Result<std::string> GetOsRelease() {
  auto content = core::os::ReadFile(core::os::ProcRoot() + "/sys/kernel/osrelease");
  if (content.failed()) return content.error();
  // "5.4.0-42-generic\n" has its line feed at index 16, so 16 characters stay.
  if (size_t lf = content->find('\n'); lf != std::string::npos) content->resize(lf);
  return content;
}

}  // namespace sys
