// Pieces of the search, query, format and export commands that are worth
// testing on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/query.hpp"
#include "brindle/search.hpp"
#include "tjson/result.hpp"
#include "tjson/value.hpp"

namespace backend::analysis {

inline constexpr std::uint64_t kQueryRowCap = 50000;
inline constexpr std::uint64_t kExportItemCap = 1000000;
// Most bytes of one export text. Items may overlap (a node and its
// descendants) and a query may name one node many times, so the text is not
// bounded by the document's size; beyond this the export is refused.
inline constexpr std::uint64_t kExportTextCap = std::uint64_t{512} << 20;

// Decodes the "options" argument of run_search: an object with the option
// names as members ("subtree_root" may be left out or null) or an array of
// the eight values in order: the options, or the reader's description
// ("missing field `limit`", "invalid length 7, expected struct SearchOptions
// with 8 elements", "invalid type: ..., expected ...").
tjson::Result<brindle::SearchOptions> decode_search_options(const tjson::Value& v);

// The row limit of run_query: 1 for 0, else at most kQueryRowCap.
inline std::uint64_t query_row_limit(std::uint64_t requested) {
  return requested == 0 ? 1 : (requested < kQueryRowCap ? requested : kQueryRowCap);
}

// The export text of matched nodes: each node's source text (or null when it
// is not valid UTF-8). For "jsonl" and "ndjson" (exactly those spellings) one
// item per line, each written on one line: its source text without the white
// space between tokens (string contents, escapes and number texts as
// written). Else a JSON array with one item per line, each item keeping its
// source layout. With WriteAs::String the text comes as one JSON string
// literal (the command's answer), escaped as it is written.
// Source::ReadAsJson: the text is one the JSON value reader accepted, so
// every node's text is valid UTF-8 (no item is checked).
// `measured`: what export_size gave for the same nodes and format, when the
// caller has it already (it is not measured again).
enum class Source : unsigned char { Any, ReadAsJson };
std::string export_text(const brindle::TreeIndex& tree, std::string_view text,
                        const std::vector<std::uint32_t>& ids, std::string_view format,
                        tjson::WriteAs as = tjson::WriteAs::Text, Source source = Source::Any,
                        std::optional<std::uint64_t> measured = std::nullopt);

// The length export_text gives for these nodes, or more: for the array the
// items' source texts (an item that is not valid UTF-8 counts as the longer
// of its text and "null"), for the line forms the same unless that is above
// kExportTextCap; then the exact length of the one-line items, so an export
// whose white space takes it over the cap is not refused for it.
std::uint64_t export_size(const brindle::TreeIndex& tree, std::string_view text,
                          const std::vector<std::uint32_t>& ids, std::string_view format);
// "the export would be {N} MB; one export holds at most 512 MB (narrow the
// query)", N rounded up.
std::string export_too_large(std::uint64_t bytes);

// Wire forms of the answers. A search's hits are written from the table and
// text it ran on: they must still be there.
std::string search_result_json(const brindle::SearchOutcome& outcome, std::uint64_t duration_ms);
std::string query_result_json(const brindle::QueryOutcome& outcome, std::uint64_t execution_ms);

} // namespace backend::analysis
