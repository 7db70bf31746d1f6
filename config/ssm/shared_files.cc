#include "config/ssm/shared_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ssm/settings.h"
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

core::Result<IniSections> ParseIni(std::string_view content, std::string_view file_name) {
  IniSections sections;
  // Values may be secrets: none is left behind unwiped, a replaced one or
  // the sections of a file that fails included.
  auto put = [](IniSection& section, const std::string& key, std::string value) {
    std::string& slot = section[key];
    WipeText(slot);
    slot = std::move(value);
  };
  auto fail = [&sections](core::Error err) -> core::Result<IniSections> {
    WipeSections(sections);
    return err;
  };
  IniSection* current = nullptr;
  std::string parent;  // key with an empty value that may open nested settings
  int line_no = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view raw = content.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;

    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';

    if (line[0] == '[' && !indented) {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return fail(core::Error(
            core::text::Format("%s, line %d: section header without \"]\"", file_name, line_no)));
      }
      current = &sections[std::string(Trim(line.substr(1, close - 1)))];
      parent.clear();
      continue;
    }

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return fail(core::Error(
          core::text::Format("%s, line %d: expected \"key = value\"", file_name, line_no)));
    }
    if (current == nullptr) {
      return fail(core::Error(
          core::text::Format("%s, line %d: setting before the first section", file_name, line_no)));
    }
    std::string key = core::text::AsciiLower(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    if (indented && !parent.empty()) {
      put(*current, parent + "." + key, std::move(value));
      continue;
    }
    parent = value.empty() ? key : std::string();
    put(*current, key, std::move(value));
  }
  return sections;
}

core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path) {
  int err = 0;
  auto fd = core::os::OpenRead(path, &err);
  if (!fd) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return fd.error();
  }
  std::string data;
  RETURN_IF_ERROR(core::os::ReadAll(fd->get(), path, &data));
  return std::optional<std::string>(std::move(data));
}

}  // namespace config::ssm
