// Toolkit-free rules of the window program: which page may call which shell
// command, how assets are typed, where the per-user configuration lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tconfig/compiled_config.hpp"
#include "tjson/result.hpp"

namespace shell {

// Path of an asset page URL ("tessary://localhost/index.html" →
// "/index.html") when the URL is on the asset origin; nullopt otherwise.
std::optional<std::string> asset_path_of(std::string_view url);

// True when `url` is a page of the embedded asset table.
bool is_asset_page(const tconfig::CompiledConfig& config, std::string_view url);

// Checks a shell command ("<facility>:<command>") sent by the page at
// `page_url` in the window `window_label`. Fails with the refusal text the
// page receives.
tjson::Result<void> check_permission(const tconfig::CompiledConfig& config, std::string_view command,
                                     std::string_view window_label, std::string_view page_url);

// The refusal of a call of any command from a page that is not one of the
// embedded assets; `page` names it ("(none)" when the window shows none).
std::string foreign_page_refusal(std::string_view command, std::string_view page_url);

// The refusal of a call from a frame other than the main frame of the
// window's page (page_url).
std::string subframe_refusal(std::string_view command, std::string_view page_url);

// Tells the calls of a window's own page from those of any other frame in
// it: every frame of a web view can reach the command channel, but only the
// main frame runs the shell's start-up script, first, before any script of
// the page. That script asks for the page's key once and sends it with every
// call; a later ask, or a call without the key, comes from elsewhere.
class PageKey {
 public:
  // A new page was loaded: a new key, not given out yet.
  void renew();
  // The key, for the first ask since the page was loaded; nullopt after.
  std::optional<std::string> give();
  // Whether a call carrying `key` comes from the page's main frame.
  bool admits(std::string_view key) const;

 private:
  std::string key_;
  bool given_ = false;
};

// The answer to a granted command this platform does not offer.
std::string not_supported_text(std::string_view command);

// The answer to a program command the handler does not know.
std::string not_found_text(std::string_view command);

// Content type for an asset path, by its extension.
std::string_view content_type_for(std::string_view path);

// $XDG_CONFIG_HOME (when set to an absolute path) or $HOME/.config, joined
// with the application identifier; nullopt without either.
std::optional<std::filesystem::path> config_dir_for(std::string_view identifier, const char* xdg_config_home,
                                                    const char* home);

} // namespace shell
