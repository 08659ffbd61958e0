// Workspace commands: settings and session storage, the recent list and the
// query/diff memory limit.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend/files/config.hpp"
#include "backend/protocol/dispatch.hpp"
#include "commands/areas.hpp"
#include "backend/protocol/json_out.hpp"
#include "files/recent.hpp"
#include "backend/documents/state.hpp"

namespace backend {

namespace {

// Fails only when config_file_path does, because the directory cannot be found or created. A file
// that is missing, unreadable or not valid JSON answers null.
Reply load_config(shell::AppHandle& app, std::string_view file) {
  std::optional<tjson::JsonValue> value;
  if (auto e = read_config_file(app, file, value)) return Reply::fail(std::move(*e));
  if (!value) return Reply::null();
  JsonOut out;
  out.value(value->root());
  return Reply::json(out.take());
}

Reply save_config(shell::AppHandle& app, ArgReader& args, std::string_view file) {
  const tjson::Value* value = nullptr;
  // args.any gives a pointer to the argument's parsed JSON, which is pretty-printed and replaced
  // atomically under the config directory.
  if (!args.any(value)) return args.refused();
  if (auto e = write_config_file(app, file, *value)) return Reply::fail(std::move(*e));
  return Reply::null();
}

Reply settings_load(AppState&, shell::AppHandle& app, ArgReader&) { return load_config(app, "settings.json"); }
Reply settings_save(AppState&, shell::AppHandle& app, ArgReader& args) {
  return save_config(app, args, "settings.json");
}
Reply session_load(AppState&, shell::AppHandle& app, ArgReader&) { return load_config(app, "session.json"); }
Reply session_save(AppState&, shell::AppHandle& app, ArgReader& args) {
  return save_config(app, args, "session.json");
}

// When save is true, a failed save fails the whole reply and the list is not sent back. Otherwise
// the list the caller built is answered as JSON.
Reply recent_reply(const shell::AppHandle& app, const std::vector<RecentEntry>& list, bool save) {
  if (save) {
    if (auto e = save_recent(app, list)) return Reply::fail(std::move(*e));
  }
  JsonOut out;
  write_recent(out, list);
  return Reply::json(out.take());
}

Reply set_query_limit(AppState& state, shell::AppHandle&, ArgReader& args) {
  std::uint64_t bytes = 0;
  if (!args.u64(bytes)) return args.refused();
  // Stored as given, zero included; the store is atomic, so readers on other threads see the old
  // or the new value.
  state.query_limit_bytes.store(bytes);
  return Reply::null();
}

Reply recent_list(AppState&, shell::AppHandle& app, ArgReader&) {
  std::vector<RecentEntry> list;
  if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
  return recent_reply(app, list, false);
}

// The path is checked before the list is loaded. Entries are matched by exact string, so a known
// path keeps its name and pin and only gets the new time; an unknown one is appended unpinned.
Reply recent_add(AppState&, shell::AppHandle& app, ArgReader& args) {
  std::string_view path;
  if (!args.text(path)) return args.refused();
  if (auto e = check_recent_path(path)) return Reply::fail(std::move(*e));
  std::vector<RecentEntry> list;
  if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
  std::uint64_t now = now_millis();
  auto it = std::find_if(list.begin(), list.end(), [&](const RecentEntry& e) { return e.path == path; });
  if (it != list.end()) {
    it->opened_at = now;
  } else {
    list.push_back(RecentEntry{std::string(path), recent_name(path), false, now});
  }
  normalize_recent(list);
  return recent_reply(app, list, true);
}

Reply recent_remove(AppState&, shell::AppHandle& app, ArgReader& args) {
  std::string_view path;
  if (!args.text(path)) return args.refused();
  std::vector<RecentEntry> list;
  if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
  // Removes every entry with exactly this path. An unknown path still saves the list, unchanged.
  std::erase_if(list, [&](const RecentEntry& e) { return e.path == path; });
  return recent_reply(app, list, true);
}

Reply recent_toggle_pin(AppState&, shell::AppHandle& app, ArgReader& args) {
  std::string_view path;
  if (!args.text(path)) return args.refused();
  std::vector<RecentEntry> list;
  if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
  auto it = std::find_if(list.begin(), list.end(), [&](const RecentEntry& e) { return e.path == path; });
  // An unknown path changes no entry, but the list is still normalized and saved.
  if (it != list.end()) it->pinned = !it->pinned;
  normalize_recent(list);
  return recent_reply(app, list, true);
}

// Saves an empty list without loading the old one, so a list that cannot be read can still be
// cleared.
Reply recent_clear(AppState&, shell::AppHandle& app, ArgReader&) { return recent_reply(app, {}, true); }

} // namespace

std::span<const Command> workspace_commands() {
  // Each entry gives the command name, its kind, the action phrase, the argument names in the
  // order the handler reads them, and the handler.
  static const Command kCommands[] = {
    {"recent_list", Reads, "list the recent files", {}, recent_list},
    {"recent_add", Reads, "update the recent files", {"path"}, recent_add},
    {"recent_remove", Reads, "update the recent files", {"path"}, recent_remove},
    {"recent_toggle_pin", Reads, "update the recent files", {"path"}, recent_toggle_pin},
    {"recent_clear", Reads, "clear the recent files", {}, recent_clear},
    {"settings_load", Reads, "load the settings", {}, settings_load},
    {"settings_save", Reads, "save the settings", {"value"}, settings_save},
    {"set_query_limit", Reads, "set the memory limit", {"bytes"}, set_query_limit},
    {"session_load", Reads, "load the session", {}, session_load},
    {"session_save", Reads, "save the session", {"value"}, session_save},
  };
  // The array is static, so the span stays valid for the whole run.
  return kCommands;
}

} // namespace backend
