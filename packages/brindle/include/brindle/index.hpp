// Tree window, node rows and paths over the node table of parse.hpp.
//
// All functions are pure and read only the table and the text it was parsed
// from. Functions taking an id require id < node count unless stated.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/parse.hpp"

namespace brindle {

// A set of node ids, stored as a dense bitset that grows on insert.
class ExpandedSet {
 public:
  ExpandedSet() = default;
  // Pre-sizes the storage for ids below `node_count` (optional).
  explicit ExpandedSet(std::size_t node_count) { words_.reserve((node_count + 63) / 64); }

  bool contains(std::uint32_t id) const {
    std::size_t w = id >> 6;
    return w < words_.size() && ((words_[w] >> (id & 63)) & 1u) != 0;
  }
  // Returns true when the id was not in the set.
  bool insert(std::uint32_t id) {
    std::size_t w = id >> 6;
    if (w >= words_.size()) words_.resize(w + 1, 0);
    std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (words_[w] & bit) return false;
    words_[w] |= bit;
    ++count_;
    return true;
  }
  // Returns true when the id was in the set.
  bool erase(std::uint32_t id) {
    std::size_t w = id >> 6;
    if (w >= words_.size()) return false;
    std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (!(words_[w] & bit)) return false;
    words_[w] &= ~bit;
    --count_;
    return true;
  }
  void clear() {
    words_.clear();
    count_ = 0;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The smallest member at or above `id`, or absent. Reads one bit per id
  // passed, 64 at a time.
  std::optional<std::uint32_t> first_from(std::uint32_t id) const {
    std::size_t w = id >> 6;
    if (w >= words_.size()) return std::nullopt;
    std::uint64_t bits = words_[w] & (~std::uint64_t{0} << (id & 63));
    while (bits == 0) {
      if (++w == words_.size()) return std::nullopt;
      bits = words_[w];
    }
    return static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  }
  // The members in ascending order.
  std::vector<std::uint32_t> ids() const;

  friend bool operator==(const ExpandedSet& a, const ExpandedSet& b);

 private:
  std::vector<std::uint64_t> words_;
  std::size_t count_ = 0;
};

struct VisibleWindow {
  std::vector<std::uint32_t> ids;  // visible rows offset .. offset + limit - 1
  std::uint64_t total = 0;         // visible rows of the whole tree
};

// One node as a tree row.
struct NodeRow {
  std::uint32_t id = 0;
  std::optional<std::uint32_t> parent_id;    // absent for the root
  std::optional<std::string> key;            // decoded member name
  std::optional<std::uint32_t> array_index;  // array elements only
  ValueType value_type = ValueType::Null;
  std::uint32_t child_count = 0;
  std::uint32_t depth = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, bytes
  std::string preview;

  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

// The two locators of one node.
struct NodePath {
  std::string path;     // JSONPath (RFC 9535) selecting exactly this node
  std::string pointer;  // JSON Pointer (RFC 6901)

  friend bool operator==(const NodePath&, const NodePath&) = default;
};

// Visible rows: the root, and every node whose parent is visible and expanded,
// in pre-order. Walks all visible rows to count them.
VisibleWindow visible_window(std::span<const NodeRecord> nodes, const ExpandedSet& expanded,
                             std::uint64_t offset, std::uint64_t limit);

// Direct members or elements of `id`, in document order.
std::vector<std::uint32_t> child_ids(std::span<const NodeRecord> nodes, std::uint32_t id);

// Adds the root and every ancestor of `id` (not `id` itself).
void expand_ancestors(std::span<const NodeRecord> nodes, ExpandedSet& expanded, std::uint32_t id);

// 0-based visible row of `id`; absent when not visible or not a node id.
std::optional<std::uint64_t> visible_row_of(std::span<const NodeRecord> nodes,
                                            const ExpandedSet& expanded, std::uint32_t id);

// The node's source bytes when they are valid UTF-8, else "\uFFFD". The view
// points into `text` (or at a constant).
std::string_view raw_text_of(std::span<const NodeRecord> nodes, std::string_view text,
                             std::uint32_t id);

NodeRow node_row(const TreeIndex& tree, std::string_view text, std::uint32_t id);

// 1-based line of the node's byte_start, from the tree's own line starts.
std::uint32_t line_of(const TreeIndex& tree, std::uint32_t id);

NodePath node_paths(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id);

// Scratch texts for the paths of many nodes, kept from one node to the next so
// that, once they have room, no node takes a heap block of its own.
struct PathScratch {
  std::vector<std::uint32_t> chain;
  std::string name;
};

// The two texts of node_paths, appended to `path` and `pointer`.
void append_node_paths(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id,
                       std::string& path, std::string& pointer, PathScratch& scratch);

// The node's tree preview (NodeRow's `preview`), appended as a JSON string.
void append_preview_json(std::string& out, std::span<const NodeRecord> nodes, std::string_view text,
                         std::uint32_t id);

// The 1-based lines of many offsets, each look-up starting from the line of
// the one before: offsets in ascending order cost a few steps each, however
// many lines the text has. Borrows the line starts.
class LineCursor {
 public:
  explicit LineCursor(const OffsetList& starts) : starts_(starts) {}
  std::uint32_t line_of(std::uint32_t offset);

 private:
  const OffsetList& starts_;
  std::uint32_t line_ = 0;  // the last answer; 0 before the first
};

// The node a JSON Pointer names, or absent.
std::optional<std::uint32_t> resolve_pointer(std::span<const NodeRecord> nodes,
                                             std::string_view text, std::string_view pointer);

// The value of a JSON string token (enclosing quotes optional). Always valid
// UTF-8: invalid input gives "\uFFFD"; malformed escapes follow fixed rules.
std::string decode_string_token(std::string_view token);

// The same decoded text as a view: of the token's body when that has nothing
// to decode, else of `scratch`, which the text is decoded into.
std::string_view decoded_token_view(std::string_view token, std::string& scratch);

// Helpers shared by the other core units.

// The decoded name of a Member node (empty text for other keys).
std::string member_name(std::span<const NodeRecord> nodes, std::string_view text, std::uint32_t id);

// Wire forms (compact JSON, members in declaration order, absent as null).
void write_json(std::string& out, const NodeRow& row);
void write_json(std::string& out, const NodePath& path);

}  // namespace brindle
