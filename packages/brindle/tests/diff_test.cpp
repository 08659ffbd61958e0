/*
 * Checks diff_documents against a table of left and right texts whose expected entries are
 * flattened by show into one string each, then checks summary counts, diff_preview, element_key,
 * the entry cap and the write_json wire form. It ends with a property test: a by-index diff is
 * applied to a mutable copy of the left tree, and the result must equal the right tree. Gen makes
 * the random document pairs, and Node with tokens, child, at and apply rebuild the value from the
 * entries.
 */
#include "brindle/diff.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace brindle;

namespace {

// On a parse error this records a non-fatal failure that names the input and the located message,
// so a bad fixture points to its own text.
tjson::JsonValue read_ok(const std::string& text) {
  auto r = tjson::read(text);
  if (!r) ADD_FAILURE() << text << ": " << r.error().located_message();
  return std::move(r).value();
}

// An absent optional prints as "-", which keeps every show line at six fields, for example
// "removed /a /a - 1 -".
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// "kind path left_pointer right_pointer left right", "-" for absent.
std::string show(const DiffEntry& e) {
  // At the root the path is "$" and both pointers are empty, so the root case reads "changed $   1
  // 2" with three spaces between "$" and "1".
  return std::string(diff_kind_name(e.kind)) + " " + e.path + " " + opt(e.left_pointer) + " " +
         opt(e.right_pointer) + " " + opt(e.left) + " " + opt(e.right);
}

// Both texts must parse, and only their roots are compared. When no mode is given, arrays are
// paired by index.
DiffResult diff(const std::string& a, const std::string& b, const ArrayMode& mode = ArrayMode::by_index()) {
  auto va = read_ok(a);
  auto vb = read_ok(b);
  return diff_documents(va.root(), vb.root(), mode);
}

// One table row: a name for SCOPED_TRACE, the two texts, the array mode and the expected entries
// in show form, in the order they are emitted.
struct Case {
  const char* name;
  std::string left;
  std::string right;
  ArrayMode mode;
  std::vector<std::string> entries;
};

TEST(Diff, Cases) {
  const ArrayMode idx = ArrayMode::by_index();
  const ArrayMode id = ArrayMode::by_key("id");
  // Some rules these rows pin down. Numbers compare by their text, so 1.0 differs from 1 and 0
  // differs from -0. Strings compare by decoded text. Objects report removed left members in left
  // order, then added right members in right order. By index, an insertion shows as changes plus
  // an addition at the end. By key, the key text of the number 1 equals that of the string "1". A
  // changed entry takes its path from the left pointer (/1/a against right /0/a), while unmatched
  // right elements come after the matched ones.
  const std::vector<Case> cases = {
      {"equal", R"({"a":[1,{"b":null}],"c":"x"})", R"({"a":[1,{"b":null}],"c":"x"})", idx, {}},
      {"member order ignored", R"({"a":1,"b":2})", R"({"b":2,"a":1})", idx, {}},
      {"root scalars", "1", "2", idx, {"changed $   1 2"}},
      {"kinds differ at the root", R"({"a":1})", "[]", idx, {"changed $   { 1 keys } [ 0 items ]"}},
      {"kinds differ below", R"({"a":{"x":[1,2]}})", R"({"a":[{"x":1}]})", idx,
       {"changed /a /a /a { 1 keys } [ 1 items ]"}},
      {"number and string", R"([1])", R"(["1"])", idx, {"changed /0 /0 /0 1 \"1\""}},
      {"null and false", R"([null])", R"([false])", idx, {"changed /0 /0 /0 null false"}},
      {"number text", R"({"a":1.0})", R"({"a":1})", idx, {"changed /a /a /a 1.0 1"}},
      {"exponent forms differ", "[1e0,0]", "[1E0,-0]", idx, {"changed /0 /0 /0 1e0 1E0", "changed /1 /1 /1 0 -0"}},
      {"strings", R"({"s":"x"})", R"({"s":"y"})", idx, {"changed /s /s /s \"x\" \"y\""}},
      {"strings by decoded text", R"(["\u0041"])", R"(["A"])", idx, {}},
      {"escaped pointers", R"({"a/b":1,"m~n":1,"":1})", R"({"a/b":2,"m~n":2,"":2})", idx,
       {"changed /a~1b /a~1b /a~1b 1 2", "changed /m~0n /m~0n /m~0n 1 2", "changed / / / 1 2"}},
      {"removed then added members", R"({"a":1,"b":2,"c":3})", R"({"d":4,"b":2,"e":5})", idx,
       {"removed /a /a - 1 -", "removed /c /c - 3 -", "added /d - /d - 4", "added /e - /e - 5"}},
      {"by index, shorter right", "[1,2,3]", "[1,3]", idx, {"changed /1 /1 /1 2 3", "removed /2 /2 - 3 -"}},
      {"by index, insert in the middle", "[1,3]", "[1,2,3]", idx, {"changed /1 /1 /1 3 2", "added /2 - /2 - 3"}},
      {"nested order is depth first", R"({"a":{"x":1,"y":2},"b":[1]})", R"({"a":{"x":0,"z":2},"b":[2]})", idx,
       {"changed /a/x /a/x /a/x 1 0", "removed /a/y /a/y - 2 -", "added /a/z - /a/z - 2", "changed /b/0 /b/0 /b/0 1 2"}},
      {"by key pairs number and string key text", R"([{"id":1,"v":1}])", R"([{"id":"1","v":2}])", id,
       {"changed /0/id /0/id /0/id 1 \"1\"", "changed /0/v /0/v /0/v 1 2"}},
      {"by key: last right element wins", R"([{"id":1}])", R"([{"id":1,"x":1},{"id":1,"x":2}])", id,
       {"added /1/x - /1/x - 2", "added /0 - /0 - { 2 keys }"}},
      {"by key: left duplicates meet one right element", R"([{"id":1,"a":1},{"id":1,"a":2}])",
       R"([{"id":1,"a":1}])", id, {"changed /1/a /1/a /0/a 2 1"}},
      {"by key: elements without a key are never paired; null pairs with \"null\"", R"([5,{"x":1},{"id":null}])",
       R"([5,{"x":1},{"id":"null"}])", id,
       {"removed /0 /0 - 5 -", "removed /1 /1 - { 1 keys } -", "changed /2/id /2/id /2/id null \"null\"",
        "added /0 - /0 - 5", "added /1 - /1 - { 1 keys }"}},
      {"by key: reordered elements", R"([{"id":"a","v":1},{"id":"b","v":2}])",
       R"([{"id":"b","v":2},{"id":"c"},{"id":"a","v":3}])", id,
       {"changed /0/v /0/v /2/v 1 3", "added /1 - /1 - { 1 keys }"}},
      // The key text is the compact member text; the arrays inside are paired by key too.
      {"by key: container key text", R"([{"id":[1,{"a":2}],"v":1}])", R"([{"v":2,"id":[1,{"a":2}]}])", id,
       {"removed /0/id/0 /0/id/0 - 1 -", "removed /0/id/1 /0/id/1 - { 1 keys } -", "added /0/id/0 - /0/id/0 - 1",
        "added /0/id/1 - /0/id/1 - { 1 keys }", "changed /0/v /0/v /0/v 1 2"}},
      {"by key: empty key name", R"([{"":1,"v":1}])", R"([{"":1,"v":2}])", ArrayMode::by_key(""),
       {"changed /0/v /0/v /0/v 1 2"}},
  };
  for (const Case& c : cases) {
    // The trace puts the case name into every failure message inside this iteration.
    SCOPED_TRACE(c.name);
    DiffResult r = diff(c.left, c.right, c.mode);
    std::vector<std::string> got;
    for (const DiffEntry& e : r.entries) {
      got.push_back(show(e));
      // diff_documents never fills the line fields in these cases. WireForm sets one by hand to
      // show how it is written.
      EXPECT_FALSE(e.left_line || e.right_line);
    }
    EXPECT_EQ(got, c.entries);
    EXPECT_FALSE(r.truncated);
    // Each entry is counted in exactly one of the three summary totals.
    EXPECT_EQ(r.summary.added + r.summary.removed + r.summary.changed, r.entries.size());
  }
}

// /a is changed, /b/1 and /c are removed, and /d and /e are added, which gives 1 changed, 2
// removed and 2 added.
TEST(Diff, SummaryCounts) {
  DiffResult r = diff(R"({"a":1,"b":[1,2],"c":3})", R"({"a":2,"b":[1],"d":4,"e":5})");
  EXPECT_EQ(r.summary.changed, 1u);
  EXPECT_EQ(r.summary.removed, 2u);
  EXPECT_EQ(r.summary.added, 2u);
}

// Containers preview as counts, always with the plural "items" or "keys". Scalars preview as their
// source text, and escapes in strings are kept as written.
TEST(Diff, Previews) {
  auto preview = [](const std::string& json) { return diff_preview(read_ok(json).root()); };
  EXPECT_EQ(preview("[]"), "[ 0 items ]");
  EXPECT_EQ(preview("[0]"), "[ 1 items ]");
  EXPECT_EQ(preview(R"({"a":{}})"), "{ 1 keys }");
  EXPECT_EQ(preview("true"), "true");
  EXPECT_EQ(preview("-1.50e+3"), "-1.50e+3");
  EXPECT_EQ(preview(R"("a\"\\\b\t\n\f\r\u0001\u001f/é")"), R"("a\"\\\b\t\n\f\r\u0001\u001f/é")");

  // A string token of 140 characters (138 letters plus two quotes) is kept whole. One more letter
  // cuts it to its first 140 characters, drops the closing quote and appends U+2026.
  const std::string l138(138, 'x');
  const std::string l139(139, 'x');
  EXPECT_EQ(preview("\"" + l138 + "\""), "\"" + l138 + "\"");
  EXPECT_EQ(preview("\"" + l139 + "\""), "\"" + l139 + "\xE2\x80\xA6");
  // Characters count as scalar values, not bytes; escapes count as written.
  std::string e138;
  // 138 two-byte characters plus the quotes make 140 characters but 278 bytes, so nothing is cut.
  for (int i = 0; i < 138; ++i) e138 += "\xC3\xA9";
  EXPECT_EQ(preview("\"" + e138 + "\""), "\"" + e138 + "\"");
  // The quote, 70 letters and 34 tab escapes (2 characters each) make 139 characters. The 140th is
  // the backslash of the 35th escape, so the cut splits that escape.
  std::string expect = "\"" + std::string(70, 'x');
  for (int i = 0; i < 34; ++i) expect += "\\t";
  expect += "\\\xE2\x80\xA6";  // the 140th character is the backslash of the next escape
  std::string tabbed = "\"" + std::string(70, 'x');
  for (int i = 0; i < 36; ++i) tabbed += "\\t";
  tabbed += "\"";
  EXPECT_EQ(preview(tabbed), expect);
  // Numbers have the same 140-character cap: 201 digits are cut to 140 digits plus the ellipsis.
  const std::string long_number = "1" + std::string(200, '0');
  EXPECT_EQ(preview(long_number), long_number.substr(0, 140) + "\xE2\x80\xA6");
}

// A string key gives its decoded content, a number gives its text and null gives "null". A
// container key gives its compact text, with member order kept and whitespace removed. Matching of
// the member name is case-sensitive, and a value that is not an object gives no key.
TEST(Diff, ElementKey) {
  auto key = [](const std::string& json, std::string_view k) { return element_key(read_ok(json).root(), k); };
  EXPECT_EQ(key(R"({"id":"7"})", "id"), "7");
  EXPECT_EQ(key(R"({"id":7})", "id"), "7");
  EXPECT_EQ(key(R"({"id":null})", "id"), "null");
  EXPECT_EQ(key(R"({"id":"a\"b"})", "id"), "a\"b");
  EXPECT_EQ(key(R"({"id":{"b":[1, 2],"a":true}})", "id"), R"({"b":[1,2],"a":true})");
  EXPECT_EQ(key(R"({"ID":1})", "id"), std::nullopt);
  EXPECT_EQ(key(R"([1])", "id"), std::nullopt);
  EXPECT_EQ(key(R"("id")", "id"), std::nullopt);
}

// n elements on each side, the first `differing` of them different.
std::string numbers(std::size_t n, std::size_t differing, int base) {
  // For example numbers(3, 2, 1) gives "[1,1,0]", so two sides built with bases 1 and 2 differ in
  // exactly the first `differing` elements.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(i < differing ? base : 0);
  }
  return s + "]";
}

// These cases assume a cap of 20000 entries. The flag is set only when the walk reaches another
// step after the list is full, even if that step is an equal element. A list that fills exactly at
// the last element stays untruncated.
TEST(Diff, Cap) {
  struct CapCase {
    const char* name;
    std::size_t n, differing;
    bool truncated;
  };
  for (const CapCase& c : {CapCase{"one more difference", 20001, 20001, true},
                           CapCase{"exactly the cap, nothing after", 20000, 20000, false},
                           CapCase{"the cap, then an equal element", 20001, 20000, true},
                           CapCase{"below the cap", 19999, 19999, false}}) {
    SCOPED_TRACE(c.name);
    DiffResult r = diff(numbers(c.n, c.differing, 1), numbers(c.n, c.differing, 2));
    // Below the cap there is one changed entry per differing element. At or above it the list
    // stops at the cap.
    EXPECT_EQ(r.entries.size(), std::min<std::size_t>(c.differing, kDiffEntryCap));
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.summary.changed, r.entries.size());
  }
  // The test stands before each step: a member after a full nested array
  // sets truncated too, the outer levels stop.
  DiffResult r = diff(R"({"a":)" + numbers(20000, 20000, 1) + R"(,"b":1})", R"({"a":)" + numbers(20000, 20000, 2) + "}");
  EXPECT_EQ(r.entries.size(), 20000u);
  EXPECT_TRUE(r.truncated);
  // The second pass of an object tests for every right member.
  r = diff(R"({"a":)" + numbers(20000, 20000, 1) + "}", R"({"a":)" + numbers(20000, 20000, 2) + R"(,"b":1})");
  EXPECT_TRUE(r.truncated);
  // By key: both passes test for each element.
  std::string l = "[", rk = "[";
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    if (i) {
      l += ',';
      rk += ',';
    }
    l.append(R"({"id":)").append(n).append(R"(,"v":1})");
    rk.append(R"({"id":)").append(n).append(R"(,"v":2})");
  }
  // 20000 matched elements each change "v" and fill the list. The unmatched right element
  // {"id":"x"} then sets the flag.
  r = diff(l + "]", rk + R"(,{"id":"x"}])", ArrayMode::by_key("id"));
  EXPECT_EQ(r.entries.size(), 20000u);
  EXPECT_TRUE(r.truncated);
  // The second by-key pass tests the cap for matched elements too, so a
  // full list from the first pass is reported as truncated.
  r = diff(l + "]", rk + "]", ArrayMode::by_key("id"));
  EXPECT_EQ(r.entries.size(), 20000u);
  EXPECT_TRUE(r.truncated);
}

TEST(Diff, WireForm) {
  // /a is changed, /b is removed, /d is added and /c is equal, so three entries come out in that
  // order.
  DiffResult r = diff(R"({"a":1,"b":"q\"","c":[]})", R"({"a":2,"c":[],"d":null})");
  // The line is set by hand so the output shows a number in one line field and null in the others.
  r.entries[0].left_line = 3;
  std::string out;
  write_json(out, r);
  // Absent optionals are written as null. The previews are JSON strings, so the preview "q\"" is
  // escaped again in the output.
  EXPECT_EQ(out,
            R"({"entries":[)"
            R"({"kind":"changed","path":"/a","left_pointer":"/a","right_pointer":"/a","left":"1","right":"2","left_line":3,"right_line":null},)"
            R"({"kind":"removed","path":"/b","left_pointer":"/b","right_pointer":null,"left":"\"q\\\"\"","right":null,"left_line":null,"right_line":null},)"
            R"({"kind":"added","path":"/d","left_pointer":null,"right_pointer":"/d","left":null,"right":"null","left_line":null,"right_line":null})"
            R"(],"summary":{"added":1,"removed":1,"changed":1},"truncated":false})");
}

// ---- independent check: a by-index diff, applied to the left value, gives the right one.

// A mutable JSON tree for the check.
struct Node {
  // Only the fields matching the kind are filled: text for scalars, items for arrays, and names
  // with values for objects.
  tjson::Kind kind = tjson::Kind::Null;
  std::string text;  // number text, string content, "true"/"false"
  std::vector<Node> items;
  // Object members as two parallel lists (a pair would need Node complete).
  std::vector<std::string> names;
  std::vector<Node> values;

  // Copies the tjson value recursively, keeping array and member order. Duplicate member names
  // stay as separate entries.
  static Node from(const tjson::Value& v) {
    Node n;
    n.kind = v.kind;
    if (v.kind == tjson::Kind::Bool) n.text = v.boolean ? "true" : "false";
    if (v.kind == tjson::Kind::Number || v.kind == tjson::Kind::String) n.text = std::string(v.text());
    if (v.kind == tjson::Kind::Array)
      for (const auto& e : v.array()) n.items.push_back(from(e));
    if (v.kind == tjson::Kind::Object)
      for (const auto& m : v.object()) {
        n.names.emplace_back(m.name);
        n.values.push_back(from(m.value));
      }
    return n;
  }
  // Objects compare regardless of member order.
  friend bool operator==(const Node& a, const Node& b) {
    // Array items compare in order through vector equality, which recurses into this operator.
    // Object members go into maps by name, so member order does not matter, and for a duplicate
    // name the later member wins.
    if (a.kind != b.kind || a.text != b.text || a.items != b.items) return false;
    std::map<std::string, const Node*> am, bm;
    for (std::size_t i = 0; i < a.names.size(); ++i) am[a.names[i]] = &a.values[i];
    for (std::size_t i = 0; i < b.names.size(); ++i) bm[b.names[i]] = &b.values[i];
    if (am.size() != bm.size()) return false;
    for (const auto& [k, v] : am) {
      auto it = bm.find(k);
      if (it == bm.end() || !(*v == *it->second)) return false;
    }
    return true;
  }
};

// Splits a JSON Pointer into unescaped tokens. The first character is taken as the leading slash.
// For example "/a~1b/0" gives "a/b" and "0", "" gives no tokens, and "/" gives one empty token.
std::vector<std::string> tokens(const std::string& pointer) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < pointer.size()) {
    std::size_t next = pointer.find('/', at + 1);
    std::string raw = pointer.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    std::string t;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size()) {
        // "~1" becomes '/' and "~" followed by any other character becomes '~'. The character
        // after the tilde is consumed either way, and a trailing lone '~' is kept as it is.
        t += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        t += raw[i];
      }
    }
    out.push_back(t);
    at = next == std::string::npos ? pointer.size() : next;
  }
  return out;
}

// An array token is read as an index, and an index past the end gives nullptr. In an object the
// first member with that name is chosen.
Node* child(Node& n, const std::string& t) {
  if (n.kind == tjson::Kind::Array) {
    std::size_t i = std::stoul(t);
    return i < n.items.size() ? &n.items[i] : nullptr;
  }
  for (std::size_t i = 0; i < n.names.size(); ++i)
    if (n.names[i] == t) return &n.values[i];
  return nullptr;
}

// Follows only the first `depth` tokens and stops at the first missing step. apply passes size
// minus one to reach a parent.
Node* at(Node& root, const std::vector<std::string>& path, std::size_t depth) {
  Node* n = &root;
  for (std::size_t i = 0; i < depth && n; ++i) n = child(*n, path[i]);
  return n;
}

void apply(Node& left, Node& right, const std::vector<DiffEntry>& entries) {
  // Changes and additions first (in walk order they never shift an index),
  // then removals from the back so earlier indexes stay put.
  for (const DiffEntry& e : entries) {
    if (e.kind == DiffKind::Removed) continue;
    // Changed and added entries always carry a right pointer, so the value to copy is looked up in
    // the right tree.
    auto rp = tokens(*e.right_pointer);
    Node* from = at(right, rp, rp.size());
    ASSERT_NE(from, nullptr) << *e.right_pointer;
    if (e.kind == DiffKind::Changed) {
      // A change replaces the whole left subtree at the left pointer with a copy of the right one.
      Node* to = at(left, tokens(*e.left_pointer), tokens(*e.left_pointer).size());
      ASSERT_NE(to, nullptr) << *e.left_pointer;
      *to = *from;
    } else {
      Node* parent = at(left, rp, rp.size() - 1);
      ASSERT_NE(parent, nullptr) << *e.right_pointer;
      if (parent->kind == tjson::Kind::Array) {
        // By index, an added array element always lies past the current end, so it must be
        // appended exactly at the left array's present size.
        ASSERT_EQ(std::stoul(rp.back()), parent->items.size());
        parent->items.push_back(*from);
      } else {
        parent->names.push_back(rp.back());
        parent->values.push_back(*from);
      }
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind != DiffKind::Removed) continue;
    auto lp = tokens(*it->left_pointer);
    Node* parent = at(left, lp, lp.size() - 1);
    ASSERT_NE(parent, nullptr) << *it->left_pointer;
    if (parent->kind == tjson::Kind::Array) {
      // By index, only trailing array elements are removed, so walking the entries backwards takes
      // the current last element each time.
      ASSERT_EQ(std::stoul(lp.back()) + 1, parent->items.size());
      parent->items.pop_back();
    } else {
      for (std::size_t i = 0; i < parent->names.size(); ++i)
        if (parent->names[i] == lp.back()) {
          parent->names.erase(parent->names.begin() + static_cast<std::ptrdiff_t>(i));
          parent->values.erase(parent->values.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    }
  }
}

// Random JSON text; `mutate` rewrites some of the choices made for `seed`.
class Gen {
 public:
  // rng_ drives the shape and values, and mut_ only decides flips. With rate 0, flip never draws
  // and returns false, so the text follows rng_ alone. With a positive rate the same seed gives a
  // similar text with some choices rewritten.
  Gen(std::uint64_t seed, std::uint64_t mutation_seed, int rate) : rng_(seed), mut_(mutation_seed), rate_(rate) {}
  std::string value(int depth) {
    // Beyond depth 3 only the scalar picks 0 to 4 remain, which bounds nesting, though a flip can
    // still choose a container there.
    int pick = static_cast<int>(rng_() % (depth > 3 ? 5 : 8));
    if (flip()) pick = static_cast<int>(mut_() % 8);
    switch (pick) {
      case 0: return "null";
      case 1: return rng_() % 2 ? "true" : "false";
      // Values -1 to 3, sometimes written with ".0", so equal values can differ in text.
      case 2: return std::to_string(static_cast<int>(rng_() % 5) - 1) + (flip() ? ".0" : "");
      case 3: return flip() ? "2" : "1e0";
      // One of three letters, sometimes followed by "~/" so that pointer escaping gets exercised.
      case 4: return std::string("\"") + static_cast<char>('a' + rng_() % 3) + (flip() ? "~/" : "") + "\"";
      case 5: case 6: {
        // 0 to 4 items, plus up to 2 more when flipped, so arrays can grow on one side.
        std::size_t n = rng_() % 5 + (flip() ? mut_() % 3 : 0);
        std::string s = "[";
        for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::size_t n = rng_() % 5;
        std::string s = "{";
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
          // The value is drawn before the skip decision, so leaving a member out does not shift
          // rng_ for the members after it.
          std::string v = value(depth + 1);
          if (flip()) continue;  // member left out on this side
          // Names cycle through 12 letters from 'k'. A flip adds 7, which can repeat a name, and
          // every third member gets "/~" appended.
          s += (first ? "\"" : ",\"") + std::string(1, static_cast<char>('k' + (i + (flip() ? 7 : 0)) % 12)) +
               (i % 3 == 0 ? "/~" : "") + "\":" + v;
          first = false;
        }
        return s + "}";
      }
    }
  }

 private:
  // rate_ is a percentage, for example 12 means about 12 flips in 100 calls.
  bool flip() { return rate_ > 0 && static_cast<int>(mut_() % 100) < rate_; }
  std::mt19937_64 rng_;
  std::mt19937_64 mut_;
  int rate_;
};

TEST(Diff, ApplyingByIndexEntriesGivesTheRightValue) {
  int with_entries = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    // The left side never mutates, while the right side mutates at rate 12 from the same seed.
    const std::string a = Gen(seed, seed * 7, 0).value(0);
    const std::string b = Gen(seed, seed * 13, 12).value(0);
    auto va = tjson::read(a);
    auto vb = tjson::read(b);
    // Duplicate member names from the mutations are not what this checks.
    if (!va.ok() || !vb.ok()) continue;
    const auto& ra = va.value().root();
    const auto& rb = vb.value().root();
    DiffResult r = diff_documents(ra, rb, ArrayMode::by_index());
    // These documents are far below the cap, so every difference must be listed.
    ASSERT_FALSE(r.truncated);
    if (!r.entries.empty()) ++with_entries;
    Node left = Node::from(ra);
    Node right = Node::from(rb);
    apply(left, right, r.entries);
    EXPECT_TRUE(left == right) << "seed " << seed << "\n" << a << "\n" << b;
    // A document diffed with itself must give no entries.
    EXPECT_EQ(diff_documents(rb, rb, ArrayMode::by_index()).entries.size(), 0u);
  }
  // At least 50 of the 300 pairs must actually differ, so the apply check is not passing on empty
  // lists.
  EXPECT_GT(with_entries, 50);
}

}  // namespace
