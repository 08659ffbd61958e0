// The string escaper's kernels: a text escaped into a raw buffer, and the
// number of bytes its escapes take. One escaper serves every writer (string
// literals, names, whole texts answered as one string).
//
// Escaped are the quotation mark and the backslash (\" and \\), backspace,
// tab, line feed, form feed and carriage return (\b \t \n \f \r) and the
// other bytes below 0x20 (\u00xx, lower-case hex); every other byte is copied
// as it is, bytes of 0x80 and above (valid UTF-8 or not) included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tjson::detail {

// Bytes past the end of the escaped text that escape_into may overwrite.
inline constexpr std::size_t kEscapeSlack = 64;

// Writes the `n` bytes at `p` escaped to `d`, which has room for the escaped
// text and kEscapeSlack bytes more (6 * n + kEscapeSlack always suffices);
// answers the end of what was written.
char* escape_into(const char* p, std::size_t n, char* d);
// The same text escaped twice: what escaping the escaped text once more
// would give (a string literal written inside another string), in one pass.
// Room: 7 * n + kEscapeSlack.
char* escape_twice_into(const char* p, std::size_t n, char* d);

// What the escapes of a text add, counted by kind.
struct EscapeCount {
  std::size_t quote_or_backslash = 0;  // each \" or \\ adds one byte
  std::size_t short_control = 0;       // \b \t \n \f \r: one byte each
  std::size_t long_control = 0;        // \u00xx: five bytes each

  // Bytes the escapes add to the text.
  std::size_t extra() const { return quote_or_backslash + short_control + 5 * long_control; }
  // Quotation marks and backslashes in the escaped text.
  std::size_t specials() const { return 2 * quote_or_backslash + short_control + long_control; }
};

EscapeCount count_escapes(const char* p, std::size_t n);

// Whether any of eight bytes is a quotation mark, a backslash or below 0x20
// (exact for the eight together, not byte by byte).
inline bool any_to_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & high;
}

// Whether none of the `n` bytes at `p` needs escaping: for short texts
// (names, most values), where calling a kernel costs more than the scan.
inline bool needs_no_escape(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (any_to_escape(w)) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The kernels this processor can run, fastest first; the two functions
// above use the first. For tests, which hold each against the others.
struct EscapeKernel {
  const char* name;
  char* (*escape_into)(const char* p, std::size_t n, char* d, bool twice);
  EscapeCount (*count_escapes)(const char* p, std::size_t n);
};
struct EscapeKernels {
  const EscapeKernel* list;
  std::size_t size;
};
EscapeKernels escape_kernels();

}  // namespace tjson::detail
