/*
 * Tests the BER codec used by Ember+ in both directions: content encoders and decoders for REAL,
 * INTEGER, RELATIVE-OID and UTF8, tag and length headers, the Writer that builds nested
 * definite-length containers, and the Reader that walks definite and indefinite containers. Most
 * tests pair values with their expected hex and check that encoding gives the hex and decoding
 * gives the value back. The Reader is built on a byte buffer and a nesting limit, then driven by
 * ReadHeader, Enter, Next and Skip in the order the bytes appear. Malformed or unsupported input
 * is expected to throw DecodeError.
 */
#include "EmberTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberBer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace emberplus::ber;
using embertest::Hex;
using embertest::ToHex;

namespace {

// One table row. Content is the hex of the REAL content alone, so plus zero, which BER encodes
// with no content bytes, has an empty string.
struct RealCase {
  double Value;
  const char* Content;  // REAL content bytes, without tag and length
};

// Ember+ writes the mantissa with its leading one and the exponent of that
// leading one (1.5 = 1.1b * 2^0), not the textbook integer mantissa.
const RealCase kRealTable[] = {
  {1.5, "80 00 03"},
  {-1.5, "C0 00 03"},
  {1.0, "80 00 01"},
  {2.0, "80 01 01"},
  {3.0, "80 01 03"},
  {0.5, "80 FF 01"},
  {0.75, "80 FF 03"},
  {1024.0, "80 0A 01"},
  {-6.25, "C0 02 19"},
  {0.1, "80 FC 0C CC CC CC CC CC CD"},
  {1e300, "81 03 E4 05 F9 0F 22 00 1D 67"},
  {std::numeric_limits<double>::max(), "81 03 FF 1F FF FF FF FF FF FF"},
  {0.0, ""},
  {std::numeric_limits<double>::infinity(), "40"},
  {-std::numeric_limits<double>::infinity(), "41"},
};

// Worked rows: 2.0 = 1.0b × 2^1 gives first byte 80 (binary form, positive, base 2, one-byte
// exponent), then exponent 01 and mantissa 01. 0.75 = 1.1b × 2^-1 gives exponent FF, which is −1
// in two's complement, and mantissa 03. A first byte of C0 sets the sign bit, 81 announces a
// two-byte exponent, and 40 and 41 are the one-byte forms for plus and minus infinity.
TEST(EmberBer, RealTableEncodesAndDecodes)
{
  for (const auto& c : kRealTable) {
    EXPECT_EQ(ToHex(EncodeRealContent(c.Value)), c.Content) << c.Value;
    // EXPECT_EQ on doubles is exact, so decoding must restore the identical value. Infinity
    // compares equal to itself, but NaN does not, which is why NaN is tested separately.
    EXPECT_EQ(DecodeRealContent(Hex(c.Content)), c.Value) << c.Content;
  }
}

TEST(EmberBer, RealSpecialValues)
{
  // NaN is never equal to itself, so its decoding is checked with isnan.
  EXPECT_EQ(ToHex(EncodeRealContent(std::numeric_limits<double>::quiet_NaN())), "42");
  EXPECT_TRUE(std::isnan(DecodeRealContent(Hex("42"))));
  // Minus zero keeps its sign: it has a form of its own, plus zero is empty.
  EXPECT_EQ(ToHex(EncodeRealContent(-0.0)), "43");
  EXPECT_EQ(ToHex(EncodeRealContent(0.0)), "");
  // signbit is needed because −0.0 == 0.0 is true and equality alone cannot tell the two apart.
  EXPECT_TRUE(std::signbit(DecodeRealContent(EncodeRealContent(-0.0))));
  const double minusZero = DecodeRealContent(Hex("43"));
  EXPECT_EQ(minusZero, 0.0);
  EXPECT_TRUE(std::signbit(minusZero));
  // The whole REAL TLV of 1.5 as it appears on the wire.
  Writer w;
  w.WriteReal(1.5);
  // 09 is the universal REAL tag and 03 the content length, followed by the same three content
  // bytes as in the table.
  EXPECT_EQ(ToHex(w.Bytes()), "09 03 80 00 03");
}

TEST(EmberBer, RealRoundTripsAcrossTheRange)
{
  // The values cover the ends of the range: min is the smallest normal double, and denorm_min and
  // 4.94e-320 are subnormal. 9007199254740993.0 is 2^53 + 1, which as a literal rounds to 2^53.
  const double values[] = {std::numeric_limits<double>::min(),        std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::epsilon(),    -123456.789,
                           3.141592653589793,                         1.0 / 3.0,
                           -std::numeric_limits<double>::max(),       9007199254740993.0,
                           4.9406564584124654e-320};
  for (const double v : values)
    EXPECT_EQ(DecodeRealContent(EncodeRealContent(v)), v) << v;
}

TEST(EmberBer, RealRejectsFormsEmberPlusDoesNotUse)
{
  EXPECT_THROW(DecodeRealContent(Hex("90 00 01")), DecodeError);      // base 8
  EXPECT_THROW(DecodeRealContent(Hex("03 31 2E 35")), DecodeError);   // decimal text
  EXPECT_THROW(DecodeRealContent(Hex("81 00")), DecodeError);         // exponent cut short
  // After the one-byte exponent, eleven content bytes leave a nine-byte mantissa, and the decoder
  // is expected to refuse it.
  EXPECT_THROW(DecodeRealContent(Hex("80 00 01 02 03 04 05 06 07 08 09")), DecodeError);
  // A huge exponent saturates instead of wrapping.
  EXPECT_EQ(DecodeRealContent(Hex("82 7F FF FF 01")), std::numeric_limits<double>::infinity());
}

TEST(EmberBer, IntegerTable)
{
  // Content is minimal two's complement. 128 needs a leading 00 so that its top bit is not read as
  // a sign. −129 needs FF 7F for the same reason. 65535 therefore takes three bytes: 00 FF FF.
  const std::pair<int64_t, const char*> table[] = {
    {0, "00"},
    {127, "7F"},
    {128, "00 80"},
    {-1, "FF"},
    {-128, "80"},
    {-129, "FF 7F"},
    {32, "20"},
    {65535, "00 FF FF"},
    {std::numeric_limits<int64_t>::max(), "7F FF FF FF FF FF FF FF"},
    {std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00"},
  };
  for (const auto& [value, hex] : table) {
    EXPECT_EQ(ToHex(EncodeIntegerContent(value)), hex) << value;
    EXPECT_EQ(DecodeIntegerContent(Hex(hex)), value) << hex;
  }
  // Redundant sign bytes beyond eight are tolerated; real width beyond 64 bits is not.
  EXPECT_EQ(DecodeIntegerContent(Hex("00 7F FF FF FF FF FF FF FF")), std::numeric_limits<int64_t>::max());
  // These nine bytes are 2^63, one above the int64 maximum, so decoding must throw rather than
  // wrap to the minimum.
  EXPECT_THROW(DecodeIntegerContent(Hex("00 80 00 00 00 00 00 00 00")), DecodeError);  // 2^63
  // Leading FF bytes are only sign extension, so FF FF 12 reads as FF 12: 0x12 − 0x100 = −238.
  EXPECT_EQ(DecodeIntegerContent(Hex("FF FF 12")), 0x12 - 0x100);
  EXPECT_THROW(DecodeIntegerContent(Hex("01 00 00 00 00 00 00 00 00")), DecodeError);
  // INTEGER content must have at least one byte.
  EXPECT_THROW(DecodeIntegerContent({}), DecodeError);
}

TEST(EmberBer, TagsAndLengths)
{
  // Tag numbers up to 30 fit in one byte together with the class and constructed bits. From 31 up,
  // the low bits hold the escape value 1F and base-128 digits follow. For example, ContextTag(200)
  // gives BF, then 200 = 1×128 + 72, written as 81 48.
  const struct {
    Tag T;
    const char* Hex;
  } tags[] = {
    {ApplicationTag(0), "60"},
    {ApplicationTag(11), "6B"},
    {ContextTag(5), "A5"},
    {UniversalTag(universal::Set, true), "31"},
    {ApplicationTag(31), "7F 1F"},
    {ContextTag(200), "BF 81 48"},
    {Tag{TagClass::Private, false, 0x12345}, "DF 84 C6 45"},
  };
  for (const auto& t : tags) {
    std::vector<uint8_t> out;
    AppendTag(out, t.T);
    EXPECT_EQ(ToHex(out), t.Hex);
    // The zero length completes a header, so ReadHeader can parse the tag back.
    out.push_back(0x00);  // length 0
    // 4 is the reader's nesting limit, more than a lone header needs.
    Reader r(out, 4);
    EXPECT_EQ(r.ReadHeader().TagValue, t.T) << t.Hex;
  }
  // Lengths up to 127 take one byte. Longer ones start with 0x80 plus the count of length bytes
  // that follow. For example, 70000 = 0x011170 becomes 83 01 11 70.
  const std::pair<size_t, const char*> lengths[] = {
    {0, "00"}, {127, "7F"}, {128, "81 80"}, {255, "81 FF"}, {256, "82 01 00"}, {70000, "83 01 11 70"}};
  for (const auto& [length, hex] : lengths) {
    std::vector<uint8_t> out;
    AppendLength(out, length);
    EXPECT_EQ(ToHex(out), hex);
  }
}

// Each Open is closed by a Close, and the length is written when the container closes. The
// 130-byte string gets the header 0C 81 82 (133 bytes in all), [1] adds A1 81 85 (136 bytes), [0]
// with its integer takes 5, and 136 + 5 = 141 = 0x8D, which needs the long form 81 8D.
TEST(EmberBer, WriterNestsWithDefiniteLengths)
{
  Writer w;
  w.Open(ApplicationTag(1));
  w.Open(ContextTag(0));
  w.WriteInteger(5);
  w.Close();
  w.Open(ContextTag(1));
  w.WriteUtf8(std::string(130, 'x'));
  w.Close();
  w.Close();
  const auto bytes = w.TakeBytes();
  // Only the first 12 bytes are compared; everything after them is the repeated 'x'.
  EXPECT_EQ(ToHex(std::span(bytes).first(12)), "61 81 8D A0 03 02 01 05 A1 81 85 0C");
  // The outer three-byte header plus its 0x8D content bytes is the whole output.
  EXPECT_EQ(bytes.size(), 3u + 0x8Du);
  // With every container closed, one more Close has nothing to close and must throw.
  EXPECT_THROW(w.Close(), std::logic_error);
}

TEST(EmberBer, ReaderWalksDefiniteAndIndefiniteContainers)
{
  // [APPLICATION 1] indefinite { [0] { INTEGER 5 } [1] definite { UTF8 "ab" } } and a trailing NULL.
  const auto bytes = Hex("61 80 A0 80 02 01 05 00 00 A1 04 0C 02 61 62 00 00 05 00");
  // 8 is the nesting limit, deep enough for this three-level value.
  Reader r(bytes, 8);
  const Header outer = r.ReadHeader();
  EXPECT_TRUE(outer.Indefinite);
  // Enter gives a Container that Next checks for another child. On an indefinite container, Next
  // returns false once it meets end-of-contents and moves past it, which is why the NULL can be
  // read after the last Next(c).
  Container c = r.Enter(outer);
  ASSERT_TRUE(r.Next(c));
  const Header first = r.ReadHeader();
  EXPECT_EQ(first.TagValue, ContextTag(0));
  Container fc = r.Enter(first);
  ASSERT_TRUE(r.Next(fc));
  EXPECT_EQ(r.ReadInteger(r.ReadHeader()), 5);
  EXPECT_FALSE(r.Next(fc));
  ASSERT_TRUE(r.Next(c));
  const Header second = r.ReadHeader();
  Container sc = r.Enter(second);
  ASSERT_TRUE(r.Next(sc));
  EXPECT_EQ(r.ReadUtf8(r.ReadHeader()), "ab");
  EXPECT_FALSE(r.Next(sc));
  EXPECT_FALSE(r.Next(c));
  EXPECT_EQ(r.ReadHeader().TagValue, UniversalTag(universal::Null));
  EXPECT_TRUE(r.AtEnd());

  // Skipping the whole indefinite value lands on the NULL as well.
  Reader s(bytes, 8);
  // Skip on an indefinite header walks to its matching end-of-contents, including the nested ones,
  // and stops just before the NULL.
  s.Skip(s.ReadHeader());
  EXPECT_EQ(s.ReadHeader().TagValue, UniversalTag(universal::Null));
}

TEST(EmberBer, ReaderRejectsMalformedInput)
{
  const char* bad[] = {
    "61 05 A0 03 02 01",        // length beyond the buffer
    "61 80 A0 03 02 01 05",     // indefinite without end-of-contents
    "02 80 01 00 00",           // indefinite primitive
    "61 89 01 02 03 04 05 06 07 08 09",  // length field of nine bytes
    "7F FF FF FF FF 7F 00",     // tag number beyond 32 bits
    "61 03 00 00 00",           // end-of-contents inside a definite value
    "61 02 A0 05",              // child longer than its parent
  };
  for (const char* hex : bad) {
    const auto bytes = Hex(hex);
    Reader r(bytes, 8);
    // Reading and skipping a second header reaches faults inside the first child as well as in the
    // outer value. Either step may be the one that throws.
    EXPECT_THROW(r.Skip(r.ReadHeader()); r.Skip(r.ReadHeader()), DecodeError) << hex;
  }
}

TEST(EmberBer, ReaderLimitsNesting)
{
  // 100 nested indefinite [0] containers, then their 100 end-of-contents markers. A limit of 50
  // must throw, and a limit of exactly 100 must succeed.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 100; ++i) {
    deep.push_back(0xA0);
    deep.push_back(0x80);
  }
  for (int i = 0; i < 100; ++i) {
    deep.push_back(0x00);
    deep.push_back(0x00);
  }
  Reader shallow(deep, 50);
  EXPECT_THROW(shallow.Skip(shallow.ReadHeader()), DecodeError);
  Reader enough(deep, 100);
  EXPECT_NO_THROW(enough.Skip(enough.ReadHeader()));
}

TEST(EmberBer, RelativeOid)
{
  // Each number is written in base 128, with the high bit set on every byte but the last. 300 =
  // 2×128 + 44 gives 82 2C, and 2147483647 needs five bytes: 87 FF FF FF 7F. The second argument
  // of DecodeRelativeOidContent caps how many numbers are accepted.
  const int32_t path[] = {1, 2, 300, 0, 2147483647};
  const auto content = EncodeRelativeOidContent(path);
  EXPECT_EQ(ToHex(content), "01 02 82 2C 00 87 FF FF FF 7F");
  EXPECT_EQ(DecodeRelativeOidContent(content, 8), std::vector<int32_t>(std::begin(path), std::end(path)));
  EXPECT_THROW(DecodeRelativeOidContent(content, 4), DecodeError);           // too many numbers
  EXPECT_THROW(DecodeRelativeOidContent(Hex("01 82"), 8), DecodeError);      // cut in a number
  EXPECT_THROW(DecodeRelativeOidContent(Hex("88 80 80 80 00"), 8), DecodeError);  // beyond Integer32
  // Empty content is a valid, empty path, not an error.
  EXPECT_TRUE(DecodeRelativeOidContent({}, 8).empty());
}

TEST(EmberBer, Utf8InvalidSequencesAreReplaced)
{
  // An invalid byte is replaced on its own by U+FFFD (EF BF BD), so C0 AF gives two replacements.
  // A truncated but valid prefix such as E2 82 is replaced once as a whole.
  const std::pair<const char*, std::string> table[] = {
    {"61 62 63", "abc"},
    {"C3 A9", "\xC3\xA9"},
    {"F0 9F 8E 9A", "\xF0\x9F\x8E\x9A"},
    {"61 FF 62", "a\xEF\xBF\xBD" "b"},
    {"C0 AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/": two bytes that start nothing
    {"ED A0 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    {"E2 82", "\xEF\xBF\xBD"},            // cut short: one maximal subpart
    {"F4 90 80 80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& [hex, expected] : table)
    EXPECT_EQ(DecodeUtf8Content(Hex(hex)), expected) << hex;
}

}  // namespace
