// Document commands through the command interface, in-process.
//
//   docs_bench [--benchmark_filter=...]
//
// Inputs are generated once into $TMPDIR (removed at exit): the big JSON file
// by the shared generator, the tree and windows-1252 documents by the record
// writer below. Sizes can be made smaller for a quick run:
// TESSARY_BENCH_DOC_MB (default 1024) for the big JSON file,
// TESSARY_BENCH_NODES (default 10000000) for the tree document,
// TESSARY_BENCH_CP1252_MB (default 256) for the decoded file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/commands/commands.hpp"
#include "bench/generate.hpp"
#include "bench/process.hpp"
#include "backend/files/files.hpp"
#include "backend/documents/state.hpp"
#include "brindle/parse.hpp"
#include "tjson/value.hpp"

namespace fs = std::filesystem;

namespace {

// Takes the place of the application for dispatched commands: it has no config folder and drops
// every emitted event.
struct NoApp : shell::AppHandle {
  std::optional<fs::path> config_dir() const override { return std::nullopt; }
  void emit(std::string_view, std::string) override {}
};

// Holds what the command answered: `ok` is true when it resolved, and `text` is either the
// resolved answer or the rejection message.
struct Answer {
  bool ok = false;
  std::string text;
};

// Runs one command the way the shell would, with arguments parsed from `args_json`. `parsed` must
// stay alive through the dispatch because `inv.args` points into it. If the command neither
// resolves nor rejects, the result is `ok == false` with empty text.
Answer call(backend::AppState& state, std::string_view name, const std::string& args_json) {
  auto parsed = tjson::read(args_json);
  auto& args = parsed.value();
  NoApp app;
  Answer a;
  shell::Invocation inv;
  inv.name = name;
  inv.args = &args.root();
  inv.app = &app;
  inv.resolve = [&](std::string t) { a.ok = true; a.text = std::move(t); };
  inv.reject = [&](std::string t) { a.ok = false; a.text = std::move(t); };
  backend::dispatch_command(state, inv);
  return a;
}

// Puts the path in quotes so it can be spliced into a JSON request as a string.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Reads a count from the environment. If the value is not a number, strtoull turns it into 0.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Creates one temporary folder per process on the first call. mkdtemp replaces the XXXXXX in
// `tmpl` in place, so the resulting path is the created folder.
fs::path work_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessary-docs-bench-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  static const bool cleanup = [] {
    // Registered after `dir` is built, so it runs before `dir` is destroyed.
    std::atexit([] { fs::remove_all(work_dir()); });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// A pretty-printed array of records, about 24 bytes per node, one node per
// line for most nodes: [{"id":…,"name":"…","tags":["…","…"],"score":…,"ok":…},…]
void write_records(std::ostream& out, std::uint64_t max_bytes, std::uint64_t max_nodes, bool latin1 = false) {
  // Starts at 2 bytes for the "[\n" and 1 node for the root array. Each record adds 8 nodes: the
  // object, id, name, tags, two tag strings, score and ok. The limits are checked before each
  // record, so the last record can go past them. For example, a cap of 10,000,000 nodes stops
  // after 1,250,000 records at 10,000,001 nodes.
  std::uint64_t bytes = 2, nodes = 1;
  out << "[\n";
  std::string rec;
  for (std::uint64_t i = 0; bytes < max_bytes && nodes < max_nodes; ++i) {
    rec.clear();
    // Every record except the first is preceded by a comma.
    rec += i ? ",\n  {\n" : "  {\n";
    rec += "    \"id\": " + std::to_string(i) + ",\n";
    // The two high bytes followed by ASCII are not valid UTF-8. The windows-1252 benchmarks below
    // skip with an error unless the file is reported as windows-1252.
    rec += latin1 ? "    \"name\": \"Jos\xE9 M\xFCller " : "    \"name\": \"user ";
    // Multiplying by 7919 and taking the remainder scatters the numbers. For example, i = 13 gives
    // 102947 % 100000 = 2947.
    rec += std::to_string(i * 7919 % 100000) + "\",\n";
    rec += "    \"tags\": [\n      \"alpha\",\n      \"b" + std::to_string(i % 97) + "\"\n    ],\n";
    rec += "    \"score\": " + std::to_string(i % 1000) + ".25,\n";
    // Every third record, starting with i = 0, gets null; all the others get true.
    rec += (i % 3) ? "    \"ok\": true\n  }" : "    \"ok\": null\n  }";
    out << rec;
    bytes += rec.size();
    nodes += 8;
  }
  out << "\n]\n";
}

// API-like records from the shared generator.
const fs::path& big_file() {
  // The file is generated on first use and then shared by every benchmark that reads it.
  static fs::path p = [] {
    fs::path f = work_dir() / "big.json";
    bench::RecordOptions options;
    options.target_bytes = bench::size_from_env("TESSARY_BENCH_DOC_MB", 1024);
    std::string text = bench::api_records_json(options);
    std::ofstream(f, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    return f;
  }();
  return p;
}

const fs::path& tree_file() {
  static fs::path p = [] {
    fs::path f = work_dir() / "tree.json";
    std::ofstream out(f, std::ios::binary);
    // There is no byte cap, so only the node count from TESSARY_BENCH_NODES ends the document.
    write_records(out, UINT64_MAX, env_or("TESSARY_BENCH_NODES", 10000000));
    return f;
  }();
  return p;
}

const fs::path& latin1_file() {
  static fs::path p = [] {
    fs::path f = work_dir() / "latin1.json";
    std::ofstream out(f, std::ios::binary);
    // The shift turns MiB into bytes: the default of 256 becomes 268,435,456. No node cap applies
    // here.
    write_records(out, env_or("TESSARY_BENCH_CP1252_MB", 256) << 20, UINT64_MAX, true);
    return f;
  }();
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file into memory. Callers that discard the result use it only to bring the
  // file into the page cache.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Anonymous resident memory of the process, in bytes.
std::uint64_t rss_anon() { return bench::proc_kb_field("/proc/self/status", "RssAnon"); }

// Reads the document id as the number that starts six characters into the answer, just after a
// prefix such as `{"id":`. The whole process exits if the open is rejected.
std::uint32_t open_id(backend::AppState& state, const fs::path& p) {
  Answer a = call(state, "open_document", "{\"path\":" + quoted(p) + "}");
  if (!a.ok) {
    std::fprintf(stderr, "open failed: %s\n", a.text.c_str());
    std::exit(1);
  }
  return static_cast<std::uint32_t>(std::strtoul(a.text.c_str() + 6, nullptr, 10));
}

// ---- open_document against parse_document ----------------------------------

void BM_ParseDocumentOnly(benchmark::State& st) {
  // The file is read before the loop, so only the parse itself is timed.
  std::string text = slurp(big_file());
  for (auto _ : st) {
    auto r = brindle::parse_document(text);
    benchmark::DoNotOptimize(r);
  }
  // Reporting iterations × file size gives throughput in bytes per second.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
void BM_LineStartsOnly(benchmark::State& st) {
  std::string text = slurp(big_file());
  for (auto _ : st) benchmark::DoNotOptimize(brindle::line_starts(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_LineStartsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_ParseDocumentOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenDocument(benchmark::State& st) {
  const fs::path& f = big_file();
  std::uint64_t size = fs::file_size(f);
  slurp(f);  // page cache warm, as for the parse
  std::uint64_t extra = 0;
  for (auto _ : st) {
    // Each iteration uses a fresh state, so every open starts with no documents loaded.
    backend::AppState state;
    std::uint64_t before = rss_anon();
    std::uint32_t id = open_id(state, f);
    // The memory and table figures are gathered with timing paused. Only the last iteration's RSS
    // growth survives to be reported.
    st.PauseTiming();
    extra = rss_anon() - before;
    {
      auto docs = backend::lock_documents(state);
      const auto& doc = (*docs)->at(id);
      // The node table's size is the node count times the record size.
      st.counters["node_table_MB"] = static_cast<double>(doc.tree->nodes.size() * sizeof(brindle::NodeRecord)) / 1e6;
      st.counters["line_index_MB"] =
          static_cast<double>((doc.tree->line_starts.size() + doc.line_starts.size()) * 4) / 1e6;
      st.counters["nodes"] = static_cast<double>(doc.tree->nodes.size());
    }
    st.ResumeTiming();
  }
  st.counters["rss_anon_MB"] = static_cast<double>(extra) / 1e6;
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}
BENCHMARK(BM_OpenDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

// Both in turn, so that a busy machine slows them alike: the ratio of the
// fastest open to the fastest parse.
void BM_OpenOverParseRatio(benchmark::State& st) {
  const fs::path& f = big_file();
  std::string text = slurp(f);
  using clock = std::chrono::steady_clock;
  // Keeps the minimum of each across iterations. Parse and open alternate within every iteration,
  // so machine load affects both alike.
  double best_parse = 1e300, best_open = 1e300;
  for (auto _ : st) {
    auto t0 = clock::now();
    { auto r = brindle::parse_document(text); benchmark::DoNotOptimize(r); }
    auto t1 = clock::now();
    {
      backend::AppState state;
      open_id(state, f);
      // The time is taken before `state` goes out of scope, so tearing the document down is not
      // counted in the open.
      auto t2 = clock::now();
      best_open = std::min(best_open, std::chrono::duration<double>(t2 - t1).count());
    }
    best_parse = std::min(best_parse, std::chrono::duration<double>(t1 - t0).count());
  }
  st.counters["best_parse_ms"] = best_parse * 1e3;
  st.counters["best_open_ms"] = best_open * 1e3;
  st.counters["open_over_parse"] = best_open / best_parse;
}
BENCHMARK(BM_OpenOverParseRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- tree window, raw lines and reveal on a 10-million-node document --------

backend::AppState& tree_state(std::uint32_t& id) {
  // One state is shared by all the tree benchmarks. It is opened and expanded on the first call,
  // with a depth far larger than any nesting the generated file has.
  static backend::AppState state;
  static std::uint32_t doc = [] {
    std::uint32_t i = open_id(state, tree_file());
    call(state, "expand_to_depth", "{\"id\":" + std::to_string(i) + ",\"depth\":2000000000}");
    return i;
  }();
  id = doc;
  return state;
}

void BM_TreeWindowExpandAll(benchmark::State& st) {
  std::uint32_t id;
  auto& state = tree_state(id);
  // `range(0)` is the window offset: the start of the tree, or 5,000,000 rows in.
  std::string args = "{\"id\":" + std::to_string(id) + ",\"offset\":" + std::to_string(st.range(0)) + ",\"limit\":200}";
  for (auto _ : st) benchmark::DoNotOptimize(call(state, "get_tree_window", args));
}
BENCHMARK(BM_TreeWindowExpandAll)->Arg(0)->Arg(5000000)->Unit(benchmark::kMillisecond);

void BM_ExpandAll(benchmark::State& st) {
  std::uint32_t id;
  auto& state = tree_state(id);
  std::string args = "{\"id\":" + std::to_string(id) + ",\"depth\":2000000000}";
  // Each iteration repeats the expansion on a tree that is already fully expanded.
  for (auto _ : st) benchmark::DoNotOptimize(call(state, "expand_to_depth", args));
}
BENCHMARK(BM_ExpandAll)->Unit(benchmark::kMillisecond);

void BM_RawLines(benchmark::State& st) {
  std::uint32_t id;
  auto& state = tree_state(id);
  std::string args = "{\"id\":" + std::to_string(id) + ",\"startLine\":" + std::to_string(st.range(0)) + ",\"count\":200}";
  Answer first = call(state, "get_raw_lines", args);
  // An answer that begins with an empty line list means startLine lies past the end of the
  // document.
  if (first.text.rfind("{\"lines\":[]", 0) == 0) st.SkipWithError("the document has fewer lines");
  for (auto _ : st) benchmark::DoNotOptimize(call(state, "get_raw_lines", args));
  // The line total is read as the number after the answer's last colon.
  st.counters["total_lines"] = std::strtod(first.text.c_str() + first.text.rfind(':') + 1, nullptr);
}
BENCHMARK(BM_RawLines)->Arg(1)->Arg(10000000)->Unit(benchmark::kMicrosecond);

void BM_RevealLastNode(benchmark::State& st) {
  std::uint32_t id;
  auto& state = tree_state(id);
  std::uint32_t last;
  {
    auto docs = backend::lock_documents(state);
    // The last node is taken as the node table's size minus one.
    last = static_cast<std::uint32_t>((*docs)->at(id).tree->nodes.size() - 1);
  }
  std::string args = "{\"id\":" + std::to_string(id) + ",\"nodeId\":" + std::to_string(last) + "}";
  for (auto _ : st) benchmark::DoNotOptimize(call(state, "reveal_node", args));
}
BENCHMARK(BM_RevealLastNode)->Unit(benchmark::kMillisecond);

// ---- decoding ----------------------------------------------------------------

void BM_OpenWindows1252(benchmark::State& st) {
  const fs::path& f = latin1_file();
  std::uint64_t size = fs::file_size(f);
  slurp(f);
  std::string encoding;
  for (auto _ : st) {
    backend::AppState state;
    Answer a = call(state, "open_document", "{\"path\":" + quoted(f) + "}");
    benchmark::DoNotOptimize(a);
    // The open answer must name windows-1252; otherwise the run is marked as an error.
    if (a.text.find("\"windows-1252\"") == std::string::npos) st.SkipWithError("not decoded as windows-1252");
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}
BENCHMARK(BM_OpenWindows1252)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading and decoding alone (no line index, no parse).
void BM_DecodeWindows1252(benchmark::State& st) {
  const fs::path& f = latin1_file();
  std::uint64_t size = fs::file_size(f);
  slurp(f);
  for (auto _ : st) {
    // The second argument is the message used when the file cannot be opened, with {} as its
    // placeholder.
    auto r = backend::read_file_text(f, "cannot open file: {}");
    if (!r || r->encoding != "windows-1252")
      st.SkipWithError("not decoded as windows-1252");
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}
BENCHMARK(BM_DecodeWindows1252)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// Supplies main, which parses flags such as --benchmark_filter and runs the registered benchmarks.
BENCHMARK_MAIN();
