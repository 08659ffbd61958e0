#include "files/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace backend::encoding;

namespace {

std::string decode(std::string_view bytes, std::string_view enc) {
  auto r = decode_to_utf8(bytes, enc);
  EXPECT_TRUE(r) << r.error();
  return r ? std::string(r->view()) : std::string();
}

} // namespace

TEST(DetectEncoding, Guesses) {
  EXPECT_EQ(detect_encoding("{\"a\": 1}", false), "UTF-8");
  EXPECT_EQ(detect_encoding("", false), "UTF-8");
  EXPECT_EQ(detect_encoding("\xEF\xBB\xBF{}", false), "UTF-8");
  EXPECT_EQ(detect_encoding(std::string("\xFF\xFE{\0}\0", 6), false), "UTF-16LE");
  EXPECT_EQ(detect_encoding(std::string("\xFE\xFF\0{\0}", 6), false), "UTF-16BE");
  // A sample cut inside a character is still UTF-8; the same bytes as a
  // whole file are not.
  EXPECT_EQ(detect_encoding("[\"caf\xC3", true), "UTF-8");
  EXPECT_NE(detect_encoding("[\"caf\xC3", false), "UTF-8");
}

TEST(DetectEncoding, Utf16WithoutMarkByZeroBytes) {
  // Non-ASCII content makes the bytes invalid UTF-8; the zero bytes tell
  // the byte order.
  std::string le("[\0\"\0\xE9\0\"\0]\0", 10);
  std::string be("\0[\0\"\0\xE9\0\"\0]", 10);
  EXPECT_EQ(detect_encoding(le, false), "UTF-16LE");
  EXPECT_EQ(detect_encoding(be, false), "UTF-16BE");
}

TEST(DetectEncoding, LegacyEncodings) {
  std::string latin = "{\"name\": \"Jos\xE9 M\xFCller\", \"city\": \"K\xF6ln\", \"note\": \"caf\xE9 cr\xE8me br\xFBl\xE9" "e\"}";
  EXPECT_EQ(detect_encoding(latin, false), "windows-1252");
  // Japanese in Shift_JIS: "日本語のテキストです。東京都"
  std::string sjis =
      "{\"text\": \"\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42"
      "\x93\x8c\x8b\x9e\x93\x73\x82\xcc\x92\x6e\x90\x7d\x82\xc5\x82\xb7\x81\x42\x82\xb1\x82\xea\x82\xcd"
      "\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\"}";
  EXPECT_EQ(detect_encoding(sjis, false), "Shift_JIS");
}

// The detector's answers are reported, and decoded, under the WHATWG Encoding
// Standard's names only: its own spelling of an encoding the standard has
// becomes the standard's name, and an encoding the standard lacks becomes
// windows-1252, as does no answer at all.
TEST(DetectEncoding, OnlyStandardNamesAreReported) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"UTF-8", "UTF-8"},
      {"UTF-16LE", "UTF-16LE"},
      {"UTF-16BE", "UTF-16BE"},
      {"ASCII", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"WINDOWS-1252", "windows-1252"},
      {"windows-1252", "windows-1252"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"iso-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-9", "windows-1254"},
      {"ISO-8859-10", "ISO-8859-10"},
      {"ISO-8859-11", "windows-874"},
      {"TIS-620", "windows-874"},
      {"ISO-8859-8-I", "ISO-8859-8-I"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-14", "ISO-8859-14"},
      {"MACINTOSH", "macintosh"},
      {"WINDOWS-874", "windows-874"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"ISO-8859-16", "ISO-8859-16"},
      {"WINDOWS-1250", "windows-1250"},
      {"WINDOWS-1251", "windows-1251"},
      {"WINDOWS-1253", "windows-1253"},
      {"WINDOWS-1254", "windows-1254"},
      {"WINDOWS-1255", "windows-1255"},
      {"WINDOWS-1256", "windows-1256"},
      {"WINDOWS-1257", "windows-1257"},
      {"WINDOWS-1258", "windows-1258"},
      {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},
      {"IBM866", "IBM866"},
      {"MAC-CYRILLIC", "x-mac-cyrillic"},
      {"SHIFT_JIS", "Shift_JIS"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"BIG5", "Big5"},
      {"GB18030", "gb18030"},
      {"GB2312", "GBK"},
      {"EUC-KR", "EUC-KR"},
      {"UHC", "EUC-KR"},
      // Encodings the standard does not have.
      {"IBM852", "windows-1252"},
      {"IBM855", "windows-1252"},
      {"IBM865", "windows-1252"},
      {"CP737", "windows-1252"},
      {"MAC-CENTRALEUROPE", "windows-1252"},
      {"VISCII", "windows-1252"},
      {"GEORGIAN-ACADEMY", "windows-1252"},
      {"GEORGIAN-PS", "windows-1252"},
      {"EUC-TW", "windows-1252"},
      {"JOHAB", "windows-1252"},
      {"UTF-32", "windows-1252"},
      {"UTF-32LE", "windows-1252"},
      {"UTF-32BE", "windows-1252"},
      {"X-ISO-10646-UCS-4-3412", "windows-1252"},
      {"X-ISO-10646-UCS-4-2143", "windows-1252"},
      // The standard reads these labels as its "replacement" encoding, which
      // would show the whole file as one U+FFFD.
      {"HZ-GB-2312", "windows-1252"},
      {"ISO-2022-CN", "windows-1252"},
      {"ISO-2022-KR", "windows-1252"},
      {"", "windows-1252"},
  };
  for (const auto& [detector, reported] : table) {
    SCOPED_TRACE(detector);
    EXPECT_EQ(standard_name(detector), reported);
    // The text is decoded in the encoding it is reported in.
    const std::string text = reported == "UTF-16LE"   ? std::string("[\0]\0", 4)
                             : reported == "UTF-16BE" ? std::string("\0[\0]", 4)
                                                      : "[\"ab\"]";
    EXPECT_EQ(decode(text, reported), reported.rfind("UTF-16", 0) == 0 ? "[]" : "[\"ab\"]");
  }

  // A file in the DOS code page for Central Europe: the detector says IBM852.
  const unsigned char czech[] = {
        0x7b, 0x22, 0x6a, 0x6d, 0x82, 0x6e, 0x6f, 0x22, 0x3a, 0x20, 0x22, 0x50,
        0xfd, 0xa1, 0x6c, 0x69, 0xe7, 0x20, 0xa7, 0x6c, 0x75, 0x9c, 0x6f, 0x75,
        0x9f, 0x6b, 0xec, 0x20, 0x6b, 0x85, 0xe5, 0x20, 0xa3, 0x70, 0xd8, 0x6c,
        0x20, 0xd4, 0xa0, 0x62, 0x65, 0x6c, 0x73, 0x6b, 0x82, 0x20, 0xa2, 0x64,
        0x79, 0x22, 0x2c, 0x20, 0x22, 0x6d, 0xd8, 0x73, 0x74, 0x6f, 0x22, 0x3a,
        0x20, 0x22, 0x42, 0x72, 0x6e, 0x6f, 0x22, 0x2c, 0x20, 0x22, 0x70, 0x6f,
        0x70, 0x69, 0x73, 0x22, 0x3a, 0x20, 0x22, 0x56, 0xe7, 0x65, 0x63, 0x68,
        0x6e, 0x79, 0x20, 0x64, 0xd8, 0x74, 0x69, 0x20, 0x73, 0x65, 0x20, 0x75,
        0x9f, 0xa1, 0x20, 0x9f, 0xa1, 0x73, 0x74, 0x20, 0x61, 0x20, 0x70, 0x73,
        0xa0, 0x74, 0x20, 0x76, 0x65, 0x20, 0xe7, 0x6b, 0x6f, 0x6c, 0x65, 0x2c,
        0x20, 0x6b, 0x64, 0x65, 0x20, 0x6a, 0x73, 0x6f, 0x75, 0x20, 0x75, 0x9f,
        0x69, 0x74, 0x65, 0x6c, 0x82, 0x20, 0x76, 0x65, 0x6c, 0x6d, 0x69, 0x20,
        0x70, 0xfd, 0xa1, 0x73, 0x6e, 0xa1, 0x2e, 0x22, 0x7d, 0x0a
  };
  const std::string sample(reinterpret_cast<const char*>(czech), sizeof czech);
  EXPECT_EQ(detect_encoding(sample, false), "windows-1252");
  // Every byte is one character: the structure reads as it is, the letters
  // do not (the code page's e acute, 0x82, reads as U+201A).
  EXPECT_EQ(decode(sample, "windows-1252").substr(0, 9), "{\"jm\xE2\x80\x9Ano");
}

TEST(PlanDecode, MarksDecide) {
  EXPECT_EQ(plan_decode("\xEF\xBB\xBFx", "windows-1252").skip, 3u);
  EXPECT_EQ(plan_decode("\xEF\xBB\xBFx", "windows-1252").encoding, "UTF-8");
  EXPECT_EQ(plan_decode("\xFF\xFEx", "Shift_JIS").encoding, "UTF-16LE");
  EXPECT_EQ(plan_decode("\xFE\xFFx", "Shift_JIS").encoding, "UTF-16BE");
  EXPECT_EQ(plan_decode("abc", "Shift_JIS").skip, 0u);
  EXPECT_EQ(plan_decode("abc", "Shift_JIS").encoding, "Shift_JIS");
}

TEST(Decode, Encodings) {
  EXPECT_EQ(decode("caf\xE9 \x80", "windows-1252"), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(decode(std::string("{\0\xE9\0}\0", 6), "UTF-16LE"), "{\xC3\xA9}");
  EXPECT_EQ(decode(std::string("\0{\0\xE9\0}", 6), "UTF-16BE"), "{\xC3\xA9}");
  EXPECT_EQ(decode("\x93\xfa\x96\x7b", "Shift_JIS"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode("\xC6\xFC\xCB\xDC", "EUC-JP"), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(decode("\xF0\xD2\xC9", "KOI8-R"), "\xD0\x9F\xD1\x80\xD0\xB8");
  // EUC-KR as the detector reports it covers the Unified Hangul Code too:
  // U+D55C in both, then U+B620, which only the extension has.
  EXPECT_EQ(decode("\xC7\xD1\x8C\x63", "EUC-KR"), "\xED\x95\x9C\xEB\x98\xA0");
  // Encodings only glibc knows.
  EXPECT_EQ(decode("a\xA1", "ISO-8859-16"), "a\xC4\x84");
  EXPECT_EQ(decode("x", "VISCII"), "x");
}

TEST(Decode, MalformedSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(decode("a\xFF" "b\xC3", "UTF-8"), "a" + fffd + "b" + fffd);
  // A lone high surrogate, then a cut code unit.
  EXPECT_EQ(decode(std::string("a\0\x00\xD8" "b\0c", 7), "UTF-16LE"), "a" + fffd + "b" + fffd);
  // Shift_JIS lead byte followed by an invalid trail byte.
  std::string s = decode("\x81\x20z", "Shift_JIS");
  EXPECT_NE(s.find(fffd), std::string::npos);
  EXPECT_EQ(s.back(), 'z');
  // An unassigned windows-1252 byte is never U+001A.
  EXPECT_EQ(decode("\x81", "windows-1252").find('\x1A'), std::string::npos);
}

TEST(Decode, UnknownEncodingAndLimit) {
  auto unknown = decode_to_utf8("x", "no-such-encoding");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error(), "");
  auto r = decode_to_utf8(std::string(100, '\xE9'), "windows-1252", 150);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decoded text is larger than the 4 GiB limit");
  auto ok = decode_to_utf8(std::string(74, '\xE9'), "windows-1252", 150);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 148u);
  std::string units;
  for (int i = 0; i < 149; ++i) units += std::string("a\0", 2);
  auto r16 = decode_to_utf8(units, "UTF-16LE", 150);
  ASSERT_TRUE(r16) << r16.error();
  EXPECT_EQ(r16->size(), 149u);
  auto r16big = decode_to_utf8(units + std::string("a\0", 2), "UTF-16LE", 150);
  ASSERT_FALSE(r16big);
  EXPECT_EQ(r16big.error(), "decoded text is larger than the 4 GiB limit");
}

TEST(Decode, LargeSingleByteText) {
  std::string in;
  for (int i = 0; i < 3 << 20; ++i) in.push_back(static_cast<char>(i % 7 == 0 ? 0xE9 : 'a' + i % 26));
  auto r = decode_to_utf8(in, "windows-1252");
  ASSERT_TRUE(r) << r.error();
  std::size_t expect = in.size() + (in.size() + 6) / 7;
  EXPECT_EQ(r->size(), expect);
  EXPECT_EQ(r->view().substr(0, 3), "\xC3\xA9" "b");
}
