// Big answers and many hits through the command interface, as the headless
// host runs them: the request line read as JSON, the command dispatched, and
// the answer written out as the host's {"ok":...} line (here to /dev/null).
//
//   answers_bench [ROUNDS]
//
// Inputs are generated into $TMPDIR and removed at exit: API-like records of
// TESSARY_BENCH_MB MiB (default 256) and an array of 200 copies of a 1 MiB
// record. Measured, ROUNDS times (default 3) in turn, each figure the best of
// its rounds:
// - run_search with limits of 10,000, 100,000, 300,000 and 1,000,000 hits
//   (TESSARY_BENCH_HITS=N,N,... for others; each cut short by its limit):
//   time per hit, and the ratio of the largest limit's to each other's (goal:
//   at most 1.3 for 1,000,000 over 100,000);
// - get_node_value of the root, format_document compact answered,
//   export_query of `$..*` (the first 1,000,000 of every match, as the
//   command keeps) and of `$[*]` over the 200 copies: bytes of answer per
//   second (goal: 1 GB/s or more).
// Peers in the same rounds: for the searches search_nodes alone (the hits
// without their answer); copying the same number of bytes into fresh memory
// and, for the root's value, a byte-at-a-time escaper into a growing string.
// Each answer is handed back once written, as tessary-cmd does, so from the
// second round on a big answer is written into the memory of an earlier one;
// the first round's time ("first ms") is that of fresh memory.
// TESSARY_BENCH_ONLY=TEXT measures only the commands whose name holds TEXT.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/commands/commands.hpp"
#include "backend/documents/state.hpp"
#include "bench/generate.hpp"
#include "bench/process.hpp"
#include "brindle/search.hpp"
#include "tjson/huge_pages.hpp"
#include "tjson/value.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct NoApp : shell::AppHandle {
  std::optional<fs::path> config_dir() const override { return std::nullopt; }
  void emit(std::string_view, std::string) override {}
};

struct Answer {
  bool ok = false;
  std::size_t bytes = 0;
  std::string text;  // kept only when asked
};

// One request as tessary-cmd handles it: the line read as JSON, the
// command dispatched, the answer line written.
Answer host_call(backend::AppState& state, const std::string& line, bool keep = false) {
  static std::FILE* sink = std::fopen("/dev/null", "wb");
  tjson::ReadOptions options;
  options.borrow_text = true;
  auto parsed = tjson::read(line, options);
  const tjson::Value& root = parsed.value().root();
  NoApp app;
  Answer a;
  std::optional<std::string> ok, err;
  shell::Invocation inv;
  inv.name = root.find("cmd")->text();
  inv.args = root.find("args");
  inv.app = &app;
  inv.resolve = [&](std::string t) { ok = std::move(t); };
  inv.reject = [&](std::string t) { err = std::move(t); };
  backend::dispatch_command(state, inv);
  if (ok) {
    std::fwrite("{\"ok\":", 1, 6, sink);
    std::fwrite(ok->data(), 1, ok->size(), sink);
    std::fwrite("}\n", 1, 2, sink);
    a.ok = true;
    a.bytes = ok->size();
    if (keep)
      a.text = std::move(*ok);
    else
      tjson::recycle_text(std::move(*ok));  // as tessary-cmd does
  } else {
    a.text = err ? *err : "no answer";
  }
  return a;
}

std::string request(const std::string& cmd, const std::string& args) {
  return "{\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "answers_bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path work_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tessary-answers-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary folder");
    return fs::path(tmpl);
  }();
  return dir;
}

std::uint32_t open_file(backend::AppState& state, const std::string& text, const char* name) {
  const fs::path f = work_dir() / name;
  std::ofstream(f, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  Answer a = host_call(state, request("open_document", "{\"path\":\"" + f.string() + "\"}"), true);
  if (!a.ok) die("open failed: " + a.text);
  return static_cast<std::uint32_t>(std::strtoul(a.text.c_str() + 6, nullptr, 10));
}

// Writing `n` bytes into fresh memory, as an answer of that size must.
double copy_peer(const std::string& from, std::size_t n) {
  const auto t = Clock::now();
  std::string to;
  to.reserve(n);  // fresh, as the first answer of its size gets
  tjson::advise_huge(to.data(), to.capacity());
  for (std::size_t done = 0; done < n;) {
    const std::size_t k = std::min(from.size(), n - done);
    to.append(from, 0, k);
    done += k;
  }
  const double s = seconds_since(t);
  if (to.size() != n) die("copy peer");
  return s;
}

// The plain escaper: one byte at a time into a string that grows by itself.
double bytewise_escape_peer(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const auto t = Clock::now();
  std::string out;
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  const double secs = seconds_since(t);
  if (out.size() < s.size()) die("escape peer");
  return secs;
}

struct Figure {
  std::string name;
  std::function<Answer()> run;
  std::function<double(std::size_t answer_bytes)> peer;  // may be empty
  const char* peer_name = "";
  double best = 1e300, best_peer = 1e300;
  double first = 0;  // the first round: a big answer's memory is fresh then
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t doc_bytes = bench::size_from_env("TESSARY_BENCH_MB", 256);
  std::printf("answers_bench: %d rounds, documents of %.0f MB; load average before: %s\n", rounds, doc_bytes / 1e6,
              bench::load_average().c_str());

  backend::AppState state;
  host_call(state, request("set_query_limit", "{\"bytes\":8589934592}"));

  bench::RecordOptions ro;
  ro.target_bytes = doc_bytes;
  const std::string api = bench::api_records_json(ro);
  const std::uint32_t api_id = open_file(state, api, "api.json");

  // 200 copies of one pretty record of about 1 MiB.
  bench::RecordOptions one;
  one.target_bytes = 1u << 20;
  one.seed = 7;
  const std::string record = bench::api_records_json(one);
  std::string copies = "[\n";
  for (int i = 0; i < 200; ++i) {
    if (i) copies += ",\n";
    copies += record;
  }
  copies += "\n]\n";
  const std::uint32_t copies_id = open_file(state, copies, "copies.json");
  std::string().swap(copies);

  const std::string id = std::to_string(api_id);
  auto search = [&](std::uint64_t limit) {
    return request("run_search", "{\"id\":" + id + ",\"options\":[\"e\",true,false,true,false,false,null," +
                                     std::to_string(limit) + "]}");
  };
  auto hits_of = [](const Answer& a) {
    std::size_t n = 0;
    for (std::size_t at = a.text.find("{\"node_id\":"); at != std::string::npos; at = a.text.find("{\"node_id\":", at + 1))
      ++n;
    return n;
  };
  // The search limits measured: TESSARY_BENCH_HITS=N,N,... (default 10,000,
  // 100,000, 300,000 and 1,000,000), each one cut short by its limit.
  std::vector<std::uint64_t> limits;
  {
    const char* env = std::getenv("TESSARY_BENCH_HITS");
    std::string list = env ? env : "10000,100000,300000,1000000";
    for (char* p = list.data(); *p;) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(p, &end, 10);
      if (end == p) die("TESSARY_BENCH_HITS: a list of numbers, as 100000,1000000");
      limits.push_back(n);
      p = *end == ',' ? end + 1 : end;
    }
  }
  // The hit counts, and the values built (format and export share the
  // document's value) before anything is timed.
  std::vector<std::size_t> hits;
  for (const std::uint64_t limit : limits) {
    hits.push_back(hits_of(host_call(state, search(limit), true)));
    if (hits.back() < limit) std::printf("note: the search finds only %zu hits\n", hits.back());
  }
  host_call(state, request("format_document", "{\"id\":" + id + ",\"pretty\":false}"));
  host_call(state, request("format_document", "{\"id\":" + std::to_string(copies_id) + ",\"pretty\":false}"));

  auto copy = [&](std::size_t n) { return copy_peer(api, n); };
  std::vector<Figure> figures;
  // The search alone, without the answer: what the command adds is writing it.
  auto search_alone = [&](std::uint64_t limit, std::size_t want) {
    auto docs = backend::lock_documents(state);
    const backend::Document& doc = (*docs)->at(api_id);
    brindle::SearchOptions o{"e", true, false, true, false, false, std::nullopt, limit};
    const auto t = Clock::now();
    auto r = brindle::search_nodes(*doc.tree, doc.text(), o);
    const double secs = seconds_since(t);
    if (!r || r->hits.size() != want) die("search alone");
    return secs;
  };
  auto with_commas = [](std::uint64_t n) {
    std::string s = std::to_string(n);
    for (std::size_t at = s.size(); at > 3; at -= 3) s.insert(at - 3, ",");
    return s;
  };
  for (std::size_t i = 0; i < limits.size(); ++i)
    figures.push_back({"run_search " + with_commas(limits[i]) + " hits", [&, i] { return host_call(state, search(limits[i])); },
                       [&, i](std::size_t) { return search_alone(limits[i], hits[i]); }, "search_nodes alone"});
  figures.push_back({"get_node_value root",
                     [&] { return host_call(state, request("get_node_value", "{\"id\":" + id + ",\"nodeId\":0}")); },
                     [&](std::size_t) { return bytewise_escape_peer(api); }, "byte-at-a-time escape"});
  figures.push_back({"format_document compact",
                     [&] { return host_call(state, request("format_document", "{\"id\":" + id + ",\"pretty\":false}")); },
                     copy, "copy"});
  figures.push_back({"export_query $..* json",
                     [&] {
                       return host_call(state,
                                        request("export_query", "{\"id\":" + id + ",\"expr\":\"$..*\",\"format\":\"json\"}"));
                     },
                     copy, "copy"});
  figures.push_back({"export_query $..* jsonl",
                     [&] {
                       return host_call(state,
                                        request("export_query", "{\"id\":" + id + ",\"expr\":\"$..*\",\"format\":\"jsonl\"}"));
                     },
                     copy, "copy"});
  figures.push_back({"export_query 200 x 1 MiB",
                     [&] {
                       return host_call(state, request("export_query", "{\"id\":" + std::to_string(copies_id) +
                                                                           ",\"expr\":\"$[*]\",\"format\":\"json\"}"));
                     },
                     copy, "copy"});

  // TESSARY_BENCH_ONLY=TEXT keeps the figures whose name holds TEXT.
  if (const char* only = std::getenv("TESSARY_BENCH_ONLY"))
    std::erase_if(figures, [&](const Figure& f) { return f.name.find(only) == std::string::npos; });

  for (int r = 0; r < rounds; ++r) {
    // The order turns each round, and each peer runs right after its figure.
    for (std::size_t k = 0; k < figures.size(); ++k) {
      Figure& f = figures[(k + static_cast<std::size_t>(r)) % figures.size()];
      const auto t = Clock::now();
      Answer a = f.run();
      const double s = seconds_since(t);
      if (!a.ok) die(f.name + " failed: " + a.text);
      f.best = std::min(f.best, s);
      if (r == 0) f.first = s;
      f.bytes = a.bytes;
      if (f.peer) f.best_peer = std::min(f.best_peer, f.peer(a.bytes));
    }
  }

  std::printf("\nload average: %s\n%-28s %10s %10s %10s %10s   %s\n", bench::load_average().c_str(), "command",
              "answer MB", "best ms", "GB/s", "first ms", "peer: best ms, command / peer");
  for (const Figure& f : figures) {
    std::printf("%-28s %10.1f %10.1f %10.2f %10.1f", f.name.c_str(), f.bytes / 1e6, f.best * 1e3,
                f.bytes / f.best / 1e9, f.first * 1e3);
    if (f.peer) std::printf("   %s: %.1f ms, %.2f", f.peer_name, f.best_peer * 1e3, f.best / f.best_peer);
    std::printf("\n");
  }
  // Time per hit of each search, and the ratio of the largest limit's to the
  // others' (goal: the 1,000,000 hits' at most 1.3 times the 100,000 hits').
  std::vector<std::size_t> searches;
  for (std::size_t i = 0; i < figures.size(); ++i)
    if (figures[i].name.rfind("run_search ", 0) == 0) searches.push_back(i);
  if (!searches.empty()) {
    const Figure& last = figures[searches.back()];
    const std::size_t last_hits = hits[searches.back()];
    std::printf("\n%-28s %12s %12s %14s %14s\n", "per hit", "command us", "alone us", "command ratio", "alone ratio");
    for (const std::size_t i : searches) {
      const double n = static_cast<double>(std::max<std::size_t>(hits[i], 1));
      const double command = figures[i].best / n, alone = figures[i].best_peer / n;
      std::printf("%-28s %12.3f %12.3f %14.2f %14.2f\n", figures[i].name.c_str(), command * 1e6, alone * 1e6,
                  last.best / static_cast<double>(last_hits) / command,
                  last.best_peer / static_cast<double>(last_hits) / alone);
    }
    std::printf("(ratio: time per hit at %zu hits over this row's; goal at most 1.3 for 1,000,000 over 100,000)\n",
                last_hits);
  }
  std::printf("goal for the answers: 1 GB/s or more\nload average after: %s\n", bench::load_average().c_str());
  fs::remove_all(work_dir());
  return 0;
}
