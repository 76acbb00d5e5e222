/*
 * Pins the exact results and error texts of the hex, percent, base64, content-hash and UUID
 * helpers. Inputs are mostly literals compared as whole strings, so a reworded message fails a
 * test just as a wrong byte does. Round trips and malformed inputs sit side by side, which fixes
 * both what is accepted and how a refusal is reported. The tests share no state and can run in any
 * order.
 */
#include "core/base/encoding.h"

#include <gtest/gtest.h>

#include <set>

namespace strovia::base {
namespace {

TEST(Hex, EncodeDecode) {
  // The explicit length of 3 matters: the first byte is NUL, so a string built from the bare
  // literal would be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*HexDecode(""), "");
  // Each character is a valid digit here, so only the odd length can be at fault.
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  // An unprintable character is reported by code point alone, without the quoted form that 'z' and
  // 'g' get.
  EXPECT_EQ(HexDecode("0\n").error().message(), "encoding/hex: invalid byte: U+000A");
}

TEST(Hex, DigitsAndHexTexts) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These sit just outside the digit ranges: '/' and ':' surround 0-9, '@' and 'G' surround A-F,
  // and '`' and 'g' surround a-f. An off-by-one in a range check shows up here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(HexDigitValue(c), -1);
    EXPECT_FALSE(IsHexDigit(c));
  }
  EXPECT_TRUE(IsHex("09afAF"));
  EXPECT_FALSE(IsHex(""));
  EXPECT_FALSE(IsHex("0x1f"));
}

TEST(Percent, DecodeKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string text, decoded;
    bool valid;
  };
  // Decoding has no failure result: a broken escape is copied as it stands and scanning goes on.
  // In "%%41" the first percent is followed by "%4", which is not two hex digits, so it stays, and
  // "%41" then becomes 'A'.
  const Case cases[] = {
      {"", "", true},
      {"plain+text", "plain+text", true},
      {"a%2Fb%2fc", "a/b/c", true},
      {"%C3%A9", "\xc3\xa9", true},
      {"%00", std::string(1, '\0'), true},
      {"100%", "100%", false},
      {"%4", "%4", false},
      {"%zz%41", "%zzA", false},
      {"%%41", "%A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecode(c.text), c.decoded);
    EXPECT_EQ(ValidPercentEscapes(c.text), c.valid);
  }
}

TEST(Base64, EveryAlphabetAndPadding) {
  struct Case {
    std::string bytes;
    const char* std_padded;
    const char* url_raw;
  };
  // The last row is the bits 111110 111111 111110 111111, the values 62, 63, 62, 63, which are the
  // two characters where the alphabets differ. "foob" leaves one byte after a full group of three,
  // hence "Yg" and two padding signs.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std_padded);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Alphabet::kURL, Base64Padding::kRaw), c.url_raw);
    EXPECT_EQ(*Base64Decode(c.std_padded), c.bytes);
    EXPECT_EQ(*Base64Decode(c.url_raw, Base64Alphabet::kURL, Base64Padding::kRaw), c.bytes);
  }
  EXPECT_EQ(Base64Encode("f", Base64Alphabet::kURL), "Zg==");
  EXPECT_EQ(Base64Encode("f", Base64Alphabet::kStandard, Base64Padding::kRaw), "Zg");
  // Line breaks inside the text are skipped, even between groups.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
}

TEST(Base64, RejectsMalformedText) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    const char* message;
  };
  const auto kStd = Base64Alphabet::kStandard;
  const auto kURL = Base64Alphabet::kURL;
  const auto kPad = Base64Padding::kPadded;
  const auto kRaw = Base64Padding::kRaw;
  // The offset points at the offending character when there is one: raw "Zg==" stops at its first
  // '=', index 2, and "Zg==Zg==" at index 4, the first character after the padding.
  const Case cases[] = {
      {"!!!!", kStd, kPad, "illegal base64 data at input byte 0"},
      {"Zg", kStd, kPad, "illegal base64 data at input byte 0"},  // padding missing
      {"Zg=", kStd, kPad, "illegal base64 data at input byte 3"},
      {"Zg==", kStd, kRaw, "illegal base64 data at input byte 2"},
      {"Zm9v=", kStd, kPad, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", kStd, kPad, "illegal base64 data at input byte 4"},
      {"Z", kStd, kRaw, "illegal base64 data at input byte 0"},
      {"-_-_", kStd, kPad, "illegal base64 data at input byte 0"},
      {"+/+/", kURL, kPad, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.alphabet, c.padding);
    // Must be an ASSERT, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ContentHash, Text) {
  EXPECT_EQ(ContentHash("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ContentHashText(Sha256("")),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UUID, ShapeAndVersionBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  // Only six bits are forced: the high half of byte 6 becomes 4, and the top two bits of byte 8
  // become 10. So FF turns into 4f and bf, and 00 into 40 and 80.
  EXPECT_EQ(UUIDFromBytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(UUIDFromBytes(zeros), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    // Index 14 follows 8 digits, a dash, 4 digits and a dash; index 19 below starts the next
    // group.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace strovia::base
