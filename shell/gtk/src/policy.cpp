/*
 * Decides whether a page may run shell commands, and supplies the lookups and texts around that
 * decision. A URL counts as the program's own page only when it lies on the configured asset
 * scheme and host and its path is in the config's asset table. check_permission layers the
 * command's permission entry and its window-label globs on top of that test. PageKey holds a
 * random key that is handed out once per renewal and then compared against keys sent back. The
 * rest are pure helpers: refusal and error texts, a content type from a file extension, and the
 * configuration directory.
 */
#include "shell/policy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

namespace shell {

std::optional<std::string> asset_path_of(std::string_view url) {
  std::string prefix = std::string(tconfig::kAssetScheme) + "://" + std::string(tconfig::kAssetHost);
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  if (rest.empty()) return std::string("/");
  // The remainder must begin with '/', so that a longer host name sharing the prefix, or a
  // ":port", is not taken as the asset host.
  if (rest.front() != '/') return std::nullopt;  // another host or a port
  // Query and fragment are cut off: "/app.js?v=2#top" gives "/app.js". With neither present, npos
  // keeps the whole rest.
  std::size_t end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

bool is_asset_page(const tconfig::CompiledConfig& config, std::string_view url) {
  auto path = asset_path_of(url);
  // False when the URL is not an asset URL, when the config has no asset table, or when the path
  // is not in it.
  return path && config.assets && config.assets->find(*path) != nullptr;
}

tjson::Result<void> check_permission(const tconfig::CompiledConfig& config, std::string_view command,
                                     std::string_view window_label, std::string_view page_url) {
  std::string name(command);
  // The checks run in a fixed order: own page, then presence in the permission set, then window
  // label. The first failure decides the error text.
  if (!is_asset_page(config, page_url)) {
    return tjson::Error{"shell command " + name + " is not allowed from " +
                        std::string(page_url.empty() ? "this page" : page_url) +
                        ": only the program's own pages may call it"};
  }
  const tconfig::Permission* p = config.find_permission(command);
  if (p == nullptr) {
    return tjson::Error{"shell command " + name + " is not allowed: it is not in the permission set"};
  }
  // A permission whose window list is empty refuses every window.
  bool window_ok = std::any_of(p->windows.begin(), p->windows.end(),
                               [&](const tconfig::Glob& g) { return g.matches(window_label); });
  if (!window_ok) {
    return tjson::Error{"shell command " + name + " is not allowed for window \"" + std::string(window_label) + "\""};
  }
  return {};
}

std::string foreign_page_refusal(std::string_view command, std::string_view page_url) {
  return "command " + std::string(command) + " refused: the page " +
         (page_url.empty() ? std::string("(none)") : std::string(page_url)) + " is not one of the program's own pages";
}

std::string subframe_refusal(std::string_view command, std::string_view page_url) {
  return foreign_page_refusal(command, "(a frame inside " + std::string(page_url.empty() ? "the window" : page_url) + ")");
}

// Makes a fresh key and marks it not yet given, so the next give() hands it out once more.
void PageKey::renew() {
  std::random_device random;
  char hex[40];
  // Four 32-bit draws at 8 hex digits each make 32 characters, which with the terminator fit in
  // the 40-byte buffer.
  std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", random(), random(), random(), random());
  key_ = hex;
  given_ = false;
}

// Hands the key out at most once per renewal. Before the first renew the key is empty, and nothing
// is given.
std::optional<std::string> PageKey::give() {
  if (given_ || key_.empty()) return std::nullopt;
  given_ = true;
  return key_;
}

bool PageKey::admits(std::string_view key) const {
  // No key is admitted before the current one was given out, and a length mismatch fails before
  // any byte is compared.
  if (!given_ || key.size() != key_.size()) return false;
  unsigned char diff = 0;  // the same time for every key of this length
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ key_[i]);
  return diff == 0;
}

std::string not_supported_text(std::string_view command) {
  return "shell command " + std::string(command) + " is not supported on this platform";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string_view content_type_for(std::string_view path) {
  // A dot that comes before the last slash belongs to a directory name, so "/a.b/file" has no
  // extension.
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // Lowercasing lets "Logo.PNG" match "png". A name such as ".bashrc" has extension "bashrc" and
  // falls through to the default.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  };
  // Linear scan of the fixed table; any extension not in it is served as application/octet-stream.
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<std::filesystem::path> config_dir_for(std::string_view identifier, const char* xdg_config_home,
                                                    const char* home) {
  std::filesystem::path base;
  // XDG_CONFIG_HOME is used only when set, non-empty and absolute. Otherwise HOME/.config is used,
  // e.g. "/home/u/.config/<identifier>". With neither, the result is nullopt.
  if (xdg_config_home && *xdg_config_home && std::filesystem::path(xdg_config_home).is_absolute()) {
    base = xdg_config_home;
  } else if (home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier);
}

} // namespace shell
