/*
 * Checks, counts and cuts UTF-8 text. Validation skips ASCII runs in wide blocks (AVX2 when the
 * processor has it, then 16- and 8-byte words) and decodes each other sequence with decode_utf8.
 * Counting and cutting only look at which bytes are continuation bytes.
 */
#include "tjson/utf8.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TJSON_UTF8_X86 1
#endif

namespace tjson {

namespace {

#ifdef TJSON_UTF8_X86
// Past the ASCII at `p`, 128 bytes at a time: where the first block holding
// another byte starts (or fewer than 128 bytes before `end`).
__attribute__((target("avx2"))) const char* skip_ascii_avx2(const char* p, const char* end) {
  while (end - p >= 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
    // OR-ing the four blocks lets one movemask test the high bit of all 128 bytes; the loop stops
    // at the block's start, and the narrower loops below find the exact byte.
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (_mm256_movemask_epi8(any) != 0) break;
    p += 128;
  }
  return p;
}

bool has_avx2() {
  // The static caches the processor check, so it runs once.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view s, bool allow_cut_end) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
#ifdef TJSON_UTF8_X86
    if (end - p >= 128 && has_avx2()) p = skip_ascii_avx2(p, end);
#endif
    // ASCII runs sixteen, then eight bytes at a time.
    while (end - p >= 16) {
      std::uint64_t w[2];
      std::memcpy(w, p, 16);
      // The mask keeps the high bit of each byte; any set bit means a non-ASCII byte.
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
    // Cut means a sequence runs past the end; a caller reading in pieces may accept that.
    if (c.status == Utf8Status::Cut) return allow_cut_end;
    if (c.status == Utf8Status::Invalid) return false;
    p += c.length;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Counts each byte not of the form 10xxxxxx, so invalid bytes count by the same rule.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // For "héllo" with chars 2: h at 0, é at 1, then l at 3 finds seen 2 and returns 3.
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
  // The three extra bytes are the ellipsis.
  out.reserve(keep + 3);
  out.append(s.substr(0, keep));
  out.append("\xE2\x80\xA6");  // U+2026
  return out;
}

}  // namespace tjson
