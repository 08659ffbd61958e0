/*
 * Tests the tree index built by parse_document, where node ids are preorder positions: for
 * kExample, 0 is the root, 1 is "a", 2 is 1, 3 is true and 4 is null. It covers ExpandedSet, the
 * visible-row window over expanded containers, row numbers, child ids and ancestors, node_row
 * fields and previews, raw text and lines, LineCursor, paths, pointer resolution and string-token
 * decoding. A closing test compares visible_window and visible_row_of with a plain stack walk over
 * random trees.
 */
#include "brindle/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace brindle;

namespace {

// On failure this records the error and returns an empty index, so the calling test goes on and
// reports its own mismatches.
TreeIndex parse_ok(std::string_view text) {
  ParseResult r = parse_document(text);
  if (!r) {
    ADD_FAILURE() << "parse failed: " << r.error().message << " at " << r.error().byte_offset;
    return {};
  }
  return std::move(r).value();
}

ExpandedSet set_of(std::initializer_list<std::uint32_t> ids) {
  ExpandedSet s;
  for (auto id : ids) s.insert(id);
  return s;
}

const std::string kExample = R"({"a":[1,true],"b":null})";
// U+2026 ellipsis, which marks a cut preview.
const std::string kEllipsis = "\xE2\x80\xA6";
// U+FFFD, which these tests expect wherever the source bytes are not valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

std::string quoted(const std::string& s) { return std::string(1, '"').append(s).append(1, '"'); }

}  // namespace

// insert and erase report whether the set changed. Looking up ids far beyond any inserted one
// gives false. ids() lists the remaining members.
TEST(ExpandedSetTest, InsertEraseContains) {
  ExpandedSet s;
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains(5));
  EXPECT_TRUE(s.insert(5));
  EXPECT_FALSE(s.insert(5));
  EXPECT_TRUE(s.insert(1000));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.contains(5));
  EXPECT_TRUE(s.contains(1000));
  EXPECT_FALSE(s.contains(999));
  EXPECT_FALSE(s.contains(0xFFFFFFFFu));
  EXPECT_TRUE(s.erase(5));
  EXPECT_FALSE(s.erase(5));
  EXPECT_FALSE(s.erase(123456));
  EXPECT_EQ(s.ids(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(s, set_of({1000}));
}

// first_from gives the smallest member at or above `from`. 63 and 64 sit on either side of a
// multiple of 64.
TEST(ExpandedSetTest, FirstFrom) {
  ExpandedSet s = set_of({3, 63, 64, 1000});
  struct Case {
    std::uint32_t from;
    std::optional<std::uint32_t> first;
  };
  const Case cases[] = {{0, 3}, {3, 3}, {4, 63}, {63, 63}, {64, 64}, {65, 1000},
                        {1000, 1000}, {1001, std::nullopt}, {0xFFFFFFFFu, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(s.first_from(c.from), c.first) << c.from;
  EXPECT_EQ(ExpandedSet().first_from(0), std::nullopt);
  s.erase(1000);  // the storage stays, the bit is gone
  EXPECT_EQ(s.first_from(65), std::nullopt);
}

// Visible rows are the preorder of the nodes whose ancestors are all expanded. total counts every
// visible row whatever the window is. With only 1 expanded, the collapsed root hides it, so just
// row 0 is visible.
TEST(TreeWindow, VisibleRowsOfExample) {
  TreeIndex t = parse_ok(kExample);
  struct Case {
    ExpandedSet expanded;
    std::uint64_t offset, limit;
    std::vector<std::uint32_t> ids;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {set_of({0}), 0, 200, {0, 1, 4}, 3},
      {set_of({0, 1}), 0, 200, {0, 1, 2, 3, 4}, 5},
      {set_of({1}), 0, 200, {0}, 1},
      {set_of({}), 0, 200, {0}, 1},
      {set_of({0, 1}), 1, 2, {1, 2}, 5},
      {set_of({0, 1}), 5, 10, {}, 5},
      {set_of({0, 1}), 99, 10, {}, 5},
      {set_of({0, 1}), 0, 0, {}, 5},
      {set_of({0, 1}), 4, UINT64_MAX, {4}, 5},
      {set_of({0, 1, 2, 3, 4}), UINT64_MAX, UINT64_MAX, {}, 5},  // scalars in the set do nothing
  };
  for (const Case& c : cases) {
    VisibleWindow w = visible_window(t.nodes, c.expanded, c.offset, c.limit);
    EXPECT_EQ(w.ids, c.ids) << "offset " << c.offset << " limit " << c.limit;
    EXPECT_EQ(w.total, c.total);
  }
  // With no nodes there are no rows, even when id 0 is in the set.
  VisibleWindow empty = visible_window({}, set_of({0}), 0, 10);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.total, 0u);
}

// The row is the position in the visible preorder. With {0} expanded the rows are 0, 1 and 4, so
// id 4 is at row 2 and id 3 is hidden. Id 7 does not exist.
TEST(TreeWindow, VisibleRowOf) {
  TreeIndex t = parse_ok(kExample);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({0}), 3), std::nullopt);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({0, 1}), 3), 3u);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({0}), 4), 2u);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({}), 0), 0u);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({}), 1), std::nullopt);
  EXPECT_EQ(visible_row_of(t.nodes, set_of({0, 1}), 7), std::nullopt);
  EXPECT_EQ(visible_row_of({}, set_of({0}), 0), std::nullopt);
}

TEST(TreeWindow, WindowMatchesRowOfOnNestedTree) {
  // Preorder ids: 0 root, 1 object, 2 "a", 3 1, 4 [2,3], 5 2, 6 3, 7 {}, 8 "b", 9 "c", 10 4, 11 5,
  // 12 [], 13 [[6]], 14 [6], 15 6.
  TreeIndex t = parse_ok(R"([{"a":[1,[2,3],{}],"b":{"c":[4]}},5,[],[[6]]])");
  // 7 and 12 are empty containers, so expanding them adds no rows.
  ExpandedSet ex = set_of({0, 1, 2, 4, 7, 12, 13});
  VisibleWindow w = visible_window(t.nodes, ex, 0, 1000);
  // Every listed id is at its row, every other id is invisible.
  for (std::uint32_t id = 0; id < t.nodes.size(); ++id) {
    auto row = visible_row_of(t.nodes, ex, id);
    auto it = std::find(w.ids.begin(), w.ids.end(), id);
    if (it == w.ids.end())
      EXPECT_EQ(row, std::nullopt) << id;
    else
      EXPECT_EQ(row, static_cast<std::uint64_t>(it - w.ids.begin())) << id;
  }
  EXPECT_EQ(w.total, w.ids.size());
  // 8 and 14 are collapsed: 9, 10 and 15 are hidden.
  EXPECT_EQ(w.ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14}));
  // With 2 collapsed, ids 3 to 7 are hidden as well.
  ExpandedSet collapsed_a = set_of({0, 1, 12, 13});
  EXPECT_EQ(visible_window(t.nodes, collapsed_a, 0, 100).ids,
            (std::vector<std::uint32_t>{0, 1, 2, 8, 11, 12, 13, 14}));
}

TEST(TreeWindow, ChildIdsAndAncestors) {
  TreeIndex t = parse_ok(kExample);
  // Only direct children are listed, in order, skipping grandchildren such as 2 and 3.
  EXPECT_EQ(child_ids(t.nodes, 0), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(child_ids(t.nodes, 1), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(child_ids(t.nodes, 2).empty());
  TreeIndex e = parse_ok("[{},[]]");
  EXPECT_EQ(child_ids(e.nodes, 0), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(child_ids(e.nodes, 1).empty());

  ExpandedSet s;
  // For the scalar 3 the set receives 0 and 1, and 3 itself is not added. For the root it receives
  // 0.
  expand_ancestors(t.nodes, s, 3);
  EXPECT_EQ(s.ids(), (std::vector<std::uint32_t>{0, 1}));
  ExpandedSet r;
  expand_ancestors(t.nodes, r, 0);
  EXPECT_EQ(r.ids(), (std::vector<std::uint32_t>{0}));
}

TEST(NodeRows, ExampleRows) {
  TreeIndex t = parse_ok(kExample);
  // The root has no parent, key or index.
  NodeRow r0 = node_row(t, kExample, 0);
  EXPECT_EQ(r0.parent_id, std::nullopt);
  EXPECT_EQ(r0.key, std::nullopt);
  EXPECT_EQ(r0.array_index, std::nullopt);
  EXPECT_EQ(r0.preview, "{ 2 keys }");
  EXPECT_EQ(r0.value_type, ValueType::Object);

  NodeRow r1 = node_row(t, kExample, 1);
  // Fields are in declaration order. byte_start 5 is the '[' of "a", byte_end 13 lies just past
  // its ']', and column 6 is byte 5 counted from 1.
  NodeRow want1{1, 0u, std::string("a"), std::nullopt, ValueType::Array, 2, 1, 5, 13, 1, 6, "[ 2 items ]"};
  EXPECT_EQ(r1, want1);

  NodeRow r2 = node_row(t, kExample, 2);
  EXPECT_EQ(r2.key, std::nullopt);
  EXPECT_EQ(r2.array_index, 0u);
  EXPECT_EQ(r2.preview, "1");
  EXPECT_EQ(node_row(t, kExample, 3).preview, "true");
  EXPECT_EQ(node_row(t, kExample, 4).preview, "null");

  std::string out;
  write_json(out, r1);
  // Fields are written in the same order, and an absent array_index becomes null.
  EXPECT_EQ(out,
            R"({"id":1,"parent_id":0,"key":"a","array_index":null,"value_type":"array",)"
            R"("child_count":2,"depth":1,"byte_start":5,"byte_end":13,"line":1,"column":6,)"
            R"("preview":"[ 2 items ]"})");
}

// Unlike diff_preview, these counts use the singular for one. Strings are capped at 200
// characters: a longer one keeps its first 200 characters, including the opening quote, and ends
// in the ellipsis without the closing quote. Escapes stay as written, and invalid UTF-8 makes the
// whole preview a single U+FFFD.
TEST(NodeRows, Previews) {
  struct Case {
    std::string text;
    std::uint32_t id;
    std::string preview;
  };
  const std::string letters300(300, 'x');
  const std::string letters198(198, 'y');
  const std::string e_acute250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\xC3\xA9";
    return s;
  }();
  const std::vector<Case> cases = {
      {"{}", 0, "{ 0 keys }"},
      {R"({"a":1})", 0, "{ 1 key }"},
      {"[]", 0, "[ 0 items ]"},
      {"[7]", 0, "[ 1 item ]"},
      {"[1,2,3]", 0, "[ 3 items ]"},
      {quoted(letters300), 0, std::string(1, '"').append(199, 'x').append(kEllipsis)},
      {quoted(letters198), 0, quoted(letters198)},
      // 200 characters, counted as characters not bytes.
      {quoted(e_acute250), 0, std::string(1, '"').append(e_acute250, 0, 199 * 2).append(kEllipsis)},
      {R"(["a\nb"])", 1, R"("a\nb")"},
      {"[\"caf\xE9\"]", 1, kFffd},
      {"-0.5e-3", 0, "-0.5e-3"},
  };
  for (const Case& c : cases) {
    TreeIndex t = parse_ok(c.text);
    EXPECT_EQ(node_row(t, c.text, c.id).preview, c.preview) << c.text;
  }
}

TEST(NodeRows, LatinOneMemberAndRaw) {
  // A name and a value in invalid UTF-8 each show as one U+FFFD in the key, the preview, the raw
  // text, the raw text of the enclosing object, and the bracketed path.
  std::string text = "{\"n\xE9\":\"v\xE9\"}";
  TreeIndex t = parse_ok(text);
  NodeRow r = node_row(t, text, 1);
  EXPECT_EQ(r.key, kFffd);
  EXPECT_EQ(r.preview, kFffd);
  EXPECT_EQ(raw_text_of(t.nodes, text, 1), kFffd);
  EXPECT_EQ(raw_text_of(t.nodes, text, 0), kFffd);
  EXPECT_EQ(node_paths(t.nodes, text, 1).path, "$['" + kFffd + "']");
}

TEST(NodeRows, RawTextAndLines) {
  // The text has five LF bytes, but the one after the backslash inside "s" is not counted as a
  // line start, so the table holds 5 starts instead of 6.
  std::string text = "{\n  \"a\": [1,\n    \"x\\\"y\"],\n  \"s\": \"a\\\nb\", \"z\": 0\n}";
  TreeIndex t = parse_ok(text);
  // ids: 0 root, 1 a, 2 1, 3 "x\"y", 4 s, 5 z
  EXPECT_EQ(raw_text_of(t.nodes, text, 3), "\"x\\\"y\"");
  EXPECT_EQ(raw_text_of(t.nodes, text, 1), "[1,\n    \"x\\\"y\"]");
  EXPECT_EQ(raw_text_of(t.nodes, text, 0), text);
  EXPECT_EQ(line_of(t, 0), 1u);
  EXPECT_EQ(line_of(t, 1), 2u);
  EXPECT_EQ(line_of(t, 3), 3u);
  NodeRow r3 = node_row(t, text, 3);
  EXPECT_EQ(r3.line, 3u);
  EXPECT_EQ(r3.column, 5u);
  // The LF after a backslash inside "s" is no line start of the table.
  EXPECT_EQ(line_of(t, 5), 4u);
  EXPECT_EQ(node_row(t, text, 5).column, 21u);
  EXPECT_EQ(line_starts(text).size(), 6u);
  EXPECT_EQ(t.line_starts.size(), 5u);
}

// The cursor answers what a look-up from scratch answers, for offsets in
// ascending order (as hits come), repeated, going back, jumping far ahead, at
// and between line starts, past the last one, and with one line only.
TEST(NodeRows, LineCursorAgreesWithLookUpFromScratch) {
  // Lines are separated by LF, by an empty line or by CRLF, so the starts are unevenly spaced.
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += (i % 7 == 0 ? "\n\n" : i % 3 == 0 ? "\r\n" : "\n") + std::to_string(i) + ",";
  text += "0]";
  for (const OffsetList& starts : {line_starts(text), line_starts("no line feed")}) {
    // The count of line starts at or below the offset, found by binary search.
    auto scratch = [&](std::uint32_t offset) {
      return static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
    };
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t o = 0; o < text.size() + 3; ++o) offsets.push_back(o);  // every offset, in order
    // Repeats, a step back, a return to 0 and jumps well past the end.
    for (std::uint32_t o : {5u, 5u, 4u, 0u, 900u, 901u, 3u, 2000u, 7u, 7u, 8u}) offsets.push_back(o);
    // Every line start and the byte just before it, the places where the answer changes.
    for (std::uint32_t i = 0; i < starts.size(); ++i) {
      offsets.push_back(starts.begin()[i]);
      if (starts.begin()[i] > 0) offsets.push_back(starts.begin()[i] - 1);
    }
    std::uint64_t x = 99;
    for (int i = 0; i < 500; ++i) {
      // A 64-bit linear congruential step. The high bits pick offsets up to 10 past the end.
      x = x * 6364136223846793005u + 1442695040888963407u;
      offsets.push_back(static_cast<std::uint32_t>((x >> 33) % (text.size() + 10)));
    }
    // One cursor serves every look-up in turn, so whatever position it keeps between calls must
    // not change any later answer.
    LineCursor cursor(starts);
    for (std::size_t i = 0; i < offsets.size(); ++i)
      ASSERT_EQ(cursor.line_of(offsets[i]), scratch(offsets[i])) << "offset " << offsets[i] << " at " << i;
  }
}

// Identifier-like names use the dot form. All others use quoted brackets, where ' becomes \' and a
// backslash becomes \\. Both forms use the decoded name, and the pointer escapes '~' as ~0 and '/'
// as ~1. The empty name gives $[''] and "/".
TEST(Paths, MemberAndIndexSteps) {
  struct Case {
    std::string name;  // raw token contents
    std::string path;
    std::string pointer;
  };
  const std::vector<Case> cases = {
      {"a", "$.a", "/a"},
      {"_x9", "$._x9", "/_x9"},
      {"9x", "$['9x']", "/9x"},
      {"a b", "$['a b']", "/a b"},
      {"it's", "$['it\\'s']", "/it's"},
      {"a/b~c", "$['a/b~c']", "/a~1b~0c"},
      {"", "$['']", "/"},
      {"\\u00e9", "$['\xC3\xA9']", "/\xC3\xA9"},
      {"back\\\\slash", "$['back\\\\slash']", "/back\\slash"},
      {"q\\\"t", "$['q\"t']", "/q\"t"},
      {"tab\\t", "$['tab\t']", "/tab\t"},
  };
  for (const Case& c : cases) {
    std::string text = "{\"" + c.name + "\":1}";
    TreeIndex t = parse_ok(text);
    NodePath p = node_paths(t.nodes, text, 1);
    EXPECT_EQ(p.path, c.path) << c.name;
    EXPECT_EQ(p.pointer, c.pointer) << c.name;
    // The pointer leads back to the node.
    EXPECT_EQ(resolve_pointer(t.nodes, text, p.pointer), 1u) << c.name;
  }
  std::string text = R"({"list":[0,1,2,{"k":3}]})";
  TreeIndex t = parse_ok(text);
  // Array steps use [n] in the path and /n in the pointer. The root is "$" with an empty pointer.
  EXPECT_EQ(node_paths(t.nodes, text, 5), (NodePath{"$.list[3]", "/list/3"}));
  EXPECT_EQ(node_paths(t.nodes, text, 6), (NodePath{"$.list[3].k", "/list/3/k"}));
  EXPECT_EQ(node_paths(t.nodes, text, 0), (NodePath{"$", ""}));
  std::string out;
  write_json(out, NodePath{"$['a\"']", "/a\""});
  // Quotes inside both fields are escaped in the JSON output.
  EXPECT_EQ(out, R"({"path":"$['a\"']","pointer":"/a\""})");
}

TEST(Pointers, ResolveOverExample) {
  TreeIndex t = parse_ok(kExample);
  struct Case {
    std::string pointer;
    std::optional<std::uint32_t> id;
  };
  // Any text before the first '/' is ignored, so "abc" gives the root. Array tokens accept leading
  // zeros and one leading '+'. They reject "-", "-1", "++1", trailing letters, spaces, an empty
  // token, indexes past the end and values too large to hold. A step into a scalar or an absent
  // name gives nothing.
  const std::vector<Case> cases = {
      {"", 0u},        {"/a/1", 3u},    {"abc", 0u},      {"abc/a", 1u},
      {"/a/01", 3u},   {"/a/+1", 3u},   {"/a/0", 2u},     {"/b", 4u},
      {"/a/-", {}},    {"/a/2", {}},    {"/a/1/x", {}},   {"/b/x", {}},
      {"/c", {}},      {"/", {}},       {"/a/", {}},      {"/a/+", {}},
      {"/a/-1", {}},   {"/a/++1", {}},  {"/a/1a", {}},    {"/a/ 1", {}},
      {"/a/99999999999999999999999", {}},
      {"/a/00000000000000000000000000001", 3u},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_pointer(t.nodes, kExample, c.pointer), c.id) << c.pointer;
  // With no nodes, even the empty pointer resolves to nothing.
  EXPECT_EQ(resolve_pointer({}, "", ""), std::nullopt);
  EXPECT_EQ(resolve_pointer({}, "", "/a"), std::nullopt);
}

TEST(Pointers, EscapesDuplicatesAndDecodedNames) {
  std::string text = R"({"":0,"a/b":1,"a~2b":2,"~1":3,"d":4,"d":5,"\u0041":6,"\u12G4":7,"4":8})";
  TreeIndex t = parse_ok(text);
  struct Case {
    std::string pointer;
    std::optional<std::uint32_t> id;
  };
  const std::vector<Case> cases = {
      {"/", 1u},      {"/a~1b", 2u}, {"/a~2b", 3u}, {"/~01", 4u},
      {"/d", 5u},     {"/A", 7u},    {"/4", 8u},    {"/\\u0041", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_pointer(t.nodes, text, c.pointer), c.id) << c.pointer;
  std::string latin = "{\"\xE9\":1}";
  TreeIndex l = parse_ok(latin);
  // The invalid-UTF-8 name matches its U+FFFD form and not its raw byte.
  EXPECT_EQ(resolve_pointer(l.nodes, latin, "/" + kFffd), 1u);
  EXPECT_EQ(resolve_pointer(l.nodes, latin, "/\xE9"), std::nullopt);
}

TEST(Pointers, DeepArrayElements) {
  std::string text = "[[0],[1],{\"x\":[2,3]},4]";
  TreeIndex t = parse_ok(text);
  // Ids: 0 root, 1 [0], 2 0, 3 [1], 4 1, 5 object, 6 "x", 7 2, 8 3, 9 4.
  EXPECT_EQ(resolve_pointer(t.nodes, text, "/3"), 9u);
  EXPECT_EQ(resolve_pointer(t.nodes, text, "/2/x/1"), 8u);
  EXPECT_EQ(resolve_pointer(t.nodes, text, "/1/0"), 4u);
}

TEST(Decode, Tokens) {
  struct Case {
    std::string token;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {R"("a\nb")", "a\nb"},
      {R"("\q")", "\\q"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"abc\\", "abc\\"},
      {"\\", "\\"},
      {"\"", "\""},
      {"\"\"", ""},
      {"", ""},
      {"\\u00e9", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\ude00", ""},
      {"\\ud83dx", "x"},
      {"\\ud83d", ""},
      {"\\ud83d\\", ""},
      {"\\ud83d\\n", "n"},
      {"\\ud83d\\u12", ""},
      {"\\ud83d\\u0041", "\xF0\xA1\xA1\x81"},  // w need not be a low surrogate: U+21841
      {"\\udbff\\u0041", ""},  // 0x10000 + 0xFFC00 + 0x2441 is beyond U+10FFFF
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},
      {"\\ud800\\ud800", "\xF0\x9F\xB0\x80"},  // w need not be a low surrogate: U+1FC00
      {"\\u12G4", "4"},
      {"\\u12", ""},
      {"\\u", ""},
      {"\\u0000", std::string(1, '\0')},
      {"a\\u00\xC3\xA9z", "az"},
      {"\\\xC3\xA9", "\\\xC3\xA9"},
      {"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
      {"\"bad \xE9\"", kFffd},
      {"\xED\xA0\x80", kFffd},  // encoded surrogate
      {"\xC0\xAF", kFffd},      // overlong
      {"\xF4\x90\x80\x80", kFffd},
      {"\xE2\x82", kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_string_token(c.token), c.decoded) << c.token;
  }
}

namespace {

// The walk as first described: a stack of ids, children pushed in reverse.
VisibleWindow reference_window(const TreeIndex& t, const ExpandedSet& ex, std::uint64_t offset,
                               std::uint64_t limit) {
  // Each popped id takes the next row number. Children of expanded containers are pushed in
  // reverse so the first child is popped next, which gives preorder. Every visible node adds to
  // row, so total is counted beyond the window.
  VisibleWindow w;
  if (t.nodes.empty()) return w;
  std::vector<std::uint32_t> stack{0};
  std::uint64_t row = 0;
  while (!stack.empty()) {
    std::uint32_t id = stack.back();
    stack.pop_back();
    if (row >= offset && w.ids.size() < limit) w.ids.push_back(id);
    if (is_container(t.nodes[id].kind) && ex.contains(id)) {
      std::vector<std::uint32_t> kids = child_ids(t.nodes, id);
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    ++row;
  }
  w.total = row;
  return w;
}

// A random nested value of roughly `budget` nodes.
void random_value(std::uint64_t& seed, std::string& out, int budget, int depth) {
  // The same linear congruential step as above, advancing the shared seed, so each call continues
  // one stream.
  auto next = [&] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  unsigned pick = static_cast<unsigned>(next() % 10);
  // Leaves are "1" or "s", made when the budget is spent, below depth 6 or on 4 picks in 10.
  if (budget <= 1 || depth > 6 || pick < 4) {
    out += pick % 2 ? "1" : "\"s\"";
    return;
  }
  bool object = pick % 2;
  out += object ? '{' : '[';
  int kids = static_cast<int>(next() % 5);
  for (int i = 0; i < kids; ++i) {
    if (i) out += ',';
    if (object) out += "\"k" + std::to_string(i) + "\":";
    // The budget is divided among kids plus one, so the tree shrinks with depth.
    random_value(seed, out, budget / (kids + 1), depth + 1);
  }
  out += object ? '}' : ']';
}

}  // namespace

TEST(TreeWindow, AgreesWithStackWalkOnRandomTrees) {
  std::uint64_t seed = 99;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    random_value(seed, text, 200, 0);
    TreeIndex t = parse_ok(text);
    ExpandedSet ex;
    for (std::uint32_t id = 0; id < t.nodes.size(); ++id)
      if ((seed = seed * 6364136223846793005ull + 1) >> 62) ex.insert(id);  // about 3 in 4
    // A full window, a middle slice, a zero limit and an offset that may lie past the end.
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 1000}, {3, 5}, {1, 0}, {50, 7}}) {
      VisibleWindow got = visible_window(t.nodes, ex, offset, limit);
      VisibleWindow want = reference_window(t, ex, offset, limit);
      ASSERT_EQ(got.ids, want.ids) << text;
      ASSERT_EQ(got.total, want.total) << text;
    }
    VisibleWindow all = reference_window(t, ex, 0, UINT64_MAX);
    // Every id's row from visible_row_of must match its position in the full reference walk, or be
    // absent when it is hidden.
    for (std::uint32_t id = 0; id < t.nodes.size(); ++id) {
      auto it = std::find(all.ids.begin(), all.ids.end(), id);
      std::optional<std::uint64_t> want;
      if (it != all.ids.end()) want = static_cast<std::uint64_t>(it - all.ids.begin());
      ASSERT_EQ(visible_row_of(t.nodes, ex, id), want) << text << " id " << id;
    }
  }
}
