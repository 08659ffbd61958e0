// The storage of the node table: growth past the heap into huge-page
// mappings, memory asked of the thread's guard step by step, memory reused.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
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

namespace {

// Minor page faults of the calling thread so far: first touches of memory.
long thread_page_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

}  // namespace

TEST(Storage, RepeatedParsesTakeNoFreshPages) {
  // Documents as API answers are (about 25 to 130 KB of pretty text, 1,500
  // to 8,000 values) and one of a few MB, each parsed again and again by
  // fresh calls, as a user opens files one after another. Between the parses
  // the allocator gives back all the free memory it may (as glibc does with
  // the top of its heap whenever enough is free there): a table must still
  // be built in storage the process already has, not in fresh pages.
  for (std::size_t count : {300, 1'000, 1'600, 60'000}) {
    const std::string text = records(count);
    SCOPED_TRACE(text.size());
    for (int warm = 0; warm < 2; ++warm) ASSERT_TRUE(parse_document(text).ok());
    std::size_t table = 0;
    long faults = 0;
    constexpr int kParses = 8;
    for (int i = 0; i < kParses; ++i) {
      malloc_trim(0);
      const long before = thread_page_faults();
      ParseResult r = parse_document(text);
      faults += thread_page_faults() - before;
      ASSERT_TRUE(r.ok());
      table = r.value().nodes.size() * sizeof(NodeRecord) + r.value().line_starts.size() * 4;
    }
    // A table in fresh memory takes a fault per page at least: one per
    // 2 MiB where the system gives huge pages, one per 4 KiB elsewhere.
    const long fresh = kParses * static_cast<long>(std::max<std::size_t>(1, table >> 21));
    EXPECT_LT(faults, fresh / 2) << faults << " faults in " << kParses << " parses of a " << table << "-byte table";
  }
}

namespace {

// Whether every byte of [p, p + bytes) lies in mappings advised for huge
// pages ("hg" among the VmFlags of /proc/self/smaps).
bool advised_for_huge_pages(const void* p, std::size_t bytes) {
  const auto lo = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t covered = lo;  // advised from lo up to here
  std::ifstream in("/proc/self/smaps");
  std::string line;
  std::uintptr_t start = 0, end = 0;
  while (std::getline(in, line)) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
      start = a;
      end = b;
    } else if (line.rfind("VmFlags:", 0) == 0 && start <= covered && covered < end &&
               (line + " ").find(" hg ") != std::string::npos) {
      covered = end;
    }
  }
  return covered >= lo + bytes;
}

}  // namespace

TEST(Storage, BigListsLieOnAlignedMappingsAdvisedForHugePages) {
  // A table walked at random pays a translation miss per record where its
  // pages are small: whichever way a big list came by its memory, it starts
  // on a huge-page boundary and all the address space it holds is advised.
  struct stat st{};
  if (::stat("/sys/kernel/mm/transparent_hugepage", &st) != 0) GTEST_SKIP() << "no transparent huge pages";
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::string text = records(130'000);
  auto check = [&](const char* route, const auto& list) {
    SCOPED_TRACE(route);
    ASSERT_GE(list.size() * sizeof(list[0]), detail::RawBuffer::kMapThreshold);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % kHuge, 0u);
    EXPECT_TRUE(advised_for_huge_pages(list.data(), list.held_bytes()));
  };
  {
    PodList<std::uint64_t> grown;  // from the heap through several moves
    for (std::uint64_t i = 0; i < 6'000'000; ++i) grown.push_back(i);
    check("grown one by one", grown);
    PodList<std::uint64_t> copy = grown;
    check("copied", copy);
  }
  {
    PodList<std::uint64_t> past;  // an estimate too low, then filled past it
    past.expect(1'000'000);
    std::uint64_t* d = past.extend(0, 64);
    std::size_t n = 0;
    while (n < 5'000'000) {
      if (n == past.capacity()) d = past.extend(n, 4096);
      d[n] = n;
      ++n;
    }
    past.resize_uninitialized(n);
    check("past its estimate", past);
    past.resize_uninitialized(500'000);
    past.trim();
    check("trimmed", past);
  }
  ParseResult parsed = parse_document(text);
  ASSERT_TRUE(parsed.ok());
  TreeIndex tree = std::move(parsed).value();
  check("parsed nodes", tree.nodes);
  check("parsed line starts", tree.line_starts);
  tree.nodes.recycle();
  tree.line_starts.recycle();
  ASSERT_TRUE(parse_document_into(records(100'000), tree).ok());
  check("reparsed into recycled nodes", tree.nodes);
}

TEST(Storage, TheEstimateCountsEveryValueAndLineOfAShortText) {
  // A text of up to 16 KiB is counted whole: commas and opening brackets
  // for values, LFs for lines, then an eighth more and a few thousand. The
  // lengths cross the 16- and 32-byte steps and the 4,080- and 8,160-byte
  // tallies of the count; closing brackets are not counted. A longer text
  // is sampled: on uniform text the estimate stays within 1 % of the count.
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 4'079, 4'080, 4'081, 8'159, 8'160, 8'161, 8'191, 16'384,
                        40'000, 65'536, 1'000'000}) {
    std::string text;
    std::size_t values = 0, lfs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = ",[{\n a:]}"[(i * 7 + i / 3) % 10];
      text += c;
      values += c == ',' || c == '[' || c == '{';
      lfs += c == '\n';
    }
    const detail::TableEstimate e = detail::estimate_table(text);
    const auto expected = [](std::size_t count) {
      return static_cast<std::size_t>(static_cast<double>(count) * 1.125) + 4096;
    };
    if (n <= 16'384) {
      EXPECT_EQ(e.nodes, expected(values)) << n;
      EXPECT_EQ(e.lines, expected(lfs)) << n;
    } else {
      EXPECT_NEAR(static_cast<double>(e.nodes), static_cast<double>(expected(values)),
                  0.01 * static_cast<double>(expected(values))) << n;
      EXPECT_NEAR(static_cast<double>(e.lines), static_cast<double>(expected(lfs)),
                  0.01 * static_cast<double>(expected(lfs))) << n;
    }
  }
}
