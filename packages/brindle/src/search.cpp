#include "brindle/search.hpp"
#include "tjson/utf8.hpp"
#include "tjson/value.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
// The raw scan reads 16- or 32-byte vectors on x86 (BRINDLE_NO_VECTORS and
// BRINDLE_NO_AVX2 turn them off, to test the other ways).
#if (defined(__x86_64__) || defined(__i386__)) && !defined(BRINDLE_NO_VECTORS)
#include <immintrin.h>
#define BRINDLE_X86_VECTORS 1
#endif
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <time.h>

namespace brindle {

namespace {

constexpr std::string_view kReplacement = tjson::kReplacementCharacter;

// Word-at-a-time test for a backslash or a byte >= 0x80: such a token needs
// a UTF-8 check or a decoding; any other token is its own decoded text.
bool is_plain_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kBackslash = kOnes * static_cast<unsigned char>('\\');
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t x = w ^ kBackslash;
    // (x - 1s) & ~x & high: a zero byte of x is a backslash in w.
    if (((w | ((x - kOnes) & ~x)) & kHigh) != 0) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || c == '\\') return false;
  }
  return true;
}

bool has_backslash(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

void ascii_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// The engine's own description of an error code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// A matching limit or the command's time budget was reached: the search
// ends with this text.
struct RegexGaveUp {
  std::string text;
};

// The end of a command's time budget, read from the coarse monotonic clock
// (a few nanoseconds a read, a few milliseconds of resolution).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget)
      : end_ns_(now_ns() + static_cast<std::int64_t>(budget.count()) * 1'000'000) {}
  bool passed() const { return now_ns() >= end_ns_; }

 private:
  static std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  std::int64_t end_ns_;
};

// One compiled expression with what matching it needs: Unicode-aware (\w \d
// \s \b and their negations, \p{..}, case folding), JIT-compiled when the
// engine can, bounded in steps, depth and memory so that a pattern that
// backtracks without end fails instead of hanging, and bounded in time by the
// command's deadline.
//
// The engine counts its steps afresh at each place in the string where a
// match may start, so a string of n places may cost n times the step limit.
// A string is therefore first matched with the expression as compiled (all
// of the engine's own shortcuts: required characters, first characters,
// early failure of a repeat) and a step limit per place small enough that the
// whole call stays within kQuickSteps; the clock is read after it. Only
// when that limit is hit is the string matched again, in full, by a second
// form compiled with a callout before every item, which reads the clock as it
// goes and stops the match once the deadline has passed; that form has the
// usual step limit per place, so its answers are those of the plain engine.
class Regex {
 public:
  // Budgets of one match. The JIT stack grows to kJitStackMax before a match
  // fails with "JIT stack limit reached".
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kDepthLimit = 100'000;
  static constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
  static constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;
  // Steps of one first, untimed call: tens of milliseconds of machine code,
  // a tenth of that for the interpreter's slower steps.
  static constexpr std::uint64_t kQuickSteps = 10'000'000;
  static constexpr std::uint64_t kQuickStepsInterpreted = 1'000'000;
  // The timed form reads the clock at every this many callouts.
  static constexpr std::uint32_t kCalloutsPerLook = 16;

  explicit Regex(const Deadline& deadline) : clock_{&deadline, 0} {}
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(quick_context_);
    pcre2_match_context_free(timed_context_);
    pcre2_jit_stack_free(stack_);
    pcre2_code_free(code_);
    pcre2_code_free(timed_code_);
  }

  tjson::Result<void> compile(std::string_view pattern, bool case_sensitive) {
    // $ matches only at the very end (not before a final line feed), and \C,
    // which could stop inside a character, is refused.
    options_ = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
    if (!case_sensitive) options_ |= PCRE2_CASELESS;
    pattern_ = pattern;
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options_, &code, &offset,
                          nullptr);
    if (code_ == nullptr) {
      if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
      return tjson::Error{"invalid regular expression: " + pcre2_message(code) + " at offset " +
                          std::to_string(offset)};
    }
    std::uint32_t all = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_ALLOPTIONS, &all);
    anchored_ = (all & PCRE2_ANCHORED) != 0;
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    data_ = pcre2_match_data_create(1, nullptr);
    quick_context_ = pcre2_match_context_create(nullptr);
    timed_context_ = pcre2_match_context_create(nullptr);
    if (data_ == nullptr || quick_context_ == nullptr || timed_context_ == nullptr) throw std::bad_alloc();
    for (pcre2_match_context* c : {quick_context_, timed_context_}) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
      pcre2_set_heap_limit(c, kHeapLimitKiB);
    }
    pcre2_set_callout(timed_context_, &Regex::on_callout, &clock_);
    if (jit_) {
      stack_ = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
      if (stack_ == nullptr) throw std::bad_alloc();
      pcre2_jit_stack_assign(quick_context_, nullptr, stack_);
      pcre2_jit_stack_assign(timed_context_, nullptr, stack_);
    }
    return {};
  }

  // Whether the expression matches somewhere in `s` (valid UTF-8). Throws
  // RegexGaveUp when a limit or the deadline stops the match and
  // std::bad_alloc when the engine runs out of memory.
  bool search(std::string_view s) {
    const std::uint64_t places = anchored_ ? 1 : s.size() + 1;
    const std::uint64_t quick = (jit_ ? kQuickSteps : kQuickStepsInterpreted) / places;
    if (quick < kMatchLimit) {
      pcre2_set_match_limit(quick_context_, static_cast<std::uint32_t>(quick == 0 ? 1 : quick));
      const int rc = run(code_, jit_, s, quick_context_);
      if (rc != PCRE2_ERROR_MATCHLIMIT) return answer(rc);
      return answer(run(timed_code(), timed_jit_, s, timed_context_));
    }
    pcre2_set_match_limit(quick_context_, kMatchLimit);
    return answer(run(code_, jit_, s, quick_context_));
  }

 private:
  struct Clock {
    const Deadline* deadline;
    std::uint32_t calls;
  };

  int run(const pcre2_code* code, bool jit, std::string_view s, pcre2_match_context* context) {
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    return jit ? pcre2_jit_match(code, subject, s.size(), 0, 0, data_, context)
               : pcre2_match(code, subject, s.size(), 0, PCRE2_NO_UTF_CHECK, data_, context);
  }

  bool answer(int rc) {
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
      if (clock_.deadline->passed()) throw RegexGaveUp{too_costly("time limit exceeded")};
      return rc >= 0;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw RegexGaveUp{too_costly(rc == PCRE2_ERROR_CALLOUT ? "time limit exceeded" : pcre2_message(rc))};
  }

  static std::string too_costly(const std::string& why) {
    return "regular expression too costly to match (" + why + "); simplify it";
  }

  // The timed form, compiled on first need: the same pattern and options
  // with a callout before every item.
  const pcre2_code* timed_code() {
    if (timed_code_ == nullptr) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      timed_code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                  options_ | PCRE2_AUTO_CALLOUT, &code, &offset, nullptr);
      if (timed_code_ == nullptr) {
        if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw RegexGaveUp{too_costly(pcre2_message(code))};
      }
      timed_jit_ = pcre2_jit_compile(timed_code_, PCRE2_JIT_COMPLETE) == 0;
    }
    return timed_code_;
  }

  static int on_callout(pcre2_callout_block*, void* data) {
    auto* clock = static_cast<Clock*>(data);
    if (++clock->calls % kCalloutsPerLook != 0) return 0;
    return clock->deadline->passed() ? PCRE2_ERROR_CALLOUT : 0;
  }

  std::string pattern_;
  std::uint32_t options_ = 0;
  pcre2_code* code_ = nullptr;
  pcre2_code* timed_code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* quick_context_ = nullptr;
  pcre2_match_context* timed_context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  bool jit_ = false;
  bool timed_jit_ = false;
  bool anchored_ = false;
  Clock clock_;
};

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// A run of text that every match of `pattern` (default syntax, no inline
// options) contains, the longest one found, or "" when none can be told
// from the pattern without doubt. Understands a top-level sequence of
// literal characters, escaped punctuation, classes, groups, anchors and
// quantifiers; gives up on a top-level alternation, inline options and
// verbs ("(?", "(*"), and quoting.
std::string required_literal(std::string_view p) {
  if (p.find("(?") != std::string_view::npos || p.find("(*") != std::string_view::npos ||
      p.find("\\Q") != std::string_view::npos)
    return {};
  std::string best, run;
  std::size_t last_char = std::string::npos; // where the run's last character starts
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last_char = std::string::npos;
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // What may be a counted repeat at p[i] ('{'): its length, or 0 when the
  // brace is a literal character. Read widely ({,n} and spaces inside count
  // as repeats in some versions of the engine): taking a literal brace for a
  // repeat only loses part of a run.
  auto counted = [&](std::size_t i) -> std::size_t {
    std::size_t j = i + 1;
    bool digits = false;
    while (j < p.size() && (is_digit(p[j]) || p[j] == ',' || p[j] == ' ')) digits |= is_digit(p[j++]);
    return digits && j < p.size() && p[j] == '}' ? j + 1 - i : 0;
  };
  // Past a class starting at p[i] ('['), or npos when it does not close.
  auto skip_class = [&](std::size_t i) -> std::size_t {
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') {
      if (p[j] == '\\') {
        j += 2;
      } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
        const std::size_t close = p.find(":]", j + 2);
        if (close == std::string_view::npos) return std::string_view::npos;
        j = close + 2;
      } else {
        ++j;
      }
    }
    return j < p.size() ? j + 1 : std::string_view::npos;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '|') return {};
    if (c == '*' || c == '+' || c == '?' || (c == '{' && counted(i) != 0)) {
      // The repeat applies to the item before it: a character leaves the run.
      if (last_char != std::string::npos) run.resize(last_char);
      flush();
      i += c == '{' ? counted(i) : 1;
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i; // lazy or possessive
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const auto e = static_cast<unsigned char>(p[i + 1]);
      if (e < 0x80 && !std::isalnum(e)) {
        last_char = run.size();
        run.push_back(static_cast<char>(e));
        i += 2;
        continue;
      }
      // Classes, anchors, back references and coded characters: not
      // literal. Those with an argument are not worth reading.
      if (std::strchr("xpPNokgcu", e) != nullptr || e >= 0x80) return {};
      flush();
      i += 2;
      while (is_digit(p[i - 1]) && i < p.size() && is_digit(p[i])) ++i;
      continue;
    }
    if (c == '[') {
      const std::size_t next = skip_class(i);
      if (next == std::string_view::npos) return {};
      flush();
      i = next;
      continue;
    }
    if (c == '(') {
      // A group as one item: to its closing parenthesis.
      int depth = 0;
      std::size_t j = i;
      while (j < p.size()) {
        if (p[j] == '\\') {
          j += 2;
          continue;
        }
        if (p[j] == '[') {
          j = skip_class(j);
          if (j == std::string_view::npos) return {};
          continue;
        }
        if (p[j] == '(') ++depth;
        if (p[j] == ')' && --depth == 0) break;
        ++j;
      }
      if (j >= p.size()) return {};
      flush();
      i = j + 1;
      continue;
    }
    if (c == ')') return {};
    if (c == '.' || c == '^' || c == '$') {
      flush();
      ++i;
      continue;
    }
    // A literal character, all of its bytes.
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    last_char = run.size();
    run.append(p.substr(i, len));
    i += len;
  }
  flush();
  return best;
}

// The non-ASCII characters whose lower-case mapping holds an ASCII letter
// (U+0130 lower-cases to i and a combining dot, U+212A to k) or that the
// engine's caseless matching pairs with one (U+017F with s, U+212A with k);
// no other does (a test checks this against the libraries).
constexpr char32_t kFoldsToAscii[] = {0x0130, 0x017F, 0x212A};

bool folds_to_ascii(char32_t cp) {
  for (char32_t c : kFoldsToAscii)
    if (c == cp) return true;
  return false;
}

enum class NonAsciiEvents : std::uint8_t { None, All, Folding };

// What a 64-byte block of raw text holds, one bit per byte: bytes of
// interest (backslashes, and non-ASCII bytes as the mode asks), and places
// where the needle's first and last bytes both fit.
struct BlockMasks {
  std::uint64_t special = 0;
  std::uint64_t occ = 0;
};

// How blocks are read: the needle's first and last bytes, each with the bit
// that folding sets (0x20 for an ASCII letter when case is ignored: b | 0x20
// is then the lower-case letter exactly for its two cases), and whether only
// the backslashes before 'u' or another backslash count (when no simple
// escape decodes to a character of the needle: the others are passed over
// anyway, and keeping the escaped backslash keeps the reading of escapes in
// step).
struct BlockScan {
  bool has_needle = false;
  char first = 0, first_fold = 0;
  char last = 0, last_fold = 0;
  std::size_t reach = 0; // the last byte's distance from the first
  bool u_escapes_only = false;
  // And of those before 'u', only the ones that can matter to an ASCII
  // needle whose characters fold to no other: those that decode to an ASCII
  // character (\u00 and 0-7), the halves of surrogates (\uD800 to \uDFFF,
  // which alone decode to nothing and may swallow the escape after them) and
  // those not followed by four hexadecimal digits (which decode to nothing
  // and swallow what they read). Any other \u escape is one non-ASCII
  // character.
  bool ascii_u_escapes_only = false;
};

// Bytes that tell escapes apart, one bit per byte: backslashes and 'u'; and,
// where only some \u escapes count, hexadecimal digits, '0', '0'-'7', 'd'
// or 'D', and '8'-'9' or 'a'-'f' in either case (the second digit of a
// surrogate, '8'-'b' for a high one).
struct EscapeClasses {
  std::uint64_t bs = 0, u = 0, hex = 0, zero = 0, low = 0, dee = 0, upper = 0;
  std::uint64_t high = 0; // of those, '8'-'9' or 'a'-'b': the second digit of a high surrogate
};

// How many bytes after a block the masks look at: the classes of one 16-byte
// vector (a \u escape starting on the block's last byte ends 5 bytes past it).
constexpr std::size_t kBytesAfterBlock = 16;

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The classes of the n bytes at `p`, a byte at a time.
template <bool Digits>
inline EscapeClasses escape_classes_bytes(const char* p, unsigned n) {
  EscapeClasses e;
  for (unsigned k = 0; k < n; ++k) {
    const char c = p[k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (c == '\\') e.bs |= bit;
    if (c == 'u') e.u |= bit;
    if (Digits) {
      const int v = hex_value(c);
      if (v >= 0) e.hex |= bit;
      if (c == '0') e.zero |= bit;
      if (c >= '0' && c <= '7') e.low |= bit;
      if ((c | 0x20) == 'd') e.dee |= bit;
      if (v >= 8) e.upper |= bit;
      if (v >= 8 && v <= 11) e.high |= bit;
    }
  }
  return e;
}

// The backslashes of a block that count, from the classes of the block and
// of the bytes after it: those before another backslash, and those before
// 'u' (with `ascii_u_only`, only the \u escapes that matter to an ASCII
// needle: see BlockScan).
__attribute__((always_inline)) inline std::uint64_t counting_backslashes(const EscapeClasses& in,
                                                                         const EscapeClasses& after, bool ascii_u_only) {
  auto shifted = [](std::uint64_t m, std::uint64_t next, unsigned by) { return (m >> by) | (next << (64 - by)); };
  const std::uint64_t before_bs = in.bs & shifted(in.bs, after.bs, 1);
  std::uint64_t before_u = in.bs & shifted(in.u, after.u, 1);
  if (ascii_u_only && before_u != 0) {
    const std::uint64_t quad = shifted(in.hex, after.hex, 2) & shifted(in.hex, after.hex, 3) &
                               shifted(in.hex, after.hex, 4) & shifted(in.hex, after.hex, 5);
    const std::uint64_t ascii =
        shifted(in.zero, after.zero, 2) & shifted(in.zero, after.zero, 3) & shifted(in.low, after.low, 4);
    const std::uint64_t dee = shifted(in.dee, after.dee, 2);
    const std::uint64_t surrogate = dee & shifted(in.upper, after.upper, 3);
    const std::uint64_t high = dee & shifted(in.high, after.high, 3);
    const std::uint64_t low = surrogate & ~high;
    // A surrogate pair written whole is one character too, when its
    // backslash starts an escape: not after another backslash (it could be
    // the second of an escaped one), nor on the block's first byte, and with
    // the second half inside the block (else it is read out of the block).
    const std::uint64_t pairs = quad & high & ~(in.bs << 1) & ~std::uint64_t{1} & shifted(in.bs, after.bs, 6) &
                                shifted(in.u, after.u, 7) & (quad >> 6) & (low >> 6) &
                                ((std::uint64_t{1} << 58) - 1);
    before_u &= (~quad | ascii | surrogate) & ~pairs & ~(pairs << 6);
  }
  return before_bs | before_u;
}

#ifdef BRINDLE_X86_VECTORS
// The classes of the 64 bytes at `p`, 32 at a time, and of n bytes (a
// multiple of 16) 16 at a time. The compares are signed: bytes from 0x80 are
// below every digit and letter.
template <bool Digits>
__attribute__((target("avx2"), always_inline)) inline EscapeClasses escape_classes_avx2(const char* p) {
  EscapeClasses e;
  for (unsigned at = 0; at < 64; at += 32) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const auto bits = [at](int m) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(m)) << at; };
    e.bs |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'))));
    e.u |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('u'))));
    if (!Digits) continue;
    const __m256i lower = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
    const __m256i from_0 = _mm256_cmpgt_epi8(b, _mm256_set1_epi8('0' - 1));
    const __m256i digit = _mm256_and_si256(from_0, _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), b));
    const __m256i octal = _mm256_and_si256(from_0, _mm256_cmpgt_epi8(_mm256_set1_epi8('7' + 1), b));
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, _mm256_set1_epi8('a' - 1)),
                                            _mm256_cmpgt_epi8(_mm256_set1_epi8('f' + 1), lower));
    e.hex |= bits(_mm256_movemask_epi8(_mm256_or_si256(digit, letter)));
    e.zero |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('0'))));
    e.low |= bits(_mm256_movemask_epi8(octal));
    e.dee |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lower, _mm256_set1_epi8('d'))));
    e.upper |= bits(_mm256_movemask_epi8(_mm256_or_si256(_mm256_andnot_si256(octal, digit), letter)));
    const __m256i a_b = _mm256_and_si256(_mm256_cmpgt_epi8(lower, _mm256_set1_epi8('a' - 1)),
                                         _mm256_cmpgt_epi8(_mm256_set1_epi8('b' + 1), lower));
    e.high |= bits(_mm256_movemask_epi8(_mm256_or_si256(_mm256_andnot_si256(octal, digit), a_b)));
  }
  return e;
}

template <bool Digits>
__attribute__((always_inline)) inline EscapeClasses escape_classes_sse2(const char* p, unsigned n) {
  EscapeClasses e;
  for (unsigned at = 0; at < n; at += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const auto bits = [at](int m) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(m)) << at; };
    e.bs |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
    e.u |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('u'))));
    if (!Digits) continue;
    const __m128i lower = _mm_or_si128(b, _mm_set1_epi8(0x20));
    const __m128i from_0 = _mm_cmpgt_epi8(b, _mm_set1_epi8('0' - 1));
    const __m128i digit = _mm_and_si128(from_0, _mm_cmplt_epi8(b, _mm_set1_epi8('9' + 1)));
    const __m128i octal = _mm_and_si128(from_0, _mm_cmplt_epi8(b, _mm_set1_epi8('7' + 1)));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    e.hex |= bits(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
    e.zero |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('0'))));
    e.low |= bits(_mm_movemask_epi8(octal));
    e.dee |= bits(_mm_movemask_epi8(_mm_cmpeq_epi8(lower, _mm_set1_epi8('d'))));
    e.upper |= bits(_mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(octal, digit), letter)));
    const __m128i a_b =
        _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('b' + 1)));
    e.high |= bits(_mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(octal, digit), a_b)));
  }
  return e;
}

// The backslashes that count in the block at `p`, its classes read by
// `classes` (given whether the digits are needed).
template <class Classes>
__attribute__((always_inline)) inline std::uint64_t counting_in_block(const char* p, const BlockScan& scan,
                                                                      Classes&& classes) {
  const EscapeClasses in = classes(std::false_type{});
  const EscapeClasses after = escape_classes_sse2<false>(p + 64, kBytesAfterBlock);
  // The digits only for a block with a \u escape.
  if (!scan.ascii_u_escapes_only || (in.bs & ((in.u >> 1) | (after.u << 63))) == 0)
    return counting_backslashes(in, after, false);
  return counting_backslashes(classes(std::true_type{}), escape_classes_sse2<true>(p + 64, kBytesAfterBlock), true);
}

// The first 64-byte block from `i` (stepping by 64 while i + 64 <= limit,
// `limit` leaving room for reads up to reach, and kBytesAfterBlock, bytes
// on) that holds anything, its masks in `out`; where the stepping stopped
// when none does.
// Once with 32-byte vectors where the processor has them, once with 16-byte
// ones.
template <NonAsciiEvents Mode>
__attribute__((target("avx2"))) std::size_t find_block_avx2(const char* text, std::size_t i, std::size_t limit,
                                                             const BlockScan& scan, BlockMasks& out) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i first = _mm256_set1_epi8(scan.first), first_fold = _mm256_set1_epi8(scan.first_fold);
  const __m256i last = _mm256_set1_epi8(scan.last), last_fold = _mm256_set1_epi8(scan.last_fold);
  const __m256i lead_c4 = _mm256_set1_epi8(static_cast<char>(0xC4)), even = _mm256_set1_epi8(static_cast<char>(0xFE));
  const __m256i lead_e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
  const bool has_needle = scan.has_needle, u_only = scan.u_escapes_only;
  const std::size_t reach = scan.reach;
  // Anything at all in a vector: a backslash, a byte of interest, the
  // needle's first byte.
  auto anything = [&](__m256i b) __attribute__((target("avx2"), always_inline)) {
    __m256i hit = _mm256_cmpeq_epi8(b, backslash);
    if (Mode == NonAsciiEvents::Folding) {
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_and_si256(b, even), lead_c4));
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(b, lead_e2));
    }
    if (Mode == NonAsciiEvents::All) hit = _mm256_or_si256(hit, b);
    if (has_needle) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_or_si256(b, first_fold), first));
    return hit;
  };
  for (; i + 64 <= limit; i += 64) {
    // 128 quiet bytes at a time, four loads in flight.
    while (i + 128 <= limit) {
      const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
      const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32));
      const __m256i q2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 64));
      const __m256i q3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 96));
      const __m256i any = _mm256_or_si256(_mm256_or_si256(anything(q0), anything(q1)),
                                          _mm256_or_si256(anything(q2), anything(q3)));
      if (_mm256_movemask_epi8(any) != 0) break;
      i += 128;
    }
    if (i + 64 > limit) break;
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32));
    auto mask = [](__m256i lo, __m256i hi) __attribute__((target("avx2"), always_inline)) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
    };
    std::uint64_t special = mask(_mm256_cmpeq_epi8(b0, backslash), _mm256_cmpeq_epi8(b1, backslash));
    if (u_only && special != 0)
      special = counting_in_block(text + i, scan, [&](auto digits) __attribute__((target("avx2"))) {
        return escape_classes_avx2<digits>(text + i);
      });
    if (Mode == NonAsciiEvents::Folding) {
      // C4 and C5 lead U+0130 and U+017F, E2 U+212A.
      special |= mask(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(b0, even), lead_c4),
                                      _mm256_cmpeq_epi8(b0, lead_e2)),
                      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(b1, even), lead_c4),
                                      _mm256_cmpeq_epi8(b1, lead_e2)));
    }
    if (Mode == NonAsciiEvents::All) special |= mask(b0, b1); // the high bits
    std::uint64_t occ = 0;
    if (has_needle) {
      occ = mask(_mm256_cmpeq_epi8(_mm256_or_si256(b0, first_fold), first),
                 _mm256_cmpeq_epi8(_mm256_or_si256(b1, first_fold), first));
      if (occ != 0) {
        const __m256i e0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + reach));
        const __m256i e1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + 32 + reach));
        occ &= mask(_mm256_cmpeq_epi8(_mm256_or_si256(e0, last_fold), last),
                    _mm256_cmpeq_epi8(_mm256_or_si256(e1, last_fold), last));
      }
    }
    if ((special | occ) != 0) {
      out = {special, occ};
      return i;
    }
  }
  return i;
}

template <NonAsciiEvents Mode>
std::size_t find_block_sse2(const char* text, std::size_t i, std::size_t limit, const BlockScan& scan,
                            BlockMasks& out) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i first = _mm_set1_epi8(scan.first), first_fold = _mm_set1_epi8(scan.first_fold);
  const __m128i last = _mm_set1_epi8(scan.last), last_fold = _mm_set1_epi8(scan.last_fold);
  const __m128i lead_c4 = _mm_set1_epi8(static_cast<char>(0xC4)), even = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i lead_e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  auto load = [text](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)); };
  // One 64-bit mask from a test of each 16-byte part.
  auto mask = [&](std::size_t at, auto&& test) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < 64; k += 16)
      m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(test(load(at + k))))) << k;
    return m;
  };
  for (; i + 64 <= limit; i += 64) {
    std::uint64_t special = mask(i, [&](__m128i b) { return _mm_cmpeq_epi8(b, backslash); });
    if (scan.u_escapes_only && special != 0)
      special = counting_in_block(text + i, scan,
                                  [&](auto digits) { return escape_classes_sse2<digits>(text + i, 64); });
    if (Mode == NonAsciiEvents::Folding) {
      special |= mask(i, [&](__m128i b) {
        return _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(b, even), lead_c4), _mm_cmpeq_epi8(b, lead_e2));
      });
    }
    if (Mode == NonAsciiEvents::All) special |= mask(i, [](__m128i b) { return b; });
    std::uint64_t occ = 0;
    if (scan.has_needle) {
      occ = mask(i, [&](__m128i b) { return _mm_cmpeq_epi8(_mm_or_si128(b, first_fold), first); });
      if (occ != 0)
        occ &= mask(i + scan.reach, [&](__m128i b) { return _mm_cmpeq_epi8(_mm_or_si128(b, last_fold), last); });
    }
    if ((special | occ) != 0) {
      out = {special, occ};
      return i;
    }
  }
  return i;
}

bool cpu_has_avx2() {
#ifdef BRINDLE_NO_AVX2
  static const bool yes = false;
#else
  static const bool yes = __builtin_cpu_supports("avx2");
#endif
  return yes;
}
#else
// Processors without the x86 vector units: the same masks a byte at a time.
template <NonAsciiEvents Mode>
std::size_t find_block_bytes(const char* text, std::size_t i, std::size_t limit, const BlockScan& scan,
                             BlockMasks& out) {
  for (; i + 64 <= limit; i += 64) {
    std::uint64_t bs = 0, special = 0, occ = 0;
    for (unsigned k = 0; k < 64; ++k) {
      const char c = text[i + k];
      const auto b = static_cast<unsigned char>(c);
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (c == '\\') bs |= bit;
      if ((Mode == NonAsciiEvents::Folding && (b == 0xC4 || b == 0xC5 || b == 0xE2)) ||
          (Mode == NonAsciiEvents::All && b >= 0x80))
        special |= bit;
      if (scan.has_needle && static_cast<char>(c | scan.first_fold) == scan.first &&
          static_cast<char>(text[i + k + scan.reach] | scan.last_fold) == scan.last)
        occ |= bit;
    }
    if (scan.u_escapes_only && bs != 0) {
      const bool ascii = scan.ascii_u_escapes_only;
      bs = ascii ? counting_backslashes(escape_classes_bytes<true>(text + i, 64),
                                        escape_classes_bytes<true>(text + i + 64, kBytesAfterBlock), true)
                 : counting_backslashes(escape_classes_bytes<false>(text + i, 64),
                                        escape_classes_bytes<false>(text + i + 64, kBytesAfterBlock), false);
    }
    special |= bs;
    if ((special | occ) != 0) {
      out = {special, occ};
      return i;
    }
  }
  return i;
}
#endif


// A scan of the raw document text for the places where a node's name or
// value can match. A token (name or value) whose raw bytes hold none of them
// cannot match once decoded and folded; one that holds one is tested as
// usual. The places:
// - each occurrence of `needle` in the raw bytes, ASCII letters compared
//   without case when `fold` (the needle then lower-cased);
// - each escape that decodes to a character of the needle (after folding),
//   or to a non-ASCII character where one can take part in a match (below),
//   and each escape that does not decode to exactly one character of its own
//   (one that is not well formed, a lone half of a surrogate pair): it joins
//   the characters around it or takes the backslash after it;
// - non-ASCII characters, by `non_ascii`: None (they are their own bytes in
//   the raw text and the needle's occurrences find them), All (any of them
//   may take part in a match), or Folding (only those that fold to ASCII).
class RawScan {
 public:
  using NonAscii = NonAsciiEvents;

  RawScan(std::string needle, bool fold, NonAscii non_ascii)
      : needle_(std::move(needle)), fold_(fold), non_ascii_(non_ascii), needle_non_ascii_(has_non_ascii(needle_)) {
    for (char c : needle_) in_needle_[static_cast<unsigned char>(c)] = true;
    const std::size_t m = needle_.size();
    auto fold_bit = [&](char c) { return static_cast<char>(fold_ && c >= 'a' && c <= 'z' ? 0x20 : 0); };
    block_.has_needle = m != 0;
    if (m != 0) {
      block_.first = needle_[0];
      block_.first_fold = fold_bit(needle_[0]);
      block_.last = needle_[m - 1];
      block_.last_fold = fold_bit(needle_[m - 1]);
      block_.reach = m - 1;
    }
    block_.u_escapes_only = true;
    for (char c : {'"', '/', '\b', '\f', '\n', '\r', '\t'})
      if (in_needle_[static_cast<unsigned char>(c)]) block_.u_escapes_only = false;
    block_.ascii_u_escapes_only = block_.u_escapes_only && non_ascii_ == NonAscii::None && !needle_non_ascii_;
  }

  // The first place in [from, end) where the token holding it must be
  // tested, or `end`.
  std::size_t next(const char* text, std::size_t from, std::size_t end) const { return next_place(text, from, end); }

 private:
  // The next place of interest in [from, end).
  std::size_t next_place(const char* text, std::size_t from, std::size_t end) const {
    switch (non_ascii_) {
      case NonAscii::None: return scan<NonAscii::None>(text, from, end);
      case NonAscii::All: return scan<NonAscii::All>(text, from, end);
      case NonAscii::Folding: break;
    }
    return scan<NonAscii::Folding>(text, from, end);
  }

  template <NonAscii Mode>
  std::size_t scan(const char* text, std::size_t from, std::size_t end) const {
    const std::size_t m = needle_.size();
    // Reads reach this far past a block.
    const std::size_t ahead = block_.reach > kBytesAfterBlock ? block_.reach : kBytesAfterBlock;
#ifdef BRINDLE_X86_VECTORS
    const bool avx2 = cpu_has_avx2();
#endif
    const std::size_t limit = end > ahead ? end - ahead : 0;
    // One byte at a time: true with `i` at a place of interest, false with
    // `i` past the byte.
    auto one_byte = [&](std::size_t& i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\\' || (Mode == NonAscii::All && c >= 0x80) ||
          (Mode == NonAscii::Folding && (c == 0xC4 || c == 0xC5 || c == 0xE2))) {
        const std::size_t skip = harmless(text, i, end);
        if (skip == 0) return true;
        i += skip;
        return false;
      }
      if (m != 0 && i + m <= end && equal_at(text + i)) return true;
      ++i;
      return false;
    };
    std::size_t i = from;
    // Up to a 64-byte boundary of memory, so that no load straddles two
    // cache lines.
    while (i < end && i + 64 <= limit && (reinterpret_cast<std::uintptr_t>(text + i) & 63u) != 0)
      if (one_byte(i)) return i;
    while (i + 64 <= limit) {
      BlockMasks mk;
#ifdef BRINDLE_X86_VECTORS
      i = avx2 ? find_block_avx2<Mode>(text, i, limit, block_, mk) : find_block_sse2<Mode>(text, i, limit, block_, mk);
#else
      i = find_block_bytes<Mode>(text, i, limit, block_, mk);
#endif
      if (i + 64 > limit) break;
      // A harmless escape or character is passed over here, without
      // leaving the loop.
      std::uint64_t any = mk.special | mk.occ;
      std::size_t resume = i + 64;
      while (any != 0) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(any));
        const std::size_t at = i + bit;
        if ((mk.special >> bit) & 1u) {
          const std::size_t skip = harmless(text, at, end);
          if (skip == 0) return at;
          if (bit + skip >= 64) {
            resume = at + skip; // past this block
            break;
          }
          const std::uint64_t below = (std::uint64_t{1} << (bit + skip)) - 1;
          any &= ~below;
          mk.special &= ~below;
          continue;
        }
        if (equal_at(text + at)) return at;
        any &= any - 1;
      }
      i = resume;
    }
    while (i < end)
      if (one_byte(i)) return i;
    return end;
  }

  // For a byte of interest at `at`: 0 when its token must be tested, else
  // how many bytes can be passed over (an escape or character that can take
  // no part in a match).
  std::size_t harmless(const char* text, std::size_t at, std::size_t end) const {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c != '\\') {
      if (non_ascii_ == NonAscii::All) return 0;
      // Folding: one of the lead bytes of the characters that fold to ASCII.
      const std::size_t n = c == 0xE2 ? 3 : 2;
      if (at + n > end) return 1;
      char32_t cp = c == 0xE2 ? ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
                                    (static_cast<unsigned char>(text[at + 2]) & 0x3Fu)
                              : ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
      return folds_to_ascii(cp) ? 0 : 1;
    }
    if (at + 1 >= end) return 0;
    char decoded = 0;
    switch (text[at + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        // Only a \u escape that decodes to one character on its own (four
        // hexadecimal digits, not a surrogate) or a surrogate pair written
        // whole is passed over. Every other one decodes to nothing, joining
        // the characters around it, and may swallow the backslash of the
        // escape after it: a short quad ends at the first character that is
        // not a digit, and a high surrogate takes the backslash after it.
        const auto quad = [&](std::size_t from) -> std::int32_t {
          if (from + 4 > end) return -1;
          std::int32_t v = 0;
          for (std::size_t k = from; k < from + 4; ++k) {
            const int d = hex_value(text[k]);
            if (d < 0) return -1;
            v = v * 16 + d;
          }
          return v;
        };
        const std::int32_t v = quad(at + 2);
        if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF)) return 0;
        std::size_t length = 6;
        char32_t cp = static_cast<char32_t>(v);
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (at + 8 > end || text[at + 6] != '\\' || text[at + 7] != 'u') return 0;
          const std::int32_t w = quad(at + 8);
          if (w < 0xDC00 || w > 0xDFFF) return 0;
          cp = 0x10000 + (cp - 0xD800) * 1024 + static_cast<char32_t>(w - 0xDC00);
          length = 12;
        }
        if (cp < 0x80) {
          decoded = static_cast<char>(cp);
          break;
        }
        // A non-ASCII character (one beyond U+FFFF folds to nothing ASCII).
        const bool matters = non_ascii_ == NonAscii::All || needle_non_ascii_ ||
                             (non_ascii_ == NonAscii::Folding && folds_to_ascii(cp));
        return matters ? 0 : length;
      }
      default:
        return 0;
    }
    if (fold_ && decoded >= 'A' && decoded <= 'Z') decoded = static_cast<char>(decoded + ('a' - 'A'));
    const std::size_t length = text[at + 1] == 'u' ? 6 : 2;
    return in_needle_[static_cast<unsigned char>(decoded)] ? 0 : length;
  }

  bool equal_at(const char* p) const {
    if (!fold_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
    for (std::size_t k = 0; k < needle_.size(); ++k) {
      char c = p[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != needle_[k]) return false;
    }
    return true;
  }

  std::string needle_; // lower-cased when fold_
  bool fold_;
  NonAscii non_ascii_;
  bool needle_non_ascii_;
  bool in_needle_[256] = {};
  BlockScan block_;
};

// The test of one search, built once per call.
class Matcher {
 public:
  tjson::Result<void> init(const SearchOptions& o, const Deadline& deadline) {
    case_sensitive_ = o.case_sensitive;
    exact_ = o.exact;
    if (o.regex) {
      re_ = std::make_unique<Regex>(deadline);
      return re_->compile(o.query, o.case_sensitive);
    }
    needle_ = o.case_sensitive ? o.query : unicode_lower(o.query);
    return {};
  }

  // `token` is a whole string token (quotes included) from the document:
  // a member name or a string value.
  bool test_string_token(std::string_view token) {
    const std::string_view content = token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
    if (is_plain_ascii(content)) return test_decoded(content, true);
    if (!has_backslash(content)) {
      if (tjson::is_valid_utf8(content)) return test_decoded(content, false);
      return test_decoded(kReplacement, false);
    }
    decoded_ = decode_string_token(token);
    return test_decoded(decoded_, false);
  }

  // Numbers, booleans and null: their source text, always ASCII.
  bool test_raw_ascii(std::string_view raw) { return test_decoded(raw, true); }

  // What a raw-text scan must find for a node to be worth testing, or
  // nothing when every node must be tested.
  std::optional<RawScan> raw_scan(const SearchOptions& o) const {
    using NonAscii = RawScan::NonAscii;
    if (re_) {
      const std::string literal = required_literal(o.query);
      // A string that is not UTF-8 reads as U+FFFD.
      if (literal.empty() || literal.find(kReplacement) != std::string::npos) return std::nullopt;
      if (o.case_sensitive) return RawScan(literal, false, NonAscii::None);
      // Caseless, a non-ASCII character may pair with an ASCII one (the
      // Kelvin sign with k): nothing can be told from the raw bytes.
      if (has_non_ascii(literal)) return std::nullopt;
      std::string lowered;
      ascii_lower_into(literal, lowered);
      return RawScan(std::move(lowered), true, NonAscii::Folding);
    }
    if (case_sensitive_) {
      // A string that is not UTF-8 reads as U+FFFD, which holds no other
      // valid needle.
      if (!tjson::is_valid_utf8(needle_) || needle_.find(kReplacement) != std::string::npos) return std::nullopt;
      return RawScan(needle_, false, NonAscii::None);
    }
    // Lower-casing an ASCII text gives ASCII, so a needle with non-ASCII
    // characters needs some in the text; an ASCII needle may be met by the
    // few characters that lower-case to ASCII.
    if (has_non_ascii(needle_)) return RawScan({}, false, NonAscii::All);
    return RawScan(needle_, true, NonAscii::Folding);
  }

 private:
  // `s` is valid UTF-8; `ascii` when it is plain ASCII.
  bool test_decoded(std::string_view s, bool ascii) {
    if (re_) return re_->search(s);
    if (case_sensitive_) return exact_ ? s == needle_ : contains(s, needle_);
    if (ascii) {
      // Lower-casing ASCII never changes the length.
      if (exact_ && s.size() != needle_.size()) return false;
      if (!exact_ && s.size() < needle_.size()) return false;
      ascii_lower_into(s, lowered_);
    } else {
      lowered_ = unicode_lower(s);
    }
    return exact_ ? lowered_ == needle_ : contains(lowered_, needle_);
  }

  std::unique_ptr<Regex> re_;
  std::string needle_;
  bool case_sensitive_ = true;
  bool exact_ = false;
  std::string decoded_;
  std::string lowered_;
};

} // namespace

std::string_view match_kind_name(MatchKind kind) { return kind == MatchKind::Key ? "key" : "value"; }

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

void append_decimal(std::string& out, std::uint32_t v) {
  char digits[16];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
}

// A hit's wire form from its parts, the preview written by `preview`.
template <class Preview>
void write_hit(std::string& out, std::uint32_t id, std::string_view path, std::string_view pointer, ValueType type,
               Preview&& preview, std::uint32_t line, MatchKind kind) {
  out += "{\"node_id\":";
  append_decimal(out, id);
  out += ",\"path\":";
  tjson::append_json_string(out, path);
  out += ",\"pointer\":";
  tjson::append_json_string(out, pointer);
  out += ",\"value_type\":\"";
  out += value_type_name(type);
  out += "\",\"preview\":";
  preview();
  out += ",\"line\":";
  append_decimal(out, line);
  out += ",\"match_kind\":\"";
  out += match_kind_name(kind);
  out += "\"}";
}

}  // namespace

void write_json(std::string& out, const SearchHit& hit) {
  write_hit(out, hit.node_id, hit.path, hit.pointer, hit.value_type,
            [&] { tjson::append_json_string(out, hit.preview); }, hit.line, hit.match_kind);
}

SearchHit search_hit(const TreeIndex& tree, std::string_view text, std::uint32_t id, MatchKind kind) {
  NodeRow row = node_row(tree, text, id);
  NodePath paths = node_paths(tree.nodes, text, id);
  SearchHit hit;
  hit.node_id = id;
  hit.path = std::move(paths.path);
  hit.pointer = std::move(paths.pointer);
  hit.value_type = row.value_type;
  hit.preview = std::move(row.preview);
  hit.line = row.line;
  hit.match_kind = kind;
  return hit;
}

SearchHit SearchHits::operator[](std::size_t i) const {
  return search_hit(*tree_, text_, matches_[i].node_id, matches_[i].match_kind);
}

void SearchHits::write_json(std::string& out) const {
  out.push_back('[');
  if (matches_.empty()) {
    out.push_back(']');
    return;
  }
  // Room for the answer is taken once: after the first hits, for all the
  // rest at their bytes per hit and a quarter more (hits found later in a
  // document seldom have much longer paths), and again only when that runs
  // short. Untouched room costs no memory.
  constexpr std::size_t kSample = 256;
  constexpr std::size_t kHitRoom = 1024;  // the most a hit usually takes
  const std::size_t n = matches_.size();
  const std::size_t from = out.size();
  std::size_t per_hit = 256;  // a guess until the first hits are written
  const auto& nodes = tree_->nodes;
  LineCursor lines(tree_->line_starts);
  PathScratch scratch;
  std::string path, pointer;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == kSample) {
      per_hit = (out.size() - from) / kSample + 1;
      tjson::reserve_more(out, (n - i) * per_hit / 4 * 5 + kHitRoom);
    } else if (out.capacity() - out.size() < kHitRoom) {
      tjson::reserve_more(out, ((i < kSample ? std::min(n, kSample) : n) - i) * per_hit / 4 * 5 + kHitRoom);
    }
    if (i > 0) out.push_back(',');
    const SearchMatch m = matches_[i];
    const NodeRecord& r = nodes[m.node_id];
    path.clear();
    pointer.clear();
    append_node_paths(nodes, text_, m.node_id, path, pointer, scratch);
    write_hit(out, m.node_id, path, pointer, r.kind, [&] { append_preview_json(out, nodes, text_, m.node_id); },
              lines.line_of(r.byte_start), m.match_kind);
  }
  out.push_back(']');
}

tjson::Result<SearchOutcome> search_nodes(const TreeIndex& tree, std::string_view text, const SearchOptions& options,
                                          std::chrono::milliseconds pattern_budget) {
  SearchOutcome out{SearchHits(tree, text), false};
  if (options.query.empty()) return out;
  const Deadline deadline(pattern_budget);
  Matcher matcher;
  if (auto ready = matcher.init(options, deadline); !ready) return tjson::Error{std::move(ready).error()};

  const auto& nodes = tree.nodes;
  const auto count = static_cast<std::uint32_t>(nodes.size());
  std::uint32_t begin = 0;
  std::uint32_t end = count;
  if (options.subtree_root && *options.subtree_root < count) {
    begin = *options.subtree_root;
    end = nodes[begin].subtree_end;
  }
  if (!options.in_keys && !options.in_values) return out;

  auto record = [&](std::uint32_t id, MatchKind kind) {
    if (out.hits.size() >= options.limit) {
      out.truncated = true;
      return false;
    }
    out.hits.add(id, kind);
    return true;
  };

  const char* base = text.data();
  auto test_key = [&](std::uint32_t id) {
    const NodeRecord& n = nodes[id];
    const std::string_view name(base + n.key.first, n.key.second - n.key.first);
    return !matcher.test_string_token(name) || record(id, MatchKind::Key);
  };
  auto test_value = [&](std::uint32_t id) {
    const NodeRecord& n = nodes[id];
    const std::string_view raw(base + n.byte_start, n.byte_end - n.byte_start);
    const bool hit = n.kind == ValueType::String ? matcher.test_string_token(raw) : matcher.test_raw_ascii(raw);
    return !hit || record(id, MatchKind::Value);
  };
  auto is_scalar = [](const NodeRecord& n) { return n.kind != ValueType::Object && n.kind != ValueType::Array; };
  // Every node of the range, in table order.
  auto scan_all = [&] {
    for (std::uint32_t id = begin; id < end; ++id) {
      const NodeRecord& n = nodes[id];
      if (options.in_keys && n.key.tag == KeyTag::Member && !test_key(id)) return;
      if (options.in_values && is_scalar(n) && !test_value(id)) return;
    }
  };
  // Only the tokens where the raw text can hold a match, in text order, which
  // is table order with a member's name before its value: each node's first
  // token (its name, else its value) starts after the previous node's.
  auto scan_candidates = [&](const RawScan& raw) {
    auto first_token = [&](std::uint32_t id) {
      const NodeRecord& n = nodes[id];
      return n.key.tag == KeyTag::Member ? n.key.first : n.byte_start;
    };
    std::size_t at = first_token(begin);
    const std::size_t stop = nodes[begin].byte_end;
    std::uint32_t cur = begin; // the last node whose first token starts at or before `at`
    for (;;) {
      at = raw.next(base, at, stop);
      if (at >= stop) return;
      // Gallop, then halve, to the last node starting at or before `at`.
      auto starts_by = [&](std::uint64_t id) { return id < end && first_token(static_cast<std::uint32_t>(id)) <= at; };
      std::uint64_t step = 1;
      while (starts_by(cur + step)) {
        cur += static_cast<std::uint32_t>(step);
        step *= 2;
      }
      for (; step > 0; step /= 2)
        if (starts_by(cur + step)) cur += static_cast<std::uint32_t>(step);
      const NodeRecord& n = nodes[cur];
      if (n.key.tag == KeyTag::Member && at >= n.key.first && at < n.key.second) {
        if (options.in_keys && !test_key(cur)) return;
        at = n.key.second;
      } else if (is_scalar(n) && at >= n.byte_start && at < n.byte_end) {
        if (options.in_values && !test_value(cur)) return;
        at = n.byte_end;
      } else {
        ++at; // between tokens
      }
    }
  };
  auto scan = [&] {
    if (begin >= end) return;
    if (const std::optional<RawScan> raw = matcher.raw_scan(options)) {
      scan_candidates(*raw);
    } else {
      scan_all();
    }
  };
  try {
    scan();
  } catch (RegexGaveUp& e) {
    return tjson::Error{std::move(e.text)};
  }
  return out;
}

} // namespace brindle
