/*
 * Tests the shell's policy helpers against the program's compiled configuration. They cover which
 * commands a window and page may call, and the exact refusal text otherwise. They also cover how a
 * page address maps to an asset path, content types by extension, the choice of configuration
 * directory, the fixed failure texts and the one-use page key. Each permission check takes a
 * command, a window label and a page address, and passes only when all three are accepted.
 */
#include <gtest/gtest.h>

#include "shell/policy.hpp"
#include "tconfig/program_config.hpp"

using namespace shell;

namespace {
// Built on first use and then shared by every test in the binary, so the configuration is made
// once per run.
const tconfig::CompiledConfig& config() {
  static const tconfig::CompiledConfig c = tconfig::build_compiled_config();
  return c;
}
// The main page's address; the tests use it as the page that is accepted.
constexpr const char* kPage = "tessary://localhost/index.html";
} // namespace

TEST(Permission, GrantedCommandFromMainPasses) {
  for (const char* cmd : {"window:destroy", "window:close", "window:title", "event:listen", "event:unlisten",
                          "dialog:open", "dialog:save", "dialog:message", "tray:new", "menu:popup"})
    EXPECT_TRUE(check_permission(config(), cmd, "main", kPage).ok()) << cmd;
}

// Each case changes one part of an accepted call. The first four name commands outside the
// permission set. The next two use labels other than "main", so the label match is case-sensitive.
// The rest use pages that are not the program's own: another scheme, an asset that does not exist,
// a host that only begins with localhost, and no page at all, which the text calls "this page".
TEST(Permission, Refusals) {
  struct Case {
    const char* command;
    const char* label;
    const char* page;
    const char* text;
  } cases[] = {
      {"window:set_title", "main", kPage,
       "shell command window:set_title is not allowed: it is not in the permission set"},
      {"window:set_size", "main", kPage, "shell command window:set_size is not allowed: it is not in the permission set"},
      {"dialog:confirm", "main", kPage, "shell command dialog:confirm is not allowed: it is not in the permission set"},
      {"nothing:here", "main", kPage, "shell command nothing:here is not allowed: it is not in the permission set"},
      {"window:destroy", "other", kPage, "shell command window:destroy is not allowed for window \"other\""},
      {"window:destroy", "Main", kPage, "shell command window:destroy is not allowed for window \"Main\""},
      {"window:destroy", "main", "https://example.com/index.html",
       "shell command window:destroy is not allowed from https://example.com/index.html: only the program's own "
       "pages may call it"},
      {"window:destroy", "main", "tessary://localhost/missing.html",
       "shell command window:destroy is not allowed from tessary://localhost/missing.html: only the program's own "
       "pages may call it"},
      {"window:destroy", "main", "tessary://localhost.evil/index.html",
       "shell command window:destroy is not allowed from tessary://localhost.evil/index.html: only the program's "
       "own pages may call it"},
      {"window:destroy", "main", "", "shell command window:destroy is not allowed from this page: only the "
                                     "program's own pages may call it"},
  };
  // Every case must be refused, and its text must match exactly, since the page may show these
  // texts.
  for (const auto& c : cases) {
    auto allowed = check_permission(config(), c.command, c.label, c.page);
    ASSERT_FALSE(allowed) << c.command << " " << c.label << " " << c.page;
    EXPECT_EQ(allowed.error(), c.text);
  }
}

TEST(Permission, AssetPages) {
  // The query and fragment are dropped, and a bare host maps to "/"; an address with a port or
  // another scheme has no asset path.
  EXPECT_EQ(asset_path_of("tessary://localhost/index.html?x=1#y"), "/index.html");
  EXPECT_EQ(asset_path_of("tessary://localhost"), "/");
  EXPECT_EQ(asset_path_of("tessary://localhost:8080/index.html"), std::nullopt);
  EXPECT_EQ(asset_path_of("http://localhost/index.html"), std::nullopt);
  EXPECT_TRUE(is_asset_page(config(), kPage));
  // The path must name an asset, so "/" alone is not an asset page even on the program's own host.
  EXPECT_FALSE(is_asset_page(config(), "tessary://localhost/"));
  EXPECT_FALSE(is_asset_page(config(), "about:blank"));
}

TEST(ContentType, ByExtension) {
  // Extensions match case-insensitively (".CSS" gives text/css). A dot in a directory name is no
  // extension, and unknown or missing extensions fall back to application/octet-stream.
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abc.CSS"), "text/css");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
}

TEST(ConfigDir, XdgThenHome) {
  // The arguments are the id, the XDG configuration home and the home directory. An absolute XDG
  // value wins, while an empty, relative or null one falls back to home/.config, and with neither
  // there is no directory.
  EXPECT_EQ(config_dir_for("com.orvane.tessary", "/x/cfg", "/home/u"), std::filesystem::path("/x/cfg/com.orvane.tessary"));
  EXPECT_EQ(config_dir_for("com.orvane.tessary", "", "/home/u"),
            std::filesystem::path("/home/u/.config/com.orvane.tessary"));
  EXPECT_EQ(config_dir_for("com.orvane.tessary", "relative", "/home/u"),
            std::filesystem::path("/home/u/.config/com.orvane.tessary"));
  EXPECT_EQ(config_dir_for("com.orvane.tessary", nullptr, "/home/u"),
            std::filesystem::path("/home/u/.config/com.orvane.tessary"));
  EXPECT_EQ(config_dir_for("com.orvane.tessary", nullptr, nullptr), std::nullopt);
}

TEST(Texts, NotFoundAndNotSupported) {
  EXPECT_EQ(not_found_text("open_documents"), "Command open_documents not found");
  EXPECT_EQ(not_supported_text("tray:new"), "shell command tray:new is not supported on this platform");
}

// The page's key goes to the first ask after a load only, and admits only
// calls that carry it; a new load makes a new key.
TEST(PageKey, OneAskPerLoadAndOnlyTheKeyIsAdmitted) {
  // Before renew there is no key to give. After it, only the first give returns the 32-character
  // key until the next renew, which also stops the old key from being admitted.
  PageKey key;
  EXPECT_EQ(key.give(), std::nullopt);  // no page loaded yet
  key.renew();
  EXPECT_FALSE(key.admits(""));
  std::optional<std::string> first = key.give();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(key.give(), std::nullopt);  // a second frame asking
  EXPECT_TRUE(key.admits(*first));
  EXPECT_FALSE(key.admits(""));
  EXPECT_FALSE(key.admits(first->substr(1)));
  std::string other = *first;
  // Changes the first character so the key keeps its length but differs, which shows that admits
  // compares the whole text.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(key.admits(other));
  key.renew();
  EXPECT_FALSE(key.admits(*first));
  std::optional<std::string> second = key.give();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(key.admits(*second));
}

TEST(Texts, RefusalsOfForeignPagesAndFrames) {
  // An empty page is shown as "(none)"; a frame's refusal names the page that contains it.
  EXPECT_EQ(foreign_page_refusal("settings_load", "https://example.com/"),
            "command settings_load refused: the page https://example.com/ is not one of the program's own pages");
  EXPECT_EQ(foreign_page_refusal("settings_load", ""),
            "command settings_load refused: the page (none) is not one of the program's own pages");
  EXPECT_EQ(subframe_refusal("settings_load", kPage),
            "command settings_load refused: the page (a frame inside " + std::string(kPage) +
                ") is not one of the program's own pages");
}
