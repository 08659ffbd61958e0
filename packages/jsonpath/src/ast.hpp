// Parsed form of a query, shared by the parser and the evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.hpp"

namespace re2 {
class RE2;
}

namespace jsonpath::detail {

// A JSON number as a comparable value: an exact integer when the text is an
// integer that fits, otherwise a double.
struct Num {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;
};
Num parse_number(std::string_view text);
// -1, 0, 1
int compare_numbers(const Num& a, const Num& b);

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
  Num literal_num;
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
// tests); false when the bound is reached. For fuzzing, where a query such as
// $..*..*..* grows its nodelist exponentially.
bool evaluate_bounded(const Query& q, const tjson::Value& root, std::uint64_t budget,
                      NodeList& out);

// I-Regexp (RFC 9485). Returns nullptr when the pattern is not a valid
// I-Regexp (or cannot be compiled).
std::shared_ptr<const Regex> compile_iregexp(std::string_view pattern);
bool regex_full_match(const Regex& re, std::string_view text);
bool regex_partial_match(const Regex& re, std::string_view text);
// The RE2 pattern an I-Regexp translates to, or nullopt when invalid.
std::optional<std::string> translate_iregexp(std::string_view pattern);

} // namespace jsonpath::detail
