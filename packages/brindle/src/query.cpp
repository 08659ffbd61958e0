#include "brindle/query.hpp"

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

#include "jsonpath/jsonpath.hpp"
#include "tjson/pointer.hpp"

namespace brindle {

namespace {

// Containers with more children than this get a look-up table on first use.
constexpr std::uint32_t kTableThreshold = 32;

bool plain_name_token(std::string_view content) {
  for (char c : content) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b == '\\') return false;
  }
  return true;
}

// The array-index rule of pointer resolution: an optional single '+', then
// one or more ASCII digits, the value fitting in 64 bits.
std::optional<std::uint64_t> parse_array_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
  return v;
}

// The name of member `n` (unescaped), in `buf` when it has to be decoded.
std::string_view member_name(const NodeRecord& n, std::string_view text, std::string& buf) {
  const std::string_view token = text.substr(n.key.first, n.key.second - n.key.first);
  const std::string_view content = token.size() >= 2 ? token.substr(1, token.size() - 2) : token;
  if (plain_name_token(content)) return content;
  buf = decode_string_token(token);
  return buf;
}

} // namespace

std::vector<std::string> pointer_pieces(std::string_view pointer) {
  std::vector<std::string> pieces;
  const std::size_t slash = pointer.find('/');
  if (slash == std::string_view::npos) return pieces;
  std::size_t at = slash + 1;
  for (;;) {
    const std::size_t next = pointer.find('/', at);
    const std::string_view raw =
        pointer.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    pieces.push_back(tjson::pointer_token_name(raw));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return pieces;
}

// Where the last look-up in a large array ended: the element at `index` is
// node `id`. Look-ups in walk order mostly go a little further on.
struct ArrayCursor {
  std::uint32_t index = 0;
  std::uint32_t id = 0;
};

struct PointerResolver::Cache {
  std::unordered_map<std::uint32_t, ArrayCursor> arrays;
  std::unordered_map<std::uint32_t, std::unordered_map<std::string, std::uint32_t>> objects;
  std::string scratch;
};

namespace {

// From the cursor, elements are stepped over one by one up to this many;
// further ones are searched for.
constexpr std::uint32_t kWalkAhead = 64;

// The element `target` (below the element count) of the large array `node`:
// its elements are nodes in increasing id order, each followed by its
// descendants, and each records its own index, so the element holding any
// node in between is found by climbing from that node to the array. The
// search guesses where the element lies from the ids and indexes of the
// elements around it (elements of one array are mostly of similar size), and
// halves the range every other step, so that it also ends fast when they are
// not.
std::uint32_t find_element(std::span<const NodeRecord> nodes, std::uint32_t node, std::uint32_t target) {
  const NodeRecord& n = nodes[node];
  // The element sought lies in [lo, hi); lo is element lo_index, hi is the
  // first node of element hi_index (or the end of the array).
  std::uint32_t lo = node + 1;
  std::uint32_t lo_index = 0;
  std::uint32_t hi = n.subtree_end;
  std::uint32_t hi_index = n.child_count;
  for (bool guess = true;; guess = !guess) {
    if (lo_index == target) return lo;
    std::uint32_t probe;
    if (guess) {
      const std::uint64_t span = hi - lo;
      probe = lo + static_cast<std::uint32_t>(span * (target - lo_index) / (hi_index - lo_index));
    } else {
      probe = lo + (hi - lo) / 2;
    }
    if (probe >= hi) probe = hi - 1;
    std::uint32_t element = probe;
    while (nodes[element].parent != node) element = nodes[element].parent;
    const std::uint32_t index = nodes[element].key.array_index();
    if (index == target) return element;
    if (index < target) {
      lo = nodes[element].subtree_end;  // the next element
      lo_index = index + 1;
    } else {
      hi = element;
      hi_index = index;
    }
  }
}

} // namespace

PointerResolver::PointerResolver(const TreeIndex& tree, std::string_view text)
    : tree_(tree), text_(text), cache_(std::make_unique<Cache>()) {}

PointerResolver::~PointerResolver() = default;

std::optional<std::uint32_t> PointerResolver::step(std::uint32_t node, std::string_view piece) {
  const auto& nodes = tree_.nodes;
  const NodeRecord& n = nodes[node];
  if (n.kind == ValueType::Array) {
    const auto index = parse_array_piece(piece);
    if (!index || *index >= n.child_count) return std::nullopt;
    // Elements that are all scalars or empty containers sit side by side.
    if (n.subtree_end - node - 1 == n.child_count) return node + 1 + static_cast<std::uint32_t>(*index);
    const auto target = static_cast<std::uint32_t>(*index);
    if (n.child_count > kTableThreshold) {
      auto [it, fresh] = cache_->arrays.try_emplace(node, ArrayCursor{0, node + 1});
      ArrayCursor& at = it->second;
      if (target >= at.index && target - at.index <= kWalkAhead) {
        while (at.index < target) {
          at.id = nodes[at.id].subtree_end;
          ++at.index;
        }
      } else {
        at = ArrayCursor{target, find_element(nodes, node, target)};
      }
      return at.id;
    }
    std::uint32_t c = node + 1;
    for (std::uint32_t i = 0; i < target; ++i) c = nodes[c].subtree_end;
    return c;
  }
  if (n.kind != ValueType::Object) return std::nullopt;
  auto name_of = [&](std::uint32_t c, std::string& buf) { return member_name(nodes[c], text_, buf); };
  if (n.child_count > kTableThreshold) {
    auto [it, fresh] = cache_->objects.try_emplace(node);
    if (fresh) {
      it->second.reserve(n.child_count);
      std::string buf;
      for (std::uint32_t c = node + 1; c < n.subtree_end; c = nodes[c].subtree_end)
        it->second.try_emplace(std::string(name_of(c, buf)), c); // the first of a repeated name wins
    }
    cache_->scratch.assign(piece);
    const auto found = it->second.find(cache_->scratch);
    if (found == it->second.end()) return std::nullopt;
    return found->second;
  }
  std::string buf;
  for (std::uint32_t c = node + 1; c < n.subtree_end; c = nodes[c].subtree_end)
    if (name_of(c, buf) == piece) return c;
  return std::nullopt;
}

std::optional<std::uint32_t> PointerResolver::resolve(const std::vector<std::string_view>& pieces) {
  if (tree_.nodes.empty()) return std::nullopt;
  std::uint32_t cur = 0;
  for (std::string_view piece : pieces) {
    const auto next = step(cur, piece);
    if (!next) return std::nullopt;
    cur = *next;
  }
  return cur;
}

tjson::Result<tjson::JsonValue> parse_value_for_query(std::string_view text, bool borrow_text) {
  tjson::ReadOptions options;
  options.borrow_text = borrow_text;
  auto result = tjson::read(text, options);
  if (!result)
    return tjson::Error{"could not parse document for query: " + result.error().located_message()};
  return std::move(result).value();
}

namespace {

// Maps matches to node ids as the evaluator finds them, until `limit` ids
// are gathered. Consecutive matches of a depth-first walk share most of
// their path, so the nodes of the previous path's steps are kept and only
// the steps after the shared part are resolved. A walk over the children of
// a node mostly goes from one child to the next (or down to a first child):
// those steps are taken from the node table without a look-up.
class MatchMapper : public jsonpath::MatchSink {
 public:
  MatchMapper(const TreeIndex& tree, std::string_view text, std::uint64_t limit, std::vector<std::uint32_t>& ids,
              bool count_rest, bool unique_names)
      : nodes_(tree.nodes), text_(text), resolver_(tree, text), empty_tree_(tree.nodes.empty()),
        count_rest_(count_rest), unique_names_(unique_names), limit_(limit), ids_(ids) {}

  bool counts_the_rest() const override { return count_rest_; }

  bool match(const tjson::Value&, std::span<const jsonpath::PathElement> path) override {
    if (ids_.size() >= limit_) return false;
    std::size_t shared = 0;
    while (shared < path.size() && shared < steps_.size() && steps_[shared].element == path[shared]) ++shared;
    // The previous path's step where the two part: a sibling of the new one.
    std::optional<Step> sibling;
    if (shared < steps_.size()) sibling = steps_[shared];
    steps_.resize(shared);
    std::optional<std::uint32_t> node =
        empty_tree_ ? std::nullopt : (shared ? steps_[shared - 1].node : std::optional<std::uint32_t>(0));
    for (std::size_t k = shared; k < path.size(); ++k) {
      if (node) node = child(*node, path[k], k == shared && sibling ? &*sibling : nullptr);
      steps_.push_back(Step{path[k], node});
    }
    if (node) ids_.push_back(*node);
    return ids_.size() < limit_;
  }

  // Below a step that found no node no match can give a row.
  std::size_t unwanted_below() const override {
    if (empty_tree_) return 0;
    for (std::size_t k = 0; k < steps_.size(); ++k)
      if (!steps_[k].node) return k + 1;
    return kAll;
  }

 private:
  struct Step {
    jsonpath::PathElement element;
    std::optional<std::uint32_t> node; // none once a step finds no node
  };

  // The child of `parent` that `e` leads to, as PointerResolver::step finds
  // it; `before` is the previous path's step below the same parent, if any.
  std::optional<std::uint32_t> child(std::uint32_t parent, const jsonpath::PathElement& e, const Step* before) {
    const NodeRecord& n = nodes_[parent];
    if (n.child_count != 0 && (n.kind == ValueType::Array || n.kind == ValueType::Object)) {
      const bool array = n.kind == ValueType::Array;
      if (array != e.is_index) return step(parent, e);
      // The next child after the previous one. An index is that one's plus
      // one; a name must be that child's, and the first of its name among
      // the children: so when no object repeats a name.
      if (before != nullptr && before->node && before->element.is_index == e.is_index) {
        const std::uint32_t next = nodes_[*before->node].subtree_end;
        if (next < n.subtree_end) {
          if (array ? e.index == before->element.index + 1
                    : unique_names_ && member_name(nodes_[next], text_, name_) == e.name)
            return next;
        }
      }
      // The first child: the first of its name, too.
      if (array ? e.index == 0 : member_name(nodes_[parent + 1], text_, name_) == e.name) return parent + 1;
    }
    return step(parent, e);
  }

  std::optional<std::uint32_t> step(std::uint32_t parent, const jsonpath::PathElement& e) {
    if (!e.is_index) {
      // The reference token, already unescaped: escaping a name with ~0 /
      // ~1 and unescaping it again gives the name back.
      return resolver_.step(parent, e.name);
    }
    index_text_ = std::to_string(e.index);
    return resolver_.step(parent, index_text_);
  }

  std::span<const NodeRecord> nodes_;
  std::string_view text_;
  PointerResolver resolver_;
  bool empty_tree_;
  bool count_rest_;
  bool unique_names_;
  std::uint64_t limit_;
  std::vector<std::uint32_t>& ids_;
  std::vector<Step> steps_; // the previous match's path, root first
  std::string index_text_;
  std::string name_;
};

} // namespace

tjson::Result<QueryMatches> match_jsonpath(const TreeIndex& tree, std::string_view text, const tjson::Value& value,
                                           std::string_view expr, std::uint64_t limit,
                                           std::chrono::milliseconds pattern_budget, MatchTotal total,
                                           MemberNames names) {
  auto parsed = jsonpath::parse(expr);
  if (!parsed) return tjson::Error{"invalid JSONPath: " + parsed.error()};
  QueryMatches out;
  MatchMapper mapper(tree, text, limit, out.ids, total == MatchTotal::Counted, names == MemberNames::Unique);
  try {
    out.total = jsonpath::evaluate(*parsed, value, mapper, pattern_budget);
  } catch (const jsonpath::EvalError& e) {
    return tjson::Error{std::string(e.what())};
  }
  return out;
}

tjson::Result<QueryOutcome> run_jsonpath(const TreeIndex& tree, std::string_view text, const tjson::Value& value,
                                         std::string_view expr, std::uint64_t limit,
                                         std::chrono::milliseconds pattern_budget) {
  auto matched = match_jsonpath(tree, text, value, expr, limit, pattern_budget);
  if (!matched) return tjson::Error{std::move(matched).error()};
  const QueryMatches& m = *matched;
  QueryOutcome out;
  out.total = m.total;
  out.rows.reserve(m.ids.size());
  for (std::uint32_t id : m.ids) out.rows.push_back(node_row(tree, text, id));
  out.truncated = out.total > out.rows.size();
  return out;
}

} // namespace brindle
