// Helpers of the diff and JSON Lines table commands.
#pragma once

#include <optional>
#include <string>

#include "brindle/diff.hpp"
#include "tjson/value.hpp"

namespace backend::diffjsonl {

// Most rows of one jsonl_window answer; records sampled by jsonl_fields.
inline constexpr std::uint64_t kWindowRowCap = 5000;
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

} // namespace backend::diffjsonl
