// Search figures, printed (no pass or fail):
//
//   search_bench
//
// 1. Regular expressions, the engine on its own against the bounded search:
//    each pattern on its subject through a bare JIT match, through the form
//    the bound used before (a callout where each match may start), and
//    through search_nodes on a document holding the subject.
// 2. The time budget: runaway patterns with a budget of TESSARY_BENCH_BUDGET_MS
//    (default the product's), the time each search took and how far past
//    the budget it ended.
// 3. A needle found nowhere (case-sensitive, case-insensitive, regular
//    expression) over a generated document of TESSARY_BENCH_SEARCH_MB
//    (default 256) and over the real files of ../shared/bench-data (twitter,
//    citm_catalog, canada; skipped with a note where absent), against
//    grep -c and rg -c on the same file in the same run (rg where installed).
//    Medians of TESSARY_BENCH_RUNS (default 5) runs, peers alternating with
//    ours; the ratio is ours over the faster peer. A peer's time includes its
//    process start, printed on its own (the same command on an empty file).
// TESSARY_BENCH_PARTS picks the parts to run (default "123").
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/generate.hpp"
#include "brindle/parse.hpp"
#include "brindle/search.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Doc {
  std::string owned;
  std::string_view text;
  brindle::TreeIndex tree;
  void* map = nullptr;
  std::size_t map_size = 0;
  Doc() = default;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  ~Doc() {
    if (map != nullptr) munmap(map, map_size);
  }
};

void parse_into(Doc& d) {
  auto r = brindle::parse_document(d.text);
  if (!r.ok()) {
    std::fprintf(stderr, "text does not parse: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  d.tree = std::move(r).value();
}

std::unique_ptr<Doc> parsed(std::string text) {
  auto d = std::make_unique<Doc>();
  d->owned = std::move(text);
  d->text = d->owned;
  parse_into(*d);
  return d;
}

// The file mapped read-only, as an opened UTF-8 document is.
std::unique_ptr<Doc> mapped(const std::string& path) {
  auto d = std::make_unique<Doc>();
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  d->map_size = static_cast<std::size_t>(lseek(fd, 0, SEEK_END));
  d->map = mmap(nullptr, d->map_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (d->map == MAP_FAILED) std::exit(1);
  d->text = std::string_view(static_cast<const char*>(d->map), d->map_size);
  parse_into(*d);
  return d;
}

std::string json_array(const std::vector<std::string>& strings) {
  std::string out = "[";
  for (const std::string& s : strings) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += c; // callers give no other character that needs escaping
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string base64_like(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kAlphabet[x % 64];
  }
  return s;
}

int count_callout(pcre2_callout_block*, void* data) {
  ++*static_cast<std::uint64_t*>(data);
  return 0;
}

// One bare match of `pattern` over each subject with JIT code; with
// `start_callout` in the form the bound used before. "match", "no match" or
// the engine's error, and the time.
std::pair<std::string, double> bare(const std::string& pattern, const std::vector<std::string>& subjects,
                                    bool start_callout) {
  const std::string p = start_callout ? "(?C1)(?:" + pattern + "\\E)" : pattern;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
  if (!code) return {"compile error", 0};
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* mc = pcre2_match_context_create(nullptr);
  std::uint64_t callouts = 0;
  pcre2_set_callout(mc, count_callout, &callouts);
  pcre2_set_match_limit(mc, 10'000'000);
  std::string answer = "no match";
  const auto t = Clock::now();
  for (const std::string& s : subjects) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, mc);
    if (rc >= 0) {
      answer = "match";
    } else if (rc != PCRE2_ERROR_NOMATCH) {
      PCRE2_UCHAR buf[128];
      pcre2_get_error_message(rc, buf, sizeof buf);
      answer = reinterpret_cast<const char*>(buf);
      break;
    }
  }
  const double ms = ms_since(t);
  pcre2_match_context_free(mc);
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  return {answer, ms};
}

brindle::SearchOptions regex_options(std::string q) {
  return {std::move(q), true, true, true, false, true, std::nullopt, 1000};
}

std::pair<std::string, double> bounded(const Doc& d, const brindle::SearchOptions& o,
                                       std::chrono::milliseconds budget = brindle::kPatternTimeBudget) {
  const auto t = Clock::now();
  auto r = brindle::search_nodes(d.tree, d.text, o, budget);
  const double ms = ms_since(t);
  if (!r) return {r.error(), ms};
  return {std::to_string(r->hits.size()) + " hits", ms};
}

void regex_forms() {
  std::printf("== 1. regular expressions: the engine alone, the start-callout form of before, the bounded search\n");
  std::printf("%-44s %-26s %-26s %s\n", "pattern on subject", "engine alone (JIT)", "start-callout form",
              "bounded search_nodes");
  const std::string big = base64_like(std::size_t{1} << 20);
  const std::string as = std::string(100000, 'A') + "\n@#";
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> subjects;
    bool skip_start_callout = false;
  };
  std::vector<Case> cases = {
      {"A.*@ on 1 MiB base64 (no @)", "A.*@", {big}},
      {"A.*@ on 1 MiB base64 + @", "A.*@", {big + "@"}},
      {"^A.*@ on 1 MiB base64", "^A.*@", {big}},
      {"[@#] on 1 MiB base64", "[@#]", {big}},
      {"\\d{5} on 1 MiB base64", "\\d{5}", {big}},
      {"(?i)hello on 1 MiB base64", "(?i)hello", {big}},
      {"zq[0-9]+xj on 1 MiB base64", "zq[0-9]+xj", {big}},
      {"A.*[@#] on 100,000 A, LF, @#", "A.*[@#]", {as}},
      {"\\w+@\\w+ on 20,000 short words", "\\w+@\\w+", {}},
  };
  {
    std::string words;
    for (int i = 0; i < 20000; ++i) words += "word ";
    cases.back().subjects = {words};
  }
  for (const Case& c : cases) {
    const auto alone = bare(c.pattern, c.subjects, false);
    const auto before = bare(c.pattern, c.subjects, true);
    // The document's strings are the subjects (a line feed written as an
    // escape).
    const auto d = parsed(json_array(c.subjects));
    const auto ours = bounded(*d, regex_options(c.pattern));
    auto fmt = [](const std::pair<std::string, double>& r) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%9.2f ms %s", r.second, r.first.substr(0, 60).c_str());
      return std::string(buf);
    };
    std::printf("%-44s %-26s %-26s %s\n", c.name, fmt(alone).c_str(), fmt(before).c_str(), fmt(ours).c_str());
  }
}

void time_budget() {
  const auto budget = std::chrono::milliseconds(env_or("TESSARY_BENCH_BUDGET_MS", brindle::kPatternTimeBudget.count()));
  std::printf("\n== 2. the time budget (%lld ms): runaway patterns, time to the costly-pattern answer\n",
              static_cast<long long>(budget.count()));
  const std::string runaway = "(?:a|aa){1,22}b";
  struct Case {
    const char* name;
    std::vector<std::string> subjects;
  };
  const std::vector<Case> cases = {
      {"40 strings of 42 characters", std::vector<std::string>(40, std::string(40, 'a') + "!b")},
      {"2,000 strings of 42 characters", std::vector<std::string>(2000, std::string(40, 'a') + "!b")},
      {"one string of 202 characters", {std::string(200, 'a') + "!b"}},
      {"one string of 5,002 characters", {std::string(5000, 'a') + "!b"}},
      {"one string of 1 MiB", {std::string(1 << 20, 'a') + "!b"}},
  };
  for (const Case& c : cases) {
    const auto d = parsed(json_array(c.subjects));
    const auto r = bounded(*d, regex_options(runaway), budget);
    std::printf("%-34s %9.1f ms  %+6.1f %% of the budget  %s\n", c.name, r.second,
                100.0 * (r.second - static_cast<double>(budget.count())) / static_cast<double>(budget.count()),
                r.first.c_str());
  }
}

// Time of a shell command, its output discarded; nullopt when it failed to run.
std::optional<double> run_peer(const std::string& cmd) {
  const auto t = Clock::now();
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  const double ms = ms_since(t);
  // grep and rg answer 1 when nothing matched.
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return std::nullopt;
  return ms;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

void needle_nowhere(const std::string& label, const Doc& d, const std::string& path) {
  const int runs = static_cast<int>(env_or("TESSARY_BENCH_RUNS", 5));
  const bool rg = have("rg");
  struct Mode {
    const char* name;
    brindle::SearchOptions options;
    std::string grep_cmd;
    std::string rg_cmd;
  };
  const std::string q = "'" + path + "'";
  const std::vector<Mode> modes = {
      {"case-sensitive", {"zqxjv", true, true, true, false, false, std::nullopt, 1000}, "grep -c zqxjv " + q,
       "rg -c zqxjv " + q},
      {"case-insensitive", {"ZQXJV", true, true, false, false, false, std::nullopt, 1000}, "grep -ci ZQXJV " + q,
       "rg -ci ZQXJV " + q},
      {"regex", {"zq[0-9]+xj", true, true, true, false, true, std::nullopt, 1000}, "grep -cE 'zq[0-9]+xj' " + q,
       "rg -c 'zq[0-9]+xj' " + q},
  };
  std::printf("%-22s %-17s %10s %10s %10s %8s\n", label.c_str(), "mode", "ours ms", "grep ms", rg ? "rg ms" : "rg -",
              "ratio");
  for (const Mode& m : modes) {
    std::vector<double> ours, grep_ms, rg_ms;
    std::string answer;
    for (int i = 0; i < runs; ++i) {
      const auto r = bounded(d, m.options);
      answer = r.first;
      ours.push_back(r.second);
      if (auto g = run_peer(m.grep_cmd)) grep_ms.push_back(*g);
      if (rg)
        if (auto g = run_peer(m.rg_cmd)) rg_ms.push_back(*g);
    }
    const double o = median(ours);
    const double g = grep_ms.empty() ? 0 : median(grep_ms);
    const double r = rg_ms.empty() ? 0 : median(rg_ms);
    const double best = r > 0 && (g == 0 || r < g) ? r : g;
    const double fo = fastest(ours), fg = fastest(grep_ms), fr = fastest(rg_ms);
    const double fbest = fr > 0 && (fg == 0 || fr < fg) ? fr : fg;
    std::printf("%-22s %-17s %10.1f %10.1f %10.1f %8.2f   fastest runs %.1f / %.1f / %.1f: %.2f   (%s)\n", "",
                m.name, o, g, r, best > 0 ? o / best : 0.0, fo, fg, fr, fbest > 0 ? fo / fbest : 0.0, answer.c_str());
  }
  {
    // The floor: one memchr over the text for a byte it does not hold, and
    // the peers' start on an empty file.
    std::vector<double> floor, grep_start, rg_start;
    for (int i = 0; i < runs; ++i) {
      const auto t = Clock::now();
      const void* p = std::memchr(d.text.data(), 0x01, d.text.size());
      floor.push_back(ms_since(t));
      if (p != nullptr) std::printf("(the text holds a 0x01 byte)\n");
      if (auto g = run_peer("grep -c zqxjv /dev/null")) grep_start.push_back(*g);
      if (rg)
        if (auto g = run_peer("rg -c zqxjv /dev/null")) rg_start.push_back(*g);
    }
    std::printf("%-22s %-17s %10.1f %10.1f %10.1f            fastest runs %.1f / %.1f / %.1f\n", "", "memchr / start",
                median(floor), grep_start.empty() ? 0.0 : median(grep_start), rg_start.empty() ? 0.0 : median(rg_start),
                fastest(floor), fastest(grep_start), fastest(rg_start));
  }
}

void needle_nowhere_all() {
  std::printf("\n== 3. needle found nowhere: ours against grep -c / rg -c on the same file (locale %s)\n",
              std::getenv("LC_ALL") ? std::getenv("LC_ALL") : (std::getenv("LANG") ? std::getenv("LANG") : "C"));
  {
    // Written to a file and mapped, as the product opens a UTF-8 file: ours
    // and the peers read the same page-cache pages.
    bench::RecordOptions o;
    o.target_bytes = bench::size_from_env("TESSARY_BENCH_SEARCH_MB", 256);
    const std::string path = bench::write_temp_file(bench::api_records_json(o),
                                                    "tessary-search-bench-" + std::to_string(getpid()) + ".json");
    sync(); // no write-back of the file during the figures
    {
      const auto d = mapped(path);
      char label[64];
      std::snprintf(label, sizeof label, "generated %zu MB", d->text.size() >> 20);
      needle_nowhere(label, *d, path);
    }
    fs::remove(path);
  }
  const char* env_dir = std::getenv("TESSARY_BENCH_DATA");
  const fs::path dir = env_dir && *env_dir ? fs::path(env_dir) : fs::path(TESSARY_BENCH_DATA_DIR);
  for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json"}) {
    const fs::path file = dir / name;
    if (!fs::exists(file)) {
      std::printf("%-22s skipped: %s not found\n", name, file.string().c_str());
      continue;
    }
    const auto d = mapped(file.string());
    needle_nowhere(name, *d, file.string());
  }
}

} // namespace

int main() {
  // TESSARY_BENCH_PARTS: which of the three parts to run (default "123").
  const char* parts_env = std::getenv("TESSARY_BENCH_PARTS");
  const std::string parts = parts_env && *parts_env ? parts_env : "123";
  if (parts.find('1') != std::string::npos) regex_forms();
  if (parts.find('2') != std::string::npos) time_budget();
  if (parts.find('3') != std::string::npos) needle_nowhere_all();
  return 0;
}
