#include "documents/tree_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "backend/files/files.hpp"
#include "tjson/utf8.hpp"

namespace backend::views {
namespace {

void append_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

std::size_t node_count(const brindle::TreeIndex& tree) { return tree.nodes.size(); }

constexpr std::uint64_t kStride = VisibleRows::kStride;

// A walk from sibling to sibling waits for each record before it knows the
// next; siblings of one array tend to be alike in size, so the record as far
// ahead again, times kAhead, is fetched early.
constexpr std::size_t kAhead = 16;
inline void jump_over(std::span<const brindle::NodeRecord> nodes, std::size_t& i, std::size_t end) {
  std::size_t ahead = end + (end - i) * kAhead;
  if (ahead < nodes.size()) __builtin_prefetch(&nodes[ahead]);
  i = end;
}
static_assert((kStride & (kStride - 1)) == 0);

// The visible row after node i's: into an expanded container, else past the
// node's subtree (a scalar's subtree_end is its id + 1).
inline std::size_t next_visible(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded,
                                std::size_t i) {
  const brindle::NodeRecord& r = nodes[i];
  if (brindle::is_container(r.kind) && expanded.contains(static_cast<std::uint32_t>(i))) return i + 1;
  return r.subtree_end;
}

// The number of visible rows. An open container none of whose descendants
// is open shows its children one row each, so its subtree is not walked.
std::uint64_t count_visible(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded) {
  const std::size_t n = nodes.size();
  if (expanded.empty()) return n > 0 ? 1 : 0;
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < n;) {
    ++rows;
    const brindle::NodeRecord& r = nodes[i];
    const auto id = static_cast<std::uint32_t>(i);
    if (!brindle::is_container(r.kind) || !expanded.contains(id)) {
      jump_over(nodes, i, r.subtree_end);
      continue;
    }
    auto inner = id + 1 < r.subtree_end ? expanded.first_from(id + 1) : std::nullopt;
    if (inner && *inner < r.subtree_end) {
      ++i;
    } else {
      rows += r.child_count;
      jump_over(nodes, i, r.subtree_end);
    }
  }
  return rows;
}

// One row further for the walk that notes rows.
inline void walk_one(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded,
                     VisibleRows& visible) {
  if ((visible.walked_row & (kStride - 1)) == 0) visible.marks.push_back(visible.walked_node);
  visible.walked_node = static_cast<std::uint32_t>(next_visible(nodes, expanded, visible.walked_node));
  ++visible.walked_row;
}

// Walks on from where the last walk stopped until the node of row `row`'s
// stride is noted.
void walk_to(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded,
             VisibleRows& visible, std::uint64_t row) {
  const std::size_t n = nodes.size();
  while (visible.marks.size() <= row / kStride && visible.walked_node < n) walk_one(nodes, expanded, visible);
}

} // namespace

brindle::VisibleWindow visible_rows(std::span<const brindle::NodeRecord> nodes, const brindle::ExpandedSet& expanded,
                                    VisibleRows& visible, std::uint64_t offset, std::uint64_t limit) {
  if (!visible.counted) {
    visible.total = count_visible(nodes, expanded);
    visible.counted = true;
  }
  brindle::VisibleWindow w;
  w.total = visible.total;
  if (offset >= visible.total || limit == 0) return w;
  std::uint64_t want = visible.total - offset < limit ? visible.total - offset : limit;
  w.ids.reserve(static_cast<std::size_t>(want));
  // Every visible row's node follows from the one before: start at the
  // noted row at or before offset.
  walk_to(nodes, expanded, visible, offset);
  const std::size_t n = nodes.size();
  std::uint64_t row = offset / kStride * kStride;
  std::size_t i = visible.marks[static_cast<std::size_t>(offset / kStride)];
  for (; row < offset && i < n; ++row) i = next_visible(nodes, expanded, i);
  while (w.ids.size() < want && i < n) {
    w.ids.push_back(static_cast<std::uint32_t>(i));
    i = next_visible(nodes, expanded, i);
  }
  return w;
}

std::optional<std::uint64_t> visible_row(std::span<const brindle::NodeRecord> nodes,
                                         const brindle::ExpandedSet& expanded, VisibleRows& visible,
                                         std::uint32_t id) {
  const std::size_t n = nodes.size();
  if (id >= n) return std::nullopt;
  // Rows show nodes in ascending id order: walk until past the node, then
  // start from the last noted row at or before it.
  while (visible.walked_node <= id && visible.walked_node < n) walk_one(nodes, expanded, visible);
  auto after = std::upper_bound(visible.marks.begin(), visible.marks.end(), id);
  if (after == visible.marks.begin()) return std::nullopt;
  const auto k = static_cast<std::uint64_t>(after - visible.marks.begin() - 1);
  std::uint64_t row = k * kStride;
  std::size_t i = visible.marks[static_cast<std::size_t>(k)];
  while (i < id) {
    i = next_visible(nodes, expanded, i);
    ++row;
  }
  if (i != id) return std::nullopt;  // jumped over it: inside a closed subtree
  return row;
}

std::string tree_window_json(const brindle::TreeIndex& tree, const brindle::ExpandedSet& expanded,
                             VisibleRows& visible, std::string_view text, std::uint64_t offset,
                             std::uint64_t limit) {
  std::uint64_t rows = limit < kMaxWindowRows ? limit : kMaxWindowRows;
  brindle::VisibleWindow window = visible_rows(tree.nodes.span(), expanded, visible, offset, rows);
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

void set_node_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                       std::uint32_t node, bool on) {
  if (node >= node_count(tree)) return;
  // One insert either grows the set and adds the id or throws having
  // changed nothing; an erase never allocates.
  const bool changed = on ? expanded.insert(node) : expanded.erase(node);
  if (changed) visible.reset();
}

void set_subtree_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                          std::uint32_t node, bool on) {
  if (node >= node_count(tree)) return;
  const std::uint32_t end = std::min<std::uint32_t>(tree.nodes[node].subtree_end,
                                                    static_cast<std::uint32_t>(node_count(tree)));
  if (!on) {
    // Erasing allocates nothing: done in place.
    bool changed = false;
    for (std::uint32_t i = node; i < end; ++i)
      if (brindle::is_container(tree.nodes[i].kind)) changed |= expanded.erase(i);
    if (changed) visible.reset();
    return;
  }
  // Many inserts may each need more room: they go into a copy, which
  // replaces the set only once all of them are in.
  brindle::ExpandedSet next = expanded;
  bool changed = false;
  for (std::uint32_t i = node; i < end; ++i)
    if (brindle::is_container(tree.nodes[i].kind)) changed |= next.insert(i);
  if (!changed) return;
  std::swap(expanded, next);
  visible.reset();
}

void expand_to_depth(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible,
                     std::uint32_t depth) {
  // The new set and its row count are built aside and swapped in at the end.
  brindle::ExpandedSet next(node_count(tree));
  // Every container above `depth` has only such containers above it, so a
  // walk that opens them as it meets them reaches them all. The children of
  // those just above `depth` stay closed and show one row each: the walk
  // counts them without reading them, so nothing at `depth` or below is read.
  const auto nodes = tree.nodes.span();
  const std::size_t n = nodes.size();
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < n;) {
    ++rows;
    const brindle::NodeRecord& r = nodes[i];
    if (!brindle::is_container(r.kind) || r.depth >= depth) {
      jump_over(nodes, i, r.subtree_end);
      continue;
    }
    next.insert(static_cast<std::uint32_t>(i));
    if (std::uint64_t{r.depth} + 1 < depth) {
      ++i;
    } else {
      rows += r.child_count;
      jump_over(nodes, i, r.subtree_end);
    }
  }
  std::swap(expanded, next);
  visible.reset();
  visible.total = rows;
  visible.counted = true;
}

void collapse_all(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded, VisibleRows& visible) {
  brindle::ExpandedSet next;
  if (node_count(tree) > 0) next.insert(0);
  std::swap(expanded, next);
  visible.reset();
}

std::string node_value_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node) {
  std::string out;
  tjson::append_json_string(out, brindle::raw_text_of(tree.nodes.span(), text, node));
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
  tjson::append_json_string(out, tjson::is_valid_utf8(raw) ? raw : tjson::kReplacementCharacter);
  return out;
}

std::string node_path_json(const brindle::TreeIndex& tree, std::string_view text, std::uint32_t node) {
  std::string out;
  brindle::write_json(out, brindle::node_paths(tree.nodes.span(), text, node));
  return out;
}

std::optional<std::uint64_t> reveal(const brindle::TreeIndex& tree, brindle::ExpandedSet& expanded,
                                    VisibleRows& visible, std::uint32_t node) {
  const auto nodes = tree.nodes.span();
  // The root and every ancestor, noting those that were closed: room for
  // all of them is made before the first one opens.
  std::vector<std::uint32_t> opened;
  opened.reserve(std::size_t{nodes[node].depth} + 1);
  try {
    if (expanded.insert(0)) opened.push_back(0);
    for (std::uint32_t p = nodes[node].parent; p != brindle::kNoParent; p = nodes[p].parent)
      if (expanded.insert(p)) opened.push_back(p);
    if (!opened.empty()) visible.reset();
    return visible_row(nodes, expanded, visible, node);
  } catch (...) {
    // Closed again, and the rows noted for the set that had them open go.
    for (std::uint32_t id : opened) expanded.erase(id);
    if (!opened.empty()) visible.reset();
    throw;
  }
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
    tjson::append_json_string(out, raw_line(text, line_starts, i));
  }
  out += "],\"start_line\":";
  append_u64(out, start_line);
  out += ",\"total_lines\":";
  append_u64(out, total);
  out += '}';
  return out;
}

} // namespace backend::views
