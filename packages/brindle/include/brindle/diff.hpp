// Structural diff of two whole-document values.
//
// `diff_documents` walks two `tjson::Value` trees depth-first and lists where
// they differ: members are matched by name, array elements by position or by
// the text of a key member (`ArrayMode`). Each entry names the JSON Pointer of
// the value on each side where it exists and a short preview of each side.
// The list holds at most `kDiffEntryCap` entries; the cap is tested before
// every step of the walk (entering a pair of values, each member of either
// pass, each index, each element of either by-key pass), never after an
// append, so `truncated` is true exactly when the walk reached one more step
// while the list was full.
//
// Pure functions: nothing is read but the two values, nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tjson/value.hpp"

namespace brindle {

inline constexpr std::size_t kDiffEntryCap = 20000;
// Previews longer than this many Unicode scalar values are cut and end in "…".
inline constexpr std::size_t kDiffPreviewChars = 140;

// How the elements of two arrays are paired.
struct ArrayMode {
  enum class Kind : std::uint8_t { ByIndex, ByKey };
  Kind kind = Kind::ByIndex;
  std::string key;  // ByKey only: the member whose text pairs elements

  static ArrayMode by_index() { return {}; }
  static ArrayMode by_key(std::string k) { return {Kind::ByKey, std::move(k)}; }
  bool is_by_key() const { return kind == Kind::ByKey; }
  friend bool operator==(const ArrayMode&, const ArrayMode&) = default;
};

enum class DiffKind : std::uint8_t { Added = 0, Removed = 1, Changed = 2 };

// "added", "removed", "changed".
std::string_view diff_kind_name(DiffKind k);

struct DiffEntry {
  // Left pointer for removed and changed entries, right pointer for added
  // ones; "$" for the root.
  std::string path;
  std::optional<std::string> left_pointer;   // absent for added entries
  std::optional<std::string> right_pointer;  // absent for removed entries
  std::optional<std::string> left;           // preview; absent for added entries
  std::optional<std::string> right;          // preview; absent for removed entries
  // 1-based lines; the diff leaves them absent, the command fills them.
  std::optional<std::uint32_t> left_line;
  std::optional<std::uint32_t> right_line;
  DiffKind kind = DiffKind::Changed;

  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

// How many of the returned entries have each kind.
struct DiffSummary {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
};

struct DiffResult {
  std::vector<DiffEntry> entries;  // walk order, at most kDiffEntryCap
  DiffSummary summary;
  bool truncated = false;
};

DiffResult diff_documents(const tjson::Value& left, const tjson::Value& right, const ArrayMode& mode);

// The walk's inner steps, appending to `entries`. `pa` and `pb` are the JSON
// Pointers of `a` and `b`.
void diff_values(const tjson::Value& a, const tjson::Value& b, std::string_view pa, std::string_view pb,
                 const ArrayMode& mode, std::vector<DiffEntry>& entries, bool& truncated);
void diff_arrays(std::span<const tjson::Value> a, std::span<const tjson::Value> b, std::string_view pa,
                 std::string_view pb, const ArrayMode& mode, std::vector<DiffEntry>& entries, bool& truncated);

// "[ N items ]", "{ N keys }", or the compact JSON text of a scalar; cut to
// kDiffPreviewChars scalar values followed by "…" when longer.
std::string diff_preview(const tjson::Value& v);

// "[ N items ]" for an array, "{ N keys }" for an object.
std::string count_preview(const tjson::Value& container);

// The text that pairs an array element by key `k`: the decoded text of a
// string member k, the compact JSON text of any other member k; absent when
// `v` is not an object or has no member k.
std::optional<std::string> element_key(const tjson::Value& v, std::string_view k);

// Wire form: {"entries":[{"kind":…,"path":…,"left_pointer":…,"right_pointer":…,
// "left":…,"right":…,"left_line":…,"right_line":…},…],
// "summary":{"added":…,"removed":…,"changed":…},"truncated":…}, appended.
void write_json(std::string& out, const DiffResult& result);

}  // namespace brindle
