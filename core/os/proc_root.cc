/*
 * Holds one root string for the whole process, never destroyed, so references to it stay valid.
 */
#include "core/os/proc_root.h"

namespace core::os {
namespace {
std::string& Root() {
  static std::string* root = new std::string("/proc");
  return *root;
}
}  // namespace

const std::string& ProcRoot() { return Root(); }
void SetProcRoot(std::string root) { Root() = std::move(root); }

}  // namespace core::os
