#include "files/encoding.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "tjson/utf8.hpp"

namespace backend::encoding {
namespace {

constexpr std::string_view kReplacement = tjson::kReplacementCharacter;

// The encodings of the WHATWG Encoding Standard that a file is decoded from,
// under the standard's names: all of them but "replacement" (which turns
// any input into one U+FFFD) and "x-user-defined" (binary data).
constexpr std::string_view kStandardNames[] = {
    "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",     "ISO-8859-5",
    "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",    "ISO-8859-13",
    "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "KOI8-U",         "macintosh",
    "windows-874",  "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
    "gb18030",      "Big5",         "EUC-JP",       "ISO-2022-JP",  "Shift_JIS",      "EUC-KR",
    "UTF-16BE",     "UTF-16LE",
};

// Detector names (upper case) of encodings the standard has under another
// name, most of them labels the standard gives that encoding.
struct NameMap {
  std::string_view detector;
  std::string_view standard;
};
constexpr NameMap kAliases[] = {
    {"ASCII", "windows-1252"},     {"ISO-8859-1", "windows-1252"}, {"ISO-8859-9", "windows-1254"},
    {"ISO-8859-11", "windows-874"}, {"TIS-620", "windows-874"},    {"GB2312", "GBK"},
    {"UHC", "EUC-KR"},              {"MAC-CYRILLIC", "x-mac-cyrillic"},
};

// What a guess outside the standard becomes, as does no guess at all: every
// byte stays one character, the ASCII ones (all of a JSON text's structure)
// as they are.
constexpr std::string_view kFallback = "windows-1252";

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

} // namespace

std::string standard_name(std::string_view detector_name) {
  const std::string name = upper(detector_name);
  for (const NameMap& m : kAliases)
    if (name == m.detector) return std::string(m.standard);
  for (std::string_view standard : kStandardNames)
    if (name == upper(standard)) return std::string(standard);
  return std::string(kFallback);
}

namespace {

// UTF-16 named without byte order: the side the zero bytes are on.
std::string with_byte_order(std::string_view base, std::string_view sample) {
  std::size_t zeros_even = 0, zeros_odd = 0;
  for (std::size_t i = 0; i < sample.size(); ++i)
    if (sample[i] == '\0') ++(i % 2 == 0 ? zeros_even : zeros_odd);
  return std::string(base) + (zeros_odd >= zeros_even ? "LE" : "BE");
}

std::string guess_with_uchardet(std::string_view sample) {
  std::unique_ptr<uchardet, decltype(&uchardet_delete)> det(uchardet_new(), &uchardet_delete);
  if (!det) return std::string(kFallback);
  if (uchardet_handle_data(det.get(), sample.data(), sample.size()) != 0) return std::string(kFallback);
  uchardet_data_end(det.get());
  const char* cs = uchardet_get_charset(det.get());
  const std::string name = upper(cs == nullptr ? "" : cs);
  if (name == "UTF-16") return with_byte_order(name, sample);
  return standard_name(name);
}

// ---- decoding ---------------------------------------------------------------

// The converter that decodes an encoding as the Encoding Standard defines
// it, where the converter of the same name is narrower: the standard's
// EUC-KR is the Unified Hangul Code (ICU's EUC-KR lacks its extension).
std::string converter_name(std::string_view encoding) {
  if (encoding == "EUC-KR") return "windows-949";
  return std::string(encoding);
}

struct Converter {
  UConverter* cnv = nullptr;
  ~Converter() {
    if (cnv != nullptr) ucnv_close(cnv);
  }
};

// Every malformed or unmappable sequence becomes exactly one U+FFFD (ICU
// would otherwise write U+001A for some single-byte code pages).
void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  static const UChar fffd = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

struct Output {
  TextBuffer& buf;
  std::uint64_t max;
  bool too_large = false;
  // Room for at least n more bytes; false once the text has reached the
  // limit (too_large is then set).
  bool room(std::size_t n) {
    if (buf.size() >= max) {
      too_large = true;
      return false;
    }
    std::size_t need = buf.size() + n;
    if (need <= buf.capacity()) return true;
    std::size_t grow = buf.capacity() + buf.capacity() / 2;
    if (grow < need) grow = need;
    // Never reserve far beyond the limit.
    std::uint64_t cap = need > max ? need : max;
    if (grow > cap) grow = static_cast<std::size_t>(cap);
    buf.reserve(grow);
    return true;
  }
};

std::string too_large_text() { return "decoded text is larger than the 4 GiB limit"; }

// Single-byte code pages: one table look-up per byte.
bool decode_single_byte(UConverter* cnv, std::string_view in, Output& out) {
  struct Entry {
    char bytes[8];
    unsigned char len;
  };
  std::array<Entry, 256> table{};
  UErrorCode err = U_ZERO_ERROR;
  UConverter* utf8 = ucnv_open("UTF-8", &err);
  if (U_FAILURE(err)) return false;
  for (int b = 0; b < 256; ++b) {
    char src = static_cast<char>(b);
    char dst[16];
    UChar u[4];
    err = U_ZERO_ERROR;
    ucnv_reset(cnv);
    int32_t ulen = ucnv_toUChars(cnv, u, 4, &src, 1, &err);
    err = U_ZERO_ERROR;
    int32_t blen = ucnv_fromUChars(utf8, dst, sizeof dst, u, ulen, &err);
    if (U_FAILURE(err) || blen <= 0 || blen > 7) {
      table[b].len = 3;
      std::memcpy(table[b].bytes, kReplacement.data(), 3);
    } else {
      table[b].len = static_cast<unsigned char>(blen);
      std::memcpy(table[b].bytes, dst, static_cast<std::size_t>(blen));
    }
  }
  ucnv_close(utf8);

  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  constexpr std::size_t kChunk = 1 << 20;
  while (p < end) {
    std::size_t n = static_cast<std::size_t>(end - p) < kChunk ? static_cast<std::size_t>(end - p) : kChunk;
    if (!out.room(n * 7 + 8)) return true;
    char* o = out.buf.data() + out.buf.size();
    const auto* stop = p + n;
    while (p < stop) {
      // Runs of ASCII eight bytes at a time.
      if (stop - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & 0x8080808080808080ULL) == 0) {
          std::memcpy(o, &w, 8);
          o += 8;
          p += 8;
          continue;
        }
      }
      if (*p < 0x80) {
        *o++ = static_cast<char>(*p++);
        continue;
      }
      const Entry& e = table[*p++];
      std::memcpy(o, e.bytes, 8);
      o += e.len;
    }
    out.buf.set_size(static_cast<std::size_t>(o - out.buf.data()));
  }
  return true;
}

void decode_icu(UConverter* src, std::string_view in, Output& out) {
  UErrorCode err = U_ZERO_ERROR;
  Converter utf8;
  utf8.cnv = ucnv_open("UTF-8", &err);
  if (U_FAILURE(err)) throw std::bad_alloc();
  std::unique_ptr<UChar[]> pivot(new UChar[1 << 16]);
  UChar* pivot_source = pivot.get();
  UChar* pivot_target = pivot.get();
  const char* s = in.data();
  const char* s_end = in.data() + in.size();
  bool first = true;
  if (!out.room(in.size() + in.size() / 2 + 64)) return;
  for (;;) {
    char* t = out.buf.data() + out.buf.size();
    char* t_begin = t;
    char* t_end = out.buf.data() + out.buf.capacity();
    err = U_ZERO_ERROR;
    ucnv_convertEx(utf8.cnv, src, &t, t_end, &s, s_end, pivot.get(), &pivot_source, &pivot_target,
                   pivot.get() + (1 << 16), first, true, &err);
    first = false;
    out.buf.set_size(out.buf.size() + static_cast<std::size_t>(t - t_begin));
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      if (!out.room(in.size() / 2 + 4096)) return;
      continue;
    }
    return;
  }
}

bool decode_iconv(std::string_view encoding, std::string_view in, Output& out) {
  iconv_t cd = iconv_open("UTF-8", std::string(encoding).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* s = const_cast<char*>(in.data());
  std::size_t left = in.size();
  if (!out.room(in.size() + in.size() / 2 + 64)) {
    iconv_close(cd);
    return true;
  }
  bool flushing = false;
  for (;;) {
    char* t = out.buf.data() + out.buf.size();
    std::size_t room = out.buf.capacity() - out.buf.size();
    std::size_t before = room;
    std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &t, &room) : iconv(cd, &s, &left, &t, &room);
    out.buf.set_size(out.buf.size() + (before - room));
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      if (!out.room(in.size() / 2 + 4096)) break;
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A malformed sequence, or one cut off by the end of the bytes.
      if (!out.room(3)) break;
      out.buf.append(kReplacement);
      if (errno == EINVAL) {
        left = 0;
      } else {
        ++s;
        --left;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;
    }
  }
  iconv_close(cd);
  return true;
}

} // namespace

std::string detect_encoding(std::string_view sample, bool sample_is_cut) {
  if (tjson::is_valid_utf8(sample, sample_is_cut)) return "UTF-8";
  auto starts = [&](std::string_view prefix) { return sample.substr(0, prefix.size()) == prefix; };
  if (starts("\xEF\xBB\xBF")) return "UTF-8";
  if (starts("\xFF\xFE")) return "UTF-16LE";
  if (starts("\xFE\xFF")) return "UTF-16BE";
  // A JSON text begins with an ASCII character, so UTF-16 without a mark
  // shows the zero byte of that character's code unit first or second.
  if (sample.size() >= 2) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(sample[i]); };
    bool four = sample.size() >= 4;
    if (b(0) == 0 && b(1) != 0 && (!four || (b(2) == 0 && b(3) != 0))) return "UTF-16BE";
    if (b(0) != 0 && b(1) == 0 && (!four || (b(2) != 0 && b(3) == 0))) return "UTF-16LE";
  }
  return guess_with_uchardet(sample);
}

DecodePlan plan_decode(std::string_view bytes, std::string_view guess) {
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (starts("\xEF\xBB\xBF")) return {3, "UTF-8"};
  if (starts("\xFF\xFE")) return {2, "UTF-16LE"};
  if (starts("\xFE\xFF")) return {2, "UTF-16BE"};
  return {0, std::string(guess)};
}

tjson::Result<TextBuffer> decode_to_utf8(std::string_view bytes, std::string_view encoding,
                                         std::uint64_t max_bytes) {
  TextBuffer text;
  Output out{text, max_bytes};
  try {
    UErrorCode err = U_ZERO_ERROR;
    Converter src;
    src.cnv = ucnv_open(converter_name(encoding).c_str(), &err);
    if (U_SUCCESS(err) && src.cnv != nullptr) {
      err = U_ZERO_ERROR;
      ucnv_setToUCallBack(src.cnv, to_u_replacement, nullptr, nullptr, nullptr, &err);
      bool single_byte = ucnv_getMaxCharSize(src.cnv) == 1 && ucnv_getMinCharSize(src.cnv) == 1 &&
                         ucnv_getType(src.cnv) == UCNV_SBCS;
      if (!(single_byte && decode_single_byte(src.cnv, bytes, out))) {
        ucnv_reset(src.cnv);
        decode_icu(src.cnv, bytes, out);
      }
    } else if (!decode_iconv(encoding, bytes, out)) {
      return tjson::Error{"unsupported text encoding " + std::string(encoding)};
    }
  } catch (const std::bad_alloc&) {
    text = TextBuffer();  // freed before the failure text is made
    return tjson::Error{"not enough memory to decode the file"};
  }
  if (out.too_large || text.size() >= max_bytes) {
    text = TextBuffer();
    return tjson::Error{too_large_text()};
  }
  text.shrink_to_fit();
  return text;
}

} // namespace backend::encoding
