// The record's descriptions of itself: the usage text and the JSON form.
#include <ostream>

#include "config/config.h"
#include "config/json.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config {
namespace {

// One listed option and whether its JSON form carries "scope".
struct flagSpec {
  // Borrowed from the record's FlagSet, so a spec must not outlive the options it points to.
  const Option* option;
  bool hidden;
  // Set from show_hidden for the entire listing, so either all options carry a scope or none do.
  bool addScope;

  void MarshalJSON(std::string& out) const {
    out += "{\"name\":";
    internal::AppendJsonString(out, option->name);
    out += ",\"description\":";
    internal::AppendJsonString(out, option->usage);
    out += ",\"default\":";
    internal::AppendJsonString(out, option->default_text);
    if (addScope) {
      out += ",\"scope\":";
      out += hidden ? "\"hidden\"" : "\"public\"";
    }
    out += '}';
  }
};

// Characters, not bytes: the column is counted the way "%-30s" pads.
size_t CharCount(std::string_view s) {
  // DecodeRune's second value is the number of bytes consumed, so twelve two-byte letters take 24
  // bytes but count as 12.
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(core::text::DecodeRune(s).second);
    ++count;
  }
  return count;
}

}  // namespace

void Config::Usage(bool show_hidden) {
  // Describing the record has a side effect: after the call Sources() is empty, so read it
  // beforehand.
  Init();
  std::string out = core::text::Format("%s is %s\n\n", Name, Synopsis);
  FlagSet->VisitAll([&](const Option& opt) {
    if (!show_hidden && isHidden(opt.name)) return;
    std::string head = core::text::Format("  -%s=%q", opt.name, opt.default_text);
    // The head gets 30 columns, then one space before the description. The head for help with
    // default "false" takes 15, so 15 spaces are added. A head of 31 keeps its own line, and the
    // description starts on the next one, in the same column.
    if (CharCount(head) <= 30) {
      head = core::text::Format("%-30s", head);
    } else {
      head += core::text::Format("\n%30s", "");
    }
    out += head + " " + opt.usage + "\n";
  });
  out +=
      "\n  Flag                         Current value\n"
      "--------------------------------------------\n";
  FlagSet->VisitAll([&](const Option& opt) {
    if (!show_hidden && isHidden(opt.name)) return;
    // Only the current value is masked: the default is printed as it is, above and in the JSON
    // form.
    std::string current = sensitive_.count(opt.name) != 0 ? "<sensitive>" : opt.value->String();
    out += core::text::Format("  -%-27s %q\n", opt.name, current);
  });
  *io_.out << out;  // output errors are not reported
  io_.out->flush();
}

core::Result<std::string> Config::marshal(bool show_hidden) {
  Init();
  std::vector<flagSpec> specs;
  FlagSet->VisitAll([&](const Option& opt) {
    bool hidden = isHidden(opt.name);
    if (hidden && !show_hidden) return;
    specs.push_back({&opt, hidden, show_hidden});
  });
  std::string out = "{\"name\":";
  internal::AppendJsonString(out, Name);
  out += ",\"version\":";
  internal::AppendJsonString(out, Version);
  // Only an empty synopsis is left out; an empty version or build version still appears as "".
  if (!Synopsis.empty()) {
    out += ",\"synopsis\":";
    internal::AppendJsonString(out, Synopsis);
  }
  out += ",\"buildVersion\":";
  internal::AppendJsonString(out, BuildVersion);
  out += ",\"options\":[";
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out += ',';
    specs[i].MarshalJSON(out);
  }
  out += "]}\n";
  return out;
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  core::Result<std::string> doc = marshal(show_hidden);
  if (doc.failed()) logging::Fatal(doc.error());
  if (indent) {
    // The compact form ends with its line end; lay out the rest.
    std::string_view body(*doc);
    body.remove_suffix(1);
    *io_.out << internal::IndentJson(body, "  ") << '\n';
  } else {
    *io_.out << *doc;
  }
  io_.out->flush();
}

core::Result<std::string> Config::MarshalJSON() { return marshal(true); }

}  // namespace config
