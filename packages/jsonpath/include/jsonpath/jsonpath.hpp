// RFC 9535 JSONPath: a parser that refuses every non-conforming query with a
// description of what is wrong and where, and an evaluator over tjson values
// that hands matches over in nodelist order (duplicates included), each with
// its path from the root.
//
//   auto parsed = jsonpath::parse("$.items[?@.price < 10]");
//   if (!parsed) { ... parsed.error() ... }
//   const jsonpath::Query& q = *parsed;
//
//   // Streaming: memory grows with the depths of the query and the value,
//   // never with the number of matches.
//   struct FirstTen : jsonpath::MatchSink {
//     bool match(const tjson::Value& v, std::span<const jsonpath::PathElement> path) override {
//       use(v, path);
//       return ++seen < 10; // false: the rest are only counted
//     }
//     int seen = 0;
//   } sink;
//   std::uint64_t total = jsonpath::evaluate(q, root, sink);
//
//   // Collecting (memory grows with the matches; for small results):
//   jsonpath::NodeList nodes = jsonpath::evaluate(q, root);
//   for (std::size_t i = 0; i < nodes.size(); ++i) use(nodes.value(i), nodes.normalized_path(i));
//
// Matches refer into the evaluated value (node values and member names): they
// stay valid as long as that value lives. They do not refer to the Query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace jsonpath {

namespace detail {
struct QueryImpl;

// Large blocks come from their own mappings advised for transparent huge
// pages (first touch of fresh 4 KiB pages is slow); small ones from malloc.
void* huge_allocate(std::size_t bytes);
void huge_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct HugeAllocator {
  using value_type = T;
  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(huge_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { huge_deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const noexcept { return true; }
};
} // namespace detail

// A parsed query. Movable, not copyable. Evaluating one query from several
// threads at once is safe (evaluation keeps its state outside the Query).
class Query {
 public:
  explicit Query(std::unique_ptr<detail::QueryImpl> impl);
  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  ~Query();

  // The query text it was parsed from.
  std::string_view text() const;
  const detail::QueryImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<detail::QueryImpl> impl_;
};

// Parses an RFC 9535 query (the whole text, no surrounding whitespace).
// On failure: a description of what is wrong and where, e.g.
// "expected a selector at position 3" (positions count characters from 1).
tjson::Result<Query> parse(std::string_view expr);

// One step of a normalized path: an array index or a member name. `name`
// points into the evaluated value.
struct PathElement {
  bool is_index;
  std::uint64_t index;
  std::string_view name;

  friend bool operator==(const PathElement& a, const PathElement& b) {
    return a.is_index == b.is_index && (a.is_index ? a.index == b.index : a.name == b.name);
  }
};

// Receives the matches of a query, in nodelist order.
class MatchSink {
 public:
  virtual ~MatchSink() = default;
  // `path` leads from the root to `value` (empty for the root itself); it is
  // valid only during the call. Answers whether further matches are wanted:
  // after false the evaluation only counts the rest, without enumerating
  // them one by one where it can avoid that.
  virtual bool match(const tjson::Value& value, std::span<const PathElement> path) = 0;
  // Asked after a match() that answered true: a length k such that matches
  // whose paths begin with the first k elements of that match's path are not
  // wanted, or kAll. While the walk stays below that node they are only
  // counted; a later walk through the same node hands its first match over
  // again (and asks again).
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  virtual std::size_t unwanted_below() const { return kAll; }
  // Whether the matches the sink does not take are counted (the total that
  // evaluate answers). A sink that needs no total answers false: the
  // evaluation then ends once match() has answered false, and passes over
  // the unwanted parts, and its total counts only the matches handed over.
  virtual bool counts_the_rest() const { return true; }
};

// Evaluation stopped before its end: a regular expression of match() or
// search() ran into the backtracking limit on some value, or the evaluation's
// regular expressions ran past its time budget.
class EvalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time one evaluation may spend in match() and search(), over all the
// strings they test; the clock is read often enough that an evaluation stops
// within a few tens of milliseconds past it, whatever the strings.
inline constexpr std::chrono::milliseconds kRegexTimeBudget{4000};

// Runs the query on `root`, handing matches to `sink` until it declines, and
// answers the number of all matches (saturating at 2^64 - 1). Memory: the
// depth of the query and of the value plus a fixed-size table of counts,
// whatever the number of matches. Throws EvalError (above) and
// std::bad_alloc.
std::uint64_t evaluate(const Query& q, const tjson::Value& root, MatchSink& sink,
                       std::chrono::milliseconds regex_budget = kRegexTimeBudget);

// Every match of a query, in nodelist order.
class NodeList {
 public:
  NodeList();
  NodeList(NodeList&&) noexcept;
  NodeList& operator=(NodeList&&) noexcept;
  ~NodeList();

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const tjson::Value& value(std::size_t i) const { return *nodes_[i].value; }
  // The path of node i, from the root down (empty for the root itself).
  std::vector<PathElement> path(std::size_t i) const;
  // RFC 9535 normalized path, e.g. $['a'][0]
  std::string normalized_path(std::size_t i) const;
  // Appends the RFC 6901 JSON Pointer of node i ("" for the root, "/a~1b/0").
  void append_pointer(std::size_t i, std::string& out) const;

  // Appends a match (used by evaluate): steps shared with the previous
  // match's path are reused.
  void add(const tjson::Value& value, std::span<const PathElement> path);

 private:
  // A step is one path element linked to its parent step; a node is a value
  // and the step that leads to it.
  struct Step {
    const char* name;        // member name, or kIndexTag for an array index
    std::uint32_t len_or_index;
    std::uint32_t parent;    // kNoStep for a child of the root
  };
  struct Node {
    const tjson::Value* value;
    std::uint32_t step;      // kNoStep for the root
  };
  static constexpr std::uint32_t kNoStep = 0xFFFFFFFFu;
  static const char kIndexTag[1];
  static bool same(const Step& s, const PathElement& e);
  std::vector<Node, detail::HugeAllocator<Node>> nodes_;
  std::vector<Step, detail::HugeAllocator<Step>> steps_;
  // The steps of the last added path, root first.
  std::vector<std::uint32_t> last_steps_;
};

// Collects every match: memory grows with their number (each match costs a
// node and the steps its path does not share with the previous match's).
NodeList evaluate(const Query& q, const tjson::Value& root,
                  std::chrono::milliseconds regex_budget = kRegexTimeBudget);

// Appends `name` as an RFC 9535 normalized-path member name: single-quoted,
// with \b \f \n \r \t \' \\ and \u00xx for other control characters.
void append_normalized_name(std::string_view name, std::string& out);

} // namespace jsonpath
