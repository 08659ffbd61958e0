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
// A queue overflow is reported as an error event. A watched directory that
// is removed, moved away or unmounted stops being watched (it stays so until
// `watch` is asked for it again). The paths are the watched
// directory, in the form it was given to `watch`, joined with the entry name.
// Destroying the watcher stops and joins its thread; the handler is never
// called after the destructor returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace backend {

struct WatchEvent {
  enum class Kind { Create, Modify, Remove, Access, Other, Any };
  // Set for an error report; then `kind` and `paths` carry nothing.
  std::optional<std::string> error;
  Kind kind = Kind::Any;
  std::vector<std::filesystem::path> paths;
};

class FileWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;

  // Starts the watcher's thread. On failure: the reason as text.
  static std::variant<std::unique_ptr<FileWatcher>, std::string> create(Handler handler);

  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `dir` non-recursively. nullopt on success, else the reason.
  // Callable from any thread. Asking again for a directory that is still
  // watched keeps its one watch; a directory whose watch the system dropped
  // (removed, moved away, its file system unmounted) and that exists again
  // under the name is watched anew.
  std::optional<std::string> watch(const std::filesystem::path& dir);

  // Number of directories currently watched (inotify watch descriptors).
  std::size_t watch_count() const;

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace backend
