#pragma once
// The property part of LWCP messages: what follows a message's command and
// object, a list of "key" or "key=value" properties separated by commas or
// blanks, whose values are numbers, names, quoted strings or bracketed lists:
//
//   server_id="VX Engine", lwcp_version=1, zone=EU, line_list=[[IDLE,IDLE,"",NULL,NULL,0,0,NULL,NONE]]
//
// Pure text in, values or an exception out: no sockets, no threads. The
// Boolean values are the names TRUE and FALSE, a missing text is the name NULL.
//
// Strings are written with every quote character escaped as \" and a run of
// backslashes doubled where it stands before a quote character or at the end
// of the text, so no text can close its string early for a reader that knows
// the \\ escape or for this module's reader; texts without backslashes come
// back unchanged through Parse.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Scoped: other protocol modules have token types of the same names.
enum class TLWCPTokenType { ttNumber, ttName, ttString, ttBracketOpen, ttBracketClose, ttComma, ttEqual, ttWhitespace, ttEOF };

struct TLWCPToken {
  TLWCPTokenType TokenType = TLWCPTokenType::ttEOF;
  std::string Value;  // the token's text; empty for punctuation and the end
  friend bool operator==(const TLWCPToken&, const TLWCPToken&) = default;
};

enum class TLWCPValueType : uint8_t { vtNull, vtNumber, vtString, vtName, vtList };

class TLWCPValueTypeSet {
public:
  constexpr TLWCPValueTypeSet() = default;
  constexpr TLWCPValueTypeSet(std::initializer_list<TLWCPValueType> iTypes)
  {
    for (TLWCPValueType type : iTypes) fBits |= Bit(type);
  }
  constexpr bool Contains(TLWCPValueType iType) const { return (fBits & Bit(iType)) != 0; }

private:
  static constexpr uint8_t Bit(TLWCPValueType iType) { return static_cast<uint8_t>(1u << static_cast<unsigned>(iType)); }
  uint8_t fBits = 0;
};

// Every error Parse raises.
class ELWCPError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A lexical error: "Unterminated string" or "Syntax error (1)".
class ELWCPParseError : public ELWCPError {
public:
  using ELWCPError::ELWCPError;
};

// A grammar error: "Syntax error", or "Nesting too deep" for lists nested
// deeper than cLWCPMaxNesting.
class ELWCPSyntaxError : public ELWCPError {
public:
  using ELWCPError::ELWCPError;
};

// A number that does not fit 32 bits: "'<digits>' is not a valid integer value".
class ELWCPConvertError : public ELWCPError {
public:
  using ELWCPError::ELWCPError;
};

// Deepest list nesting Parse accepts. The parser descends once per "[", so
// a peer's line of brackets must not decide how deep the stack grows.
inline constexpr int cLWCPMaxNesting = 32;

// A tagged value; only the field of its type matters.
struct TLWCPValue {
  TLWCPValueType ValueType = TLWCPValueType::vtNull;
  int32_t valNumber = 0;
  std::string valName;
  std::string valString;
  std::vector<TLWCPValue> valList;

  TLWCPValue() = default;
  // Implicit on purpose, so property lists read as they are sent: a number,
  // a text (a string value, never a name), a Boolean (the name TRUE or
  // FALSE), nullptr (the null value).
  TLWCPValue(int32_t iValue);
  TLWCPValue(std::string iValue);
  TLWCPValue(const char* iValue);
  TLWCPValue(bool iValue);
  TLWCPValue(std::nullptr_t);

  static TLWCPValue NewNull();
  static TLWCPValue NewNumber(int32_t iValue);
  static TLWCPValue NewName(std::string iValue);
  static TLWCPValue NewString(std::string iValue);
  static TLWCPValue NewList(std::vector<TLWCPValue> iValue);
  static TLWCPValue NewBoolean(bool iValue);

  // Null: empty; number: decimal; string: quoted and escaped (see the top);
  // name: its text; list: "[" items joined by "," "]".
  std::string Serialize() const;
  // Null, number, string (also for a name) or an array of the items.
  IPersistentStoragePtr ToPersistentStorage() const;

  // valNumber for a number, else 0; valString for a string, else empty.
  int32_t AsNumber() const;
  std::string AsString() const;
  // A list with at least as many items as iTypes has sets, item k's type in
  // set k; later items are not examined.
  bool HasListTypes(std::span<const TLWCPValueTypeSet> iTypes) const;
  bool HasListTypes(std::initializer_list<TLWCPValueTypeSet> iTypes) const
  {
    return HasListTypes(std::span<const TLWCPValueTypeSet>(iTypes.begin(), iTypes.size()));
  }

  friend bool operator==(const TLWCPValue&, const TLWCPValue&) = default;
};

struct TLWCPProperty {
  std::string Key;
  TLWCPValue Value;  // null when written without "="

  // The key alone for a null value, else "key=value".
  std::string Serialize() const;
  friend bool operator==(const TLWCPProperty&, const TLWCPProperty&) = default;
};

// The tokens of the whole text, ending with one ttEOF; raises ELWCPParseError.
std::vector<TLWCPToken> TokenizeLWCP(std::string_view iInput);

struct TLWCPPropertyList {
  std::vector<TLWCPProperty> Items;  // message order; keys may repeat

  TLWCPPropertyList() = default;
  TLWCPPropertyList(std::vector<TLWCPProperty> iItems) : Items(std::move(iItems)) {}

  static TLWCPPropertyList New() { return {}; }
  static TLWCPPropertyList FromArray(std::vector<TLWCPProperty> iItems) { return {std::move(iItems)}; }

  // The list read from iInput; raises ELWCPParseError, ELWCPSyntaxError or
  // ELWCPConvertError.
  static TLWCPPropertyList Parse(std::string_view iInput);

  // Appends a property; chainable.
  TLWCPPropertyList& Add(std::string iKey, TLWCPValue iValue) &;
  TLWCPPropertyList Add(std::string iKey, TLWCPValue iValue) &&;

  // The first property of key iKey (case matters). The typed forms succeed
  // only when that first property has the type, else give false with a zero,
  // empty or empty-list result.
  bool TryFindValue(std::string_view iKey, TLWCPValue& oValue) const;
  bool TryFindNumber(std::string_view iKey, int32_t& oValue) const;
  bool TryFindName(std::string_view iKey, std::string& oValue) const;
  bool TryFindString(std::string_view iKey, std::string& oValue) const;
  bool TryFindList(std::string_view iKey, std::vector<TLWCPValue>& oValue) const;
  // A string gives its text, the name NULL empty text; otherwise false.
  bool TryFindStringOrNull(std::string_view iKey, std::string& oValue) const;

  // The properties' texts joined by ", ".
  std::string Serialize() const;
  // One member per property in order; a repeated key keeps its first
  // position and takes the last value.
  IPersistentObjectPtr ToPersistentObject() const;

  friend bool operator==(const TLWCPPropertyList&, const TLWCPPropertyList&) = default;
};

// iText as a quoted LWCP string (see the top).
std::string LWCPQuoteString(std::string_view iText);
