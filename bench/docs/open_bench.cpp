// Opening big files through the command interface, against the parse alone
// and against simdjson's DOM parser.
//
//   open_bench gen SHAPE MIB FILE       writes a generated document
//   open_bench run FILE... [REPEATS]    measures each file (REPEATS in-process
//                                       rounds, default 3; more for small files)
//   open_bench fresh [--settle] FILE... [ROUNDS]
//                                       the fresh-process rounds alone
//                                       (default 10), every round printed;
//                                       --settle: each child waits for the
//                                       free page reporting (see below)
//   open_bench suite [MIB...]           generated API files of these sizes
//                                       (default 64 1024), pretty and compact,
//                                       in a temporary folder, deleted
//                                       afterwards, and the real files
//
// SHAPE: api (pretty API records from the shared generator), api-compact,
// dense (pretty small records, about one value per line) or dense-compact.
// The real files are twitter.json, citm_catalog.json and canada.json of
// $TESSARY_BENCH_DATA (default: the shared bench-data folder beside the
// project's checkout); a missing one is skipped with a message.
//
// First open in a fresh process: each round starts three new processes in
// turn (the order rotates), one for each peer: open_document through the
// dispatcher, parse_document of a mapping of the file, and simdjson's DOM
// parser with a new parser object over the text already in memory (loading
// it is not timed). Each times its one call; the medians are compared, every
// round is printed. Each child reports its peak resident set (VmHWM: the
// file's pages it touched included, and for simdjson the loaded text). Every
// process runs as the program runs: glibc's allocator with its defaults.
//
// In one process: an untimed open and parse first, then REPEATS rounds of
// parse_document over the bytes of a mapping of the same file and
// open_document, in turn. Peak memory is the rise of the process's peak
// resident set (reset before each command) over what it held before, the
// mapped file's pages included; the figures after the open say where the
// memory stays. Then the commands the window sends to show the first rows
// (recent_add, get_tree_window, expand_to_depth 2, get_tree_window), windows
// far down, reload_document of the unchanged file and close_document, which
// must give everything back but the closed table kept for the next open,
// whose pages are lent to the system (counted apart).
//
// Goals, printed with each figure and never asserted: first open at most
// 1.2 x simdjson's fresh-process parse; cost per MB of the first open of the
// biggest generated file at most 1.3 x that of the smallest; open at most
// 1.1 x parse_document in one process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/files/files.hpp"
#include "backend/files/mapped_file.hpp"
#include "backend/documents/state.hpp"
#include "bench/generate.hpp"
#include "bench/process.hpp"
#include "brindle/parse.hpp"
#include "tjson/value.hpp"

#include <simdjson.h>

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
  auto& args = parsed.value();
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

using bench::load_average;

// Fields of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* field) { return bench::proc_kb_field("/proc/self/status", field); }

// A field of /proc/self/smaps_rollup, in bytes.
std::uint64_t rollup_bytes(const char* field) { return bench::proc_kb_field("/proc/self/smaps_rollup", field); }

// Memory lent back to the system (MADV_FREE) and not yet taken: the pages of
// a closed table kept for the next open.
std::uint64_t lazy_free() { return rollup_bytes("LazyFree"); }

// Resident anonymous memory in use (lent pages left out).
std::uint64_t anon_in_use() { return status_bytes("RssAnon") - lazy_free(); }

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

// What one file's in-process round gave.
struct InProcess {
  bool ok = false;
  double parse_ms = 0;  // medians
  double open_ms = 0;
};

InProcess run_in_process(const fs::path& file, int repeats) {
  InProcess result;
  const std::uint64_t size = fs::file_size(file);
  const double file_mb = mb(size);
  std::printf("file %s: %.1f MB; load average before: %s\n", file.c_str(), file_mb, load_average().c_str());

  // The same bytes for the parse alone: a mapping of the file, filled before
  // any timing.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  backend::MappedFile view;
  auto mapped = fd < 0 ? tjson::Result<void>(tjson::Error{std::string(std::strerror(errno))}) : view.map(fd, size);
  if (!mapped) {
    std::fprintf(stderr, "cannot map %s: %s\n", file.c_str(), mapped.error().c_str());
    return result;
  }
  close(fd);
  std::string_view bytes = view.view();

  BenchApp app;
  app.dir = fs::temp_directory_path() / ("tessary-open-bench-" + std::to_string(getpid()));
  fs::create_directories(app.dir);
  backend::AppState state;
  const std::string open_args = "{\"path\":" + quoted(file) + "}";
  auto id_of = [](const Answer& a) { return std::strtoull(a.text.c_str() + 6, nullptr, 10); };

  // Untimed first round: the memory the tables use is touched once. The
  // first table is kept for timing the parse into a used table.
  std::size_t nodes = 0, lines = 0;
  brindle::TreeIndex used_table;
  {
    auto parsed = brindle::parse_document(bytes);
    if (parsed) {
      nodes = parsed->nodes.size();
      lines = parsed->line_starts.size();
      used_table = std::move(*parsed);
    } else {
      std::fprintf(stderr, "the file does not parse: %s\n", parsed.error().message.c_str());
      return result;
    }
  }
  {
    Answer a = call(state, app, "open_document", open_args);
    call(state, app, "close_document", "{\"id\":" + std::to_string(id_of(a)) + "}");
  }
  std::printf("nodes %zu (%.1f bytes of text each), lines %zu; node record %zu bytes\n", nodes,
              static_cast<double>(size) / static_cast<double>(nodes), lines, sizeof(brindle::NodeRecord));

  const std::uint64_t rss_start = status_bytes("VmRSS");
  std::vector<double> parse_ms, open_ms, parse_peak, open_peak, read_ms, reuse_ms;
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
      auto t0 = Clock::now();
      auto parsed = brindle::parse_document_into(bytes, used_table);
      reuse_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!parsed) return result;
    }
    {
      // The file step of the open alone: map, fill, guess the encoding.
      auto t0 = Clock::now();
      auto read = backend::read_file_text(file, "cannot open file: {}");
      read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::uint64_t before = status_bytes("VmRSS");
    std::uint64_t anon = anon_in_use(), filed = status_bytes("RssFile");
    reset_peak();
    Answer a = call(state, app, "open_document", open_args);
    open_ms.push_back(a.ms);
    open_peak.push_back(static_cast<double>(status_bytes("VmHWM") - before));
    open_anon = anon_in_use() - anon;
    open_file = status_bytes("RssFile") - filed;
    id = id_of(a);
    if (r + 1 < repeats) call(state, app, "close_document", "{\"id\":" + std::to_string(id) + "}");
  }
  const double best_parse = *std::min_element(parse_ms.begin(), parse_ms.end());
  const double best_open = *std::min_element(open_ms.begin(), open_ms.end());
  std::printf("parse_document  ms: best %.2f median %.2f (%.0f MB/s); peak %.2f x file\n", best_parse,
              median(parse_ms), file_mb / best_parse * 1e3, median(parse_peak) / static_cast<double>(size));
  std::printf("open_document   ms: best %.2f median %.2f (%.0f MB/s); open/parse best %.3f median %.3f\n", best_open,
              median(open_ms), file_mb / best_open * 1e3, best_open / best_parse, median(open_ms) / median(parse_ms));
  std::printf("parse_document_into a used table ms: median %.2f; read_file_text alone ms: median %.2f\n",
              median(reuse_ms), median(read_ms));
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
  std::printf("after close: %.0f MB resident more than before the rounds; %.0f MB lent to the system (the "
              "closed table kept for the next open)\n",
              mb(static_cast<std::int64_t>(status_bytes("VmRSS")) - static_cast<std::int64_t>(rss_start)),
              mb(lazy_free()));
  std::printf("load average after: %s\n", load_average().c_str());
  fs::remove_all(app.dir);
  result.ok = true;
  result.parse_ms = median(parse_ms);
  result.open_ms = median(open_ms);
  return result;
}

// ---- first open in a fresh process ------------------------------------------

// The child's side: one timed call, its figures on standard output as
// "ms anonymous_MB of_it_in_huge_pages_MB peak_KB" (what it holds
// afterwards, and the peak resident set of the whole process).
int child(const std::string& mode, const fs::path& file) {
  double ms = 0;
  std::uint64_t anon = 0, huge = 0, peak = 0;
  auto held = [&] {
    anon = rollup_bytes("Anonymous");
    huge = rollup_bytes("AnonHugePages");
    peak = status_bytes("VmHWM");
  };
  if (mode == "open") {
    BenchApp app;
    app.dir = fs::temp_directory_path() / ("tessary-open-bench-" + std::to_string(getpid()));
    fs::create_directories(app.dir);
    backend::AppState state;
    Answer a = call(state, app, "open_document", "{\"path\":" + quoted(file) + "}");
    ms = a.ms;
    held();
    fs::remove_all(app.dir);
  } else if (mode == "parse") {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    backend::MappedFile view;
    if (fd < 0 || !view.map(fd, fs::file_size(file))) return 1;
    close(fd);
    auto t0 = Clock::now();
    auto parsed = brindle::parse_document(view.view());
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!parsed.ok()) return 1;
    held();
  } else if (mode == "simdjson") {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(file.string()).get(text) != simdjson::SUCCESS) return 1;
    auto t0 = Clock::now();
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    auto error = parser.parse(text).get(root);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (error != simdjson::SUCCESS) return 1;
    held();
  } else {
    return 2;
  }
  std::printf("%.3f %llu %llu %llu\n", ms, static_cast<unsigned long long>(anon >> 20),
              static_cast<unsigned long long>(huge >> 20), static_cast<unsigned long long>(peak >> 10));
  return 0;
}

// ---- the machine's state around each child ------------------------------------
//
// On a virtual machine whose free memory is handed back to the host (free
// page reporting), the first touch of a page the host took back is a fault
// in the host as well as in the guest: many times the cost of zeroing a
// page that was just freed. Which pages a new process gets then depends on
// how much memory was freed, by this benchmark and by everything else on
// the machine, since the reporting last ran, and the rounds come out
// bimodal. Every child is therefore printed with what it cost the kernel
// (its faults and system time; the machine's huge-page faults, compaction,
// reclaim and major faults while it ran), the memory the reporting handed
// back before and while it ran, MemAvailable before it, and the share of the
// file's pages found in the page cache (a file not wholly there is read
// through before the child starts). With --settle each child first waits
// until the reporting has been quiet for three seconds (every free page
// handed back: the same state for every peer and round, the slow one).

const char* const kReportedKib = "/sys/module/page_reporting/parameters/reported_kib";

// A counter of /proc/vmstat by name; 0 when absent.
std::uint64_t vmstat(const std::string& text, const char* name) {
  const std::string key = std::string("\n") + name + " ";
  std::size_t at = ("\n" + text).find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() - 1, nullptr, 10);
}

std::string read_all(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MachineSample {
  std::uint64_t thp_alloc = 0, thp_fallback = 0, compact_stall = 0, compact_fail = 0, majfault = 0, scan = 0,
                steal = 0;
  std::optional<std::uint64_t> reported_kib;  // only where the kernel reports free pages
  std::uint64_t available = 0, free = 0;      // bytes

  static MachineSample now() {
    MachineSample s;
    const std::string v = read_all("/proc/vmstat");
    s.thp_alloc = vmstat(v, "thp_fault_alloc");
    s.thp_fallback = vmstat(v, "thp_fault_fallback");
    s.compact_stall = vmstat(v, "compact_stall");
    s.compact_fail = vmstat(v, "compact_fail");
    s.majfault = vmstat(v, "pgmajfault");
    s.scan = vmstat(v, "pgscan_kswapd") + vmstat(v, "pgscan_direct") + vmstat(v, "pgscan_khugepaged");
    s.steal = vmstat(v, "pgsteal_kswapd") + vmstat(v, "pgsteal_direct") + vmstat(v, "pgsteal_khugepaged");
    std::ifstream r(kReportedKib);
    std::uint64_t kib = 0;
    if (r >> kib) s.reported_kib = kib;
    s.available = bench::proc_kb_field("/proc/meminfo", "MemAvailable");
    s.free = bench::proc_kb_field("/proc/meminfo", "MemFree");
    return s;
  }
};

// Waits until the free page reporting has handed nothing back for three
// seconds (at most 30 s); answers the seconds waited, or -1 on a machine
// without it.
double settle_free_memory() {
  if (!MachineSample::now().reported_kib) return -1;
  const auto start = Clock::now();
  auto last = MachineSample::now().reported_kib;
  auto quiet_since = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = MachineSample::now().reported_kib;
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    }
    if (Clock::now() - quiet_since >= std::chrono::seconds(3) || Clock::now() - start >= std::chrono::seconds(30))
      break;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The share of the file's pages in the page cache; a file not wholly there
// is read through once (and the share before that is answered).
double make_resident(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(fs::file_size(file));
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size + page - 1) / page;
  double share = 0;
  if (void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); p != MAP_FAILED) {
    std::vector<unsigned char> in(pages);
    if (mincore(p, size, in.data()) == 0)
      share = static_cast<double>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) /
              static_cast<double>(pages);
    munmap(p, size);
  }
  if (share < 1.0) {
    std::vector<char> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
  }
  close(fd);
  return share;
}

struct ChildFigures {
  double ms = 0;
  std::uint64_t anon_mb = 0, huge_mb = 0, peak_kb = 0;
  // The process's own faults and CPU time, and the machine's around it.
  long minflt = 0, majflt = 0;
  double user_s = 0, sys_s = 0;
  MachineSample before, after;
  double settled_s = -1, resident = 0;
  std::optional<std::uint64_t> reported_before;  // MB handed back since the last child ended

  std::string evidence() const {
    char buf[768];
    auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<long long>(b) - static_cast<long long>(a); };
    std::snprintf(buf, sizeof buf,
                  "%s file resident %.0f%% MemAvailable %llu MB free %llu MB | minflt %ld majflt %ld "
                  "user %.2fs sys %.2fs | thp_fault_alloc %+lld fallback %+lld compact_stall %+lld fail %+lld "
                  "pgmajfault %+lld pgscan %+lld pgsteal %+lld | reported to host before %s MB, during %s MB",
                  settled_s < 0 ? "not settled," : ("settled " + std::to_string(settled_s).substr(0, 4) + " s,").c_str(),
                  resident * 100, static_cast<unsigned long long>(before.available >> 20),
                  static_cast<unsigned long long>(before.free >> 20), minflt, majflt, user_s, sys_s,
                  d(before.thp_alloc, after.thp_alloc), d(before.thp_fallback, after.thp_fallback),
                  d(before.compact_stall, after.compact_stall), d(before.compact_fail, after.compact_fail),
                  d(before.majfault, after.majfault), d(before.scan, after.scan), d(before.steal, after.steal),
                  reported_before ? std::to_string(*reported_before).c_str() : "-",
                  before.reported_kib && after.reported_kib
                      ? std::to_string((*after.reported_kib - *before.reported_kib) >> 10).c_str()
                      : "-");
    return buf;
  }
};

// Runs this program as `child MODE FILE` and reads its figures.
std::optional<ChildFigures> run_child(const char* mode, const fs::path& file, bool settle) {
  static std::optional<std::uint64_t> last_reported_kib;  // when the last child ended
  ChildFigures f;
  f.resident = make_resident(file);
  if (settle) f.settled_s = settle_free_memory();
  f.before = MachineSample::now();
  if (last_reported_kib && f.before.reported_kib) f.reported_before = (*f.before.reported_kib - *last_reported_kib) >> 10;
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const std::string f = file.string();
    execl("/proc/self/exe", "open_bench", "child", mode, f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  f.after = MachineSample::now();
  last_reported_kib = f.after.reported_kib;
  f.minflt = usage.ru_minflt;
  f.majflt = usage.ru_majflt;
  f.user_s = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  f.sys_s = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  unsigned long long anon = 0, huge = 0, peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %llu %llu %llu", &f.ms, &anon, &huge, &peak) != 4) {
    std::fprintf(stderr, "child %s of %s failed\n", mode, file.c_str());
    return std::nullopt;
  }
  f.anon_mb = anon;
  f.huge_mb = huge;
  f.peak_kb = peak;
  return f;
}

struct Fresh {
  bool ok = false;
  double open_ms = 0, parse_ms = 0, simdjson_ms = 0;  // medians
  double open_peak = 0, simdjson_peak = 0;            // median VmHWM / file
};

Fresh run_fresh(const fs::path& file, int rounds, bool settle) {
  static const char* const kModes[] = {"open", "parse", "simdjson"};
  std::vector<double> ms[3], peak[3];
  std::uint64_t anon = 0, huge = 0;
  Fresh result;
  const std::uint64_t size = fs::file_size(file);
  std::printf("fresh process rounds of %s (ms; VmHWM / file)%s:\n", file.filename().c_str(),
              settle ? ", each child after the free page reporting settled" : "");
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> evidence;
    std::printf("  round %2d:", r + 1);
    for (int k = 0; k < 3; ++k) {
      int m = (r + k) % 3;
      auto f = run_child(kModes[m], file, settle);
      if (!f) return result;
      ms[m].push_back(f->ms);
      peak[m].push_back(static_cast<double>(f->peak_kb) * 1024.0 / static_cast<double>(size));
      if (m == 0) {
        anon += f->anon_mb;
        huge += f->huge_mb;
      }
      std::printf(" %s %.1f (%.2f)", kModes[m], f->ms, peak[m].back());
      evidence.push_back(std::string(kModes[m]) + ": " + f->evidence());
    }
    std::printf("; load %s\n", load_average().c_str());
    for (const std::string& e : evidence) std::printf("    %s\n", e.c_str());
  }
  result.ok = true;
  result.open_ms = median(ms[0]);
  result.parse_ms = median(ms[1]);
  result.simdjson_ms = median(ms[2]);
  result.open_peak = median(peak[0]);
  result.simdjson_peak = median(peak[2]);
  const double file_mb = mb(size);
  std::printf("fresh process, median of %d (alternating): first open_document %.1f ms (%.2f ms/MB; then "
              "%.0f MB anonymous, %.0f MB of it in huge pages; VmHWM %.2f x file), parse_document %.1f ms "
              "(VmHWM %.2f x), simdjson DOM parse %.1f ms (VmHWM %.2f x, the loaded text included)\n"
              "  first open / simdjson %.2f (goal <= 1.2), first open / fresh parse %.2f; load average %s\n",
              rounds, result.open_ms, result.open_ms / file_mb, static_cast<double>(anon) / rounds,
              static_cast<double>(huge) / rounds, result.open_peak, result.parse_ms, median(peak[1]),
              result.simdjson_ms, result.simdjson_peak, result.open_ms / result.simdjson_ms,
              result.open_ms / result.parse_ms, load_average().c_str());
  return result;
}

// ---- runs over several files ---------------------------------------------------

struct FileFigures {
  fs::path file;
  double file_mb = 0;
  InProcess in;
  Fresh fresh;
};

// `repeats` in-process rounds after the fresh-process ones (none: those
// alone, `fresh_rounds` of them; 0 picks by size).
std::optional<FileFigures> measure(const fs::path& file, int repeats, int fresh_rounds = 0, bool settle = false) {
  FileFigures f;
  f.file = file;
  const std::uint64_t size = fs::file_size(file);
  f.file_mb = mb(size);
  // Small files are quick: more rounds make their medians steady.
  const bool small = size < (16u << 20);
  if (fresh_rounds <= 0) fresh_rounds = small ? 15 : 10;
  if (small && repeats > 0 && repeats < 25) repeats = 25;
  f.fresh = run_fresh(file, fresh_rounds, settle);
  if (!f.fresh.ok) return std::nullopt;
  if (repeats <= 0) return f;
  f.in = run_in_process(file, repeats);
  if (!f.in.ok) return std::nullopt;
  std::printf("in one process: open / parse %.3f (goal <= 1.1)\n\n", f.in.open_ms / f.in.parse_ms);
  return f;
}

// `pairs`: the smallest and the biggest file of one shape, by their place in
// `all`, for the cost per MB.
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

void print_summary(const std::vector<FileFigures>& all, const Pairs& pairs) {
  std::printf("%-24s %9s | %10s %8s %10s %11s | %9s %9s | %8s %8s | %10s\n", "file", "MB", "first open", "ms/MB",
              "fresh parse", "simdjson", "open/sj", "open/parse", "open HWM", "sj HWM", "1-proc o/p");
  for (const FileFigures& f : all)
    std::printf("%-24s %9.1f | %10.1f %8.2f %10.1f %11.1f | %9.2f %9.2f | %8.2f %8.2f | %10.3f\n",
                f.file.filename().c_str(), f.file_mb, f.fresh.open_ms, f.fresh.open_ms / f.file_mb,
                f.fresh.parse_ms, f.fresh.simdjson_ms, f.fresh.open_ms / f.fresh.simdjson_ms,
                f.fresh.open_ms / f.fresh.parse_ms, f.fresh.open_peak, f.fresh.simdjson_peak,
                f.in.ok ? f.in.open_ms / f.in.parse_ms : 0.0);
  std::printf("first open = open_document in a fresh process, fresh parse = parse_document likewise,\n"
              "simdjson = its DOM parse with a new parser (text loaded untimed); medians. HWM = VmHWM /\n"
              "file of the fresh process (the file's pages included; simdjson's with its loaded text).\n"
              "Goals: open/sj <= 1.2, 1-proc o/p (open / parse in one process, medians) <= 1.1.\n");
  for (auto [i, j] : pairs) {
    const FileFigures& a = all[i];
    const FileFigures& b = all[j];
    double x = a.fresh.open_ms / a.file_mb, y = b.fresh.open_ms / b.file_mb;
    double sa = a.fresh.simdjson_ms / a.file_mb, sb = b.fresh.simdjson_ms / b.file_mb;
    std::printf("cost per MB of the first open, %s against %s: %.2f ms at %.0f MB, %.2f ms at %.0f MB: %.2f x "
                "(goal <= 1.3); simdjson %.2f / %.2f ms: %.2f x\n",
                b.file.filename().c_str(), a.file.filename().c_str(), x, a.file_mb, y, b.file_mb, y / x, sa, sb,
                sb / sa);
  }
  std::printf("load average: %s; glibc's allocator with its defaults\n", load_average().c_str());
}

fs::path bench_data_dir() {
  if (const char* d = std::getenv("TESSARY_BENCH_DATA")) return d;
  return TESSARY_BENCH_DATA_DIR;
}

// The real files that exist, with a message for each one that does not.
std::vector<fs::path> real_files() {
  std::vector<fs::path> out;
  const fs::path dir = bench_data_dir();
  for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec))
      out.push_back(dir / name);
    else
      std::printf("skipped %s: not found in %s (set TESSARY_BENCH_DATA to the folder holding it)\n", name,
                  dir.c_str());
  }
  return out;
}

std::uint64_t mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  return 0;
}

int suite(std::vector<std::uint64_t> sizes_mib) {
  if (sizes_mib.empty()) sizes_mib = {64, 1024};
  std::sort(sizes_mib.begin(), sizes_mib.end());
  const fs::path dir = fs::temp_directory_path() / ("tessary-open-suite-" + std::to_string(getpid()));
  const std::uint64_t biggest = sizes_mib.back() << 20;
  struct statvfs vfs {};
  if (statvfs(fs::temp_directory_path().c_str(), &vfs) != 0 ||
      static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < 2 * biggest + (1ull << 30)) {
    std::fprintf(stderr, "not enough room in %s for the generated files\n", fs::temp_directory_path().c_str());
    return 1;
  }
  // The file's pages, its table (about 1.7 x the text for API records) and
  // the in-process peers at once, with room to spare on a shared machine.
  if (mem_available() < 4 * biggest + (2ull << 30)) {
    std::fprintf(stderr, "not enough free memory for a %llu MiB file (MemAvailable %llu MiB)\n",
                 static_cast<unsigned long long>(sizes_mib.back()),
                 static_cast<unsigned long long>(mem_available() >> 20));
    return 1;
  }
  fs::create_directories(dir);
  std::vector<FileFigures> all;
  Pairs pairs;
  int status = 0;
  // Each shape at every size, a file made just before it is measured and
  // removed just after.
  for (const char* shape : {"api", "api-compact"}) {
    const std::size_t first = all.size();
    bool whole = true;
    for (std::uint64_t mib : sizes_mib) {
      fs::path f = dir / (std::string(shape) + "-" + std::to_string(mib) + "mib.json");
      if (generate(shape, mib, f.c_str()) != 0) {
        fs::remove_all(dir);
        return 1;
      }
      auto fig = measure(f, 3);
      std::error_code ec;
      fs::remove(f, ec);
      if (!fig) {
        status = 1;
        whole = false;
        continue;
      }
      all.push_back(*fig);
    }
    if (whole && all.size() - first >= 2) pairs.emplace_back(first, all.size() - 1);
  }
  fs::remove_all(dir);
  for (const fs::path& f : real_files()) {
    auto fig = measure(f, 3);
    if (fig) all.push_back(*fig);
    else status = 1;
  }
  if (!all.empty()) print_summary(all, pairs);
  return status;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // every round as it ends
  if (argc >= 5 && std::strcmp(argv[1], "gen") == 0)
    return generate(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc >= 4 && std::strcmp(argv[1], "child") == 0) return child(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "suite") == 0) {
    std::vector<std::uint64_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    return suite(sizes);
  }
  const bool fresh_only = argc >= 3 && std::strcmp(argv[1], "fresh") == 0;
  if (argc >= 3 && (std::strcmp(argv[1], "run") == 0 || fresh_only)) {
    std::vector<fs::path> files;
    int repeats = fresh_only ? 10 : 3;
    bool settle = false;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--settle") == 0) {
        settle = true;
        continue;
      }
      char* end = nullptr;
      long v = std::strtol(argv[i], &end, 10);
      if (i == argc - 1 && i > 2 && end && *end == '\0' && v > 0) repeats = static_cast<int>(v);
      else files.emplace_back(argv[i]);
    }
    std::vector<FileFigures> all;
    int status = 0;
    for (const fs::path& f : files) {
      auto fig = fresh_only ? measure(f, 0, repeats, settle) : measure(f, repeats, 0, settle);
      if (fig) all.push_back(*fig);
      else status = 1;
    }
    // Two files (the same shape at two sizes): the cost per MB of the second
    // against the first.
    if (!all.empty()) print_summary(all, all.size() == 2 ? Pairs{{0, 1}} : Pairs{});
    return status;
  }
  std::fprintf(stderr,
               "usage: open_bench gen SHAPE MIB FILE | open_bench run [--settle] FILE... [REPEATS] | open_bench fresh "
               "[--settle] FILE... [ROUNDS] | open_bench suite [MIB...]\n");
  return 2;
}
