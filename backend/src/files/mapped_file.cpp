#include "backend/files/mapped_file.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "files/text_checksum.hpp"

namespace backend {

struct MappedFile::Guard {
  std::uintptr_t begin = 0;
  std::size_t length = 0;  // whole pages
  std::atomic<bool> repaired{false};
  // Unmapped while there was no memory for a table without it: it stays
  // listed, covering nothing, until the next table change leaves it out.
  std::atomic<bool> gone{false};
};

namespace {

using Guard = MappedFile::Guard;

// The mappings the SIGBUS handler may repair: an immutable array sorted by
// start address, replaced as a whole whenever a mapping comes or goes. The
// handler only loads the current array and searches it, which is safe in a
// signal handler; an array that was replaced is freed once no handler can
// still be reading it (`g_in_handler` is back at zero after the swap).
struct Table {
  std::vector<Guard*> items;  // sorted by begin; the ranges never overlap
};

std::atomic<Table*> g_table{nullptr};
std::atomic<int> g_in_handler{0};
std::mutex g_write;  // one table change at a time

struct sigaction g_previous {};

static_assert(std::atomic<Table*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler needs lock-free atomics");

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Publishes `next` and frees the array it replaces once no handler can see it.
// Called with g_write held.
void publish(Table* next) {
  Table* old = g_table.exchange(next);
  while (g_in_handler.load() != 0) sched_yield();
  delete old;
}

// Publishes a copy of the current table without `g` (null: without nothing)
// and without the guards that are gone, which are freed once no handler can
// see them. Throws std::bad_alloc having changed nothing. g_write held.
void publish_without(Guard* g, Guard* added) {
  auto next = std::make_unique<Table>();
  std::vector<Guard*> freed;
  if (Table* cur = g_table.load()) {
    next->items.reserve(cur->items.size() + 1);
    freed.reserve(cur->items.size());
    for (Guard* item : cur->items) {
      if (item == g) continue;
      if (item->gone.load()) freed.push_back(item);
      else next->items.push_back(item);
    }
  }
  if (added != nullptr) {
    auto at = std::lower_bound(next->items.begin(), next->items.end(), added,
                               [](const Guard* a, const Guard* b) { return a->begin < b->begin; });
    next->items.insert(at, added);
  }
  publish(next.release());
  for (Guard* item : freed) delete item;
}

void add_guard(Guard* g) {
  std::lock_guard<std::mutex> lock(g_write);
  publish_without(nullptr, g);
}

// True when no handler uses `g` any more: the caller frees it. Without
// memory for a new table (the mapping is going all the same: this runs in
// destructors), `g` is marked gone instead, matches no address from then on
// and is freed by a later table change; the caller must not free it.
bool remove_guard(Guard* g) noexcept {
  std::lock_guard<std::mutex> lock(g_write);
  try {
    publish_without(g, nullptr);
    return true;
  } catch (const std::bad_alloc&) {
    g->gone.store(true);
    return false;
  }
}

// The guard whose range holds addr, or null. Async-signal-safe.
Guard* find_guard(const Table* t, std::uintptr_t addr) {
  if (t == nullptr) return nullptr;
  std::size_t lo = 0, hi = t->items.size();  // first item with begin > addr
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (t->items[mid]->begin <= addr) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return nullptr;
  Guard* g = t->items[lo - 1];
  return addr < g->begin + g->length && !g->gone.load() ? g : nullptr;
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  g_in_handler.fetch_add(1);
  bool repaired = false;
  if (Guard* g = find_guard(g_table.load(), addr)) {
    // The file ends before this page now, and so before every later page of
    // the mapping: replace them all with zero-filled pages.
    std::uintptr_t ps = page_size();
    std::uintptr_t page = addr & ~(ps - 1);
    void* p = mmap(reinterpret_cast<void*>(page), g->begin + g->length - page, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      g->repaired.store(true);
      repaired = true;
    }
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
  if (repaired) return;  // the faulting read runs again and now sees zeros
  // Not ours: hand it to whoever handled SIGBUS before, or die as usual.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);  // the faulting instruction runs again and ends the process
}

} // namespace

void install_mapping_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previous);
  });
}

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      guard_(std::exchange(other.guard_, nullptr)),
      stamp_(std::exchange(other.stamp_, Stamp{})),
      recent_(std::exchange(other.recent_, false)),
      checksum_(std::exchange(other.checksum_, std::nullopt)),
      looked_at_(std::exchange(other.looked_at_, Stamp{})),
      changed_then_(std::exchange(other.changed_then_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    guard_ = std::exchange(other.guard_, nullptr);
    stamp_ = std::exchange(other.stamp_, Stamp{});
    recent_ = std::exchange(other.recent_, false);
    checksum_ = std::exchange(other.checksum_, std::nullopt);
    looked_at_ = std::exchange(other.looked_at_, Stamp{});
    changed_then_ = std::exchange(other.changed_then_, false);
  }
  return *this;
}

void MappedFile::reset() {
  // The handler must stop repairing this range before it is given back.
  if (guard_ != nullptr) {
    if (remove_guard(guard_)) delete guard_;
    guard_ = nullptr;
  }
  if (data_ != nullptr) munmap(const_cast<char*>(data_), mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  stamp_ = looked_at_ = Stamp{};
  recent_ = changed_then_ = false;
  checksum_.reset();
}

bool MappedFile::lost_pages() const { return guard_ != nullptr && guard_->repaired.load(); }

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_s = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.ctime_s = st.st_ctim.tv_sec;
  out.ctime_ns = st.st_ctim.tv_nsec;
  return out;
}

std::optional<FileStamp> FileStamp::at(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return std::nullopt;
  return of(st);
}

bool MappedFile::stamp_of(int fd, const char* path, Stamp& out) {
  struct stat st;
  if ((path != nullptr ? stat(path, &st) : fstat(fd, &st)) != 0) return false;
  out = FileStamp::of(st);
  return true;
}

void MappedFile::take_checksum() {
  if (data_ != nullptr) checksum_ = text_checksum(view());
}

bool MappedFile::may_have_changed(const char* path) {
  if (data_ == nullptr) return false;
  if (lost_pages()) return true;
  Stamp now;
  if (!stamp_of(-1, path, now)) return false;
  if (now.device != stamp_.device || now.inode != stamp_.inode) return false;
  if (now == looked_at_) return changed_then_;
  // Written to, touched or grown since the last look. A shorter file has
  // lost mapped bytes (and reading them would fault); otherwise the mapping
  // shows the file's bytes as they are now, which the checksum compares
  // with those that were read. Should the file shrink while they are read,
  // the lost pages read as zeros and are counted.
  const bool changed = !checksum_ || now.size < size_ || text_checksum(view()) != *checksum_ || lost_pages();
  looked_at_ = now;
  changed_then_ = changed;
  return changed;
}

tjson::Result<void> MappedFile::map(int fd, std::uint64_t length) {
  reset();
  if (length == 0) return {};
  if (length > SIZE_MAX - page_size()) return tjson::Error{std::string(std::strerror(EFBIG))};
  install_mapping_guard();
  auto len = static_cast<std::size_t>(length);
  // Every document is read whole right after it is mapped (line index,
  // parse or decode), so the page tables are filled at once.
  void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return tjson::Error{std::string(std::strerror(errno))};
  Stamp stamp;
  const bool stamped = stamp_of(fd, nullptr, stamp);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::size_t whole_pages = (len + page_size() - 1) / page_size() * page_size();
  std::unique_ptr<Guard> g;
  try {
    g = std::make_unique<Guard>();
    g->begin = reinterpret_cast<std::uintptr_t>(p);
    g->length = whole_pages;
    add_guard(g.get());
  } catch (...) {
    munmap(p, whole_pages);  // a failed map leaves no mapping behind
    throw;
  }
  data_ = static_cast<const char*>(p);
  size_ = len;
  mapped_ = g->length;
  guard_ = g.release();
  stamp_ = looked_at_ = stamp;
  recent_ = !stamped || stamp.mtime_s + 2 > now.tv_sec;
  return {};
}

} // namespace backend
