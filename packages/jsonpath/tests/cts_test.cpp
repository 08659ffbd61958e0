// The RFC 9535 compliance suite, read from the shared conformance folder next
// to the checkout. One test: every case, with passed and failed counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "jsonpath/jsonpath.hpp"

namespace {

// Numbers are compared by their text, so 1 and 1.0 differ here; objects must have the same size,
// and each member of a is looked up by name in b, so member order does not matter.
bool same_value(const tjson::Value& a, const tjson::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case tjson::Kind::Null: return true;
    case tjson::Kind::Bool: return a.boolean == b.boolean;
    case tjson::Kind::Number:
    case tjson::Kind::String: return a.text() == b.text();
    case tjson::Kind::Array:
      if (a.size != b.size) return false;
      for (std::size_t i = 0; i < a.size; ++i) {
        if (!same_value(a.array()[i], b.array()[i])) return false;
      }
      return true;
    case tjson::Kind::Object:
      if (a.size != b.size) return false;
      for (const tjson::Member& m : a.object()) {
        const tjson::Value* o = b.find(m.name);
        if (!o || !same_value(m.value, *o)) return false;
      }
      return true;
  }
  return false;
}

// The nodelist must match the expected values and normalized paths element by element, in order,
// with all three lengths equal.
bool matches(const jsonpath::NodeList& got, const tjson::Value& values, const tjson::Value& paths) {
  if (got.size() != values.size || got.size() != paths.size) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same_value(got.value(i), values.array()[i])) return false;
    if (got.normalized_path(i) != paths.array()[i].text()) return false;
  }
  return true;
}

std::string describe(const jsonpath::NodeList& got) {
  std::string out = "[";
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i) out += ", ";
    out += got.normalized_path(i) + " = " + tjson::to_compact(got.value(i));
  }
  return out + "]";
}

TEST(JsonPathCompliance, AllCases) {
  // TESSARY_CONFORMANCE_DIR names the shared conformance folder where it is
  // not beside the checkout (a worktree elsewhere).
  const char* src = std::getenv("TESSARY_SOURCE_DIR");
  const char* dir = std::getenv("TESSARY_CONFORMANCE_DIR");
  // Uses TESSARY_CONFORMANCE_DIR when it is set and non-empty; otherwise it uses
  // ../shared/conformance relative to TESSARY_SOURCE_DIR, or relative to the working directory
  // when that is unset.
  const std::filesystem::path file =
      (dir && *dir ? std::filesystem::path(dir)
                   : std::filesystem::path(src ? src : ".") / ".." / "shared" / "conformance") /
      "jsonpath-cts" / "cts.json";
  // A missing suite skips the test instead of failing it.
  if (!std::filesystem::exists(file)) {
    GTEST_SKIP() << "compliance suite not found at " << file.string()
                 << " (the shared conformance folder sits beside the checkout)";
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  auto read = tjson::read(text);
  ASSERT_TRUE(read.ok())
      << read.error().located_message();
  const tjson::Value* tests = read.value().root().find("tests");
  ASSERT_NE(tests, nullptr);

  std::size_t passed = 0, failed = 0;
  for (const tjson::Value& t : tests->array()) {
    const std::string name(t.find("name")->text());
    const std::string selector(t.find("selector")->text());
    auto parsed = jsonpath::parse(selector);
    const tjson::Value* invalid = t.find("invalid_selector");
    std::string problem;
    // An invalid selector passes only when it is refused and the refusal carries a non-empty
    // message.
    if (invalid && invalid->boolean) {
      if (!parsed) {
        if (parsed.error().empty()) problem = "refused without a description";
      } else {
        problem = "accepted an invalid selector";
      }
    } else if (!parsed) {
      problem = "refused a valid selector: " + parsed.error();
    } else {
      const auto nodes = jsonpath::evaluate(*parsed, *t.find("document"));
      bool ok = false;
      // "result" gives one expected nodelist; otherwise "results" lists alternatives (with
      // matching "results_paths"), and matching any one of them passes.
      if (const tjson::Value* result = t.find("result")) {
        ok = matches(nodes, *result, *t.find("result_paths"));
      } else {
        const tjson::Value* results = t.find("results");
        const tjson::Value* paths = t.find("results_paths");
        for (std::size_t k = 0; k < results->size && !ok; ++k) {
          ok = matches(nodes, results->array()[k], paths->array()[k]);
        }
      }
      if (!ok) problem = "wrong nodelist " + describe(nodes);
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      // Each failing case is reported on its own while the loop carries on, so one run gives the
      // full passed and failed totals.
      ADD_FAILURE() << name << " | " << selector << " | " << problem;
    }
  }
  std::cout << "JSONPath compliance suite: " << passed << " passed, " << failed << " failed of "
            << (passed + failed) << "\n";
  EXPECT_EQ(failed, 0u);
}

} // namespace
