// Opening big files through the command interface, against the parse alone.
//
//   open_bench gen SHAPE MIB FILE   writes a generated document
//   open_bench run FILE [REPEATS]   measures it in this process
//
// SHAPE: api (pretty API records from the shared generator), api-compact,
// dense (pretty small records, about one value per line) or dense-compact.
// Each figure is measured in one process, so that a busy machine slows the
// peers alike: an untimed open and parse first (memory touched for the first
// time costs several times more on a fresh machine), then REPEATS (default 3)
// rounds of parse_document over the bytes of a mapping of the same file and
// open_document through the dispatcher, in turn. Peak memory is the rise of
// the process's peak resident set (reset before each command) over what it
// held before, the mapped file's pages included; the figures after the open
// say where the memory stays. Then the commands the window sends to show the
// first rows (recent_add, get_tree_window, expand_to_depth 2,
// get_tree_window), windows far down, reload_document of the unchanged file
// and close_document, which must give everything back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/files/files.hpp"
#include "backend/files/mapped_file.hpp"
#include "backend/documents/state.hpp"
#include "bench/generate.hpp"
#include "brindle/parse.hpp"
#include "tjson/value.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct BenchApp : shell::AppHandle {
  fs::path dir;
  std::optional<fs::path> config_dir() const override { return dir; }
  void emit(std::string_view, std::string) override {}
};

struct Answer {
  bool ok = false;
  std::string text;
  double ms = 0;
};

Answer call(backend::AppState& state, BenchApp& app, std::string_view name, const std::string& args_json) {
  auto parsed = tjson::read(args_json);
  auto& args = std::get<tjson::JsonValue>(parsed);
  Answer a;
  shell::Invocation inv;
  inv.name = name;
  inv.args = &args.root();
  inv.app = &app;
  inv.resolve = [&](std::string t) { a.ok = true; a.text = std::move(t); };
  inv.reject = [&](std::string t) { a.ok = false; a.text = std::move(t); };
  auto t0 = Clock::now();
  backend::dispatch_command(state, inv);
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!a.ok) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(), a.text.c_str());
    std::exit(1);
  }
  return a;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Fields of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
  return 0;
}

// Sets the peak resident set back to the current one.
void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, "5", 1) != 1) std::fprintf(stderr, "cannot reset the peak resident set\n");
    close(fd);
  }
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double mb(std::int64_t bytes) { return static_cast<double>(bytes) / 1e6; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Small records, about one value per line when pretty:
//   {"id": 104729, "v": [12, 3.5, true, "ab"], "s": "k-17"}
void write_dense(std::FILE* out, std::uint64_t target, bool pretty) {
  std::string buf;
  std::uint64_t written = 0;
  char rec[256];
  buf += pretty ? "[\n" : "[";
  for (std::uint64_t i = 0; written + buf.size() < target; ++i) {
    const char* sep = i == 0 ? "" : pretty ? ",\n" : ",";
    unsigned long long id = i * 7919 % 1000003, a = i % 97, b = i % 13, c = i % 1000;
    int n = pretty ? std::snprintf(rec, sizeof rec,
                                   "%s  {\n    \"id\": %llu,\n    \"v\": [\n      %llu,\n      %llu.5,\n      %s,\n"
                                   "      \"ab\"\n    ],\n    \"s\": \"k-%llu\"\n  }",
                                   sep, id, a, b, i % 3 ? "true" : "null", c)
                   : std::snprintf(rec, sizeof rec, "%s{\"id\":%llu,\"v\":[%llu,%llu.5,%s,\"ab\"],\"s\":\"k-%llu\"}", sep,
                                   id, a, b, i % 3 ? "true" : "null", c);
    buf.append(rec, static_cast<std::size_t>(n));
    if (buf.size() >= (1u << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), out);
      written += buf.size();
      buf.clear();
    }
  }
  buf += pretty ? "\n]\n" : "]";
  std::fwrite(buf.data(), 1, buf.size(), out);
}

int generate(const std::string& shape, std::uint64_t mib, const char* path) {
  std::uint64_t target = mib << 20;
  std::FILE* out = std::fopen(path, "wb");
  if (!out) {
    std::perror(path);
    return 1;
  }
  if (shape == "dense" || shape == "dense-compact") {
    write_dense(out, target, shape == "dense");
  } else if (shape == "api" || shape == "api-compact") {
    bench::RecordOptions options;
    options.target_bytes = target;
    options.pretty = shape == "api";
    std::string text = bench::api_records_json(options);
    std::fwrite(text.data(), 1, text.size(), out);
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    std::fclose(out);
    return 2;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

int run(const fs::path& file, int repeats) {
  const std::uint64_t size = fs::file_size(file);
  const double file_mb = mb(size);
  std::printf("file %s: %.1f MB; load average before: %s\n", file.c_str(), file_mb, load_average().c_str());

  // The same bytes for the parse alone: a mapping of the file, filled before
  // any timing.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  backend::MappedFile view;
  std::string err;
  if (fd < 0 || !view.map(fd, size, err)) {
    std::fprintf(stderr, "cannot map %s: %s\n", file.c_str(), err.c_str());
    return 1;
  }
  close(fd);
  std::string_view bytes = view.view();

  BenchApp app;
  app.dir = fs::temp_directory_path() / ("tessary-open-bench-" + std::to_string(getpid()));
  fs::create_directories(app.dir);
  backend::AppState state;
  const std::string open_args = "{\"path\":" + quoted(file) + "}";
  auto id_of = [](const Answer& a) { return std::strtoull(a.text.c_str() + 6, nullptr, 10); };

  // Untimed first round: the memory the tables use is touched once.
  std::size_t nodes = 0, lines = 0;
  {
    auto parsed = brindle::parse_document(bytes);
    if (auto* t = std::get_if<brindle::TreeIndex>(&parsed)) {
      nodes = t->nodes.size();
      lines = t->line_starts.size();
    } else {
      std::fprintf(stderr, "the file does not parse: %s\n", std::get<brindle::ParseError>(parsed).message.c_str());
      return 1;
    }
  }
  {
    Answer a = call(state, app, "open_document", open_args);
    call(state, app, "close_document", "{\"id\":" + std::to_string(id_of(a)) + "}");
  }
  std::printf("nodes %zu (%.1f bytes of text each), lines %zu; node record %zu bytes\n", nodes,
              static_cast<double>(size) / static_cast<double>(nodes), lines, sizeof(brindle::NodeRecord));

  const std::uint64_t rss_start = status_bytes("VmRSS");
  std::vector<double> parse_ms, open_ms, parse_peak, open_peak, read_ms;
  std::uint64_t open_anon = 0, open_file = 0;
  std::uint64_t id = 0;
  for (int r = 0; r < repeats; ++r) {
    {
      std::uint64_t before = status_bytes("VmRSS");
      reset_peak();
      auto t0 = Clock::now();
      auto parsed = brindle::parse_document(bytes);
      parse_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      parse_peak.push_back(static_cast<double>(status_bytes("VmHWM") - before));
    }
    {
      // The file step of the open alone: map, fill, guess the encoding.
      auto t0 = Clock::now();
      auto read = backend::read_file_text(file, "cannot open file: {}");
      read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::uint64_t before = status_bytes("VmRSS");
    std::uint64_t anon = status_bytes("RssAnon"), filed = status_bytes("RssFile");
    reset_peak();
    Answer a = call(state, app, "open_document", open_args);
    open_ms.push_back(a.ms);
    open_peak.push_back(static_cast<double>(status_bytes("VmHWM") - before));
    open_anon = status_bytes("RssAnon") - anon;
    open_file = status_bytes("RssFile") - filed;
    id = id_of(a);
    if (r + 1 < repeats) call(state, app, "close_document", "{\"id\":" + std::to_string(id) + "}");
  }
  const double best_parse = *std::min_element(parse_ms.begin(), parse_ms.end());
  const double best_open = *std::min_element(open_ms.begin(), open_ms.end());
  std::printf("parse_document  ms: best %.0f median %.0f (%.0f MB/s); peak %.2f x file\n", best_parse,
              median(parse_ms), file_mb / best_parse * 1e3, median(parse_peak) / static_cast<double>(size));
  std::printf("open_document   ms: best %.0f median %.0f (%.0f MB/s); open/parse best %.3f median %.3f\n", best_open,
              median(open_ms), file_mb / best_open * 1e3, best_open / best_parse, median(open_ms) / median(parse_ms));
  std::printf("read_file_text alone ms: median %.0f\n", median(read_ms));
  std::printf("open peak: %.2f x file (median of %d; %.0f MB); held after the open: %.0f MB anonymous "
              "(node table %.0f MB, line starts %.0f MB), %.0f MB of mapped file\n",
              median(open_peak) / static_cast<double>(size), repeats, mb(static_cast<std::uint64_t>(median(open_peak))),
              mb(open_anon), mb(static_cast<std::uint64_t>(nodes * sizeof(brindle::NodeRecord))),
              mb(static_cast<std::uint64_t>(lines * 4)), mb(open_file));

  // What the window sends after the open to show the first rows.
  const std::string ids = "{\"id\":" + std::to_string(id);
  Answer recent = call(state, app, "recent_add", "{\"path\":" + quoted(file) + "}");
  Answer w1 = call(state, app, "get_tree_window", ids + ",\"offset\":0,\"limit\":200}");
  Answer ex = call(state, app, "expand_to_depth", ids + ",\"depth\":2}");
  Answer w2 = call(state, app, "get_tree_window", ids + ",\"offset\":0,\"limit\":200}");
  std::string total = w2.text.substr(w2.text.rfind(':') + 1);
  total.pop_back();
  std::uint64_t rows = std::strtoull(total.c_str(), nullptr, 10);
  Answer w3 = call(state, app, "get_tree_window", ids + ",\"offset\":" + std::to_string(rows * 9 / 10) + ",\"limit\":200}");
  Answer w4 = call(state, app, "get_tree_window", ids + ",\"offset\":" + std::to_string(rows * 9 / 10 + 37) + ",\"limit\":200}");
  std::printf("first rows ms: recent_add %.1f, get_tree_window %.1f, expand_to_depth(2) %.1f, get_tree_window %.1f "
              "(%llu rows); at row %llu %.1f, 37 rows on %.1f; open + these %.0f\n",
              recent.ms, w1.ms, ex.ms, w2.ms, static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(rows * 9 / 10), w3.ms, w4.ms,
              open_ms.back() + recent.ms + w1.ms + ex.ms + w2.ms);
  // The same steps again on the open document, the memory they use now
  // touched before.
  for (int r = 0; r < 2; ++r) {
    call(state, app, "collapse_all", ids + "}");
    Answer a = call(state, app, "get_tree_window", ids + ",\"offset\":0,\"limit\":200}");
    Answer b = call(state, app, "expand_to_depth", ids + ",\"depth\":2}");
    Answer c = call(state, app, "get_tree_window", ids + ",\"offset\":0,\"limit\":200}");
    std::printf("  again: get_tree_window %.1f, expand_to_depth(2) %.1f, get_tree_window %.1f\n", a.ms, b.ms, c.ms);
  }
  Answer ex_all = call(state, app, "expand_to_depth", ids + ",\"depth\":2000000000}");
  Answer w5 = call(state, app, "get_tree_window", ids + ",\"offset\":" + std::to_string(nodes - 300) + ",\"limit\":200}");
  Answer w6 = call(state, app, "get_tree_window", ids + ",\"offset\":" + std::to_string(nodes - 250) + ",\"limit\":200}");
  // Stepping through search hits: reveal nodes whose ancestors are open.
  Answer r1 = call(state, app, "reveal_node", ids + ",\"nodeId\":" + std::to_string(nodes - 1) + "}");
  Answer r2 = call(state, app, "reveal_node", ids + ",\"nodeId\":" + std::to_string(nodes / 2) + "}");
  std::printf("expand all ms: expand_to_depth %.1f, window near the end %.1f, 50 rows on %.1f; reveal_node of "
              "the last node %.1f, of the middle one %.1f\n",
              ex_all.ms, w5.ms, w6.ms, r1.ms, r2.ms);

  // Reload of the unchanged file while its document is open.
  {
    std::uint64_t before = status_bytes("VmRSS");
    reset_peak();
    Answer a = call(state, app, "reload_document", ids + "}");
    std::uint64_t peak = status_bytes("VmHWM") - before;
    std::printf("reload_document ms %.0f; peak %.2f x file over the open document (%.0f MB)\n", a.ms,
                static_cast<double>(peak) / static_cast<double>(size), mb(peak));
  }
  call(state, app, "close_document", ids + "}");
  std::printf("after close: %.0f MB resident more than before the rounds\n",
              mb(static_cast<std::int64_t>(status_bytes("VmRSS")) - static_cast<std::int64_t>(rss_start)));
  std::printf("load average after: %s\n", load_average().c_str());
  fs::remove_all(app.dir);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "gen") == 0)
    return generate(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 3);
  std::fprintf(stderr, "usage: open_bench gen SHAPE MIB FILE | open_bench run FILE [REPEATS]\n");
  return 2;
}
