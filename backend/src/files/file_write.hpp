// Writing a file's whole content without destroying what is not ours: the
// one routine behind settings.json, session.json, recent.json and saved
// documents.
//
// The new bytes go to a temporary file beside the target, which is flushed
// and renamed over it, only when that replaces nothing but the old text: the
// target (after following symbolic links) is a regular file with a single
// name, whose owner, group, mode and extended attributes (ACLs among them)
// the temporary file can be given, in a directory that takes new entries.
// A target that does not exist yet is made the same way. The temporary file
// has no name while it is written (where the file system allows it), so a
// crash leaves nothing behind; a named one left by an earlier crash (or by a
// file system without unnamed files) is removed by the next save of the same
// target, unless a live writer still holds it.
//
// Everything else is written in place, through the name as given:
//   - a symbolic link is followed; a dangling one creates its target;
//   - a file with other hard links, someone else's file or a file in a
//     directory that takes no new entries is overwritten: first its old
//     bytes are copied to a crash copy, NAME.tessary-backup beside it (or,
//     where its folder takes no new entries, NAME.<hash>.tessary-backup in
//     the spare directory, the configuration directory), flushed to disk;
//     then the length of the new text is reserved, the bytes are written
//     (the first one last, a NUL standing in for it until then, so that a
//     file cut short never reads as a whole JSON text), the file is cut to
//     length and flushed, and only then is the crash copy removed. A crash
//     copy left by an earlier write is kept while the file is cut (its
//     first byte still that NUL) and replaced by the file's text when the
//     file is whole. A failed write puts the old bytes back. Where no crash
//     copy can be made anywhere, the old bytes are kept in memory for that.
//   - a device receives the bytes; a FIFO (or anything else that could
//     block) is opened without blocking, so a FIFO nobody reads fails with
//     the system's text at once.
// A failed write through a temporary file leaves the old file whole and no
// temporary file behind. A crash at any moment leaves the old or the new text
// whole: under the target's name, or in the crash copy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace backend {

// The directory where a crash copy goes when the target's own folder takes
// no new entries; asked only when needed. Empty function or nullopt: none.
using SpareDir = std::function<std::optional<std::filesystem::path>()>;

// Writes bytes as the whole content of the file at path. Answers 0, or the
// errno value of the step that failed.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, const SpareDir& spare = {});

// The places where a crash copy of the file at path is kept, in the order
// they are tried: beside the file the path names (after links), then in
// spare_dir when given.
std::vector<std::filesystem::path> crash_copy_paths(const std::filesystem::path& path,
                                                    const std::optional<std::filesystem::path>& spare_dir);

} // namespace backend
