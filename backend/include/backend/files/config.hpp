// The per-user configuration directory and its JSON files.
//
// Every access resolves the directory again through the application handle
// and creates it, with its parents, when it is missing. Files are written
// whole in the two-space pretty form, safely (write_whole_file): a failed
// write leaves the previous file whole, and a crash leaves the previous or
// the new text whole; the loaders read a file's crash copy when the file
// itself was cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc.hpp"
#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace backend {

// The application's reverse-domain identifier; names its configuration directory.
inline constexpr std::string_view kAppIdentifier = "com.orvane.tessary";

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, joined with `identifier`;
// nullopt when neither is usable.
std::optional<std::filesystem::path> user_config_dir(std::string_view identifier = kAppIdentifier);

// The file's path in the configuration directory (created if missing). On
// failure: "cannot resolve config dir: {}" or "cannot create config dir: {}".
tjson::Result<std::filesystem::path> config_file_path(const shell::AppHandle& app, std::string_view name);

// Reads the file as exactly one JSON value. A directory error is the
// failure; a missing, unreadable or malformed file gives nullopt.
tjson::Result<std::optional<tjson::JsonValue>> read_config_file(const shell::AppHandle& app, std::string_view name);

// Writes the value in the pretty form. Failure: a directory text, or
// "cannot write {name}: {os error}".
tjson::Result<void> write_config_file(const shell::AppHandle& app, std::string_view name, const tjson::Value& value);

// The largest configuration file read: 64 MiB.
inline constexpr std::uint64_t kConfigFileLimit = 64ull << 20;

// The whole file, or nullopt on any failure and for anything but a regular
// file of at most kConfigFileLimit bytes (a FIFO, a device, a directory).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The bytes a loader reads for the configuration file at path: the file's,
// or, when the file begins with the cut mark of an in-place write cut short
// (or is missing while a live writer holds its crash copy), those of its
// newest crash copy that holds one JSON value. nullopt when the file cannot
// be read and no such copy can.
std::optional<std::string> read_config_bytes(const std::filesystem::path& path);

} // namespace backend
