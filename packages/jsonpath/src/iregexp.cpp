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

#include <cstdio>

#include "ast.hpp"
#include "tjson/utf8.hpp"

namespace jsonpath::detail {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

} // namespace

struct Regex {
  Code whole;    // match(): the whole text
  Code anywhere; // search()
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

Code compile(const std::string& pattern, bool jit) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr));
  // Without machine code (unsupported platform, no executable memory) the
  // interpreter runs the pattern.
  if (code && jit) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// Backtracking steps per match, and the interpreter's memory for them: a
// repeated group keeps one frame per repetition, so (ab)* on a string of a
// million characters needs about 200 MB; longer strings stop the query.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kHeapLimitKib = 256 * 1024;

} // namespace

std::shared_ptr<const Regex> compile_iregexp(std::string_view pattern, bool jit) {
  auto translated = translate_iregexp(pattern);
  if (!translated) return nullptr;
  auto rx = std::make_shared<Regex>();
  rx->anywhere = compile(*translated, jit);
  rx->whole = compile("\\A(?:" + *translated + ")\\z", jit);
  if (!rx->anywhere || !rx->whole) return nullptr;
  return rx;
}

struct RegexMatcher::State {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ~State() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

RegexMatcher::RegexMatcher() = default;
RegexMatcher::~RegexMatcher() = default;

namespace {

bool run(pcre2_code* code, std::string_view text, pcre2_match_data* data, pcre2_match_context* context) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(code, subject, text.size(), 0, 0, data, context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deeper than the machine-code stack allows: the interpreter keeps its
    // state on the heap, within the heap limit.
    rc = pcre2_match(code, subject, text.size(), 0, PCRE2_NO_JIT, data, context);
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
    state_->data = pcre2_match_data_create(1, nullptr);
    state_->context = pcre2_match_context_create(nullptr);
    if (!state_->data || !state_->context) throw std::bad_alloc();
    pcre2_set_match_limit(state_->context, kMatchLimit);
    pcre2_set_heap_limit(state_->context, kHeapLimitKib);
    state_->jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (state_->jit_stack) pcre2_jit_stack_assign(state_->context, nullptr, state_->jit_stack);
  }
  return *state_;
}

bool RegexMatcher::full_match(const Regex& re, std::string_view text) {
  State& s = state();
  return run(re.whole.get(), text, s.data, s.context);
}

bool RegexMatcher::partial_match(const Regex& re, std::string_view text) {
  State& s = state();
  return run(re.anywhere.get(), text, s.data, s.context);
}

bool regex_full_match(const Regex& re, std::string_view text) {
  RegexMatcher m;
  return m.full_match(re, text);
}

bool regex_partial_match(const Regex& re, std::string_view text) {
  RegexMatcher m;
  return m.partial_match(re, text);
}

} // namespace jsonpath::detail
