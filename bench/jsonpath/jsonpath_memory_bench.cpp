// Peak memory and time of queries whose match count dwarfs the document:
// each case runs in a forked child under an address-space cap
// (TESSARY_BENCH_CAP_MB, default 6144) and reports the growth of the peak
// resident size over the query alone, the count and the time, or how it
// failed. Run: jsonpath_memory_bench [big_mb]   (big_mb: the large
// document, default 256)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench/generate.hpp"
#include "brindle/parse.hpp"
#include "brindle/query.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident size of this process so far (kilobytes on Linux); it never falls, so a difference
// only shows growth past the earlier peak.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// 40 nested arrays: [[[...]]] (81 bytes with the line feed).
std::string nested_arrays(int depth) {
  // depth '[' then depth ']' plus a line feed, 2 * depth + 1 bytes in all.
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') + "\n";
}

// About 3 KB: 70 nested objects, each with a few scalars and a short array.
std::string nested_objects() {
  std::string s;
  const int depth = 70;
  // Each level opens an object whose "n" member holds the next level; the innermost "n" is null.
  for (int i = 0; i < depth; ++i) s += "{\"k\":[0,1,2],\"s\":\"x\",\"n\":";
  s += "null";
  for (int i = 0; i < depth; ++i) s += "}";
  s += "\n";
  return s;
}

struct Case {
  const char* name;
  std::function<std::string()> text;
  std::string expr;
  // Passed to match_jsonpath with the expression; the cases use 50,000, or 1,000,000 for the
  // export runs.
  std::uint64_t limit;
};

void run_case(const Case& c, std::size_t cap_mb) {
  // Flushes before fork so buffered output is not written twice by parent and child.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Caps the address space in bytes, so 6144 MB becomes 6,442,450,944; an oversized result then
    // ends in bad_alloc or a signal within the child.
    rlimit lim{cap_mb << 20, cap_mb << 20};
    setrlimit(RLIMIT_AS, &lim);
    char line[512];
    try {
      const std::string text = c.text();
      auto parsed = brindle::parse_document(text);
      auto& tree = parsed.value();
      auto value = brindle::parse_value_for_query(text, true);
      const auto& v = *value;
      // The peak is read after both parses so the reported growth belongs to the query alone.
      const long before = peak_kib();
      const auto t0 = Clock::now();
      auto r = brindle::match_jsonpath(tree, text, v.root(), c.expr, c.limit);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const long after = peak_kib();
      if (!r) {
        std::snprintf(line, sizeof line, "error: %s", r.error().c_str());
      } else {
        const auto& m = *r;
        std::snprintf(line, sizeof line,
                      "doc %8.1f MB  count %14llu  rows %7zu  %9.1f ms  peak %7.1f MB -> %7.1f MB (query +%.1f MB)",
                      static_cast<double>(text.size()) / 1048576.0, static_cast<unsigned long long>(m.total),
                      m.ids.size(), ms, before / 1024.0, after / 1024.0, (after - before) / 1024.0);
      }
    } catch (const std::bad_alloc&) {
      std::snprintf(line, sizeof line, "std::bad_alloc under the %zu MB cap (peak %.1f MB)", cap_mb,
                    peak_kib() / 1024.0);
    } catch (const std::exception& e) {
      std::snprintf(line, sizeof line, "exception: %s", e.what());
    }
    // The child sends one line through the pipe and leaves with _exit, which skips destructors and
    // the stdio flush of its forked copy.
    const ssize_t n = write(fds[1], line, std::strlen(line));
    (void)n;
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once the child's write end is closed at exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal replaces whatever partial text arrived.
  if (WIFSIGNALED(status)) out = "killed by signal " + std::to_string(WTERMSIG(status));
  std::printf("%-28s %s\n", c.name, out.c_str());
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t big_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::size_t cap_mb = bench::size_from_env("TESSARY_BENCH_CAP_MB", 6144) >> 20;
  std::string unions = "$";
  // On arrays nested one in another, each [*,*] selects the single child twice, so 26 steps give
  // 2^26 = 67,108,864 matches and 40 steps about 1.1 trillion.
  for (int i = 0; i < 26; ++i) unions += "[*,*]";
  std::string unions40 = "$";
  for (int i = 0; i < 40; ++i) unions40 += "[*,*]";
  auto big = [big_mb] {
    bench::RecordOptions o;
    o.target_bytes = big_mb << 20;
    return bench::api_records_json(o);
  };
  const std::vector<Case> cases = {
      {"26 unions, 40 arrays", [] { return nested_arrays(40); }, unions, 50000},
      {"26 unions, export", [] { return nested_arrays(40); }, unions, 1000000},
      {"40 unions, 41 arrays", [] { return nested_arrays(41); }, unions40, 50000},
      {"$..*..*..*..*..* 3 KB", nested_objects, "$..*..*..*..*..*", 50000},
      {"$..* big", big, "$..*", 50000},
      {"$..* big, export", big, "$..*", 1000000},
      {"$..id big", big, "$..id", 50000},
  };
  std::printf("address-space cap %zu MB; peak = maximum resident size before and after the query\n", cap_mb);
  for (const Case& c : cases) run_case(c, cap_mb);
  return 0;
}
