// Value reader and writer throughput on a generated API-like document,
// against nlohmann's ordered parse in the same run.
//
//   build/bin/json_bench            (64 MB input; TESSARY_BENCH_JSON_MB=N to change)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "tjson/value.hpp"

namespace {

// Each call to next() adds a fixed step to s and scrambles the sum with xor-shifts and multiplies,
// so seed 42 gives the same document on every run and host.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Reduces by modulo, so n must be nonzero; the result lies in [0, n) and below(1) is always 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

const char* const kWords[] = {"alpha", "bravo",  "charlie", "delta", "echo",   "foxtrot", "golf",  "hotel",
                              "india", "juliet", "kilo",    "lima",  "mike",   "novembre", "oscar", "papa",
                              "quebec", "romeo", "sierra",  "tango", "uniform", "victor", "whiskey", "zulu"};
const char* const kCities[] = {"Z\xc3\xbcrich", "Lyon", "K\xc3\xb8" "benhavn", "Porto", "Krak\xc3\xb3w", "Oslo",
                               "\xe6\x9d\xb1\xe4\xba\xac", "Montr\xc3\xa9" "al"};

// Appends n words from kWords separated by single spaces, with no leading or trailing space; n = 0
// appends nothing.
void words(Rng& r, std::string& out, int n) {
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[r.below(std::size(kWords))];
  }
}

// A deterministic document shaped like a paged API answer: an object with
// metadata and a long array of records with nested objects, arrays, numbers
// of several forms and strings with the occasional escape.
std::string generate(std::size_t target) {
  Rng r{42};
  std::string s;
  // Reserves past target because the loop checks the size only between records, so the text
  // overshoots target by up to one record plus the closing tail.
  s.reserve(target + 4096);
  s += "{\"version\":\"2.1\",\"page\":{\"size\":100,\"cursor\":\"eyJpZCI6MTIzfQ==\"},\"items\":[";
  // Stops at the first record boundary at or past target; id counts records from 1, and every
  // record after the first is preceded by ",\n".
  for (std::uint64_t id = 1; s.size() < target; ++id) {
    if (id > 1) s += ",\n";
    s += "{\"id\":";
    s += std::to_string(id);
    s += ",\"uuid\":\"";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx", static_cast<unsigned long long>(r.next() & 0xffffffff),
                  static_cast<unsigned long long>(r.below(0x10000)), static_cast<unsigned long long>(r.below(0x1000)));
    s += buf;
    s += "\",\"name\":\"";
    words(r, s, 2);
    s += "\",\"active\":";
    // Two of the three outcomes are nonzero, so about two records in three are active.
    s += r.below(3) ? "true" : "false";
    s += ",\"price\":";
    std::snprintf(buf, sizeof buf, "%llu.%02llu", static_cast<unsigned long long>(r.below(500)),
                  static_cast<unsigned long long>(r.below(100)));
    s += buf;
    s += ",\"score\":";
    // Exponent form: for example 142857 / 7.0 prints as "2.040814e+04", so the reader's exponent
    // path is timed as well as plain decimals.
    std::snprintf(buf, sizeof buf, "%.6e", static_cast<double>(r.below(1000000)) / 7.0);
    s += buf;
    s += ",\"tags\":[";
    for (std::uint64_t t = 0, n = r.below(5); t < n; ++t) {
      if (t) s += ',';
      s += '"';
      s += kWords[r.below(std::size(kWords))];
      s += '"';
    }
    s += "],\"address\":{\"street\":\"";
    s += std::to_string(r.below(300));
    s += ' ';
    words(r, s, 1);
    s += " Street\",\"city\":\"";
    s += kCities[r.below(std::size(kCities))];
    s += "\",\"zip\":\"";
    s += std::to_string(10000 + r.below(90000));
    s += "\",\"geo\":[";
    // Latitude falls in [-90, 89.999] and longitude in [-180, 179.999], each with five decimals.
    std::snprintf(buf, sizeof buf, "%.5f,%.5f", static_cast<double>(r.below(180000)) / 1000.0 - 90.0,
                  static_cast<double>(r.below(360000)) / 1000.0 - 180.0);
    s += buf;
    s += "]},\"manager\":";
    // One record in four gets null; the others get a manager id below their own id, so record 1
    // gets either 0 or null.
    s += r.below(4) ? std::to_string(r.below(id)) : "null";
    s += ",\"description\":\"";
    words(r, s, 6 + static_cast<int>(r.below(20)));
    if (r.below(8) == 0) s += "\\n\\t\\\"quoted\\\" \\u00e9t\\u00e9";
    // Month 1 to 9 and day 10 to 19 are spliced into a fixed time, so every timestamp string has
    // the same length.
    s += "\",\"created_at\":\"2024-0";
    s += std::to_string(1 + r.below(9));
    s += "-1";
    s += std::to_string(r.below(10));
    s += "T12:34:56Z\",\"history\":[";
    for (std::uint64_t h = 0, n = r.below(3); h < n; ++h) {
      if (h) s += ',';
      s += "{\"at\":";
      s += std::to_string(1700000000 + r.below(10000000));
      s += ",\"event\":\"";
      s += kWords[r.below(std::size(kWords))];
      s += "\",\"ok\":true}";
    }
    s += "]}";
  }
  s += "],\"total\":";
  // total is the byte length of the text written so far, not the number of records.
  s += std::to_string(s.size());
  s += "}\n";
  return s;
}

const std::string& input() {
  // Built once on first call and shared by every benchmark, so generation is never inside a timed
  // loop.
  static const std::string text = [] {
    // Size in MiB. A non-numeric or zero value becomes 1, and the shift by 20 turns the default 64
    // into 67,108,864 bytes.
    std::size_t mb = 64;
    if (const char* e = std::getenv("TESSARY_BENCH_JSON_MB")) mb = std::strtoull(e, nullptr, 10);
    if (mb == 0) mb = 1;
    return generate(mb << 20);
  }();
  return text;
}

// Reads the generated text once with default options and aborts the process if that fails, so the
// writer benchmarks always serialize the tree a plain read of the input produces.
const tjson::JsonValue& parsed() {
  static const tjson::JsonValue v = [] {
    auto r = tjson::read(input());
    if (!r) {
      std::fprintf(stderr, "generated input does not read: %s\n", r.error().located_message().c_str());
      std::abort();
    }
    return std::move(r).value();
  }();
  return v;
}

void read_value(benchmark::State& state, bool borrow) {
  const std::string& text = input();
  tjson::ReadOptions o;
  o.borrow_text = borrow;
  // Holds memory_bytes() from the last iteration; the counter below divides it by the input size,
  // so 128 MB of value for 64 MB of text reports 2.0.
  double memory = 0;
  for (auto _ : state) {
    auto r = tjson::read(text, o);
    if (!r.ok()) {
      state.SkipWithError("read failed");
      break;
    }
    memory = static_cast<double>(r.value().memory_bytes());
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts the whole input once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["value/text"] = memory / static_cast<double>(text.size());
}

void BM_Read(benchmark::State& state) { read_value(state, false); }
void BM_ReadBorrowed(benchmark::State& state) { read_value(state, true); }

void BM_NlohmannOrdered(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_value(benchmark::State& state, bool pretty) {
  const tjson::Value& root = parsed().root();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;  // fresh every time: first-touch cost included
    if (pretty) {
      tjson::write_pretty(out, root);
    } else {
      tjson::write_compact(out, root);
    }
    // Every iteration writes the same tree, so the last output size stands for all iterations.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteCompact(benchmark::State& state) { write_value(state, false); }
void BM_WritePretty(benchmark::State& state) { write_value(state, true); }

BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadBorrowed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Without MinTime, this one runs for the library's default minimum time.
BENCHMARK(BM_NlohmannOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps every run's byte rate so the summary can give figures and ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;  // MB/s by benchmark name
  // Prints the console table first, then stores each run's bytes_per_second counter divided by
  // 10^6, keyed by the name cut at the first '/', so a name such as "BM_Read/min_time:1.000" is
  // stored as "BM_Read"; a later run with the same key overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      if (it != r.counters.end()) rates[name] = it->second.value / 1e6;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Generating and reading the input here keeps their one-time static setup out of the first timed
  // benchmark.
  const std::string& text = input();
  parsed();
  {
    // One read thrown away first: the very first use of fresh memory in a
    // process is slow on some hosts, which is not what these figures are about.
    auto warm = tjson::read(text);
    benchmark::DoNotOptimize(warm);
  }
  std::printf("input: %.1f MB generated API-like document\n", static_cast<double>(text.size()) / 1e6);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A missing name yields 0, which the check below treats as not measured.
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  std::printf("\nsummary (MB per CPU second, 1 MB = 10^6 bytes; the table above also gives wall time)\n");
  for (const auto& [name, mbps] : reporter.rates) std::printf("  %-20s %9.1f MB/s\n", name.c_str(), mbps);
  // The ratio prints only when both rates are positive; for example 450 against 150 MB/s prints
  // 3.00x.
  double ours = rate("BM_Read"), theirs = rate("BM_NlohmannOrdered");
  if (ours > 0 && theirs > 0) {
    std::printf("  reader vs nlohmann::ordered_json::parse: %.2fx (goal >= 1.5x, reader goal >= 300 MB/s)\n",
                ours / theirs);
  }
  std::printf("  writer goal >= 500 MB/s\n");
  benchmark::Shutdown();
  return 0;
}
