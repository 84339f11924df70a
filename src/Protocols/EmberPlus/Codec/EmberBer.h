// BER (X.690) encoding as Ember+ uses it: definite lengths on output, definite
// and indefinite lengths on input, REAL in the Ember+ mantissa convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace emberplus::ber {

// Malformed or over-limit input; the message being decoded is abandoned.
class DecodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TagClass : uint8_t { Universal = 0x00, Application = 0x40, Context = 0x80, Private = 0xC0 };

struct Tag {
  TagClass Class = TagClass::Universal;
  bool Constructed = false;
  uint32_t Number = 0;

  friend bool operator==(const Tag&, const Tag&) = default;
};

namespace universal {
constexpr uint32_t Boolean = 1;
constexpr uint32_t Integer = 2;
constexpr uint32_t OctetString = 4;
constexpr uint32_t Null = 5;
constexpr uint32_t Real = 9;
constexpr uint32_t Enumerated = 10;
constexpr uint32_t UTF8String = 12;
constexpr uint32_t RelativeOid = 13;
constexpr uint32_t Sequence = 16;
constexpr uint32_t Set = 17;
}  // namespace universal

constexpr Tag UniversalTag(uint32_t n, bool constructed = false) { return {TagClass::Universal, constructed, n}; }
constexpr Tag ApplicationTag(uint32_t n) { return {TagClass::Application, true, n}; }
constexpr Tag ContextTag(uint32_t n) { return {TagClass::Context, true, n}; }

// Content encoders/decoders (the value bytes only, without tag and length).
void AppendTag(std::vector<uint8_t>& out, const Tag& tag);
void AppendLength(std::vector<uint8_t>& out, size_t length);
std::vector<uint8_t> EncodeIntegerContent(int64_t value);
std::vector<uint8_t> EncodeRealContent(double value);
std::vector<uint8_t> EncodeRelativeOidContent(std::span<const int32_t> numbers);

int64_t DecodeIntegerContent(std::span<const uint8_t> content);
double DecodeRealContent(std::span<const uint8_t> content);
// Sub-identifiers must fit a signed 32-bit element number.
std::vector<int32_t> DecodeRelativeOidContent(std::span<const uint8_t> content, size_t maxCount);
// Invalid UTF-8 becomes U+FFFD (Utf8Sanitize).
std::string DecodeUtf8Content(std::span<const uint8_t> content);

// One tag-length header as read from the input.
struct Header {
  Tag TagValue;
  bool Indefinite = false;
  size_t Length = 0;        // content length when definite
  size_t ContentStart = 0;  // offset of the first content byte
};

// A constructed value being walked; see Reader::Enter / Reader::Next.
struct Container {
  size_t End = 0;  // definite: offset after the content
  bool Indefinite = false;
};

// Cursor over one complete BER buffer. Every read checks bounds and throws
// DecodeError; nesting deeper than maxDepth throws as well.
class Reader {
public:
  Reader(std::span<const uint8_t> data, size_t maxDepth);

  bool AtEnd() const { return fPos >= fData.size(); }
  Header ReadHeader();
  // Starts walking the children of a constructed header.
  Container Enter(const Header& header);
  // True when another child follows; false at the end of the container (its
  // end-of-contents marker is consumed and the depth restored).
  bool Next(Container& container);
  // Skips the content of a header already read (nested indefinite forms too).
  void Skip(const Header& header);

  std::span<const uint8_t> PrimitiveContent(const Header& header);
  int64_t ReadInteger(const Header& header);
  bool ReadBoolean(const Header& header);
  double ReadReal(const Header& header);
  std::string ReadUtf8(const Header& header);
  std::vector<uint8_t> ReadOctets(const Header& header);
  std::vector<int32_t> ReadRelativeOid(const Header& header, size_t maxCount);

private:
  std::span<const uint8_t> fData;
  size_t fPos = 0;
  size_t fDepth = 0;
  size_t fMaxDepth;
  std::vector<size_t> fEnds;  // definite end offsets of the open containers
};

// Builds BER with definite lengths; constructed values are opened and closed.
class Writer {
public:
  void Open(const Tag& tag);
  void Close();
  void WritePrimitive(const Tag& tag, std::span<const uint8_t> content);
  void WriteInteger(int64_t value);
  void WriteEnumerated(int64_t value);
  void WriteBoolean(bool value);
  void WriteReal(double value);
  void WriteUtf8(std::string_view text);
  void WriteOctets(std::span<const uint8_t> bytes);
  void WriteNull();
  void WriteRelativeOid(std::span<const int32_t> numbers);

  size_t OpenCount() const { return fOpen.size(); }
  const std::vector<uint8_t>& Bytes() const { return fBuffer; }
  std::vector<uint8_t> TakeBytes();

private:
  struct OpenValue {
    size_t Start;
    Tag TagValue;
  };
  std::vector<uint8_t> fBuffer;
  std::vector<OpenValue> fOpen;
};

}  // namespace emberplus::ber
