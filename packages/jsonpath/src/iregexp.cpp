// I-Regexp (RFC 9485) validation and translation to PCRE2 syntax, and
// matching with PCRE2 in UTF mode with Unicode properties.
//
// Every literal character is written as \x{..} (or as itself when it is an
// ASCII letter or digit), so nothing in the pattern keeps a PCRE2 meaning it
// does not have in I-Regexp; '.' becomes "any character but LF and CR";
// groups become non-capturing; '^' and '$' outside a class anchor at the
// start and end of the text (\A and \z). match() runs \A(?:...)\z.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <time.h>

#include <cstdio>
#include <mutex>

#include "ast.hpp"
#include "tjson/utf8.hpp"

namespace jsonpath::detail {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

} // namespace

// Each pattern in two forms: as compiled (the engine's shortcuts intact) and,
// compiled on first need, with a callout before every item, for matching
// against a deadline.
struct Regex {
  Code whole;          // match(): the whole text
  Code anywhere;       // search()
  bool jit = false;    // the plain forms run as machine code
  std::string translated;
  bool want_jit = false;
  mutable std::once_flag timed_once;
  mutable Code timed_whole;
  mutable Code timed_anywhere;
};

namespace {

void append_cp_escape(std::uint32_t cp, std::string& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

class Translator {
 public:
  explicit Translator(std::string_view s) : s_(s) {}

  bool run(std::string& out) {
    if (!regexp(0)) return false;
    if (p_ != s_.size()) return false; // a stray ')'
    out = std::move(out_);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  std::string out_;

  static constexpr int kMaxDepth = 200;

  bool at_end() const { return p_ >= s_.size(); }
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }

  // Decodes one UTF-8 scalar value; false on malformed input.
  bool next_cp(std::uint32_t& cp) {
    const tjson::Utf8Char c = tjson::decode_utf8(s_.substr(p_));
    if (c.status != tjson::Utf8Status::Valid) return false;
    cp = c.code_point;
    p_ += c.length;
    return true;
  }

  void emit_cp(std::uint32_t cp) {
    if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
      out_.push_back(static_cast<char>(cp));
      return;
    }
    append_cp_escape(cp, out_);
  }

  bool regexp(int depth) {
    if (depth > kMaxDepth) return false;
    if (!branch(depth)) return false;
    while (peek() == '|') {
      ++p_;
      out_.push_back('|');
      if (!branch(depth)) return false;
    }
    return true;
  }

  bool branch(int depth) {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!piece(depth)) return false;
    }
    return true;
  }

  bool piece(int depth) {
    if (!atom(depth)) return false;
    const char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      out_.push_back(c);
      ++p_;
      return true;
    }
    if (c == '{') {
      ++p_;
      std::string lo, hi;
      bool comma = false;
      while (peek() >= '0' && peek() <= '9') lo.push_back(s_[p_++]);
      if (lo.empty()) return false;
      if (peek() == ',') {
        comma = true;
        ++p_;
        while (peek() >= '0' && peek() <= '9') hi.push_back(s_[p_++]);
      }
      if (peek() != '}') return false;
      ++p_;
      if (!hi.empty()) {
        // Compare as numbers without overflow: strip leading zeros first.
        auto strip = [](std::string& d) {
          const auto k = d.find_first_not_of('0');
          d = k == std::string::npos ? "0" : d.substr(k);
        };
        strip(lo);
        strip(hi);
        if (lo.size() > hi.size() || (lo.size() == hi.size() && lo > hi)) return false;
      }
      out_ += "{" + lo + (comma ? "," : "") + hi + "}";
    }
    return true;
  }

  bool atom(int depth) {
    const char c = peek();
    switch (c) {
      case '(':
        ++p_;
        out_ += "(?:";
        if (!regexp(depth + 1)) return false;
        if (peek() != ')') return false;
        ++p_;
        out_.push_back(')');
        return true;
      case '.':
        ++p_;
        out_ += "[^\\n\\r]";
        return true;
      case '[':
        return char_class();
      case '\\': {
        if (peek(1) == 'p' || peek(1) == 'P') return category();
        std::uint32_t cp;
        if (!single_escape(cp)) return false;
        emit_cp(cp);
        return true;
      }
      case '^':
      case '$':
        // Anchors, as the compliance suite and common practice read them:
        // the start and the end of the whole text.
        ++p_;
        out_ += c == '^' ? "\\A" : "\\z";
        return true;
      case ')': case '*': case '+': case '?': case '{': case '}': case ']': case '|':
        return false;
      default: {
        std::uint32_t cp;
        if (!next_cp(cp)) return false;
        emit_cp(cp);
        return true;
      }
    }
  }

  // At '\\' followed by a SingleCharEsc character.
  bool single_escape(std::uint32_t& cp) {
    const char e = peek(1);
    switch (e) {
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case '(': case ')': case '*': case '+': case '-': case '.': case '?':
      case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        cp = static_cast<unsigned char>(e);
        break;
      default:
        return false;
    }
    p_ += 2;
    return true;
  }

  // At "\p{" or "\P{". Appends the category as items of a character class
  // (without the brackets) to `items`.
  bool category_items(std::string& items) {
    const bool negated = peek(1) == 'P';
    if (peek(2) != '{') return false;
    p_ += 3;
    const char major = peek();
    const char* minors = nullptr;
    switch (major) {
      case 'L': minors = "lmotu"; break;
      case 'M': minors = "cen"; break;
      case 'N': minors = "dlo"; break;
      case 'P': minors = "cdefios"; break;
      case 'Z': minors = "lps"; break;
      case 'S': minors = "ckmo"; break;
      case 'C': minors = "cfno"; break;
      default: return false;
    }
    ++p_;
    std::string name(1, major);
    if (peek() != '}') {
      const char minor = peek();
      if (minor == '\0' || std::string_view(minors).find(minor) == std::string_view::npos) {
        return false;
      }
      name.push_back(minor);
      ++p_;
    }
    if (peek() != '}') return false;
    ++p_;
    items += negated ? "\\P{" : "\\p{";
    items += name;
    items += "}";
    return true;
  }

  // A category outside a class becomes a class of its own.
  bool category() {
    std::string items;
    if (!category_items(items)) return false;
    out_ += "[" + items + "]";
    return true;
  }

  // CCchar: a raw character other than '-', '[', '\\', ']', or a SingleCharEsc.
  bool class_char(std::uint32_t& cp) {
    const char c = peek();
    if (c == '\\') return single_escape(cp);
    if (c == '-' || c == '[' || c == ']' || at_end()) return false;
    return next_cp(cp);
  }

  bool char_class() {
    ++p_; // '['
    out_.push_back('[');
    if (peek() == '^') {
      out_.push_back('^');
      ++p_;
    }
    int items = 0;
    if (peek() == '-') {
      ++p_;
      emit_cp('-');
      ++items;
    }
    for (;;) {
      if (at_end()) return false;
      if (peek() == ']') break;
      if (peek() == '-') {
        // Only as the last character.
        if (peek(1) != ']' || items == 0) return false;
        ++p_;
        emit_cp('-');
        ++items;
        continue;
      }
      if (peek() == '\\' && (peek(1) == 'p' || peek(1) == 'P')) {
        if (!category_items(out_)) return false;
        ++items;
        continue;
      }
      std::uint32_t lo;
      if (!class_char(lo)) return false;
      if (peek() == '-' && peek(1) != ']') {
        ++p_;
        std::uint32_t hi;
        if (!class_char(hi) || hi < lo) return false;
        emit_cp(lo);
        out_.push_back('-');
        emit_cp(hi);
      } else {
        emit_cp(lo);
      }
      ++items;
    }
    if (items == 0) return false;
    ++p_; // ']'
    out_.push_back(']');
    return true;
  }
};

} // namespace

std::optional<std::string> translate_iregexp(std::string_view pattern) {
  std::string out;
  Translator t(pattern);
  if (!t.run(out)) return std::nullopt;
  return out;
}

namespace {

Code compile(const std::string& pattern, bool jit, std::uint32_t extra, bool& jitted) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | extra, &error, &offset, nullptr));
  // Without machine code (unsupported platform, no executable memory) the
  // interpreter runs the pattern.
  jitted = code && jit && pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  return code;
}

// Backtracking steps per place where a match may start, and the
// interpreter's memory for them: a repeated group keeps one frame per
// repetition, so (ab)* on a string of a million characters needs about
// 200 MB; longer strings stop the query.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kHeapLimitKib = 256 * 1024;
// Steps of one first, untimed match of a string (the engine counts its steps
// afresh at each place, so the limit per place is this divided by the
// places): tens of milliseconds of machine code, or of the interpreter's
// slower steps with the smaller figure.
constexpr std::uint64_t kQuickSteps = 10'000'000;
constexpr std::uint64_t kQuickStepsInterpreted = 1'000'000;
// The timed form reads the clock at every this many callouts.
constexpr std::uint32_t kCalloutsPerLook = 16;

std::int64_t coarse_now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

std::shared_ptr<const Regex> compile_iregexp(std::string_view pattern, bool jit) {
  auto translated = translate_iregexp(pattern);
  if (!translated) return nullptr;
  auto rx = std::make_shared<Regex>();
  const std::string whole = "\\A(?:" + *translated + ")\\z";
  bool jit_anywhere = false, jit_whole = false;
  rx->anywhere = compile(*translated, jit, 0, jit_anywhere);
  rx->whole = compile(whole, jit, 0, jit_whole);
  if (!rx->anywhere || !rx->whole) return nullptr;
  rx->jit = jit_anywhere && jit_whole;
  rx->translated = std::move(*translated);
  rx->want_jit = jit;
  return rx;
}

struct RegexMatcher::State {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* quick = nullptr;
  pcre2_match_context* timed = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::int64_t deadline_ns = 0;
  std::uint32_t callouts = 0;
  ~State() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(timed);
    pcre2_match_context_free(quick);
    pcre2_match_data_free(data);
  }
};

RegexMatcher::RegexMatcher(std::chrono::milliseconds budget)
    : deadline_ns_(coarse_now_ns() + static_cast<std::int64_t>(budget.count()) * 1'000'000) {}
RegexMatcher::~RegexMatcher() = default;

namespace {

int on_callout(pcre2_callout_block*, void* data) {
  auto* s = static_cast<RegexMatcher::State*>(data);
  if (++s->callouts % kCalloutsPerLook != 0) return 0;
  return coarse_now_ns() >= s->deadline_ns ? PCRE2_ERROR_CALLOUT : 0;
}

int run_once(const pcre2_code* code, std::string_view text, std::uint32_t options, pcre2_match_data* data,
             pcre2_match_context* context) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, data, context);
}

// The timed forms of `re`, compiled once (from any thread).
void compile_timed(const Regex& re) {
  std::call_once(re.timed_once, [&re] {
    bool ignored = false;
    re.timed_anywhere = compile(re.translated, re.want_jit, PCRE2_AUTO_CALLOUT, ignored);
    re.timed_whole = compile("\\A(?:" + re.translated + ")\\z", re.want_jit, PCRE2_AUTO_CALLOUT, ignored);
  });
  if (!re.timed_anywhere || !re.timed_whole) throw std::bad_alloc();
}

// The plain form with a step limit per place that keeps the whole call within
// `steps`; where it runs into that limit (and only there) the timed form with
// the full limit per place.
int run_bounded(const Regex& re, bool whole, const pcre2_code* plain, std::uint64_t places, std::uint64_t steps,
                std::uint32_t options, std::string_view text, RegexMatcher::State& s) {
  const std::uint64_t quick = steps / places;
  if (quick >= kMatchLimit) {
    pcre2_set_match_limit(s.quick, kMatchLimit);
    return run_once(plain, text, options, s.data, s.quick);
  }
  pcre2_set_match_limit(s.quick, static_cast<std::uint32_t>(quick == 0 ? 1 : quick));
  const int rc = run_once(plain, text, options, s.data, s.quick);
  if (rc != PCRE2_ERROR_MATCHLIMIT) return rc;
  compile_timed(re);
  const pcre2_code* timed = whole ? re.timed_whole.get() : re.timed_anywhere.get();
  return run_once(timed, text, options, s.data, s.timed);
}

bool run(const Regex& re, bool whole, std::string_view text, RegexMatcher::State& s) {
  const pcre2_code* plain = whole ? re.whole.get() : re.anywhere.get();
  const std::uint64_t places = whole ? 1 : text.size() + 1;
  int rc = run_bounded(re, whole, plain, places, re.jit ? kQuickSteps : kQuickStepsInterpreted, 0, text, s);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deeper than the machine-code stack allows: the interpreter keeps its
    // state on the heap, within the heap limit.
    rc = run_bounded(re, whole, plain, places, kQuickStepsInterpreted, PCRE2_NO_JIT, text, s);
  }
  if (rc == PCRE2_ERROR_CALLOUT || ((rc >= 0 || rc == PCRE2_ERROR_NOMATCH) && coarse_now_ns() >= s.deadline_ns)) {
    throw EvalError("a regular expression of match() or search() is too costly to match on the strings of the "
                    "document (time limit exceeded); the query was stopped");
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_NOMEMORY) {
    throw EvalError("a regular expression of match() or search() needs too much backtracking on a "
                    "string of the document; the query was stopped");
  }
  return false; // a subject that is not UTF-8: no match
}

} // namespace

RegexMatcher::State& RegexMatcher::state() {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->deadline_ns = deadline_ns_;
    state_->data = pcre2_match_data_create(1, nullptr);
    state_->quick = pcre2_match_context_create(nullptr);
    state_->timed = pcre2_match_context_create(nullptr);
    if (!state_->data || !state_->quick || !state_->timed) throw std::bad_alloc();
    for (pcre2_match_context* c : {state_->quick, state_->timed}) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_heap_limit(c, kHeapLimitKib);
    }
    pcre2_set_callout(state_->timed, &on_callout, state_.get());
    state_->jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (state_->jit_stack) {
      pcre2_jit_stack_assign(state_->quick, nullptr, state_->jit_stack);
      pcre2_jit_stack_assign(state_->timed, nullptr, state_->jit_stack);
    }
  }
  return *state_;
}

bool RegexMatcher::full_match(const Regex& re, std::string_view text) { return run(re, true, text, state()); }

bool RegexMatcher::partial_match(const Regex& re, std::string_view text) { return run(re, false, text, state()); }

bool regex_full_match(const Regex& re, std::string_view text) {
  RegexMatcher m(kRegexTimeBudget);
  return m.full_match(re, text);
}

bool regex_partial_match(const Regex& re, std::string_view text) {
  RegexMatcher m(kRegexTimeBudget);
  return m.partial_match(re, text);
}

} // namespace jsonpath::detail
