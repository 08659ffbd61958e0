// Parser and evaluator over a small fixed document: no crash, no hang (the
// work per query is bounded), every node's path leads back to that node, and
// a sink that stops early gets the first nodes of the list and the same
// count (the rest counted, not listed).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/ast.hpp"
#include "jsonpath/jsonpath.hpp"

namespace {

const tjson::JsonValue& document() {
  static const tjson::JsonValue doc = [] {
    auto r = tjson::read(R"({"a":[1,2.5,"x",null,true,{"b":"c","d":[]}],"e":{"f":{"g":-0}},
      "é":"ünï","k~/":[[],[[1e2]]],"n":[3,-1,0,10,"10",false],"s":"a\nb","":{"'":"\\"}})");
    return std::move(r).value();
  }();
  return doc;
}

const tjson::Value* follow(const tjson::Value& root, const std::vector<jsonpath::PathElement>& path) {
  const tjson::Value* v = &root;
  for (const auto& step : path) {
    if (step.is_index) {
      if (v->kind != tjson::Kind::Array || step.index >= v->size) return nullptr;
      v = &v->array()[step.index];
    } else {
      if (v->kind != tjson::Kind::Object) return nullptr;
      v = v->find(step.name);
      if (!v) return nullptr;
    }
  }
  return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = jsonpath::parse(text);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  const tjson::Value& root = document().root();
  jsonpath::NodeList nodes;
  if (!jsonpath::detail::evaluate_bounded(*parsed, root, 200000, nodes)) {
    return 0;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (follow(root, nodes.path(i)) != &nodes.value(i)) std::abort();
    const std::string p = nodes.normalized_path(i);
    if (p.empty() || p[0] != '$') std::abort();
  }
  struct Prefix : jsonpath::MatchSink {
    Prefix(const jsonpath::NodeList& all, std::size_t keep) : all(all), keep(keep) {}
    bool match(const tjson::Value& v, std::span<const jsonpath::PathElement> path) override {
      if (seen >= keep || seen >= all.size() || &v != &all.value(seen)) std::abort();
      const auto expected = all.path(seen);
      if (!std::equal(path.begin(), path.end(), expected.begin(), expected.end())) std::abort();
      return ++seen < keep;
    }
    const jsonpath::NodeList& all;
    std::size_t keep;
    std::size_t seen = 0;
  } prefix(nodes, nodes.size() / 2 + 1);
  std::uint64_t total = 0;
  if (jsonpath::detail::evaluate_bounded(*parsed, root, 200000, prefix, total) &&
      total != nodes.size()) {
    std::abort();
  }
  return 0;
}
