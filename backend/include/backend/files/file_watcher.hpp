// A small file-system watcher on inotify with a thread of its own.
//
// Directories are watched without their subdirectories. For every change of
// an entry directly inside a watched directory the handler is called, on the
// watcher's thread, with one `WatchEvent`:
//   entry created                          -> Create
//   entry removed                          -> Remove
//   entry written, written and closed,
//   or its attributes changed              -> Modify
//   entry renamed                          -> one Modify for the old name and
//                                             one for the new (each event
//                                             names one path; a name moved in
//                                             from or out to an unwatched
//                                             place gives just its own side)
// The paths are the watched directory, in the form it was given to `watch`,
// joined with the entry name.
//
// A watched directory stays wanted for the watcher's whole life, whatever
// happens to it. When it is removed, moved away (itself or a folder above
// it), replaced, or its file system unmounted, its watch is dropped (a
// watch that followed a moved folder would report its entries under the old
// name) and the nearest folder above it that still exists is watched
// instead, until a directory of that name is there again; it is then
// watched anew. A link to a folder counts as a directory of its name: the
// folder it leads to is watched, its entries reported under the name given,
// and the link's removal or replacement is followed like a folder's. After
// a change of the mount table, and after the system's event queue
// overflowed, every watch is checked against the folder its path names now
// (a file system mounted over a watched folder is watched in its place). Changes that no entry event tells of are announced by a recheck
// event (below): when a watched directory is moved away or unmounted, when
// it is watched again, and after an overflow.
//
// Destroying the watcher stops and joins its thread; the handler is never
// called after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tjson/result.hpp"

namespace backend {

struct WatchEvent {
  enum class Kind { Create, Modify, Remove, Access, Other, Any };
  // Set for an error report; then nothing else carries anything.
  std::optional<std::string> error;
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
  // A recheck event: changes may have happened that no entry event
  // reported. The files directly inside the directories of `paths` (in the
  // form given to `watch`), or inside any directory when `paths` is empty,
  // should be compared with what was last read from them. With
  // `missing_changed` a file that is not there any more counts as changed;
  // without it (a directory that is back) only files that are there count.
  // `kind` is Any.
  bool recheck = false;
  bool missing_changed = false;
};

class FileWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;

  // Starts the watcher's thread. On failure: the reason as text.
  static tjson::Result<std::unique_ptr<FileWatcher>> create(Handler handler);

  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `dir` non-recursively. On failure: the reason.
  // Callable from any thread. Asking again for a directory that is still
  // watched keeps its one watch; a directory whose watch was dropped and
  // that exists again under the name is watched anew at once (followed by
  // a recheck event for it, from the watcher's thread).
  tjson::Result<void> watch(const std::filesystem::path& dir);

  // Number of directories whose entries are watched now (not counting the
  // folders above them watched to follow them).
  std::size_t watch_count() const;

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace backend
