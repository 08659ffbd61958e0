// Parsed form of a query, shared by the parser and the evaluator.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.hpp"

namespace jsonpath::detail {

// Compares two JSON number texts by their exact decimal values: -1, 0 or 1
// (0 and -0 are equal; 1, 1.0 and 1e0 are equal; no rounding anywhere).
int compare_numbers(std::string_view a, std::string_view b);

struct Expr;

enum class SelKind : std::uint8_t { Name, Wildcard, Index, Slice, Filter };

struct Selector {
  SelKind kind = SelKind::Name;
  std::string name;                  // Name (decoded)
  std::int64_t index = 0;            // Index
  std::optional<std::int64_t> start; // Slice
  std::optional<std::int64_t> end;
  std::int64_t step = 1;
  std::unique_ptr<Expr> filter; // Filter: a logical expression
};

struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

struct PathQuery {
  bool relative = false; // starts at @ rather than $
  std::vector<Segment> segments;
  // Every segment is a child segment with one name or index selector.
  bool singular() const;
};

enum class ExprKind : std::uint8_t {
  Or,       // args: two or more logical expressions
  And,      // args: two or more logical expressions
  Not,      // args[0]: logical
  Compare,  // op, args[0] and args[1]: value expressions
  Exists,   // query: non-empty test
  Literal,  // literal
  Query,    // query used as a value (singular) or as nodes (function argument)
  Function, // func, args
};

enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
enum class Func : std::uint8_t { Length, Count, Match, Search, Value };
enum class Type : std::uint8_t { Value, Logical, Nodes };

struct Regex; // compiled I-Regexp (iregexp.cpp)

struct Expr {
  ExprKind kind = ExprKind::Literal;
  CmpOp op = CmpOp::Eq;
  Func func = Func::Length;
  std::vector<std::unique_ptr<Expr>> args;
  std::unique_ptr<PathQuery> query;
  // Literal: `literal` refers into `literal_text` (set once, never moved).
  std::string literal_text;
  tjson::Value literal;
  // match/search with a literal pattern: compiled once at parse time
  // (nullptr when the literal is not a valid I-Regexp).
  bool literal_pattern = false;
  std::shared_ptr<const Regex> regex;
  std::size_t pos = 0; // byte offset in the query text, for error messages
};

struct QueryImpl {
  std::string text;
  PathQuery query;
};

// Evaluates with a bound on the work done (nodes visited or emitted, filter
// tests, counts); false when the bound is reached. For fuzzing, where some
// queries are costly on any document.
bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget,
                      NodeList& out);
// The same with a sink; `total` receives the count when it answers true.
bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget,
                      MatchSink& sink, std::uint64_t& total);

// I-Regexp (RFC 9485), translated to PCRE2 (UTF, Unicode properties).
// Returns nullptr when the pattern is not a valid I-Regexp or cannot be
// compiled (a repeat count above 65535, a pattern too large once compiled).
// With `jit` the pattern is also compiled to machine code where the platform
// allows (worth it for a pattern used on many values).
std::shared_ptr<const Regex> compile_iregexp(std::string_view pattern, bool jit = true);

// Per-evaluation match state (match data, limits, JIT stack, the deadline
// that `budget` sets from the construction on): one per thread.
class RegexMatcher {
 public:
  explicit RegexMatcher(std::chrono::milliseconds budget);
  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;
  // match() (whole text) or search() (anywhere). Throws EvalError when the
  // match gives up on its backtracking or memory limit, or once the deadline
  // has passed.
  bool full_match(const Regex& re, std::string_view text);
  bool partial_match(const Regex& re, std::string_view text);

  struct State;

 private:
  State& state();
  std::int64_t deadline_ns_;
  std::unique_ptr<State> state_;
};

// One-off forms of the above, for tests.
bool regex_full_match(const Regex& re, std::string_view text);
bool regex_partial_match(const Regex& re, std::string_view text);
// The PCRE2 pattern an I-Regexp translates to (for search(); match() wraps
// it in \A(?:...)\z), or nullopt when invalid.
std::optional<std::string> translate_iregexp(std::string_view pattern);

} // namespace jsonpath::detail
