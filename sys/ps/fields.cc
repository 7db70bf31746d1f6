#include "sys/ps/fields.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <string>

#include "core/text/format.h"

namespace sys::ps {
namespace internal {
namespace {

// Byte classes for splitting: ordinary field bytes, ASCII white space, and
// bytes that start (or continue) a multi-byte sequence.
enum : uint8_t { kField = 0, kSpace = 1, kMulti = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (unsigned b = 0x80; b < 256; ++b) c[b] = kMulti;
  for (char b : std::string_view("\t\n\v\f\r ")) c[static_cast<unsigned char>(b)] = kSpace;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// The length of the white-space character at s[i], or 0 when there is
// none there. Invalid UTF-8 counts as one field byte.
size_t SpaceAt(std::string_view s, size_t i, size_t& runeLen) {
  auto c = static_cast<unsigned char>(s[i]);
  if (kClass[c] != kMulti) {
    runeLen = 1;
    return kClass[c] == kSpace ? 1 : 0;
  }
  auto [r, n] = core::text::DecodeRune(s.substr(i));
  runeLen = n;
  return IsSpaceRune(r) ? n : 0;
}

// The splitters write as SplitSpans does (fields.h).

// Any content, one character at a time.
size_t SplitGeneric(std::string_view line, uint32_t* out) {
  const char* data = line.data();
  const size_t n = line.size();
  uint32_t* w = out;
  size_t i = 0;
  size_t runeLen = 1;
  while (i < n) {
    while (i < n) {  // white space
      uint8_t cls = kClass[static_cast<unsigned char>(data[i])];
      if (cls == kField) break;
      if (cls == kSpace) {
        ++i;
      } else if (size_t sp = SpaceAt(line, i, runeLen)) {
        i += sp;
      } else {
        break;
      }
    }
    if (i >= n) break;
    size_t start = i;
    while (i < n) {  // one field
      uint8_t cls = kClass[static_cast<unsigned char>(data[i])];
      if (cls == kField) {
        ++i;
      } else if (cls == kSpace || SpaceAt(line, i, runeLen)) {
        break;
      } else {
        i += runeLen;
      }
    }
    w[0] = static_cast<uint32_t>(start);
    w[1] = static_cast<uint32_t>(i - start);
    w += 2;
  }
  return static_cast<size_t>(w - out) / 2;
}

#if defined(__SSE2__)
// ASCII lines, sixteen bytes at a time: per block, a mask of the bytes that
// begin a field and one of the bytes that end one. Returns SIZE_MAX when
// the line holds a byte that is not ASCII.
// REQUIRES: the 15 bytes after the line can be read (kLinePadding).
size_t SplitAscii(std::string_view line, uint32_t* out) {
  const char* p = line.data();
  const size_t n = line.size();
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i below = _mm_set1_epi8('\t' - 1);
  const __m128i above = _mm_set1_epi8('\r' + 1);
  uint32_t* starts = out;    // even slots: offsets
  uint32_t* ends = out + 1;  // odd slots: end offsets, lengths later
  uint32_t carry = 0;        // whether the previous block ended inside a field
  for (size_t base = 0; base < n; base += 16) {
    // Bytes past the end of the line count as white space.
    const uint32_t valid = n - base >= 16 ? 0xFFFFu : (1u << (n - base)) - 1;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
    if ((static_cast<uint32_t>(_mm_movemask_epi8(v)) & valid) != 0) return SIZE_MAX;
    __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, blank),
                              _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    const uint32_t field = ~static_cast<uint32_t>(_mm_movemask_epi8(sp)) & valid;
    const uint32_t before = (field << 1 | carry) & 0xFFFFu;  // bit k: byte k-1 is a field byte
    uint32_t begin = field & ~before;
    uint32_t finish = ~field & before & 0xFFFFu;
    carry = field >> 15;
    const auto at = static_cast<uint32_t>(base);
    for (; begin; begin &= begin - 1, starts += 2)
      *starts = at + static_cast<uint32_t>(__builtin_ctz(begin));
    for (; finish; finish &= finish - 1, ends += 2)
      *ends = at + static_cast<uint32_t>(__builtin_ctz(finish));
  }
  if (carry) {
    *ends = static_cast<uint32_t>(n);
    ends += 2;
  }
  const size_t count = static_cast<size_t>(starts - out) / 2;
  for (size_t i = 0; i < count; ++i) out[2 * i + 1] -= out[2 * i];
  return count;
}
#endif

}  // namespace

size_t SplitSpans(std::string_view line, uint32_t* out) {
#if defined(__SSE2__)
  if (size_t count = SplitAscii(line, out); count != SIZE_MAX) return count;
#endif
  return SplitGeneric(line, out);
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  std::string padded(line);
  padded.append(kLinePadding, ' ');
  std::vector<uint32_t> spans(line.size() + 2);
  size_t count = SplitSpans(std::string_view(padded.data(), line.size()), spans.data());
  out.clear();
  for (size_t i = 0; i < count; ++i) out.push_back(line.substr(spans[2 * i], spans[2 * i + 1]));
}

std::string_view TrimSpace(std::string_view s) {
  size_t runeLen = 1;
  while (!s.empty()) {
    size_t sp = SpaceAt(s, 0, runeLen);
    if (sp == 0) break;
    s.remove_prefix(sp);
  }
  while (!s.empty()) {
    auto last = static_cast<unsigned char>(s.back());
    if (kClass[last] != kMulti) {
      if (kClass[last] != kSpace) break;
      s.remove_suffix(1);
      continue;
    }
    // The last character starts at most three continuation bytes back; a
    // tail that does not decode as one character is not white space.
    size_t start = s.size() - 1;
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = core::text::DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace internal
}  // namespace sys::ps
