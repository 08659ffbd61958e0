// The diff command's line look-up agrees with the node table's own pointer
// resolution, also where it takes its child tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/diffjsonl.hpp"
#include "brindle/index.hpp"
#include "brindle/parse.hpp"

namespace {

std::string big_document() {
  std::string s = "{\"list\":[";
  for (int i = 0; i < 80; ++i) {
    if (i) s += ',';
    s += i % 3 ? "{\"v\":[1,2]}" : "7";
  }
  s += "],\"flat\":[";
  for (int i = 0; i < 50; ++i) {
    if (i) s += ",\n";
    s += std::to_string(i);
  }
  s += "],\"obj\":{";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    s.append("\"k").append(n).append("\":{\"x\":").append(n).append("},\n");
  }
  s += R"("a/b":1,"m~n":2,"\u0041":3,"":4,"k3":"again","~1":5,"é":6})";
  s += ",\"small\":{\"k\":1,\"k\":2}}";
  return s;
}

TEST(PointerLines, AgreesWithResolvePointer) {
  for (const std::string& text : {big_document(), std::string("[[],[[1]],{}]"), std::string("5")}) {
    auto parsed = brindle::parse_document(text);
    ASSERT_TRUE(parsed.ok());
    const auto& tree = parsed.value();
    // Besides valid pointers these include ones that must not resolve: a leading "+" or zero, an
    // index at or past the end, a non-numeric index, an empty last token, an out-of-range number,
    // steps into a scalar, and a text without a leading slash.
    std::vector<std::string> pointers = {"", "/", "/list/+5", "/list/05", "/list/80", "/list/x", "/flat/49",
                                         "/flat/50", "/obj/k3", "/obj/A", "/obj/a~1b", "/obj/m~0n", "/obj/~01",
                                         "/obj/", "/obj/k39/x", "/obj/k39/x/y", "/small/k", "/0/0", "/1/0/0",
                                         "/99999999999999999999999", "nosl"};
    // Adds each node's own pointer, so every node of every text is checked too.
    for (std::uint32_t id = 0; id < tree.nodes.size(); ++id)
      pointers.push_back(brindle::node_paths(tree.nodes, text, id).pointer);
    backend::diffjsonl::PointerLines lines(tree, text);
    for (const std::string& p : pointers) {
      auto want = brindle::resolve_pointer(tree.nodes, text, p);
      EXPECT_EQ(lines.resolve(p), want) << p;
      // The line must be the node table's line for the node that resolve_pointer finds, or null
      // exactly when nothing resolves.
      EXPECT_EQ(lines.line(p), want ? std::optional<std::uint32_t>(brindle::line_of(tree, *want)) : std::nullopt) << p;
    }
  }
}

}  // namespace
