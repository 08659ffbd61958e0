#include "backend/watch/watch.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <unordered_set>

namespace backend {

namespace fs = std::filesystem;

namespace {

void report_watcher_failure(const std::string& what) {
  std::string line = "file watcher init failed: " + what + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

} // namespace

void setup_app(AppState& state, shell::AppHandle& app) {
  auto created = FileWatcher::create([&state, &app](const WatchEvent& ev) { on_watch_event(state, app, ev); });
  if (!created) {
    report_watcher_failure("cannot create file watcher: " + created.error());
    return;
  }
  std::unique_ptr<FileWatcher> watcher = std::move(created).value();
  std::unique_ptr<FileWatcher> previous;
  {
    auto slot = state.watcher.lock();
    if (slot.poisoned()) {
      slot.unlock();
      watcher.reset(); // stops its thread
      report_watcher_failure("watcher lock poisoned");
      return;
    }
    previous = std::move(*slot);
    *slot = std::move(watcher);
  }
  // A watcher that was already there stops here, outside the lock.
}

bool watch_parent_dir(AppState& state, const fs::path& canonical_path) {
  fs::path dir = canonical_path.parent_path();
  if (dir.empty()) return true;
  auto dirs = state.watched_dirs.lock_if_clean();
  if (!dirs) return false;
  auto slot = state.watcher.lock_if_clean();
  if (!slot || !**slot) return true;
  // A directory already in the set is asked for again: the watcher keeps
  // the watch it has, or watches anew a directory made again there that it
  // has not heard of yet. One that cannot be watched any more leaves the
  // set, so that a later open tries again.
  if ((**slot)->watch(dir)) (*dirs)->insert(dir);
  else (*dirs)->erase(dir);
  return true;
}

void map_document_path(AppState& state, const fs::path& canonical_path, std::uint32_t id,
                       std::optional<FileStamp> read) {
  if (!read) read = FileStamp::at(canonical_path.c_str());
  auto map = state.path_to_id.lock_if_clean();
  if (!map) return;
  (**map)[canonical_path] = PathEntry{id, read};
}

void note_file_read(AppState& state, std::uint32_t id, const FileStamp& read) {
  auto map = state.path_to_id.lock_if_clean();
  if (!map) return;
  for (auto& [path, entry] : **map)
    if (entry.id == id) entry.read = read;
}

void unmap_document_paths(AppState& state, std::uint32_t id) {
  auto map = state.path_to_id.lock_if_clean();
  if (!map) return;
  std::erase_if(**map, [id](const auto& entry) { return entry.second.id == id; });
}

namespace {

void emit_changed(shell::AppHandle& app, std::uint32_t id) {
  try {
    app.emit(kDocumentChangedEvent, std::to_string(id));
  } catch (...) {
    // a failed emit is ignored
  }
}

// Events may have gone unreported: every open file in the event's
// directories (all of them when it names none) is compared with what its
// document read.
void recheck_files(const PathToId& map, shell::AppHandle& app, const WatchEvent& event) {
  std::unordered_set<std::uint32_t> sent;
  for (const auto& [path, entry] : map) {
    if (!event.paths.empty() &&
        std::find(event.paths.begin(), event.paths.end(), path.parent_path()) == event.paths.end())
      continue;
    std::optional<FileStamp> now = FileStamp::at(path.c_str());
    bool changed = now ? !entry.read || *now != *entry.read : event.missing_changed && entry.read;
    if (changed && sent.insert(entry.id).second) emit_changed(app, entry.id);
  }
}

} // namespace

void on_watch_event(AppState& state, shell::AppHandle& app, const WatchEvent& event) {
  if (event.error) return;
  if (event.recheck) {
    auto map = state.path_to_id.lock_if_clean();
    if (map) recheck_files(**map, app, event);
    return;
  }
  using K = WatchEvent::Kind;
  if (event.kind != K::Create && event.kind != K::Modify && event.kind != K::Remove) return;
  auto map = state.path_to_id.lock_if_clean();
  if (!map) return;
  std::unordered_set<std::uint32_t> sent;
  auto changed = [&](const fs::path& key) {
    auto it = (*map)->find(key);
    if (it != (*map)->end() && sent.insert(it->second.id).second) emit_changed(app, it->second.id);
  };
  for (const fs::path& reported : event.paths) {
    if ((*map)->empty()) break;
    std::error_code ec;
    fs::path canonical = fs::canonical(reported, ec);
    changed(ec ? reported : canonical);
    // The watched folder's path may lead through a link now (the folder was
    // moved and a link to it put in its place): its entries are still the
    // files of the documents opened under that path.
    if (!ec && canonical != reported) changed(reported);
  }
}

} // namespace backend
