// Printf-style formatting with the placeholders used throughout the helper's
// log lines and error texts:
//
//   %s  a text, or a value's text form        %d  a decimal number
//   %q  a double-quoted text with escapes     %v  a value's text form
//   %T  a value's kind name ("<nil>" for nothing)
//   %x %X hexadecimal, %c a character, %%  a literal percent sign
//
// A width pads on the left ("%30s"), or on the right after "-" ("%-27s");
// "0" pads numbers with zeros; a precision cuts texts ("%.20q" quotes the
// first 20 characters). Lists print as their elements' text forms in square
// brackets separated by single blanks. A missing operand prints
// "%!v(MISSING)", a surplus one "%!(EXTRA ...)".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error/error.h"

namespace core::text {

// A value's kind name for %T, e.g. "string" or "types.GetVersionArgs".
struct Kind {
  std::string name;
};

// One operand of Sprintf. Built implicitly from the usual value types.
class Arg {
 public:
  enum class Type { kNil, kText, kInt, kUint, kBool, kFloat, kList };

  Arg(std::nullptr_t) {}  // NOLINT
  Arg(const char* s)      // NOLINT
      : type_(s ? Type::kText : Type::kNil), text_(s ? s : ""), string_(s != nullptr) {}
  Arg(std::string_view s) : type_(Type::kText), text_(s), string_(true) {}    // NOLINT
  Arg(const std::string& s) : type_(Type::kText), text_(s), string_(true) {}  // NOLINT
  Arg(bool b) : type_(Type::kBool), u_(b ? 1 : 0) {}                          // NOLINT
  Arg(char c) : type_(Type::kInt), i_(c) {}                                   // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char>, int> = 0>
  Arg(I i) : type_(Type::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> &&
                                          !std::is_same_v<U, bool>,
                                      int> = 0>
  Arg(U u) : type_(Type::kUint), u_(static_cast<uint64_t>(u)) {}         // NOLINT
  Arg(double d) : type_(Type::kFloat), f_(d) {}                          // NOLINT
  Arg(const core::Error& e) : type_(Type::kText), text_(e.message()) {}  // NOLINT
  Arg(const core::MaybeError& e)                                         // NOLINT
      : type_(e.failed() ? Type::kText : Type::kNil),
        text_(e.failed() ? e.error().message() : "") {}
  Arg(const Kind& k) : type_(Type::kText), text_(k.name), kind_(k.name) {}  // NOLINT
  template <class T>
  Arg(const std::vector<T>& list) : type_(Type::kList) {  // NOLINT
    elems_.reserve(list.size());
    for (const auto& e : list) elems_.push_back(Arg(e).ValueText());
  }

  Type type() const { return type_; }
  // Whether the operand is a text itself, not a value (an error, a kind)
  // that only prints as one.
  bool IsString() const { return string_; }
  // The %v text of this operand.
  std::string ValueText() const;
  // The %T text of this operand.
  std::string KindName() const;

 private:
  friend struct Formatter;
  Type type_ = Type::kNil;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::vector<std::string> elems_;
  std::optional<std::string> kind_;
  bool string_ = false;
};

// Fills `format` with `args`.
std::string Sprintf(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, std::vector<Arg>{Arg(args)...});
}

// The operands' text forms separated by single blanks (the "ln" style).
std::string JoinBlank(const std::vector<Arg>& args);

// The operands' text forms, with a blank between two operands only when
// neither is a text (the style of the plain Fatal call). An error is a value,
// not a text: two errors in a row are separated.
std::string JoinPlain(const std::vector<Arg>& args);

// A double-quoted text: the quote, the backslash, \a \b \f \n \r \t \v and
// other non-printable characters escaped (\xNN for bytes that are not valid
// UTF-8 and for ASCII controls, \uNNNN or \UNNNNNNNN for other non-printable
// characters); printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// Shortest decimal that reads back as `d`, in exponent form when the
// decimal exponent is below -4 or at least `exp_threshold`: 6 for the %v
// form of a float and for JSON value texts (1e+06, 123456, 1e-05).
std::string FormatShortest(double d, int exp_threshold = 6);

// The letter of the backslash escape for the control character `r` ('n'
// for a line feed; one of a b f n r t v), 0 for any other code point.
char EscapeLetter(int32_t r);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or {-1, 1} when the first byte does not begin a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s);

// Whether a code point counts as printable for %q.
bool IsPrint(int32_t r);

}  // namespace core::text
