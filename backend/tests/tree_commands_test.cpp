/*
 * Tests the tree-view commands of backend::views against the brindle walk from the root. The
 * commands covered are windows of visible rows and their JSON, expansion changes, reveals, node
 * values and paths, and raw source lines. Small fixed documents pin exact answers. Random
 * documents compare visible_rows, visible_row and reveal, which reuse one VisibleRows record
 * across calls, with brindle::visible_window and visible_row_of computed afresh. The local
 * wrappers make a new VisibleRows for each call, so tests using them see nothing carried over from
 * earlier calls.
 */
#include "documents/tree_commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace backend::views;

namespace {

// {"a":[1,true],"b":null} : ids 0 root, 1 a, 2 1, 3 true, 4 b
const std::string kText = R"({"a":[1,true],"b":null})";

// A parse failure is recorded by EXPECT_TRUE, but the test goes on to take the value.
brindle::TreeIndex parse(const std::string& text) {
  auto r = brindle::parse_document(text);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Everything after the 8-character "\"total\":", closing brace included; for example "3}" or
// "6001}".
std::string total_of(const std::string& window) { return window.substr(window.rfind("\"total\":") + 8); }

// Reference row ids from brindle's own walk; a limit of 100 covers every fixture here.
std::vector<std::uint32_t> visible(const brindle::TreeIndex& t, const brindle::ExpandedSet& e) {
  return brindle::visible_window(t.nodes.span(), e, 0, 100).ids;
}

// A window with no record of the visible rows kept from an earlier call.
std::string window(const brindle::TreeIndex& tree, const brindle::ExpandedSet& e, std::string_view text,
                   std::uint64_t offset, std::uint64_t limit) {
  // A fresh record, so the backend must walk from the root rather than from earlier notes.
  backend::VisibleRows rows;
  return tree_window_json(tree, e, rows, text, offset, limit);
}

std::optional<std::uint64_t> reveal(const brindle::TreeIndex& tree, brindle::ExpandedSet& e, std::uint32_t node) {
  backend::VisibleRows rows;
  return backend::views::reveal(tree, e, rows, node);
}

void expand_to_depth(const brindle::TreeIndex& tree, brindle::ExpandedSet& e, std::uint32_t depth) {
  backend::VisibleRows rows;
  backend::views::expand_to_depth(tree, e, rows, depth);
}

void collapse_all(const brindle::TreeIndex& tree, brindle::ExpandedSet& e) {
  backend::VisibleRows rows;
  backend::views::collapse_all(tree, e, rows);
}

void set_node_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& e, std::uint32_t node, bool on) {
  backend::VisibleRows rows;
  backend::views::set_node_expanded(tree, e, rows, node, on);
}

void set_subtree_expanded(const brindle::TreeIndex& tree, brindle::ExpandedSet& e, std::uint32_t node, bool on) {
  backend::VisibleRows rows;
  backend::views::set_subtree_expanded(tree, e, rows, node, on);
}

} // namespace

// With only the root open, the rows are 0 (root), 1 ("a") and 4 ("b"), so the total is 3; node 2
// and node 3 stay hidden inside the closed array.
TEST(TreeWindow, LimitsOffsetsAndTotals) {
  auto tree = parse(kText);
  brindle::ExpandedSet e;
  e.insert(0);
  EXPECT_EQ(window(tree, e, kText, 0, 0), "{\"nodes\":[],\"total\":3}");
  EXPECT_EQ(window(tree, e, kText, 3, 10), "{\"nodes\":[],\"total\":3}");
  // Offset plus limit would overflow here; the answer must still be an empty window with the true
  // total.
  EXPECT_EQ(window(tree, e, kText, UINT64_MAX, UINT64_MAX), "{\"nodes\":[],\"total\":3}");
  std::string w = window(tree, e, kText, 1, 1);
  // Node 1 spans bytes 5 to 13 ("[1,true]", end exclusive); its line and column are 1-based, so
  // byte 5 is column 6.
  EXPECT_EQ(w,
            "{\"nodes\":[{\"id\":1,\"parent_id\":0,\"key\":\"a\",\"array_index\":null,\"value_type\":\"array\","
            "\"child_count\":2,\"depth\":1,\"byte_start\":5,\"byte_end\":13,\"line\":1,\"column\":6,"
            "\"preview\":\"[ 2 items ]\"}],\"total\":3}");
}

TEST(TreeWindow, LimitIsCutTo5000) {
  std::string text = "[";
  for (int i = 0; i < 6000; ++i) text += i ? ",0" : "0";
  text += "]";
  auto tree = parse(text);
  brindle::ExpandedSet e;
  e.insert(0);
  // Asks for 9000 rows; the answer holds 5000, while the total still counts the root plus 6000
  // elements.
  std::string w = window(tree, e, text, 0, 9000);
  std::size_t rows = 0;
  // Counts rows by the occurrences of {"id" that open each node object.
  for (std::size_t at = w.find("{\"id\""); at != std::string::npos; at = w.find("{\"id\"", at + 1)) ++rows;
  EXPECT_EQ(rows, 5000u);
  EXPECT_EQ(total_of(w), "6001}");
}

TEST(Expansion, Commands) {
  auto tree = parse(kText);
  brindle::ExpandedSet e;
  e.insert(0);
  // Depth 0 opens no container, not even the root, so only the root row shows.
  expand_to_depth(tree, e, 0);
  EXPECT_EQ(visible(tree, e), (std::vector<std::uint32_t>{0}));
  // Depth 1 opens the containers at depth 0, which here is the root alone, so "a" stays closed.
  expand_to_depth(tree, e, 1);
  EXPECT_EQ(visible(tree, e), (std::vector<std::uint32_t>{0, 1, 4}));
  expand_to_depth(tree, e, 2000000000);
  EXPECT_EQ(visible(tree, e).size(), 5u);
  // Collapsing keeps the root open, unlike expand_to_depth(0), which closes it.
  collapse_all(tree, e);
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0}));
  set_node_expanded(tree, e, 0, false);
  EXPECT_EQ(visible(tree, e), (std::vector<std::uint32_t>{0}));
  // Scalars may be in the set and change nothing; out-of-range ids are ignored.
  set_node_expanded(tree, e, 0, true);
  set_node_expanded(tree, e, 2, true);
  EXPECT_EQ(visible(tree, e), (std::vector<std::uint32_t>{0, 1, 4}));
  set_node_expanded(tree, e, 5, true);
  set_node_expanded(tree, e, UINT32_MAX, true);
  // There are 5 nodes, so ids 5 and UINT32_MAX are out of range and leave the set as it was.
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0, 2}));
  // Subtrees: containers only, the node itself included.
  set_subtree_expanded(tree, e, 0, true);
  // The subtree of 0 holds containers 0 and 1; the scalar 2 stays from before, giving {0,1,2}.
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0, 1, 2}));
  set_subtree_expanded(tree, e, 1, false);
  // Closing the subtree of 1 removes only container 1; scalar 2 under it stays because subtree
  // changes touch containers alone.
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0, 2}));
  set_subtree_expanded(tree, e, 3, true);
  set_subtree_expanded(tree, e, 5, true);
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0, 2}));
}

namespace {

// An array of random nesting of arrays, objects and scalars, about `nodes`
// values in all.
std::string random_json(std::mt19937& rng, std::size_t nodes) {
  std::string out;
  std::size_t made = 0;
  std::vector<char> open;  // ']' or '}' per open container
  std::vector<bool> first;
  // Counts one value and opens a container only while fewer than `nodes` values exist; the picks
  // give about 10% arrays, 10% objects, 50% "1" and 30% "s".
  auto value = [&] {
    ++made;
    unsigned pick = rng() % 10;
    if (pick < 1 && made < nodes) {
      out += '[';
      open.push_back(']');
      first.push_back(true);
    } else if (pick < 2 && made < nodes) {
      out += '{';
      open.push_back('}');
      first.push_back(true);
    } else {
      out += pick < 7 ? "1" : "\"s\"";
    }
  };
  out += '[';
  open.push_back(']');
  first.push_back(true);
  while (!open.empty()) {
    // The root stays open until the tree has its size.
    if (made >= nodes || (open.size() > 1 && rng() % 4 == 0)) {
      out += open.back();
      open.pop_back();
      first.pop_back();
      continue;
    }
    // `first` tracks, per open container, whether a comma is still unneeded.
    if (!first.back()) out += ',';
    first.back() = false;
    // Every object member uses the same key "k".
    if (open.back() == '}') out += "\"k\":";
    value();
  }
  return out;
}

} // namespace

TEST(TreeWindow, WindowsAnywhereMatchTheWalkFromTheRoot) {
  // Trees big enough for many noted rows; windows that start before, on and
  // after the noted rows, reusing one record of the visible rows.
  std::mt19937 rng(7);
  const std::uint64_t k = backend::VisibleRows::kStride;
  for (int round = 0; round < 12; ++round) {
    // The first two rounds use small trees, and the later ones use trees with many rows.
    std::string text = random_json(rng, round < 2 ? 50 : 30000);
    auto tree = parse(text);
    const auto nodes = tree.nodes.span();
    brindle::ExpandedSet e;
    // Round 0 opens nothing; then sparse sets (open containers whose
    // subtrees hold nothing open) and dense ones, scalars among them.
    unsigned every = round % 3 == 1 ? 300 : 1 + rng() % 4;
    if (round > 0) {
      e.insert(0);
      for (std::uint32_t i = 0; i < nodes.size(); ++i)
        if (rng() % every == 0) e.insert(i);
    }
    backend::VisibleRows rows;
    // A limit of 0 still yields the total, which is used here to pick offsets at and past the end.
    const std::uint64_t total = brindle::visible_window(nodes, e, 0, 0).total;
    // Offsets straddle k and 3k, the middle, the last row and past the end. The one `rows` record
    // is reused across all of them, so later calls may rely on what earlier ones noted.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, k - 1, k, k + 1, 3 * k + 17, total / 2,
                                 total - 1, total, total + 5, std::uint64_t{UINT64_MAX}}) {
      for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{200}, k + 3, std::uint64_t{UINT64_MAX}}) {
        auto want = brindle::visible_window(nodes, e, offset, limit);
        auto got = backend::views::visible_rows(nodes, e, rows, offset, limit);
        ASSERT_EQ(got.total, want.total) << round << " " << offset;
        ASSERT_EQ(got.ids, want.ids) << round << " " << offset << " " << limit;
      }
    }
  }
}

TEST(TreeWindow, RowOfANodeFromTheNotedRows) {
  // The row of any node, asked in random order with one record of the
  // visible rows, is the one the walk from the root finds; reveals that
  // open nothing keep the record, those that open ancestors renew it.
  std::mt19937 rng(5);
  for (int round = 0; round < 6; ++round) {
    std::string text = random_json(rng, 20000);
    auto tree = parse(text);
    const auto nodes = tree.nodes.span();
    brindle::ExpandedSet e;
    e.insert(0);
    for (std::uint32_t i = 0; i < nodes.size(); ++i)
      if (rng() % (round + 2) == 0) e.insert(i);
    backend::VisibleRows rows;
    for (int ask = 0; ask < 400; ++ask) {
      // The first asks are the root and the last two ids; random ids may then be up to two past
      // the end, and those out-of-range rows must match the reference too.
      auto id = static_cast<std::uint32_t>(ask < 3 ? (ask == 0 ? 0 : nodes.size() - ask) : rng() % (nodes.size() + 2));
      ASSERT_EQ(backend::views::visible_row(nodes, e, rows, id), brindle::visible_row_of(nodes, e, id))
          << round << " " << id;
    }
    for (int ask = 0; ask < 50; ++ask) {
      auto id = static_cast<std::uint32_t>(rng() % nodes.size());
      // The expected set is the old set with all ancestors of `id` opened, as brindle computes it.
      brindle::ExpandedSet want = e;
      auto row = backend::views::reveal(tree, e, rows, id);
      brindle::expand_ancestors(nodes, want, id);
      ASSERT_TRUE(e == want);
      ASSERT_EQ(row, brindle::visible_row_of(nodes, e, id)) << round << " " << id;
      // After a reveal, whether or not it opened anything, the reused record must still give the
      // reference total.
      ASSERT_EQ(backend::views::visible_rows(nodes, e, rows, 0, 0).total, brindle::visible_window(nodes, e, 0, 0).total);
    }
  }
}

TEST(TreeWindow, ExpandToDepthNotesTheRowsItOpens) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    std::string text = random_json(rng, 20000);
    auto tree = parse(text);
    const auto nodes = tree.nodes.span();
    for (std::uint32_t depth : {0u, 1u, 2u, 3u, 6u, 2000000000u}) {
      brindle::ExpandedSet e;
      // A stray entry, so that depth 0 (want empty) shows expand_to_depth replaces the set rather
      // than adding to it.
      e.insert(5);
      backend::VisibleRows rows;
      backend::views::expand_to_depth(tree, e, rows, depth);
      // Exactly the containers above the depth, as a scan finds them.
      brindle::ExpandedSet want;
      for (std::uint32_t i = 0; i < nodes.size(); ++i)
        if (brindle::is_container(nodes[i].kind) && nodes[i].depth < depth) want.insert(i);
      ASSERT_TRUE(e == want) << round << " " << depth;
      // After the call, the record must already be marked counted; it is then checked against a
      // fresh record and the reference.
      ASSERT_TRUE(rows.counted);
      backend::VisibleRows fresh;
      for (std::uint64_t offset : {0ull, 1500ull, 9999ull}) {
        auto a = backend::views::visible_rows(nodes, e, rows, offset, 300);
        auto b = backend::views::visible_rows(nodes, e, fresh, offset, 300);
        auto c = brindle::visible_window(nodes, e, offset, 300);
        ASSERT_EQ(a.total, c.total);
        ASSERT_EQ(b.total, c.total);
        ASSERT_EQ(a.ids, c.ids) << depth << " " << offset;
        ASSERT_EQ(b.ids, c.ids) << depth << " " << offset;
      }
    }
  }
}

TEST(NodeValueAndPath, SourceTextAsWritten) {
  // Ids: 0 root, 1 "s", 2 "bad", 3 "o", 4 "k", 5 the 1 inside the array.
  std::string text = "{\"s\":\"a\\nb\",\"bad\":\"\xE9\",\"o\":{ \"k\" : [ 1 ] }}";
  auto tree = parse(text);
  // The value comes back as its source text in a JSON string, so the escape \n stays as written,
  // along with its quotes.
  EXPECT_EQ(node_value_json(tree, text, 1), "\"\\\"a\\\\nb\\\"\"");
  // The invalid byte comes out as U+FFFD.
  EXPECT_EQ(node_value_json(tree, text, 2), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(node_value_json(tree, text, 3), "\"{ \\\"k\\\" : [ 1 ] }\"");
  EXPECT_EQ(node_path_json(tree, text, 0), "{\"path\":\"$\",\"pointer\":\"\"}");
  // Object members appear as .name and /name, and array elements as [i] and /i.
  EXPECT_EQ(node_path_json(tree, text, 5), "{\"path\":\"$.o.k[0]\",\"pointer\":\"/o/k/0\"}");
}

TEST(Reveal, OpensAncestorsOnly) {
  std::string text = R"({"x":{"y":{"z":1}},"w":2})";
  auto tree = parse(text);  // 0 root, 1 x, 2 y, 3 z, 4 w
  brindle::ExpandedSet e;
  // Revealing the root needs no ancestors and answers row 0.
  EXPECT_EQ(reveal(tree, e, 0), std::optional<std::uint64_t>(0));
  collapse_all(tree, e);
  // Opening 0, 1 and 2 makes the rows 0, 1, 2 and 3, so z is row 3.
  EXPECT_EQ(reveal(tree, e, 3), std::optional<std::uint64_t>(3));
  EXPECT_EQ(e.ids(), (std::vector<std::uint32_t>{0, 1, 2}));
  // A revealed container stays closed.
  collapse_all(tree, e);
  EXPECT_EQ(reveal(tree, e, 2), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(e.contains(2));
  auto w = window(tree, e, text, 2, 1);
  // The 10 characters {"nodes":[ come before the first row, so node 2 is the first row at offset
  // 2.
  EXPECT_EQ(w.find("{\"id\":2,"), 10u);
}

TEST(RawLines, LineEndsAndInvalidUtf8) {
  struct Case {
    std::string text;
    std::uint64_t start, count;
    std::string json;
  };
  // A line ends at \n, with a single \r before it dropped; a lone \r stays in the line. A final \n
  // adds an empty line, and empty text has one empty line. Invalid bytes become U+FFFD, and a
  // start past the end is echoed back with no lines.
  const Case cases[] = {
      {"a\r\nb", 0, 10, "{\"lines\":[\"a\",\"b\"],\"start_line\":0,\"total_lines\":2}"},
      {"a\n", 0, 10, "{\"lines\":[\"a\",\"\"],\"start_line\":0,\"total_lines\":2}"},
      {"a\r\r\nb", 0, 1, "{\"lines\":[\"a\\r\"],\"start_line\":0,\"total_lines\":2}"},
      {"a\rb\nc", 0, 10, "{\"lines\":[\"a\\rb\",\"c\"],\"start_line\":0,\"total_lines\":2}"},
      {"x\xFFy\n\xC3", 0, 10, "{\"lines\":[\"x\xEF\xBF\xBDy\",\"\xEF\xBF\xBD\"],\"start_line\":0,\"total_lines\":2}"},
      {"a\nb\nc", 1, 1, "{\"lines\":[\"b\"],\"start_line\":1,\"total_lines\":3}"},
      {"a\nb\nc", 3, 5, "{\"lines\":[],\"start_line\":3,\"total_lines\":3}"},
      {"a\nb\nc", UINT64_MAX, UINT64_MAX, "{\"lines\":[],\"start_line\":18446744073709551615,\"total_lines\":3}"},
      {"a\nb\nc", 0, 0, "{\"lines\":[],\"start_line\":0,\"total_lines\":3}"},
      {"", 0, 10, "{\"lines\":[\"\"],\"start_line\":0,\"total_lines\":1}"},
  };
  for (const auto& c : cases) {
    auto ls = brindle::line_starts(c.text);
    EXPECT_EQ(raw_lines_json(c.text, ls.span(), c.start, c.count), c.json) << testing::PrintToString(c.text);
  }
}

TEST(RawLines, CountIsCutTo5000) {
  std::string text(10000, '\n');
  auto ls = brindle::line_starts(text);
  // 10000 newlines make 10001 lines, but only 5000 come back.
  std::string j = raw_lines_json(text, ls.span(), 0, 10000);
  std::size_t lines = 0;
  for (char c : j) lines += c == '"';
  // Every line is "", plus the three member names' quotes.
  EXPECT_EQ((lines - 6) / 2, 5000u);
}
