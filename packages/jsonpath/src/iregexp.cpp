// I-Regexp (RFC 9485) validation and translation to RE2 syntax.
//
// Every literal character is written as \x{..} (or as itself when it is an
// ASCII letter or digit), so nothing in the pattern keeps an RE2 meaning it
// does not have in I-Regexp; '.' becomes "any character but LF and CR";
// groups become non-capturing; '^' and '$' outside a class anchor at the
// start and end of the text.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <mutex>

#include "ast.hpp"

namespace jsonpath::detail {

struct Regex {
  std::unique_ptr<re2::RE2> re;
};

namespace {

void append_cp_escape(std::uint32_t cp, std::string& out) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

// RE2 knows no \p{Cn} (unassigned) and its \p{C} leaves Cn out, so the
// unassigned code points are written as explicit ranges, taken from ICU.
const std::string& unassigned_ranges() {
  static std::once_flag once;
  static std::string ranges;
  std::call_once(once, [] {
    u_enumCharTypes(
        [](const void*, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
          if (type == U_UNASSIGNED) {
            append_cp_escape(static_cast<std::uint32_t>(start), ranges);
            if (limit - 1 > start) {
              ranges.push_back('-');
              append_cp_escape(static_cast<std::uint32_t>(limit - 1), ranges);
            }
          }
          return true;
        },
        nullptr);
  });
  return ranges;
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
    const auto c0 = static_cast<unsigned char>(s_[p_]);
    if (c0 < 0x80) {
      cp = c0;
      ++p_;
      return true;
    }
    std::size_t n;
    std::uint32_t min;
    if ((c0 & 0xE0) == 0xC0) {
      cp = c0 & 0x1F, n = 2, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
      cp = c0 & 0x0F, n = 3, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
      cp = c0 & 0x07, n = 4, min = 0x10000;
    } else {
      return false;
    }
    if (p_ + n > s_.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s_[p_ + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p_ += n;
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
        // Anchors, as the compliance suite and common practice read them
        // (start and end of the whole text; RE2's defaults).
        ++p_;
        out_.push_back(c);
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
    static const char kAssignedButC[] = "\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}\\p{Z}";
    if (name == "Cn") {
      items += negated ? std::string(kAssignedButC) + "\\p{C}" : unassigned_ranges();
    } else if (name == "C") {
      items += negated ? std::string(kAssignedButC) : "\\p{C}" + unassigned_ranges();
    } else {
      items += negated ? "\\P{" : "\\p{";
      items += name;
      items += "}";
    }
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

std::shared_ptr<const Regex> compile_iregexp(std::string_view pattern) {
  auto translated = translate_iregexp(pattern);
  if (!translated) return nullptr;
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_encoding(re2::RE2::Options::EncodingUTF8);
  auto rx = std::make_shared<Regex>();
  rx->re = std::make_unique<re2::RE2>(*translated, opt);
  if (!rx->re->ok()) return nullptr;
  return rx;
}

bool regex_full_match(const Regex& re, std::string_view text) {
  return re2::RE2::FullMatch(text, *re.re);
}

bool regex_partial_match(const Regex& re, std::string_view text) {
  return re2::RE2::PartialMatch(text, *re.re);
}

} // namespace jsonpath::detail
