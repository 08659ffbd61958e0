// Watching the files of open documents and announcing their changes.
//
// `open_document` calls `watch_document_path` (or its two steps,
// `watch_parent_dir` then `map_document_path`) after the document is
// registered and the `documents` lock released; `close_document` calls
// `unmap_document_paths` after the document left the registry and that lock
// was released; `reload_document` calls `note_file_read` once the reload is
// done and that lock released. Nothing here fails a command: a poisoned lock
// or a directory that cannot be watched just skips the step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "backend/files/file_watcher.hpp"
#include "backend/documents/state.hpp"
#include "shell/ipc.hpp"

namespace backend {

inline constexpr std::string_view kDocumentChangedEvent = "document-changed";

// Creates the file watcher and stores it in `state.watcher`. On failure writes
// "file watcher init failed: {}" to standard error and the program runs on
// without watching. `state` and `app` must outlive the watcher (the state's
// destructor stops it).
void setup_app(AppState& state, shell::AppHandle& app);

// Has the parent directory of `canonical_path` watched (one watch per
// directory; the watcher follows a directory that is removed or moved away
// and watches it again when it is back, and this asks it again anyway).
// Returns false when `watched_dirs` is poisoned: the open then makes no path
// entry either.
bool watch_parent_dir(AppState& state, const std::filesystem::path& canonical_path);

// Records `canonical_path` -> `id`, with the file as the open read it
// (`read`; without it, the file as it is now); an older entry for the path
// gets the new id.
void map_document_path(AppState& state, const std::filesystem::path& canonical_path, std::uint32_t id,
                       std::optional<FileStamp> read = std::nullopt);

// Both steps of an open, in order.
inline void watch_document_path(AppState& state, const std::filesystem::path& canonical_path, std::uint32_t id,
                                std::optional<FileStamp> read = std::nullopt) {
  if (watch_parent_dir(state, canonical_path)) map_document_path(state, canonical_path, id, read);
}

// After a reload of document `id`: the file as the reload read it, for the
// rechecks of the watcher (nothing when the document has no path entry).
void note_file_read(AppState& state, std::uint32_t id, const FileStamp& read);

// Removes every path entry of `id` (whether or not the document existed).
void unmap_document_paths(AppState& state, std::uint32_t id);

// The watcher's handler, on the watcher's thread: emits "document-changed"
// with the id of each open document the event names (once per id per event).
// For a recheck event, with the id of each open document whose file in the
// event's directories (or anywhere) is not the file it read: another file,
// another size or time stamp, or gone (where the event says that counts).
void on_watch_event(AppState& state, shell::AppHandle& app, const WatchEvent& event);

} // namespace backend
