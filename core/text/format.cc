#include "core/text/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace core::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Counts code points, not bytes; an invalid byte counts as one. DecodeRune returns a length of at
// least 1 for non-empty input, so the loop ends.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

// The first `runes` characters of s.
std::string_view TruncateRunes(std::string_view s, size_t runes) {
  // pos moves by whole sequences, so a cut never splits a multi-byte character.
  size_t pos = 0;
  while (runes > 0 && pos < s.size()) {
    pos += DecodeRune(s.substr(pos)).second;
    --runes;
  }
  return s.substr(0, pos);
}

// What stands between "%" and the verb. An absent precision is not the same as 0: "%s" prints a
// whole text, "%.0s" none of it.
struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  std::optional<size_t> width;
  std::optional<size_t> precision;
};

// Appends body, filled up to the width but never cut. "-" wins over "0", and zeros go in after a
// sign, so -5 at width 4 becomes "-005". Bodies that are not numeric get blanks even with "0".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  size_t len = RuneCount(body);
  size_t width = spec.width.value_or(0);
  if (len >= width) {
    out.append(body);
    return;
  }
  size_t fill = width - len;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string Hex(uint64_t v, bool upper) {
  char buf[16];
  size_t n = 0;
  // Digits come out lowest first and are reversed below: 0x2A is stored as "a2" and returned as
  // "2a". The loop body runs at least once, so 0 gives "0", and 64 bits need at most the 16 places
  // of buf.
  do {
    char c = kHex[v & 15];
    if (upper && c >= 'a') c = static_cast<char>(c - 'a' + 'A');
    buf[n++] = c;
    v >>= 4;
  } while (v != 0);
  std::string s;
  while (n > 0) s += buf[--n];
  return s;
}

// The reverse of DecodeRune: the lead byte holds the top bits and each following byte six more, so
// 0x20AC becomes E2 82 AC.
std::string Utf8(int32_t r) {
  std::string s;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (u >> 18));
    s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

}  // namespace

// The first byte fixes the length n, its share of the bits and the smallest value that needs that
// length. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. Each failure on non-empty input reports
// length 1, so callers skip one byte and try again at the next.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  uint32_t r;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07u, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3Fu);
  }
  // Refuses values written with more bytes than needed (E0 80 80), those past the last code point,
  // and surrogates, which are not valid in UTF-8.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {static_cast<int32_t>(r), n};
}

bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  // Separators other than the plain blank, format characters, private use,
  // and non-characters.
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  // The final mask test matches the last two code points of every plane: 0x1FFFE & 0xFFFE is
  // 0xFFFE.
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000 ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A byte that does not decode is escaped by itself and n is 1, so decoding resumes at the very
    // next byte.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      // Letter escapes come first, so a line feed prints as \n and not as \x0a; the numeric forms
      // then grow with the code point.
      if (char letter = EscapeLetter(r); letter != 0) {
        out += '\\';
        out += letter;
      } else if (r < ' ' || r == 0x7F) {
        out += "\\x";
        out += kHex[(r >> 4) & 15];
        out += kHex[r & 15];
      } else if (r < 0x10000) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
      } else {
        out += "\\U";
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string FormatShortest(double d, int exp_threshold) {
  // NaN and the infinities must leave here, because their to_chars text has no exponent to take
  // apart below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as d. The code splits
  // this into bare digits and an exponent and lays them out anew: 12.5 arrives as 1.25e+01 and
  // becomes "125" and 1.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= exp_threshold) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e+06, but 1e+100.
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    // With digits "12" and exponent -4, three zeros follow the point: 0.00012.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point. "15" with exponent 3 is filled up to 1500; "125" with
    // exponent 1 is cut into 12.5.
    auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

std::string Arg::ValueText() const {
  switch (type_) {
    case Type::kNil:
      return "<nil>";
    case Type::kText:
      return text_;
    case Type::kInt:
      return std::to_string(i_);
    case Type::kUint:
      return std::to_string(u_);
    case Type::kBool:
      return u_ ? "true" : "false";
    case Type::kFloat:
      return FormatShortest(f_, 6);
    case Type::kList: {
      std::string s = "[";
      for (size_t i = 0; i < elems_.size(); ++i) {
        if (i) s += ' ';
        s += elems_[i];
      }
      return s + "]";
    }
  }
  return "";
}

std::string Arg::KindName() const {
  // An explicit Kind wins over the stored type. Otherwise the name follows the storage, not the
  // C++ type passed in: every unsigned integer reads "uint64" and a char reads "int".
  if (kind_) return *kind_;
  switch (type_) {
    case Type::kNil:
      return "<nil>";
    case Type::kText:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint64";
    case Type::kBool:
      return "bool";
    case Type::kFloat:
      return "float64";
    case Type::kList:
      return "[]string";
  }
  return "";
}

// A friend of Arg, so it reads the stored fields directly. In One, a verb that fits the operand
// pads and returns; one that does not breaks out of the switch to the text form at the end.
struct Formatter {
  static void One(std::string& out, char verb, const Spec& spec, const Arg& a) {
    using T = Arg::Type;
    switch (verb) {
      case 'T':
        Pad(out, a.KindName(), spec, false);
        return;
      case 'd':
        if (a.type_ == T::kInt || a.type_ == T::kUint) {
          std::string body = a.type_ == T::kInt ? std::to_string(a.i_) : std::to_string(a.u_);
          if (spec.plus && (a.type_ == T::kUint || a.i_ >= 0)) body = "+" + body;
          Pad(out, body, spec, true);
          return;
        }
        break;
      case 'x':
      case 'X':
        if (a.type_ == T::kInt || a.type_ == T::kUint) {
          bool neg = a.type_ == T::kInt && a.i_ < 0;
          // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit
          // int64_t. -255 gives 255 here and prints as "-ff".
          uint64_t v = a.type_ == T::kUint ? a.u_
                       : neg               ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i_)
                                           : static_cast<uint64_t>(a.i_);
          std::string body;
          if (neg) body += '-';
          if (spec.sharp) body += "0x";
          body += Hex(v, verb == 'X');
          Pad(out, body, spec, true);
          return;
        }
        if (a.type_ == T::kText) {
          std::string body;
          // Setting bit 8 forces three digits, and dropping the first leaves exactly two per byte:
          // 0x0A becomes "10a", then "0a".
          for (char c : a.text_)
            body += Hex(static_cast<unsigned char>(c) | 0x100u, verb == 'X').substr(1);
          Pad(out, body, spec, false);
          return;
        }
        break;
      case 'c':
        if (a.type_ == T::kInt || a.type_ == T::kUint) {
          Pad(out,
              Utf8(static_cast<int32_t>(a.type_ == T::kInt ? a.i_ : static_cast<int64_t>(a.u_))),
              spec, false);
          return;
        }
        break;
      case 'q': {
        std::string v = a.ValueText();
        std::string_view sv = v;
        // The cut comes before quoting, so the quotes and escapes do not count towards the
        // precision, though they do count towards the width.
        if (spec.precision) sv = TruncateRunes(sv, *spec.precision);
        Pad(out, Quote(sv), spec, false);
        return;
      }
      case 'f':
      case 'e':
      case 'g':
        if (a.type_ == T::kFloat) {
          char buf[512];
          // The cap of 100 keeps the result inside buf: the largest double has 309 digits before
          // the point, which with sign, point and 100 decimals makes 411 characters.
          int prec = static_cast<int>(std::min<size_t>(spec.precision.value_or(6), 100));
          if (verb == 'f')
            std::snprintf(buf, sizeof buf, "%.*f", prec, a.f_);
          else if (verb == 'e')
            std::snprintf(buf, sizeof buf, "%.*e", prec, a.f_);
          else
            std::snprintf(buf, sizeof buf, "%.*g", prec, a.f_);
          Pad(out, buf, spec, true);
          return;
        }
        break;
      default:
        break;
    }
    // %s, %v and every verb that does not fit the operand print the text form.
    std::string v = a.ValueText();
    std::string_view sv = v;
    // Only texts are cut; a number or list printed with "%.1v" stays whole.
    if (spec.precision && (verb == 's' || verb == 'v') && a.type_ == T::kText) {
      sv = TruncateRunes(sv, *spec.precision);
    }
    bool numeric = a.type_ == T::kInt || a.type_ == T::kUint || a.type_ == T::kFloat;
    Pad(out, sv, spec, numeric);
  }
};

// Operands are taken strictly in order through next; "%%" takes none.
std::string Sprintf(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" is the zero
    // flag and width 8.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    auto number = [&]() -> std::optional<size_t> {
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return std::nullopt;
      size_t v = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Capping at every digit keeps a long run of digits from overflowing v and limits the
        // padding to 1048576 characters.
        v = std::min<size_t>(v * 10 + static_cast<size_t>(format[i] - '0'), 1u << 20);
        ++i;
      }
      return v;
    };
    spec.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0.
      spec.precision = number().value_or(0);
    }
    // The format ended inside a placeholder. Operands not yet used are still reported below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    Formatter::One(out, verb, spec, args[next++]);
  }
  // Surplus operands are listed with kind and value: format "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].KindName() + "=" + args[k].ValueText();
    }
    out += ")";
  }
  return out;
}

std::string JoinBlank(const std::vector<Arg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out += ' ';
    out += args[k].ValueText();
  }
  return out;
}

std::string JoinPlain(const std::vector<Arg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // One text neighbour is enough to drop the blank: "a", 1, 2, "b" gives "a1 2b".
    if (k && !args[k].IsString() && !args[k - 1].IsString()) out += ' ';
    out += args[k].ValueText();
  }
  return out;
}

// The quote and the backslash are not listed here; Quote handles them before it asks for a letter.
char EscapeLetter(int32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

}  // namespace core::text
