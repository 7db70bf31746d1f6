#include "config/ssm/shared_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ssm/settings.h"
#include "config/ssm/shell_words.h"
#include "config/ssm/wipe.h"
#include "core/os/file.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

// Blanks and carriage returns around a line, a section name, a key or a
// value; a line feed never reaches them.
std::string_view Trim(std::string_view s) { return core::text::Trim(s, " \t\r"); }

}  // namespace

void WipeSection(IniSection& section) {
  for (auto& [key, value] : section) WipeText(value);
  section.clear();
}

void WipeSections(IniSections& sections) {
  for (auto& [name, section] : sections) WipeSection(section);
  sections.clear();
}

core::Result<IniSections> ParseIni(std::string_view content, std::string_view file_name,
                                   std::vector<std::string>* order) {
  IniSections sections;
  // Values may be secrets: none is left behind unwiped, a refused one or
  // the sections of a file that fails included.
  auto fail = [&sections](core::Error err) -> core::Result<IniSections> {
    WipeSections(sections);
    return err;
  };
  IniSection* current = nullptr;
  std::string parent;  // key with an empty value that may open nested settings
  int line_no = 0;
  for (std::string_view raw : core::text::Split(content, '\n')) {
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';

    if (line[0] == '[' && !indented) {
      // As written between the first "[" and the last "]": "[ default ]"
      // is not the default profile.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close < 2) {
        return fail(core::Error(
            core::text::Format("%s, line %d: section header without \"]\"", file_name, line_no)));
      }
      std::string name(line.substr(1, close - 1));
      auto [it, added] = sections.try_emplace(name);
      if (!added) {
        return fail(core::Error(core::text::Format(
            "%s, line %d: the section appears earlier in the file", file_name, line_no)));
      }
      if (order != nullptr) order->push_back(name);
      current = &it->second;
      parent.clear();
      continue;
    }

    // The first "=" or ":" separates the key from the value.
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return fail(core::Error(
          core::text::Format("%s, line %d: expected \"key = value\"", file_name, line_no)));
    }
    if (current == nullptr) {
      return fail(core::Error(
          core::text::Format("%s, line %d: setting before the first section", file_name, line_no)));
    }
    std::string key = core::text::AsciiLower(Trim(line.substr(0, sep)));
    std::string value(Trim(line.substr(sep + 1)));
    if (indented && !parent.empty()) {
      std::string& slot = (*current)[parent + "." + key];
      WipeText(slot);
      slot = std::move(value);
      continue;
    }
    parent = value.empty() ? key : std::string();
    if (!current->try_emplace(key, std::move(value)).second) {
      WipeText(value);  // not moved from: try_emplace left it
      return fail(core::Error(core::text::Format(
          "%s, line %d: the key appears earlier in its section", file_name, line_no)));
    }
  }
  return sections;
}

core::Result<IniSections> ParseConfigFile(std::string_view content, std::string_view file_name) {
  std::vector<std::string> order;
  auto raw = ParseIni(content, file_name, &order);
  if (!raw.ok()) return raw.error();
  IniSections out;
  for (const std::string& name : order) {
    IniSection& section = raw->at(name);
    std::string canonical;
    if (name == "default") {
      canonical = "profile default";
    } else if (name.rfind("profile", 0) == 0 || name.rfind("sso-session", 0) == 0 ||
               name.rfind("services", 0) == 0) {
      // "[profile  p]" and "[profile \"p\"]" name the profile p; a header
      // that is not two words names nothing.
      auto words = SplitShellWords(name);
      if (!words.ok() || words->size() != 2) continue;
      std::string_view kind = name.rfind("profile", 0) == 0       ? "profile"
                              : name.rfind("sso-session", 0) == 0 ? "sso-session"
                                                                  : "services";
      canonical = std::string(kind) + " " + (*words)[1];
    } else {
      canonical = name;
    }
    // A later section of the same profile replaces an earlier one whole.
    IniSection& slot = out[canonical];
    WipeSection(slot);
    slot = std::move(section);
  }
  WipeSections(*raw);  // the sections that were dropped
  return out;
}

core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  auto fd = core::os::OpenRegular(path);
  if (fd.failed()) {
    if (int err = fd.error().code(); err == ENOENT || err == ENOTDIR) {
      return std::optional<std::string>();
    }
    return fd.error();
  }
  std::string data;
  RETURN_IF_ERROR(core::os::ReadAll(fd->get(), path, &data));
  return std::optional<std::string>(std::move(data));
}

}  // namespace config::ssm
