/*
 * Unit tests for the compiled program configuration, the version and glob helpers, and the
 * embedded asset table. Each configuration test builds a fresh CompiledConfig with
 * build_compiled_config() and checks fixed values: identity strings, the content security policy,
 * the permission set and the icon size. served_policy() is expected to splice the startup script's
 * hash into the script-src directive. The asset tests check lookup by exact path, the perfect-hash
 * slot layout, and that brotli_decompress refuses junk. The last test recomputes the startup
 * script's SHA-256 with GLib and compares it to the stored hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tconfig/program_config.hpp"
#include <glib.h>

using namespace tconfig;

TEST(CompiledConfig, Identity) {
  CompiledConfig c = build_compiled_config();
  EXPECT_EQ(c.product_name, "Tessary");
  EXPECT_EQ(c.version.major, 1u);
  EXPECT_EQ(c.version.minor, 0u);
  EXPECT_EQ(c.version.patch, 0u);
  EXPECT_EQ(c.version.to_string(), "1.0.0");
  EXPECT_EQ(c.identifier, "com.orvane.tessary");
  EXPECT_EQ(c.package_name, "tessary");
  EXPECT_EQ(c.description,
            "Orvane Tessary \u2014 a private desktop workspace for exploring, querying and comparing JSON.");
  EXPECT_EQ(c.default_icon.width, 16u);
  EXPECT_EQ(c.default_icon.height, 16u);
  // A 16 by 16 icon has 256 pixels at four bytes each (RGBA), so 1024 bytes.
  EXPECT_EQ(c.default_icon.rgba.size(), 1024u);
  EXPECT_EQ(c.build.dev_url.port, 1420);
}

TEST(CompiledConfig, PolicyText) {
  CompiledConfig c = build_compiled_config();
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "object-src 'none'; base-uri 'self'; frame-src 'none'");
}

// served_policy is expected to differ from c.csp only by the hash appended inside script-src, with
// a space before it.
TEST(CompiledConfig, ServedPolicyAddsTheStartupScriptHash) {
  CompiledConfig c = build_compiled_config();
  std::string_view hash = c.assets->global_script_hash();
  // 53 characters: the 8-character "'sha256-" prefix, 44 base64 characters for a 32-byte digest,
  // and the closing quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(hash.substr(0, 8), "'sha256-");
  EXPECT_EQ(hash.back(), '\'');
  std::string served = served_policy(c, "/index.html");
  EXPECT_EQ(served, std::string("default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                                "font-src 'self' data:; script-src 'self' ") +
                        std::string(hash) +
                        "; connect-src 'self' ipc: http://ipc.localhost; "
                        "object-src 'none'; base-uri 'self'; frame-src 'none'");
  // index.html has no inline script of its own.
  EXPECT_TRUE(c.assets->find("/index.html")->inline_script_hashes.empty());
}

TEST(CompiledConfig, PermissionSet) {
  CompiledConfig c = build_compiled_config();
  EXPECT_EQ(c.capabilities.size(), 1u);
  EXPECT_EQ(c.capabilities[0].identifier, "default");
  // 97 is the sum of the per-facility counts in `expected` below: 8+4+3+30+4+5+22+8+1+12.
  EXPECT_EQ(c.permissions.size(), 97u);
  EXPECT_TRUE(std::is_sorted(c.permissions.begin(), c.permissions.end(),
                             [](const Permission& a, const Permission& b) { return a.command < b.command; }));
  std::map<std::string, int> per_facility;
  for (const Permission& p : c.permissions) {
    ASSERT_EQ(p.windows.size(), 1u) << p.command;
    EXPECT_EQ(p.windows[0].pattern, "main");
    EXPECT_TRUE(p.webviews.empty());
    // The facility is the text before the first ':'. A command without a colon counts under its
    // whole name.
    per_facility[p.command.substr(0, p.command.find(':'))]++;
  }
  std::map<std::string, int> expected{{"app", 8},   {"event", 4}, {"dialog", 3}, {"window", 30},
                                      {"webview", 4}, {"image", 5}, {"menu", 22},  {"path", 8},
                                      {"resources", 1}, {"tray", 12}};
  EXPECT_EQ(per_facility, expected);
  for (const char* granted : {"window:destroy", "window:close", "event:listen", "dialog:open", "dialog:message"})
    EXPECT_NE(c.find_permission(granted), nullptr) << granted;
  // find_permission must match the whole command: the bare prefix "window:" and commands outside
  // the set are all expected to return null.
  for (const char* refused : {"window:set_title", "window:set_size", "window:create", "dialog:confirm", "window:"})
    EXPECT_EQ(c.find_permission(refused), nullptr) << refused;
}

TEST(SemVer, Parse) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.0", true},     {"0.0.1", true},   {"1.2.3-rc.1+b5", true}, {"10.20.30", true},
               {"1.0", false},      {"01.0.0", false}, {"1.0.0-", false},       {"1.0.0-01", false},
               {"1..0", false},     {"v1.0.0", false}, {"1.0.0+", false},       {"", false}};
  for (const auto& k : cases) {
    auto v = SemVer::parse(k.text);
    EXPECT_EQ(v.has_value(), k.ok) << k.text;
    if (v) {
      EXPECT_EQ(v->to_string(), k.text);
    }
  }
}

// Matching is exact and case-sensitive. '*' matches any run, including the empty one, and '?'
// matches exactly one character.
TEST(Glob, Matches) {
  EXPECT_TRUE(Glob{"main"}.matches("main"));
  EXPECT_FALSE(Glob{"main"}.matches("main2"));
  EXPECT_FALSE(Glob{"main"}.matches("Main"));
  EXPECT_TRUE(Glob{"ma*"}.matches("main"));
  EXPECT_TRUE(Glob{"*"}.matches(""));
  EXPECT_TRUE(Glob{"m?in"}.matches("main"));
  EXPECT_FALSE(Glob{"m?in"}.matches("min"));
}

TEST(AssetTable, Lookup) {
  const AssetTable& t = embedded_assets();
  auto index = t.get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), t.find("/index.html")->served_size);
  EXPECT_NE(index->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index->find("<title>Tessary</title>"), std::string::npos);
  // Lookup uses the exact stored path: no leading slash added, no case folding, no trimming, and
  // no default page for "/".
  for (const char* missing : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "/", "", "/nope.js"})
    EXPECT_FALSE(t.get(missing).has_value()) << missing;
}

// Every entry must hash to its own slot, and that slot must hold its index. No two paths may share
// a slot, and the only filled slots are the entries' own.
TEST(AssetTable, PerfectHashOverTheRealTable) {
  const AssetTable& t = embedded_assets();
  ASSERT_GE(t.entries().size(), 3u);  // the page, its script and its style sheet
  std::set<std::size_t> used;
  for (std::size_t i = 0; i < t.entries().size(); ++i) {
    const AssetEntry& e = t.entries()[i];
    std::size_t slot = t.slot_of(e.path);
    EXPECT_EQ(t.slots()[slot], static_cast<std::int32_t>(i)) << e.path;
    EXPECT_TRUE(used.insert(slot).second) << "two paths share slot " << slot;
    EXPECT_EQ(t.find(e.path), &e);
    auto bytes = t.get(e.path);
    ASSERT_TRUE(bytes.has_value()) << e.path;
    EXPECT_EQ(bytes->size(), e.served_size);
    EXPECT_EQ(e.path.front(), '/');
  }
  std::size_t filled = std::count_if(t.slots().begin(), t.slots().end(), [](std::int32_t s) { return s >= 0; });
  EXPECT_EQ(filled, t.entries().size());
  // x & (x - 1) is zero only for powers of two (and zero). For example, 8 & 7 is 0, while 12 & 11
  // is 8.
  EXPECT_EQ(t.slot_count() & (t.slot_count() - 1), 0u);
}

TEST(AssetTable, ScriptAndStyleUnderAssets) {
  const AssetTable& t = embedded_assets();
  int scripts = 0, styles = 0;
  for (const AssetEntry& e : t.entries()) {
    if (e.path.starts_with("/assets/") && e.path.ends_with(".js")) ++scripts;
    if (e.path.starts_with("/assets/") && e.path.ends_with(".css")) ++styles;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(AssetTable, CorruptStreamIsNotServed) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  // Four 0xff bytes are not a valid brotli stream, so decompression yields no value rather than
  // partial bytes.
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk, 10).has_value());
}

// The policy's script hash must be the digest of the very script the shell
// injects, or the policy would name a script that does not exist.
TEST(AssetTable, StartupScriptHashIsTheDigestOfTheInjectedScript) {
  std::string_view script = embedded_assets().init_script();
  ASSERT_FALSE(script.empty());
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  // The policy form is the base64 digest wrapped as 'sha256-…', matching the 53-character shape
  // checked above.
  std::string expected = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  EXPECT_EQ(embedded_assets().global_script_hash(), expected);
}
