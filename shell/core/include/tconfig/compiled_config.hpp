// Everything the window library must be told before it opens a window:
// identity, the windows, the content security policy, the permission set of
// the page's shell commands, the default window icon and the embedded assets.
// The program fills it in once at start-up (config/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tconfig/asset_table.hpp"

namespace tconfig {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"
  // Semantic Versioning 2.0.0; nullopt for anything else.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// "scheme://host[:port][/path]" as the build settings use it.
struct Url {
  std::string scheme, host, path;
  std::optional<std::uint16_t> port;
  static std::optional<Url> parse(std::string_view text);
};

// A window-label pattern: "*" any run, "?" one character, else literal.
struct Glob {
  std::string pattern;
  bool matches(std::string_view text) const;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // asset path without the leading "/"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;  // not set: the system places the window
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool create = true, visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;
  std::optional<std::string> theme;  // not set: follow the system
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;       // label globs
  bool local = true;                      // pages from the embedded assets
  std::vector<std::string> remote_urls;   // none
  std::vector<std::string> permissions;   // "<facility>:default" sets
};

// One granted shell command ("<facility>:<command>").
struct Permission {
  std::string command;
  std::vector<Glob> windows;
  std::vector<std::string> webviews;
};

// What one shell facility defines: all its commands and the subset its
// "default" permission grants.
struct Facility {
  std::string name;
  std::vector<std::string> commands;
  std::vector<std::string> defaults;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct CompiledConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<Capability> capabilities;
  BuildSettings build;
  std::vector<Facility> catalogue;
  std::vector<Permission> permissions;  // sorted by command
  Icon default_icon;
  const AssetTable* assets = nullptr;

  // The granted entry for `command`, or nullptr.
  const Permission* find_permission(std::string_view command) const;
};

// The policy served with `page`: the compiled-in text with the start-up
// script hash and the page's inline script hashes added to script-src.
std::string served_policy(const CompiledConfig& config, std::string_view page);

// Origin of the pages and of the command channel as the policy names it.
inline constexpr std::string_view kAssetScheme = "tessary";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kChannelOrigin = "http://ipc.localhost";

} // namespace tconfig
