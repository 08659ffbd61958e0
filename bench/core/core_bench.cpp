// Parser and tree-window benchmarks. The parser runs on the same generated
// bytes as simdjson's DOM parser and nlohmann's parser in the same run; a
// summary with MB/s and time ratios is printed at the end.
//
// Equal terms: our tables are mapped with transparent huge pages, so the
// program re-executes itself with GLIBC_TUNABLES=glibc.malloc.hugetlb=1,
// which gives every malloc-based peer (simdjson's buffers, nlohmann's nodes)
// huge pages too (TESSARY_BENCH_SMALL_PAGES=1 keeps glibc's default). Every
// parser that can keep its storage runs twice: "fresh" (new storage per
// document, after one untimed parse whose memory went back to the system)
// and "reused" (storage kept across documents).
//
// TESSARY_BENCH_MB (default 256) sets the size of the large generated
// inputs; the look-alikes of twitter.json, citm_catalog.json, canada.json,
// mesh.json and numbers.json have those files' sizes and run in a loop.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "bench/generate.hpp"
#include "brindle/index.hpp"
#include "brindle/parse.hpp"

namespace {

struct Input {
  std::string text;
  simdjson::padded_string padded;
};

enum Kind { ApiPretty, ApiCompact, Deep, Flat, Twitter, Citm, Canada, Mesh, Numbers, KindCount };
const char* const kKindName[] = {"api_pretty", "api_compact", "deep", "flat", "twitter", "citm_catalog",
                                 "canada", "mesh", "numbers"};

// Inputs are made on first use and kept for the run.
const Input& input(Kind k) {
  static std::unique_ptr<Input> cache[KindCount];
  if (!cache[k]) {
    const std::size_t bytes = bench::size_from_env("TESSARY_BENCH_MB", 256);
    auto in = std::make_unique<Input>();
    switch (k) {
      case ApiPretty: in->text = bench::api_records_json({bytes, 1, true}); break;
      case ApiCompact: in->text = bench::api_records_json({bytes, 1, false}); break;
      case Deep: in->text = bench::deep_nesting_json(1'000'000, 1); break;
      case Flat: in->text = bench::flat_array_json(bytes / 2); break;
      // The sizes of the usual files.
      case Twitter: in->text = bench::twitter_like_json(631'515); break;
      case Citm: in->text = bench::citm_like_json(1'727'204); break;
      case Canada: in->text = bench::canada_like_json(2'251'051); break;
      case Mesh: in->text = bench::mesh_like_json(723'597); break;
      case Numbers: in->text = bench::numbers_like_json(150'124); break;
      default: break;
    }
    in->padded = simdjson::padded_string(in->text);
    cache[k] = std::move(in);
  }
  return *cache[k];
}

// The deep input needs a higher depth limit than simdjson's default; the
// others keep the default (a deeper limit costs simdjson memory per parser).
std::size_t max_depth(Kind k) { return k == Deep ? 2'000'000 : simdjson::DEFAULT_MAX_DEPTH; }

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_brindle(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  std::size_t nodes = 0;
  // One untimed parse first: the machine's first touch of never-used memory
  // is far slower than steady state and would dominate a single iteration.
  { brindle::ParseResult warm = brindle::parse_document(in.text); }
  for (auto _ : state) {
    brindle::ParseResult r = brindle::parse_document(in.text);
    auto* t = std::get_if<brindle::TreeIndex>(&r);
    if (!t) {
      state.SkipWithError(std::get<brindle::ParseError>(r).message.c_str());
      return;
    }
    nodes = t->nodes.size();
    benchmark::DoNotOptimize(t->nodes.data());
  }
  set_bytes(state, in.text);
  state.counters["nodes"] = static_cast<double>(nodes);
}

// The same table built into storage kept across documents.
void BM_brindle_reused(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  brindle::TreeIndex tree;
  if (brindle::parse_document_into(in.text, tree)) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    if (brindle::parse_document_into(in.text, tree)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  set_bytes(state, in.text);
  state.counters["nodes"] = static_cast<double>(tree.nodes.size());
}

// The two-pass structural parse building the same table (not what
// parse_document runs; shown to compare the two ways).
void BM_brindle_2pass(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  {
    brindle::TreeIndex warm;
    benchmark::DoNotOptimize(brindle::detail::parse_structural(in.text, warm));
  }
  for (auto _ : state) {
    brindle::TreeIndex tree;
    if (!brindle::detail::parse_structural(in.text, tree)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  set_bytes(state, in.text);
}

void BM_brindle_2pass_reused(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  brindle::TreeIndex tree;
  benchmark::DoNotOptimize(brindle::detail::parse_structural(in.text, tree));
  for (auto _ : state) {
    if (!brindle::detail::parse_structural(in.text, tree)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  set_bytes(state, in.text);
}

// simdjson with its parser reused across iterations (its intended use: the
// tape's memory is allocated once).
void BM_simdjson_dom(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  simdjson::dom::parser parser;
  if (parser.allocate(in.padded.size(), max_depth(k)) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson allocate failed");
    return;
  }
  {
    simdjson::dom::element warm;
    benchmark::DoNotOptimize(parser.parse(in.padded).get(warm));
  }
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(in.padded).get(doc);
    if (err) {
      state.SkipWithError(simdjson::error_message(err));
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, in.text);
}

// simdjson with a fresh parser per document, as a one-shot open would use it.
void BM_simdjson_dom_fresh(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  {
    simdjson::dom::parser warm_parser;
    simdjson::dom::element warm;
    if (warm_parser.allocate(in.padded.size(), max_depth(k)) == simdjson::SUCCESS)
      benchmark::DoNotOptimize(warm_parser.parse(in.padded).get(warm));
  }
  for (auto _ : state) {
    simdjson::dom::parser parser;
    if (parser.allocate(in.padded.size(), max_depth(k)) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson allocate failed");
      return;
    }
    simdjson::dom::element doc;
    auto err = parser.parse(in.padded).get(doc);
    if (err) {
      state.SkipWithError(simdjson::error_message(err));
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, in.text);
}

// nlohmann builds a new tree of allocated nodes each time: it has no reused
// form. One untimed parse first, as for the others.
void BM_nlohmann(benchmark::State& state, Kind k) {
  const Input& in = input(k);
  { benchmark::DoNotOptimize(nlohmann::json::parse(in.text)); }
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(in.text);
    benchmark::DoNotOptimize(j);
  }
  set_bytes(state, in.text);
}

// visible_window of 200 rows over a fully expanded tree.
struct ExpandedTree {
  std::string text;
  brindle::TreeIndex tree;
  brindle::ExpandedSet expanded;
};

const ExpandedTree& expanded_tree() {
  static std::unique_ptr<ExpandedTree> cache;
  if (!cache) {
    cache = std::make_unique<ExpandedTree>();
    // About 11 million nodes.
    cache->text = bench::api_records_json({176u << 20, 7, false});
    brindle::ParseResult r = brindle::parse_document(cache->text);
    cache->tree = std::move(std::get<brindle::TreeIndex>(r));
    const auto& nodes = cache->tree.nodes;
    for (std::uint32_t id = 0; id < nodes.size(); ++id)
      if (brindle::is_container(nodes[id].kind)) cache->expanded.insert(id);
  }
  return *cache;
}

void BM_visible_window(benchmark::State& state) {
  const ExpandedTree& t = expanded_tree();
  const std::uint64_t n = t.tree.nodes.size();
  const std::uint64_t offset = static_cast<std::uint64_t>(state.range(0)) * (n - 200) / 100;
  std::uint64_t total = 0;
  for (auto _ : state) {
    brindle::VisibleWindow w = brindle::visible_window(t.tree.nodes, t.expanded, offset, 200);
    total = w.total;
    benchmark::DoNotOptimize(w.ids.data());
  }
  state.counters["visible_rows"] = static_cast<double>(total);
}

void BM_window_rows(benchmark::State& state) {
  // The tree command's work: a window plus its 200 rows.
  const ExpandedTree& t = expanded_tree();
  const std::uint64_t offset = t.tree.nodes.size() / 2;
  for (auto _ : state) {
    brindle::VisibleWindow w = brindle::visible_window(t.tree.nodes, t.expanded, offset, 200);
    std::string out;
    for (std::uint32_t id : w.ids) brindle::write_json(out, brindle::node_row(t.tree, t.text, id));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_visible_row_of_last(benchmark::State& state) {
  const ExpandedTree& t = expanded_tree();
  const auto id = static_cast<std::uint32_t>(t.tree.nodes.size() - 1);
  for (auto _ : state) benchmark::DoNotOptimize(brindle::visible_row_of(t.tree.nodes, t.expanded, id));
}

void BM_line_starts(benchmark::State& state) {
  const Input& in = input(ApiPretty);
  for (auto _ : state) benchmark::DoNotOptimize(brindle::line_starts(in.text).size());
  set_bytes(state, in.text);
}

BENCHMARK(BM_line_starts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_visible_window)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_window_rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_visible_row_of_last)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kParserCount = 7;
const char* const kParsers[kParserCount] = {"brindle",       "brindle_reused",     "brindle_2pass",
                                            "brindle_2pass_reused", "simdjson_dom_fresh", "simdjson_dom",
                                            "nlohmann"};
const char* const kParserHeading[kParserCount] = {"br fresh", "br reuse", "2p fresh", "2p reuse",
                                                  "sj fresh", "sj reuse", "nlohmann"};

// Parse benchmarks grouped by input, so that the parsers meet the same
// machine state.
void register_parse_benchmarks() {
  using Fn = void (*)(benchmark::State&, Kind);
  const Fn fns[kParserCount] = {BM_brindle,         BM_brindle_reused, BM_brindle_2pass, BM_brindle_2pass_reused,
                                BM_simdjson_dom_fresh, BM_simdjson_dom, BM_nlohmann};
  for (int k = 0; k < KindCount; ++k) {
    for (int p = 0; p < kParserCount; ++p) {
      // nlohmann takes minutes on the deep input.
      if (p == kParserCount - 1 && k == Deep) continue;
      std::string name = std::string("parse/") + kKindName[k] + "/" + kParsers[p];
      auto* b = benchmark::RegisterBenchmark(name.c_str(), fns[p], static_cast<Kind>(k));
      b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(p == kParserCount - 1 ? 0.3 : 0.5);
      // Timings on a shared machine scatter: each parser but nlohmann
      // reports the median (and the fastest) of three runs.
      if (p < kParserCount - 1)
        b->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
}

// Keeps each run's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool is_min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median" && !is_min) continue;
      // "parse/api_pretty/brindle/min_time:1.000/real_time[_median]" -> "parse/api_pretty/brindle"
      std::string name = r.run_name.function_name;
      std::size_t cut = name.find("/min_time");
      std::string key = name.substr(0, cut);
      const double per_iter = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (is_min) {
        min_seconds[key] = per_iter;
        continue;
      }
      seconds[key] = per_iter;
      // A single-run benchmark has no minimum of its own: use its time.
      if (!min_seconds.count(key)) min_seconds[key] = per_iter;
      cpu_seconds[key] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      auto mb = r.counters.find("MB");
      if (mb != r.counters.end()) megabytes[key] = mb->second.value;
    }
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpu_seconds;
  std::map<std::string, double> min_seconds;
  std::map<std::string, double> megabytes;
};

void print_table(const SummaryReporter& rep, const std::map<std::string, double>& seconds, const char* what) {
  std::printf("\nParse summary by %s, MB/s, same bytes, same run:\n", what);
  std::printf("%-12s %7s", "input", "MB");
  for (const char* h : kParserHeading) std::printf(" %9s", h);
  std::printf(" | %7s %7s %7s\n", "br/sjf", "br/sjr", "2p/br");
  for (int k = 0; k < KindCount; ++k) {
    auto get = [&](int p) -> double {
      auto it = seconds.find(std::string("parse/") + kKindName[k] + "/" + kParsers[p]);
      return it == seconds.end() ? 0.0 : it->second;
    };
    const double br = get(0);
    if (br <= 0) continue;
    auto mbit = rep.megabytes.find(std::string("parse/") + kKindName[k] + "/brindle");
    const double mb = mbit == rep.megabytes.end() ? 0.0 : mbit->second;
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    std::printf("%-12s %7.1f", kKindName[k], mb);
    for (int p = 0; p < kParserCount; ++p) {
      const double s = get(p);
      std::printf(" %9.0f", s > 0 ? mb / s : 0.0);
    }
    std::printf(" | %7.2f %7.2f %7.2f\n", ratio(br, get(4)), ratio(br, get(5)), ratio(get(2), br));
  }
}

void print_summary(const SummaryReporter& rep) {
  print_table(rep, rep.seconds, "median wall time");
  print_table(rep, rep.cpu_seconds, "median process CPU time");
  print_table(rep, rep.min_seconds, "fastest of three (wall)");
  std::printf("br = parse_document (fresh table), 2p = the two-pass structural parse, sj = simdjson\n"
              "DOM; fresh = new storage per document after one untimed parse, reuse = storage kept.\n"
              "br/sjf = brindle fresh time / simdjson fresh time (goal <= 1), br/sjr = against\n"
              "simdjson's reused parser (goal <= 1.5), 2p/br = two-pass time / single-pass time.\n"
              "malloc huge pages (glibc.malloc.hugetlb=1): %s\n",
              std::getenv("TESSARY_BENCH_SMALL_PAGES") ? "off (TESSARY_BENCH_SMALL_PAGES)" : "on");
}

}  // namespace

int main(int argc, char** argv) {
  // Huge pages for glibc's malloc as for our own tables: set the tunable and
  // start again (glibc reads it at start-up only).
  if (!std::getenv("TESSARY_BENCH_SMALL_PAGES")) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::strstr(tunables, "glibc.malloc.hugetlb=")) {
      std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
      value += "glibc.malloc.hugetlb=1";
      setenv("GLIBC_TUNABLES", value.c_str(), 1);
      execv("/proc/self/exe", argv);
      std::perror("core_bench: re-exec with GLIBC_TUNABLES");  // run on as we are
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("simdjson_implementation",
                               simdjson::get_active_implementation()->name());
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  benchmark::AddCustomContext("GLIBC_TUNABLES", tunables ? tunables : "(unset)");
  register_parse_benchmarks();
  SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
