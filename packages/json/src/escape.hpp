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

namespace tjson::detail {

// Bytes past the end of the escaped text that escape_into may overwrite.
inline constexpr std::size_t kEscapeSlack = 64;

// Writes the `n` bytes at `p` escaped to `d`, which has room for the escaped
// text and kEscapeSlack bytes more (6 * n + kEscapeSlack always suffices);
// answers the end of what was written.
char* escape_into(const char* p, std::size_t n, char* d);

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

// The kernels this processor can run, fastest first; the two functions
// above use the first. For tests, which hold each against the others.
struct EscapeKernel {
  const char* name;
  char* (*escape_into)(const char* p, std::size_t n, char* d);
  EscapeCount (*count_escapes)(const char* p, std::size_t n);
};
struct EscapeKernels {
  const EscapeKernel* list;
  std::size_t size;
};
EscapeKernels escape_kernels();

}  // namespace tjson::detail
