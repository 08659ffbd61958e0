// Key and value search over the node table: literal (exact or containing,
// with or without Unicode case folding) or regular-expression matching of
// member names and scalar values, in document order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/index.hpp"
#include "brindle/parse.hpp"
#include "jsonpath/jsonpath.hpp"
#include "tjson/result.hpp"

namespace brindle {

struct SearchOptions {
  std::string query;
  bool in_keys = false;
  bool in_values = false;
  bool case_sensitive = false;
  bool exact = false;
  bool regex = false;
  std::optional<std::uint32_t> subtree_root;
  std::uint64_t limit = 0;
};

enum class MatchKind : std::uint8_t { Key = 0, Value = 1 };

// "key" or "value".
std::string_view match_kind_name(MatchKind kind);

struct SearchHit {
  std::uint32_t node_id = 0;
  std::string path;
  std::string pointer;
  ValueType value_type = ValueType::Null;
  std::string preview;
  std::uint32_t line = 0;
  MatchKind match_kind = MatchKind::Key;
};

// One match as the search records it: the node and what of it matched.
struct SearchMatch {
  std::uint32_t node_id = 0;
  MatchKind match_kind = MatchKind::Key;

  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

// The hits of one search, in the order found, kept as their matches: each
// SearchHit (paths, preview, line) is built when it is read, and the wire
// form is written straight from the node table. The table and text the
// search ran on must outlive it.
class SearchHits {
 public:
  // Reads the hits in turn, each built as it is read.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SearchHit;
    using difference_type = std::ptrdiff_t;
    using reference = SearchHit;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const SearchHits* hits, std::size_t at) : hits_(hits), at_(at) {}
    SearchHit operator*() const { return (*hits_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const SearchHits* hits_ = nullptr;
    std::size_t at_ = 0;
  };

  SearchHits() = default;
  SearchHits(const TreeIndex& tree, std::string_view text) : tree_(&tree), text_(text) {}

  std::size_t size() const noexcept { return matches_.size(); }
  bool empty() const noexcept { return matches_.empty(); }
  // The hit at `i` (< size()), built from the table.
  SearchHit operator[](std::size_t i) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, matches_.size()}; }

  const std::vector<SearchMatch>& matches() const noexcept { return matches_; }
  void add(std::uint32_t id, MatchKind kind) { matches_.push_back({id, kind}); }

  // Wire form: the JSON array of the hits' wire forms (see write_json of
  // SearchHit), appended; one pass over the table, nothing kept per hit.
  void write_json(std::string& out) const;

 private:
  const TreeIndex* tree_ = nullptr;
  std::string_view text_;
  std::vector<SearchMatch> matches_;
};

struct SearchOutcome {
  SearchHits hits;
  // A further match was found while `limit` hits were already gathered.
  bool truncated = false;
};

// The time one command may spend matching a user's regular expression
// (search, and JSONPath match() / search()), over all the strings it tests:
// the JSONPath engine's budget, one figure for both.
inline constexpr std::chrono::milliseconds kPatternTimeBudget = jsonpath::kRegexTimeBudget;

// Scans the node ids of the whole table, or of `subtree_root`'s subtree when
// that is a node id. Errors: "invalid regular expression: {engine's
// description} at offset {n}", and "regular expression too costly to match
// ({engine's description}); simplify it" when one match reaches the engine's
// step, depth or memory limit (a pattern that backtracks without end), or,
// with "time limit exceeded", when a regular-expression search has run for
// `pattern_budget` (the clock is read often enough that it ends within a few
// tens of milliseconds of that, whatever the strings).
// Regular expressions are Unicode-aware: \w \d \s \b and their negations
// take Unicode's classes, and the case-insensitive switch folds case
// character by character (Σ, σ and ς are one letter; ß is not "ss").
tjson::Result<SearchOutcome> search_nodes(const TreeIndex& tree, std::string_view text, const SearchOptions& options,
                                          std::chrono::milliseconds pattern_budget = kPatternTimeBudget);

// One hit for node `id` (id < node count).
SearchHit search_hit(const TreeIndex& tree, std::string_view text, std::uint32_t id, MatchKind kind);

// Wire form: {"node_id":…,"path":…,"pointer":…,"value_type":…,"preview":…,
// "line":…,"match_kind":…}, appended.
void write_json(std::string& out, const SearchHit& hit);

// The full Unicode lower-case mapping (root locale, final sigma included) of
// UTF-8 text. Used for case-insensitive literal matching.
std::string unicode_lower(std::string_view utf8);

} // namespace brindle
