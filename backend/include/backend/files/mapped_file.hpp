// Read-only memory maps of whole files.
//
// Another program may truncate a file while it is mapped here; touching a
// mapped page past the file's new end would then raise SIGBUS. Every mapping
// made by MappedFile is registered with a process-wide SIGBUS handler that,
// for a fault inside one of them, puts zero-filled pages over the lost part of
// the mapping and lets the program go on: the document reads zero bytes there
// until it is reloaded or closed. Faults anywhere else keep their usual
// (fatal) effect. There is no limit on the number of mappings guarded.
//
// A mapping holds no file descriptor: the kernel keeps the file alive for
// as long as it is mapped, so thousands of open documents do not run into
// the descriptor limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tjson/result.hpp"

struct stat;

namespace backend {

// A file as it was when it was read: which file it was (device, inode) and
// the size and time stamps that change when it is written to.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;

  static FileStamp of(const struct stat& st);
  // The file that `path` names now (links followed), or nullopt for none.
  static std::optional<FileStamp> at(const char* path);
};

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first length bytes of the open file fd read-only. fd stays the
  // caller's and may be closed at once; the mapping needs no descriptor. A
  // length of 0 gives an empty view and no mapping. Fails with the system's
  // error text.
  tjson::Result<void> map(int fd, std::uint64_t length);

  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether part of the mapping was replaced by zero pages after the file
  // shrank under it.
  bool lost_pages() const;
  // Takes the checksum of the mapped bytes that may_have_changed compares
  // with later. Called once, right after map and before the bytes are
  // indexed, so that the checksum is of bytes no older than those indexed.
  void take_checksum();
  // Whether the mapped bytes may differ from those the mapping showed when
  // it was made: pages were lost, or `path` still names the mapped file and
  // its size, modification time or change time differ from then, and then
  // (with a checksum taken) the file is shorter than the mapping or its
  // first size() bytes no longer give the checksum. An append or a touch
  // thus leaves the text as it was; a rewrite in place does not (the mapping
  // is shared: it shows the file's new bytes). The verdict is kept for the
  // file's stamp, so the bytes are read again only when the stamp changes;
  // pages past the end of a shorter file are never read. A path that now
  // names another file (a save by rename) or none leaves the mapped file as
  // it was. Timestamps are as fine as the file system keeps them (a write in
  // the same clock tick as the last look goes unseen).
  bool may_have_changed(const char* path);
  // Whether the file had last been modified less than two seconds before
  // it was mapped: a write that follows in the same clock tick as that
  // modification keeps the time stamps, so may_have_changed can miss it.
  bool recently_modified() const { return recent_; }

  // Unmaps the view.
  void reset();

  struct Guard;  // the SIGBUS handler's record of one mapping

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped: size_ rounded up to whole pages
  Guard* guard_ = nullptr;  // null when nothing is mapped
  // The file as it was when mapped.
  using Stamp = FileStamp;
  Stamp stamp_;
  bool recent_ = false;
  // The checksum of the bytes when mapped, and the last stamp the file was
  // found with by may_have_changed and its verdict then.
  std::optional<std::uint64_t> checksum_;
  Stamp looked_at_;
  bool changed_then_ = false;
  static bool stamp_of(int fd, const char* path, Stamp& out);
};

// Installs the SIGBUS handler described above; MappedFile::map calls it, and
// calling it again does nothing.
void install_mapping_guard();

} // namespace backend
