// Search and query over large generated documents.
//
//   analysis_bench [--benchmark_filter=...]
//
// Inputs: the shared API-records generator (pretty-printed).
// Search: search_nodes over a generated document of TESSARY_BENCH_SEARCH_MB
// (default 256) with needles that never match, so every node is tested
// (literal, case-insensitive literal, regular expression); bytes/s is the
// scan speed over the document text.
// Query: on a document of TESSARY_BENCH_QUERY_MB (default 64), the work of a
// first run_query (whole-text value build, then run_jsonpath with the
// 50,000-row cap) against jq doing the same selection on the same file. The
// summary at the end gives the ratios and the value's memory against the
// text's size.
// Document value: what the query commands pay for the whole-document value
// of a mapped file, which keeps a copy of the text it reads (so a rewrite of
// the file on disk cannot change it), against reading the value straight
// from the mapping; both from the same mapped file, one after the other.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "backend/documents/document_value.hpp"
#include "backend/files/files.hpp"
#include "backend/documents/state.hpp"
#include "bench/generate.hpp"
#include "brindle/parse.hpp"
#include "brindle/query.hpp"
#include "brindle/search.hpp"

namespace fs = std::filesystem;

namespace {

struct Doc {
  std::string text;
  brindle::TreeIndex tree;
};

Doc make_doc(std::size_t bytes) {
  Doc d;
  bench::RecordOptions o;
  o.target_bytes = bytes;
  d.text = bench::api_records_json(o);
  auto parsed = brindle::parse_document(d.text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "generated text does not parse: %s\n", parsed.error().message.c_str());
    std::exit(1);
  }
  d.tree = std::move(parsed).value();
  return d;
}

const Doc& search_doc() {
  static const Doc d = make_doc(bench::size_from_env("TESSARY_BENCH_SEARCH_MB", 256));
  return d;
}

const Doc& query_doc() {
  static const Doc d = make_doc(bench::size_from_env("TESSARY_BENCH_QUERY_MB", 64));
  return d;
}

const fs::path& query_file() {
  static const fs::path p = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessary-analysis-bench-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) std::exit(1);
    close(fd);
    std::ofstream(tmpl, std::ios::binary) << query_doc().text;
    std::atexit([] { fs::remove(query_file()); });
    return fs::path(tmpl);
  }();
  return p;
}

void search(benchmark::State& st, brindle::SearchOptions options) {
  const Doc& d = search_doc();
  std::size_t hits = 0;
  for (auto _ : st) {
    auto r = brindle::search_nodes(d.tree, d.text, options);
    hits = r->hits.size();
    benchmark::DoNotOptimize(hits);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * d.text.size()));
  st.counters["hits"] = static_cast<double>(hits);
  st.counters["nodes"] = static_cast<double>(d.tree.nodes.size());
}

brindle::SearchOptions never(std::string q, bool case_sensitive, bool regex) {
  return {std::move(q), true, true, case_sensitive, false, regex, std::nullopt, 1000};
}

// The query file opened as the open command does: mapped, as one Document.
backend::Document& mapped_document() {
  static backend::Document doc = [] {
    // Written an hour ago, as a file opened some time after it was saved.
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(query_file(), then);
    auto read = backend::read_file_text(query_file(), "cannot open: {}");
    if (!read) {
      std::fprintf(stderr, "%s\n", read.error().c_str());
      std::exit(1);
    }
    backend::FileText& file = *read;
    if (!file.is_mapped) std::exit(1);
    backend::Document d;
    d.path = query_file().string();
    d.size_bytes = file.size_bytes;
    d.source = backend::DocSource(std::move(file.mapped));
    // With its node table, as an opened JSON document has one (the value's
    // build checks the copy against it).
    auto parsed = brindle::parse_document(d.text());
    if (!parsed.ok()) std::exit(1);
    d.tree = std::move(parsed).value();
    return d;
  }();
  return doc;
}

double g_value_borrowed = 0, g_value_owned = 0;

// The value read straight from the mapped text (what the commands did before
// the value kept its own copy).
void value_from_mapping(benchmark::State& st) {
  backend::Document& doc = mapped_document();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto value = brindle::parse_value_for_query(doc.text(), true);
    bytes = value->memory_bytes();
    benchmark::DoNotOptimize(bytes);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.text().size()));
  st.counters["value_MB"] = static_cast<double>(bytes) / 1048576.0;
}

// ensure_document_value on the mapped document: copy of the text, then the
// value read from the copy.
void value_owning_copy(benchmark::State& st) {
  backend::Document& doc = mapped_document();
  std::size_t bytes = 0;
  for (auto _ : st) {
    doc.value.reset();
    auto v = backend::ensure_document_value(doc, ~std::uint64_t{0});
    if (!v) {
      st.SkipWithError(v.error().c_str());
      return;
    }
    bytes = doc.value->json.memory_bytes() + doc.value->copy.capacity();
    benchmark::DoNotOptimize(bytes);
  }
  doc.value.reset();
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.text().size()));
  st.counters["value_MB"] = static_cast<double>(bytes) / 1048576.0;
}

// The check of a node table against a copy of its text, which the value's
// build adds for a file written less than two seconds before it was opened.
void table_fit_check(benchmark::State& st) {
  backend::Document& doc = mapped_document();
  for (auto _ : st) benchmark::DoNotOptimize(backend::node_table_fits(*doc.tree, doc.text()));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.text().size()));
  st.counters["nodes"] = static_cast<double>(doc.tree->nodes.size());
}

// Seconds per run of each query, ours and jq's, for the summary.
std::map<std::string, double> g_ours, g_jq;
double g_value_ratio = 0;

void ours(benchmark::State& st, const char* expr) {
  const Doc& d = query_doc();
  std::uint64_t total = 0;
  std::size_t value_bytes = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    auto value = brindle::parse_value_for_query(d.text, true);
    auto r = brindle::run_jsonpath(d.tree, d.text, value->root(), expr, 50000);
    total = r->total;
    value_bytes = value->memory_bytes();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * d.text.size()));
  st.counters["matches"] = static_cast<double>(total);
  st.counters["value_MB"] = static_cast<double>(value_bytes) / 1048576.0;
  g_value_ratio = static_cast<double>(value_bytes) / static_cast<double>(d.text.size());
}

// The parts of `ours`: the value build alone, and the query on a built value.
void value_build(benchmark::State& st) {
  const Doc& d = query_doc();
  for (auto _ : st) {
    auto value = brindle::parse_value_for_query(d.text, true);
    benchmark::DoNotOptimize(value->root());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * d.text.size()));
}

void query_only(benchmark::State& st, const char* expr) {
  const Doc& d = query_doc();
  auto value = brindle::parse_value_for_query(d.text, true);
  const auto& v = *value;
  for (auto _ : st) {
    auto r = brindle::run_jsonpath(d.tree, d.text, v.root(), expr, 50000);
    benchmark::DoNotOptimize(r->total);
  }
}

void jq(benchmark::State& st, const char* program) {
  const std::string cmd = std::string("jq -c '") + program + "' " + query_file().string();
  std::uint64_t lines = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      st.SkipWithError("cannot run jq");
      return;
    }
    char buf[1 << 16];
    lines = 0;
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (pclose(p) != 0) {
      st.SkipWithError("jq failed");
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * query_doc().text.size()));
  st.counters["matches"] = static_cast<double>(lines);
}

struct Pair {
  const char* name;
  const char* jsonpath;
  const char* jq;
};
const Pair kQueries[] = {
    {"descendant_id", "$..id", "..|objects|select(has(\"id\")).id"},
    {"filter_score", "$[?@.score < 10]", ".[]|select(.score < 10)"},
};

// Records the mean seconds per iteration of every query benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const double secs = r.iterations ? r.real_accumulated_time / static_cast<double>(r.iterations) : 0;
      for (const Pair& q : kQueries) {
        if (name.rfind(std::string("query_ours/") + q.name, 0) == 0) g_ours[q.name] = secs;
        if (name.rfind(std::string("query_jq/") + q.name, 0) == 0) g_jq[q.name] = secs;
      }
      if (name.rfind("document_value/from_mapping", 0) == 0) g_value_borrowed = secs;
      if (name.rfind("document_value/owning_copy", 0) == 0) g_value_owned = secs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("search/literal", search, never("zqxjv", true, false))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search/case_insensitive", search, never("ZQXJV", false, false))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search/regex", search, never("zq[0-9]+xj", true, true))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("value_build", value_build)->Unit(benchmark::kMillisecond);
  for (int round = 0; round < 2; ++round) {  // twice: the first touch of fresh memory costs more
    benchmark::RegisterBenchmark("document_value/from_mapping", value_from_mapping)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("document_value/owning_copy", value_owning_copy)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("document_value/table_fit_check", table_fit_check)->Unit(benchmark::kMillisecond);
  for (const Pair& q : kQueries)
    benchmark::RegisterBenchmark((std::string("query_only/") + q.name).c_str(), query_only, q.jsonpath)
        ->Unit(benchmark::kMillisecond);
  for (const Pair& q : kQueries) {
    benchmark::RegisterBenchmark((std::string("query_ours/") + q.name).c_str(), ours, q.jsonpath)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("query_jq/") + q.name).c_str(), jq, q.jq)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Pair& q : kQueries) {
    if (g_ours.count(q.name) && g_jq.count(q.name))
      std::printf("%-14s ours %.3f s, jq %.3f s: ours %.1fx faster\n", q.name, g_ours[q.name], g_jq[q.name],
                  g_jq[q.name] / g_ours[q.name]);
  }
  if (g_value_ratio > 0) std::printf("value memory / text size: %.2f\n", g_value_ratio);
  if (g_value_borrowed > 0 && g_value_owned > 0)
    std::printf("document value of a mapped file: owning copy %.3f s, from the mapping %.3f s: %.2fx\n",
                g_value_owned, g_value_borrowed, g_value_owned / g_value_borrowed);
  benchmark::Shutdown();
  return 0;
}
