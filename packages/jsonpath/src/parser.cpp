// Recursive-descent parser for RFC 9535 queries, with the well-typedness
// rules of the function extensions checked as the query is read.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ast.hpp"
#include "tjson/utf8.hpp"

namespace jsonpath {

// Query owns its parsed form through a unique_ptr to detail::QueryImpl, so its move operations and
// destructor are defined here, where QueryImpl is a complete type, as std::unique_ptr's deleter
// requires.
Query::Query(std::unique_ptr<detail::QueryImpl> impl) : impl_(std::move(impl)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;
// Reads through impl_, so it must be called only on a Query that has not been moved from.
std::string_view Query::text() const { return impl_->text; }

namespace detail {

// True when every segment is a child segment with exactly one name or index selector; for example
// $.a[0] is singular, but $.a[*], $['a','b'] and $..a are not; an empty segment list (a bare '@'
// or '$') is singular too.
bool PathQuery::singular() const {
  for (const Segment& seg : segments) {
    if (seg.descendant || seg.selectors.size() != 1) return false;
    const SelKind k = seg.selectors[0].kind;
    if (k != SelKind::Name && k != SelKind::Index) return false;
  }
  return true;
}

namespace {

// The largest integer a double holds exactly; parse_int refuses index and slice values beyond it
// in either sign.
constexpr std::int64_t kMaxInt = 9007199254740991; // 2^53 - 1
// Bounds the nesting that DepthGuard counts (filters, parentheses, embedded queries and function
// calls), so deeply nested input ends in a parse error instead of exhausting the stack through
// recursion.
constexpr int kMaxDepth = 256;

// Thrown by fail() and turned into an error result only by parse(); pos is a byte offset into the
// query, which column() converts to a 1-based character position for the message.
struct ParseFailure {
  std::string message;
  std::size_t pos;
};

// A name taken from the query as an error message quotes it: its first 200
// characters, then "…" when it is longer (a query may be megabytes long).
std::string quoted_name(std::string_view name) { return tjson::truncate_chars(name, 200); }

// The only four whitespace characters the grammar allows; form feed and vertical tab are not
// whitespace here.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Function names and the words true, false and null all start with a lowercase ASCII letter, which
// is how parse_primary and parse_basic recognise them.
bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }

// The "?" fallback is reached only if f holds a value outside the five enumerators handled.
const char* func_name(Func f) {
  switch (f) {
    case Func::Length: return "length";
    case Func::Count: return "count";
    case Func::Match: return "match";
    case Func::Search: return "search";
    case Func::Value: return "value";
  }
  return "?";
}

// Only match and search are logical-typed; length, count and value produce a value, which must be
// compared before it can serve as a test.
Type result_type(Func f) {
  return (f == Func::Match || f == Func::Search) ? Type::Logical : Type::Value;
}

// Single pass over s_ with one cursor p_: each parse_ method starts at p_ and leaves it just past
// what it consumed, and any error is thrown as ParseFailure with a byte offset.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The root must be '$' at byte 0 with no whitespace at either end; parse_segments consumes
  // whitespace only when a segment follows, so for "$ " it leaves p_ at 1, k reaches the end and
  // the error points at byte 1, which is column 2.
  void parse_top(PathQuery& q) {
    if (s_.empty()) fail("empty query; a query starts with '$'", 0);
    if (is_ws(s_[0])) fail("leading whitespace is not allowed", 0);
    if (s_[0] != '$') fail("a query must start with '$', found " + describe(0), 0);
    p_ = 1;
    q.relative = false;
    parse_segments(q);
    if (p_ < s_.size()) {
      std::size_t k = p_;
      while (k < s_.size() && is_ws(s_[k])) ++k;
      if (k == s_.size()) fail("trailing whitespace is not allowed", p_);
      fail("expected a segment ('.', '..' or '[') but found " + describe(k), k);
    }
  }

 private:
  // A view of the caller's text; parse() points it at impl->text, which must outlive the Parser.
  std::string_view s_;
  std::size_t p_ = 0;
  // Current nesting count, kept by DepthGuard.
  int depth_ = 0;

  [[noreturn]] static void fail(std::string msg, std::size_t at) {
    throw ParseFailure{std::move(msg), at};
  }

  // RAII counter: its constructor raises depth_ and fails past kMaxDepth, and its destructor
  // lowers depth_ again when the nested construct ends or an error unwinds through it.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) fail("expression nested too deeply", p.p_);
    }
    ~DepthGuard() { --p.depth_; }
  };

  bool at_end() const { return p_ >= s_.size(); }
  // Past the end it returns '\0', so callers can compare characters without checking bounds first.
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool has(std::size_t k = 0) const { return p_ + k < s_.size(); }
  void skip_ws() {
    while (p_ < s_.size() && is_ws(s_[p_])) ++p_;
  }

  // Decodes one UTF-8 scalar value at `at`; fails on malformed input.
  std::uint32_t decode(std::size_t at, std::size_t& len) const {
    const tjson::Utf8Char c = tjson::decode_utf8(s_.substr(at));
    if (c.status != tjson::Utf8Status::Valid) fail("invalid UTF-8 in the query", at);
    // len is the byte length of the scalar, so callers can advance p_ past the whole sequence.
    len = c.length;
    return c.code_point;
  }

  // Renders the character at `at` for an error message: a name for whitespace, "control character
  // U+00XX" for bytes below 0x20 and for 0x7F (0x01 gives U+0001), otherwise the character,
  // including all bytes of a multibyte sequence, in single quotes.
  std::string describe(std::size_t at) const {
    if (at >= s_.size()) return "the end of the query";
    const char c = s_[at];
    switch (c) {
      case ' ': return "a space";
      case '\t': return "a tab";
      case '\n': return "a line feed";
      case '\r': return "a carriage return";
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      std::string out = "control character U+00";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
      return out;
    }
    std::size_t len = 1;
    if (u >= 0x80) {
      // describe runs while another message is being built, so a malformed sequence becomes the
      // words "invalid UTF-8" instead of a second exception from decode.
      try {
        decode(at, len);
      } catch (const ParseFailure&) {
        return "invalid UTF-8";
      }
    }
    std::string out;
    out.reserve(len + 2);
    out.push_back('\'');
    out.append(s_.data() + at, len);
    out.push_back('\'');
    return out;
  }

  // True for an ASCII letter, '_' or any well-formed non-ASCII scalar; malformed UTF-8 fails here
  // instead of returning false, so the error names the bad bytes.
  bool name_first_at(std::size_t at) const {
    if (at >= s_.size()) return false;
    const char c = s_[at];
    if (is_alpha(c) || c == '_') return true;
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t len;
      decode(at, len); // fails on malformed UTF-8
      return true;
    }
    return false;
  }

  // *(S segment)
  void parse_segments(PathQuery& q) {
    // Whitespace is consumed only when a segment follows it; otherwise p_ goes back to before the
    // whitespace, so parse_top can report trailing whitespace and an embedded query leaves the
    // whitespace for the comparison or bracket code after it.
    for (;;) {
      const std::size_t save = p_;
      skip_ws();
      if (peek() == '[' || peek() == '.') {
        q.segments.push_back(parse_segment());
      } else {
        p_ = save;
        return;
      }
    }
  }

  Segment parse_segment() {
    Segment seg;
    // '..' is tested before '.', otherwise the second dot would be read as an invalid member name
    // after a child '.'.
    if (peek() == '.' && peek(1) == '.') {
      seg.descendant = true;
      p_ += 2;
      if (peek() == '[') {
        parse_bracketed(seg);
      } else if (peek() == '*') {
        ++p_;
        seg.selectors.push_back(Selector{SelKind::Wildcard});
      } else if (name_first_at(p_)) {
        seg.selectors.push_back(name_selector(parse_shorthand()));
      } else {
        fail("expected a member name, '*' or '[' after '..' but found " + describe(p_), p_);
      }
      return seg;
    }
    if (peek() == '.') {
      ++p_;
      if (peek() == '*') {
        ++p_;
        seg.selectors.push_back(Selector{SelKind::Wildcard});
      } else if (name_first_at(p_)) {
        seg.selectors.push_back(name_selector(parse_shorthand()));
      } else {
        fail("expected a member name or '*' after '.' but found " + describe(p_), p_);
      }
      return seg;
    }
    parse_bracketed(seg);
    return seg;
  }

  static Selector name_selector(std::string name) {
    Selector sel;
    sel.kind = SelKind::Name;
    sel.name = std::move(name);
    return sel;
  }

  // Later characters of a shorthand name may be letters, digits, '_' or valid non-ASCII;
  // name_first_at has already accepted the first character, so the result is never empty, and
  // "$.1" fails before reaching here.
  std::string parse_shorthand() {
    const std::size_t start = p_;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (is_alpha(c) || c == '_' || is_digit(c)) {
        ++p_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        std::size_t len;
        decode(p_, len);
        p_ += len;
      } else {
        break;
      }
    }
    return std::string(s_.substr(start, p_ - start));
  }

  // Precondition: p_ is on '['. Selectors are separated by ',' with optional whitespace; passing
  // whether a selector was already read lets "$[]" and "$[1,]" get different messages.
  void parse_bracketed(Segment& seg) {
    ++p_; // '['
    skip_ws();
    for (;;) {
      seg.selectors.push_back(parse_selector(!seg.selectors.empty()));
      skip_ws();
      if (peek() == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return;
      }
      if (at_end()) fail("unclosed '[': expected ',' or ']' but the query ends", p_);
      fail("expected ',' or ']' but found " + describe(p_), p_);
    }
  }

  Selector parse_selector(bool after_comma) {
    Selector sel;
    const char c = peek();
    if (c == '\'' || c == '"') {
      sel.kind = SelKind::Name;
      sel.name = parse_string_literal();
      return sel;
    }
    if (c == '*') {
      ++p_;
      sel.kind = SelKind::Wildcard;
      return sel;
    }
    // The filter must be logical: to_logical turns a bare query into an existence test and refuses
    // a bare literal or a value-typed function.
    if (c == '?') {
      ++p_;
      skip_ws();
      DepthGuard guard(*this);
      sel.kind = SelKind::Filter;
      sel.filter = parse_logical_or();
      to_logical(*sel.filter);
      return sel;
    }
    // An integer followed, after optional whitespace, by ':' starts a slice; otherwise it is an
    // index. "$[1]" gives index 1, "$[1:]" a slice with only start 1, "$[:]" a slice with no
    // bounds and "$[::-1]" step -1. When c is ':', start stays empty, but then peek() is ':' and
    // the index branch that reads *start is never taken.
    if (c == '-' || is_digit(c) || c == ':') {
      std::optional<std::int64_t> start;
      if (c != ':') start = parse_int("an index or slice start");
      const std::size_t save = p_;
      skip_ws();
      if (peek() != ':') {
        // Restores the whitespace so parse_bracketed sees it before ',' or ']'.
        p_ = save;
        sel.kind = SelKind::Index;
        sel.index = *start;
        return sel;
      }
      ++p_;
      sel.kind = SelKind::Slice;
      sel.start = start;
      skip_ws();
      if (peek() == '-' || is_digit(peek())) {
        sel.end = parse_int("a slice end");
        skip_ws();
      }
      if (peek() == ':') {
        ++p_;
        skip_ws();
        if (peek() == '-' || is_digit(peek())) sel.step = parse_int("a slice step");
      }
      return sel;
    }
    if (at_end()) fail("expected a selector but the query ends", p_);
    if (c == ']') {
      fail(after_comma ? "expected a selector after ','" : "empty brackets: expected a selector", p_);
    }
    fail("expected a selector (a quoted name, '*', an index, a slice or a '?' filter) but found " +
             describe(p_),
         p_);
  }

  // Integer grammar for selectors: optional '-', no leading zeros, no "-0". Capping the loop at 16
  // digits keeps v * 10 within int64 (at most 9999999999999999), and the kMaxInt test then
  // refuses, for example, the 16-digit 9007199254740992. A '.', 'e' or 'E' after the digits is
  // refused, so "1.0" fails as a non-integer instead of at the '.'.
  std::int64_t parse_int(const char* what) {
    const std::size_t start = p_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++p_;
    }
    if (!is_digit(peek())) {
      fail(std::string("expected ") + what + ": a digit must follow '-'", p_);
    }
    if (peek() == '0') {
      if (neg) fail(std::string("'-0' is not a valid integer for ") + what, start);
      if (is_digit(peek(1))) fail(std::string("leading zeros are not allowed in ") + what, start);
    }
    std::int64_t v = 0;
    int digits = 0;
    while (is_digit(peek())) {
      if (++digits > 16) {
        fail(std::string(what) + " out of range: integers must lie within -(2^53-1) and 2^53-1",
             start);
      }
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    if (v > kMaxInt) {
      fail(std::string(what) + " out of range: integers must lie within -(2^53-1) and 2^53-1",
           start);
    }
    if (peek() == '.' || peek() == 'e' || peek() == 'E') {
      fail(std::string(what) + " must be an integer", start);
    }
    return neg ? -v : v;
  }

  // Reads exactly four hex digits of either case ("00e9" gives 0xE9); any other character,
  // including the '\0' peek() gives at the end, fails at esc_start, the position of the backslash.
  std::uint32_t parse_hex4(std::size_t esc_start) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("invalid \\u escape: expected four hexadecimal digits", esc_start);
      }
      v = v * 16 + d;
      ++p_;
    }
    return v;
  }

  std::string parse_string_literal() {
    const std::size_t start = p_;
    const char quote = s_[p_++];
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string literal", start);
      const char c = s_[p_];
      if (c == quote) {
        ++p_;
        return out;
      }
      const auto u = static_cast<unsigned char>(c);
      if (c == '\\') {
        const std::size_t esc = p_;
        ++p_;
        if (at_end()) fail("unterminated string literal", start);
        const char e = s_[p_++];
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case '/': out.push_back('/'); break;
          case '\\': out.push_back('\\'); break;
          case 'u': {
            std::uint32_t cp = parse_hex4(esc);
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail("invalid \\u escape: a low surrogate without a high surrogate before it", esc);
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (peek() != '\\' || peek(1) != 'u') {
                fail("invalid \\u escape: a high surrogate must be followed by a \\u low surrogate",
                     esc);
              }
              p_ += 2;
              const std::uint32_t lo = parse_hex4(esc);
              if (lo < 0xDC00 || lo > 0xDFFF) {
                fail("invalid \\u escape: a high surrogate must be followed by a low surrogate",
                     esc);
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            tjson::append_utf8(out, cp);
            break;
          }
          default:
            if (e == quote) {
              out.push_back(e);
            } else {
              // describe(esc + 1) names the character after the backslash, giving messages such as
              // "invalid escape \'q'".
              p_ = esc;
              fail("invalid escape " + std::string("\\") + describe(esc + 1) +
                       " in a string literal",
                   esc);
            }
        }
        continue;
      }
      // Raw characters below 0x20 must be written as escapes; 0x7F is accepted as it stands.
      if (u < 0x20) fail(describe(p_) + " must be escaped in a string literal", p_);
      // Non-ASCII bytes are checked as a whole UTF-8 sequence and then copied unchanged.
      if (u >= 0x80) {
        std::size_t len;
        decode(p_, len);
        out.append(s_.substr(p_, len));
        p_ += len;
        continue;
      }
      out.push_back(c);
      ++p_;
    }
  }

  // ---- filter expressions ----

  std::unique_ptr<Expr> make(ExprKind k, std::size_t pos) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = pos;
    return e;
  }

  // Accepts `e` where a logical expression is required: a query becomes an
  // existence test.
  void to_logical(Expr& e) {
    // A Query becomes Exists in place; literals and value-typed functions fail; every other kind
    // (comparisons, negations, And, Or, logical functions) is already logical and passes
    // unchanged.
    switch (e.kind) {
      case ExprKind::Literal:
        fail("a literal is not a test; compare it with ==, !=, <, <=, > or >=", e.pos);
      case ExprKind::Query:
        e.kind = ExprKind::Exists;
        return;
      case ExprKind::Function:
        if (result_type(e.func) == Type::Value) {
          fail(std::string(func_name(e.func)) +
                   "() gives a value, not a logical result; compare its result instead",
               e.pos);
        }
        return;
      default:
        return;
    }
  }

  std::unique_ptr<Expr> parse_logical_or() { return parse_chain('|', ExprKind::Or, &Parser::parse_logical_and); }
  std::unique_ptr<Expr> parse_logical_and() { return parse_chain('&', ExprKind::And, &Parser::parse_basic); }

  // operand (op op operand)*, e.g. a || b || c; one operand stands alone.
  std::unique_ptr<Expr> parse_chain(char op, ExprKind kind, std::unique_ptr<Expr> (Parser::*operand)()) {
    const std::size_t start = p_;
    auto first = (this->*operand)();
    std::unique_ptr<Expr> out;
    for (;;) {
      const std::size_t save = p_;
      skip_ws();
      if (peek() == op && peek(1) == op) {
        p_ += 2;
        skip_ws();
        if (!out) {
          out = make(kind, start);
          to_logical(*first);
          out->args.push_back(std::move(first));
        }
        auto next = (this->*operand)();
        to_logical(*next);
        out->args.push_back(std::move(next));
      } else {
        // Without the operator, the whitespace before it is left for the caller.
        p_ = save;
        break;
      }
    }
    return out ? std::move(out) : std::move(first);
  }

  // Precondition: p_ is on '('. The inner expression must be logical; no node is created for the
  // parentheses themselves.
  std::unique_ptr<Expr> parse_paren() {
    ++p_; // '('
    skip_ws();
    DepthGuard guard(*this);
    auto inner = parse_logical_or();
    to_logical(*inner);
    skip_ws();
    if (peek() != ')') {
      if (at_end()) fail("unclosed '(': expected ')' but the query ends", p_);
      fail("expected ')' but found " + describe(p_), p_);
    }
    ++p_;
    return inner;
  }

  // Two-character operators are tested before '<' and '>', so "<=" is not read as '<' followed by
  // '='. A lone '=' is an error, not "no operator"; when false is returned p_ is unchanged.
  bool parse_cmp_op(CmpOp& op) {
    const char a = peek();
    const char b = peek(1);
    if (a == '=' && b == '=') {
      op = CmpOp::Eq;
    } else if (a == '!' && b == '=') {
      op = CmpOp::Ne;
    } else if (a == '<' && b == '=') {
      op = CmpOp::Le;
    } else if (a == '>' && b == '=') {
      op = CmpOp::Ge;
    } else if (a == '<') {
      op = CmpOp::Lt;
      ++p_;
      return true;
    } else if (a == '>') {
      op = CmpOp::Gt;
      ++p_;
      return true;
    } else {
      if (a == '=') fail("'=' is not an operator; use '==' to compare", p_);
      return false;
    }
    p_ += 2;
    return true;
  }

  // Parses a negation, a parenthesised expression, a comparison, or a bare primary; a bare primary
  // is returned unchecked, and the caller's to_logical makes it a test or refuses it.
  std::unique_ptr<Expr> parse_basic() {
    const std::size_t start = p_;
    if (peek() == '!') {
      ++p_;
      skip_ws();
      auto neg = make(ExprKind::Not, start);
      if (peek() == '(') {
        neg->args.push_back(parse_paren());
        return neg;
      }
      const char c = peek();
      // Quoted and numeric literals are refused here; true, false and null pass this test as
      // lowercase words and are refused after parse_primary reads them.
      if (c != '@' && c != '$' && !is_lcalpha(c)) {
        fail("expected a query, a function call or '(' after '!' but found " + describe(p_), p_);
      }
      auto prim = parse_primary();
      if (prim->kind == ExprKind::Literal) {
        fail("'!' cannot negate a literal", prim->pos);
      }
      to_logical(*prim);
      neg->args.push_back(std::move(prim));
      return neg;
    }
    if (peek() == '(') return parse_paren();
    auto left = parse_primary();
    const std::size_t save = p_;
    skip_ws();
    const std::size_t op_pos = p_;
    CmpOp op;
    if (!parse_cmp_op(op)) {
      p_ = save;
      return left;
    }
    check_comparable(*left, op_pos);
    skip_ws();
    // A negation or parenthesis cannot be a comparison operand; since parse_basic returns right
    // after the right operand, comparisons do not chain.
    if (peek() == '!' || peek() == '(') {
      fail("expected a literal, a singular query or a function call after the comparison "
           "operator but found " + describe(p_),
           p_);
    }
    auto right = parse_primary();
    check_comparable(*right, op_pos);
    auto cmp = make(ExprKind::Compare, start);
    cmp->op = op;
    cmp->args.push_back(std::move(left));
    cmp->args.push_back(std::move(right));
    return cmp;
  }

  // A comparison operand must be a literal, a singular query or a value-typed function; "@.* == 1"
  // and "match(...) == true" fail here, at the operand's position.
  void check_comparable(const Expr& e, std::size_t) {
    if (e.kind == ExprKind::Query && !e.query->singular()) {
      fail("a query in a comparison must be singular (only names and indexes, no wildcards, "
           "slices, filters or '..')",
           e.pos);
    }
    if (e.kind == ExprKind::Function && result_type(e.func) != Type::Value) {
      fail(std::string(func_name(e.func)) + "() gives a logical result and cannot be compared",
           e.pos);
    }
  }

  // A literal, a query or a function call.
  std::unique_ptr<Expr> parse_primary() {
    const std::size_t start = p_;
    const char c = peek();
    // '@' makes a relative query and '$' an absolute one; the DepthGuard is needed because a
    // filter inside this query recurses back into parse_logical_or.
    if (c == '@' || c == '$') {
      auto e = make(ExprKind::Query, start);
      e->query = std::make_unique<PathQuery>();
      e->query->relative = c == '@';
      ++p_;
      DepthGuard guard(*this);
      parse_segments(*e->query);
      return e;
    }
    if (c == '\'' || c == '"') {
      auto e = make(ExprKind::Literal, start);
      // literal.u.text points into e->literal_text, so that string must stay unchanged for as long
      // as the literal is used.
      e->literal_text = parse_string_literal();
      e->literal.kind = tjson::Kind::String;
      e->literal.size = static_cast<std::uint32_t>(e->literal_text.size());
      e->literal.u.text = e->literal_text.data();
      return e;
    }
    if (c == '-' || is_digit(c)) return parse_number_literal();
    // The word runs over lowercase letters, digits and '_'; a '(' directly after it makes it a
    // function call, otherwise it must be true, false or null, so "nul" fails as an unknown name.
    if (is_lcalpha(c)) {
      std::size_t k = p_;
      while (k < s_.size() && (is_lcalpha(s_[k]) || is_digit(s_[k]) || s_[k] == '_')) ++k;
      const std::string_view word = s_.substr(p_, k - p_);
      if (k < s_.size() && s_[k] == '(') {
        p_ = k;
        return parse_function(word, start);
      }
      auto e = make(ExprKind::Literal, start);
      if (word == "true") {
        e->literal = tjson::Value::from_bool(true);
      } else if (word == "false") {
        e->literal = tjson::Value::from_bool(false);
      } else if (word == "null") {
        e->literal = tjson::Value::null();
      } else {
        // Separates "length (@)" from an unknown name and reports it at the first whitespace
        // character.
        if (k < s_.size() && is_ws(s_[k])) {
          std::size_t j = k;
          while (j < s_.size() && is_ws(s_[j])) ++j;
          if (j < s_.size() && s_[j] == '(') {
            fail("no whitespace is allowed between a function name and '('", k);
          }
        }
        fail("unknown name '" + quoted_name(word) +
                 "': expected true, false, null or a function call",
             start);
      }
      p_ = k;
      return e;
    }
    if (at_end()) fail("expected an expression but the query ends", p_);
    fail("expected a query, a literal or a function call but found " + describe(p_), p_);
  }

  // JSON number grammar: optional '-', an integer part without leading zeros, then an optional
  // fraction and an optional signed exponent. Unlike parse_int it accepts "-0" and fractions, and
  // it keeps the text as written without converting it, so "-0.5e+3" is stored as those characters
  // and the magnitude is not limited here.
  std::unique_ptr<Expr> parse_number_literal() {
    const std::size_t start = p_;
    if (peek() == '-') ++p_;
    if (!is_digit(peek())) fail("expected a digit in the number", p_);
    if (peek() == '0') {
      ++p_;
      if (is_digit(peek())) fail("leading zeros are not allowed in a number", start);
    } else {
      while (is_digit(peek())) ++p_;
    }
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail("expected a digit after the decimal point", p_);
      while (is_digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!is_digit(peek())) fail("expected a digit in the exponent", p_);
      while (is_digit(peek())) ++p_;
    }
    auto e = make(ExprKind::Literal, start);
    e->literal_text = std::string(s_.substr(start, p_ - start));
    e->literal.kind = tjson::Kind::Number;
    e->literal.size = static_cast<std::uint32_t>(e->literal_text.size());
    e->literal.u.text = e->literal_text.data();
    return e;
  }

  // Precondition: p_ is on the '(' right after the name. The name decides the function and its
  // parameter types; each argument is read as a full logical expression, and the count and types
  // are checked only after ')'.
  std::unique_ptr<Expr> parse_function(std::string_view name, std::size_t start) {
    Func f;
    std::vector<Type> params;
    if (name == "length") {
      f = Func::Length, params = {Type::Value};
    } else if (name == "count") {
      f = Func::Count, params = {Type::Nodes};
    } else if (name == "match") {
      f = Func::Match, params = {Type::Value, Type::Value};
    } else if (name == "search") {
      f = Func::Search, params = {Type::Value, Type::Value};
    } else if (name == "value") {
      f = Func::Value, params = {Type::Nodes};
    } else {
      fail("unknown function '" + quoted_name(name) +
               "' (known: length, count, match, search, value)",
           start);
    }
    DepthGuard guard(*this);
    auto e = make(ExprKind::Function, start);
    e->func = f;
    ++p_; // '('
    skip_ws();
    // "f()" leaves args empty, which then fails the count check, since every known function takes
    // at least one argument.
    if (peek() != ')') {
      for (;;) {
        e->args.push_back(parse_logical_or());
        skip_ws();
        if (peek() == ',') {
          ++p_;
          skip_ws();
          continue;
        }
        if (peek() == ')') break;
        if (at_end()) {
          fail("missing ')' to close the arguments of " + std::string(name) + "()", p_);
        }
        fail("expected ',' or ')' in the arguments of " + std::string(name) + "() but found " +
                 describe(p_),
             p_);
      }
    }
    ++p_; // ')'
    // Count errors are reported at the function name, e.g. "match() takes 2 arguments, found 1".
    if (e->args.size() != params.size()) {
      fail(std::string(name) + "() takes " + std::to_string(params.size()) +
               (params.size() == 1 ? " argument" : " arguments") + ", found " +
               std::to_string(e->args.size()),
           start);
    }
    for (std::size_t k = 0; k < params.size(); ++k) check_argument(name, k, params[k], *e->args[k]);
    // A literal pattern for match or search is compiled once here; literal_pattern is set even for
    // a non-string literal, which leaves regex unset, and compile_iregexp's result is stored as
    // returned.
    if ((f == Func::Match || f == Func::Search) && e->args[1]->kind == ExprKind::Literal) {
      e->literal_pattern = true;
      const tjson::Value& lit = e->args[1]->literal;
      if (lit.kind == tjson::Kind::String) e->regex = compile_iregexp(lit.text());
    }
    return e;
  }

  // Value parameters accept a literal, a singular query or a value-typed function; Nodes
  // parameters accept only a query, singular or not. So count(1) and length(@.*) both fail, at the
  // argument's position.
  void check_argument(std::string_view fname, std::size_t k, Type param, Expr& arg) {
    const std::string where =
        "argument " + std::to_string(k + 1) + " of " + std::string(fname) + "()";
    if (param == Type::Value) {
      switch (arg.kind) {
        case ExprKind::Literal: return;
        case ExprKind::Query:
          if (!arg.query->singular()) {
            fail(where + " must be a single value; this query is not singular (it may select "
                         "several nodes)",
                 arg.pos);
          }
          return;
        case ExprKind::Function:
          if (result_type(arg.func) == Type::Value) return;
          fail(where + " must be a value, but " + func_name(arg.func) +
                   "() gives a logical result",
               arg.pos);
        default:
          fail(where + " must be a value, not a logical expression", arg.pos);
      }
    }
    // Nodes
    if (arg.kind == ExprKind::Query) return;
    fail(where + " must be a query (a nodelist)", arg.pos);
  }

 public:
  // Converts a byte offset to a 1-based character column: in "$.é " the trailing space is at byte
  // 4, three characters come before it, so the column is 4.
  std::size_t column(std::size_t byte_pos) const {
    return 1 + tjson::utf8_char_count(s_.substr(0, byte_pos));
  }
};

} // namespace
} // namespace detail

// The text is copied into impl first so the Parser's view stays valid: impl is later moved as a
// pointer, so the string itself never moves. Only ParseFailure becomes an error result, with " at
// position N" appended, where N is the character column.
tjson::Result<Query> parse(std::string_view expr) {
  auto impl = std::make_unique<detail::QueryImpl>();
  impl->text = std::string(expr);
  detail::Parser parser(impl->text);
  try {
    parser.parse_top(impl->query);
  } catch (const detail::ParseFailure& f) {
    return tjson::Error{f.message + " at position " + std::to_string(parser.column(f.pos))};
  }
  return Query(std::move(impl));
}

} // namespace jsonpath
