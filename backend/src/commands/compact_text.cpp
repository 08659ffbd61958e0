#include "commands/compact_text.hpp"

#include "brindle/bits.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TESSARY_COMPACT_X86 1
#endif

namespace backend::analysis {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Kept bytes are gathered here and handed to the output a chunk at a time.
constexpr std::size_t kChunk = 16 * 1024;
// A block (64 bytes) or a block and an escape byte by byte, each byte escaped
// as string content (at most six), and 16-byte stores past the end.
constexpr std::size_t kSlack = 6 * (64 + 12) + 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of the escape at `p` (a backslash) when the JSON value writer
// writes it so itself, else 0. `end` bounds the text.
std::size_t writers_own_escape(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1') || !is_lower_hex(p[5])) return 0;
  const int code = (p[4] - '0') * 16 + (p[5] <= '9' ? p[5] - '0' : p[5] - 'a' + 10);
  // Those with a short form are written short.
  if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return 0;
  return 6;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at `p`, or -1.
long hex4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hex_digit(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes a quotation mark, a backslash or a control character escaped, as
// the value's writer (and tjson's escaper) write it: \" \\ \b \f \n \r \t, else
// \u00xx in lower-case hex.
void put_escaped(unsigned c, char*& d) {
  static const char hex[] = "0123456789abcdef";
  *d++ = '\\';
  switch (c) {
    case '"': *d++ = '"'; break;
    case '\\': *d++ = '\\'; break;
    case '\b': *d++ = 'b'; break;
    case '\t': *d++ = 't'; break;
    case '\n': *d++ = 'n'; break;
    case '\f': *d++ = 'f'; break;
    case '\r': *d++ = 'r'; break;
    default:
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = hex[c >> 4];
      *d++ = hex[c & 15];
  }
}

// Writes the escape at `p` (a backslash) as the value's writer writes the
// character it stands for: as UTF-8, or escaped again when it is a quote, a
// backslash or a control character. Answers the bytes of the escape read (0
// for one that is not valid); at most as many are written.
std::size_t rewrite_escape(const char* p, const char* end, char*& d) {
  if (end - p < 2) return 0;
  if (p[1] == '/') {
    *d++ = '/';
    return 2;
  }
  long code = hex4(p, end);
  if (code < 0) return 0;
  std::size_t used = 6;
  if (code >= 0xD800 && code <= 0xDBFF) {
    const long low = hex4(p + 6, end);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    used = 12;
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    return 0;
  }
  if (code < 0x20 || code == '"' || code == '\\') {
    put_escaped(static_cast<unsigned>(code), d);
  } else if (code < 0x80) {
    *d++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *d++ = static_cast<char>(0xC0 | (code >> 6));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (code >> 12));
    *d++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (code >> 18));
    *d++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return used;
}

class Compactor {
 public:
  Compactor(std::string& out, tjson::WriteAs as, Escapes escapes, CompactKernel kernel)
      : out_(out), quoted_(as == tjson::WriteAs::String), writers_(escapes == Escapes::Writers), kernel_(kernel) {}

  bool run(std::string_view text);

 private:
  // Byte by byte from `p` until at least `to`; the end of an escape may take
  // it a little further. Answers where it stopped, or nullptr for an escape
  // that is not the writer's own.
  const char* bytes(const char* p, const char* to, const char* end) {
    while (p < to) {
      const auto c = static_cast<unsigned char>(*p);
      if (in_string_) {
        if (c == '\\') {
          std::size_t n = 2;
          if (writers_) {
            n = writers_own_escape(p, end);
            if (n == 0) {
              char raw[16];
              char* r = raw;
              n = rewrite_escape(p, end, r);
              if (n == 0) return nullptr;
              put(raw, static_cast<std::size_t>(r - raw));
              p += n;
              continue;
            }
          } else if (end - p < 2) {
            n = 1;
          }
          put(p, n);
          p += n;
          continue;
        }
        if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (is_space(c)) {
        ++p;
        continue;
      }
      put_byte(c);
      ++p;
    }
    return p;
  }

  // One kept byte, escaped as string content when the text is written as a
  // string.
  void put_byte(unsigned char c) {
    if (!quoted_ || (c >= 0x20 && c != '"' && c != '\\'))
      *d_++ = static_cast<char>(c);
    else
      put_escaped(c, d_);
  }
  void put(const char* s, std::size_t n) {
    if (!quoted_) {
      std::memcpy(d_, s, n);
      d_ += n;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) put_byte(static_cast<unsigned char>(s[i]));
  }

#ifdef TESSARY_COMPACT_X86
  const char* blocks_avx2(const char* p, const char* end);
  void spread(const char* p, std::uint64_t keep, std::uint64_t escape);
  const char* blocks_avx512(const char* p, const char* end);
#endif

  // The buffer holds the output as it goes to `out` (escaped already when
  // the text is written as a string).
  void flush() {
    const auto n = static_cast<std::size_t>(d_ - buf_);
    if (out_.capacity() - out_.size() < n) tjson::reserve_more(out_, n);
    out_.append(buf_, n);
    d_ = buf_;
  }
  bool full() const { return d_ >= buf_ + kChunk; }

  std::string& out_;
  bool quoted_;
  bool writers_;
  CompactKernel kernel_;
  bool in_string_ = false;
  char buf_[kChunk + kSlack];
  char* d_ = buf_;
};

#ifdef TESSARY_COMPACT_X86

// For each set of kept bytes among eight, the shuffle that packs them to the front.
struct PackTable {
  alignas(16) std::uint8_t index[256][8];
};

constexpr PackTable kPack = [] {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
      if (m & (1 << i)) t.index[m][n++] = static_cast<std::uint8_t>(i);
    for (; n < 8; ++n) t.index[m][n] = 0x80;
  }
  return t;
}();

// For each set of bytes among eight that are escaped as string content (a
// quotation mark or a backslash: each gets a backslash before it), the
// shuffle that spreads the eight to make room, and the backslashes to put in.
struct SpreadTable {
  alignas(16) std::uint8_t index[256][16];
  alignas(16) char slash[256][16];
};

constexpr SpreadTable kSpread = [] {
  SpreadTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1 << i)) {
        t.slash[m][n] = '\\';
        t.index[m][n++] = 0x80;
      }
      t.index[m][n++] = static_cast<std::uint8_t>(i);
    }
    for (; n < 16; ++n) t.index[m][n] = 0x80;
  }
  return t;
}();

#define TESSARY_AVX2 __attribute__((target("avx2,bmi,popcnt")))

TESSARY_AVX2 inline std::uint64_t eq_mask(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, v)));
  const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, v)));
  return a | (std::uint64_t{b} << 32);
}

TESSARY_AVX2 const char* Compactor::blocks_avx2(const char* p, const char* end) {
  while (end - p >= 64) {
    if (full()) flush();
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    std::uint64_t quotes = eq_mask(lo, hi, '"');
    const std::uint64_t all_quotes = quotes;
    const std::uint64_t backslash = eq_mask(lo, hi, '\\');
    if (backslash != 0) {
      // The bytes escaped: each after an odd run of backslashes (a block
      // never starts inside an escape). Their quotes end no string.
      constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
      const std::uint64_t code = (((backslash << 1) | kOdd) - backslash) ^ kOdd;
      const std::uint64_t escaped = code ^ backslash;
      // An escape cut by the block's end, or one the writer writes another
      // way (or not valid), is taken byte by byte.
      if (((code & backslash) >> 63) != 0 ||
          (writers_ && (escaped & ~(all_quotes | backslash | eq_mask(lo, hi, 'b') | eq_mask(lo, hi, 'f') |
                                    eq_mask(lo, hi, 'n') | eq_mask(lo, hi, 'r') | eq_mask(lo, hi, 't'))) != 0)) {
        p = bytes(p, p + 64, end);
        if (p == nullptr) return nullptr;
        continue;
      }
      quotes &= ~escaped;
    }
    const std::uint64_t space =
        eq_mask(lo, hi, ' ') | eq_mask(lo, hi, '\n') | eq_mask(lo, hi, '\t') | eq_mask(lo, hi, '\r');
    // Inside a string: an odd number of quotes up to here (the opening quote
    // counts in, the closing one out; neither is white space).
    const std::uint64_t inside = brindle::prefix_xor(quotes) ^ (in_string_ ? ~std::uint64_t{0} : 0);
    const std::uint64_t keep = ~(space & ~inside);
    if (quoted_) {
      // Written as a string: quotation marks and backslashes kept get a
      // backslash before them; a control character kept (not JSON, or white
      // space inside a string) takes the block byte by byte.
      const __m256i limit = _mm256_set1_epi8(0x1f);
      const auto clo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(lo, limit), limit)));
      const auto chi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(hi, limit), limit)));
      if (((clo | (std::uint64_t{chi} << 32)) & keep) != 0) {
        p = bytes(p, p + 64, end);
        if (p == nullptr) return nullptr;
        continue;
      }
      in_string_ = (inside >> 63) != 0;
      const std::uint64_t escape = (all_quotes | backslash) & keep;
      if (escape != 0) {
        spread(p, keep, escape);
        p += 64;
        continue;
      }
    }
    in_string_ = (inside >> 63) != 0;
    if (keep == ~std::uint64_t{0}) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d_), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d_ + 32), hi);
      d_ += 64;
    } else {
      char* d = d_;
      for (int g = 0; g < 8; ++g) {
        const auto m = static_cast<std::uint8_t>(keep >> (8 * g));
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * g));
        const __m128i shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[m]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, shuffle));
        d += __builtin_popcount(m);
      }
      d_ = d;
    }
    p += 64;
  }
  return p;
}

// The kept bytes of a block of 64 at `p`, those in `escape` with a
// backslash before each: eight at a time, packed, then spread.
TESSARY_AVX2 void Compactor::spread(const char* p, std::uint64_t keep, std::uint64_t escape) {
  char* d = d_;  // kept in a register: stores through it may alias the object
  for (int g = 0; g < 8; ++g) {
    const auto m = static_cast<std::uint8_t>(keep >> (8 * g));
    const auto e = static_cast<std::uint8_t>(escape >> (8 * g));
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * g));
    const __m128i packed =
        _mm_shuffle_epi8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.index[m])));
    if (e == 0) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), packed);
      d += __builtin_popcount(m);
      continue;
    }
    // Where the escaped bytes lie once packed (the lanes past the kept
    // ones are zero).
    const auto at = static_cast<std::uint8_t>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(packed, _mm_set1_epi8('"')), _mm_cmpeq_epi8(packed, _mm_set1_epi8('\\')))));
    const __m128i spread = _mm_or_si128(
        _mm_shuffle_epi8(packed, _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.index[at]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.slash[at])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), spread);
    d += __builtin_popcount(m) + __builtin_popcount(e);
  }
  d_ = d;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("popcnt");
  return yes;
}

#define TESSARY_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))

TESSARY_AVX512 inline std::uint64_t eq_mask512(__m512i v, char c) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

// The same blocks as blocks_avx2, the kept bytes of each packed by one
// compress; written as a string, each half block's kept bytes are spread
// by one expand with backslashes in the gaps.
TESSARY_AVX512 const char* Compactor::blocks_avx512(const char* p, const char* end) {
  // White space by its low four bits: the byte itself when it is space, tab,
  // line feed or carriage return (no byte of 0x80 or more matches: the
  // shuffle gives 0 for those).
  static constexpr std::uint64_t kSpaceOf[2] = {0x20, 0x00000d00000a0900ull};
  const __m512i space_of = _mm512_setr_epi64(kSpaceOf[0], kSpaceOf[1], kSpaceOf[0], kSpaceOf[1], kSpaceOf[0],
                                             kSpaceOf[1], kSpaceOf[0], kSpaceOf[1]);
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i slash = _mm512_set1_epi8('\\');
  char* d = d_;  // kept in a register; d_ is brought up to date before bytes() and flush()
  while (end - p >= 64) {
    if (d >= buf_ + kChunk) {
      d_ = d;
      flush();
      d = d_;
    }
    const __m512i v = _mm512_loadu_si512(p);
    const std::uint64_t all_quotes = _mm512_cmpeq_epi8_mask(v, quote);
    std::uint64_t quotes = all_quotes;
    const std::uint64_t backslash = _mm512_cmpeq_epi8_mask(v, slash);
    if (backslash != 0) {
      constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
      const std::uint64_t code = (((backslash << 1) | kOdd) - backslash) ^ kOdd;
      const std::uint64_t escaped = code ^ backslash;
      if (((code & backslash) >> 63) != 0 ||
          (writers_ && (escaped & ~(all_quotes | backslash | eq_mask512(v, 'b') | eq_mask512(v, 'f') |
                                    eq_mask512(v, 'n') | eq_mask512(v, 'r') | eq_mask512(v, 't'))) != 0)) {
        d_ = d;
        p = bytes(p, p + 64, end);
        d = d_;
        if (p == nullptr) return nullptr;
        continue;
      }
      quotes &= ~escaped;
    }
    const std::uint64_t space = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(space_of, v), v);
    const std::uint64_t inside = brindle::prefix_xor(quotes) ^ (in_string_ ? ~std::uint64_t{0} : 0);
    const std::uint64_t keep = ~(space & ~inside);
    if (quoted_) {
      if ((_mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1f)) & keep) != 0) {
        d_ = d;
        p = bytes(p, p + 64, end);
        d = d_;
        if (p == nullptr) return nullptr;
        continue;
      }
      in_string_ = (inside >> 63) != 0;
      const std::uint64_t escape = (all_quotes | backslash) & keep;
      if (escape != 0) {
        for (const std::uint64_t half : {std::uint64_t{0xFFFFFFFF}, ~std::uint64_t{0xFFFFFFFF}}) {
          const std::uint64_t k = keep & half;
          const std::uint64_t e = escape & half;
          const __m512i packed = _mm512_maskz_compress_epi8(k, v);
          if (e == 0) {
            _mm512_storeu_si512(d, packed);
            d += _mm_popcnt_u64(k);
            continue;
          }
          // Each kept byte takes one place, an escaped one two (the
          // backslash first): of those places, the ones the bytes go to.
          constexpr std::uint64_t kEven = 0x5555555555555555ull;
          const std::uint64_t at = _pext_u64(e, k);
          const std::uint64_t to = _pext_u64(~kEven, _pdep_u64(at, kEven) | ~kEven);
          _mm512_storeu_si512(d, _mm512_mask_expand_epi8(slash, to, packed));
          d += _mm_popcnt_u64(k) + _mm_popcnt_u64(e);
        }
        p += 64;
        continue;
      }
    }
    in_string_ = (inside >> 63) != 0;
    // Packed in a register and stored whole (the buffer has room past its
    // end): no slower here than a compressing store, and much faster where
    // that store is slow.
    _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(keep, v));
    d += _mm_popcnt_u64(keep);
    p += 64;
  }
  d_ = d;
  return p;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                          __builtin_cpu_supports("popcnt");
  return yes;
}

#endif

bool Compactor::run(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#ifdef TESSARY_COMPACT_X86
  if (kernel_ != CompactKernel::Bytes) {
    p = kernel_ == CompactKernel::Avx512 ? blocks_avx512(p, end) : blocks_avx2(p, end);
    if (p == nullptr) {
      flush();
      return false;
    }
  }
#endif
  while (p < end) {
    if (full()) flush();
    const char* to = end - p > 64 ? p + 64 : end;
    p = bytes(p, to, end);
    if (p == nullptr) {
      flush();
      return false;
    }
  }
  flush();
  return true;
}

}  // namespace

const std::vector<CompactKernel>& compact_kernels() {
  static const std::vector<CompactKernel> kernels = [] {
    std::vector<CompactKernel> k{CompactKernel::Bytes};
#ifdef TESSARY_COMPACT_X86
    if (has_avx2()) k.push_back(CompactKernel::Avx2);
    if (has_avx512()) k.push_back(CompactKernel::Avx512);
#endif
    return k;
  }();
  return kernels;
}

bool append_compact(std::string& out, std::string_view text, tjson::WriteAs as, Escapes escapes,
                    CompactKernel kernel) {
  Compactor c(out, as, escapes, kernel);
  return c.run(text);
}

bool append_compact(std::string& out, std::string_view text, tjson::WriteAs as, Escapes escapes) {
  static const CompactKernel fastest = compact_kernels().back();
  return append_compact(out, text, as, escapes, fastest);
}

std::size_t compact_length(std::string_view text) {
  std::size_t n = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c == '\\') {
        n += i + 1 < text.size() ? 2 : 1;
        ++i;
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (is_space(c)) {
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace backend::analysis
