/*
 * Resolves JSON Pointer strings to node ids in a brindle node table, and from there to a line.
 * resolve starts at root node 0 and unescapes one token at a time; it hands each token to member
 * for an object or element for an array, and line maps the final id through brindle::line_of.
 * Containers with more than kTableFrom children get a lookup table on their first query, kept in
 * members_ or elements_ for later calls. Smaller containers are scanned by hopping from child to
 * sibling.
 */
#include <string>

#include "backend/diffjsonl.hpp"
#include "brindle/index.hpp"

namespace backend::diffjsonl {

namespace {
// Containers with more children than this get a child table.
constexpr std::uint32_t kTableFrom = 32;

// "~1" -> "/", then "~0" -> "~", as the node table's resolver reads a token.
std::string unescape(std::string_view raw) {
  std::string piece;
  piece.reserve(raw.size());
  // The order of the passes matters: "~01" passes the first pass unchanged and becomes "~1" in the
  // second, not "/".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
      piece += '/';
      ++i;
    } else {
      piece += raw[i];
    }
  }
  std::string t;
  t.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '0') {
      t += '~';
      ++i;
    } else {
      t += piece[i];
    }
  }
  return t;
}
} // namespace

std::optional<std::uint32_t> PointerLines::member(std::uint32_t id, const std::string& name) {
  const auto& nodes = tree_.nodes;
  const brindle::NodeRecord& r = nodes[id];
  if (r.child_count <= kTableFrom) {
    // A child's subtree_end is the id of its next sibling, so this visits only direct children,
    // starting at id + 1.
    for (std::uint32_t c = id + 1; c < r.subtree_end; c = nodes[c].subtree_end)
      if (brindle::member_name(nodes, text_, c) == name) return c;
    return std::nullopt;
  }
  // The table for this container is built only on the first lookup that finds no entry for it;
  // later calls reuse it.
  auto [it, fresh] = members_.try_emplace(id);
  if (fresh) {
    it->second.reserve(r.child_count);
    for (std::uint32_t c = id + 1; c < r.subtree_end; c = nodes[c].subtree_end)
      it->second.try_emplace(brindle::member_name(nodes, text_, c), c);  // the first of a name stays
  }
  auto m = it->second.find(name);
  if (m == it->second.end()) return std::nullopt;
  return m->second;
}

std::optional<std::uint32_t> PointerLines::element(std::uint32_t id, std::string_view digits) {
  const auto& nodes = tree_.nodes;
  const brindle::NodeRecord& r = nodes[id];
  // A leading '+' is skipped. An empty token, a non-digit or a value past UINT64_MAX yields
  // nullopt.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // This bound also keeps the index at the end of the function within the cached list, which holds
  // exactly child_count entries.
  if (v >= r.child_count) return std::nullopt;
  // Elements that are all scalars or empty containers sit side by side.
  if (r.subtree_end - id - 1 == r.child_count) return id + 1 + static_cast<std::uint32_t>(v);
  if (r.child_count <= kTableFrom) {
    std::uint32_t c = id + 1;
    for (std::uint64_t i = 0; i < v; ++i) c = nodes[c].subtree_end;
    return c;
  }
  auto [it, fresh] = elements_.try_emplace(id);
  if (fresh) {
    it->second.reserve(r.child_count);
    for (std::uint32_t c = id + 1; c < r.subtree_end; c = nodes[c].subtree_end) it->second.push_back(c);
  }
  return it->second[static_cast<std::size_t>(v)];
}

std::optional<std::uint32_t> PointerLines::resolve(std::string_view pointer) {
  if (tree_.nodes.empty()) return std::nullopt;
  std::size_t slash = pointer.find('/');
  if (slash == std::string_view::npos) return 0;  // also the empty pointer
  std::uint32_t cur = 0;
  std::size_t at = slash + 1;
  for (;;) {
    const std::size_t next = pointer.find('/', at);
    const std::string piece =
        unescape(pointer.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    const brindle::ValueType kind = tree_.nodes[cur].kind;
    std::optional<std::uint32_t> found;
    if (kind == brindle::ValueType::Object)
      found = member(cur, piece);
    else if (kind == brindle::ValueType::Array)
      found = element(cur, piece);
    // A token below a scalar, or one that names no child, ends resolution with nullopt.
    if (!found) return std::nullopt;
    cur = *found;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return cur;
}

std::optional<std::uint32_t> PointerLines::line(std::string_view pointer) {
  auto id = resolve(pointer);
  if (!id) return std::nullopt;
  return brindle::line_of(tree_, *id);
}

} // namespace backend::diffjsonl
