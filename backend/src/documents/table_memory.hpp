// Memory for node tables: how much the system can still give, asked before
// a table grows, and the spare table a closed document leaves for the next
// open.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "brindle/parse.hpp"

namespace backend {

// What the system can give before it runs short, in bytes: the smallest of
// MemAvailable and the room left under every memory cgroup limit that
// applies to the process, each less a margin kept for everyone else.
// (Address-space limits are the kernel's own to enforce: taking address
// space past one fails at once.)
std::uint64_t available_memory();

// For tests: available_memory() answers `bytes` instead of asking the system
// (nullopt: ask it again).
void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);

// Refuses table growth that available_memory() cannot cover, so that a table
// too big for memory fails its command with the out-of-memory answer
// instead of bringing in the kernel's out-of-memory killer.
class SystemMemoryGuard final : public brindle::detail::MemoryGuard {
 public:
  bool allow(std::size_t bytes) override;
};

// The memory of a closed document's table, kept for the next open, which
// then writes its table into pages already given to the process instead of
// fresh ones the kernel must clear first. One table at most, and only a big
// one that is not too big; its pages are lent to the system meanwhile,
// which takes them back when it runs short.
void keep_spare_table(brindle::TreeIndex&& tree) noexcept;
// The spare table for a text about to be parsed, when it is worth taking
// (the text's table would fill a good part of it); nullopt otherwise.
std::optional<brindle::TreeIndex> take_spare_table(std::string_view text) noexcept;
// Frees the spare table now.
void drop_spare_table() noexcept;

// Fresh memory for a big table, filled ahead of the parser: the lists are
// given the capacity a sample of the text suggests (asked of the thread's
// memory guard at once; where it refuses, nothing is filled ahead), and
// threads of their own have the kernel clear those pages while the parser
// writes the records, instead of the parser waiting at each new page: one
// thread, or three where the machine has four processors or more (a first
// touch of memory waits mostly on the machine's host, and several wait
// side by side). Pages filled past what the table came to are given back by
// its trim(). Stops (and waits for its threads) when destroyed or stopped;
// the storage must outlive it.
class TablePrefill {
 public:
  TablePrefill(brindle::TreeIndex& storage, std::string_view text);
  ~TablePrefill() { stop(); }
  TablePrefill(const TablePrefill&) = delete;
  TablePrefill& operator=(const TablePrefill&) = delete;
  void stop() noexcept;

 private:
  static constexpr int kMostThreads = 3;
  std::atomic<bool> stop_{false};
  // The next bytes of each list to fill, claimed a chunk at a time.
  std::atomic<std::size_t> next_node_byte_{0}, next_line_byte_{0};
  std::thread threads_[kMostThreads];
};

}  // namespace backend
