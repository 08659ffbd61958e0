// Helpers of the diff and JSON Lines table commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/parse.hpp"
#include "brindle/query.hpp"

#include "brindle/diff.hpp"
#include "tjson/value.hpp"

namespace backend::diffjsonl {

// Most rows of one jsonl_window answer; records sampled by jsonl_fields.
inline constexpr std::uint64_t kWindowRowCap = 5000;
// Most cells (rows × columns) of one jsonl_window answer. The records view
// asks for pages of a few hundred rows with the columns the user picked, far
// below this; a request beyond it is refused (window_too_large) instead of
// building cells no view shows.
inline constexpr std::uint64_t kWindowCellCap = 250000;
// "a table window holds at most 250000 cells; this one asks for {columns}
// columns × {rows} rows"
std::string window_too_large(std::uint64_t columns, std::uint64_t rows);
inline constexpr std::size_t kFieldSampleRecords = 2000;
// Cells longer than this many Unicode scalar values are cut and end in "…".
inline constexpr std::size_t kCellChars = 120;

// The "mode" argument of run_diff: {"mode":"by_index"}, {"mode":"by_key","key":K},
// ["by_index"] or ["by_key",K]. nullopt on success, else the description of
// the problem ("missing field `mode`", "unknown variant `x`, expected ...").
std::optional<std::string> decode_array_mode(const tjson::Value& v, brindle::ArrayMode& out);

// A table cell: a string's decoded text, "[ N items ]", "{ N keys }", or the
// compact text of a literal or number; cut at kCellChars.
std::string cell_text(const tjson::Value& v);

// Lines of the values JSON Pointers name in one node table: the node
// `resolve_pointer` finds, and its `line_of`. Big arrays and objects get a
// child table on first use, so the pointers of one diff (many into the same
// large array) cost about one pass over the children, not one per pointer.
class PointerLines {
 public:
  PointerLines(const brindle::TreeIndex& tree, std::string_view text) : tree_(tree), resolver_(tree, text) {}
  std::optional<std::uint32_t> line(std::string_view pointer);
  std::optional<std::uint32_t> resolve(std::string_view pointer);

 private:
  const brindle::TreeIndex& tree_;
  brindle::PointerResolver resolver_;
};

} // namespace backend::diffjsonl
