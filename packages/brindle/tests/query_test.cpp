#include "brindle/query.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.hpp"

using namespace brindle;

namespace {

const std::string kExample = R"({"a":[1,true],"b":null})";

TreeIndex parse_ok(const std::string& text) {
  ParseResult r = parse_document(text);
  if (!r) ADD_FAILURE() << "parse failed: " << r.error().message;
  return std::move(r).value();
}

struct QueryRun {
  std::vector<std::uint32_t> ids;
  std::uint64_t total = 0;
  bool truncated = false;
  std::string error;
};

QueryRun query(const std::string& text, const std::string& expr, std::uint64_t limit = 50000) {
  TreeIndex tree = parse_ok(text);
  auto value = parse_value_for_query(text, true);
  if (!value) {
    ADD_FAILURE() << value.error();
    return {};
  }
  auto r = run_jsonpath(tree, text, value->root(), expr, limit);
  QueryRun out;
  if (!r) {
    out.error = r.error();
    return out;
  }
  const QueryOutcome& q = *r;
  for (const NodeRow& row : q.rows) out.ids.push_back(row.id);
  out.total = q.total;
  out.truncated = q.truncated;
  return out;
}

using Ids = std::vector<std::uint32_t>;

}  // namespace

TEST(Query, MapsMatchesToRows) {
  struct Case {
    std::string text, expr;
    std::uint64_t limit;
    Ids ids;
    std::uint64_t total;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {kExample, "$", 10, {0}, 1, false},
      {kExample, "$.a[*]", 10, {2, 3}, 2, false},
      {kExample, "$.c", 10, {}, 0, false},
      {kExample, "$.a[*]", 1, {2}, 2, true},
      {kExample, "$['a','a']", 10, {1, 1}, 2, false},
      {kExample, "$..[?@ == true]", 10, {3}, 1, false},
      // Repeated names: the value keeps the last value, the tree finds the first member.
      {R"({"k":1,"k":{"x":2}})", "$.k", 10, {1}, 1, false},
      {R"({"k":1,"k":{"x":2}})", "$.k.x", 10, {}, 1, true},
      // An index step into what the tree holds as an object is taken as a name.
      {R"({"k":{"0":7},"k":[5]})", "$.k[0]", 10, {2}, 1, false},
      // A name step into what the tree holds as an array is taken as an index.
      {R"({"k":[5],"k":{"0":7}})", "$.k['0']", 10, {2}, 1, false},
      {R"({"a/b~c":5})", "$['a/b~c']", 10, {1}, 1, false},
      {R"({"\u00e9":1,"\u00e9t\u00e9":2})", "$['\u00e9t\u00e9']", 10, {2}, 1, false},
      // Rows come in match order; unmapped matches do not use up the limit.
      {R"({"k":1,"k":{"x":2},"m":[3]})", "$..x", 10, {}, 1, true},
      {R"({"k":1,"k":[2,3],"m":[4]})", "$..[0]", 1, {6}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "  " + c.expr);
    QueryRun r = query(c.text, c.expr, c.limit);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.ids, c.ids);
    EXPECT_EQ(r.total, c.total);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

TEST(Query, DescendantsInEvaluatorOrder) {
  QueryRun r = query(kExample, "$..*");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.total, 4u);
  Ids sorted = r.ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Ids{1, 2, 3, 4}));
  // RFC 9535: the children of a node come before the children of its children.
  EXPECT_EQ(r.ids, (Ids{1, 4, 2, 3}));
}

TEST(Query, RowIsTheTreeRow) {
  TreeIndex tree = parse_ok(kExample);
  auto value = parse_value_for_query(kExample);
  ASSERT_TRUE(value);
  auto r = run_jsonpath(tree, kExample, value->root(), "$.a", 5);
  ASSERT_TRUE(r);
  const auto& rows = r->rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], node_row(tree, kExample, 1));
}

TEST(Query, InvalidExpressions) {
  for (const char* expr : {"", "$.", " $", "$ ", "$[", "a"}) {
    QueryRun r = query(kExample, expr);
    EXPECT_EQ(r.error.rfind("invalid JSONPath: ", 0), 0u) << "[" << expr << "] " << r.error;
    EXPECT_GT(r.error.size(), std::string("invalid JSONPath: ").size());
  }
}

TEST(Query, ValueReaderLimitsAndErrors) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string ok127 = nested(127), bad128 = nested(128);
  EXPECT_TRUE(parse_document(ok127).ok());
  EXPECT_TRUE(parse_document(bad128).ok());
  EXPECT_TRUE(parse_value_for_query(ok127).ok());
  auto deep = parse_value_for_query(bad128);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "could not parse document for query: recursion limit exceeded at line 1 column 128");

  const std::string escape = R"(["a\qb"])";
  EXPECT_TRUE(parse_document(escape).ok());
  auto bad = parse_value_for_query(escape);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("could not parse document for query: invalid escape at line 1 column ", 0), 0u)
      << bad.error();

  auto two = parse_value_for_query("{}\n{}\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "could not parse document for query: trailing characters at line 2 column 1");
}

TEST(Query, ValueKeepsNumberTextAndOrder) {
  const std::string text = R"({"b":1.0,"a":-0,"b":1e0})";
  auto v = parse_value_for_query(text, true);
  ASSERT_TRUE(v);
  EXPECT_EQ(tjson::to_compact(v->root()), R"({"b":1e0,"a":-0})");
}

// The resolver must agree with resolve_pointer on every pointer, also in
// containers large enough to get look-up tables, with repeated, escaped and
// non-UTF-8 names.
TEST(Query, ResolverAgreesWithResolvePointer) {
  std::string text = "{\"big\":[";
  for (int i = 0; i < 100; ++i) text += (i ? "," : "") + std::string(i % 7 == 0 ? "[1,{\"z\":2}]" : "0");
  text += "],\"obj\":{";
  for (int i = 0; i < 60; ++i) text += (i ? ",\"" : "\"") + std::string("n") + std::to_string(i % 40) + "\":" + std::to_string(i);
  text += ",\"a\\u002fb\":1,\"a/b\":2,\"~0\":3,\"\xff\":4,\"\\ud800\":5,\"\":6},\"small\":{\"x\":{\"y\":[7]}}}";
  TreeIndex tree = parse_ok(text);
  PointerResolver resolver(tree, text);
  auto split = [](std::string_view pointer) {
    std::vector<std::string> pieces;
    std::size_t pos = pointer.find('/');
    while (pos != std::string_view::npos) {
      std::size_t next = pointer.find('/', pos + 1);
      std::string piece(pointer.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
      for (std::size_t k = 0; (k = piece.find("~1", k)) != std::string::npos; ++k) piece.replace(k, 2, "/");
      for (std::size_t k = 0; (k = piece.find("~0", k)) != std::string::npos; ++k) piece.replace(k, 2, "~");
      pieces.push_back(piece);
      pos = next;
    }
    return pieces;
  };
  std::vector<std::string> pointers = {"/big/+7", "/big/007", "/big/-", "/big/", "/big/100", "/big/99999999999999999999",
                                       "/obj/n3", "/obj/nope", "/small/x/y/0/q", "/obj/", "/obj/~0"};
  for (std::uint32_t id = 0; id < tree.nodes.size(); ++id) pointers.push_back(node_paths(tree.nodes, text, id).pointer);
  for (const std::string& p : pointers) {
    std::vector<std::string> owned = split(p);
    std::vector<std::string_view> pieces(owned.begin(), owned.end());
    EXPECT_EQ(resolver.resolve(pieces), resolve_pointer(tree.nodes, text, p)) << p;
  }
}

// Elements of a large array looked up in any order: forwards a step at a
// time, far ahead, backwards and at random, in arrays whose elements differ
// widely in size (a search that guesses from sizes must still find them).
TEST(Query, ResolverFindsArrayElementsInAnyOrder) {
  std::string text = "[";
  std::uint64_t x = 12345;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  const int count = 3000;
  for (int i = 0; i < count; ++i) {
    if (i) text += ',';
    const auto shape = next() % 10;
    if (i == 1500 || shape == 0) {
      // A big element: many nested nodes.
      text += "[";
      const auto n = i == 1500 ? 20000 : next() % 200;
      for (std::uint64_t k = 0; k < n; ++k) text += (k ? "," : "") + std::string("{\"k\":[1]}");
      text += "]";
    } else if (shape < 5) {
      text += std::to_string(i);
    } else {
      text += "{\"id\":" + std::to_string(i) + ",\"v\":[" + std::to_string(i) + "]}";
    }
  }
  text += "]";
  TreeIndex tree = parse_ok(text);
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < count; ++i) order.push_back(i);         // forwards
  for (std::uint32_t i = count; i-- > 0;) order.push_back(i);           // backwards
  for (std::uint32_t i = 0; i < count; i += 97) order.push_back(i);     // far ahead
  for (int k = 0; k < 3000; ++k) order.push_back(static_cast<std::uint32_t>(next() % count));  // anywhere
  order.push_back(count);  // past the end
  PointerResolver resolver(tree, text);
  for (std::uint32_t i : order) {
    const std::string index = std::to_string(i);
    EXPECT_EQ(resolver.step(0, index), resolve_pointer(tree.nodes, text, "/" + index)) << i;
    // Inside the element too, as a diff's pointers go.
    const std::vector<std::string_view> pieces = {index, "v", "0"};
    EXPECT_EQ(resolver.resolve(pieces), resolve_pointer(tree.nodes, text, "/" + index + "/v/0")) << i;
  }
}

TEST(Query, RowsAreTheMatchesResolvedInOrder) {
  // Each match's pointer resolved on its own, against what run_jsonpath
  // gathers as the matches stream by (repeated names make some paths
  // unresolvable: those give no row but count).
  const std::string text =
      R"({"k":1,"k":{"x":[2,{"y":3}]},"a/b~c":{"k":[4,5]},"list":[{"k":6},{"k":{"x":7}},[8,[9,{"k":10}]]],"e\u0301":{"k":11}})";
  TreeIndex tree = parse_ok(text);
  auto value = parse_value_for_query(text, true);
  const tjson::Value& root = value->root();
  for (const char* expr : {"$..*", "$..k", "$..k..*", "$..[0,0,1]", "$..*[*,*]", "$.k.x[*]", "$..[?@.k]", "$"}) {
    const jsonpath::NodeList all = jsonpath::evaluate(*jsonpath::parse(expr), root);
    for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{50000}}) {
      Ids expected;
      for (std::size_t i = 0; i < all.size() && expected.size() < limit; ++i) {
        std::string pointer;
        all.append_pointer(i, pointer);
        if (auto id = resolve_pointer(tree.nodes, text, pointer)) expected.push_back(*id);
      }
      const QueryRun got = query(text, expr, limit);
      EXPECT_EQ(got.ids, expected) << expr << " limit " << limit;
      EXPECT_EQ(got.total, all.size()) << expr;
      EXPECT_EQ(got.truncated, got.total > expected.size()) << expr;
    }
  }
}

TEST(Query, WalkStepsFindTheNodesThePointersName) {
  // The mapper steps from one child to the next without a look-up; every
  // match must still be the node its pointer names, in any order a query
  // visits children in (backwards, by names in another order, twice).
  std::string wide = "{";  // past the size at which objects and arrays get tables
  for (int i = 0; i < 40; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":[" + std::to_string(i) + ",{}]";
  wide += ",\"list\":[";
  for (int i = 0; i < 70; ++i) wide += (i ? "," : "") + std::string(i % 3 ? "[1,[2]]" : "{\"a\":3}");
  wide += "]}";
  struct Doc {
    std::string text;
    bool unique;  // no object repeats a member name
  };
  const Doc docs[] = {
      {R"({"b":{"x":1,"y":[]},"a":[[],{},[0,{"c":2}]],"a\u0062":{"\"":3,"~/":4},"é":5})", true},
      {R"([[1,2],[],{"a":{}},[[[3]]],"s",{"k":[{"k":0},{"j":1}]}])", true},
      {wide, true},
      {R"({"k":1,"j":2,"k":{"x":[2,{"y":3}]},"l":{"k":4,"m":5,"k":6},"j":[7]})", false},
  };
  const char* exprs[] = {"$..*", "$..[*]", "$.*.*", "$['b','a','b']", "$['a','b']", "$[1,0,1]", "$[::-1]",
                         "$..[::-1]", "$..[0,1]", "$..['k','j','m']", "$..['j','k']", "$..[-1]", "$..[?@.k]",
                         "$.list[1:9:2]", "$..['a','x','y','ab','\"','~/','é']", "$..*[*]"};
  for (const Doc& d : docs) {
    TreeIndex tree = parse_ok(d.text);
    auto value = parse_value_for_query(d.text, true);
    ASSERT_TRUE(value) << d.text;
    ASSERT_EQ(value->repeated_names(), !d.unique) << d.text;
    for (const char* expr : exprs) {
      const jsonpath::NodeList all = jsonpath::evaluate(*jsonpath::parse(expr), value->root());
      Ids expected;
      for (std::size_t i = 0; i < all.size(); ++i) {
        std::string pointer;
        all.append_pointer(i, pointer);
        if (auto id = resolve_pointer(tree.nodes, d.text, pointer)) expected.push_back(*id);
      }
      for (MemberNames names : {MemberNames::MayRepeat, MemberNames::Unique}) {
        if (names == MemberNames::Unique && !d.unique) continue;
        auto got = match_jsonpath(tree, d.text, value->root(), expr, 50000, kPatternTimeBudget,
                                  MatchTotal::Counted, names);
        ASSERT_TRUE(got) << expr;
        EXPECT_EQ(got->ids, expected) << expr << " in " << d.text << (names == MemberNames::Unique ? " (unique)" : "");
      }
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define QUERY_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUERY_TEST_ASAN 1
#endif
#endif

namespace {

// Runs `body` in a forked child whose address space is capped at `cap_mb`
// and answers what it wrote, or how it ended. Under AddressSanitizer (which
// reserves terabytes of address space up front) the cap is left out.
std::string in_capped_child(std::size_t cap_mb, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
#if !defined(QUERY_TEST_ASAN)
    const rlimit lim{cap_mb << 20, cap_mb << 20};
    setrlimit(RLIMIT_AS, &lim);
#else
    (void)cap_mb;
#endif
    std::string out;
    try {
      out = body();
    } catch (const std::bad_alloc&) {
      out = "std::bad_alloc";
    }
    const ssize_t n = write(fds[1], out.data(), out.size());
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return out;
}

}  // namespace

TEST(Query, HostileQueriesAnswerInBoundedMemory) {
  // Queries whose matches would need gigabytes if they were all kept: under
  // a 512 MB address-space cap each one answers its exact count with the
  // rows the limit allows.
  auto nested_arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  auto unions = [](int n) {
    std::string q = "$";
    for (int i = 0; i < n; ++i) q += "[*,*]";
    return q;
  };
  std::string objects; // 1.9 KB: 70 nested objects
  for (int i = 0; i < 70; ++i) objects += R"({"k":[0,1,2],"s":"x","n":)";
  objects += "null" + std::string(70, '}');
  struct Case {
    std::string text, expr;
    std::uint64_t limit, total;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {nested_arrays(40), unions(26), 50000, std::uint64_t{1} << 26, 50000},
      {nested_arrays(40), unions(26), 1000000, std::uint64_t{1} << 26, 1000000},
      {nested_arrays(41), unions(40), 50000, std::uint64_t{1} << 40, 50000},
      // The count the previous evaluator reached by listing every match.
      {objects, "$..*..*..*..*..*", 50000, 75368769, 50000},
      {nested_arrays(100), "$..*..*..*..*..*", 50000, 71523144, 50000},  // C(99, 5)
      {"[" + nested_arrays(100) + "]", "$[?count(@..*..*..*..*..*) > 0]", 50000, 1, 1},
      // The value holds the last "k", the tree's first "k" is a number: no
      // match below it has a node, so they are counted, not listed.
      {R"({"k":1,"k":)" + nested_arrays(41) + "}", "$.k" + unions(40).substr(1), 50000,
       std::uint64_t{1} << 40, 0},
      {R"({"k":1,"k":[[1,2]],"z":[[3,4]]})", "$.*[*][*]", 50000, 4, 2},
  };
  for (const Case& c : cases) {
    const std::string got = in_capped_child(512, [&] {
      const QueryRun r = query(c.text, c.expr, c.limit);
      if (!r.error.empty()) return r.error;
      return std::to_string(r.total) + " matches, " + std::to_string(r.ids.size()) + " rows" +
             (r.truncated ? ", truncated" : "");
    });
    const std::string want = std::to_string(c.total) + " matches, " + std::to_string(c.rows) + " rows" +
                             (c.total > c.rows ? ", truncated" : "");
    EXPECT_EQ(got, want) << c.expr;
  }
}

TEST(Query, RunawayRegularExpressionFailsTheQuery) {
  const QueryRun r = query("[\"" + std::string(60, 'x') + "\"]", "$[?search(@, '(x+x+)+[yz]')]");
  EXPECT_NE(r.error.find("too much backtracking"), std::string::npos) << r.error;
}
