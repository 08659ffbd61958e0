#include "backend/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace backend {
namespace {

// The mappings the SIGBUS handler may repair. The handler only reads the
// table with atomic loads; MappedFile claims and frees entries.
constexpr int kSlots = 4096;
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> repaired{false};
};
Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // highest slot index in use + 1
std::mutex g_claim;

struct sigaction g_previous {};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

int claim_slot(std::uintptr_t begin, std::size_t length) {
  std::lock_guard<std::mutex> lock(g_claim);
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].begin.load() == 0) {
      g_slots[i].repaired.store(false);
      g_slots[i].length.store(length);
      g_slots[i].begin.store(begin);
      if (i + 1 > g_used.load()) g_used.store(i + 1);
      return i;
    }
  }
  return -1;  // not guarded; still usable
}

void free_slot(int i) {
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(g_claim);
  g_slots[i].begin.store(0);
  g_slots[i].length.store(0);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  int used = g_used.load();
  for (int i = 0; i < used; ++i) {
    std::uintptr_t begin = g_slots[i].begin.load();
    std::size_t length = g_slots[i].length.load();
    if (begin == 0 || addr < begin || addr >= begin + length) continue;
    // The file ends before this page now, and so before every later page of
    // the mapping: replace them all with zero-filled pages.
    std::uintptr_t ps = page_size();
    std::uintptr_t page = addr & ~(ps - 1);
    void* p = mmap(reinterpret_cast<void*>(page), begin + length - page, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
      g_slots[i].repaired.store(true);
      return;  // the faulting read runs again and now sees zeros
    }
    break;
  }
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
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    fd_ = std::exchange(other.fd_, -1);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void MappedFile::reset() {
  // The handler must stop repairing this range before it is given back.
  free_slot(slot_);
  slot_ = -1;
  if (data_ != nullptr) munmap(const_cast<char*>(data_), mapped_);
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  size_ = mapped_ = 0;
  fd_ = -1;
}

bool MappedFile::lost_pages() const { return slot_ >= 0 && g_slots[slot_].repaired.load(); }

bool MappedFile::map(int fd, std::uint64_t length, std::string& error) {
  reset();
  if (length == 0) return true;
  if (length > SIZE_MAX - page_size()) {
    error = std::strerror(EFBIG);
    return false;
  }
  install_mapping_guard();
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error = std::strerror(errno);
    return false;
  }
  auto len = static_cast<std::size_t>(length);
  // Every document is read whole right after it is mapped (line index,
  // parse or decode), so the page tables are filled at once.
  void* p = mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, own, 0);
  if (p == MAP_FAILED) {
    error = std::strerror(errno);
    close(own);
    return false;
  }
  data_ = static_cast<const char*>(p);
  size_ = len;
  mapped_ = (len + page_size() - 1) / page_size() * page_size();
  fd_ = own;
  slot_ = claim_slot(reinterpret_cast<std::uintptr_t>(p), mapped_);
  return true;
}

} // namespace backend
