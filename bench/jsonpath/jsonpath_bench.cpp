// Prints, for a generated document of about 64 MB: the value build time, the
// time of each query, jq's time for the same selection on the same file, and
// the ratio jq / ours (build + query). Run: jsonpath_bench [size_mb] [dir]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "jsonpath/jsonpath.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since t0 on the steady clock, as a double with sub-millisecond precision.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Deterministic catalogue: {"items":[{"id":..,"name":..,"price":..,"tags":[..],
// "meta":{"id":..,"owner":{"id":..,"name":..}}}, ...]}
std::string generate(std::size_t target_bytes) {
  std::string out;
  out.reserve(target_bytes + 4096);
  out += "{\"items\":[";
  // Shift-and-xor state with a nonzero seed; a zero state would stay zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint64_t i = 0; out.size() < target_bytes; ++i) {
    if (i) out += ",\n";
    // Each record takes one draw and slices its bits: r % 100 and (r >> 8) % 100 form the price,
    // bit 20 the stock flag, and bits from 24, 32 and 40 the two tags and the owner id.
    const std::uint64_t r = next();
    char price[32];
    std::snprintf(price, sizeof price, "%llu.%02llu", static_cast<unsigned long long>(r % 100),
                  static_cast<unsigned long long>((r >> 8) % 100));
    // Every name embeds escaped quotes, and every record holds three id members (item, meta,
    // owner), which is what $..id counts.
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item \\\"" + std::to_string(r % 100000) +
           "\\\" of the catalogue\",\"price\":" + price + ",\"in_stock\":" +
           ((r >> 20) & 1 ? "true" : "false") + ",\"tags\":[\"t" + std::to_string((r >> 24) % 50) +
           "\",\"t" + std::to_string((r >> 32) % 50) + "\"],\"meta\":{\"id\":\"m-" +
           std::to_string(i) + "\",\"owner\":{\"id\":" + std::to_string((r >> 40) % 5000) +
           ",\"name\":\"owner name\"},\"notes\":null}}";
  }
  out += "]}\n";
  return out;
}

struct JqRun {
  double ms = -1;
  std::string output;
};

JqRun run_jq(const std::string& filter, const std::string& file) {
  JqRun r;
  // The filter and path are wrapped in single quotes for the shell, and stderr is merged in, so on
  // failure output holds jq's message.
  const std::string cmd = "jq -c '" + filter + "' '" + file + "' 2>&1";
  // The time includes starting the jq process and jq's own read of the file.
  const auto t0 = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) r.output += buf;
  const int status = pclose(p);
  r.ms = ms_since(t0);
  // A nonzero exit marks failure with ms = -1, which main reports together with the captured
  // output.
  if (status != 0) r.ms = -1;
  // Strips trailing line ends so the single count jq prints compares equal to std::to_string of
  // our match count.
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
    r.output.pop_back();
  }
  return r;
}

} // namespace

int main(int argc, char** argv) {
  // Size in MiB, default 64; a non-numeric argument gives 0, which generates an empty items array.
  const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const std::filesystem::path file = dir / "tessary_jsonpath_bench.json";

  // The same text is kept in memory for our reads and written to disk for jq.
  const std::string text = generate(mb * 1024 * 1024);
  {
    std::ofstream f(file, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::printf("document: %.1f MB\n", static_cast<double>(text.size()) / (1024.0 * 1024.0));

  struct Case {
    const char* query;
    const char* jq;
  };
  // Each jq filter ends in length, so jq prints one number to set against our match count; for
  // $..id that is three per record.
  const Case cases[] = {
      {"$..id", "[..|objects|select(has(\"id\"))|.id]|length"},
      {"$.items[?@.price < 10]", "[.items[]|select(.price < 10)]|length"},
  };

  bool jq_available = std::system("jq --version >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    // Our side: value build from the text, then parse and evaluate.
    const auto t0 = Clock::now();
    // The value is rebuilt for each case, so each case measures its build time afresh.
    auto read = tjson::read(text);
    const double build_ms = ms_since(t0);
    if (!read) {
      std::printf("read failed: %s\n", read.error().located_message().c_str());
      return 1;
    }
    const auto& value = read.value();
    // The same build, numbers and plain strings pointing into the text.
    double borrowed_ms;
    {
      tjson::ReadOptions opt;
      opt.borrow_text = true;
      const auto tb = Clock::now();
      // The borrowed value is destroyed at the end of this block, after the timer was read, so its
      // release is not counted.
      auto borrowed = tjson::read(text, opt);
      borrowed_ms = ms_since(tb);
    }
    const auto t1 = Clock::now();
    auto parsed = jsonpath::parse(c.query);
    const auto nodes = jsonpath::evaluate(*parsed, value.root());
    const double query_ms = ms_since(t1);
    // Again, now that the value is warm in memory.
    double warm_ms = 1e300;
    for (int k = 0; k < 3; ++k) {
      const auto tw = Clock::now();
      const auto again = jsonpath::evaluate(*parsed, value.root());
      warm_ms = std::min(warm_ms, ms_since(tw));
      if (again.size() != nodes.size()) std::printf("  UNSTABLE RESULT\n");
    }
    // Streamed as run_query takes it: the first 50,000 matches handed over,
    // the rest counted.
    struct FirstRows : jsonpath::MatchSink {
      bool match(const tjson::Value& v, std::span<const jsonpath::PathElement>) override {
        rows.push_back(&v);
        // Returning false once 50,000 rows are held stops the hand-over; the count evaluate
        // returns is compared with nodes.size() below.
        return rows.size() < 50000;
      }
      std::vector<const tjson::Value*> rows;
    };
    double streamed_ms = 1e300;
    std::uint64_t streamed_total = 0;
    for (int k = 0; k < 3; ++k) {
      FirstRows sink;
      const auto ts = Clock::now();
      streamed_total = jsonpath::evaluate(*parsed, value.root(), sink);
      streamed_ms = std::min(streamed_ms, ms_since(ts));
    }
    if (streamed_total != nodes.size()) std::printf("  STREAMED COUNT DIFFERS\n");
    // Normalized paths are built on demand; time a full pass over them too.
    const auto t2 = Clock::now();
    std::size_t path_bytes = 0;
    // Builds each normalized path once and sums their lengths.
    for (std::size_t i = 0; i < nodes.size(); ++i) path_bytes += nodes.normalized_path(i).size();
    const double paths_ms = ms_since(t2);
    // Our figure pairs the cold build with the first query, as jq also reads and queries only
    // once.
    const double ours = build_ms + query_ms;

    std::printf("\nquery %s\n", c.query);
    std::printf("  value build        %8.1f ms  (value memory %.1f MB)\n", build_ms,
                static_cast<double>(value.memory_bytes()) / (1024.0 * 1024.0));
    std::printf("  value build, borrowing the text %6.1f ms\n", borrowed_ms);
    std::printf("  query              %8.1f ms  (%zu matches)\n", query_ms, nodes.size());
    std::printf("  query, repeated    %8.1f ms  (best of 3, every match listed)\n", warm_ms);
    std::printf("  query, streamed    %8.1f ms  (best of 3, 50,000 handed over, the rest counted)\n",
                streamed_ms);
    std::printf("  all paths          %8.1f ms  (%zu bytes)\n", paths_ms, path_bytes);
    std::printf("  ours build+query   %8.1f ms\n", ours);
    if (!jq_available) {
      std::printf("  jq                 not installed\n");
      continue;
    }
    const JqRun jq = run_jq(c.jq, file.string());
    if (jq.ms < 0) {
      std::printf("  jq                 failed: %s\n", jq.output.c_str());
      continue;
    }
    std::printf("  jq                 %8.1f ms  (%s matches%s)\n", jq.ms, jq.output.c_str(),
                jq.output == std::to_string(nodes.size()) ? "" : ", MISMATCH");
    // A value above 1 means jq took longer than our build plus query.
    std::printf("  jq / ours          %8.2fx\n", jq.ms / ours);
  }
  std::filesystem::remove(file);
  return 0;
}
