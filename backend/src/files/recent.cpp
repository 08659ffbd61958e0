/*
 * Reads, writes and trims the recent-files list. parse_recent takes the tree from tjson::read and
 * accepts only a top-level array whose elements are each an entry: a four-element array or an
 * object holding the four fields. It then runs Scanner over the raw text, because the tree cannot
 * show a field name that an object repeats. Any failure gives the empty list. recent_stored_form
 * builds the file form and write_recent the compact wire form. normalize_recent orders and caps
 * the list. load_recent and save_recent connect it to recent.json through config_file_path.
 */
#include "files/recent.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "backend/files/config.hpp"
#include "files/file_write.hpp"
#include "tjson/value.hpp"

namespace backend {

namespace {

// The order is shared. Index k is both the element at position k of an array-form entry in
// read_entry and the counter seen[k] in Scanner::entry_repeats.
constexpr std::string_view kFields[4] = {"path", "name", "pinned", "opened_at"};

// Walks a text already known to be one valid JSON value, to find what the
// value reader folds away: a member name repeated inside an entry object.
class Scanner {
 public:
  // Runs only on text that tjson::read has already accepted, so it checks no syntax. It looks
  // inside objects that are direct elements of the top-level array; anything nested deeper is
  // skipped whole.
  explicit Scanner(std::string_view t) : t_(t) {}

  // True when some entry object names one of the four fields twice.
  bool has_repeated_field() {
    ws();
    if (!eat('[')) return false;
    ws();
    // An empty array has no entries, so nothing can repeat.
    if (eat(']')) return false;
    for (;;) {
      ws();
      // Array-form entries and other values are passed over, since only an object has member names
      // to repeat.
      if (peek() == '{') {
        if (entry_repeats()) return true;
      } else {
        skip_value();
      }
      ws();
      if (eat(']')) return false;
      if (!eat(',')) return false;
    }
  }

 private:
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // At an opening quote: the string literal, quotes included.
  std::string_view string_literal() {
    // A backslash steps i_ by two, so an escaped quote does not end the literal. For "a\"b", the
    // scan stops only at the last quote, and the final ++i_ steps past it.
    std::size_t start = i_++;
    while (i_ < t_.size() && t_[i_] != '"') i_ += (t_[i_] == '\\') ? 2 : 1;
    ++i_;
    return t_.substr(start, i_ - start);
  }
  void skip_value() {
    char c = peek();
    if (c == '"') {
      string_literal();
      return;
    }
    if (c == '{' || c == '[') {
      // depth counts open brackets, and strings are skipped as whole literals so brackets inside
      // them do not count. For [1,{"a":"]"}], depth goes 1, 2, 1, 0, and it returns after the last
      // ']'.
      int depth = 0;
      while (i_ < t_.size()) {
        char d = t_[i_];
        if (d == '"') {
          string_literal();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    // A number or literal runs to the next separator.
    while (i_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
  }
  bool entry_repeats() {
    int seen[4] = {0, 0, 0, 0};
    eat('{');
    ws();
    if (eat('}')) return false;
    for (;;) {
      ws();
      std::string_view lit = string_literal();
      std::string name;
      if (lit.find('\\') == std::string_view::npos) {
        name.assign(lit.substr(1, lit.size() - 2));
      } else if (auto r = tjson::read(lit); r) {
        name.assign(r->root().text());
      }
      // The second sighting of a known field ends the scan with true. Unknown names are never
      // counted, so they may repeat freely.
      for (int k = 0; k < 4; ++k)
        if (name == kFields[k] && ++seen[k] > 1) return true;
      ws();
      eat(':');
      ws();
      skip_value();
      ws();
      if (eat('}')) return false;
      eat(',');
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Only plain digits pass, so a sign, fraction or exponent is refused. from_chars then refuses
// anything above 2^64-1, such as 18446744073709551616.
bool read_u64(const tjson::Value& v, std::uint64_t& out) {
  if (v.kind != tjson::Kind::Number) return false;
  std::string_view t = v.text();
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The array form needs exactly four elements in kFields order. The object form needs all four
// names and allows extra members. e is written only after every type check has passed.
bool read_entry(const tjson::Value& v, RecentEntry& e) {
  const tjson::Value* f[4] = {nullptr, nullptr, nullptr, nullptr};
  if (v.kind == tjson::Kind::Array) {
    if (v.size != 4) return false;
    for (int k = 0; k < 4; ++k) f[k] = &v.array()[k];
  } else if (v.kind == tjson::Kind::Object) {
    for (int k = 0; k < 4; ++k)
      if ((f[k] = v.find(kFields[k])) == nullptr) return false;
  } else {
    return false;
  }
  if (f[0]->kind != tjson::Kind::String || f[1]->kind != tjson::Kind::String || f[2]->kind != tjson::Kind::Bool)
    return false;
  if (!read_u64(*f[3], e.opened_at)) return false;
  e.path.assign(f[0]->text());
  e.name.assign(f[1]->text());
  e.pinned = f[2]->boolean;
  return true;
}

} // namespace

std::vector<RecentEntry> parse_recent(std::string_view text) {
  auto r = tjson::read(text);
  if (!r) return {};
  const tjson::Value& root = r->root();
  if (root.kind != tjson::Kind::Array) return {};
  std::vector<RecentEntry> list;
  list.reserve(root.size);
  for (const tjson::Value& v : root.array()) {
    RecentEntry e;
    // One bad entry discards the whole list rather than just that entry.
    if (!read_entry(v, e)) return {};
    list.push_back(std::move(e));
  }
  // This runs last, and only for text whose every entry has already been read.
  if (Scanner(text).has_repeated_field()) return {};
  return list;
}

// Each entry takes six lines, and a comma follows every entry but the last. The result ends with
// ']' and no line break, and the empty list is just "[]".
std::string recent_stored_form(const std::vector<RecentEntry>& list) {
  if (list.empty()) return "[]";
  std::string s = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RecentEntry& e = list[i];
    s.append("  {\n    \"path\": ");
    append_json_string(s, e.path);
    s.append(",\n    \"name\": ");
    append_json_string(s, e.name);
    s.append(",\n    \"pinned\": ");
    s.append(e.pinned ? "true" : "false");
    s.append(",\n    \"opened_at\": ");
    s.append(std::to_string(e.opened_at));
    s.append(i + 1 < list.size() ? "\n  },\n" : "\n  }\n");
  }
  s.push_back(']');
  return s;
}

void write_recent(JsonOut& out, const std::vector<RecentEntry>& list) {
  out.begin_array();
  for (const RecentEntry& e : list) {
    out.begin_object();
    out.key("path").string(e.path);
    out.key("name").string(e.name);
    out.key("pinned").boolean(e.pinned);
    out.key("opened_at").u64(e.opened_at);
    out.end_object();
  }
  out.end_array();
}

void normalize_recent(std::vector<RecentEntry>& list) {
  if (list.size() >= 2) {
    // Pinned entries sort before unpinned ones, and a larger opened_at comes first. Because the
    // sort is stable, ties keep their incoming order.
    std::stable_sort(list.begin(), list.end(), [](const RecentEntry& a, const RecentEntry& b) {
      if (a.pinned != b.pinned) return a.pinned;
      return a.opened_at > b.opened_at;
    });
  }
  std::size_t unpinned = 0;
  // This walks the sorted list and counts only unpinned entries, removing the 31st unpinned one
  // and every later one. Pinned entries stay whatever their number.
  std::erase_if(list, [&](const RecentEntry& e) { return !e.pinned && ++unpinned > kRecentUnpinnedKept; });
}

tjson::Result<void> check_recent_path(std::string_view path) {
  // A path of exactly kRecentPathMaxBytes bytes is still accepted.
  if (path.size() <= kRecentPathMaxBytes) return {};
  return tjson::Error{"path is too long: " + std::to_string(path.size()) + " bytes, where the system's limit is " +
                      std::to_string(kRecentPathMaxBytes) + " bytes"};
}

std::string recent_name(std::string_view path) {
  // Both separators count. So "C:\docs\a.txt" gives "a.txt", a path ending in a separator gives an
  // empty name, and a path with neither separator gives the whole path.
  std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::uint64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

tjson::Result<void> load_recent(const shell::AppHandle& app, std::vector<RecentEntry>& out) {
  // out is cleared first, so an error leaves it empty. A recent.json that read_config_bytes cannot
  // return, or that does not parse, also leaves it empty without an error.
  out.clear();
  auto path = config_file_path(app, "recent.json");
  if (!path) return tjson::Error{std::move(path).error()};
  if (std::optional<std::string> bytes = read_config_bytes(*path)) out = parse_recent(*bytes);
  return {};
}

tjson::Result<void> save_recent(const shell::AppHandle& app, const std::vector<RecentEntry>& list) {
  // write_whole_file gets the stored form and a callback that always answers the file's parent
  // directory.
  auto path = config_file_path(app, "recent.json");
  if (!path) return tjson::Error{std::move(path).error()};
  auto written = write_whole_file(*path, recent_stored_form(list),
                                  [dir = path->parent_path()] { return std::optional<std::filesystem::path>(dir); });
  if (!written)
    return tjson::Error{"cannot write recent files: " + written.error()};
  return {};
}

} // namespace backend
