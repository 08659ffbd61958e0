#include "files/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace backend::encoding;

namespace {

std::string decode(std::string_view bytes, std::string_view enc) {
  auto r = decode_to_utf8(bytes, enc);
  EXPECT_EQ(r.error, "");
  return std::string(r.text.view());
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
  EXPECT_NE(decode_to_utf8("x", "no-such-encoding").error, "");
  auto r = decode_to_utf8(std::string(100, '\xE9'), "windows-1252", 150);
  EXPECT_EQ(r.error, "decoded text is larger than the 4 GiB limit");
  EXPECT_TRUE(r.text.empty());
  auto ok = decode_to_utf8(std::string(74, '\xE9'), "windows-1252", 150);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.text.size(), 148u);
  std::string units;
  for (int i = 0; i < 149; ++i) units += std::string("a\0", 2);
  auto r16 = decode_to_utf8(units, "UTF-16LE", 150);
  EXPECT_EQ(r16.error, "");
  EXPECT_EQ(r16.text.size(), 149u);
  auto r16big = decode_to_utf8(units + std::string("a\0", 2), "UTF-16LE", 150);
  EXPECT_EQ(r16big.error, "decoded text is larger than the 4 GiB limit");
}

TEST(Decode, LargeSingleByteText) {
  std::string in;
  for (int i = 0; i < 3 << 20; ++i) in.push_back(static_cast<char>(i % 7 == 0 ? 0xE9 : 'a' + i % 26));
  auto r = decode_to_utf8(in, "windows-1252");
  ASSERT_EQ(r.error, "");
  std::size_t expect = in.size() + (in.size() + 6) / 7;
  EXPECT_EQ(r.text.size(), expect);
  EXPECT_EQ(r.text.view().substr(0, 3), "\xC3\xA9" "b");
}
