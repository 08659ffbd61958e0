// UTF-8 as RFC 3629 defines it, for every floor of the program: one
// validator, one decoder of a single character and one encoder.
//
// Valid means: no overlong forms, no UTF-16 surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no stray continuation bytes, no lead byte
// C0, C1 or F5..FF, and no sequence cut off before its last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tjson {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

enum class Utf8Status : std::uint8_t {
  Valid,    // a whole, valid character
  Invalid,  // a byte that cannot start a character, or a wrong byte inside one
  Cut,      // right as far as the bytes go, but they end before the character does
};

// What decode_utf8 found at the start of some bytes.
struct Utf8Char {
  char32_t code_point = 0;  // when Valid
  // Valid: the bytes of the character (1 to 4). Invalid and Cut: the bytes of
  // the longest start of a valid sequence there (at least 1), the part that
  // one U+FFFD stands for in the usual replacement.
  std::uint8_t length = 1;
  Utf8Status status = Utf8Status::Valid;
};

// Decodes the character that starts `s` (not empty).
inline Utf8Char decode_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, Utf8Status::Valid};
  std::uint8_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // below: overlong
    if (c == 0xED) hi = 0x9F;  // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // below: overlong
    if (c == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    return {0, 1, Utf8Status::Invalid};
  }
  for (std::uint8_t i = 1; i < len; ++i) {
    if (i == s.size()) return {0, i, Utf8Status::Cut};
    const unsigned char b = p[i];
    if (b < lo || b > hi) return {0, i, Utf8Status::Invalid};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, Utf8Status::Valid};
}

// Whether `s` is valid UTF-8. With allow_cut_end, a last character that is
// right as far as the bytes go but cut off by their end counts as valid (the
// bytes are then the start of a longer text). Plain ASCII is checked 128
// bytes at a time where the processor has AVX2, else sixteen at a time.
bool is_valid_utf8(std::string_view s, bool allow_cut_end = false) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (below U+110000, not a
// surrogate).
inline void append_utf8(std::string& out, char32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// The number of bytes of `s` that are not continuation bytes: for valid UTF-8,
// its number of characters (Unicode scalar values).
std::size_t utf8_char_count(std::string_view s) noexcept;

// The bytes taken by the first `chars` characters of valid UTF-8 `s` (all of
// `s` when it has no more).
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) noexcept;

// The first `max_chars` characters of `s` (counted as utf8_char_count counts
// them), followed by "…" (U+2026) when `s` has more; `s` unchanged otherwise.
// Reads no more of `s` than it keeps.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

}  // namespace tjson
