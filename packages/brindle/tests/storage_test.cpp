// The storage of the node table: growth past the heap into huge-page
// mappings, memory asked of the thread's guard step by step, memory reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "brindle/parse.hpp"

using namespace brindle;

namespace {

// Records what it is asked for; refuses once `limit` bytes were granted.
struct CountingGuard final : detail::MemoryGuard {
  std::size_t limit = SIZE_MAX;
  std::size_t granted = 0;
  std::vector<std::size_t> asks;
  bool allow(std::size_t bytes) override {
    asks.push_back(bytes);
    if (bytes > limit - granted) return false;
    granted += bytes;
    return true;
  }
};

// Pretty records, one value per line: 8 MiB of text, a table of about 20 MB.
std::string records(std::size_t count) {
  std::string t = "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) t += ",\n";
    t += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"tags\": [\n      \"a\",\n      null\n    ]\n  }";
  }
  return t + "\n]\n";
}

}  // namespace

TEST(Storage, BigTablesAskTheGuardInBoundedSteps) {
  const std::string text = records(130'000);
  ParseResult plain = parse_document(text);
  ASSERT_TRUE(plain.ok());
  const TreeIndex& want = plain.value();

  CountingGuard guard;
  {
    detail::ScopedMemoryGuard scope(guard);
    ParseResult guarded = parse_document(text);
    ASSERT_TRUE(guarded.ok());
    EXPECT_TRUE(guarded.value().nodes == want.nodes);
    EXPECT_TRUE(guarded.value().line_starts == want.line_starts);
  }
  // Everything past the heap was asked for, and never more than a step
  // (64 MiB and the pages it is rounded to) at a time.
  const std::size_t table = want.nodes.size() * sizeof(NodeRecord) + want.line_starts.size() * 4;
  EXPECT_GE(guard.granted + 2 * detail::RawBuffer::kMapThreshold, table);
  for (std::size_t ask : guard.asks) EXPECT_LE(ask, std::size_t{66} << 20);

  // Refused half way: the parse and the line index fail for want of memory.
  for (std::size_t limit : {std::size_t{0}, table / 2}) {
    CountingGuard stingy;
    stingy.limit = limit;
    detail::ScopedMemoryGuard scope(stingy);
    EXPECT_THROW((void)parse_document(text), std::bad_alloc) << limit;
    if (limit == 0) {
      EXPECT_THROW(line_starts(text), std::bad_alloc);
    }
  }
  // Without a guard nothing is asked.
  EXPECT_TRUE(parse_document(text).ok());
}

TEST(Storage, ListsKeepTheirContentsAcrossGrowthTrimAndReuse) {
  // Past the heap into a mapping, past the address space held ahead, then
  // trimmed; a recycled list's memory serves a new parse unchanged.
  PodList<std::uint32_t> list;
  for (std::uint32_t i = 0; i < 3'000'000; ++i) list.push_back(i * 7);
  list.expect(8'000'000);
  list.resize_uninitialized(5'000'000);
  for (std::uint32_t i = 3'000'000; i < 5'000'000; ++i) list[i] = i * 7;
  list.resize_uninitialized(1'000'000);
  list.trim();
  bool same = true;
  for (std::uint32_t i = 0; i < 1'000'000; ++i) same = same && list[i] == i * 7;
  EXPECT_TRUE(same);
  EXPECT_GE(list.held_bytes(), std::size_t{32'000'000});

  const std::string first = records(60'000), second = records(40'000) + " ";
  ParseResult a = parse_document(first);
  ASSERT_TRUE(a.ok());
  TreeIndex tree = std::move(a).value();
  const void* memory = tree.nodes.data();
  tree.nodes.recycle();
  tree.line_starts.recycle();
  EXPECT_EQ(tree.nodes.size(), 0u);
  ASSERT_TRUE(parse_document_into(second, tree).ok());
  EXPECT_EQ(tree.nodes.data(), memory);
  ParseResult b = parse_document(second);
  EXPECT_TRUE(tree.nodes == b.value().nodes);
  EXPECT_TRUE(tree.line_starts == b.value().line_starts);
}
