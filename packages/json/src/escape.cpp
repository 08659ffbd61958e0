// The string escaper's kernels. Each scans a block of 16 (SSE2) or 32 (AVX2)
// bytes for the bytes that need escaping with a few compares; a block
// without any is stored at the cursor whole, a block with some is written
// run by run, each escape from a table. The tail of a text (and so most of a
// short one) goes eight bytes at a time while none of them needs escaping.
#include "escape.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define TJSON_X86 1
#endif

namespace tjson::detail {

namespace {

// Per byte: 0 copied as it is, 1 quotation mark or backslash, 2 a control
// character with a short escape, 3 one written as \u00xx.
constexpr std::array<std::uint8_t, 256> kKind = [] {
  std::array<std::uint8_t, 256> k{};
  for (int c = 0; c < 0x20; ++c) k[c] = 3;
  for (int c : {'\b', '\t', '\n', '\f', '\r'}) k[c] = 2;
  k['"'] = 1;
  k['\\'] = 1;
  return k;
}();

// Per byte: its escape, padded to eight bytes so it is stored in one go,
// and the escape's length (0 for a byte copied as it is).
struct EscapeTable {
  char text[256][8];
  std::uint8_t length[256];
};

constexpr EscapeTable kEscapes = [] {
  EscapeTable t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    if (kKind[c] == 0) continue;
    t.text[c][0] = '\\';
    char short_form = 0;
    switch (c) {
      case '"': short_form = '"'; break;
      case '\\': short_form = '\\'; break;
      case '\b': short_form = 'b'; break;
      case '\t': short_form = 't'; break;
      case '\n': short_form = 'n'; break;
      case '\f': short_form = 'f'; break;
      case '\r': short_form = 'r'; break;
      default: break;
    }
    if (short_form != 0) {
      t.text[c][1] = short_form;
      t.length[c] = 2;
    } else {
      t.text[c][1] = 'u';
      t.text[c][2] = '0';
      t.text[c][3] = '0';
      t.text[c][4] = hex[c >> 4];
      t.text[c][5] = hex[c & 15];
      t.length[c] = 6;
    }
  }
  return t;
}();

// The escapes of an escaped text escaped again: what a string literal
// becomes inside another string (\" as \\\", \n as \\n, \u0001 as \\u0001).
constexpr EscapeTable kTwice = [] {
  EscapeTable t{};
  for (int c = 0; c < 256; ++c) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kEscapes.length[c]; ++i) {
      const char e = kEscapes.text[c][i];
      if (e == '"' || e == '\\') t.text[c][n++] = '\\';
      t.text[c][n++] = e;
    }
    t.length[c] = static_cast<std::uint8_t>(n);
  }
  return t;
}();

inline char* put_escape(unsigned char c, char* d, const EscapeTable& t) {
  std::memcpy(d, t.text[c], 8);
  return d + t.length[c];
}

inline void count_byte(unsigned char c, EscapeCount& n) {
  switch (kKind[c]) {
    case 1: ++n.quote_or_backslash; break;
    case 2: ++n.short_control; break;
    case 3: ++n.long_control; break;
    default: break;
  }
}

char* escape_with(const char* p, std::size_t n, char* d, const EscapeTable& t) {
  for (const char* end = p + n; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (t.length[c] == 0)
      *d++ = static_cast<char>(c);
    else
      d = put_escape(c, d, t);
  }
  return d;
}

char* escape_scalar(const char* p, std::size_t n, char* d, bool twice) {
  return escape_with(p, n, d, twice ? kTwice : kEscapes);
}

EscapeCount count_scalar(const char* p, std::size_t n) {
  EscapeCount count;
  for (std::size_t i = 0; i < n; ++i) count_byte(static_cast<unsigned char>(p[i]), count);
  return count;
}

// The last bytes of a text, eight at a time where none needs escaping.
inline char* escape_tail(const char* p, const char* end, char* d, const EscapeTable& t) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!any_to_escape(w)) {
      std::memcpy(d, &w, 8);
      d += 8;
      p += 8;
      continue;
    }
    d = escape_with(p, 8, d, t);
    p += 8;
  }
  return escape_with(p, static_cast<std::size_t>(end - p), d, t);
}

inline void count_tail(const char* p, std::size_t n, EscapeCount& count) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (any_to_escape(w))
      for (std::size_t j = 0; j < 8; ++j) count_byte(static_cast<unsigned char>(p[i + j]), count);
  }
  for (; i < n; ++i) count_byte(static_cast<unsigned char>(p[i]), count);
}

#ifdef TJSON_X86

// The block loop, shared by both widths. `load`, `store` and `mask` work on
// one block of `W` bytes; `mask` gives a bit per byte that needs escaping.
// Each escape of a block is taken from its mask in turn: the bytes before it
// are stored from the text with one unaligned load (so at most two blocks
// are read ahead of the cursor), then the escape. No load waits for the
// previous escape, so a text dense with escapes does not wait on each one.
// The last bytes (fewer than two blocks) go eight at a time.
#define TJSON_ESCAPE_LOOP(W, Vec, load, store, mask)                                   \
  /* One block at `q` with `real` bytes of text and escape mask `m`. */                \
  auto block = [&](const char* q, unsigned m, unsigned real) TJSON_TARGET {            \
    unsigned pos = 0;                                                                  \
    while (m != 0) {                                                                   \
      const unsigned k = static_cast<unsigned>(__builtin_ctz(m));                     \
      store(d, load(q + pos));                                                         \
      d += k - pos;                                                                    \
      d = put_escape(static_cast<unsigned char>(q[k]), d, t);                          \
      pos = k + 1;                                                                     \
      m &= m - 1;                                                                      \
    }                                                                                  \
    store(d, load(q + pos));                                                           \
    d += real - pos;                                                                   \
  };                                                                                   \
  const char* end = p + n;                                                             \
  while (static_cast<std::size_t>(end - p) >= 2 * (W)) {                               \
    const Vec b = load(p);                                                             \
    const unsigned m = mask(b);                                                        \
    if (m == 0) {                                                                      \
      store(d, b);                                                                     \
      d += (W);                                                                        \
    } else {                                                                           \
      block(p, m, (W));                                                                \
    }                                                                                  \
    p += (W);                                                                          \
  }                                                                                    \
  return escape_tail(p, end, d, t);

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(char* d, __m128i b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b); }

// Quotation marks and backslashes; bytes below 0x20 (as max(b, 0x1f) == 0x1f).
inline unsigned quote_mask16(__m128i b) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')))));
}
inline unsigned control_mask16(__m128i b) {
  const __m128i limit = _mm_set1_epi8(0x1f);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(b, limit), limit)));
}
inline unsigned escape_mask16(__m128i b) { return quote_mask16(b) | control_mask16(b); }

#define TJSON_TARGET
char* escape_sse2(const char* p, std::size_t n, char* d, bool twice) {
  const EscapeTable& t = twice ? kTwice : kEscapes;
  TJSON_ESCAPE_LOOP(16, __m128i, load16, store16, escape_mask16)
}

EscapeCount count_sse2(const char* p, std::size_t n) {
  EscapeCount count;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i b = load16(p + i);
    count.quote_or_backslash += static_cast<std::size_t>(__builtin_popcount(quote_mask16(b)));
    for (unsigned m = control_mask16(b); m != 0; m &= m - 1)
      count_byte(static_cast<unsigned char>(p[i + static_cast<unsigned>(__builtin_ctz(m))]), count);
  }
  count_tail(p + i, n - i, count);
  return count;
}

#define TJSON_AVX2 __attribute__((target("avx2,bmi,popcnt")))

TJSON_AVX2 inline __m256i load32(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
TJSON_AVX2 inline void store32(char* d, __m256i b) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), b); }
TJSON_AVX2 inline unsigned quote_mask32(__m256i b) {
  return static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\')))));
}
TJSON_AVX2 inline unsigned control_mask32(__m256i b) {
  const __m256i limit = _mm256_set1_epi8(0x1f);
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(b, limit), limit)));
}
TJSON_AVX2 inline unsigned escape_mask32(__m256i b) { return quote_mask32(b) | control_mask32(b); }

#undef TJSON_TARGET
#define TJSON_TARGET __attribute__((target("avx2,bmi,popcnt"), always_inline))
TJSON_AVX2 char* escape_avx2(const char* p, std::size_t n, char* d, bool twice) {
  const EscapeTable& t = twice ? kTwice : kEscapes;
  TJSON_ESCAPE_LOOP(32, __m256i, load32, store32, escape_mask32)
}

TJSON_AVX2 EscapeCount count_avx2(const char* p, std::size_t n) {
  EscapeCount count;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i b = load32(p + i);
    count.quote_or_backslash += static_cast<std::size_t>(__builtin_popcount(quote_mask32(b)));
    for (unsigned m = control_mask32(b); m != 0; m &= m - 1)
      count_byte(static_cast<unsigned char>(p[i + static_cast<unsigned>(__builtin_ctz(m))]), count);
  }
  count_tail(p + i, n - i, count);
  return count;
}

#undef TJSON_TARGET
#undef TJSON_ESCAPE_LOOP

constexpr EscapeKernel kAvx2{"avx2", escape_avx2, count_avx2};
constexpr EscapeKernel kSse2{"sse2", escape_sse2, count_sse2};
#endif

constexpr EscapeKernel kScalar{"scalar", escape_scalar, count_scalar};

struct Kernels {
  EscapeKernel list[3];
  std::size_t size = 0;
};

const Kernels& kernels() {
  // What the processor can do, read once.
  static const Kernels k = [] {
    Kernels all{};
#ifdef TJSON_X86
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt"))
      all.list[all.size++] = kAvx2;
    all.list[all.size++] = kSse2;
#endif
    all.list[all.size++] = kScalar;
    return all;
  }();
  return k;
}

}  // namespace

char* escape_into(const char* p, std::size_t n, char* d) {
  static const auto kernel = kernels().list[0].escape_into;
  return kernel(p, n, d, false);
}

char* escape_twice_into(const char* p, std::size_t n, char* d) {
  static const auto kernel = kernels().list[0].escape_into;
  return kernel(p, n, d, true);
}

EscapeCount count_escapes(const char* p, std::size_t n) {
  static const auto kernel = kernels().list[0].count_escapes;
  return kernel(p, n);
}

EscapeKernels escape_kernels() { return {kernels().list, kernels().size}; }

}  // namespace tjson::detail
