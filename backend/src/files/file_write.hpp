// Writing a file's whole content without destroying what is not ours: the
// one routine behind settings.json, session.json, recent.json and saved
// documents.
//
// The new bytes go to a temporary file beside the target, which is flushed
// and renamed over it, only when that replaces nothing but the old text: the
// target (after following symbolic links) is a regular file with a single
// name, whose owner, group, mode and extended attributes (ACLs among them)
// the temporary file can be given, in a directory that takes new entries.
// A target that does not exist yet is made the same way. Everything else is
// written in place, through the name as given:
//   - a symbolic link is followed; a dangling one creates its target;
//   - a file with other hard links, someone else's file or a file in a
//     directory that takes no new entries is overwritten: the length of the
//     new text is reserved on disk first and the file is cut to that length
//     only after every byte is written, so that running out of space fails
//     before the old text is touched;
//   - a device receives the bytes; a FIFO (or anything else that could
//     block) is opened without blocking, so a FIFO nobody reads fails with
//     the system's text at once.
// A failed write through a temporary file leaves the old file whole and no
// temporary file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace backend {

// Writes bytes as the whole content of the file at path. Answers 0, or the
// errno value of the step that failed.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace backend
