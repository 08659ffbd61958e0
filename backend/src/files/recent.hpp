// The recent-files list kept in recent.json.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/protocol/json_out.hpp"
#include "shell/ipc.hpp"

namespace backend {

struct RecentEntry {
  std::string path;
  std::string name;
  bool pinned = false;
  std::uint64_t opened_at = 0; // milliseconds since 1970-01-01 UTC

  bool operator==(const RecentEntry&) const = default;
};

inline constexpr std::size_t kRecentUnpinnedKept = 30;

// Strict reader of recent.json: any deviation reads as the empty list.
std::vector<RecentEntry> parse_recent(std::string_view text);
// The stored form: two-space pretty, six lines per entry, no final line break.
std::string recent_stored_form(const std::vector<RecentEntry>& list);
// The wire form: one compact array.
void write_recent(JsonOut& out, const std::vector<RecentEntry>& list);

// Stable sort (pinned first, then newest first), keeping every pinned entry
// and the first 30 unpinned ones.
void normalize_recent(std::vector<RecentEntry>& list);

// The longest path recent_add keeps: the system's path limit (PATH_MAX bytes,
// the terminating zero byte included). A longer one names no file.
inline constexpr std::size_t kRecentPathMaxBytes = PATH_MAX - 1;
// nullopt for a path recent_add may keep, else its failure text: "path is
// too long: {n} bytes, where the system's limit is 4095 bytes".
std::optional<std::string> check_recent_path(std::string_view path);

// Display name: the text after the last '/' or '\'.
std::string recent_name(std::string_view path);
// The system clock in whole milliseconds since 1970 (0 before it).
std::uint64_t now_millis();

// The stored list; an error only when the configuration directory fails.
std::optional<std::string> load_recent(const shell::AppHandle& app, std::vector<RecentEntry>& out);
// Failure: a directory text or "cannot write recent files: {}".
std::optional<std::string> save_recent(const shell::AppHandle& app, const std::vector<RecentEntry>& list);

} // namespace backend
