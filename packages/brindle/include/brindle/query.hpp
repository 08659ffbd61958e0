// JSONPath (RFC 9535) queries over a document: the whole text is read once
// as a generic value, the query runs on that value, and each match is mapped
// back to the node table through its JSON Pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/index.hpp"
#include "brindle/parse.hpp"
#include "brindle/search.hpp"
#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace brindle {

struct QueryOutcome {
  std::vector<NodeRow> rows;   // one per mapped match, in match order
  std::uint64_t total = 0;     // every match, mapped or not
  bool truncated = false;      // total > rows.size()
};

// Reads the whole text as one JSON value (at most 127 nested levels).
// Failure: "could not parse document for query: {message} at line {l} column {c}".
// With `borrow_text` the value points into `text`, which must then outlive it
// unchanged.
tjson::Result<tjson::JsonValue> parse_value_for_query(std::string_view text, bool borrow_text = false);

// Runs `expr` on `value` (read from the same text as `tree`) and maps matches
// to rows, in match order, until `limit` rows are gathered; the rest are only
// counted. Memory grows with the rows, not with the matches. Errors:
// "invalid JSONPath: {}", and the evaluator's text when a regular expression
// of match() or search() gives up on its backtracking limit or the query's
// regular expressions have run for `pattern_budget`.
tjson::Result<QueryOutcome> run_jsonpath(const TreeIndex& tree, std::string_view text, const tjson::Value& value,
                                         std::string_view expr, std::uint64_t limit,
                                         std::chrono::milliseconds pattern_budget = kPatternTimeBudget);

// The node ids of run_jsonpath's rows, without building the rows. With
// MatchTotal::NotNeeded the matches past the limit are not counted: the
// evaluation ends at the limit and `total` is only the number of ids.
// MemberNames::Unique tells that no object of the text repeats a member name
// (tjson::JsonValue::repeated_names() is false for the value): a member
// following its previous sibling in a walk is then found without a look-up.
// The ids are the same either way.
struct QueryMatches {
  std::vector<std::uint32_t> ids;
  std::uint64_t total = 0;
};
enum class MatchTotal : unsigned char { Counted, NotNeeded };
enum class MemberNames : unsigned char { MayRepeat, Unique };
tjson::Result<QueryMatches> match_jsonpath(const TreeIndex& tree, std::string_view text, const tjson::Value& value,
                                           std::string_view expr, std::uint64_t limit,
                                           std::chrono::milliseconds pattern_budget = kPatternTimeBudget,
                                           MatchTotal total = MatchTotal::Counted,
                                           MemberNames names = MemberNames::MayRepeat);

// The unescaped reference tokens of a JSON Pointer as `resolve_pointer` reads
// it: whatever precedes the first '/' is ignored (no '/' names the root, so no
// pieces); each token has "~1" -> "/", then "~0" -> "~".
std::vector<std::string> pointer_pieces(std::string_view pointer);

// Maps pointer pieces (unescaped reference tokens) to nodes with the rules of
// `resolve_pointer`, remembering the children of large containers so that
// many look-ups in one array or object stay cheap. Valid for one text and
// tree; not thread-safe.
class PointerResolver {
 public:
  PointerResolver(const TreeIndex& tree, std::string_view text);
  ~PointerResolver();
  PointerResolver(const PointerResolver&) = delete;
  PointerResolver& operator=(const PointerResolver&) = delete;

  // Starts at the root; answers nullopt as `resolve_pointer` would.
  std::optional<std::uint32_t> resolve(const std::vector<std::string_view>& pieces);
  // One step from `node` by one unescaped piece.
  std::optional<std::uint32_t> step(std::uint32_t node, std::string_view piece);

 private:
  struct Cache;
  const TreeIndex& tree_;
  std::string_view text_;
  std::unique_ptr<Cache> cache_;
};

} // namespace brindle
