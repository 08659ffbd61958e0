// parse_document builds its table with the structural parse at the end of
// this file: 64-byte blocks classified into bit masks (AVX-512, AVX2, SSE2 or
// plain loops), turned into token offsets, then walked with the container
// stack. The same scan checks JSON Lines records. A text it rejects is read
// again by the byte-at-a-time parser in the middle of the file, which tells
// the exact error and position; that parser also checks single records.
#include "brindle/parse.hpp"

#include "brindle/bits.hpp"
#include "brindle/jsonl.hpp"
#include "tjson/value.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <bit>

// BRINDLE_NO_SIMD builds the plain byte-loop forms (those of processors
// without SSE2), so that they can be tested on any machine.
#if defined(__SSE2__) && !defined(BRINDLE_NO_SIMD)
#include <emmintrin.h>
#define BRINDLE_SSE2 1
#endif
#include "x86_intrinsics.hpp"
#if BRINDLE_X86_INTRINSICS && BRINDLE_SSE2
#define BRINDLE_AVX2 1
#endif

namespace brindle {

// ---------------------------------------------------------------- names

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::String: return "string";
    case ValueType::Number: return "number";
    case ValueType::Boolean: return "boolean";
    case ValueType::Null: return "null";
    case ValueType::Object: return "object";
    case ValueType::Array: return "array";
  }
  return "null";
}

std::string_view format_name(DocFormat f) {
  switch (f) {
    case DocFormat::Json: return "json";
    case DocFormat::Jsonl: return "jsonl";
    case DocFormat::Ndjson: return "ndjson";
  }
  return "json";
}

DocFormat detect_format(std::string_view name) {
  auto ends_with_folded = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  if (ends_with_folded(".ndjson")) return DocFormat::Ndjson;
  if (ends_with_folded(".jsonl")) return DocFormat::Jsonl;
  return DocFormat::Json;
}

void write_json(std::string& out, const ParseError& e) {
  out += "{\"message\":";
  tjson::append_json_string(out, e.message);
  out += ",\"line\":";
  out += std::to_string(e.line);
  out += ",\"column\":";
  out += std::to_string(e.column);
  out += ",\"byte_offset\":";
  out += std::to_string(e.byte_offset);
  out += '}';
}

// ---------------------------------------------------------------- line index

OffsetList line_starts(std::string_view text) {
  OffsetList out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.prepare(detail::estimate_table(text).lines);
  std::uint32_t* dst = out.extend(0, 64);
  std::size_t count = 0;
  [[maybe_unused]] std::size_t cap = out.capacity();
  dst[count++] = 0;
  std::size_t i = 0;
#if BRINDLE_SSE2
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 64 <= n; i += 64) {
    auto bits = [&](std::size_t at) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, lf))));
    };
    std::uint64_t m = bits(i) | bits(i + 16) << 16 | bits(i + 32) << 32 | bits(i + 48) << 48;
    if (!m) continue;
    if (cap - count < 64) {
      dst = out.extend(count, 64);
      cap = out.capacity();
    }
    do {
      dst[count++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctzll(m)) + 1);
      m &= m - 1;
    } while (m);
  }
#endif
  out.resize_uninitialized(count);
  for (; i < n; ++i)
    if (p[i] == '\n') out.push_back(static_cast<std::uint32_t>(i + 1));
  return out;
}

// ---------------------------------------------------------------- parser

namespace {

#if defined(__GNUC__)
#define BRINDLE_LIKELY(x) __builtin_expect(!!(x), 1)
#define BRINDLE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define BRINDLE_NOINLINE __attribute__((noinline, cold))
#define BRINDLE_OUTLINE __attribute__((noinline))
#define BRINDLE_INLINE inline __attribute__((always_inline))
#define BRINDLE_INLINE_LAMBDA __attribute__((always_inline))
#else
#define BRINDLE_LIKELY(x) (x)
#define BRINDLE_UNLIKELY(x) (x)
#define BRINDLE_NOINLINE
#define BRINDLE_OUTLINE
#define BRINDLE_INLINE inline
#define BRINDLE_INLINE_LAMBDA
#endif

// An open container below the innermost one.
using Frame = detail::ParseFrame;

BRINDLE_INLINE bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

BRINDLE_INLINE std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr std::uint32_t word(const char (&s)[5]) {
  // Little-endian load of four characters.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The byte-at-a-time parser: it builds no table. With kReport it gathers the
// line starts and tells the first error with its message and position (the
// structural parse below only tells whether a text is valid); without, it
// only tells whether the text parses.
template <bool kReport>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}
  // With the container stack kept in `stack`.
  Parser(std::string_view text, PodList<detail::ParseFrame>& stack) : Parser(text) { stack_ = &stack; }

  // The first error, or nullopt when the text is one valid JSON value.
  std::optional<ParseError> run();

 private:
  // ---- line starts. The read position is a local of run() and passed by
  // value, so that it stays in a register across the hot loop.
  BRINDLE_NOINLINE void grow_lines() {
    lines_ = line_list_.extend(line_count_, 64);
    line_cap_ = line_list_.capacity();
  }
  BRINDLE_INLINE void add_line_start(std::size_t at) {
    if constexpr (!kReport) return;
    if (BRINDLE_UNLIKELY(line_count_ == line_cap_)) grow_lines();
    lines_[line_count_++] = static_cast<std::uint32_t>(at);
  }

  // ---- whitespace; each returns the position of the first byte after it
  BRINDLE_INLINE std::size_t skip_ws(std::size_t pos) {
    if (BRINDLE_LIKELY(pos < n_)) {
      if (BRINDLE_LIKELY(p_[pos] > ' ')) return pos;
      // A single space, as after the colon of pretty-printed text.
      if (p_[pos] == ' ' && pos + 1 < n_ && p_[pos + 1] > ' ') return pos + 1;
#if BRINDLE_SSE2
      // A line break and indentation within 16 bytes.
      if (pos + 16 <= n_) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos));
        __m128i is_lf = _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'));
        __m128i ws = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\t'))),
            _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\r')), is_lf));
        unsigned non_ws = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
        if (BRINDLE_LIKELY(non_ws)) {
          unsigned stop = static_cast<unsigned>(__builtin_ctz(non_ws));
          unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(is_lf)) & ((1u << stop) - 1u);
          while (lfs) {
            add_line_start(pos + static_cast<unsigned>(__builtin_ctz(lfs)) + 1);
            lfs &= lfs - 1;
          }
          return pos + stop;
        }
      }
#endif
    }
    return skip_ws_slow(pos);
  }
  BRINDLE_NOINLINE std::size_t skip_ws_slow(std::size_t pos);

  // ---- scanners: the position after the token, or 0 after recording the
  // error (a token never ends at offset 0)
  BRINDLE_INLINE std::size_t scan_string(std::size_t q);  // p_[q] is the opening quote
  BRINDLE_INLINE std::size_t scan_number(std::size_t at);  // p_[at] is '-' or a digit
  BRINDLE_INLINE std::size_t digit_run(std::size_t i) const;

  BRINDLE_NOINLINE void fail(const char* message, std::size_t at) { fail(std::string(message), at); }
  BRINDLE_NOINLINE void fail(std::string message, std::size_t at);
  BRINDLE_NOINLINE void fail_literal(unsigned char c, std::size_t at);
  BRINDLE_NOINLINE void fail_character(unsigned char c, std::size_t at);

  const unsigned char* p_;
  std::size_t n_;

  OffsetList line_list_;
  PodList<detail::ParseFrame>* stack_ = nullptr;
  std::uint32_t* lines_ = nullptr;
  std::size_t line_count_ = 0;
  std::size_t line_cap_ = 0;

  ParseError error_;
};

template <bool kReport>
std::size_t Parser<kReport>::skip_ws_slow(std::size_t pos) {
#if BRINDLE_SSE2
  const __m128i sp = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (pos + 16 <= n_) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos));
    __m128i is_lf = _mm_cmpeq_epi8(b, lf);
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, sp), _mm_cmpeq_epi8(b, tab)),
                              _mm_or_si128(_mm_cmpeq_epi8(b, cr), is_lf));
    unsigned non_ws = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(is_lf));
    unsigned stop = non_ws ? static_cast<unsigned>(__builtin_ctz(non_ws)) : 16u;
    lfs &= (1u << stop) - 1u;
    while (lfs) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(lfs));
      add_line_start(pos + i + 1);
      lfs &= lfs - 1;
    }
    pos += stop;
    if (stop < 16) return pos;
  }
#endif
  while (pos < n_) {
    unsigned char c = p_[pos];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos;
    } else if (c == '\n') {
      ++pos;
      add_line_start(pos);
    } else {
      break;
    }
  }
  return pos;
}

template <bool kReport>
BRINDLE_INLINE std::size_t Parser<kReport>::scan_string(const std::size_t q) {
  std::size_t i = q + 1;
#if BRINDLE_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  // Quote, backslash and control-byte masks of 16 bytes.
  auto special = [&](std::size_t at, unsigned& quotes) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at));
    quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, quote)));
    return quotes | static_cast<unsigned>(_mm_movemask_epi8(
                        _mm_or_si128(_mm_cmpeq_epi8(b, bslash), _mm_cmpeq_epi8(_mm_max_epu8(b, ctl), ctl))));
  };
  for (;;) {
    if (BRINDLE_LIKELY(i + 32 <= n_)) {
      // 32 bytes per step: most names and values end within one.
      unsigned q0, q1;
      std::uint64_t mask = special(i, q0) | static_cast<std::uint64_t>(special(i + 16, q1)) << 16;
      std::uint64_t quotes = q0 | static_cast<std::uint64_t>(q1) << 16;
      if (!mask) {
        i += 32;
        continue;
      }
      // The first special byte is the closing quote: the common case.
      if (BRINDLE_LIKELY(quotes & mask & (0u - mask))) return i + static_cast<unsigned>(__builtin_ctzll(mask)) + 1;
      i += static_cast<unsigned>(__builtin_ctzll(mask));
    } else if (i + 16 <= n_) {
      unsigned quotes;
      unsigned mask = special(i, quotes);
      if (!mask) {
        i += 16;
        continue;
      }
      if (quotes & mask & (0u - mask)) return i + static_cast<unsigned>(__builtin_ctz(mask)) + 1;
      i += static_cast<unsigned>(__builtin_ctz(mask));
    } else {
      while (i < n_) {
        unsigned char c = p_[i];
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i >= n_) {
        fail("unterminated string", q);
        return 0;
      }
    }
    unsigned char c = p_[i];
    if (BRINDLE_LIKELY(c == '"')) return i + 1;
    if (c == '\\') {
      if (BRINDLE_UNLIKELY(i + 1 >= n_)) {
        fail("unterminated escape in string", q);
        return 0;
      }
      i += 2;
      continue;
    }
    fail("control character must be escaped in string", i);
    return 0;
  }
#else
  for (;;) {
    if (i >= n_) {
      fail("unterminated string", q);
      return 0;
    }
    unsigned char c = p_[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= n_) {
        fail("unterminated escape in string", q);
        return 0;
      }
      i += 2;
      continue;
    }
    if (c < 0x20) {
      fail("control character must be escaped in string", i);
      return 0;
    }
    ++i;
  }
#endif
}

// Number of ASCII digits starting at `i`.
template <bool kReport>
BRINDLE_INLINE std::size_t Parser<kReport>::digit_run(std::size_t i) const {
  const std::size_t from = i;
#if BRINDLE_SSE2
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  while (i + 16 <= n_) {
    __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i)), zero);
    unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)));
    unsigned run = static_cast<unsigned>(__builtin_ctz(~digits));  // bit 16 is always clear
    i += run;
    if (BRINDLE_LIKELY(run < 16)) return i - from;
  }
#endif
  while (i < n_ && is_digit(p_[i])) ++i;
  return i - from;
}

template <bool kReport>
BRINDLE_INLINE std::size_t Parser<kReport>::scan_number(const std::size_t at) {
  std::size_t i = at;
  if (p_[i] == '-') ++i;
  if (BRINDLE_UNLIKELY(i >= n_ || !is_digit(p_[i]))) {
    fail("invalid number", at);
    return 0;
  }
  // After a leading 0 the integer part ends.
  i += p_[i] == '0' ? 1 : digit_run(i);
  if (i < n_ && p_[i] == '.') {
    ++i;
    std::size_t run = digit_run(i);
    if (BRINDLE_UNLIKELY(run == 0)) {
      fail("invalid number: expected digit after '.'", i);
      return 0;
    }
    i += run;
  }
  if (i < n_ && (p_[i] | 0x20) == 'e') {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    std::size_t run = digit_run(i);
    if (BRINDLE_UNLIKELY(run == 0)) {
      fail("invalid number: expected digit in exponent", i);
      return 0;
    }
    i += run;
  }
  return i;
}

template <bool kReport>
void Parser<kReport>::fail(std::string message, std::size_t at) {
  if constexpr (!kReport) return;
  // Line = number of line starts at or below `at` (the first is 0).
  const std::uint32_t* begin = lines_;
  const std::uint32_t* it = std::upper_bound(begin, begin + line_count_, static_cast<std::uint32_t>(at));
  auto line = static_cast<std::size_t>(it - begin);
  error_.message = std::move(message);
  error_.line = static_cast<std::uint32_t>(line);
  error_.column = static_cast<std::uint32_t>(at - begin[line - 1] + 1);
  error_.byte_offset = at;
}

template <bool kReport>
void Parser<kReport>::fail_literal(unsigned char c, std::size_t at) {
  const char* lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
  fail(std::string("invalid literal, expected `") + lit + "`", at);
}

template <bool kReport>
void Parser<kReport>::fail_character(unsigned char c, std::size_t at) {
  // The byte shown as the character with that code point, in UTF-8.
  std::string msg = "unexpected character `";
  if (c < 0x80) {
    msg += static_cast<char>(c);
  } else {
    msg += static_cast<char>(0xC0 | (c >> 6));
    msg += static_cast<char>(0x80 | (c & 0x3F));
  }
  msg += '`';
  fail(std::move(msg), at);
}

template <bool kReport>
std::optional<ParseError> Parser<kReport>::run() {
  if constexpr (kReport) {
    line_list_.expect(detail::estimate_table({reinterpret_cast<const char*>(p_), n_}).lines);
    lines_ = line_list_.extend(0, 64);
    line_cap_ = line_list_.capacity();
    lines_[line_count_++] = 0;
  }

  // The innermost open container lives in these locals; the ones around it
  // are in `frames`. `depth` is the number of open containers.
  PodList<Frame> own_stack;
  PodList<Frame>& stack = stack_ ? *stack_ : own_stack;
  stack.reserve(64);
  Frame* frames = stack.data();
  std::size_t frame_count = 0;
  std::uint32_t cur_count = 0;
  bool cur_object = false;
  std::uint32_t depth = 0;

  std::size_t pos = 0;
  unsigned char c;

  pos = skip_ws(pos);
  if (pos >= n_) {
    fail("empty input", pos);
    goto failed;
  }

value:
  // One value of the innermost container (or the root).
  pos = skip_ws(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) {
    fail("unexpected end of input", pos);
    goto failed;
  }
  c = p_[pos];
  switch (c) {
    case '"':
      pos = scan_string(pos);
      if (BRINDLE_UNLIKELY(!pos)) goto failed;
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      pos = scan_number(pos);
      if (BRINDLE_UNLIKELY(!pos)) goto failed;
      break;
    case '{':
    case '[': {
      ++pos;
      if (depth > 0) {
        if (BRINDLE_UNLIKELY(frame_count == stack.capacity())) {
          stack.resize_uninitialized(frame_count);
          stack.reserve(frame_count * 2);
          frames = stack.data();
        }
        // The frame keeps whether the container is an object.
        frames[frame_count++] = Frame{std::uint32_t{cur_object}, cur_count};
      }
      cur_count = 0;
      cur_object = c == '{';
      ++depth;
      goto container_start;
    }
    case 't':
      if (BRINDLE_UNLIKELY(n_ - pos < 4 || load32(p_ + pos) != word("true"))) {
        fail_literal(c, pos);
        goto failed;
      }
      pos += 4;
      break;
    case 'f':
      if (BRINDLE_UNLIKELY(n_ - pos < 5 || load32(p_ + pos + 1) != word("alse"))) {
        fail_literal(c, pos);
        goto failed;
      }
      pos += 5;
      break;
    case 'n':
      if (BRINDLE_UNLIKELY(n_ - pos < 4 || load32(p_ + pos) != word("null"))) {
        fail_literal(c, pos);
        goto failed;
      }
      pos += 4;
      break;
    default:
      fail_character(c, pos);
      goto failed;
  }
after_value:
  // A value of the innermost container is complete: `,` or its bracket.
  if (BRINDLE_UNLIKELY(depth == 0)) goto done;
  pos = skip_ws(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) {
    fail("unexpected end of input inside container", pos);
    goto failed;
  }
  c = p_[pos];
  if (BRINDLE_LIKELY(c == ',')) {
    pos = skip_ws(pos + 1);
    goto next_member;
  }
  if (BRINDLE_LIKELY(c == (cur_object ? '}' : ']'))) goto close;
  fail(cur_object ? "expected `,` or `}`" : "expected `,` or `]`", pos);
  goto failed;

container_start:
  // Just after an opening bracket: the closing one, or the first member.
  pos = skip_ws(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) {
    fail("unexpected end of input inside container", pos);
    goto failed;
  }
  if (p_[pos] == (cur_object ? '}' : ']')) goto close;

next_member:
  if (!cur_object) {
    ++cur_count;
    goto value;
  }
  if (BRINDLE_UNLIKELY(pos >= n_)) {
    fail("expected object key", pos);
    goto failed;
  }
  if (BRINDLE_UNLIKELY(p_[pos] != '"')) {
    fail("expected string key", pos);
    goto failed;
  }
  {
    pos = scan_string(pos);
    if (BRINDLE_UNLIKELY(!pos)) goto failed;
    // Compact text has the colon right after the name.
    if (BRINDLE_UNLIKELY(pos >= n_ || p_[pos] != ':')) {
      pos = skip_ws(pos);
      if (BRINDLE_UNLIKELY(pos >= n_ || p_[pos] != ':')) {
        fail("expected `:` after object key", pos);
        goto failed;
      }
    }
    ++pos;
    ++cur_count;
    goto value;
  }

close: {
  ++pos;
  --depth;
  if (frame_count > 0) {
    const Frame& f = frames[--frame_count];
    cur_count = f.count;
    cur_object = f.id != 0;
  }
  goto after_value;
}

done:
  pos = skip_ws(pos);
  if (pos != n_) {
    fail("trailing characters after top-level value", pos);
    goto failed;
  }
  return std::nullopt;

failed:
  return std::move(error_);
}

}  // namespace

// ---------------------------------------------------------------- structural pass
//
// The fast path for texts that parse. A first pass classifies 64-byte blocks
// with SIMD compares into bit masks (quotes, backslashes, whitespace, line
// feeds, brackets and punctuation, control bytes) and turns them into the
// offsets of the tokens: every bracket, comma and colon outside strings,
// every opening quote, and the first byte of every other run of non-blank
// bytes outside strings (numbers, literals and anything that is not JSON).
// Line feeds outside strings become line starts on the way. The second pass
// walks the token offsets with the container stack and writes the records;
// numbers and literals are checked there, and every token must be followed
// by whitespace, a bracket, a comma, a colon or a quote.
//
// The passes run in turns over chunks of the text, so the token offsets stay
// in cache. The passes only tell whether the text is valid; on any error they
// give up, and the byte-at-a-time parser above produces the exact error.

namespace {

constexpr std::uint64_t kEvenBits = 0x5555555555555555ull;
constexpr std::uint64_t kOddBits = ~kEvenBits;
constexpr std::size_t kChunkBlocks = 256;  // 16 KiB of text per turn
// JSON Lines turns are shorter: the walk reads each number and literal
// again from the text, and a turn's text and token offsets together must
// stay in the first-level cache (4 KiB of text and up to 16 KiB of offsets).
constexpr std::size_t kLineChunkBlocks = 64;

// Per-block masks straight from the bytes.
struct BlockMasks {
  std::uint64_t quote, backslash, ws, lf, ops, ctl;
};

// Bytes that may follow a number or a literal: whitespace, brackets, comma,
// colon, quote.
constexpr bool is_delimiter(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == ']' || c == '}' ||
         c == '[' || c == '{' || c == '"';
}
struct DelimiterTable {
  bool v[256];
  constexpr DelimiterTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = is_delimiter(static_cast<unsigned char>(c));
  }
};
constexpr DelimiterTable kDelimiter;

// What the first pass carries from one block to the next.
struct ScanState {
  std::uint64_t escape_carry = 0;  // 1: the next block's first byte follows an escaping backslash
  std::uint64_t in_string = 0;     // all ones: the next block starts inside a string
  std::uint64_t scalar_carry = 0;  // 1: the last byte was part of a number, literal or other run
  std::uint64_t bad = 0;           // non-zero: a control byte inside a string
  // JSON Lines only: the offset of the first byte that breaks the line it
  // is on (a control byte or any LF inside a string), else all ones.
  std::uint64_t bad_at = ~std::uint64_t{0};
};

// What JSON Lines adds to a block's bytes that make the text bad: every LF
// inside a string, escaped or not, since a line ends at every LF.
BRINDLE_INLINE void note_bad(ScanState& s, std::uint64_t bad, std::uint32_t base) {
  if (BRINDLE_UNLIKELY(bad) && !s.bad) s.bad_at = base + static_cast<std::uint64_t>(std::countr_zero(bad));
  s.bad |= bad;
}

// Bytes escaped by a backslash: the byte after every run of backslashes of
// odd length counted from its first escaping backslash. A run that starts at
// an even position and has odd length ends at an odd position, and the other
// way round; adding a run's start bit to the mask carries to just past it.
BRINDLE_INLINE std::uint64_t escaped_bytes(std::uint64_t bs, ScanState& s) {
  const std::uint64_t carry = s.escape_carry;
  if (BRINDLE_LIKELY(!(bs | carry))) return 0;
  bs &= ~carry;  // an escaped backslash escapes nothing
  const std::uint64_t starts = bs & ~(bs << 1);
  const std::uint64_t even_starts = starts & kEvenBits;
  const std::uint64_t odd_starts = starts & kOddBits;
  const std::uint64_t from_even = (bs + even_starts) & ~bs & kOddBits;
  std::uint64_t odd_sum;
  s.escape_carry = __builtin_add_overflow(bs, odd_starts, &odd_sum) ? 1 : 0;
  const std::uint64_t from_odd = odd_sum & ~bs & kEvenBits;
  return from_even | from_odd | carry;
}

// Hides a value from the optimiser: without it the compiler threads jumps
// through the unconditional offset writes below once a mask can be zero,
// which turns them back into branches on the number of bits.
#if defined(__GNUC__)
#define BRINDLE_OPAQUE(x) __asm__("" : "+r"(x))
#define BRINDLE_OPAQUE_VECTOR(x) __asm__("" : "+x"(x))
#else
#define BRINDLE_OPAQUE(x) (void)0
#define BRINDLE_OPAQUE_VECTOR(x) (void)0
#endif

// The token and line-feed bit masks of one block, written out as offsets.
// `quotes` are the unescaped quotes, `inside` the bytes from an opening
// quote up to its closing one (exclusive). `tokens` and `lines` have room
// for 64 more entries each. With kLines the LFs outside strings are line
// starts; without (JSON Lines) they are tokens.
template <bool kLines>
BRINDLE_INLINE void finish_block(const BlockMasks& m, ScanState& s, std::uint64_t esc, std::uint64_t quotes,
                                 std::uint64_t inside, std::uint32_t base, std::uint32_t*& tokens,
                                 std::uint32_t*& lines) {
  s.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  const std::uint64_t outside = ~(inside | quotes);
  const std::uint64_t scalar = outside & ~(m.ws | m.ops);
  const std::uint64_t scalar_starts = scalar & ~((scalar << 1) | s.scalar_carry);
  s.scalar_carry = scalar >> 63;
  std::uint64_t bits = (m.ops & outside) | (quotes & inside) | scalar_starts;
  if constexpr (kLines) {
    s.bad |= m.ctl & inside & ~esc;
  } else {
    note_bad(s, (m.ctl & inside & ~esc) | (m.lf & inside), base);
    bits |= m.lf & outside;
  }
  // Eight offsets at a time, unconditionally: the spare ones are overwritten.
  const int count = std::popcount(bits);
  std::uint32_t* t = tokens;
#define BRINDLE_PUT(i)                                                  \
  t[i] = base + static_cast<std::uint32_t>(std::countr_zero(bits)); \
  bits &= bits - 1;                                                     \
  BRINDLE_OPAQUE(bits);
  BRINDLE_PUT(0) BRINDLE_PUT(1) BRINDLE_PUT(2) BRINDLE_PUT(3)
  BRINDLE_PUT(4) BRINDLE_PUT(5) BRINDLE_PUT(6) BRINDLE_PUT(7)
  if (BRINDLE_UNLIKELY(count > 8)) {
    BRINDLE_PUT(8) BRINDLE_PUT(9) BRINDLE_PUT(10) BRINDLE_PUT(11)
    BRINDLE_PUT(12) BRINDLE_PUT(13) BRINDLE_PUT(14) BRINDLE_PUT(15)
    for (int i = 16; bits; ++i) {
      BRINDLE_PUT(i)
    }
  }
#undef BRINDLE_PUT
  tokens = t + count;
  if constexpr (kLines) {
    std::uint64_t lf = m.lf & outside;
    const int lf_count = std::popcount(lf);
    std::uint32_t* l = lines;
#define BRINDLE_PUT(i)                                                      \
  l[i] = base + static_cast<std::uint32_t>(std::countr_zero(lf)) + 1; \
  lf &= lf - 1;                                                             \
  BRINDLE_OPAQUE(lf);
    BRINDLE_PUT(0) BRINDLE_PUT(1) BRINDLE_PUT(2) BRINDLE_PUT(3)
    for (int i = 4; lf; ++i) {
      BRINDLE_PUT(i)
    }
#undef BRINDLE_PUT
    lines = l + lf_count;
  }
}

#if BRINDLE_SSE2
BRINDLE_INLINE std::uint64_t mask16(__m128i v) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
}

BRINDLE_INLINE void classify_sse2(const unsigned char* p, BlockMasks& m) {
  m = BlockMasks{};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), lf),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    // '[' and '{', ']' and '}' differ in bit 0x20 only.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i ops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                                  _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
    const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    const int sh = 16 * k;
    m.quote |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << sh;
    m.backslash |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << sh;
    m.ws |= mask16(ws) << sh;
    m.lf |= mask16(lf) << sh;
    m.ops |= mask16(ops) << sh;
    m.ctl |= mask16(ctl) << sh;
  }
}

#else
// Without SIMD: the same masks a byte at a time.
BRINDLE_INLINE void classify_sse2(const unsigned char* p, BlockMasks& m) {
  m = BlockMasks{};
  for (int i = 0; i < 64; ++i) {
    const unsigned char c = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') m.ws |= bit;
    if (c == '\n') m.lf |= bit;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',') m.ops |= bit;
    if (c < 0x20) m.ctl |= bit;
  }
}
#endif

#if BRINDLE_AVX2
__attribute__((target("avx2"), always_inline)) inline std::uint64_t mask32(__m256i v) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)));
}

#define BRINDLE_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul")))

// Bit i of the result: the XOR of bits 0 to i, as one carry-less multiply.
BRINDLE_AVX2_TARGET __attribute__((always_inline)) inline std::uint64_t prefix_xor_clmul(std::uint64_t x) {
  const __m128i v = _mm_set_epi64x(0, static_cast<long long>(x));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(v, _mm_set1_epi8(-1), 0)));
}

// Whitespace and punctuation by table look-up on the low four bits: a byte
// is whitespace when the table entry for its low bits is the byte itself
// (bytes from 0x80 look up 0). Brackets are looked up with bit 0x20 set,
// which makes '[' and '{', ']' and '}' alike; that also turns 0x0C and 0x1A
// into ',' and ':', but the second pass checks every token's own byte.
struct Avx2Constants {
  __m256i ws_table, ops_table, bit20, ctl_max, lf, quote, backslash;
  BRINDLE_AVX2_TARGET __attribute__((always_inline)) Avx2Constants()
      : ws_table(_mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                  ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0)),
        ops_table(_mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0,  //
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0)),
        bit20(_mm256_set1_epi8(0x20)),
        ctl_max(_mm256_set1_epi8(0x1F)),
        lf(_mm256_set1_epi8('\n')),
        quote(_mm256_set1_epi8('"')),
        backslash(_mm256_set1_epi8('\\')) {}
};

BRINDLE_AVX2_TARGET __attribute__((always_inline)) inline void classify32_avx2(__m256i v, const Avx2Constants& k,
                                                                              BlockMasks& m, int sh) {
  const __m256i ws = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.ws_table, v), v);
  const __m256i folded = _mm256_or_si256(v, k.bit20);
  const __m256i ops = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(k.ops_table, folded), folded);
  const __m256i ctl = _mm256_cmpeq_epi8(_mm256_max_epu8(v, k.ctl_max), k.ctl_max);
  m.quote |= mask32(_mm256_cmpeq_epi8(v, k.quote)) << sh;
  m.backslash |= mask32(_mm256_cmpeq_epi8(v, k.backslash)) << sh;
  m.ws |= mask32(ws) << sh;
  m.lf |= mask32(_mm256_cmpeq_epi8(v, k.lf)) << sh;
  m.ops |= mask32(ops) << sh;
  m.ctl |= mask32(ctl) << sh;
}

BRINDLE_AVX2_TARGET __attribute__((always_inline)) inline void classify_avx2(const unsigned char* p,
                                                                            const Avx2Constants& k, BlockMasks& m) {
  m = BlockMasks{};
  classify32_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), k, m, 0);
  classify32_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), k, m, 32);
}
#endif

// The first pass over `blocks` whole blocks at `p` (offset `base`), with
// the kernel's own classification and prefix XOR.
#define BRINDLE_SCAN_BLOCKS(CLASSIFY, PREFIX_XOR)                                                \
  ScanState st = s;                                                                              \
  std::uint32_t* tk = tokens;                                                                    \
  std::uint32_t* ln = lines;                                                                     \
  for (std::size_t b = 0; b < blocks; ++b) {                                                     \
    BlockMasks m;                                                                                \
    CLASSIFY;                                                                                    \
    const std::uint64_t esc = escaped_bytes(m.backslash, st);                                    \
    const std::uint64_t quotes = m.quote & ~esc;                                                 \
    const std::uint64_t inside = PREFIX_XOR(quotes) ^ st.in_string;                              \
    finish_block<kLines>(m, st, esc, quotes, inside, base + static_cast<std::uint32_t>(64 * b), tk, ln); \
  }                                                                                              \
  s = st;                                                                                        \
  tokens = tk;                                                                                   \
  lines = ln;

template <bool kLines>
void scan_blocks_sse2(const unsigned char* p, std::size_t blocks, std::uint32_t base, ScanState& s,
                      std::uint32_t*& tokens, std::uint32_t*& lines) {
  BRINDLE_SCAN_BLOCKS(classify_sse2(p + 64 * b, m), prefix_xor)
}

#if BRINDLE_AVX2
template <bool kLines>
BRINDLE_AVX2_TARGET void scan_blocks_avx2(const unsigned char* p, std::size_t blocks,
                                                      std::uint32_t base, ScanState& s, std::uint32_t*& tokens,
                                                      std::uint32_t*& lines) {
  const Avx2Constants k;
  BRINDLE_SCAN_BLOCKS(classify_avx2(p + 64 * b, k, m), prefix_xor_clmul)
}

bool cpu_has_avx2() {
  // The one piece of process-wide state: what the processor can do.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                          __builtin_cpu_supports("pclmul");
  return has;
}

// AVX-512: one register per block, compares straight into bit masks, and
// the offsets of a mask's bits packed by one compress of the byte indices.
#define BRINDLE_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi2,avx2,bmi,bmi2,popcnt,pclmul")))

BRINDLE_AVX512_TARGET __attribute__((always_inline)) inline void classify_avx512(const unsigned char* p,
                                                                                BlockMasks& m) {
  const __m512i ws_table = _mm512_broadcast_i32x4(
      _mm_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0));
  const __m512i ops_table = _mm512_broadcast_i32x4(
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0));
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i folded = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  m.ws = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(ws_table, v), v);
  m.ops = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(ops_table, folded), folded);
  m.ctl = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
  m.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
  m.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
  m.lf = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n'));
}

// Writes base + i for every set bit i of `bits`, in order; room for 64.
BRINDLE_AVX512_TARGET __attribute__((always_inline)) inline std::uint32_t* put_offsets_avx512(
    std::uint64_t bits, std::uint32_t base, std::uint32_t* out) {
  const __m512i index = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46,
                                        45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
                                        27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                        9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i packed = _mm512_maskz_compress_epi8(bits, index);
  const __m512i b = _mm512_set1_epi32(static_cast<int>(base));
  const auto count = static_cast<unsigned>(std::popcount(bits));
  _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(packed)), b));
  if (BRINDLE_UNLIKELY(count > 16)) {
    _mm512_storeu_si512(out + 16, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(packed, 1)), b));
    if (count > 32) {
      _mm512_storeu_si512(out + 32, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(packed, 2)), b));
      _mm512_storeu_si512(out + 48, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(packed, 3)), b));
    }
  }
  return out + count;
}

template <bool kLines>
BRINDLE_AVX512_TARGET void scan_blocks_avx512(const unsigned char* p, std::size_t blocks, std::uint32_t base,
                                              ScanState& s, std::uint32_t*& tokens, std::uint32_t*& lines) {
  ScanState st = s;
  std::uint32_t* tk = tokens;
  std::uint32_t* ln = lines;
  for (std::size_t b = 0; b < blocks; ++b) {
    BlockMasks m;
    classify_avx512(p + 64 * b, m);
    const std::uint64_t esc = escaped_bytes(m.backslash, st);
    const std::uint64_t quotes = m.quote & ~esc;
    const std::uint64_t inside = prefix_xor_clmul(quotes) ^ st.in_string;
    st.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    const std::uint64_t outside = ~(inside | quotes);
    const std::uint64_t scalar = outside & ~(m.ws | m.ops);
    const std::uint64_t scalar_starts = scalar & ~((scalar << 1) | st.scalar_carry);
    st.scalar_carry = scalar >> 63;
    const auto at = base + static_cast<std::uint32_t>(64 * b);
    std::uint64_t bits = (m.ops & outside) | (quotes & inside) | scalar_starts;
    if constexpr (kLines) {
      st.bad |= m.ctl & inside & ~esc;
      const std::uint64_t lf = m.lf & outside;
      if (lf) ln = put_offsets_avx512(lf, at + 1, ln);
    } else {
      note_bad(st, (m.ctl & inside & ~esc) | (m.lf & inside), at);
      bits |= m.lf & outside;
    }
    tk = put_offsets_avx512(bits, at, tk);
  }
  s = st;
  tokens = tk;
  lines = ln;
}

bool cpu_has_avx512() {
  static const bool has = cpu_has_avx2() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
  return has;
}
#endif
#undef BRINDLE_SCAN_BLOCKS

// Room for the token offsets of one chunk of a text of `n` bytes: at most
// one per byte of each block, plus the spare entries the writers overwrite
// (which also hold the few tokens the build walk keeps from one turn for the
// next, and the four end marks it puts after a turn's tokens).
constexpr std::size_t token_buffer_size(std::size_t n) {
  return std::min(kChunkBlocks, n / 64 + 1) * 64 + 128;
}

struct WalkState;
enum class WalkStop;

// Both passes over one text. With kBuild the records and line starts are
// written to `tree`; without, the text is only checked.
template <bool kBuild>
class FastParser {
 public:
  FastParser(std::string_view text, detail::ScanKernel kernel, std::size_t chunk_blocks, std::uint32_t* tokens,
             TreeIndex* tree, PodList<Frame>* stack)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        chunk_blocks_(chunk_blocks ? std::min(chunk_blocks, kChunkBlocks) : kChunkBlocks),
        tok_(tokens),
        tree_(tree),
        stack_(stack) {
    tp_ = tend_ = tok_;
#if BRINDLE_AVX2
    using detail::ScanKernel;
    if (kernel == ScanKernel::Auto) kernel = cpu_has_avx512() ? ScanKernel::Avx512 : cpu_has_avx2() ? ScanKernel::Avx2 : ScanKernel::Sse2;
    kernel_ = kernel;
#else
    (void)kernel;
#endif
  }

  bool run();
  // JSON Lines (without kBuild): the line that starts at the current
  // position. 1: one valid JSON value; 0: blank (only spaces, tabs and
  // CRs); `end` is then the offset of its LF or the text's end. -1: anything
  // else, which the byte-at-a-time parser must look at; this scan is then of
  // no further use.
  int next_line(std::size_t& end);

 private:
  // ---- first pass
  // Runs the first pass until there are tokens again; returns their end.
  // The new tokens follow the first `kept` ones, which the caller has put
  // at the start of the buffer.
  BRINDLE_OUTLINE std::uint32_t* refill(std::size_t kept = 0);
  // Without kBuild: checks one value from the tokens at tp_ (without the
  // check for what follows).
  bool value();
  // With kBuild: the whole value, its records written, by turns of walk().
  bool build();
  BRINDLE_OUTLINE WalkStop walk(WalkState& w) const;
  std::uint32_t peek_token() {
    if (tp_ == tend_) {
      tend_ = refill();
      tp_ = tok_;
    }
    return *tp_;
  }
  void grow_lines(std::size_t more);
  void grow_nodes(std::size_t count, std::size_t more);


  const unsigned char* p_;
  const std::size_t n_;
  const std::size_t chunk_blocks_;
  // Blocks of the next turn: for JSON Lines the turns start at one block
  // and double, so that a scan started again after a broken line reads
  // little more than that line.
  std::size_t chunk_now_ = kBuild ? chunk_blocks_ : 1;
  std::uint32_t* tok_;
  std::size_t scanned_ = 0;  // bytes through the first pass
  bool scan_done_ = false;
  detail::ScanKernel kernel_ = detail::ScanKernel::Sse2;
  ScanState scan_;
  const std::uint32_t* tp_ = nullptr;  // the unread tokens are [tp_, tend_)
  const std::uint32_t* tend_ = nullptr;
  TreeIndex* tree_;
  PodList<Frame>* stack_;
  NodeRecord* nodes_ = nullptr;
  std::size_t node_cap_ = 0;
  std::uint32_t* lines_ = nullptr;
  std::size_t line_count_ = 0;
  std::size_t line_cap_ = 0;
  std::size_t node_count_ = 0;
};

template <bool kBuild>
void FastParser<kBuild>::grow_lines(std::size_t more) {
  // The list takes memory in its own growth steps, each asked for anew.
  lines_ = tree_->line_starts.extend(line_count_, more + 64);
  line_cap_ = tree_->line_starts.capacity();
}

template <bool kBuild>
std::uint32_t* FastParser<kBuild>::refill(const std::size_t kept) {
  std::uint32_t* const start = tok_ + kept;
  std::size_t avail = 0;
  while (avail == 0) {
    if (scan_done_ || (kBuild && scan_.bad)) {
      // Past the end (or a known error): the end offset, which no token
      // accepts, over and over.
      for (int i = 0; i < 8; ++i) start[i] = static_cast<std::uint32_t>(n_);
      scan_done_ = true;
      return start + 8;
    }
    std::uint32_t* tokens = start;
    std::size_t blocks = std::min(chunk_now_, (n_ - scanned_) / 64);
    chunk_now_ = std::min(chunk_now_ * 2, chunk_blocks_);
    if constexpr (kBuild) {
      if (line_cap_ - line_count_ < 64 * (blocks + 1)) grow_lines(64 * (blocks + 1));
    }
    std::uint32_t* lines = lines_ + line_count_;
    const auto base = static_cast<std::uint32_t>(scanned_);
    if (blocks) {
#if BRINDLE_AVX2
      if (kernel_ == detail::ScanKernel::Avx512)
        scan_blocks_avx512<kBuild>(p_ + scanned_, blocks, base, scan_, tokens, lines);
      else if (kernel_ == detail::ScanKernel::Avx2)
        scan_blocks_avx2<kBuild>(p_ + scanned_, blocks, base, scan_, tokens, lines);
      else
#endif
        scan_blocks_sse2<kBuild>(p_ + scanned_, blocks, base, scan_, tokens, lines);
      scanned_ += 64 * blocks;
    } else {
      // The last, short block, padded with spaces.
      alignas(64) unsigned char tail[64];
      std::memset(tail, ' ', 64);
      if (n_ > scanned_) std::memcpy(tail, p_ + scanned_, n_ - scanned_);
      scan_blocks_sse2<kBuild>(tail, 1, base, scan_, tokens, lines);
      scanned_ = n_;
      scan_done_ = true;
      if (scan_.in_string) {  // unterminated string
        scan_.bad = 1;
        scan_.bad_at = std::min<std::uint64_t>(scan_.bad_at, n_ - 1);
      }
    }
    avail = static_cast<std::size_t>(tokens - start);
    if constexpr (kBuild) line_count_ = static_cast<std::size_t>(lines - lines_);
  }
  return start + avail;
}

// The text as the second pass reads it. The second pass copies it into a
// local, so that the record stores (which may alias anything) do not force
// the pointer and length to be read again. Each scanner returns the offset
// after the token, or 0 when it is not valid (no token ends at offset 0).
struct TextBytes {
  const unsigned char* p;
  std::size_t n;

  BRINDLE_INLINE std::size_t digits(std::size_t i) const;
  BRINDLE_INLINE std::size_t number_end(std::size_t at) const;
  BRINDLE_NOINLINE std::size_t number_end_slow(std::size_t at) const;
  // The end of the number at `at` (first byte `c`), followed by the token
  // at `next`, or 0 when it is not valid or does not end at a delimiter. An
  // integer shorter than 16 bytes is told by one 16-byte digit mask.
  BRINDLE_INLINE std::size_t number_end(std::size_t at, unsigned char c, std::size_t next) const;
  // A number or literal at `at`, which must end where its run of non-blank
  // bytes ends; `next` is the offset of the token after it. A token right at
  // the end is a delimiter: the bytes of a scalar run start no token.
  BRINDLE_INLINE std::size_t scalar_end(std::size_t at, std::size_t next, ValueType& kind) const;
  // One past the closing quote of the string whose token is followed by the
  // token at `next`: only whitespace lies between them, so walking back from
  // that token the first quote is the closing one.
  BRINDLE_INLINE std::size_t string_end(std::size_t next) const {
    if (BRINDLE_LIKELY(p[next - 1] == '"')) return next;
#if BRINDLE_SSE2
    // Whitespace first, as before a closing bracket on its own line: the
    // last quote among the 16 bytes before the token.
    if (next >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + next - 16));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      if (quotes) return next - 16 + static_cast<std::size_t>(32 - __builtin_clz(quotes));
    }
#endif
    while (p[next - 1] != '"') --next;
    return next;
  }
};

// Number of ASCII digits starting at `i`.
BRINDLE_INLINE std::size_t TextBytes::digits(std::size_t i) const {
  const std::size_t from = i;
#if BRINDLE_SSE2
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  while (i + 16 <= n) {
    __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero);
    unsigned is_digit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)));
    unsigned run = static_cast<unsigned>(std::countr_zero(~is_digit));  // bit 16 is always clear
    i += run;
    if (BRINDLE_LIKELY(run < 16)) return i - from;
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i] - '0') < 10) ++i;
  return i - from;
}

// The end of the number at `at`, or 0 when it breaks the number grammar.
// With 32 bytes to read, one digit mask answers every run; longer numbers
// and the end of the text take the scan below.
BRINDLE_INLINE std::size_t TextBytes::number_end(const std::size_t at) const {
#if BRINDLE_SSE2
  if (BRINDLE_LIKELY(n - at > 32)) {
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    auto digit_bits = [&](std::size_t from) BRINDLE_INLINE_LAMBDA {
      __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)), zero);
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d))));
    };
    // Bit i set: byte at + i is not a digit (bits 32 and up always).
    const std::uint64_t other = ~(digit_bits(at) | digit_bits(at + 16) << 16);
    const unsigned char* q = p + at;
    // The first byte that is not a digit, at or after `from` (< 32).
    auto run_end = [&](std::size_t from) BRINDLE_INLINE_LAMBDA {
      return from + static_cast<std::size_t>(__builtin_ctzll(other >> from));
    };
    // Every byte read lies below at + 33; a run that reaches at + 32 may go
    // on, and takes the scan.
    std::size_t i = q[0] == '-';
    std::size_t e = run_end(i);
    if (BRINDLE_UNLIKELY(e == i)) return 0;
    if (q[i] == '0')
      e = i + 1;  // after a leading 0 the integer part ends
    else if (BRINDLE_UNLIKELY(e >= 32))
      return number_end_slow(at);
    if (q[e] == '.') {
      const std::size_t f = run_end(e + 1);
      if (BRINDLE_UNLIKELY(f >= 32)) return number_end_slow(at);
      if (BRINDLE_UNLIKELY(f == e + 1)) return 0;
      e = f;
    }
    if ((q[e] | 0x20) == 'e') {
      std::size_t j = e + 1;
      if (q[j] == '+' || q[j] == '-') ++j;
      const std::size_t f = run_end(j);
      if (BRINDLE_UNLIKELY(f >= 32)) return number_end_slow(at);
      if (BRINDLE_UNLIKELY(f == j)) return 0;
      e = f;
    }
    return at + e;
  }
#endif
  return number_end_slow(at);
}

BRINDLE_INLINE std::size_t TextBytes::number_end(const std::size_t at, const unsigned char c,
                                                 const std::size_t next) const {
  std::size_t end;
#if BRINDLE_SSE2
  if (BRINDLE_LIKELY(n - at > 32)) {
    // '0' to '9' become 0x76 to 0x7F, the only bytes above 0x75 as signed.
    auto digits = [&](std::size_t from) BRINDLE_INLINE_LAMBDA {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      return _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x46)), _mm_set1_epi8(0x75));
    };
    auto bits = [](__m128i v) BRINDLE_INLINE_LAMBDA { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    const unsigned char* q = p + at;
    __m128i first = digits(at);
    const unsigned low = bits(first);
    const std::size_t i = c == '-';
    // The first byte that is not a digit (bit 16 stands for the 17th).
    std::size_t e = static_cast<unsigned>(__builtin_ctz((low | static_cast<unsigned>(i)) ^ 0x1FFFFu));
    if (q[i] == '0') e = i + 1;  // after a leading 0 the integer part ends
    end = at + e;
    // An integer shorter than 16 bytes, ended by a delimiter: no fraction or
    // exponent follows.
    if (BRINDLE_LIKELY(e > i && e < 16) && BRINDLE_LIKELY(end == next || kDelimiter.v[p[end]])) return end;
    if (BRINDLE_UNLIKELY(e == i)) return 0;
    // A fraction, an exponent or 16 digits and more: the digits of 32 bytes
    // (the first mask taken again from its vector, so that the integer's
    // path need not keep it).
    BRINDLE_OPAQUE_VECTOR(first);
    const std::uint64_t other = ~(std::uint64_t{bits(first)} | std::uint64_t{bits(digits(at + 16))} << 16);
    // The first byte that is not a digit, at or after `from` (< 32).
    auto run_end = [&](std::size_t from) BRINDLE_INLINE_LAMBDA {
      return from + static_cast<std::size_t>(__builtin_ctzll(other >> from));
    };
    // A run that reaches the 32nd byte may go on: e is then 32 or more.
    if (e == 16) e = run_end(16);
    if (e < 32 && q[e] == '.') {
      const std::size_t f = run_end(e + 1);
      if (BRINDLE_UNLIKELY(f == e + 1 && f < 32)) return 0;
      e = f;
    }
    if (e < 32 && (q[e] | 0x20) == 'e') {
      std::size_t j = e + 1;
      if (q[j] == '+' || q[j] == '-') ++j;
      const std::size_t f = run_end(j);
      if (BRINDLE_UNLIKELY(f == j && f < 32)) return 0;
      e = f;
    }
    end = BRINDLE_LIKELY(e < 32) ? at + e : number_end_slow(at);
  } else {
    end = number_end_slow(at);
  }
#else
  (void)c;
  end = number_end_slow(at);
#endif
  if (BRINDLE_UNLIKELY(!end)) return 0;
  return end == next || (end < n && kDelimiter.v[p[end]]) ? end : 0;
}

std::size_t TextBytes::number_end_slow(const std::size_t at) const {
  std::size_t i = at + (p[at] == '-');
  if (BRINDLE_UNLIKELY(i >= n || static_cast<unsigned char>(p[i] - '0') >= 10)) return 0;
  i += p[i] == '0' ? 1 : digits(i);
  if (i < n && p[i] == '.') {
    ++i;
    const std::size_t run = digits(i);
    if (BRINDLE_UNLIKELY(run == 0)) return 0;
    i += run;
  }
  if (i < n && (p[i] | 0x20) == 'e') {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    const std::size_t run = digits(i);
    if (BRINDLE_UNLIKELY(run == 0)) return 0;
    i += run;
  }
  return i;
}

BRINDLE_INLINE std::size_t TextBytes::scalar_end(const std::size_t at, const std::size_t next,
                                                 ValueType& kind) const {
  std::size_t end;
  const unsigned char c = p[at];
  if (BRINDLE_LIKELY(static_cast<unsigned char>(c - '0') < 10 || c == '-')) {
    end = number_end(at);
    if (BRINDLE_UNLIKELY(!end)) return 0;
    kind = ValueType::Number;
  } else {
    switch (c) {
      case 't':
        if (n - at < 4 || load32(p + at) != word("true")) return 0;
        end = at + 4;
        kind = ValueType::Boolean;
        break;
      case 'f':
        if (n - at < 5 || load32(p + at + 1) != word("alse")) return 0;
        end = at + 5;
        kind = ValueType::Boolean;
        break;
      case 'n':
        if (n - at < 4 || load32(p + at) != word("null")) return 0;
        end = at + 4;
        kind = ValueType::Null;
        break;
      default:
        return 0;
    }
  }
  if (end != next && end < n && !kDelimiter.v[p[end]]) return 0;
  return end;
}

template <bool kBuild>
int FastParser<kBuild>::next_line(std::size_t& end) {
  std::size_t q = peek_token();
  if (q >= n_ || p_[q] == '\n') {
    // Nothing but whitespace up to the LF or the end of the text.
    if (q < n_) ++tp_;
    end = std::min(q, n_);
    return end > scan_.bad_at ? -1 : 0;
  }
  if (!value()) return -1;
  q = peek_token();
  if (q < n_) {
    if (p_[q] != '\n') return -1;
    ++tp_;
  }
  end = std::min(q, n_);
  // A byte before the LF broke the line (a string ran into it).
  return end > scan_.bad_at ? -1 : 1;
}

template <bool kBuild>
bool FastParser<kBuild>::run() {
  if constexpr (kBuild) {
    if (!build()) return false;
  } else {
    if (!value()) return false;
  }
  // Nothing but whitespace after the value, and no error found on the way.
  if (peek_token() != n_) return false;
  while (!scan_done_) refill();
  if (scan_.bad) return false;
  if constexpr (kBuild) {
    tree_->nodes.resize_uninitialized(node_count_);
    tree_->line_starts.resize_uninitialized(line_count_);
  }
  return true;
}

// Writes one record as five 8-byte stores: {tag, key first}, {key second,
// byte_start}, {byte_end, parent}, {subtree_end, child_count},
// {depth, kind}; the padding bytes are written as zero.
static_assert(offsetof(NodeRecord, key) == 0 && offsetof(NodeKey, first) == 4 && offsetof(NodeKey, second) == 8);
static_assert(offsetof(NodeRecord, byte_start) == 12 && offsetof(NodeRecord, byte_end) == 16 &&
              offsetof(NodeRecord, parent) == 20 && offsetof(NodeRecord, subtree_end) == 24 &&
              offsetof(NodeRecord, child_count) == 28 && offsetof(NodeRecord, depth) == 32 &&
              offsetof(NodeRecord, kind) == 36 && sizeof(NodeRecord) == 40);
BRINDLE_INLINE void put_record(NodeRecord* r, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3,
                               std::uint64_t w4) {
  auto* d = reinterpret_cast<unsigned char*>(r);
  std::memcpy(d, &w0, 8);
  std::memcpy(d + 8, &w1, 8);
  std::memcpy(d + 16, &w2, 8);
  std::memcpy(d + 24, &w3, 8);
  std::memcpy(d + 32, &w4, 8);
}
BRINDLE_INLINE std::uint64_t pair32(std::uint64_t lo, std::uint64_t hi) { return lo | hi << 32; }

// The top bit of a frame's count: the container is an object. A container
// of a text below 4 GiB has fewer than 2^31 members or elements.
constexpr std::uint32_t kObjectBit = 0x80000000u;

template <bool kBuild>
BRINDLE_NOINLINE void FastParser<kBuild>::grow_nodes(std::size_t count, std::size_t more) {
  nodes_ = tree_->nodes.extend(count, more + 64);
  node_cap_ = tree_->nodes.capacity();
}

template <bool kBuild>
bool FastParser<kBuild>::value() {
  static_assert(!kBuild, "build() reads the value of a table");
  const TextBytes t{p_, n_};

  // The innermost open container's count lives in `cur_count`, with
  // kObjectBit for an object; the ones around it in `stack` up to `top`.
  PodList<Frame>& stack = *stack_;
  stack.reserve(64);
  Frame* top = stack.data();
  Frame* limit = top + stack.capacity();
  std::uint32_t cur_count = 0;
  std::uint32_t depth = 0;

  // The unread tokens are [tp, tend): locals here, written back on return.
  const std::uint32_t* tp = tp_;
  const std::uint32_t* tend = tend_;
#define BRINDLE_RETURN(v) \
  do {                    \
    tp_ = tp;             \
    tend_ = tend;         \
    return v;             \
  } while (0)
#define BRINDLE_REFILL() \
  do {                   \
    tend = refill();     \
    tp = tok_;           \
  } while (0)
#define BRINDLE_NEXT_TOKEN(var)                         \
  do {                                                  \
    if (BRINDLE_UNLIKELY(tp == tend)) BRINDLE_REFILL(); \
    var = *tp++;                                        \
  } while (0)
#define BRINDLE_PEEK_TOKEN(var)                         \
  do {                                                  \
    if (BRINDLE_UNLIKELY(tp == tend)) BRINDLE_REFILL(); \
    var = *tp;                                          \
  } while (0)
  if (tp == tend) BRINDLE_REFILL();

  std::size_t pos;
  unsigned char c;

  // One scalar value at `pos` (byte `c`), then `next`. A string needs no
  // look: the first pass has checked it.
#define BRINDLE_SCALAR(next)                                       \
  do {                                                             \
    if (c != '"') {                                                \
      std::size_t following;                                       \
      BRINDLE_PEEK_TOKEN(following);                               \
      ValueType kind;                                              \
      if (BRINDLE_UNLIKELY(!t.scalar_end(pos, following, kind))) BRINDLE_RETURN(false); \
    }                                                              \
    goto next;                                                     \
  } while (0)

  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= t.n)) BRINDLE_RETURN(false);
  c = t.p[pos];
  if (c == '{') goto open_object;
  if (c == '[') goto open_array;
  BRINDLE_SCALAR(done);

  // ---- containers; `pos` is the bracket
#define BRINDLE_OPEN(kind, closing, close_label, first_label)                                          \
  {                                                                                                    \
    if (depth > 0) {                                                                                   \
      if (BRINDLE_UNLIKELY(top == limit)) {                                                            \
        const auto used = static_cast<std::size_t>(top - stack.data());                                \
        stack.resize_uninitialized(used);                                                              \
        stack.reserve(used * 2);                                                                       \
        top = stack.data() + used;                                                                     \
        limit = stack.data() + stack.capacity();                                                       \
      }                                                                                                \
      *top++ = Frame{0, cur_count};                                                                    \
    }                                                                                                  \
    cur_count = (kind) == ValueType::Object ? kObjectBit : 0;                                          \
    ++depth;                                                                                           \
    std::size_t q;                                                                                     \
    BRINDLE_PEEK_TOKEN(q);                                                                             \
    if (q < t.n && t.p[q] == (closing)) {                                                              \
      ++tp;                                                                                            \
      goto close_label;                                                                                \
    }                                                                                                  \
    goto first_label;                                                                                  \
  }
open_object:
  BRINDLE_OPEN(ValueType::Object, '}', close_object, object_member)
open_array:
  BRINDLE_OPEN(ValueType::Array, ']', close_array, array_element)
#undef BRINDLE_OPEN

object_member: {
  std::size_t k, colon;
  BRINDLE_NEXT_TOKEN(k);
  if (BRINDLE_UNLIKELY(k >= t.n || t.p[k] != '"')) BRINDLE_RETURN(false);
  BRINDLE_NEXT_TOKEN(colon);
  if (BRINDLE_UNLIKELY(colon >= t.n || t.p[colon] != ':')) BRINDLE_RETURN(false);
  ++cur_count;
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= t.n)) BRINDLE_RETURN(false);
  c = t.p[pos];
  if (c == '{') goto open_object;
  if (c == '[') goto open_array;
  BRINDLE_SCALAR(object_next);
}
object_next:
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= t.n)) BRINDLE_RETURN(false);
  c = t.p[pos];
  if (BRINDLE_LIKELY(c == ',')) goto object_member;
  if (BRINDLE_LIKELY(c == '}')) goto close_object;
  BRINDLE_RETURN(false);

array_element:
  ++cur_count;
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= t.n)) BRINDLE_RETURN(false);
  c = t.p[pos];
  if (c == '{') goto open_object;
  if (c == '[') goto open_array;
  BRINDLE_SCALAR(array_next);
array_next:
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= t.n)) BRINDLE_RETURN(false);
  c = t.p[pos];
  if (BRINDLE_LIKELY(c == ',')) goto array_element;
  if (BRINDLE_LIKELY(c == ']')) goto close_array;
  BRINDLE_RETURN(false);

close_object:
close_array:
  if (--depth == 0) goto done;
  cur_count = (--top)->count;
  if (cur_count & kObjectBit) goto object_next;
  goto array_next;

done:
#undef BRINDLE_SCALAR
#undef BRINDLE_NEXT_TOKEN
#undef BRINDLE_PEEK_TOKEN
#undef BRINDLE_REFILL
  BRINDLE_RETURN(true);
#undef BRINDLE_RETURN
}


// The walk that builds the table runs as a function that calls nothing, so
// that the values it needs for every record stay in registers: it stops
// when it needs the next turn of tokens or a bigger container stack, and
// build() gets them and lets it go on where it stopped.
//
// The innermost open container lives in `cw` and `parent`: its id in the
// high half of `parent` (the {byte_end, parent} word of its members'
// records), its count in the high half of `cw`, with kObjectBit for an
// object, above a low half of 1, so that for an array `cw` is the
// {tag, index} word of its next element's key. The containers around it
// are on the stack as {id, count} frames.
//
// The turn's tokens are followed by four copies of the offset of the
// text's end, which no token has: the test for that offset that a token
// needs before its byte is read also finds the end of the turn. A value that
// runs past the turn is read again at the start of the next one, which
// keeps its tokens.
struct WalkState {
  const std::uint32_t* tp;  // the unread tokens
  NodeRecord* out;          // the next record
  std::uint64_t id;         // its id
  std::uint64_t cw;
  std::uint64_t parent;
  std::uint64_t depth;
  // The key of a container that waits for room on the stack, as its two
  // record words ({tag, first} and the second value), and its bracket.
  std::uint64_t key0;
  std::uint64_t key1;
  std::size_t pos;
  Frame* top;
  Frame* limit;
  int resume;  // where the walk goes on
};
enum WalkResume : int { kWalkStart, kWalkArray, kWalkObject, kWalkOpened, kWalkClosed, kWalkOpenObject, kWalkOpenArray };
enum class WalkStop { Turn, Stack, Done, Fail };

template <bool kBuild>
WalkStop FastParser<kBuild>::walk(WalkState& w) const {
  const TextBytes t{p_, n_};
  const std::size_t n = t.n;
  const unsigned char* const p = t.p;
  NodeRecord* const nodes = nodes_;
  const bool last_turn = scan_done_;
  constexpr std::uint64_t kOne = std::uint64_t{1} << 32;  // one more member or element

  const std::uint32_t* tp = w.tp;
  NodeRecord* out = w.out;
  std::uint64_t id = w.id;
  std::uint64_t cw = w.cw;
  std::uint64_t parent = w.parent;
  std::uint64_t depth = w.depth;
  std::uint64_t key0 = w.key0;
  std::uint64_t key1 = w.key1;
  std::size_t pos = w.pos;
  Frame* top = w.top;
  std::size_t sep;
  unsigned char c;

#define BRINDLE_STOP(why, where) \
  do {                           \
    w.tp = tp;                   \
    w.out = out;                 \
    w.id = id;                   \
    w.cw = cw;                   \
    w.parent = parent;           \
    w.depth = depth;             \
    w.key0 = key0;               \
    w.key1 = key1;               \
    w.pos = pos;                 \
    w.top = top;                 \
    w.resume = where;            \
    return why;                  \
  } while (0)
  // Token `i` from `tp`; at the end of the turn the walk stops to go on at
  // `where` (with the tokens from `tp` kept), at the end of the text it
  // fails: a value or a container is not complete.
#define BRINDLE_TOKEN(var, i, where)                     \
  do {                                                   \
    var = tp[i];                                         \
    if (BRINDLE_UNLIKELY(var >= n)) {                    \
      if (last_turn) return WalkStop::Fail;              \
      BRINDLE_STOP(WalkStop::Turn, where);               \
    }                                                    \
  } while (0)

  // The end of the scalar at `pos` (byte `c`) followed by the token at
  // `sep`, and its kind. A number runs at most up to that token (a token
  // starts no later than where the run of bytes of a scalar ends).
#define BRINDLE_NUMBER_END(end, kind)                        \
  do {                                                       \
    end = t.number_end(pos, c, sep);                         \
    if (BRINDLE_UNLIKELY(!end)) return WalkStop::Fail;       \
    kind = ValueType::Number;                                \
  } while (0)
#define BRINDLE_OTHER_END(end, kind)                         \
  do {                                                       \
    end = t.scalar_end(pos, sep, kind);                      \
    if (BRINDLE_UNLIKELY(!end)) return WalkStop::Fail;       \
  } while (0)
  // Members are tested for a string first, elements for a number.
#define BRINDLE_MEMBER_END(end, kind)                                       \
  do {                                                                      \
    if (BRINDLE_LIKELY(c == '"')) {                                         \
      end = t.string_end(sep);                                              \
      kind = ValueType::String;                                             \
    } else if (static_cast<unsigned char>(c - '0') < 10 || c == '-') {      \
      BRINDLE_NUMBER_END(end, kind);                                        \
    } else {                                                                \
      BRINDLE_OTHER_END(end, kind);                                         \
    }                                                                       \
  } while (0)
#define BRINDLE_ELEMENT_END(end, kind)                                      \
  do {                                                                      \
    if (BRINDLE_LIKELY(static_cast<unsigned char>(c - '0') < 10 || c == '-')) { \
      BRINDLE_NUMBER_END(end, kind);                                        \
    } else if (c == '"') {                                                  \
      end = t.string_end(sep);                                              \
      kind = ValueType::String;                                             \
    } else {                                                                \
      BRINDLE_OTHER_END(end, kind);                                         \
    }                                                                       \
  } while (0)

  switch (w.resume) {
    case kWalkArray: goto array_element;
    case kWalkObject: goto object_member;
    case kWalkOpened: goto opened;
    case kWalkClosed: goto closed;
    case kWalkOpenObject: goto open_object;
    case kWalkOpenArray: goto open_array;
    default: break;
  }

  BRINDLE_TOKEN(pos, 0, kWalkStart);
  c = p[pos];
  ++tp;
  if (c == '{') goto open_object;
  if (c == '[') goto open_array;
  {
    // A scalar alone: the end of the text may follow it.
    const std::size_t following = *tp;
    if (following >= n && !last_turn) {
      --tp;
      BRINDLE_STOP(WalkStop::Turn, kWalkStart);
    }
    ValueType kind = ValueType::String;
    std::size_t end;
    if (c == '"') {
      end = t.string_end(following);
    } else {
      end = t.scalar_end(pos, following, kind);
      if (!end) return WalkStop::Fail;
    }
    put_record(out, 0, pair32(0, pos), end | parent, 1, static_cast<std::uint64_t>(kind) << 32);
    ++out;
    id = 1;
    BRINDLE_STOP(WalkStop::Done, kWalkStart);
  }

  // ---- containers; `pos` is the bracket, key0/key1 the key
#define BRINDLE_OPEN(kind, where)                                                                              \
  {                                                                                                            \
    if (depth > 0) {                                                                                           \
      if (BRINDLE_UNLIKELY(top == w.limit)) BRINDLE_STOP(WalkStop::Stack, where);                              \
      *top++ = Frame{static_cast<std::uint32_t>(parent >> 32), static_cast<std::uint32_t>(cw >> 32)};          \
    }                                                                                                          \
    put_record(out, key0, pair32(key1, pos), parent, id + 1, depth | static_cast<std::uint64_t>(kind) << 32);  \
    ++out;                                                                                                     \
    parent = id++ << 32;                                                                                       \
    cw = ((kind) == ValueType::Object ? std::uint64_t{kObjectBit} << 32 : 0) | 1;                              \
    ++depth;                                                                                                   \
    goto opened;                                                                                               \
  }
open_object:
  BRINDLE_OPEN(ValueType::Object, kWalkOpenObject)
open_array:
  BRINDLE_OPEN(ValueType::Array, kWalkOpenArray)
#undef BRINDLE_OPEN

opened:
  // Empty, or the first member or element.
  BRINDLE_TOKEN(pos, 0, kWalkOpened);
  if (static_cast<std::int64_t>(cw) < 0) {
    if (p[pos] != '}') goto object_member;
  } else {
    if (p[pos] != ']') goto array_element;
  }
  ++tp;
  goto close;

  // The record of the scalar that ends at `end`, key words `w0` and `w1`,
  // read from `tokens` tokens; then the token after it: a comma goes on
  // with the loop, the container's closing bracket closes it.
#define BRINDLE_SCALAR_DONE(w0, w1, tokens, closing)                                              \
  put_record(out, w0, w1, end | parent, id + 1, depth | static_cast<std::uint64_t>(kind) << 32); \
  ++out;                                                                                          \
  ++id;                                                                                           \
  cw += kOne;                                                                                     \
  tp += tokens;                                                                                   \
  c = p[sep];                                                                                     \
  if (BRINDLE_LIKELY(c == ',')) continue;                                                         \
  if (BRINDLE_UNLIKELY(c != (closing))) return WalkStop::Fail;                                   \
  pos = sep;                                                                                      \
  goto close

object_member:
  for (;;) {
    // A member: its name, the colon, its value and the token after it.
    // Offsets grow along the text and a turn ends with four end marks:
    // when the fourth token is not one, neither are the three before it.
    // (A valid text has a fourth token here: a container's closing one.)
    BRINDLE_TOKEN(sep, 3, kWalkObject);
    const std::size_t k = tp[0];
    const std::size_t colon = tp[1];
    pos = tp[2];
    if (BRINDLE_UNLIKELY(p[k] != '"')) return WalkStop::Fail;
    if (BRINDLE_UNLIKELY(p[colon] != ':')) return WalkStop::Fail;
    key0 = pair32(static_cast<std::uint64_t>(KeyTag::Member), k);
    key1 = t.string_end(colon);
    c = p[pos];
    if (c == '{' || c == '[') {
      tp += 3;
      cw += kOne;
      if (c == '{') goto open_object;
      goto open_array;
    }
    std::size_t end;
    ValueType kind;
    BRINDLE_MEMBER_END(end, kind);
    BRINDLE_SCALAR_DONE(key0, pair32(key1, pos), 4, '}');
  }

array_element:
  for (;;) {
    // An element and the token after it (which a valid text has).
    BRINDLE_TOKEN(sep, 1, kWalkArray);
    pos = tp[0];
    c = p[pos];
    if (c == '{' || c == '[') {
      ++tp;
      key0 = cw;
      key1 = 0;
      cw += kOne;
      if (c == '{') goto open_object;
      goto open_array;
    }
    std::size_t end;
    ValueType kind;
    BRINDLE_ELEMENT_END(end, kind);
    BRINDLE_SCALAR_DONE(cw, pair32(0, pos), 2, ']');
  }
#undef BRINDLE_SCALAR_DONE

close:
  // `pos` is the closing bracket of the innermost container.
  {
    auto* d = reinterpret_cast<unsigned char*>(nodes + (parent >> 32));
    const auto byte_end = static_cast<std::uint32_t>(pos + 1);
    const std::uint64_t tail = id | (cw & std::uint64_t{~kObjectBit} << 32);
    std::memcpy(d + offsetof(NodeRecord, byte_end), &byte_end, 4);
    std::memcpy(d + offsetof(NodeRecord, subtree_end), &tail, 8);
  }
  if (--depth == 0) BRINDLE_STOP(WalkStop::Done, kWalkStart);
  {
    const Frame f = *--top;
    parent = std::uint64_t{f.id} << 32;
    cw = std::uint64_t{f.count} << 32 | 1;
  }
closed:
  // After a member or element that is a container.
  BRINDLE_TOKEN(pos, 0, kWalkClosed);
  ++tp;
  c = p[pos];
  if (static_cast<std::int64_t>(cw) < 0) {
    if (BRINDLE_LIKELY(c == ',')) goto object_member;
    if (BRINDLE_LIKELY(c == '}')) goto close;
  } else {
    if (BRINDLE_LIKELY(c == ',')) goto array_element;
    if (BRINDLE_LIKELY(c == ']')) goto close;
  }
  return WalkStop::Fail;
#undef BRINDLE_ELEMENT_END
#undef BRINDLE_MEMBER_END
#undef BRINDLE_OTHER_END
#undef BRINDLE_NUMBER_END
#undef BRINDLE_TOKEN
#undef BRINDLE_STOP
}

template <bool kBuild>
bool FastParser<kBuild>::build() {
  // The sizes a sample of the text suggests: a small table gets them at
  // once and does not grow again; a big one address space for them, the
  // lists taking memory step by step as they fill (each step asked for
  // anew, so a table too big for the memory left fails with
  // std::bad_alloc).
  tree_->nodes.clear();
  tree_->line_starts.clear();
  const detail::TableEstimate estimate = detail::estimate_table({reinterpret_cast<const char*>(p_), n_});
  tree_->nodes.prepare(estimate.nodes);
  nodes_ = tree_->nodes.extend(0, 64);
  node_cap_ = tree_->nodes.capacity();
  tree_->line_starts.prepare(estimate.lines);
  lines_ = tree_->line_starts.extend(0, 64 * (chunk_blocks_ + 1) + 16);
  line_cap_ = tree_->line_starts.capacity();
  lines_[line_count_++] = 0;

  PodList<Frame>& stack = *stack_;
  stack.reserve(64);
  WalkState w{};
  w.tp = tp_;
  w.out = nodes_;
  w.parent = std::uint64_t{kNoParent} << 32;
  w.top = stack.data();
  w.limit = w.top + stack.capacity();
  w.resume = kWalkStart;
  for (bool turn = tp_ == tend_;;) {
    if (turn) {
      // The next turn, after the tokens the walk keeps. Every record of it
      // starts at one of its tokens, so it has room for one per token.
      const auto kept = static_cast<std::size_t>(tend_ - w.tp);
      std::memmove(tok_, w.tp, kept * sizeof(std::uint32_t));
      tend_ = refill(kept);
      w.tp = tok_;
      const auto more = static_cast<std::size_t>(tend_ - tok_);
      if (BRINDLE_UNLIKELY(node_cap_ - w.id < more)) grow_nodes(w.id, more);
      w.out = nodes_ + w.id;
    }
    std::uint32_t* const marks = tok_ + (tend_ - tok_);
    for (int i = 0; i < 4; ++i) marks[i] = static_cast<std::uint32_t>(n_);
    turn = false;
    switch (walk(w)) {
      case WalkStop::Turn:
        turn = true;
        break;
      case WalkStop::Stack: {
        const auto used = static_cast<std::size_t>(w.top - stack.data());
        stack.resize_uninitialized(used);
        stack.reserve(used * 2);
        w.top = stack.data() + used;
        w.limit = stack.data() + stack.capacity();
        break;
      }
      case WalkStop::Done:
        node_count_ = w.id;
        tp_ = w.tp;
        return true;
      case WalkStop::Fail:
        return false;
    }
  }
}

}  // namespace

bool detail::parse_structural(std::string_view text, TreeIndex& tree, ScanKernel kernel, std::size_t chunk_blocks) {
  OffsetList tokens;
  tokens.resize_uninitialized(token_buffer_size(text.size()));
  PodList<Frame> stack;
  FastParser<true> parser(text, kernel, chunk_blocks, tokens.data(), &tree, &stack);
  return parser.run();
}

struct detail::LineScanner::Scan {
  OffsetList tokens;
  PodList<Frame> stack;
  std::size_t base = 0;  // where `parser` starts in the text
  std::size_t next = 0;  // the start of the line it reads next
  std::optional<FastParser<false>> parser;
};

detail::LineScanner::LineScanner(std::string_view text) : text_(text), scan_(new Scan) {
  scan_->tokens.resize_uninitialized(token_buffer_size(text.size()));
}

detail::LineScanner::~LineScanner() { delete scan_; }

std::size_t detail::LineScanner::scan(std::size_t start, PodList<JsonlRecord>& records) {
  Scan& s = *scan_;
  const std::size_t n = text_.size();
  if (!s.parser || start != s.next) {
    s.base = start;
    s.parser.emplace(text_.substr(start), ScanKernel::Auto, kLineChunkBlocks, s.tokens.data(), nullptr, &s.stack);
  }
  FastParser<false>& parser = *s.parser;
  const char* p = text_.data();
  for (;;) {
    std::size_t e = 0;
    const int kind = parser.next_line(e);
    if (BRINDLE_UNLIKELY(kind < 0)) {
      s.parser.reset();
      return start;
    }
    e += s.base;
    if (kind > 0) {
      JsonlRecord r;
      r.index = static_cast<std::uint32_t>(records.size());
      r.byte_start = static_cast<std::uint32_t>(start);
      r.byte_end = static_cast<std::uint32_t>(e > start && p[e - 1] == '\r' ? e - 1 : e);
      records.push_back(r);
    }
    if (e >= n) return n;
    start = e + 1;
    s.next = start;
  }
}


// The table comes from the structural parse; a text it rejects is read
// again byte by byte for the exact error. The two agree on every text (the
// fuzz target checks it); should the second find no error, the text is
// reported as not parsed rather than given a table that was not built.
namespace {
ParseError error_of(std::string_view text) {
  Parser<true> parser(text);
  if (auto e = parser.run()) return std::move(*e);
  return ParseError{"internal error: the parser passes disagree", 1, 1, 0};
}
}  // namespace

ParseResult parse_document(std::string_view text) {
  TreeIndex tree;
  if (detail::parse_structural(text, tree)) return tree;
  return tjson::Error{error_of(text)};
}

tjson::Result<void, ParseError> parse_document_into(std::string_view text, TreeIndex& tree) {
  if (detail::parse_structural(text, tree)) return {};
  return tjson::Error{error_of(text)};
}

bool detail::RecordChecker::valid(std::string_view text) {
  Parser<false> parser(text, stack_);
  return !parser.run().has_value();
}

}  // namespace brindle
