#include "documents/table_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <new>
#include <stdexcept>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace backend {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 60;  // cgroups write "no limit" as about 2^63

std::atomic<std::int64_t> g_test_available{-1};

// A number from a one-line file; nullopt when absent or "max".
std::optional<std::uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

// One key of a "key value" file (memory.stat); 0 when absent.
std::uint64_t read_key(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string k;
  std::uint64_t v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

struct MemInfo {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> available;
};

MemInfo read_meminfo() {
  MemInfo m;
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") m.total = kb * 1024;
    else if (key == "MemAvailable:") m.available = kb * 1024;
  }
  return m;
}

// The room left under one cgroup's memory limit, less a margin; nullopt
// when it has none. Its reclaimable cache counts as room.
std::optional<std::uint64_t> cgroup_room(const std::string& dir, bool v2) {
  auto limit = read_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
  if (!limit || *limit >= kUnlimited) return std::nullopt;
  auto used = read_number(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
  if (!used) return std::nullopt;
  std::uint64_t cache = read_key(dir + "/memory.stat", v2 ? "inactive_file" : "total_inactive_file");
  std::uint64_t in_use = *used > cache ? *used - cache : 0;
  std::uint64_t margin = std::max<std::uint64_t>(16 * kMiB, *limit / 32);
  return *limit > in_use + margin ? *limit - in_use - margin : 0;
}

// The least room under the limits of the process's memory cgroup and of
// every cgroup above it.
std::optional<std::uint64_t> cgroups_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<std::uint64_t> best;
  auto take = [&](std::optional<std::uint64_t> room) {
    if (room && (!best || *room < *best)) best = room;
  };
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH": "0::/a/b" is the unified hierarchy.
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool v2 = controllers.empty();
    if (!v2) {
      std::stringstream list(controllers);
      std::string c;
      bool memory = false;
      while (std::getline(list, c, ',')) memory = memory || c == "memory";
      if (!memory) continue;
    }
    // The unified hierarchy is mounted at /sys/fs/cgroup, or beside the
    // version 1 controllers at /sys/fs/cgroup/unified.
    std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    if (v2 && ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) != 0) root = "/sys/fs/cgroup/unified";
    // From the process's own cgroup up to the root of what this process can
    // see (inside a container the path may name a folder it cannot see).
    for (std::string p = path;;) {
      take(cgroup_room(root + p, v2));
      if (p.empty() || p == "/") break;
      auto cut = p.find_last_of('/');
      p = cut == 0 || cut == std::string::npos ? std::string() : p.substr(0, cut);
    }
  }
  return best;
}

// The spare table, the memory it held in use when it was kept, and their
// lock.
std::mutex g_spare_mu;
std::optional<brindle::TreeIndex> g_spare;
std::uint64_t g_spare_bytes = 0;

// The memory a table's lists may have in use: their capacity.
std::uint64_t table_bytes(const brindle::TreeIndex& t) {
  return t.nodes.capacity() * sizeof(brindle::NodeRecord) + t.line_starts.capacity() * sizeof(std::uint32_t);
}

} // namespace

std::uint64_t available_memory() {
  if (std::int64_t forced = g_test_available.load(); forced >= 0) return static_cast<std::uint64_t>(forced);
  MemInfo m = read_meminfo();
  std::uint64_t room = kUnlimited;
  if (m.available) {
    std::uint64_t margin = std::max<std::uint64_t>(64 * kMiB, m.total / 64);
    room = *m.available > margin ? *m.available - margin : 0;
  }
  if (auto cg = cgroups_room()) room = std::min(room, *cg);
  return room;
}

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes) {
  g_test_available.store(bytes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, kUnlimited)) : -1);
}

bool SystemMemoryGuard::allow(std::size_t bytes) {
  if (bytes <= available_memory()) return true;
  // The spare table's pages, and the storage freed lists left, may be what
  // is missing: give them back, ask again.
  drop_spare_table();
  brindle::detail::drop_spare_storage();
  return bytes <= available_memory();
}

void keep_spare_table(brindle::TreeIndex&& tree) noexcept {
  // Worth keeping from a few huge pages up; not past an eighth of the
  // machine's memory, nor past 4 GiB.
  const std::uint64_t size = table_bytes(tree);
  if (size < 8 * kMiB) return;  // freed with the caller's copy
  std::uint64_t total = 0;
  try {
    total = read_meminfo().total;
  } catch (...) {
    return;  // no memory to read it with: nothing is kept
  }
  const std::uint64_t cap = std::min<std::uint64_t>(total / 8, std::uint64_t{4} << 30);
  if (size > cap) return;
  tree.nodes.recycle();
  tree.line_starts.recycle();
  std::optional<brindle::TreeIndex> old;
  {
    std::lock_guard<std::mutex> lock(g_spare_mu);
    if (g_spare && g_spare_bytes >= size) return;  // the bigger one stays
    old = std::move(g_spare);
    g_spare = std::move(tree);
    g_spare_bytes = size;
  }
  // `old` is freed here, outside the lock.
}

std::optional<brindle::TreeIndex> take_spare_table(std::string_view text) noexcept {
  std::lock_guard<std::mutex> lock(g_spare_mu);
  if (!g_spare) return std::nullopt;
  // Worth it when the new table fills a good part of the spare one: a small
  // document would keep just a few of its pages and give back the rest.
  const brindle::detail::TableEstimate e = brindle::detail::estimate_table(text);
  const std::uint64_t need = e.nodes * sizeof(brindle::NodeRecord) + e.lines * sizeof(std::uint32_t);
  if (need < g_spare_bytes / 4) return std::nullopt;
  std::optional<brindle::TreeIndex> out = std::move(g_spare);
  g_spare.reset();
  return out;
}

void drop_spare_table() noexcept {
  std::optional<brindle::TreeIndex> old;
  {
    std::lock_guard<std::mutex> lock(g_spare_mu);
    old = std::move(g_spare);
    g_spare.reset();
  }
}

namespace {

// Tables smaller than this are built before a thread would have started.
constexpr std::uint64_t kPrefillFrom = 64 * kMiB;
constexpr std::size_t kPrefillChunk = std::size_t{8} << 20;

} // namespace

TablePrefill::TablePrefill(brindle::TreeIndex& storage, std::string_view text) {
#ifdef MADV_POPULATE_WRITE
  const brindle::detail::TableEstimate e = brindle::detail::estimate_table(text);
  const std::uint64_t nodes = e.nodes * sizeof(brindle::NodeRecord), lines = e.lines * sizeof(std::uint32_t);
  if (nodes + lines < kPrefillFrom || !storage.nodes.empty() || !storage.line_starts.empty()) return;
  try {
    storage.nodes.reserve(e.nodes);
    storage.line_starts.reserve(e.lines);
  } catch (const std::bad_alloc&) {
    // The estimate is generous: where it does not fit, the parser's own
    // steps find out whether the table does.
    return;
  }
  auto* node_memory = reinterpret_cast<char*>(storage.nodes.data());
  auto* line_memory = reinterpret_cast<char*>(storage.line_starts.data());
  // The estimate leaves room to spare; the filling stops short of it, the
  // parser faults in whatever the table needs past that.
  const std::size_t fill_nodes = nodes / 8 * 7, fill_lines = lines / 8 * 7;
  auto fill = [this, node_memory, nodes = fill_nodes, line_memory, lines = fill_lines] {
    // Both lists from their start, in step with the parser, which fills
    // them in proportion; a chunk the parser reached first is already there
    // and costs nothing.
    while (!stop_.load(std::memory_order_relaxed)) {
      const std::size_t n = next_node_byte_.load(std::memory_order_relaxed);
      const std::size_t l = next_line_byte_.load(std::memory_order_relaxed);
      const bool of_nodes = n < nodes && (l >= lines || static_cast<double>(n) * static_cast<double>(lines) <=
                                                            static_cast<double>(l) * static_cast<double>(nodes));
      if (!of_nodes && l >= lines) return;
      std::atomic<std::size_t>& next = of_nodes ? next_node_byte_ : next_line_byte_;
      const std::size_t end = of_nodes ? nodes : lines;
      const std::size_t at = next.fetch_add(kPrefillChunk, std::memory_order_relaxed);
      if (at >= end) continue;  // another thread took the last chunk
      char* memory = of_nodes ? node_memory : line_memory;
      if (::madvise(memory + at, std::min<std::size_t>(kPrefillChunk, end - at), MADV_POPULATE_WRITE) != 0) {
        stop_.store(true, std::memory_order_relaxed);  // older kernels: the parser's faults
        return;
      }
    }
  };
  const int threads = std::thread::hardware_concurrency() >= 4 ? kMostThreads : 1;
  for (int i = 0; i < threads; ++i) {
    try {
      threads_[i] = std::thread(fill);
    } catch (const std::exception&) {
      break;  // no more threads to be had: the parser faults the pages in itself
    }
  }
#else
  (void)storage;
  (void)text;
#endif
}

void TablePrefill::stop() noexcept {
  stop_.store(true, std::memory_order_relaxed);
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

} // namespace backend
