#include "config/json.h"

#include <vector>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::internal {
namespace {

using nlohmann::json;

// Builds the document from the reader's events, keeping every number as a
// double and refusing nesting beyond kMaxJsonDepth.
class DomBuilder {
 public:
  json root;
  std::optional<core::Error> error;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  // The reader hands only negative integers here, and "-0" as 0: read as a
  // double it keeps its sign.
  bool number_integer(json::number_integer_t v) {
    return add(json(v == 0 ? -0.0 : static_cast<double>(v)));
  }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(static_cast<double>(v))); }
  bool number_float(json::number_float_t v, const std::string& /*text*/) { return add(json(v)); }
  bool string(std::string& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t& /*v*/) { return false; }  // never produced by the text reader
  bool start_object(size_t /*elements*/) { return open(json::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t /*elements*/) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // The position counts the bytes read, the offending one included; one
    // past the end means the input ended early.
    if (position > size_) {
      error = core::Error(
          core::text::Format("invalid JSON: unexpected end of input after %d bytes", size_));
    } else if (ex.id == 406) {
      error =
          core::Error(core::text::Format("invalid JSON: number out of range at byte %d", position));
    } else {
      error = core::Error(core::text::Format("invalid JSON: syntax error at byte %d", position));
    }
    return false;
  }

  explicit DomBuilder(size_t size) : size_(size) {}

 private:
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated name replaces the earlier member.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = core::Error(
          core::text::Format("invalid JSON: nested deeper than %d levels", kMaxJsonDepth));
      return false;
    }
    // Only the innermost open container grows, so pointers to the outer
    // ones stay valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t size_;
  std::vector<json*> stack_;
  std::string key_;
};

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

// Writes `root` without recursion: nesting may go kMaxJsonDepth deep.
void AppendValueText(std::string& out, const json& root) {
  struct Frame {
    const json* container;
    json::const_iterator next;
  };
  std::vector<Frame> open;
  auto emit = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::string:
        out += v.get_ref<const std::string&>();
        return;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case json::value_t::null:
        out += "<nil>";
        return;
      case json::value_t::array:
        out += '[';
        open.push_back({&v, v.cbegin()});
        return;
      case json::value_t::object:
        out += "map[";
        open.push_back({&v, v.cbegin()});
        return;
      default:
        out += core::text::FormatShortest(v.get<double>(), 6);
        return;
    }
  };
  emit(root);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.container->cend()) {
      out += ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ' ';
    // Objects keep their members in ascending byte order of the names.
    if (top.container->is_object()) {
      out += top.next.key();
      out += ':';
    }
    const json& element = *top.next;
    ++top.next;  // before emit, which may grow `open` and move `top`
    emit(element);
  }
}

// The value of the four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = core::text::HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `content` with every escaped surrogate that is not half of a pair
// ("\ud800" alone, a low half first) turned into "\ufffd", which has the
// same length, so byte positions stay. The reader refuses such escapes,
// though the grammar allows them. Returns false when there is none.
bool ReplaceLoneSurrogates(std::string_view content, std::string& out) {
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= content.size() || content[i + 1] != 'u') {
      ++i;  // a two-byte escape
      continue;
    }
    int unit = Hex4(content, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 1;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < content.size() && content[i + 6] == '\\' &&
        content[i + 7] == 'u') {
      if (int low = Hex4(content, i + 8); low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (!changed) out.assign(content);
    changed = true;
    out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return changed;
}

}  // namespace

core::Result<json> ParseJsonObject(std::string_view content) {
  std::string replaced;
  if (ReplaceLoneSurrogates(content, replaced)) content = replaced;
  DomBuilder dom(content.size());
  bool ok = false;
  try {
    ok = json::sax_parse(content.begin(), content.end(), &dom, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    // The reader reports through parse_error; anything thrown besides is
    // an allocation failure.
    return core::Error("invalid JSON: out of memory");
  }
  if (!ok) {
    if (dom.error) return *dom.error;
    return core::Error("invalid JSON");
  }
  // The reader takes a NUL byte for the end of its input: a document that
  // reads whole up to one is refused at that byte.
  if (size_t nul = content.find('\0'); nul != std::string_view::npos) {
    return core::Error(core::text::Format("invalid JSON: syntax error at byte %d", nul + 1));
  }
  if (!dom.root.is_object()) {
    return core::Error(core::text::Format("invalid JSON: a configuration must be an object, not %s",
                                          KindName(dom.root)));
  }
  return std::move(dom.root);
}

std::string JsonValueText(const json& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    auto [r, n] = core::text::DecodeRune(s);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20) {
      switch (r) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 15];
      }
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  auto newline = [&](size_t level) {
    out += '\n';
    for (size_t i = 0; i < level; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += close;
          ++i;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace config::internal
