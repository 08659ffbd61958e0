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
//     directory that takes no new entries is overwritten. Writers of one
//     file take turns: each holds an exclusive lock on it (flock) from the
//     copy of its old bytes to the copy's removal, and the next one waits
//     for it (at most lock_wait). First the old bytes are copied to a crash
//     copy, flushed to disk: NAME.tessary-backup beside the file, else
//     NAME.<hash>.tessary-backup in the spare directory (the configuration
//     directory), else the same in the user's private folder
//     ($XDG_RUNTIME_DIR, or tessary-UID in the temporary folder); a name
//     already taken there is passed over. The copy stays locked while the
//     write needs it. Then the length of the new text is reserved, the bytes
//     are written (the first one last, a NUL standing in for it until then,
//     so that a file cut short never reads as a whole JSON text), the file
//     is cut to length and flushed, and only then is the crash copy removed.
//     A file that begins with that NUL was cut short by a writer that died:
//     the copies it left are kept until the file is whole again. A failed
//     write puts the old bytes back, the first byte too; where it cannot,
//     the failure says so and names the copy. Where no place takes a copy,
//     the old bytes are kept in memory for that (a crash then loses them).
//   - a device receives the bytes; a FIFO (or anything else that could
//     block) is opened without blocking, so a FIFO nobody reads fails with
//     the system's text at once.
// Only the user's own regular files of the exact names are taken for crash
// copies: read, kept or removed. A failed write through a temporary file
// leaves the old file whole and no temporary file behind. A crash at any
// moment leaves the old or the new text whole: under the target's name, or
// in the crash copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tjson/result.hpp"

namespace backend {

// The directory where a crash copy goes when the target's own folder takes
// no new entries; asked only when needed. Empty function or nullopt: none.
using SpareDir = std::function<std::optional<std::filesystem::path>()>;

// How long a write waits for another in-place writer of the same file.
inline constexpr std::chrono::milliseconds kSaveLockWait{10000};

// A file's first byte while it is being overwritten in place: no JSON text
// begins with it, and a file that does was cut short by a write.
inline constexpr char kCutMark = '\0';

// Writes bytes as the whole content of the file at path. Fails with the
// system's text for the step that failed, followed, where the old text could
// not be put back whole, by what became of it; or with "another save of the
// same file is still in progress" after lock_wait.
tjson::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                     const SpareDir& spare = {}, std::chrono::milliseconds lock_wait = kSaveLockWait);

// The places of the crash copy of the file at path (after links), in the
// order a write tries them: beside it, in spare_dir when given, in the
// user's private folder.
std::vector<std::filesystem::path> crash_copy_paths(const std::filesystem::path& path,
                                                    const std::optional<std::filesystem::path>& spare_dir);

// The user's own crash copies of the file at path (after links), newest
// first, in the places a write puts them (spare_dir as the spare
// directory). With live_only, just those a live writer still holds.
std::vector<std::filesystem::path> crash_copies_to_read(const std::filesystem::path& path,
                                                        const std::optional<std::filesystem::path>& spare_dir,
                                                        bool live_only);

} // namespace backend
