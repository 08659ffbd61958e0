// Parser, JSON Lines and tree-window benchmarks. The parser runs on the same
// bytes as simdjson's DOM parser and nlohmann's parser in the same run, and
// index_lines on the same JSON Lines text as simdjson's iterate_many; a
// summary with MB/s, time ratios and the goals' figures is printed at the end.
//
// Inputs: the real files twitter.json, citm_catalog.json and canada.json of
// the shared benchmark folder (TESSARY_BENCH_DATA, by default
// ../shared/bench-data beside the source tree; skipped with a message when
// it is absent), and generated ones: small pretty documents of 65 to 250 KB
// (events, builds, instruments), 256 MB API records pretty and compact,
// deep nesting, a flat array, the look-alikes of the usual benchmark files
// at their usual sizes, and API and short records as JSON Lines.
//
// Every peer runs as the program runs: glibc's allocator with its defaults,
// no tunable. Every parser that can keep its storage runs twice: "fresh"
// (each document parsed by a new call that takes new storage and gives it up
// afterwards, after one untimed parse: parse_document, whose freed lists
// leave their storage to the next parse as in the program; simdjson's DOM
// with a new parser object, whose buffers are malloc'd and freed each time)
// and "reused" (storage kept across documents by the caller).
//
// TESSARY_BENCH_MB (default 256) sets the size of the large generated
// inputs (the JSON Lines ones included).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "bench/generate.hpp"
#include "bench/process.hpp"
#include "stream_count.hpp"
#include "brindle/index.hpp"
#include "brindle/jsonl.hpp"
#include "brindle/parse.hpp"

namespace {

struct Input {
  std::string text;
  simdjson::padded_string padded;
};

enum Kind {
  RealTwitter, RealCitm, RealCanada,
  SmallEvents, SmallBuilds, SmallInstruments,
  ApiPretty, ApiCompact, Deep, Flat, Twitter, Citm, Canada, Mesh, Numbers,
  JsonlApi, JsonlShort, KindCount
};
const char* const kKindName[] = {"twitter.json", "citm_catalog.json", "canada.json", "events_like", "builds_like",
                                 "instruments_like", "api_pretty", "api_compact",
                                 "deep", "flat", "twitter_like", "citm_like", "canada_like", "mesh_like",
                                 "numbers_like", "jsonl_api", "jsonl_short"};
constexpr int kFirstReal = RealTwitter, kLastReal = RealCanada;
constexpr int kFirstSmall = SmallEvents, kLastSmall = SmallInstruments;
constexpr int kFirstJsonl = JsonlApi;
bool is_real(int k) { return k >= kFirstReal && k <= kLastReal; }

// The shared folder of real benchmark files.
std::string bench_data_dir() {
  const char* env = std::getenv("TESSARY_BENCH_DATA");
  return env && *env ? env : TESSARY_BENCH_DATA_DIR;
}

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!f.good() && !f.eof()) return std::nullopt;
  return out;
}

// Short JSON Lines records of about 80 bytes, as log and event exports are.
std::string short_records_jsonl(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  std::uint64_t x = 7;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(next() % 100000) +
           "\",\"score\":" + std::to_string(next() % 1000) + "." + std::to_string(next() % 100) +
           ",\"ok\":" + (next() % 2 ? "true" : "false") + ",\"tags\":[\"a\",\"b\"],\"n\":null}\n";
  }
  return out;
}

// Inputs are made (or read) on first use and kept for the run; a real file
// that cannot be read gives nullptr.
const Input* input(Kind k) {
  static std::unique_ptr<Input> cache[KindCount];
  static bool tried[KindCount];
  if (!tried[k]) {
    tried[k] = true;
    const std::size_t bytes = bench::size_from_env("TESSARY_BENCH_MB", 256);
    auto in = std::make_unique<Input>();
    bench::RecordOptions compact{bytes, 1, false};
    switch (k) {
      case RealTwitter:
      case RealCitm:
      case RealCanada: {
        auto text = read_file(bench_data_dir() + "/" + kKindName[k]);
        if (!text) return nullptr;
        in->text = std::move(*text);
        break;
      }
      case SmallEvents: in->text = bench::events_like_json(); break;
      case SmallBuilds: in->text = bench::builds_like_json(); break;
      case SmallInstruments: in->text = bench::instruments_like_json(); break;
      case ApiPretty: in->text = bench::api_records_json({bytes, 1, true}); break;
      case ApiCompact: in->text = bench::api_records_json(compact); break;
      case Deep: in->text = bench::deep_nesting_json(1'000'000, 1); break;
      case Flat: in->text = bench::flat_array_json(bytes / 2); break;
      // The sizes of the usual files.
      case Twitter: in->text = bench::twitter_like_json(631'515); break;
      case Citm: in->text = bench::citm_like_json(1'727'204); break;
      case Canada: in->text = bench::canada_like_json(2'251'051); break;
      case Mesh: in->text = bench::mesh_like_json(723'597); break;
      case Numbers: in->text = bench::numbers_like_json(150'124); break;
      case JsonlApi: in->text = bench::api_records_jsonl(compact); break;
      case JsonlShort: in->text = short_records_jsonl(bytes); break;
      default: break;
    }
    in->padded = simdjson::padded_string(in->text);
    cache[k] = std::move(in);
  }
  return cache[k].get();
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
  const Input& in = *input(k);
  std::size_t nodes = 0;
  // One untimed parse first: the machine's first touch of never-used memory
  // is far slower than steady state and would dominate a single iteration.
  { brindle::ParseResult warm = brindle::parse_document(in.text); }
  for (auto _ : state) {
    brindle::ParseResult r = brindle::parse_document(in.text);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    nodes = r->nodes.size();
    benchmark::DoNotOptimize(r->nodes.data());
  }
  set_bytes(state, in.text);
  state.counters["nodes"] = static_cast<double>(nodes);
}

// The same table built into storage kept across documents.
void BM_brindle_reused(benchmark::State& state, Kind k) {
  const Input& in = *input(k);
  brindle::TreeIndex tree;
  if (!brindle::parse_document_into(in.text, tree)) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    if (!brindle::parse_document_into(in.text, tree)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  set_bytes(state, in.text);
  state.counters["nodes"] = static_cast<double>(tree.nodes.size());
}

// index_lines: every record checked, as a JSON Lines document is opened.
void BM_index_lines(benchmark::State& state, Kind k) {
  const Input& in = *input(k);
  std::size_t records = 0;
  { benchmark::DoNotOptimize(brindle::index_lines(in.text).size()); }
  for (auto _ : state) {
    brindle::JsonlIndex index = brindle::index_lines(in.text);
    records = index.size();
    benchmark::DoNotOptimize(index.records.data());
  }
  set_bytes(state, in.text);
  state.counters["records"] = static_cast<double>(records);
}

// simdjson's on-demand iterate_many counting the same records (its stage 1
// finds the documents; each is only counted, not walked), its front end
// built for the implementation simdjson itself picks on this processor.
void BM_iterate_many(benchmark::State& state, Kind k) {
  const Input& in = *input(k);
  const bench::StreamCounter counter = bench::stream_counter();
  long long records = 0;
  for (auto _ : state) {
    records = counter.count(in.padded.data(), in.padded.size());
    if (records < 0) {
      state.SkipWithError("iterate_many failed");
      return;
    }
    benchmark::DoNotOptimize(records);
  }
  set_bytes(state, in.text);
  state.counters["records"] = static_cast<double>(records);
}

// simdjson with its parser reused across iterations (its intended use: the
// tape's memory is allocated once).
void BM_simdjson_dom(benchmark::State& state, Kind k) {
  const Input& in = *input(k);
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
  const Input& in = *input(k);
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
  const Input& in = *input(k);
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
    cache->tree = std::move(r).value();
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
  const Input& in = *input(ApiPretty);
  for (auto _ : state) benchmark::DoNotOptimize(brindle::line_starts(in.text).size());
  set_bytes(state, in.text);
}

BENCHMARK(BM_line_starts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_visible_window)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_window_rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_visible_row_of_last)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kParserCount = 5;
const char* const kParsers[kParserCount] = {"brindle", "brindle_reused", "simdjson_dom_fresh", "simdjson_dom",
                                            "nlohmann"};
const char* const kParserHeading[kParserCount] = {"br fresh", "br reuse", "sj fresh", "sj reuse", "nlohmann"};
constexpr int kJsonlCount = 2;
const char* const kJsonl[kJsonlCount] = {"index_lines", "iterate_many"};

// How many times each figure is measured. The rounds alternate the peers on
// each input (brindle, simdjson, ..., brindle, simdjson, ...), so that a
// burst of load elsewhere on the machine hits all of them; the summary takes
// the median of the rounds.
int rounds() {
  const char* env = std::getenv("TESSARY_BENCH_ROUNDS");
  const int r = env ? std::atoi(env) : 5;
  return r > 0 ? r : 5;
}

std::string round_suffix(int r) { return "/round:" + std::to_string(r); }

// Parse and JSON Lines benchmarks grouped by input, so that the peers meet
// the same machine state. A real file that cannot be read is reported and
// left out.
void register_parse_benchmarks() {
  using Fn = void (*)(benchmark::State&, Kind);
  const Fn fns[kParserCount] = {BM_brindle, BM_brindle_reused, BM_simdjson_dom_fresh, BM_simdjson_dom, BM_nlohmann};
  const Fn jsonl_fns[kJsonlCount] = {BM_index_lines, BM_iterate_many};
  bool reported_missing = false;
  for (int k = 0; k < KindCount; ++k) {
    if (is_real(k) && !input(static_cast<Kind>(k))) {
      if (!reported_missing)
        std::fprintf(stderr, "core_bench: %s/%s cannot be read: the real files are skipped (set TESSARY_BENCH_DATA "
                             "to the folder holding twitter.json, citm_catalog.json and canada.json)\n",
                     bench_data_dir().c_str(), kKindName[k]);
      reported_missing = true;
      continue;
    }
    const bool jsonl = k >= kFirstJsonl;
    const int count = jsonl ? kJsonlCount : kParserCount;
    for (int r = 0; r < rounds(); ++r) {
      for (int p = 0; p < count; ++p) {
        const bool slow = !jsonl && p == kParserCount - 1;  // nlohmann
        // nlohmann takes minutes on the deep input, and runs once.
        if (slow && (k == Deep || r > 0)) continue;
        std::string name = std::string(jsonl ? "jsonl/" : "parse/") + kKindName[k] + "/" +
                           (jsonl ? kJsonl[p] : kParsers[p]) + round_suffix(r);
        auto* b = benchmark::RegisterBenchmark(name.c_str(), jsonl ? jsonl_fns[p] : fns[p], static_cast<Kind>(k));
        b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(slow ? 0.3 : 0.2);
        // iterate_many has a thread of its own: CPU time of the whole process.
        if (jsonl) b->MeasureProcessCPUTime();
      }
    }
  }
}

// Keeps each run's time per iteration for the summary, by benchmark name
// without the round.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // "parse/api_pretty/brindle/round:2/min_time:0.200/real_time" -> "parse/api_pretty/brindle"
      std::string name = r.run_name.function_name;
      const std::string key = name.substr(0, name.find("/round:"));
      const double iters = static_cast<double>(r.iterations);
      seconds[key].push_back(r.real_accumulated_time / iters);
      cpu_seconds[key].push_back(r.cpu_accumulated_time / iters);
      auto mb = r.counters.find("MB");
      if (mb != r.counters.end()) megabytes[key] = mb->second.value;
    }
  }
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, std::vector<double>> cpu_seconds;
  std::map<std::string, double> megabytes;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

using Times = std::map<std::string, std::vector<double>>;

double median_of(const Times& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? 0.0 : median(it->second);
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; }

void print_table(const SummaryReporter& rep, const Times& times, const char* what) {
  std::printf("\nParse summary by %s, MB/s, same bytes, same run:\n", what);
  std::printf("%-18s %7s", "input", "MB");
  for (const char* h : kParserHeading) std::printf(" %9s", h);
  std::printf(" | %7s %7s\n", "br/sjf", "br/sjr");
  for (int k = 0; k < kFirstJsonl; ++k) {
    const std::string base = std::string("parse/") + kKindName[k] + "/";
    const double br = median_of(times, base + kParsers[0]);
    if (br <= 0) continue;
    auto mbit = rep.megabytes.find(base + kParsers[0]);
    const double mb = mbit == rep.megabytes.end() ? 0.0 : mbit->second;
    std::printf("%-18s %7.1f", kKindName[k], mb);
    for (int p = 0; p < kParserCount; ++p) {
      const double s = median_of(times, base + kParsers[p]);
      std::printf(" %9.0f", s > 0 ? mb / s : 0.0);
    }
    std::printf(" | %7.2f %7.2f\n", ratio(br, median_of(times, base + kParsers[2])),
                ratio(br, median_of(times, base + kParsers[3])));
  }
  std::printf("\nJSON Lines record index by %s, MB/s:\n", what);
  std::printf("%-18s %7s %12s %12s | %10s\n", "input", "MB", "index_lines", "iterate_many", "time ratio");
  for (int k = kFirstJsonl; k < KindCount; ++k) {
    const std::string base = std::string("jsonl/") + kKindName[k] + "/";
    const double br = median_of(times, base + kJsonl[0]);
    const double sj = median_of(times, base + kJsonl[1]);
    if (br <= 0) continue;
    auto mbit = rep.megabytes.find(base + kJsonl[0]);
    const double mb = mbit == rep.megabytes.end() ? 0.0 : mbit->second;
    std::printf("%-18s %7.1f %12.0f %12.0f | %10.2f\n", kKindName[k], mb, mb / br, sj > 0 ? mb / sj : 0.0,
                ratio(br, sj));
  }
}

// The goals, as speed ratios (simdjson's time / ours: above 1 is faster).
// The JSON Lines goal is on process CPU time (`cpu`), with the wall time
// ratio beside it.
void print_goals(const Times& times, const Times& cpu) {
  auto speed = [&](int k, const char* ours, const char* peer) {
    const std::string base = std::string(k >= kFirstJsonl ? "jsonl/" : "parse/") + kKindName[k] + "/";
    return ratio(median_of(times, base + peer), median_of(times, base + ours));
  };
  std::printf("\nGoals (median wall time unless named; speed = simdjson time / brindle time, fresh storage for both):\n");
  // The geomean of a group of files and its slowest file.
  auto group = [&](int first, int last, const char* what) {
    double log_sum = 0;
    int files = 0;
    double lowest = 0;
    const char* lowest_name = "";
    for (int k = first; k <= last; ++k) {
      const double v = speed(k, kParsers[0], kParsers[2]);
      if (v <= 0) continue;
      std::printf("  %-18s speed %.2fx (no file below 0.70x)\n", kKindName[k], v);
      log_sum += std::log(v);
      ++files;
      if (lowest == 0 || v < lowest) lowest = v, lowest_name = kKindName[k];
    }
    if (!files) {
      std::printf("  %s: not measured\n", what);
      return;
    }
    const double geo = std::exp(log_sum / files);
    std::printf("  %s: geomean speed %.2fx (goal >= 1.00x) %s; lowest %.2fx on %s (goal >= 0.70x) %s\n", what, geo,
                geo >= 1.0 ? "met" : "NOT met", lowest, lowest_name, lowest >= 0.7 ? "met" : "NOT met");
  };
  group(kFirstReal, kLastReal, "real files");
  group(kFirstSmall, kLastSmall, "small documents");
  const double pretty = speed(ApiPretty, kParsers[0], kParsers[2]);
  const double compact = speed(ApiCompact, kParsers[0], kParsers[2]);
  std::printf("  api_pretty: speed %.2fx (goal >= 1.00x) %s\n", pretty, pretty >= 1.0 ? "met" : "NOT met");
  std::printf("  api_compact: speed %.2fx (goal >= 1.20x) %s\n", compact, compact >= 1.2 ? "met" : "NOT met");
  for (int k = kFirstJsonl; k < KindCount; ++k) {
    const std::string base = std::string("jsonl/") + kKindName[k] + "/";
    const double c = ratio(median_of(cpu, base + kJsonl[0]), median_of(cpu, base + kJsonl[1]));
    const double t = ratio(median_of(times, base + kJsonl[0]), median_of(times, base + kJsonl[1]));
    if (c <= 0) continue;
    std::printf("  %s: index_lines / iterate_many, process CPU time %.2f (goal <= 1.00) %s; wall time %.2f\n",
                kKindName[k], c, c <= 1.0 ? "met" : "NOT met", t);
  }
}

void print_summary(const SummaryReporter& rep) {
  print_table(rep, rep.seconds, "median wall time");
  print_table(rep, rep.cpu_seconds, "median process CPU time");
  std::printf("br = parse_document (fresh table), sj = simdjson DOM; fresh = new storage per document after one\n"
              "untimed parse, reuse = storage kept. br/sjf = brindle fresh time / simdjson fresh time, br/sjr =\n"
              "against simdjson's reused parser. Medians of %d alternating rounds (nlohmann: one run).\n"
              "iterate_many (simdjson built with threads) runs the first stage of its next batch on a second\n"
              "thread; the JSON Lines CPU times are the whole process's, index_lines uses one thread.\n"
              "simdjson's implementation: %s; iterate_many's on-demand front end built for %s.\n"
              "Allocator: glibc's defaults for every peer; load average %s\n",
              rounds(), simdjson::get_active_implementation()->name().c_str(), bench::stream_counter().name,
              bench::load_average().c_str());
  print_goals(rep.seconds, rep.cpu_seconds);
  std::printf("Load average at the end: %s\n", bench::load_average().c_str());
}

}  // namespace

namespace bench {

long long stream_count_fallback(const char*, std::size_t);
const char* stream_count_name_fallback();
#if BENCH_STREAM_COUNT_X86
long long stream_count_haswell(const char*, std::size_t);
const char* stream_count_name_haswell();
long long stream_count_icelake(const char*, std::size_t);
const char* stream_count_name_icelake();
#endif

StreamCounter stream_counter() {
#if BENCH_STREAM_COUNT_X86
  const std::string active = simdjson::get_active_implementation()->name();
  if (active == "icelake") return {stream_count_icelake, stream_count_name_icelake()};
  if (active == "haswell") return {stream_count_haswell, stream_count_name_haswell()};
#endif
  return {stream_count_fallback, stream_count_name_fallback()};
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("simdjson_implementation",
                               simdjson::get_active_implementation()->name());
  benchmark::AddCustomContext("simdjson_iterate_many_front_end", bench::stream_counter().name);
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
