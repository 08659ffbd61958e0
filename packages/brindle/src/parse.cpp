// parse_document: one forward pass over the bytes with an explicit container
// stack; whitespace and string bodies are skipped 16 bytes at a time with
// SSE2. Below it, a two-pass structural parse (64-byte blocks classified into
// bit masks, then the tokens) that checks JSON Lines records and can build
// the same table.
#include "brindle/parse.hpp"
#include "tjson/value.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#define BRINDLE_SSE2 1
#endif
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define BRINDLE_STRUCTURAL 1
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
  tjson::write_string(e.message, out);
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
  out.expect(detail::estimate_table(text).lines);
  std::uint32_t* dst = out.extend(0, 64);
  std::size_t count = 0;
  std::size_t cap = out.capacity();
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
#define BRINDLE_INLINE inline __attribute__((always_inline))
#define BRINDLE_INLINE_LAMBDA __attribute__((always_inline))
#else
#define BRINDLE_LIKELY(x) (x)
#define BRINDLE_UNLIKELY(x) (x)
#define BRINDLE_NOINLINE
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

template <bool kBuild>
class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}
  // Builds into the storage of `reuse` (its contents are dropped).
  Parser(std::string_view text, TreeIndex&& reuse) : Parser(text) {
    tree_ = std::move(reuse);
    tree_.nodes.clear();
    tree_.line_starts.clear();
  }
  // Without kBuild: only whether the text parses (an empty table or an
  // empty error), with the container stack kept in `stack`.
  Parser(std::string_view text, PodList<detail::ParseFrame>& stack) : Parser(text) { stack_ = &stack; }

  ParseResult run();
  // The output storage, for handing it back after a failed run.
  TreeIndex& storage() { return tree_; }

 private:
  // ---- output lists. The read position and the node list's pointer and
  // count are locals of run() and passed by value, so that they stay in
  // registers across the hot loop; the line list is rarer and lives here.
  BRINDLE_NOINLINE NodeRecord* grow_nodes(std::size_t count) { return tree_.nodes.extend(count, 64); }
  BRINDLE_NOINLINE void grow_lines() {
    lines_ = tree_.line_starts.extend(line_count_, 64);
    line_cap_ = tree_.line_starts.capacity();
  }
  BRINDLE_INLINE void add_line_start(std::size_t at) {
    if constexpr (!kBuild) return;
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

  TreeIndex tree_;
  PodList<detail::ParseFrame>* stack_ = nullptr;
  std::uint32_t* lines_ = nullptr;
  std::size_t line_count_ = 0;
  std::size_t line_cap_ = 0;

  ParseError error_;
};

template <bool kBuild>
std::size_t Parser<kBuild>::skip_ws_slow(std::size_t pos) {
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

template <bool kBuild>
BRINDLE_INLINE std::size_t Parser<kBuild>::scan_string(const std::size_t q) {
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
template <bool kBuild>
BRINDLE_INLINE std::size_t Parser<kBuild>::digit_run(std::size_t i) const {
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

template <bool kBuild>
BRINDLE_INLINE std::size_t Parser<kBuild>::scan_number(const std::size_t at) {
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

template <bool kBuild>
void Parser<kBuild>::fail(std::string message, std::size_t at) {
  if constexpr (!kBuild) return;
  // Line = number of line starts at or below `at` (the first is 0).
  const std::uint32_t* begin = lines_;
  const std::uint32_t* it = std::upper_bound(begin, begin + line_count_, static_cast<std::uint32_t>(at));
  auto line = static_cast<std::size_t>(it - begin);
  error_.message = std::move(message);
  error_.line = static_cast<std::uint32_t>(line);
  error_.column = static_cast<std::uint32_t>(at - begin[line - 1] + 1);
  error_.byte_offset = at;
}

template <bool kBuild>
void Parser<kBuild>::fail_literal(unsigned char c, std::size_t at) {
  const char* lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
  fail(std::string("invalid literal, expected `") + lit + "`", at);
}

template <bool kBuild>
void Parser<kBuild>::fail_character(unsigned char c, std::size_t at) {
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

template <bool kBuild>
ParseResult Parser<kBuild>::run() {
  // Address space for the sizes a sample of the text suggests; the lists
  // take memory step by step as they fill.
  NodeRecord* nodes = nullptr;
  std::size_t node_count = 0;
  std::size_t node_cap = 0;
  if constexpr (kBuild) {
    const detail::TableEstimate estimate =
        detail::estimate_table({reinterpret_cast<const char*>(p_), n_});
    tree_.nodes.expect(estimate.nodes);
    nodes = tree_.nodes.extend(0, 64);
    node_cap = tree_.nodes.capacity();
    tree_.line_starts.expect(estimate.lines);
    lines_ = tree_.line_starts.extend(0, 64);
    line_cap_ = tree_.line_starts.capacity();
    lines_[line_count_++] = 0;
  }

  // The innermost open container lives in these locals; the ones around it
  // are in `frames`. `depth` is the number of open containers.
  PodList<Frame> own_stack;
  PodList<Frame>& stack = stack_ ? *stack_ : own_stack;
  stack.reserve(64);
  Frame* frames = stack.data();
  std::size_t frame_count = 0;
  std::uint32_t cur_id = kNoParent;
  std::uint32_t cur_count = 0;
  bool cur_object = false;
  std::uint32_t depth = 0;

  NodeKey key = NodeKey::root();
  std::size_t pos = 0;
  std::uint32_t start;
  std::uint32_t id;
  unsigned char c;
  ValueType kind;

  auto new_node = [&]() BRINDLE_INLINE_LAMBDA {
    if (BRINDLE_UNLIKELY(node_count == node_cap)) {
      nodes = grow_nodes(node_count);
      node_cap = tree_.nodes.capacity();
    }
    return nodes + node_count++;
  };

  pos = skip_ws(pos);
  if (pos >= n_) {
    fail("empty input", pos);
    goto failed;
  }

value:
  // One value with parent cur_id, key `key` and depth `depth`.
  pos = skip_ws(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) {
    fail("unexpected end of input", pos);
    goto failed;
  }
  id = static_cast<std::uint32_t>(node_count);
  start = static_cast<std::uint32_t>(pos);
  c = p_[pos];
  switch (c) {
    case '"':
      pos = scan_string(pos);
      if (BRINDLE_UNLIKELY(!pos)) goto failed;
      kind = ValueType::String;
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      pos = scan_number(pos);
      if (BRINDLE_UNLIKELY(!pos)) goto failed;
      kind = ValueType::Number;
      break;
    case '{':
    case '[': {
      if constexpr (kBuild) {
        NodeRecord* r = new_node();
        *r = NodeRecord{key, start, 0, cur_id, id + 1, 0, depth,
                        c == '{' ? ValueType::Object : ValueType::Array};
      } else {
        ++node_count;
      }
      ++pos;
      if (cur_id != kNoParent) {
        if (BRINDLE_UNLIKELY(frame_count == stack.capacity())) {
          stack.resize_uninitialized(frame_count);
          stack.reserve(frame_count * 2);
          frames = stack.data();
        }
        // Without a table the frame keeps whether the container is an object.
        frames[frame_count++] = Frame{kBuild ? cur_id : std::uint32_t{cur_object}, cur_count};
      }
      cur_id = id;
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
      kind = ValueType::Boolean;
      break;
    case 'f':
      if (BRINDLE_UNLIKELY(n_ - pos < 5 || load32(p_ + pos + 1) != word("alse"))) {
        fail_literal(c, pos);
        goto failed;
      }
      pos += 5;
      kind = ValueType::Boolean;
      break;
    case 'n':
      if (BRINDLE_UNLIKELY(n_ - pos < 4 || load32(p_ + pos) != word("null"))) {
        fail_literal(c, pos);
        goto failed;
      }
      pos += 4;
      kind = ValueType::Null;
      break;
    default:
      fail_character(c, pos);
      goto failed;
  }
  if constexpr (kBuild) {
    NodeRecord* r = new_node();
    *r = NodeRecord{key, start, static_cast<std::uint32_t>(pos), cur_id, id + 1, 0, depth, kind};
  } else {
    ++node_count;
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
    key = NodeKey::index(cur_count++);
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
    const auto k = static_cast<std::uint32_t>(pos);
    pos = scan_string(pos);
    if (BRINDLE_UNLIKELY(!pos)) goto failed;
    const auto e = static_cast<std::uint32_t>(pos);
    // Compact text has the colon right after the name.
    if (BRINDLE_UNLIKELY(pos >= n_ || p_[pos] != ':')) {
      pos = skip_ws(pos);
      if (BRINDLE_UNLIKELY(pos >= n_ || p_[pos] != ':')) {
        fail("expected `:` after object key", pos);
        goto failed;
      }
    }
    ++pos;
    key = NodeKey::member(k, e);
    ++cur_count;
    goto value;
  }

close: {
  ++pos;
  if constexpr (kBuild) {
    NodeRecord& r = nodes[cur_id];
    r.byte_end = static_cast<std::uint32_t>(pos);
    r.child_count = cur_count;
    r.subtree_end = static_cast<std::uint32_t>(node_count);
  }
  --depth;
  if (frame_count == 0) {
    cur_id = kNoParent;
  } else {
    const Frame& f = frames[--frame_count];
    cur_id = f.id;
    cur_count = f.count;
    if constexpr (kBuild)
      cur_object = nodes[f.id].kind == ValueType::Object;
    else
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
  if constexpr (kBuild) {
    tree_.nodes.resize_uninitialized(node_count);
    tree_.line_starts.resize_uninitialized(line_count_);
  }
  return std::move(tree_);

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

#if BRINDLE_STRUCTURAL
namespace {

constexpr std::uint64_t kEvenBits = 0x5555555555555555ull;
constexpr std::uint64_t kOddBits = ~kEvenBits;
constexpr std::size_t kChunkBlocks = 256;  // 16 KiB of text per turn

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

BRINDLE_INLINE bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

BRINDLE_INLINE std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// What the first pass carries from one block to the next.
struct ScanState {
  std::uint64_t escape_carry = 0;  // 1: the next block's first byte follows an escaping backslash
  std::uint64_t in_string = 0;     // all ones: the next block starts inside a string
  std::uint64_t scalar_carry = 0;  // 1: the last byte was part of a number, literal or other run
  std::uint64_t bad = 0;           // non-zero: a control byte inside a string
};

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

// The token and line-feed bit masks of one block, written out as offsets.
// `tokens` and `lines` have room for 64 more entries each.
template <bool kLines>
BRINDLE_INLINE void finish_block(const BlockMasks& m, ScanState& s, std::uint32_t base, std::uint32_t*& tokens,
                                 std::uint32_t*& lines) {
  const std::uint64_t esc = escaped_bytes(m.backslash, s);
  const std::uint64_t quotes = m.quote & ~esc;
  const std::uint64_t inside = prefix_xor(quotes) ^ s.in_string;  // opening quote and content
  s.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  s.bad |= m.ctl & inside & ~esc;
  const std::uint64_t outside = ~(inside | quotes);
  const std::uint64_t scalar = outside & ~(m.ws | m.ops);
  const std::uint64_t scalar_starts = scalar & ~((scalar << 1) | s.scalar_carry);
  s.scalar_carry = scalar >> 63;
  std::uint64_t bits = (m.ops & outside) | (quotes & inside) | scalar_starts;
  // Eight offsets at a time, unconditionally: the spare ones are overwritten.
  const int count = std::popcount(bits);
  std::uint32_t* t = tokens;
#define BRINDLE_PUT(i)                                                  \
  t[i] = base + static_cast<std::uint32_t>(std::countr_zero(bits)); \
  bits &= bits - 1;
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
  lf &= lf - 1;
    BRINDLE_PUT(0) BRINDLE_PUT(1) BRINDLE_PUT(2) BRINDLE_PUT(3)
    for (int i = 4; lf; ++i) {
      BRINDLE_PUT(i)
    }
#undef BRINDLE_PUT
    lines = l + lf_count;
  }
}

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

#if BRINDLE_AVX2
__attribute__((target("avx2"), always_inline)) inline std::uint64_t mask32(__m256i v) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)));
}

#define BRINDLE_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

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

// The first pass over `blocks` whole blocks at `p` (offset `base`).
#define BRINDLE_SCAN_BLOCKS(...)                                                                 \
  ScanState st = s;                                                                              \
  std::uint32_t* tk = tokens;                                                                    \
  std::uint32_t* ln = lines;                                                                     \
  for (std::size_t b = 0; b < blocks; ++b) {                                                     \
    BlockMasks m;                                                                                \
    __VA_ARGS__;                                                                                 \
    finish_block<kLines>(m, st, base + static_cast<std::uint32_t>(64 * b), tk, ln);              \
  }                                                                                              \
  s = st;                                                                                        \
  tokens = tk;                                                                                   \
  lines = ln;

template <bool kLines>
void scan_blocks_sse2(const unsigned char* p, std::size_t blocks, std::uint32_t base, ScanState& s,
                      std::uint32_t*& tokens, std::uint32_t*& lines) {
  BRINDLE_SCAN_BLOCKS(classify_sse2(p + 64 * b, m))
}

#if BRINDLE_AVX2
template <bool kLines>
BRINDLE_AVX2_TARGET void scan_blocks_avx2(const unsigned char* p, std::size_t blocks,
                                                      std::uint32_t base, ScanState& s, std::uint32_t*& tokens,
                                                      std::uint32_t*& lines) {
  const Avx2Constants k;
  BRINDLE_SCAN_BLOCKS(classify_avx2(p + 64 * b, k, m))
}

bool cpu_has_avx2() {
  // The one piece of process-wide state: what the processor can do.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return has;
}
#endif
#undef BRINDLE_SCAN_BLOCKS

// Room for the token offsets of one chunk of a text of `n` bytes: at most
// one per byte of each block, plus the spare entries the writers overwrite.
constexpr std::size_t token_buffer_size(std::size_t n) {
  return std::min(kChunkBlocks, n / 64 + 1) * 64 + 128;
}

// Both passes over one text. With kBuild the records and line starts are
// written to `tree`; without, the text is only checked.
template <bool kBuild>
class FastParser {
 public:
  FastParser(std::string_view text, detail::ScanKernel kernel, std::size_t chunk_blocks, std::uint32_t* tokens,
             TreeIndex* tree)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        chunk_blocks_(chunk_blocks ? std::min(chunk_blocks, kChunkBlocks) : kChunkBlocks),
        tok_(tokens),
        tree_(tree) {
    tp_ = tend_ = tok_;
#if BRINDLE_AVX2
    avx2_ = kernel == detail::ScanKernel::Avx2 || (kernel == detail::ScanKernel::Auto && cpu_has_avx2());
#else
    (void)kernel;
#endif
  }

  bool run();

 private:
  // ---- first pass
  // Runs the first pass until there are tokens again; returns their end.
  BRINDLE_NOINLINE std::uint32_t* refill();
  // One value from the tokens at tp_ (without the check for what follows).
  bool value();
  std::uint32_t peek_token() {
    if (tp_ == tend_) {
      tend_ = refill();
      tp_ = tok_;
    }
    return *tp_;
  }
  void grow_lines(std::size_t more);

  // ---- second pass helpers; 0 = not a valid token (no token ends at 0)
  BRINDLE_INLINE std::size_t digits(std::size_t i) const;
  BRINDLE_INLINE std::size_t number_end(std::size_t at) const;
  BRINDLE_INLINE std::size_t scalar_end(std::size_t at, ValueType& kind) const;
  // One past the closing quote of the string whose token is followed by the
  // token at `next`: only whitespace lies between them.
  BRINDLE_INLINE std::size_t string_end(std::size_t next) const {
    while (is_ws(p_[next - 1])) --next;
    return next;
  }

  const unsigned char* p_;
  const std::size_t n_;
  const std::size_t chunk_blocks_;
  std::uint32_t* tok_;
  std::size_t scanned_ = 0;  // bytes through the first pass
  bool scan_done_ = false;
  bool avx2_ = false;
  ScanState scan_;
  const std::uint32_t* tp_ = nullptr;  // the unread tokens are [tp_, tend_)
  const std::uint32_t* tend_ = nullptr;
  TreeIndex* tree_;
  std::uint32_t* lines_ = nullptr;
  std::size_t line_count_ = 0;
  std::size_t line_cap_ = 0;
  std::size_t node_count_ = 0;
};

template <bool kBuild>
void FastParser<kBuild>::grow_lines(std::size_t more) {
  tree_->line_starts.resize_uninitialized(line_count_);
  tree_->line_starts.reserve(std::max(line_count_ * 2, line_count_ + more) + 64);
  lines_ = tree_->line_starts.data();
  line_cap_ = tree_->line_starts.capacity();
}

template <bool kBuild>
std::uint32_t* FastParser<kBuild>::refill() {
  std::size_t avail = 0;
  while (avail == 0) {
    if (scan_done_ || scan_.bad) {
      // Past the end (or a known error): the end offset, which no token
      // accepts, over and over.
      for (int i = 0; i < 8; ++i) tok_[i] = static_cast<std::uint32_t>(n_);
      scan_done_ = true;
      return tok_ + 8;
    }
    std::uint32_t* tokens = tok_;
    std::size_t blocks = std::min(chunk_blocks_, (n_ - scanned_) / 64);
    if constexpr (kBuild) {
      if (line_cap_ - line_count_ < 64 * (blocks + 1)) grow_lines(64 * (blocks + 1));
    }
    std::uint32_t* lines = lines_ + line_count_;
    const auto base = static_cast<std::uint32_t>(scanned_);
    if (blocks) {
#if BRINDLE_AVX2
      if (avx2_)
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
      if (scan_.in_string) scan_.bad = 1;  // unterminated string
    }
    avail = static_cast<std::size_t>(tokens - tok_);
    if constexpr (kBuild) line_count_ = static_cast<std::size_t>(lines - lines_);
  }
  return tok_ + avail;
}

// Number of ASCII digits starting at `i`.
template <bool kBuild>
BRINDLE_INLINE std::size_t FastParser<kBuild>::digits(std::size_t i) const {
  const std::size_t from = i;
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  while (i + 16 <= n_) {
    __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i)), zero);
    unsigned is_digit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)));
    unsigned run = static_cast<unsigned>(std::countr_zero(~is_digit));  // bit 16 is always clear
    i += run;
    if (BRINDLE_LIKELY(run < 16)) return i - from;
  }
  while (i < n_ && static_cast<unsigned char>(p_[i] - '0') < 10) ++i;
  return i - from;
}

template <bool kBuild>
BRINDLE_INLINE std::size_t FastParser<kBuild>::number_end(const std::size_t at) const {
  std::size_t i = at + (p_[at] == '-');
  if (BRINDLE_UNLIKELY(i >= n_ || static_cast<unsigned char>(p_[i] - '0') >= 10)) return 0;
  i += p_[i] == '0' ? 1 : digits(i);
  if (i < n_ && p_[i] == '.') {
    ++i;
    const std::size_t run = digits(i);
    if (BRINDLE_UNLIKELY(run == 0)) return 0;
    i += run;
  }
  if (i < n_ && (p_[i] | 0x20) == 'e') {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    const std::size_t run = digits(i);
    if (BRINDLE_UNLIKELY(run == 0)) return 0;
    i += run;
  }
  return i;
}

// A number or literal at `at`, which must end where its run of non-blank
// bytes ends.
template <bool kBuild>
BRINDLE_INLINE std::size_t FastParser<kBuild>::scalar_end(const std::size_t at, ValueType& kind) const {
  std::size_t end;
  switch (p_[at]) {
    case 't':
      if (n_ - at < 4 || load32(p_ + at) != word("true")) return 0;
      end = at + 4;
      kind = ValueType::Boolean;
      break;
    case 'f':
      if (n_ - at < 5 || load32(p_ + at + 1) != word("alse")) return 0;
      end = at + 5;
      kind = ValueType::Boolean;
      break;
    case 'n':
      if (n_ - at < 4 || load32(p_ + at) != word("null")) return 0;
      end = at + 4;
      kind = ValueType::Null;
      break;
    default:
      end = number_end(at);
      if (!end) return 0;
      kind = ValueType::Number;
  }
  if (end < n_ && !kDelimiter.v[p_[end]]) return 0;
  return end;
}

template <bool kBuild>
bool FastParser<kBuild>::run() {
  if (!value()) return false;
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

template <bool kBuild>
bool FastParser<kBuild>::value() {
  NodeRecord* nodes = nullptr;
  std::size_t node_count = 0;
  std::size_t node_cap = 0;
  if constexpr (kBuild) {
    tree_->nodes.clear();
    tree_->line_starts.clear();
    tree_->nodes.reserve(n_ / 6 + 16);
    nodes = tree_->nodes.data();
    node_cap = tree_->nodes.capacity();
    tree_->line_starts.reserve(n_ / 24 + 64 * (chunk_blocks_ + 1) + 16);
    lines_ = tree_->line_starts.data();
    line_cap_ = tree_->line_starts.capacity();
    lines_[line_count_++] = 0;
  }

  // The innermost open container lives in these locals, the ones around it
  // in `frames` (with kBuild) or as bits of `kinds` (without).
  PodList<Frame> stack;
  std::uint64_t small_kinds[4];   // bit set: object
  std::uint64_t* kind_words = small_kinds;
  std::size_t kind_cap = 4;
  PodList<std::uint64_t> kinds;  // when nested deeper than 256
  std::uint32_t cur_id = kNoParent;
  std::uint32_t cur_count = 0;
  bool cur_object = false;
  std::uint32_t depth = 0;
  std::size_t frame_count = 0;

  auto new_node = [&]() BRINDLE_INLINE_LAMBDA {
    if (BRINDLE_UNLIKELY(node_count == node_cap)) {
      tree_->nodes.resize_uninitialized(node_count);
      tree_->nodes.reserve(node_count * 2 + 64);
      nodes = tree_->nodes.data();
      node_cap = tree_->nodes.capacity();
    }
    return nodes + node_count++;
  };

  // The unread tokens are [tp, tend): locals here, written back on return.
  const std::uint32_t* tp = tp_;
  const std::uint32_t* tend = tend_;
#define BRINDLE_RETURN(v) \
  do {                    \
    tp_ = tp;             \
    tend_ = tend;         \
    return v;             \
  } while (0)
#define BRINDLE_NEXT_TOKEN(var)                \
  do {                                         \
    if (BRINDLE_UNLIKELY(tp == tend)) {        \
      tend = refill();                         \
      tp = tok_;                               \
    }                                          \
    var = *tp++;                               \
  } while (0)
#define BRINDLE_PEEK_TOKEN(var)                \
  do {                                         \
    if (BRINDLE_UNLIKELY(tp == tend)) {        \
      tend = refill();                         \
      tp = tok_;                               \
    }                                          \
    var = *tp;                                 \
  } while (0)

  NodeKey key = NodeKey::root();
  std::size_t pos;
  unsigned char c;

value:
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) BRINDLE_RETURN(false);
  c = p_[pos];
  if (c == '{' || c == '[') {
    if constexpr (kBuild) {
      const auto id = static_cast<std::uint32_t>(node_count);
      *new_node() = NodeRecord{key, static_cast<std::uint32_t>(pos), 0, cur_id, id + 1, 0, depth,
                               c == '{' ? ValueType::Object : ValueType::Array};
      if (cur_id != kNoParent) {
        if (BRINDLE_UNLIKELY(frame_count == stack.capacity())) {
          stack.resize_uninitialized(frame_count);
          stack.reserve(frame_count * 2 + 64);
        }
        stack.data()[frame_count++] = Frame{cur_id, cur_count};
      }
      cur_id = id;
    } else {
      if (depth > 0) {
        const std::size_t word_index = (depth - 1) / 64;
        if (BRINDLE_UNLIKELY(word_index >= kind_cap)) {
          kinds.resize(kind_cap * 2);
          if (kind_words == small_kinds) std::memcpy(kinds.data(), small_kinds, sizeof small_kinds);
          kind_words = kinds.data();
          kind_cap = kinds.size();
        }
        const std::uint64_t bit = std::uint64_t{1} << ((depth - 1) % 64);
        kind_words[word_index] = cur_object ? kind_words[word_index] | bit : kind_words[word_index] & ~bit;
      }
    }
    cur_count = 0;
    cur_object = c == '{';
    ++depth;
    // The closing bracket, or the first member.
    {
      std::size_t q;
      BRINDLE_PEEK_TOKEN(q);
      if (q < n_ && p_[q] == (cur_object ? '}' : ']')) {
        pos = q;
        ++tp;
        goto close;
      }
    }
    goto member;
  }
  {
    std::size_t end;
    ValueType kind;
    if (c == '"') {
      std::size_t following;
      BRINDLE_PEEK_TOKEN(following);
      end = string_end(following);
      kind = ValueType::String;
    } else {
      end = scalar_end(pos, kind);
      if (BRINDLE_UNLIKELY(!end)) BRINDLE_RETURN(false);
    }
    if constexpr (kBuild) {
      const auto id = static_cast<std::uint32_t>(node_count);
      *new_node() =
          NodeRecord{key, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end), cur_id, id + 1, 0, depth, kind};
    }
  }

after_value:
  if (BRINDLE_UNLIKELY(depth == 0)) goto done;
  BRINDLE_NEXT_TOKEN(pos);
  if (BRINDLE_UNLIKELY(pos >= n_)) BRINDLE_RETURN(false);
  c = p_[pos];
  if (BRINDLE_LIKELY(c == ',')) goto member;
  if (BRINDLE_LIKELY(c == (cur_object ? '}' : ']'))) goto close;
  BRINDLE_RETURN(false);

member:
  if (!cur_object) {
    if constexpr (kBuild) key = NodeKey::index(cur_count);
    ++cur_count;
    goto value;
  }
  {
    std::size_t k, colon;
    BRINDLE_NEXT_TOKEN(k);
    if (BRINDLE_UNLIKELY(k >= n_ || p_[k] != '"')) BRINDLE_RETURN(false);
    BRINDLE_NEXT_TOKEN(colon);
    if (BRINDLE_UNLIKELY(colon >= n_ || p_[colon] != ':')) BRINDLE_RETURN(false);
    if constexpr (kBuild) key = NodeKey::member(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(string_end(colon)));
    ++cur_count;
    goto value;
  }

close:
  --depth;
  if constexpr (kBuild) {
    NodeRecord& r = nodes[cur_id];
    r.byte_end = static_cast<std::uint32_t>(pos + 1);
    r.child_count = cur_count;
    r.subtree_end = static_cast<std::uint32_t>(node_count);
    if (frame_count == 0) {
      cur_id = kNoParent;
    } else {
      const Frame& f = stack.data()[--frame_count];
      cur_id = f.id;
      cur_count = f.count;
      cur_object = nodes[f.id].kind == ValueType::Object;
    }
  } else {
    if (depth > 0) cur_object = (kind_words[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
  }
  goto after_value;

done:
#undef BRINDLE_NEXT_TOKEN
#undef BRINDLE_PEEK_TOKEN
  if constexpr (kBuild) node_count_ = node_count;
  BRINDLE_RETURN(true);
#undef BRINDLE_RETURN
}

}  // namespace

bool detail::parse_structural(std::string_view text, TreeIndex& tree, ScanKernel kernel, std::size_t chunk_blocks) {
  OffsetList tokens;
  tokens.resize_uninitialized(token_buffer_size(text.size()));
  FastParser<true> parser(text, kernel, chunk_blocks, tokens.data(), &tree);
  return parser.run();
}

#else
bool detail::parse_structural(std::string_view, TreeIndex&, ScanKernel, std::size_t) { return false; }
#endif

// The table is built by the single pass: on this project's benchmark inputs
// it is as fast as the two passes on indented text and faster on dense text
// (see core_bench, which prints both).
ParseResult parse_document(std::string_view text) {
  Parser<true> parser(text);
  return parser.run();
}

std::optional<ParseError> parse_document_into(std::string_view text, TreeIndex& tree) {
  Parser<true> parser(text, std::move(tree));
  ParseResult r = parser.run();
  if (auto* t = std::get_if<TreeIndex>(&r)) {
    tree = std::move(*t);
    return std::nullopt;
  }
  tree = std::move(parser.storage());
  return std::move(std::get<ParseError>(r));
}

bool detail::RecordChecker::valid(std::string_view text) {
  Parser<false> parser(text, stack_);
  return std::holds_alternative<TreeIndex>(parser.run());
}

}  // namespace brindle
