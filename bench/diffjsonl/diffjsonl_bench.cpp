// Structural diff and JSON Lines tables over large generated inputs.
//
//   diffjsonl_bench
//
// Diff: diff_documents of two generated documents of TESSARY_BENCH_DIFF_MB
// (default 64) whose right side changes a share of the scalar values, by
// index and by key "id", then the same at twice the size. Inputs: the shared
// API-records generator (its nested arrays are paired by key too, so by key
// reaches the cap early) and flat records of scalars whose right side also
// swaps neighbours. The 0.2% runs of the whole walk show how time scales with
// size. Also: run_diff through the dispatcher (value builds, diff and line
// look-ups) at the base size.
// JSON Lines: index_lines over TESSARY_BENCH_JSONL_MB (default 1024) of the
// shared API-records generator's JSON Lines and of short records, in MB/s;
// then jsonl_window of 200 rows at record 0 and at record 5,000,000 of the
// short-record document through the dispatcher; then the headless host
// (tessary-cmd) opening each of the two as a file in the temporary folder and
// answering the first jsonl_fields.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/documents/state.hpp"
#include "bench/generate.hpp"
#include "bench/process.hpp"
#include "brindle/diff.hpp"
#include "brindle/jsonl.hpp"
#include "brindle/parse.hpp"
#include "shell/ipc.hpp"
#include "tjson/value.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Appends a small piece written by the value writer; the writer is given
// a short string of its own (appending to the big one would resize it).
template <class F>
void put(std::string& out, F&& write) {
  static std::string tmp;
  tmp.clear();
  write(tmp);
  out.append(tmp);
}

// The same tree with about `per_million` of its scalar values changed
// (top-level "id" members are left alone so by-key pairing still works).
// With `swap_per_million`, neighbouring elements of the top-level array
// trade places that often.
void write_changed(const tjson::Value& v, std::string& out, std::mt19937_64& rng, unsigned per_million,
                   bool keep, unsigned swap_per_million = 0) {
  using tjson::Kind;
  if (v.kind == Kind::Array) {
    out.push_back('[');
    auto items = v.array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      if (swap_per_million && i + 1 < items.size() && rng() % 1000000 < swap_per_million) {
        write_changed(items[i + 1], out, rng, per_million, false);
        out.push_back(',');
        write_changed(items[i], out, rng, per_million, false);
        ++i;
        continue;
      }
      write_changed(items[i], out, rng, per_million, false);
    }
    out.push_back(']');
    return;
  }
  if (v.kind == Kind::Object) {
    out.push_back('{');
    bool first = true;
    for (const auto& m : v.object()) {
      if (!first) out.push_back(',');
      first = false;
      put(out, [&](std::string& t) { tjson::write_string(m.name, t); });
      out.push_back(':');
      write_changed(m.value, out, rng, per_million, m.name == "id");
    }
    out.push_back('}');
    return;
  }
  const bool change = !keep && rng() % 1000000 < per_million;
  if (!change) {
    put(out, [&](std::string& t) { tjson::write_compact(v, t); });
    return;
  }
  switch (v.kind) {
    case Kind::Null: out.append("0"); break;
    case Kind::Bool: out.append(v.boolean ? "false" : "true"); break;
    case Kind::Number:
      if (v.text() == "0" || v.text() == "-0") {
        out.push_back('7');
      } else {
        out.append(v.text());
        out.push_back('1');
      }
      break;
    default: {
      std::string s(v.text());
      s.push_back('~');
      put(out, [&](std::string& t) { tjson::write_string(s, t); });
    }
  }
}

tjson::JsonValue read_or_die(std::string_view text) {
  tjson::ReadOptions o;
  o.borrow_text = true;
  auto r = tjson::read(text, o);
  if (!r) {
    std::fprintf(stderr, "generated text does not read: %s\n", r.error().located_message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

struct Pair {
  std::string left, right;
};

backend::TextBuffer short_records(std::size_t bytes, bool tags = true);

// API records (the shared generator), or flat short records whose right
// side also swaps 1% of neighbouring elements.
Pair make_pair(std::size_t bytes, unsigned per_million, bool flat = false) {
  Pair p;
  if (flat) {
    backend::TextBuffer lines = short_records(bytes, false);
    p.left.reserve(lines.size() + 2);
    p.left.push_back('[');
    p.left.append(lines.view());
    for (std::size_t i = 1; i < p.left.size(); ++i)
      if (p.left[i] == '\n') p.left[i] = ',';
    p.left.back() = ']';
  } else {
    bench::RecordOptions o;
    o.target_bytes = bytes;
    o.pretty = false;
    p.left = bench::api_records_json(o);
  }
  auto lv = read_or_die(p.left);
  std::mt19937_64 rng(42);
  p.right.reserve(p.left.size() + p.left.size() / 8);
  write_changed(lv.root(), p.right, rng, per_million, false, flat ? 10000 : 0);
  return p;
}

double best_diff(const tjson::Value& l, const tjson::Value& r, const brindle::ArrayMode& mode, brindle::DiffResult& out) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    out = brindle::diff_documents(l, r, mode);
    best = std::min(best, seconds_since(t));
  }
  return best;
}

void bench_diff(std::size_t base) {
  std::printf("== diff_documents (best of 3; values built beforehand)\n");
  struct Run {
    bool flat;
    unsigned per_million;
  };
  for (const Run& run : {Run{false, 10000}, Run{false, 2000}, Run{true, 10000}, Run{true, 2000}}) {
    const unsigned per_million = run.per_million;
    std::printf(" %s\n", run.flat ? "flat records (scalars only), 1% of neighbours swapped on the right:"
                                   : "API records (nested arrays are paired by key too):");
    for (std::size_t bytes : {base, 2 * base}) {
      Pair p = make_pair(bytes, per_million, run.flat);
      auto lv = read_or_die(p.left);
      auto rv = read_or_die(p.right);
      for (const auto& mode : {brindle::ArrayMode::by_index(), brindle::ArrayMode::by_key("id")}) {
        brindle::DiffResult r;
        double s = best_diff(lv.root(), rv.root(), mode, r);
        std::printf("  %4.1f%% changed, %4zu MB, %-9s %8.1f ms  entries %5zu%s\n", per_million / 10000.0,
                    p.left.size() >> 20, mode.is_by_key() ? "by key:" : "by index:", s * 1e3, r.entries.size(),
                    r.truncated ? " (truncated)" : "");
      }
    }
  }
}

// One command through the dispatcher; the answer text or the failure.
std::string call(backend::AppState& state, std::string_view name, const std::string& args, bool& ok) {
  auto a = read_or_die(args);
  shell::Invocation inv;
  inv.name = name;
  inv.args = &a.root();
  std::string text;
  inv.resolve = [&](std::string t) { ok = true, text = std::move(t); };
  inv.reject = [&](std::string t) { ok = false, text = std::move(t); };
  backend::dispatch_command(state, inv);
  return text;
}

std::uint32_t add_doc(backend::AppState& state, std::string_view text, brindle::DocFormat format) {
  backend::Document d;
  d.path = "bench";
  d.source = backend::DocSource(backend::TextBuffer(text));
  d.encoding = "UTF-8";
  d.format = format;
  d.line_starts = brindle::line_starts(d.text());
  if (format == brindle::DocFormat::Json) {
    auto parsed = brindle::parse_document(d.text());
    if (parsed) d.tree = std::move(*parsed);
  }
  d.size_bytes = text.size();
  const std::uint32_t id = state.next_id.fetch_add(1);
  (*state.documents.lock()).emplace(id, std::move(d));
  return id;
}

// run_diff by index and by key on the same two documents: one call of each
// first (it builds both values), then TESSARY_BENCH_ROUNDS (default 5)
// rounds alternating the two modes; medians and their ratio.
void bench_run_diff(std::size_t bytes, bool shifted) {
  std::printf("== run_diff through the dispatcher, %zu MB, %s (load %s)\n", bytes >> 20,
              shifted ? "short records, one record inserted at the front on the right" : "API records, 1% changed",
              bench::load_average().c_str());
  Pair p;
  if (shifted) {
    p = make_pair(bytes, 0, true);
    p.right = p.left;
    p.right.insert(1, R"({"id":-1,"name":"inserted","score":0.5,"ok":true,"n":null},)");
  } else {
    p = make_pair(bytes, 10000);
  }
  std::size_t records = 0;
  {
    auto lv = read_or_die(p.left);
    records = lv.root().size;
  }
  backend::AppState state;
  state.query_limit_bytes = std::uint64_t{4} << 30;
  const auto l = add_doc(state, p.left, brindle::DocFormat::Json);
  const auto r = add_doc(state, p.right, brindle::DocFormat::Json);
  std::printf("  %zu and %zu bytes, %zu records each\n", p.left.size(), p.right.size(), records);
  p = Pair();
  const char* const modes[2] = {R"({"mode":"by_index"})", R"({"mode":"by_key","key":"id"})"};
  auto run = [&](int m, const char* when) {
    bool ok = false;
    auto t = Clock::now();
    std::string answer = call(state, "run_diff",
        "{\"leftId\":" + std::to_string(l) + ",\"rightId\":" + std::to_string(r) + ",\"mode\":" + modes[m] + "}", ok);
    const double s = seconds_since(t);
    std::printf("  %-30s %s %8.1f ms, answer %zu KB%s\n", modes[m], when, s * 1e3, answer.size() >> 10,
                ok ? "" : (" FAILED: " + answer.substr(0, 200)).c_str());
    return s;
  };
  run(0, "first ");
  run(1, "first ");
  const char* env = std::getenv("TESSARY_BENCH_ROUNDS");
  const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 5;
  std::vector<double> times[2];
  for (int i = 0; i < rounds; ++i)
    for (int m : {i % 2, 1 - i % 2}) times[m].push_back(run(m, "cached"));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double by_index = median(times[0]);
  const double by_key = median(times[1]);
  std::printf("  median of %d alternated rounds: by index %.1f ms, by key %.1f ms; by index / by key %.2f "
              "(goal <= 1.20) %s (load %s)\n",
              rounds, by_index * 1e3, by_key * 1e3, by_index / by_key, by_index / by_key <= 1.2 ? "met" : "NOT met",
              bench::load_average().c_str());
}

// Short records, about 100 bytes each, with LF endings.
backend::TextBuffer short_records(std::size_t bytes, bool tags) {
  backend::TextBuffer b;
  b.reserve(bytes + 256);
  std::mt19937_64 rng(7);
  std::string line;
  for (std::uint64_t i = 0; b.size() < bytes; ++i) {
    line = "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(rng() % 100000) +
           "\",\"score\":" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100) +
           ",\"ok\":" + (rng() % 2 ? "true" : "false") + (tags ? ",\"tags\":[\"a\",\"b\"]" : "") + ",\"n\":null}\n";
    b.append(line);
  }
  return b;
}

void bench_index(const char* what, std::string_view text) {
  std::size_t records = 0;
  double best = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto t = Clock::now();
    brindle::JsonlIndex idx = brindle::index_lines(text);
    best = std::min(best, seconds_since(t));
    records = idx.size();
  }
  std::printf("  %-22s %5zu MB, %9zu records: %7.1f ms, %6.0f MB/s\n", what, text.size() >> 20, records, best * 1e3,
              (text.size() / 1048576.0) / best);
}

void bench_jsonl(std::size_t bytes) {
  std::printf("== index_lines (best of 2)\n");
  {
    bench::RecordOptions o;
    o.target_bytes = bytes;
    std::string api = bench::api_records_jsonl(o);
    bench_index("API records:", api);
  }
  backend::TextBuffer shorts = short_records(bytes);
  bench_index("short records:", shorts.view());

  std::printf("== jsonl_window, 200 rows, 3 columns (mean of 50 calls)\n");
  backend::AppState state;
  const auto id = add_doc(state, shorts.view(), brindle::DocFormat::Jsonl);
  shorts = backend::TextBuffer();
  bool ok = false;
  auto t = Clock::now();
  std::string first = call(state, "jsonl_window",
                           "{\"id\":" + std::to_string(id) + R"(,"columns":["id","name","tags"],"offset":0,"limit":200})", ok);
  std::printf("  first call (builds the record index): %.1f ms%s\n", seconds_since(t) * 1e3, ok ? "" : " FAILED");
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5000000}}) {
    const std::string args = "{\"id\":" + std::to_string(id) + R"(,"columns":["id","name","tags"],"offset":)" +
                             std::to_string(offset) + R"(,"limit":200})";
    std::string answer;
    t = Clock::now();
    for (int i = 0; i < 50; ++i) answer = call(state, "jsonl_window", args, ok);
    std::printf("  offset %8llu: %7.3f ms per window, answer %zu bytes%s\n", static_cast<unsigned long long>(offset),
                seconds_since(t) * 1e3 / 50, answer.size(), ok && answer.find("\"rows\":[]") == std::string::npos ? "" : " (no rows!)");
  }
}

// One request line to the host and its answer line.
std::string ask(std::FILE* to, std::FILE* from, const std::string& request) {
  std::fputs(request.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
  std::string line;
  for (int c; (c = std::fgetc(from)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

// The headless host (tessary-cmd, beside this program) opening a JSON Lines
// file of `bytes` written to the temporary folder, then the first
// jsonl_fields (which builds the record index); the file is deleted after.
void bench_host_jsonl(const char* what, const std::string& text) {
  const std::string file = bench::write_temp_file(text, "diffjsonl_bench_host.jsonl");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string host = self.substr(0, self.rfind('/') + 1) + "tessary-cmd";
  const std::string config = file + ".config";
  std::filesystem::create_directories(config);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    setenv("TESSARY_CONFIG_DIR", config.c_str(), 1);
    execl(host.c_str(), "tessary-cmd", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::FILE* to = fdopen(in[1], "w");
  std::FILE* from = fdopen(out[0], "r");
  std::string quoted;
  tjson::write_string(file, quoted);
  auto t = Clock::now();
  const std::string opened = ask(to, from, R"({"cmd":"open_document","args":{"path":)" + quoted + "}}");
  const double open_s = seconds_since(t);
  const auto id_at = opened.find("\"id\":");
  const std::string id = id_at == std::string::npos ? "0" : opened.substr(id_at + 5, opened.find(',', id_at) - id_at - 5);
  t = Clock::now();
  const std::string fields = ask(to, from, R"({"cmd":"jsonl_fields","args":{"id":)" + id + "}}");
  const double fields_s = seconds_since(t);
  std::fclose(to);
  std::fclose(from);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove(file);
  std::filesystem::remove_all(config);
  const bool ok = opened.rfind("{\"ok\":", 0) == 0 && fields.rfind("{\"ok\":", 0) == 0;
  std::printf("  %-15s %5zu MB: open_document %7.0f ms, first jsonl_fields %7.0f ms, together %7.0f ms%s\n", what,
              text.size() >> 20, open_s * 1e3, fields_s * 1e3, (open_s + fields_s) * 1e3,
              ok ? "" : (" FAILED: " + opened.substr(0, 200) + " " + fields.substr(0, 200)).c_str());
}

void bench_host(std::size_t bytes) {
  std::printf("== the headless host, a fresh tessary-cmd per file (load %s)\n", bench::load_average().c_str());
  {
    bench::RecordOptions o;
    o.target_bytes = bytes;
    bench_host_jsonl("API records:", bench::api_records_jsonl(o));
  }
  bench_host_jsonl("short records:", std::string(short_records(bytes).view()));
}

}  // namespace

int main() {
  const std::size_t diff_bytes = bench::size_from_env("TESSARY_BENCH_DIFF_MB", 64);
  const std::size_t jsonl_bytes = bench::size_from_env("TESSARY_BENCH_JSONL_MB", 1024);
  // TESSARY_BENCH_ONLY=diff or =jsonl runs one half; =run_diff only the
  // command's by-index against by-key rounds; =host only the headless host's
  // open and first jsonl_fields.
  const char* only = std::getenv("TESSARY_BENCH_ONLY");
  const std::string part = only ? only : "";
  if (part.empty() || part == "diff") bench_diff(diff_bytes);
  if (part.empty() || part == "diff" || part == "run_diff") {
    bench_run_diff(diff_bytes, false);
    bench_run_diff(diff_bytes, true);
  }
  if (part.empty() || part == "jsonl") bench_jsonl(jsonl_bytes);
  if (part.empty() || part == "jsonl" || part == "host") bench_host(jsonl_bytes);
  return 0;
}
