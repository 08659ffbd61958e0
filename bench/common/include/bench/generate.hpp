// Deterministic generators of large JSON inputs for benchmarks.
//
// The same arguments always give the same bytes (a fixed pseudo-random
// sequence, no clock, no locale). Sizes are targets: output stops at the
// first record boundary at or past the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

struct RecordOptions {
  std::size_t target_bytes = 256u << 20;
  std::uint64_t seed = 1;
  // Two-space indentation and one member per line, as API dumps usually are;
  // otherwise compact.
  bool pretty = true;
};

// A top-level array of API-like records: ids, names and free text with
// escapes (\" \\ \n \t \u00e9, surrogate pairs), non-ASCII UTF-8, integers,
// decimals and exponents, booleans, nulls, nested objects and arrays of
// objects and strings, up to depth 5.
std::string api_records_json(const RecordOptions& options = {});

// The same records as JSON Lines: one compact record per line, each line
// ending with LF (`pretty` is ignored).
std::string api_records_jsonl(const RecordOptions& options = {});

// `depth` nested arrays around a small object: [[[...{"leaf":true}...]]],
// with the given `indent` width of whitespace per level (0 = none).
std::string deep_nesting_json(std::size_t depth, std::size_t indent = 0);

// One flat array of about `target_bytes`: integers, decimals, short strings,
// literals, comma-separated without whitespace.
std::string flat_array_json(std::size_t target_bytes, std::uint64_t seed = 1);

// Look-alikes of the usual parser benchmark files, as big as asked (each
// stops at the first record past `target_bytes`):
// twitter: an API answer of status objects, indented by one space, with
// \u escapes and UTF-8 text; citm_catalog: an events catalogue keyed by id,
// indented by four spaces, mostly integers and nulls; canada: a GeoJSON
// polygon, one [longitude,latitude] pair of 15-digit decimals per line;
// mesh: long arrays of short decimals and integers, twelve to a line;
// numbers: one flat array of long doubles, one per line.
std::string twitter_like_json(std::size_t target_bytes, std::uint64_t seed = 1);
std::string citm_like_json(std::size_t target_bytes, std::uint64_t seed = 1);
std::string canada_like_json(std::size_t target_bytes, std::uint64_t seed = 1);
std::string mesh_like_json(std::size_t target_bytes, std::uint64_t seed = 1);
std::string numbers_like_json(std::size_t target_bytes, std::uint64_t seed = 1);

// Small pretty-printed documents of 65 to 250 KB and 1,000 to 8,000 values,
// as API answers and exports usually are:
// events: an array of repository events (actor, repository and a payload
// of commits with long messages), two-space indentation, about 65 KB and
// 1,700 values; builds: a build server's answer, a few settings and a long
// list of jobs (name, address, colour), about 130 KB and 5,000 values;
// instruments: sound instruments with settings, envelopes and sample tables
// of short numbers, about 220 KB and 8,000 values.
std::string events_like_json(std::uint64_t seed = 1);
std::string builds_like_json(std::uint64_t seed = 1);
std::string instruments_like_json(std::uint64_t seed = 1);

// Size in bytes from the environment variable `name` given in MiB
// (e.g. TESSARY_BENCH_MB=64), or `default_mib` MiB.
std::size_t size_from_env(const char* name, std::size_t default_mib);

// Writes `data` to a file under $TMPDIR (or /tmp) and returns its path.
// Throws std::runtime_error on failure.
std::string write_temp_file(std::string_view data, std::string_view file_name);

}  // namespace bench
