// resolve_pointer over arbitrary documents and pointers. Input: a pointer,
// a 0 byte, then the JSON text. Checks that every node's own pointer leads to
// a node with the same locators, and exercises rows and windows on the way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "brindle/index.hpp"
#include "brindle/parse.hpp"
#include "tjson/utf8.hpp"

using namespace brindle;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

namespace {
bool first_of_its_name_all_the_way(const TreeIndex& t, std::string_view text, std::uint32_t id) {
  for (std::uint32_t c = id; c != 0; c = t.nodes[c].parent) {
    if (!t.nodes[c].key.is_member()) continue;
    std::string name = member_name(t.nodes, text, c);
    for (std::uint32_t s = t.nodes[c].parent + 1; s < c; s = t.nodes[s].subtree_end)
      if (member_name(t.nodes, text, s) == name) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view pointer = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  std::string_view text = cut == std::string_view::npos ? in : in.substr(cut + 1);

  ParseResult r = parse_document(text);
  if (!r) {
    CHECK(!resolve_pointer({}, text, pointer).has_value());
    return 0;
  }
  const TreeIndex* t = &r.value();
  const std::uint32_t n = static_cast<std::uint32_t>(t->nodes.size());

  if (auto id = resolve_pointer(t->nodes, text, pointer)) CHECK(*id < n);

  ExpandedSet all;
  for (std::uint32_t id = 0; id < n; ++id) all.insert(id);
  VisibleWindow w = visible_window(t->nodes, all, 0, UINT64_MAX);
  CHECK(w.total == n && w.ids.size() == n);

  const std::uint32_t limit = n < 64 ? n : 64;
  for (std::uint32_t id = 0; id < limit; ++id) {
    CHECK(w.ids[id] == id);
    NodePath p = node_paths(t->nodes, text, id);
    CHECK(tjson::is_valid_utf8(p.path) && tjson::is_valid_utf8(p.pointer));
    auto back = resolve_pointer(t->nodes, text, p.pointer);
    // Names that are not valid UTF-8 all decode to U+FFFD, so the node found
    // may be another one: an array element of a first member where the
    // original sat under a later member of that name, whose name ("02") reads
    // as an index with leading zeros. The node found was reached through the
    // first member of each name, so its own pointer leads back to it.
    if (back) CHECK(resolve_pointer(t->nodes, text, node_paths(t->nodes, text, *back).pointer) == back);
    // A pointer leads back to the node itself unless some member on the way
    // shares its decoded name with an earlier sibling (the first one wins).
    if (first_of_its_name_all_the_way(*t, text, id)) CHECK(back == id);
    NodeRow row = node_row(*t, text, id);
    CHECK(tjson::is_valid_utf8(row.preview));
    CHECK(row.line == line_of(*t, id) && row.line >= 1 && row.column >= 1);
    CHECK(tjson::is_valid_utf8(raw_text_of(t->nodes, text, id)));
    ExpandedSet path_set;
    expand_ancestors(t->nodes, path_set, id);
    CHECK(visible_row_of(t->nodes, path_set, id).has_value());
  }
  return 0;
}
