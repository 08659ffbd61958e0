// The backend's one shared state and its document records.
//
// Lock rules (every command and the watcher thread follow them):
//  - `documents` is held from the look-up of a document until the command's
//    result values are built, and released before the answer text is
//    written; no other lock is taken while it is held. A poisoned
//    `documents` fails the command with "state lock poisoned".
//  - The only nesting is `watched_dirs`, then `watcher` inside it (watching
//    a new directory during an open). `path_to_id` is always taken alone; the
//    watcher thread takes nothing else.
//  - A poisoned `watcher`, `path_to_id` or `watched_dirs` makes the step that
//    needs it be skipped silently (see watch.hpp).
//  - `next_id` is taken with one fetch-and-add before `documents` is locked;
//    `query_limit_bytes` is a single atomic value (0 means 64 MiB).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "backend/files/file_watcher.hpp"
#include "backend/files/mapped_file.hpp"
#include "backend/protocol/poisonable.hpp"
#include "backend/files/text_buffer.hpp"
#include "brindle/index.hpp"
#include "brindle/jsonl.hpp"
#include "tjson/value.hpp"

namespace backend {

using JsonlRecord = brindle::JsonlRecord;

// The document's text bytes: a read-only map of the whole file, or an owned
// buffer of UTF-8 text.
class DocSource {
 public:
  using Mapped = MappedFile;
  using Owned = TextBuffer;

  DocSource() : v_(Owned{}) {}
  DocSource(Mapped m) : v_(std::move(m)) {}
  DocSource(Owned b) : v_(std::move(b)) {}

  std::string_view text() const {
    return std::visit([](const auto& s) { return s.view(); }, v_);
  }
  bool is_mapped() const { return std::holds_alternative<Mapped>(v_); }
  std::variant<Mapped, Owned>& variant() { return v_; }
  const std::variant<Mapped, Owned>& variant() const { return v_; }

 private:
  std::variant<Mapped, Owned> v_;
};

// The whole text of a document as one JSON value, with the text it was
// read from. The value borrows that text, which the value owns when the
// document's own text is a mapped file (another program may rewrite the
// file under its mapping): answers built from the value and `text` are then
// those of the text as it was when the value was built, whatever happens to
// the file afterwards.
struct DocumentValue {
  TextBuffer copy;         // a mapped file's text, copied; empty otherwise
  tjson::JsonValue json;   // borrows from `text`
  std::string_view text;   // `copy`, or the document's owned text
  const tjson::Value& root() const { return json.root(); }
};

// What is known of the visible rows of a tree under one expanded set: how
// many there are, once counted, and the node shown at every kStride-th row
// up to where a window has walked so far, so that a window far down starts
// its walk close to its first row instead of at the root. Reset whenever the
// expanded set changes.
struct VisibleRows {
  static constexpr std::uint64_t kStride = 1024;
  bool counted = false;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> marks;  // marks[k]: the node at row k * kStride
  std::uint64_t walked_row = 0;      // the walk has reached this row ...
  std::uint32_t walked_node = 0;     // ... which shows this node

  void reset() {
    counted = false;
    total = 0;
    marks.clear();
    walked_row = 0;
    walked_node = 0;
  }
};

struct Document {
  // For a file the text of its canonical path; for text from the page its name.
  std::string path;
  DocSource source;
  // "UTF-8" or the WHATWG name of the encoding the file was decoded from.
  std::string encoding;
  // Present only for a json document whose text parsed.
  std::optional<brindle::TreeIndex> tree;
  // The document's own line index (0, then the offset after every LF of the
  // text) when it is not the tree's line starts; empty while those serve.
  // Read it through backend::line_index(Document&).
  brindle::OffsetList line_starts;
  // False while the tree's line starts have not been compared with the LFs
  // of the text yet: that is done when the line index is first needed.
  bool lines_settled = true;
  // Node ids shown opened; holds 0 whenever `tree` is present.
  brindle::ExpandedSet expanded;
  // Where the visible rows of the tree lie for `expanded`; whoever changes
  // `expanded` resets it.
  VisibleRows visible;
  // The whole text as one JSON value; built on first need. Use it with its
  // own `text`, not text(): for a mapped file they differ once the file is
  // rewritten on disk.
  std::optional<DocumentValue> value;
  // The JSON Lines record index; built on first need.
  std::optional<brindle::JsonlIndex> records;
  std::uint64_t size_bytes = 0;
  brindle::DocFormat format = brindle::DocFormat::Json;

  std::string_view text() const { return source.text(); }
};
// Commands that replace a document, its text or its expanded set do so by
// moves and swaps, which must not throw: what can fail is done before them.
static_assert(std::is_nothrow_move_constructible_v<Document> && std::is_nothrow_move_assignable_v<Document>);
static_assert(std::is_nothrow_swappable_v<brindle::ExpandedSet> && std::is_nothrow_swappable_v<VisibleRows>);

// Paths compared and hashed component by component.
struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};
// The document a watched file belongs to, and the file as that document
// last read it (at its open or reload), to tell after missed file-system
// events whether the file changed since.
struct PathEntry {
  std::uint32_t id = 0;
  std::optional<FileStamp> read;
};
using PathToId = std::unordered_map<std::filesystem::path, PathEntry, PathHash>;
using PathSet = std::unordered_set<std::filesystem::path, PathHash>;

inline constexpr std::uint64_t kDefaultQueryLimitBytes = 64ull * 1024 * 1024;

struct AppState {
  Poisonable<std::unordered_map<std::uint32_t, Document>> documents;
  Poisonable<std::unique_ptr<FileWatcher>> watcher;
  Poisonable<PathToId> path_to_id;
  Poisonable<PathSet> watched_dirs;
  std::atomic<std::uint32_t> next_id{0};
  std::atomic<std::uint64_t> query_limit_bytes{0};

  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Stops the watcher's thread first: its handler reads `path_to_id`.
  ~AppState() {
    std::unique_ptr<FileWatcher> w = std::move(*watcher.lock());
    w.reset();
  }
};

using DocumentsGuard = Poisonable<std::unordered_map<std::uint32_t, Document>>::Guard;

// The `documents` lock, or nullopt when it is poisoned (the caller then fails
// with kStateLockPoisoned).
inline std::optional<DocumentsGuard> lock_documents(AppState& state) { return state.documents.lock_if_clean(); }

// The query/diff memory limit in force: the stored value, 64 MiB for 0.
inline std::uint64_t query_limit(const AppState& state) {
  std::uint64_t v = state.query_limit_bytes.load();
  return v == 0 ? kDefaultQueryLimitBytes : v;
}

} // namespace backend
