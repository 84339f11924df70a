/*
 * Encodes and decodes BER for Ember+. Free functions handle the content of INTEGER, REAL,
 * RELATIVE-OID and UTF8String. Reader walks a byte span: ReadHeader, then either Enter followed by
 * Next in a loop for a constructed value, or one Read* call or Skip for a single value. It keeps a
 * stack of container ends (fEnds) and a depth count that Enter pushes and Next pops. Writer
 * appends to one buffer; Open notes where a constructed value starts, and Close inserts its tag
 * and length there once the content length is known.
 */
#include "Protocols/EmberPlus/Codec/EmberBer.h"

#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace emberplus::ber {

namespace {

// Caps the count of length bytes in a long-form length.
constexpr size_t kMaxLengthBytes = 8;

// The number of significant bits: BitLength(0) = 0, BitLength(5) = 3.
int BitLength(uint64_t v) { return 64 - std::countl_zero(v); }

// Base-128 digits, most significant first, bit 8 set on all but the last
// (high tag numbers and RELATIVE-OID sub-identifiers).
void AppendBase128(std::vector<uint8_t>& out, uint32_t v)
{
  // Five 7-bit groups cover all 32 bits. The groups are collected low first and written high
  // first: 300 gives groups 0x2C and 0x02 and is written as 0x82 0x2C.
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 0) {
    --n;
    out.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0x00)));
  }
}

}  // namespace

// ---------------------------------------------------------------- encoding

void AppendTag(std::vector<uint8_t>& out, const Tag& tag)
{
  const auto first = static_cast<uint8_t>(static_cast<uint8_t>(tag.Class) | (tag.Constructed ? 0x20 : 0x00));
  // Numbers 0..30 fit in the low five bits of the first byte. From 31 up, the low bits are set to
  // 0x1F and base-128 bytes follow: 31 is written as first|0x1F followed by 0x1F.
  if (tag.Number < 31) {
    out.push_back(static_cast<uint8_t>(first | tag.Number));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | 0x1F));
  AppendBase128(out, tag.Number);
}

void AppendLength(std::vector<uint8_t>& out, size_t length)
{
  // Short form below 128. From 128 up, the byte 0x80|count comes first, then the length
  // big-endian: 300 gives 0x82 0x01 0x2C.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t bytes[sizeof(size_t)];
  int n = 0;
  while (length != 0) {
    bytes[n++] = static_cast<uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0)
    out.push_back(bytes[--n]);
}

std::vector<uint8_t> EncodeIntegerContent(int64_t value)
{
  // Shortest two's complement form: drop leading bytes that only repeat the sign.
  std::vector<uint8_t> out;
  // Examples: 0 → 00, 127 → 7F, 128 → 00 80, -1 → FF, -129 → FF 7F.
  int n = 8;
  const auto u = static_cast<uint64_t>(value);
  while (n > 1) {
    const auto top = static_cast<uint8_t>(u >> ((n - 1) * 8));
    const auto next = static_cast<uint8_t>(u >> ((n - 2) * 8));
    if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
      --n;
    else
      break;
  }
  for (int i = n - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(u >> (i * 8)));
  return out;
}

std::vector<uint8_t> EncodeRealContent(double value)
{
  // Ember+ writes the IEEE mantissa with its leading one, trailing zero bits
  // removed, and the unbiased binary exponent of that leading one:
  // 1.5 = 1.1b * 2^0 -> exponent 0, mantissa 0b11.
  // Plus zero is the empty content; minus zero has a special form of its own.
  if (value == 0.0)
    return std::signbit(value) ? std::vector<uint8_t>{0x43} : std::vector<uint8_t>{};
  if (std::isnan(value))
    return {0x42};
  if (std::isinf(value))
    return {static_cast<uint8_t>(value > 0 ? 0x40 : 0x41)};

  int binaryExponent = 0;
  // frexp gives value = fraction · 2^e. Scaling by 2^53 yields the 53-bit integer mantissa, and
  // the shift drops its trailing zeros. For 1.5: fraction 0.75 with e = 1, the mantissa becomes 3
  // after the shift, and the exponent e−1 is 0.
  const double fraction = std::frexp(std::fabs(value), &binaryExponent);  // [0.5, 1)
  auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  mantissa >>= std::countr_zero(mantissa);
  const int64_t exponent = binaryExponent - 1;

  const auto exponentBytes = EncodeIntegerContent(exponent);
  std::vector<uint8_t> out;
  // Bit 0x80 marks the binary form and 0x40 the sign; the low two bits hold the count of exponent
  // bytes minus one. The finite exponents of a double need at most two bytes.
  out.push_back(static_cast<uint8_t>(0x80 | (value < 0 ? 0x40 : 0x00) | (exponentBytes.size() - 1)));
  out.insert(out.end(), exponentBytes.begin(), exponentBytes.end());
  // The mantissa follows in the fewest big-endian bytes, so 1.5 becomes 80 00 03.
  const int mantissaBytes = (BitLength(mantissa) + 7) / 8;
  for (int i = mantissaBytes - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(mantissa >> (i * 8)));
  return out;
}

std::vector<uint8_t> EncodeRelativeOidContent(std::span<const int32_t> numbers)
{
  std::vector<uint8_t> out;
  // Each sub-identifier is written base-128: {1, 300} gives 01 82 2C.
  for (const int32_t number : numbers)
    AppendBase128(out, static_cast<uint32_t>(number));
  return out;
}

// ---------------------------------------------------------------- decoding

int64_t DecodeIntegerContent(std::span<const uint8_t> content)
{
  if (content.empty())
    throw DecodeError("INTEGER without content");
  // Leading bytes that only extend the sign may exceed eight bytes.
  size_t start = 0;
  // Only redundant sign bytes may be dropped to get within 8 bytes; any other excess throws.
  while (content.size() - start > 8) {
    const uint8_t b = content[start];
    const uint8_t next = content[start + 1];
    if ((b == 0x00 && (next & 0x80) == 0) || (b == 0xFF && (next & 0x80) != 0))
      ++start;
    else
      throw DecodeError("INTEGER wider than 64 bits");
  }
  // v starts with all bits set when the first byte is negative, so FF 7F sign-extends to -129.
  uint64_t v = (content[start] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = start; i < content.size(); ++i)
    v = (v << 8) | content[i];
  return static_cast<int64_t>(v);
}

double DecodeRealContent(std::span<const uint8_t> content)
{
  // Empty content is +0, the form the encoder writes for it.
  if (content.empty())
    return 0.0;
  const uint8_t preamble = content[0];
  // Without bit 0x80 the value must be one of the four one-byte specials; any other form throws.
  if ((preamble & 0x80) == 0) {
    if ((preamble & 0xC0) == 0x40 && content.size() == 1) {
      switch (preamble) {
        case 0x40: return std::numeric_limits<double>::infinity();
        case 0x41: return -std::numeric_limits<double>::infinity();
        case 0x42: return std::numeric_limits<double>::quiet_NaN();
        case 0x43: return -0.0;
        default: break;
      }
    }
    throw DecodeError("unsupported REAL form");
  }
  if (((preamble >> 4) & 0x03) != 0)
    throw DecodeError("REAL base other than 2");

  size_t pos = 1;
  // Low bits 0..2 mean 1..3 exponent bytes. Value 3 means the next byte holds the count.
  size_t exponentLength = (preamble & 0x03) + 1;
  if (exponentLength == 4) {
    if (content.size() < 2)
      throw DecodeError("REAL exponent length missing");
    exponentLength = content[1];
    pos = 2;
  }
  if (exponentLength == 0 || exponentLength > 8 || content.size() - pos < exponentLength)
    throw DecodeError("REAL exponent malformed");
  const int64_t exponent = DecodeIntegerContent(content.subspan(pos, exponentLength));
  pos += exponentLength;

  uint64_t mantissa = 0;
  for (; pos < content.size(); ++pos) {
    // Checked before each shift, so no set bit is pushed out of the 64-bit mantissa.
    if (mantissa >> 56)
      throw DecodeError("REAL mantissa wider than 64 bits");
    mantissa = (mantissa << 8) | content[pos];
  }
  const bool negative = (preamble & 0x40) != 0;
  if (mantissa == 0)
    return negative ? -0.0 : 0.0;

  // The mantissa's top set bit is the leading one of 1.xxx; see the encoder.
  const int64_t scale = exponent - (BitLength(mantissa) - 1);
  const int clamped = static_cast<int>(std::clamp<int64_t>(scale, -100000, 100000));
  const double magnitude = std::ldexp(static_cast<double>(mantissa), clamped);
  return negative ? -magnitude : magnitude;
}

std::vector<int32_t> DecodeRelativeOidContent(std::span<const uint8_t> content, size_t maxCount)
{
  std::vector<int32_t> out;
  uint64_t v = 0;
  bool inNumber = false;
  // Every byte adds 7 bits, and a byte without bit 0x80 ends a number. The range check runs on
  // every byte, so no sub-identifier passes int32 max. Empty content gives an empty vector.
  for (const uint8_t b : content) {
    v = (v << 7) | (b & 0x7F);
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      throw DecodeError("RELATIVE-OID number out of range");
    inNumber = true;
    if ((b & 0x80) == 0) {
      if (out.size() >= maxCount)
        throw DecodeError("path too long");
      out.push_back(static_cast<int32_t>(v));
      v = 0;
      inNumber = false;
    }
  }
  if (inNumber)
    throw DecodeError("RELATIVE-OID truncated");
  return out;
}

std::string DecodeUtf8Content(std::span<const uint8_t> content)
{
  return Utf8Sanitize(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// ---------------------------------------------------------------- Reader

Reader::Reader(std::span<const uint8_t> data, size_t maxDepth) : fData(data), fMaxDepth(maxDepth) {}

Header Reader::ReadHeader()
{
  // A header may not reach past the innermost open container, or past the data when none is open.
  const size_t end = fEnds.empty() ? fData.size() : fEnds.back();
  auto next = [&]() -> uint8_t {
    if (fPos >= end)
      throw DecodeError("truncated BER header");
    return fData[fPos++];
  };

  Header h;
  const uint8_t first = next();
  // The class sits in the top two bits and the constructed flag in 0x20. A low five bits of 0x1F
  // means the number continues in base-128 bytes.
  h.TagValue.Class = static_cast<TagClass>(first & 0xC0);
  h.TagValue.Constructed = (first & 0x20) != 0;
  h.TagValue.Number = first & 0x1F;
  if (h.TagValue.Number == 0x1F) {
    uint64_t number = 0;
    uint8_t b = 0;
    do {
      b = next();
      number = (number << 7) | (b & 0x7F);
      if (number > std::numeric_limits<uint32_t>::max())
        throw DecodeError("tag number too large");
    } while (b & 0x80);
    h.TagValue.Number = static_cast<uint32_t>(number);
  }
  // A zero first byte is the end-of-contents marker, which Next consumes on its own; meeting it
  // here is an error.
  if (first == 0x00)
    throw DecodeError("unexpected end-of-contents");

  const uint8_t lengthByte = next();
  // Length byte 0x80 means an indefinite length, allowed only for a constructed value.
  if (lengthByte == 0x80) {
    if (!h.TagValue.Constructed)
      throw DecodeError("indefinite length on a primitive value");
    h.Indefinite = true;
  } else if (lengthByte & 0x80) {
    const size_t count = lengthByte & 0x7F;
    if (count > kMaxLengthBytes)
      throw DecodeError("length field too long");
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) {
      if (length >> 56)
        throw DecodeError("length too large");
      length = (length << 8) | next();
    }
    h.Length = static_cast<size_t>(length);
  } else {
    h.Length = lengthByte;
  }
  h.ContentStart = fPos;
  // A definite length must fit before the bound: with the bound at 10, content starting at 8 and
  // length 5, this throws.
  if (!h.Indefinite && h.Length > end - fPos)
    throw DecodeError("BER length exceeds its container");
  return h;
}

// An indefinite container takes the outer bound as its end, since only its end-of-contents marker
// will close it.
Container Reader::Enter(const Header& header)
{
  if (!header.TagValue.Constructed)
    throw DecodeError("constructed value expected");
  if (fDepth >= fMaxDepth)
    throw DecodeError("nesting too deep");
  ++fDepth;
  Container c;
  c.Indefinite = header.Indefinite;
  const size_t outer = fEnds.empty() ? fData.size() : fEnds.back();
  c.End = header.Indefinite ? outer : header.ContentStart + header.Length;
  fEnds.push_back(c.End);
  return c;
}

bool Reader::Next(Container& container)
{
  // Returns true while children remain. On false it has consumed the end-of-contents (indefinite)
  // or reached End (definite), and popped the end and the depth. Each Enter therefore needs Next
  // called until it returns false.
  if (container.Indefinite) {
    if (fPos + 2 <= container.End && fData[fPos] == 0x00 && fData[fPos + 1] == 0x00) {
      fPos += 2;
    } else {
      if (fPos >= container.End)
        throw DecodeError("missing end-of-contents");
      return true;
    }
  } else if (fPos < container.End) {
    return true;
  }
  fEnds.pop_back();
  --fDepth;
  return false;
}

void Reader::Skip(const Header& header)
{
  // A definite value is skipped by jumping past it. An indefinite one is walked child by child
  // until its end-of-contents marker.
  if (!header.Indefinite) {
    fPos = header.ContentStart + header.Length;
    return;
  }
  Container c = Enter(header);
  while (Next(c))
    Skip(ReadHeader());
}

std::span<const uint8_t> Reader::PrimitiveContent(const Header& header)
{
  if (header.TagValue.Constructed)
    throw DecodeError("primitive value expected");
  // Moves fPos past the content and returns a view of the content inside the data.
  fPos = header.ContentStart + header.Length;
  return fData.subspan(header.ContentStart, header.Length);
}

int64_t Reader::ReadInteger(const Header& header) { return DecodeIntegerContent(PrimitiveContent(header)); }

bool Reader::ReadBoolean(const Header& header)
{
  const auto content = PrimitiveContent(header);
  if (content.size() != 1)
    throw DecodeError("BOOLEAN of wrong length");
  // Any non-zero byte is true.
  return content[0] != 0;
}

double Reader::ReadReal(const Header& header) { return DecodeRealContent(PrimitiveContent(header)); }

std::string Reader::ReadUtf8(const Header& header) { return DecodeUtf8Content(PrimitiveContent(header)); }

std::vector<uint8_t> Reader::ReadOctets(const Header& header)
{
  const auto content = PrimitiveContent(header);
  return {content.begin(), content.end()};
}

std::vector<int32_t> Reader::ReadRelativeOid(const Header& header, size_t maxCount)
{
  return DecodeRelativeOidContent(PrimitiveContent(header), maxCount);
}

// ---------------------------------------------------------------- Writer

void Writer::Open(const Tag& tag) { fOpen.push_back({fBuffer.size(), tag}); }

// Inner values close first, so the length counted here includes their inserted headers. Inserting
// at Start moves only bytes after it, and every open value still on fOpen starts before it.
void Writer::Close()
{
  if (fOpen.empty())
    throw std::logic_error("BER writer: Close without Open");
  const OpenValue open = fOpen.back();
  fOpen.pop_back();
  std::vector<uint8_t> header;
  AppendTag(header, open.TagValue);
  AppendLength(header, fBuffer.size() - open.Start);
  fBuffer.insert(fBuffer.begin() + static_cast<std::ptrdiff_t>(open.Start), header.begin(), header.end());
}

void Writer::WritePrimitive(const Tag& tag, std::span<const uint8_t> content)
{
  AppendTag(fBuffer, tag);
  AppendLength(fBuffer, content.size());
  fBuffer.insert(fBuffer.end(), content.begin(), content.end());
}

void Writer::WriteInteger(int64_t value) { WritePrimitive(UniversalTag(universal::Integer), EncodeIntegerContent(value)); }

void Writer::WriteEnumerated(int64_t value)
{
  WritePrimitive(UniversalTag(universal::Enumerated), EncodeIntegerContent(value));
}

void Writer::WriteBoolean(bool value)
{
  // True is written as 0xFF.
  const uint8_t b = value ? 0xFF : 0x00;
  WritePrimitive(UniversalTag(universal::Boolean), std::span<const uint8_t>(&b, 1));
}

void Writer::WriteReal(double value) { WritePrimitive(UniversalTag(universal::Real), EncodeRealContent(value)); }

void Writer::WriteUtf8(std::string_view text)
{
  WritePrimitive(UniversalTag(universal::UTF8String),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Writer::WriteOctets(std::span<const uint8_t> bytes) { WritePrimitive(UniversalTag(universal::OctetString), bytes); }

void Writer::WriteNull() { WritePrimitive(UniversalTag(universal::Null), {}); }

void Writer::WriteRelativeOid(std::span<const int32_t> numbers)
{
  WritePrimitive(UniversalTag(universal::RelativeOid), EncodeRelativeOidContent(numbers));
}

std::vector<uint8_t> Writer::TakeBytes()
{
  // Drops any value still open, returns the bytes and leaves the buffer empty for reuse.
  fOpen.clear();
  return std::exchange(fBuffer, {});
}

}  // namespace emberplus::ber
