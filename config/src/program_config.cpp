/*
 * Builds the compiled-in program configuration: product identity and version, one main window, the
 * content security policy, a single capability, build settings, a generated icon and the embedded
 * asset table. The capability grants permissions as "facility:default" ids, which are expanded
 * here, through the shell catalogue, into one Permission per command. The expansion needs the
 * catalogue already stored in the config. The result is then sorted and deduplicated by command
 * name. A malformed compiled-in version, development address or permission id throws
 * std::runtime_error rather than yielding a partial config.
 */
#include "tconfig/program_config.hpp"

#include <algorithm>
#include <stdexcept>

namespace tconfig {

namespace {

// The facilities of the shell and what each one's default grants. Commands
// outside a default (changing the window, creating windows, confirmation
// dialogs, …) are refused.
std::vector<Facility> shell_catalogue() {
  // Each entry gives a facility name, then every command the facility has, then the subset that
  // build_compiled_config grants for "name:default".
  return {
      {"app",
       {"name", "version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener", "show", "hide", "set_theme"},
       {"name", "version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"dialog", {"open", "save", "message", "ask", "confirm"}, {"open", "save", "message"}},
      {"window",
       {"close", "destroy", "label", "title", "inner_position", "outer_position", "inner_size",
        "outer_size", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "scale_factor", "theme", "is_focused", "is_visible",
        "is_fullscreen", "is_minimized", "is_maximized", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_enabled", "is_always_on_top",
        "is_on_all_workspaces", "get_all_windows", "toggle_maximize", "create", "set_title",
        "set_size", "set_min_size", "set_max_size", "set_position", "set_resizable", "maximize",
        "unmaximize", "minimize", "unminimize", "show", "hide", "set_focus", "set_fullscreen",
        "set_always_on_top", "set_decorations", "center", "start_dragging", "set_icon"},
       {"close", "destroy", "label", "title", "inner_position", "outer_position", "inner_size",
        "outer_size", "current_monitor", "primary_monitor", "monitor_from_point",
        "available_monitors", "cursor_position", "scale_factor", "theme", "is_focused", "is_visible",
        "is_fullscreen", "is_minimized", "is_maximized", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_enabled", "is_always_on_top",
        "is_on_all_workspaces", "get_all_windows", "toggle_maximize"}},
      {"webview",
       {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size", "create_webview",
        "set_webview_zoom", "print"},
       {"get_all_webviews", "toggle_devtools", "webview_position", "webview_size"}},
      {"image",
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon", "set_as_help_menu",
        "set_as_windows_menu"},
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
        "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon", "set_as_help_menu",
        "set_as_windows_menu"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}, {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "set_badge"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click",
        "set_badge"}},
  };
}

// A small blue square with a lighter bracket pair, 16 x 16 RGBA.
Icon default_icon() {
  // The buffer starts all zero, 16 * 16 * 4 = 1024 bytes, so the four skipped corner pixels stay
  // fully transparent with alpha 0.
  Icon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // Pixels are row-major at four bytes each: pixel (x 5, y 4) starts at byte (4 * 16 + 5) * 4
      // = 276.
      std::uint8_t* p = &icon.rgba[(y * 16 + x) * 4];
      bool corner = (x == 0 || x == 15) && (y == 0 || y == 15);
      if (corner) continue;
      // The bracket is columns 4 and 11 over rows 4 to 11, plus one-pixel serifs at x 5 and x 10
      // on rows 4 and 11: (5, 4) is bracket, (5, 6) is background.
      bool bracket = (y >= 4 && y <= 11) && (x == 4 || x == 11 || ((y == 4 || y == 11) && (x == 5 || x == 10)));
      p[0] = bracket ? 0xe6 : 0x2f;
      p[1] = bracket ? 0xed : 0x81;
      p[2] = bracket ? 0xf3 : 0xf7;
      p[3] = 0xff;
    }
  }
  return icon;
}

} // namespace

CompiledConfig build_compiled_config() {
  CompiledConfig c;
  c.product_name = "Tessary";
  // The version is parsed at run time, so a string that fails to parse throws here instead of
  // leaving the version unset.
  auto version = SemVer::parse("1.0.0");
  if (!version) throw std::runtime_error("the compiled-in version does not parse");
  c.version = *version;
  c.identifier = "com.orvane.tessary";
  c.description = "Orvane Tessary \u2014 a private desktop workspace for exploring, querying and comparing JSON.";
  c.package_name = "tessary";

  WindowConfig w;
  w.label = "main";
  w.title = "Tessary";
  w.page = "index.html";
  w.width = 1280;
  w.height = 840;
  w.min_width = 720;
  w.min_height = 480;
  c.windows.push_back(w);

  // The channel origin is appended to connect-src next to ipc:, so the page may connect only to
  // itself, ipc: and that origin.
  c.csp = std::string("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                      "font-src 'self' data:; script-src 'self'; connect-src 'self' ipc: ") +
          std::string(kChannelOrigin) + "; object-src 'none'; base-uri 'self'; frame-src 'none'";

  // The window list {"main"} becomes the window glob of every permission expanded below, and every
  // id in the last list must have the form facility:default.
  c.capabilities.push_back(Capability{
      "default",
      {"main"},
      true,
      {},
      {"app:default", "event:default", "dialog:default", "window:default", "webview:default",
       "image:default", "menu:default", "path:default", "resources:default", "tray:default"}});

  auto dev = Url::parse("http://localhost:1420");
  if (!dev) throw std::runtime_error("the compiled-in development address does not parse");
  c.build.dev_url = *dev;
  c.build.frontend_dist = "../dist";
  c.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};

  // The catalogue has to be stored before the loop, which looks each facility up in c.catalogue.
  c.catalogue = shell_catalogue();
  for (const Capability& cap : c.capabilities) {
    for (const std::string& id : cap.permissions) {
      // For "dialog:default" the facility is "dialog", and its defaults open, save and message
      // become "dialog:open", "dialog:save" and "dialog:message". An id without a colon, with a
      // suffix other than default, or naming an unknown facility throws.
      std::size_t colon = id.find(':');
      std::string facility = id.substr(0, colon);
      auto f = std::find_if(c.catalogue.begin(), c.catalogue.end(),
                            [&](const Facility& x) { return x.name == facility; });
      if (colon == std::string::npos || id.substr(colon + 1) != "default" || f == c.catalogue.end())
        throw std::runtime_error("unknown permission " + id);
      for (const std::string& cmd : f->defaults) {
        Permission p;
        p.command = facility + ":" + cmd;
        for (const std::string& win : cap.windows) p.windows.push_back(Glob{win});
        c.permissions.push_back(std::move(p));
      }
    }
  }
  // Sorting puts equal commands next to each other so that unique can drop them. Only one
  // Permission per command survives, and the window globs of the dropped ones are not merged into
  // it.
  std::sort(c.permissions.begin(), c.permissions.end(),
            [](const Permission& a, const Permission& b) { return a.command < b.command; });
  c.permissions.erase(std::unique(c.permissions.begin(), c.permissions.end(),
                                  [](const Permission& a, const Permission& b) { return a.command == b.command; }),
                      c.permissions.end());

  c.default_icon = default_icon();
  // This points at the table that the generated asset source defines through embedded_assets().
  c.assets = &embedded_assets();
  return c;
}

} // namespace tconfig
