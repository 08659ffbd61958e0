/*
 * Parses and renders the compiled configuration's value types and answers its lookups: semantic
 * versions, URLs with an optional port, wildcard globs, the sorted command permission table, and
 * the Content-Security-Policy served for a page. The parsers share two helpers, one checking a
 * decimal number and one checking a dot-separated identifier list. Each parser reports bad text as
 * nullopt and does not throw. served_policy combines the configuration's policy text with script
 * hashes from the asset table.
 */
#include "tconfig/compiled_config.hpp"

#include <algorithm>
#include <charconv>

namespace tconfig {

namespace {

// Rejects empty text, leading zeros other than a lone "0", trailing characters, and values beyond
// 64 bits: "0" and "42" pass, while "07", "4a" and "" fail.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Checks for non-empty dot-separated parts made of ASCII letters, digits and '-'. With the flag
// set, an all-digit part may not start with 0, so "rc.1" passes and "rc.01" and "rc..1" fail.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

} // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first, then the pre-release at the first '-' of what remains:
  // "1.2.3-rc.1+b5" gives build "b5", pre-release "rc.1" and core "1.2.3".
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<Url> Url::parse(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_number(authority.substr(colon + 1), port) || port > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

bool Glob::matches(std::string_view text) const {
  // Iterative wildcard match with back-tracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  // '?' takes any one character and '*' any run. On a mismatch after a '*', the star absorbs one
  // more text character and matching restarts after it: "a*c" against "abcbc" retries twice and
  // then matches.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars have been skipped, so a match needs the whole pattern to be used up.
  return p == pattern.size();
}

const Permission* CompiledConfig::find_permission(std::string_view command) const {
  // This is a binary search, so permissions must be sorted by command for lower_bound to find an
  // entry that is present.
  auto it = std::lower_bound(permissions.begin(), permissions.end(), command,
                             [](const Permission& p, std::string_view c) { return p.command < c; });
  return it != permissions.end() && it->command == command ? &*it : nullptr;
}

std::string served_policy(const CompiledConfig& config, std::string_view page) {
  std::string extra;
  if (config.assets) {
    if (!config.assets->global_script_hash().empty()) {
      extra += ' ';
      extra += config.assets->global_script_hash();
    }
    if (const AssetEntry* e = config.assets->find(page)) {
      for (std::string_view h : e->inline_script_hashes) {
        extra += ' ';
        extra += h;
      }
    }
  }
  std::string csp = config.csp;
  const std::string_view directive = "script-src 'self'";
  // Hashes go right after the first "script-src 'self'", so a global hash G and a page hash H give
  // "script-src 'self' G H". A policy without that directive is served unchanged.
  std::size_t at = csp.find(directive);
  if (at != std::string::npos) csp.insert(at + directive.size(), extra);
  return csp;
}

} // namespace tconfig
