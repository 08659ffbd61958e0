/*
 * Looks up embedded assets by path in a hash-slot table and inflates their Brotli-compressed
 * bytes: find maps a path to a single slot, and get decompresses the entry found there to exactly
 * its recorded served size.
 */
#include "tconfig/asset_table.hpp"

#include <brotli/decode.h>

namespace tconfig {

std::size_t AssetTable::slot_of(std::string_view path) const {
  if (slots_.empty()) return 0;
  // Masking with size minus one reaches every slot when the slot count is a power of two.
  return static_cast<std::size_t>(asset_hash(path, seed_) & (slots_.size() - 1));
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  std::int32_t index = slots_[slot_of(path)];
  if (index < 0) return nullptr;
  const AssetEntry& e = entries_[static_cast<std::size_t>(index)];
  // Only this one slot is checked; the path comparison rejects an entry that merely shares the
  // slot.
  return e.path == path ? &e : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress(e->data, e->stored_size, e->served_size);
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t out_size = expected_size;
  // An empty output buffer still needs a valid pointer.
  char dummy = 0;
  auto* dst = reinterpret_cast<std::uint8_t*>(expected_size ? out.data() : &dummy);
  // Fails on a corrupt stream, and when the decoded length differs from expected_size in either
  // direction.
  if (BrotliDecoderDecompress(size, data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != expected_size) {
    return std::nullopt;
  }
  return out;
}

} // namespace tconfig
