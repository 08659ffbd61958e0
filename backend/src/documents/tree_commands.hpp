// The bodies of the tree and raw view commands over one document's text,
// node table and expanded set. Callers hold the document registry's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/documents/state.hpp"
#include "brindle/index.hpp"
#include "brindle/parse.hpp"

namespace backend::views {

// Most rows or lines one window answers, whatever is asked.
inline constexpr std::uint64_t kMaxWindowRows = 5000;

// {"nodes":[NodeRow…],"total":n}. `visible` is what the document knows of
// its visible rows under `expanded`; it is completed here as far as needed.
std::string tree_window_json(const brindle::TreeIndex& tree, const brindle::ExpandedSet& expanded,
                             VisibleRows& visible, std::string_view text, std::uint64_t offset,
                             std::uint64_t limit);
// The rows offset .. offset + limit - 1 of the visible rows (the root, and
// every node whose parent is visible and expanded, in pre-order) and their
// total, as brindle::visible_window answers them.
brindle::VisibleWindow visible_rows(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded,
                                    VisibleRows& visible, std::uint64_t offset, std::uint64_t limit);

// The expansion commands. Each either completes or, when it throws (out of
// memory), leaves `expanded` and `visible` exactly as they were: whatever
// can fail is done before the first change, or undone. `visible` follows
// every change of `expanded`. Ids at or above the node count are ignored.
void set_node_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                       std::uint32_t node, bool on);
void set_subtree_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                          std::uint32_t node, bool on);
// Opens exactly the containers whose depth is below depth; `visible` then
// describes the new expanded set.
void expand_to_depth(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                     std::uint32_t depth);
// Closes everything but the root.
void collapse_all(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible);

// The node's source text as a JSON string.
std::string node_value_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node);
// The first max_bytes bytes at most of the node's source text, cut back to a
// whole UTF-8 character, as a JSON string (U+FFFD when those bytes are not
// valid UTF-8). Costs max_bytes, not the node's size.
std::string node_value_prefix_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node,
                                   std::uint64_t max_bytes);
// {"path":…,"pointer":…}
std::string node_path_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node);
// Opens the node's ancestors and answers its visible row (absent when the
// walk does not reach it); `visible` follows the expanded set. On a throw
// the ancestors it opened are closed again: nothing has changed.
std::optional<std::uint64_t> reveal(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded,
                                    VisibleRows& visible, std::uint32_t node);
// The visible row of node id, as brindle::visible_row_of answers it, found
// from the rows noted in `visible` (which it completes as far as needed).
std::optional<std::uint64_t> visible_row(std::span<const brindle::NodeRecord> nodes,
                                         const brindle::ExpandedSet& expanded, VisibleRows& visible,
                                         std::uint32_t id);

// Line i of the text without its line end (one LF, then one CR), invalid
// UTF-8 replaced by U+FFFD.
std::string raw_line(std::string_view text, std::span<const std::uint32_t> line_starts, std::uint64_t i);
// {"lines":[…],"start_line":n,"total_lines":n}
std::string raw_lines_json(std::string_view text, std::span<const std::uint32_t> line_starts,
                           std::uint64_t start_line, std::uint64_t count);

} // namespace backend::views
