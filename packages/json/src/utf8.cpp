#include "tjson/utf8.hpp"

#include <cstring>

namespace tjson {

bool is_valid_utf8(std::string_view s, bool allow_cut_end) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // ASCII runs sixteen, then eight bytes at a time.
    while (end - p >= 16) {
      std::uint64_t w[2];
      std::memcpy(w, p, 16);
      if ((w[0] | w[1]) & 0x8080808080808080ull) break;
      p += 16;
    }
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Utf8Char c = decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (c.status == Utf8Status::Cut) return allow_cut_end;
    if (c.status == Utf8Status::Invalid) return false;
    p += c.length;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  const std::size_t keep = utf8_prefix_bytes(s, max_chars);
  if (keep == s.size()) return std::string(s);
  std::string out;
  out.reserve(keep + 3);
  out.append(s.substr(0, keep));
  out.append("\xE2\x80\xA6");  // U+2026
  return out;
}

}  // namespace tjson
