// Workspace commands: settings and session storage, the recent list and the
// query/diff memory limit.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backend/files/config.hpp"
#include "backend/protocol/dispatch.hpp"
#include "backend/protocol/json_out.hpp"
#include "files/recent.hpp"
#include "backend/documents/state.hpp"

namespace backend {

namespace {

CommandBody load_body(std::string_view file) {
  return [file](AppState&, shell::AppHandle& app, ArgReader&) -> Reply {
    std::optional<tjson::JsonValue> value;
    if (auto e = read_config_file(app, file, value)) return Reply::fail(std::move(*e));
    if (!value) return Reply::null();
    JsonOut out;
    out.value(value->root());
    return Reply::json(out.take());
  };
}

CommandBody save_body(std::string_view file) {
  return [file](AppState&, shell::AppHandle& app, ArgReader& args) -> Reply {
    const tjson::Value* value = nullptr;
    if (!args.any("value", value)) return args.refused();
    if (auto e = write_config_file(app, file, *value)) return Reply::fail(std::move(*e));
    return Reply::null();
  };
}

Reply recent_reply(const shell::AppHandle& app, const std::vector<RecentEntry>& list, bool save) {
  if (save) {
    if (auto e = save_recent(app, list)) return Reply::fail(std::move(*e));
  }
  JsonOut out;
  write_recent(out, list);
  return Reply::json(out.take());
}

} // namespace

void register_workspace_commands(CommandTable& t) {
  t.add("settings_load", load_body("settings.json"));
  t.add("settings_save", save_body("settings.json"));
  t.add("session_load", load_body("session.json"));
  t.add("session_save", save_body("session.json"));

  t.add("set_query_limit", [](AppState& state, shell::AppHandle&, ArgReader& args) -> Reply {
    std::uint64_t bytes = 0;
    if (!args.u64("bytes", bytes)) return args.refused();
    state.query_limit_bytes.store(bytes);
    return Reply::null();
  });

  t.add("recent_list", [](AppState&, shell::AppHandle& app, ArgReader&) -> Reply {
    std::vector<RecentEntry> list;
    if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
    return recent_reply(app, list, false);
  });

  t.add("recent_add", [](AppState&, shell::AppHandle& app, ArgReader& args) -> Reply {
    std::string_view path;
    if (!args.text("path", path)) return args.refused();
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
  });

  t.add("recent_remove", [](AppState&, shell::AppHandle& app, ArgReader& args) -> Reply {
    std::string_view path;
    if (!args.text("path", path)) return args.refused();
    std::vector<RecentEntry> list;
    if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
    std::erase_if(list, [&](const RecentEntry& e) { return e.path == path; });
    return recent_reply(app, list, true);
  });

  t.add("recent_toggle_pin", [](AppState&, shell::AppHandle& app, ArgReader& args) -> Reply {
    std::string_view path;
    if (!args.text("path", path)) return args.refused();
    std::vector<RecentEntry> list;
    if (auto e = load_recent(app, list)) return Reply::fail(std::move(*e));
    auto it = std::find_if(list.begin(), list.end(), [&](const RecentEntry& e) { return e.path == path; });
    if (it != list.end()) it->pinned = !it->pinned;
    normalize_recent(list);
    return recent_reply(app, list, true);
  });

  t.add("recent_clear", [](AppState&, shell::AppHandle& app, ArgReader&) -> Reply {
    return recent_reply(app, {}, true);
  });
}

} // namespace backend
