/*
 * Carries out shell commands named "facility:command" sent by a page, answering each through a
 * Reply with JSON text. run_shell_command splits the name and reads arguments with helpers that
 * throw BadArg on a missing or mistyped key; it turns that throw into a rejection. Window and path
 * commands go to their own functions. Dialog commands hand a callback to the dialog facility,
 * which resolves the shared Reply later. A false return means the command is not handled here and
 * no reply was sent; true means a reply was sent or is pending.
 */
#include "shell_commands.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "shell/policy.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;

// Holds a rejection text. The argument helpers throw it, and only run_shell_command catches it.
struct BadArg {
  std::string text;
};

// Returns s as JSON string text written by tjson::write_string, ready to embed in a reply body.
std::string json_str(std::string_view s) {
  std::string out;
  tjson::write_string(s, out);
  return out;
}

// Gives null for non-object arguments, so every helper treats such arguments as if all keys were
// missing.
const tjson::Value* member(const tjson::Value& args, std::string_view key) {
  return args.kind == tjson::Kind::Object ? args.find(key) : nullptr;
}

// Never returns. Example text: "invalid args `x` for command `window:monitor_from_point`: expected
// an integer".
[[noreturn]] void bad(std::string_view name, std::string_view key, std::string_view why) {
  throw BadArg{"invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(why)};
}

// A missing key and a wrong type give different messages; an explicit null counts as present and
// of the wrong type.
std::string need_string(std::string_view name, const tjson::Value& args, std::string_view key) {
  const tjson::Value* v = member(args, key);
  if (!v) throw BadArg{"command " + std::string(name) + " missing required key " + std::string(key)};
  if (v->kind != tjson::Kind::String) bad(name, key, "expected a string");
  return std::string(v->text());
}

// A missing key and null both give nullopt; any other non-string value throws.
std::optional<std::string> opt_string(std::string_view name, const tjson::Value& args, std::string_view key) {
  const tjson::Value* v = member(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->kind != tjson::Kind::String) bad(name, key, "expected a string or null");
  return std::string(v->text());
}

bool opt_bool(std::string_view name, const tjson::Value& args, std::string_view key, bool fallback) {
  const tjson::Value* v = member(args, key);
  if (!v || v->is_null()) return fallback;
  if (v->kind != tjson::Kind::Bool) bad(name, key, "expected a boolean");
  return v->boolean;
}

// Accepts only text made of digits and '-', at most 15 characters long. This refuses "1.5" and
// "1e3", and keeps any value far inside the int64 range for stoll.
std::int64_t need_int(std::string_view name, const tjson::Value& args, std::string_view key) {
  const tjson::Value* v = member(args, key);
  if (!v) throw BadArg{"command " + std::string(name) + " missing required key " + std::string(key)};
  if (v->kind != tjson::Kind::Number) bad(name, key, "expected an integer");
  std::string t(v->text());
  if (t.empty() || t.find_first_not_of("-0123456789") != std::string::npos || t.size() > 15) {
    bad(name, key, "expected an integer");
  }
  return std::stoll(t);
}

// Checks the given value itself, not an args object; key serves only the error text.
std::vector<std::string> string_list(std::string_view name, const tjson::Value& v, std::string_view key) {
  if (v.kind != tjson::Kind::Array) bad(name, key, "expected a list of strings");
  std::vector<std::string> out;
  for (const tjson::Value& e : v.array()) {
    if (e.kind != tjson::Kind::String) bad(name, key, "expected a list of strings");
    out.emplace_back(e.text());
  }
  return out;
}

// Absent or null filters give an empty list. Each entry must be an object with a string name and a
// string list of extensions, and one bad entry throws for the whole command.
std::vector<DialogFilter> filters(std::string_view name, const tjson::Value& args) {
  std::vector<DialogFilter> out;
  const tjson::Value* v = member(args, "filters");
  if (!v || v->is_null()) return out;
  if (v->kind != tjson::Kind::Array) bad(name, "filters", "expected a list of {name, extensions}");
  for (const tjson::Value& f : v->array()) {
    if (f.kind != tjson::Kind::Object) bad(name, "filters", "expected a list of {name, extensions}");
    DialogFilter d;
    d.name = need_string(name, f, "name");
    const tjson::Value* ext = f.find("extensions");
    if (!ext) bad(name, "filters", "a filter has no extensions");
    d.extensions = string_list(name, *ext, "filters");
    out.push_back(std::move(d));
  }
  return out;
}

// Builds a JSON array of strings: {"a","b"} gives ["a","b"], and none gives "[]".
std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    tjson::write_string(items[i], out);
  }
  return out + "]";
}

// Each chosen file with its size in bytes, null when it cannot be read: the
// page learns how long an open may hold the window before it sends it.
std::string files_with_sizes(const std::vector<std::string>& paths) {
  // The error_code overload turns an unreadable file into a null size rather than a throw, e.g.
  // [{"path":"/a","size":12},{"path":"/b","size":null}].
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(paths[i], ec);
    if (i) out += ',';
    out += "{\"path\":" + json_str(paths[i]) + ",\"size\":" + (ec ? std::string("null") : std::to_string(size)) + "}";
  }
  return out + "]";
}

std::string size_json(int w, int h) {
  return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}
std::string pos_json(int x, int y) { return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}"; }

// A null monitor gives JSON null. Geometry is multiplied by the scale factor, so a 1920x1080
// monitor at scale 2 is reported as 3840x2160.
std::string monitor_json(GdkMonitor* m) {
  if (!m) return "null";
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return "{\"name\":" + (model ? json_str(model) : std::string("null")) + ",\"size\":" +
         size_json(r.width * scale, r.height * scale) + ",\"position\":" + pos_json(r.x * scale, r.y * scale) +
         ",\"scale_factor\":" + std::to_string(scale) + "}";
}

// A window that is not yet realized has no GdkWindow; its state reads as 0, so every state flag
// reports false.
GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

const char* b(bool v) { return v ? "true" : "false"; }

// Maps a fixed set of names to GLib's directories. The special user directories may be unset,
// which gives nullopt, as does an unknown name.
std::optional<std::string> known_directory(std::string_view which) {
  auto special = [](GUserDirectory d) -> std::optional<std::string> {
    const char* p = g_get_user_special_dir(d);
    return p ? std::optional<std::string>(p) : std::nullopt;
  };
  if (which == "home") return std::string(g_get_home_dir());
  if (which == "config") return std::string(g_get_user_config_dir());
  if (which == "data") return std::string(g_get_user_data_dir());
  if (which == "cache") return std::string(g_get_user_cache_dir());
  if (which == "temp") return std::string(g_get_tmp_dir());
  if (which == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (which == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (which == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (which == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (which == "music") return special(G_USER_DIRECTORY_MUSIC);
  if (which == "video") return special(G_USER_DIRECTORY_VIDEOS);
  return std::nullopt;
}

// The window state and scale are read once before dispatch; of the window commands, only
// monitor_from_point reads args.
bool window_command(ShellContext& ctx, std::string_view cmd, const tjson::Value& args, Reply& reply) {
  GtkWindow* w = ctx.window;
  GdkWindowState st = window_state(w);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  (void)args;
  if (cmd == "destroy") {
    // The reply goes out first, and the destroy runs later on an idle callback. The extra
    // reference keeps the window alive until then.
    reply.resolve("null");
    g_idle_add(
        [](gpointer p) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(p));
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(w));
  } else if (cmd == "close") {
    reply.resolve("null");
    g_idle_add(
        [](gpointer p) -> gboolean {
          // gtk_window_close goes through the usual close request, as if the user closed the
          // window, where "destroy" removes it outright.
          gtk_window_close(GTK_WINDOW(p));
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(w));
  } else if (cmd == "label") {
    reply.resolve(json_str(ctx.label));
  } else if (cmd == "title") {
    const char* t = gtk_window_get_title(w);
    reply.resolve(json_str(t ? t : ""));
  } else if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    if (cmd == "inner_size") {
      // The inner size is the web view's allocation and the outer size is the window's; both are
      // scaled to physical pixels below.
      width = gtk_widget_get_allocated_width(GTK_WIDGET(ctx.view));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(ctx.view));
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    reply.resolve(size_json(width * scale, height * scale));
  } else if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    reply.resolve(pos_json(x * scale, y * scale));
  } else if (cmd == "scale_factor") {
    reply.resolve(std::to_string(scale));
  } else if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme_name, nullptr);
    // Dark also when the theme name ends in "-dark", such as a theme named "X-dark", even without
    // the dark preference set.
    if (theme_name && g_str_has_suffix(theme_name, "-dark")) dark = TRUE;
    g_free(theme_name);
    reply.resolve(dark ? "\"dark\"" : "\"light\"");
  } else if (cmd == "is_focused") {
    reply.resolve(b(gtk_window_is_active(w)));
  } else if (cmd == "is_visible") {
    reply.resolve(b(gtk_widget_get_visible(GTK_WIDGET(w))));
  } else if (cmd == "is_fullscreen") {
    reply.resolve(b(st & GDK_WINDOW_STATE_FULLSCREEN));
  } else if (cmd == "is_minimized") {
    reply.resolve(b(st & GDK_WINDOW_STATE_ICONIFIED));
  } else if (cmd == "is_maximized") {
    reply.resolve(b(gtk_window_is_maximized(w)));
  } else if (cmd == "is_decorated") {
    reply.resolve(b(gtk_window_get_decorated(w)));
  } else if (cmd == "is_resizable" || cmd == "is_maximizable") {
    // Maximizable is reported with the same value as resizable.
    reply.resolve(b(gtk_window_get_resizable(w)));
  } else if (cmd == "is_minimizable") {
    // Minimizable is always reported as true.
    reply.resolve("true");
  } else if (cmd == "is_closable") {
    reply.resolve(b(gtk_window_get_deletable(w)));
  } else if (cmd == "is_enabled") {
    reply.resolve(b(gtk_widget_get_sensitive(GTK_WIDGET(w))));
  } else if (cmd == "is_always_on_top") {
    reply.resolve(b(st & GDK_WINDOW_STATE_ABOVE));
  } else if (cmd == "is_on_all_workspaces") {
    reply.resolve(b(st & GDK_WINDOW_STATE_STICKY));
  } else if (cmd == "get_all_windows") {
    reply.resolve(string_array(ctx.all_labels()));
  } else if (cmd == "toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    reply.resolve("null");
  } else if (cmd == "current_monitor" || cmd == "primary_monitor" || cmd == "available_monitors" ||
             cmd == "monitor_from_point") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    if (cmd == "available_monitors") {
      std::string out = "[";
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        if (i) out += ',';
        out += monitor_json(gdk_display_get_monitor(d, i));
      }
      reply.resolve(out + "]");
    } else if (cmd == "primary_monitor") {
      reply.resolve(monitor_json(gdk_display_get_primary_monitor(d)));
    } else if (cmd == "monitor_from_point") {
      int x = static_cast<int>(need_int("window:monitor_from_point", args, "x"));
      int y = static_cast<int>(need_int("window:monitor_from_point", args, "y"));
      // The point comes in physical pixels and is divided by the scale for GDK. At scale 2, (3001,
      // 400) becomes (1500, 200), since integer division truncates.
      reply.resolve(monitor_json(gdk_display_get_monitor_at_point(d, x / scale, y / scale)));
    } else {
      GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
      // An unrealized window has no monitor and gives null.
      reply.resolve(monitor_json(g ? gdk_display_get_monitor_at_window(d, g) : nullptr));
    }
  } else if (cmd == "cursor_position") {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    // With no pointer device the position stays (0, 0).
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    reply.resolve(pos_json(x * scale, y * scale));
  } else {
    return false;
  }
  return true;
}

// Works on paths lexically, without touching the file system, except "resolve", which uses the
// current directory.
bool path_command(std::string_view name, std::string_view cmd, const tjson::Value& args, Reply& reply) {
  if (cmd == "resolve_directory") {
    std::string which = need_string(name, args, "directory");
    auto dir = known_directory(which);
    if (!dir) {
      reply.reject("unknown or unavailable directory " + which);
      return true;
    }
    fs::path p = *dir;
    // An optional sub-path is appended. Under std::filesystem rules an absolute sub-path replaces
    // the directory instead.
    if (auto sub = opt_string(name, args, "path")) p /= *sub;
    reply.resolve(json_str(p.lexically_normal().string()));
  } else if (cmd == "join" || cmd == "resolve") {
    const tjson::Value* v = member(args, "paths");
    if (!v) throw BadArg{"command " + std::string(name) + " missing required key paths"};
    fs::path p;
    // Parts are joined in order, and an absolute part discards the ones before it: ["a","/b","c"]
    // gives "/b/c".
    for (const std::string& part : string_list(name, *v, "paths")) p /= part;
    // A relative result is made absolute against the process's current directory.
    if (cmd == "resolve") p = fs::absolute(p);
    reply.resolve(json_str(p.lexically_normal().string()));
  } else {
    fs::path p = need_string(name, args, "path");
    if (cmd == "normalize") reply.resolve(json_str(p.lexically_normal().string()));
    else if (cmd == "dirname") reply.resolve(json_str(p.parent_path().string()));
    else if (cmd == "extname") {
      std::string ext = p.extension().string();
      // The extension without its dot: "a.tar.gz" gives "gz", and a name with no extension gives
      // "".
      reply.resolve(json_str(ext.empty() ? ext : ext.substr(1)));
    } else if (cmd == "basename") reply.resolve(json_str(p.filename().string()));
    else if (cmd == "is_absolute") reply.resolve(b(p.is_absolute()));
    else return false;
  }
  return true;
}

} // namespace

bool run_shell_command(ShellContext& ctx, std::string_view name, const tjson::Value& args,
                       std::shared_ptr<Reply> reply) {
  // With no colon, npos + 1 wraps to 0, so both facility and cmd are the whole name.
  std::size_t colon = name.find(':');
  std::string_view facility = name.substr(0, colon);
  std::string_view cmd = name.substr(colon + 1);
  try {
    if (facility == "event") {
      if (cmd == "listen") {
        std::string event = need_string(name, args, "event");
        std::int64_t id = need_int(name, args, "handler");
        // The reply is the handler id, echoed back to the page.
        ctx.listen(id, std::move(event));
        reply->resolve(std::to_string(id));
      } else if (cmd == "unlisten") {
        ctx.unlisten(need_int(name, args, "handler"));
        reply->resolve("null");
      } else if (cmd == "emit" || cmd == "emit_to") {
        std::optional<std::string> target;
        // Only emit_to takes a target; plain emit passes nullopt.
        if (cmd == "emit_to") target = need_string(name, args, "target");
        std::string event = need_string(name, args, "event");
        // The payload arrives as JSON text inside a string, and a missing one becomes "null". It
        // must parse, and is then passed on as the same text.
        std::string payload = opt_string(name, args, "payload").value_or("null");
        if (!tjson::read(payload).ok()) {
          bad(name, "payload", "expected the JSON text of the payload");
        }
        ctx.emit(std::move(event), std::move(payload), std::move(target));
        reply->resolve("null");
      } else {
        return false;
      }
    } else if (facility == "dialog") {
      if (cmd == "open") {
        OpenRequest r;
        r.multiple = opt_bool(name, args, "multiple", false);
        r.filters = filters(name, args);
        r.title = opt_string(name, args, "title");
        r.default_path = opt_string(name, args, "defaultPath");
        bool sizes = opt_bool(name, args, "sizes", false);
        // The lambda holds the shared Reply, so it outlives this call until the dialog answers.
        // Cancel resolves null; with sizes, each entry is a {path, size} object.
        ctx.dialogs->open(r, ctx.window, [reply, sizes](std::optional<std::vector<std::string>> paths) {
          if (!paths) reply->resolve("null");
          else reply->resolve(sizes ? files_with_sizes(*paths) : string_array(*paths));
        });
      } else if (cmd == "save") {
        SaveRequest r;
        r.default_path = opt_string(name, args, "defaultPath");
        r.filters = filters(name, args);
        r.title = opt_string(name, args, "title");
        ctx.dialogs->save(r, ctx.window, [reply](std::optional<std::string> path) {
          reply->resolve(path ? json_str(*path) : "null");
        });
      } else if (cmd == "message") {
        MessageRequest m;
        m.text = need_string(name, args, "message");
        m.title = opt_string(name, args, "title");
        m.kind = opt_string(name, args, "kind").value_or("info");
        ctx.dialogs->message(m, ctx.window);
        reply->resolve("null");  // the page does not wait for the box
      } else {
        return false;
      }
    } else if (facility == "window") {
      return window_command(ctx, cmd, args, *reply);
    } else if (facility == "app") {
      // Dereferences ctx.config directly, so app commands need a config to be present.
      const tconfig::CompiledConfig& c = *ctx.config;
      if (cmd == "name") reply->resolve(json_str(c.product_name));
      else if (cmd == "version") reply->resolve(json_str(c.version.to_string()));
      else if (cmd == "identifier") reply->resolve(json_str(c.identifier));
      else if (cmd == "shell_version") reply->resolve(json_str(c.version.to_string()));
      else if (cmd == "bundle_type") reply->resolve("null");
      else if (cmd == "supports_multiple_windows") reply->resolve("false");
      else return false;
    } else if (facility == "webview") {
      if (cmd == "get_all_webviews") {
        std::string out = "[";
        auto labels = ctx.all_labels();
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          // Each label serves as both the web view label and the window label, one web view per
          // window.
          out += "{\"label\":" + json_str(labels[i]) + ",\"window_label\":" + json_str(labels[i]) + "}";
        }
        reply->resolve(out + "]");
      } else if (cmd == "webview_position") {
        // The web view is always reported at the origin.
        reply->resolve(pos_json(0, 0));
      } else if (cmd == "webview_size") {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(ctx.view));
        reply->resolve(size_json(gtk_widget_get_allocated_width(GTK_WIDGET(ctx.view)) * scale,
                                 gtk_widget_get_allocated_height(GTK_WIDGET(ctx.view)) * scale));
      } else if (cmd == "toggle_devtools") {
        WebKitSettings* s = webkit_web_view_get_settings(ctx.view);
        // With developer extras off, the command counts as unhandled and gets no reply.
        if (!webkit_settings_get_enable_developer_extras(s)) return false;
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(ctx.view);
        if (webkit_web_inspector_is_attached(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        reply->resolve("null");
      } else {
        return false;
      }
    } else if (facility == "path") {
      return path_command(name, cmd, args, *reply);
    } else {
      return false;  // images, menus, tray icons, resources
    }
  } catch (const BadArg& e) {
    reply->reject(e.text);
  }
  return true;
}

} // namespace shell
