/*
 * Decodes the search options from either of their two forms, sizes and writes the export text of
 * matched nodes, and writes the search and query answers as JSON. export_text reserves room from
 * export_size, or from a size the caller measured, widened when the whole text becomes one string
 * literal. It then writes each item either as it stands inside an array or compacted to one line
 * by append_compact. Both walk node records by id and cut the document text by byte_start and
 * byte_end, so every id must index tree.nodes and every record must lie within the text.
 */
#include <algorithm>
#include <string>
#include <unordered_map>

#include "commands/analysis.hpp"
#include "commands/compact_text.hpp"
#include "backend/protocol/dispatch.hpp"
#include "backend/protocol/json_out.hpp"
#include "tjson/utf8.hpp"

namespace backend::analysis {

namespace {

// Field i in the order of the array form: query, in_keys, in_values,
// case_sensitive, exact, regex, subtree_root, limit.
tjson::Result<void> decode_field(std::size_t i, const tjson::Value& v, brindle::SearchOptions& out) {
  // Stores a decoded value in `field`.
  auto store = [](auto decoded, auto& field) -> tjson::Result<void> {
    if (!decoded) return tjson::Error{std::move(decoded).error()};
    field = std::move(decoded).value();
    return {};
  };
  // Only 0..7 come from the callers, so every index from 7 up lands on limit.
  switch (i) {
    case 0: {
      auto s = decode::text(v);
      if (!s) return tjson::Error{std::move(s).error()};
      out.query.assign(*s);
      return {};
    }
    case 1: return store(decode::boolean(v), out.in_keys);
    case 2: return store(decode::boolean(v), out.in_values);
    case 3: return store(decode::boolean(v), out.case_sensitive);
    case 4: return store(decode::boolean(v), out.exact);
    case 5: return store(decode::boolean(v), out.regex);
    case 6: {
      // Null clears subtree_root here rather than reaching decode::u32, which would refuse it; the
      // object form may also leave the member out.
      if (v.is_null()) {
        out.subtree_root.reset();
        return {};
      }
      return store(decode::u32(v), out.subtree_root);
    }
    default: return store(decode::u64(v), out.limit);
  }
}

constexpr std::string_view kOrder[8] = {"query", "in_keys", "in_values", "case_sensitive",
                                        "exact", "regex",   "subtree_root", "limit"};

std::string invalid_length(std::size_t len, std::string_view expected) {
  return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

} // namespace

tjson::Result<brindle::SearchOptions> decode_search_options(const tjson::Value& v) {
  brindle::SearchOptions o;
  if (v.kind == tjson::Kind::Object) {
    // A member that repeats is decoded again and the last one wins; a member with any other name
    // is skipped.
    bool seen[8] = {};
    for (const tjson::Member& m : v.object()) {
      for (std::size_t i = 0; i < 8; ++i) {
        if (m.name != kOrder[i]) continue;
        if (auto done = decode_field(i, m.value, o); !done) return tjson::Error{std::move(done).error()};
        seen[i] = true;
        break;
      }
    }
    // The first absent field in kOrder order is named: an object that lacks both exact and limit
    // reports exact.
    for (std::size_t i = 0; i < 8; ++i)
      if (!seen[i] && i != 6) return tjson::Error{decode::missing_field(kOrder[i])};
  } else if (v.kind == tjson::Kind::Array) {
    const auto items = v.array();
    for (std::size_t i = 0; i < 8; ++i) {
      // Items are decoded in order before the length is judged, so a bad earlier item is reported
      // first; a 7-item array fails at i = 7 with "invalid length 7, expected struct SearchOptions
      // with 8 elements".
      if (i >= items.size()) return tjson::Error{invalid_length(items.size(), "struct SearchOptions with 8 elements")};
      if (auto done = decode_field(i, items[i], o); !done) return tjson::Error{std::move(done).error()};
    }
    // A longer array is refused only after all eight items decoded, e.g. 9 items give "invalid
    // length 9, expected fewer elements in array".
    if (items.size() > 8) return tjson::Error{invalid_length(items.size(), "fewer elements in array")};
  } else {
    return tjson::Error{decode::invalid_type(v, "struct SearchOptions")};
  }
  return o;
}

namespace {

bool lines_format(std::string_view format) { return format == "jsonl" || format == "ndjson"; }

}  // namespace

std::uint64_t export_size(const brindle::TreeIndex& tree, std::string_view text,
                          const std::vector<std::uint32_t>& ids, std::string_view format) {
  const bool lines = lines_format(format);
  std::uint64_t size = lines ? 0 : 4;  // "[\n" and "\n]"
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const brindle::NodeRecord& n = tree.nodes[ids[i]];
    // At least 4 per item, so an item written as null is covered; two items of 10 and 2 bytes in
    // the array form give 4 + 10 + 4 + 2 = 20.
    size += std::max<std::uint64_t>(n.byte_end - n.byte_start, 4);
    if (i > 0) size += lines ? 1 : 2;
  }
  if (!lines || size <= kExportTextCap) return size;
  // The one-line items may still fit: measure them. A node named many times
  // is measured once.
  std::unordered_map<std::uint32_t, std::uint64_t> measured;
  // The n - 1 line feeds between items.
  size = ids.empty() ? 0 : ids.size() - 1;
  for (const std::uint32_t id : ids) {
    auto [at, fresh] = measured.try_emplace(id, 0);
    if (fresh) {
      const brindle::NodeRecord& n = tree.nodes[id];
      const std::string_view item = text.substr(n.byte_start, n.byte_end - n.byte_start);
      // An item that is not valid UTF-8 is written as null: 4 bytes.
      at->second = tjson::is_valid_utf8(item) ? compact_length(item) : 4;
    }
    size += at->second;
  }
  return size;
}

std::string export_too_large(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Rounded up: 512 MiB and one byte reads as 513 MB.
  return "the export would be " + std::to_string((bytes + kMiB - 1) / kMiB) + " MB; one export holds at most " +
         std::to_string(kExportTextCap / kMiB) + " MB (narrow the query)";
}

std::string export_text(const brindle::TreeIndex& tree, std::string_view text,
                        const std::vector<std::uint32_t>& ids, std::string_view format, tjson::WriteAs as,
                        Source source, std::optional<std::uint64_t> measured) {
  const bool lines = lines_format(format);
  const bool quoted = as == tjson::WriteAs::String;
  const bool json = source == Source::ReadAsJson;
  std::uint64_t size = measured ? *measured : export_size(tree, text, ids, format);
  if (quoted && json) {
    // Such a text holds no control character but white space, and none in a
    // string: each byte takes at most two as string content (the room is
    // only reserved, never touched beyond what is written).
    size = 2 * size + 2;
  } else if (quoted) {
    // The room the escapes take: counted over the items' whole texts, so a
    // little more than the line forms need; each separator's line feed adds one.
    size += 2 + (ids.empty() ? 0 : ids.size() - 1) + (lines ? 0 : 2);
    for (const std::uint32_t id : ids) {
      const brindle::NodeRecord& n = tree.nodes[id];
      // json_string_size less its two quotes and the raw length is what escaping adds to this
      // item.
      size += tjson::json_string_size(text.substr(n.byte_start, n.byte_end - n.byte_start)) - 2 -
              (n.byte_end - n.byte_start);
    }
  }
  std::string out;
  // Only a reservation; out still grows if the estimate falls short.
  tjson::reserve_more(out, static_cast<std::size_t>(size));
  auto put = [&](std::string_view piece) {
    if (quoted)
      tjson::append_json_string_content(out, piece);
    else
      out.append(piece);
  };
  // The enclosing quotes bound the literal, so they bypass put and are never escaped.
  if (quoted) out.push_back('"');
  if (!lines) put("[\n");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Separators go through put, so in a string literal the line feed is written as \n.
    if (i > 0) put(lines ? "\n" : ",\n");
    // The matches' records lie anywhere in a table far larger than the
    // caches: one a few items on is fetched while this one is written.
    if (i + 8 < ids.size()) __builtin_prefetch(&tree.nodes[ids[i + 8]]);
    const brindle::NodeRecord& n = tree.nodes[ids[i]];
    const std::string_view item = text.substr(n.byte_start, n.byte_end - n.byte_start);
    // ReadAsJson skips the UTF-8 check.
    if (!json && !tjson::is_valid_utf8(item))
      put("null");
    else if (lines)
      append_compact(out, item, as, Escapes::AsWritten);
    else
      put(item);
  }
  if (!lines) put("\n]");
  if (quoted) out.push_back('"');
  return out;
}

std::string search_result_json(const brindle::SearchOutcome& outcome, std::uint64_t duration_ms) {
  // Members in this order: results, truncated, duration_ms.
  std::string s = "{\"results\":";
  outcome.hits.write_json(s);
  s += ",\"truncated\":";
  s += outcome.truncated ? "true" : "false";
  s += ",\"duration_ms\":";
  s += std::to_string(duration_ms);
  s.push_back('}');
  return s;
}

std::string query_result_json(const brindle::QueryOutcome& outcome, std::uint64_t execution_ms) {
  std::string s;
  // A guess of 192 bytes per row plus 128 for the frame.
  tjson::reserve_more(s, 128 + outcome.rows.size() * 192);
  s += "{\"nodes\":[";
  for (std::size_t i = 0; i < outcome.rows.size(); ++i) {
    if (i > 0) s.push_back(',');
    brindle::write_json(s, outcome.rows[i]);
  }
  s += "],\"count\":";
  // count is outcome.total, not the number of rows written above.
  s += std::to_string(outcome.total);
  s += ",\"execution_ms\":";
  s += std::to_string(execution_ms);
  s += ",\"truncated\":";
  s += outcome.truncated ? "true" : "false";
  s.push_back('}');
  return s;
}

} // namespace backend::analysis
