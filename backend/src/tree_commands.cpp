/*
 * Builds the JSON replies for a document's tree view and raw-line view, and edits the set of
 * expanded node ids that decides which rows the tree shows. Nodes are addressed by id, and a
 * node's subtree is the id range from the node up to its subtree_end. Windows of rows are capped
 * at kMaxWindowRows whatever limit is asked for. Raw lines are cut from the text using a table of
 * line start offsets.
 */
#include "backend/tree_commands.hpp"

#include "backend/files.hpp"

namespace backend::views {
namespace {

void append_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

std::size_t node_count(const brindle::TreeIndex& tree) { return tree.nodes.size(); }

} // namespace

std::string tree_window_json(const brindle::TreeIndex& tree, const brindle::ExpandedSet& expanded,
                             std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  // The row count is clamped to kMaxWindowRows; total in the reply comes from the window, not from
  // the clamped count.
  std::uint64_t rows = limit < kMaxWindowRows ? limit : kMaxWindowRows;
  brindle::VisibleWindow window = brindle::visible_window(tree.nodes.span(), expanded, offset, rows);
  std::string out;
  out.reserve(128 + window.ids.size() * 160);
  out += "{\"nodes\":[";
  bool first = true;
  for (std::uint32_t id : window.ids) {
    if (!first) out += ',';
    first = false;
    brindle::write_json(out, brindle::node_row(tree, text, id));
  }
  out += "],\"total\":";
  append_u64(out, window.total);
  out += '}';
  return out;
}

void set_node_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, std::uint32_t node,
                       bool on) {
  // An out-of-range node id is ignored silently.
  if (node >= node_count(tree)) return;
  if (on)
    expanded.insert(node);
  else
    expanded.erase(node);
}

void set_subtree_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, std::uint32_t node,
                          bool on) {
  if (node >= node_count(tree)) return;
  std::uint32_t end = tree.nodes[node].subtree_end;
  // The second bound keeps the loop inside the node list even if subtree_end points past it. Only
  // container nodes are added to or removed from the set.
  for (std::uint32_t i = node; i < end && i < node_count(tree); ++i) {
    if (!brindle::is_container(tree.nodes[i].kind)) continue;
    if (on)
      expanded.insert(i);
    else
      expanded.erase(i);
  }
}

void expand_to_depth(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, std::uint32_t depth) {
  // Starts from an empty set sized to the tree, so earlier expansions are dropped: depth 0 expands
  // nothing, and depth 1 opens only containers at depth 0.
  expanded = brindle::ExpandedSet(node_count(tree));
  const auto nodes = tree.nodes.span();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (brindle::is_container(nodes[i].kind) && nodes[i].depth < depth)
      expanded.insert(static_cast<std::uint32_t>(i));
}

void collapse_all(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded) {
  expanded.clear();
  // Node 0 stays expanded, so the top level remains visible after collapsing.
  if (node_count(tree) > 0) expanded.insert(0);
}

std::string node_value_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node) {
  std::string out;
  brindle::detail::append_json_string(out, brindle::raw_text_of(tree.nodes.span(), text, node));
  return out;
}

std::string node_value_prefix_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node,
                                   std::uint64_t max_bytes) {
  const brindle::NodeRecord& r = tree.nodes[node];
  std::string_view raw = text.substr(r.byte_start, r.byte_end - r.byte_start);
  if (raw.size() > max_bytes) {
    std::size_t cut = static_cast<std::size_t>(max_bytes);
    // Step back over continuation bytes so the cut falls before a character.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80; ++back) --cut;
    raw = raw.substr(0, cut);
  }
  std::string out;
  // If the prefix is still not valid UTF-8, the fixed replacement string below is sent instead of
  // the prefix.
  brindle::detail::append_json_string(out, brindle::is_valid_utf8(raw) ? raw : std::string_view("\xEF\xBF\xBD"));
  return out;
}

std::string node_path_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node) {
  std::string out;
  brindle::write_json(out, brindle::node_paths(tree.nodes.span(), text, node));
  return out;
}

std::optional<std::uint64_t> reveal(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded,
                                    std::uint32_t node) {
  // Every ancestor is expanded first, so the node has a visible row to look up.
  brindle::expand_ancestors(tree.nodes.span(), expanded, node);
  return brindle::visible_row_of(tree.nodes.span(), expanded, node);
}

std::string raw_line(std::string_view text, std::span<const std::uint32_t> line_starts, std::uint64_t i) {
  std::size_t start = line_starts[i];
  std::size_t stop = i + 1 < line_starts.size() ? line_starts[i + 1] : text.size();
  if (start > text.size()) start = text.size();
  if (stop > text.size()) stop = text.size();
  if (stop > start && text[stop - 1] == '\n') --stop;
  if (stop > start && text[stop - 1] == '\r') --stop;
  return sanitize_utf8(text.substr(start, stop - start));
}

std::string raw_lines_json(std::string_view text, std::span<const std::uint32_t> line_starts,
                           std::uint64_t start_line, std::uint64_t count) {
  std::uint64_t total = line_starts.size();
  std::uint64_t n = count < kMaxWindowRows ? count : kMaxWindowRows;
  std::uint64_t end = start_line < total && n < total - start_line ? start_line + n : total;
  std::string out;
  out.reserve(128);
  out += "{\"lines\":[";
  for (std::uint64_t i = start_line; i < end; ++i) {
    if (i != start_line) out += ',';
    brindle::detail::append_json_string(out, raw_line(text, line_starts, i));
  }
  out += "],\"start_line\":";
  append_u64(out, start_line);
  out += ",\"total_lines\":";
  append_u64(out, total);
  out += '}';
  return out;
}

} // namespace backend::views
