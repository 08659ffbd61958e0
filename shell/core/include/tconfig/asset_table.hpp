// The embedded web assets: an immutable table from path to Brotli-compressed
// bytes, generated at build time from the built page by the program's asset
// generator (config/gen/asset_gen.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tconfig {

struct AssetEntry {
  std::string_view path;            // exact, with its leading "/"
  const unsigned char* data;        // Brotli stream
  std::size_t stored_size;          // bytes of the Brotli stream
  std::size_t served_size;          // bytes after decompression
  std::span<const std::string_view> inline_script_hashes; // "'sha256-…'" sources
};

// The hash shared by the generator and the look-up (FNV-1a, seeded, with a
// final avalanche so that the low bits are usable as a slot index).
constexpr std::uint64_t asset_hash(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

class AssetTable {
 public:
  // `slots` has a power-of-two length; each holds an index into `entries` or
  // -1. The generator picks `seed` so that no two paths share a slot.
  constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const std::int32_t> slots,
                       std::uint64_t seed, std::string_view global_script_hash,
                       std::string_view init_script)
      : entries_(entries),
        slots_(slots),
        seed_(seed),
        global_script_hash_(global_script_hash),
        init_script_(init_script) {}

  // Exact, case-sensitive match of the whole path; nullptr when absent.
  const AssetEntry* find(std::string_view path) const;
  // The served (decompressed) bytes of `path`, decompressed at each call;
  // nullopt when the path is not in the table.
  std::optional<std::string> get(std::string_view path) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  std::size_t slot_count() const { return slots_.size(); }
  std::size_t slot_of(std::string_view path) const;
  std::span<const std::int32_t> slots() const { return slots_; }
  // The hash source of the start-up script the shell injects into every
  // page, quoted ("'sha256-<44 base64 characters>'").
  std::string_view global_script_hash() const { return global_script_hash_; }
  // The start-up script the shell injects into every page.
  std::string_view init_script() const { return init_script_; }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::int32_t> slots_;
  std::uint64_t seed_;
  std::string_view global_script_hash_;
  std::string_view init_script_;
};

// Decompresses a whole Brotli stream whose decompressed size is known.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size);

} // namespace tconfig
