/*
 * Reads and writes LWCP property lists such as state=IDLE, name="". TokenizeLWCP turns the whole
 * text into tokens ending with ttEOF, and TTokenQueue hands them to a recursive descent parser
 * (ReadPropertyList, ReadProperty, ReadValue, ReadList) that fills TLWCPPropertyList::Items. A
 * TLWCPValue holds a number, string, name or list, chosen by ValueType. Serialize writes a value
 * back as LWCP text, while ToPersistentStorage maps it into the storage tree. Lookups by key take
 * the first property with that key.
 */
#include "Protocols/TelosVX/LWCPParser.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <charconv>
#include <cstddef>

namespace {

const char* const cUnterminatedString = "Unterminated string";
const char* const cLexicalError = "Syntax error (1)";
const char* const cSyntaxError = "Syntax error";
const char* const cNestingTooDeep = "Nesting too deep";

using TT = TLWCPTokenType;
using VT = TLWCPValueType;

// ASCII letters only, so any other byte outside quotes is a lexical error.
bool IsLetter(char iChar) { return (iChar >= 'A' && iChar <= 'Z') || (iChar >= 'a' && iChar <= 'z'); }
bool IsDigit(char iChar) { return iChar >= '0' && iChar <= '9'; }
bool IsNameStart(char iChar) { return iChar == '$' || iChar == '_' || IsLetter(iChar); }
bool IsNameChar(char iChar) { return IsNameStart(iChar) || IsDigit(iChar); }

// Reads the tokens front to back; the final ttEOF stays in place.
class TTokenQueue {
public:
  // Take never moves past the last token, so reading beyond the end keeps returning ttEOF; the
  // vector must not be empty, which TokenizeLWCP's closing ttEOF ensures.
  explicit TTokenQueue(std::vector<TLWCPToken> iTokens) : fTokens(std::move(iTokens)) {}
  const TLWCPToken& Look() const { return fTokens[fNext]; }
  TLWCPToken Take()
  {
    TLWCPToken token = fTokens[fNext];
    if (fNext + 1 < fTokens.size()) ++fNext;
    return token;
  }

private:
  std::vector<TLWCPToken> fTokens;
  size_t fNext = 0;
};

int32_t NumberFromDigits(const std::string& iDigits)
{
  int32_t value = 0;
  // The token holds only digits, so no sign appears. A value past int32_t, such as "2147483648",
  // makes from_chars report out of range, and the text is rejected.
  const auto [end, error] = std::from_chars(iDigits.data(), iDigits.data() + iDigits.size(), value);
  if (error != std::errc() || end != iDigits.data() + iDigits.size())
    throw ELWCPConvertError(fmt::sprintf("'%s' is not a valid integer value", iDigits));
  return value;
}

TLWCPValue ReadValue(TTokenQueue& ioTokens, int iDepth);

// After "[".
TLWCPValue ReadList(TTokenQueue& ioTokens, int iDepth)
{
  // Each "[" raises the depth by one from the property's 0, so a top-level list has depth 1. With
  // cLWCPMaxNesting at N, N nested lists pass and the next one fails.
  if (iDepth > cLWCPMaxNesting) throw ELWCPSyntaxError(cNestingTooDeep);
  std::vector<TLWCPValue> items;
  if (ioTokens.Look().TokenType == TT::ttBracketClose) {
    ioTokens.Take();
    return TLWCPValue::NewList(std::move(items));
  }
  items.push_back(ReadValue(ioTokens, iDepth));
  for (;;) {
    // After each item only "]" or "," may follow: "[1,]" fails in ReadValue on "]", and "[1" fails
    // here on ttEOF.
    switch (ioTokens.Take().TokenType) {
      case TT::ttBracketClose: return TLWCPValue::NewList(std::move(items));
      case TT::ttComma: items.push_back(ReadValue(ioTokens, iDepth)); break;
      default: throw ELWCPSyntaxError(cSyntaxError);
    }
  }
}

TLWCPValue ReadValue(TTokenQueue& ioTokens, int iDepth)
{
  TLWCPToken token = ioTokens.Take();
  switch (token.TokenType) {
    case TT::ttNumber: return TLWCPValue::NewNumber(NumberFromDigits(token.Value));
    case TT::ttName: return TLWCPValue::NewName(std::move(token.Value));
    case TT::ttString: return TLWCPValue::NewString(std::move(token.Value));
    case TT::ttBracketOpen: return ReadList(ioTokens, iDepth + 1);
    // ttEOF lands here too, so "key=" at the end of the line is a syntax error.
    default: throw ELWCPSyntaxError(cSyntaxError);
  }
}

TLWCPProperty ReadProperty(TTokenQueue& ioTokens)
{
  TLWCPToken key = ioTokens.Take();
  if (key.TokenType != TT::ttName) throw ELWCPSyntaxError(cSyntaxError);
  TLWCPProperty property{std::move(key.Value), {}};
  // A key without "=" keeps a null value as a flag property; TLWCPProperty::Serialize writes it
  // back as the bare key.
  if (ioTokens.Look().TokenType == TT::ttEqual) {
    ioTokens.Take();
    property.Value = ReadValue(ioTokens, 0);
  }
  return property;
}

// A property list; a comma may end it. Iterative, so a long list does not
// deepen the stack.
void ReadPropertyList(TTokenQueue& ioTokens, std::vector<TLWCPProperty>& ioItems)
{
  // Properties follow each other after blanks or after a comma. A comma returns to the outer loop,
  // which accepts ttEOF, so one trailing comma is allowed while a leading comma or ",," is not.
  // Example: "a=1 b, c=[2]," gives a, b and c; empty text gives no properties.
  for (;;) {
    const TT first = ioTokens.Look().TokenType;
    if (first == TT::ttEOF) return;
    if (first != TT::ttName) throw ELWCPSyntaxError(cSyntaxError);
    for (;;) {
      ioItems.push_back(ReadProperty(ioTokens));
      const TT next = ioTokens.Look().TokenType;
      if (next == TT::ttName) continue;
      if (next == TT::ttEOF) return;
      if (next != TT::ttComma) throw ELWCPSyntaxError(cSyntaxError);
      ioTokens.Take();
      break;
    }
  }
}

// The member pointer picks the field matching iType; a missing key or another type resets oValue
// to T{} and returns false.
template <class T>
bool FindTyped(const TLWCPPropertyList& iList, std::string_view iKey, VT iType, T TLWCPValue::*iField, T& oValue)
{
  TLWCPValue value;
  if (iList.TryFindValue(iKey, value) && value.ValueType == iType) {
    oValue = std::move(value.*iField);
    return true;
  }
  oValue = T{};
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// TLWCPValue

TLWCPValue::TLWCPValue(int32_t iValue) : ValueType(VT::vtNumber), valNumber(iValue) {}
TLWCPValue::TLWCPValue(std::string iValue) : ValueType(VT::vtString), valString(std::move(iValue)) {}
// Without this overload, a string literal would choose the bool constructor, because pointer to
// bool is a standard conversion and std::string a user-defined one.
TLWCPValue::TLWCPValue(const char* iValue) : TLWCPValue(std::string(iValue)) {}
// Booleans are kept as the names TRUE and FALSE, so they serialize bare and read back as names.
TLWCPValue::TLWCPValue(bool iValue) : ValueType(VT::vtName), valName(iValue ? "TRUE" : "FALSE") {}
TLWCPValue::TLWCPValue(std::nullptr_t) {}

TLWCPValue TLWCPValue::NewNull() { return {}; }
TLWCPValue TLWCPValue::NewNumber(int32_t iValue) { return TLWCPValue(iValue); }
TLWCPValue TLWCPValue::NewString(std::string iValue) { return TLWCPValue(std::move(iValue)); }
TLWCPValue TLWCPValue::NewBoolean(bool iValue) { return TLWCPValue(iValue); }

TLWCPValue TLWCPValue::NewName(std::string iValue)
{
  TLWCPValue value;
  value.ValueType = VT::vtName;
  value.valName = std::move(iValue);
  return value;
}

TLWCPValue TLWCPValue::NewList(std::vector<TLWCPValue> iValue)
{
  TLWCPValue value;
  value.ValueType = VT::vtList;
  value.valList = std::move(iValue);
  return value;
}

std::string TLWCPValue::Serialize() const
{
  switch (ValueType) {
    case VT::vtNull: return {};
    case VT::vtNumber: return std::to_string(valNumber);
    case VT::vtString: return LWCPQuoteString(valString);
    case VT::vtName: return valName;
    case VT::vtList: {
      // Items are joined by "," with no blank; for example, a list of 1 and the string a gives
      // [1,"a"].
      std::string text = "[";
      for (size_t i = 0; i < valList.size(); ++i) {
        if (i > 0) text += ',';
        text += valList[i].Serialize();
      }
      return text + "]";
    }
  }
  return {};
}

IPersistentStoragePtr TLWCPValue::ToPersistentStorage() const
{
  switch (ValueType) {
    case VT::vtNull: return NewPersistentNull();
    case VT::vtNumber: return NewPersistentNumber(valNumber);
    case VT::vtString: return NewPersistentString(valString);
    // Names become storage strings, so TRUE arrives as the string "TRUE", not as a boolean.
    case VT::vtName: return NewPersistentString(valName);
    case VT::vtList: {
      IPersistentArrayPtr items = NewPersistentArray();
      for (const TLWCPValue& item : valList) items->Add(item.ToPersistentStorage());
      return items;
    }
  }
  return NewPersistentNull();
}

int32_t TLWCPValue::AsNumber() const { return ValueType == VT::vtNumber ? valNumber : 0; }
std::string TLWCPValue::AsString() const { return ValueType == VT::vtString ? valString : std::string(); }

bool TLWCPValue::HasListTypes(std::span<const TLWCPValueTypeSet> iTypes) const
{
  // Only the leading items are checked against iTypes, and extra items are allowed. Example: types
  // {number},{string} accept [1,"a",x] but reject [1] and ["a",1].
  if (ValueType != VT::vtList || valList.size() < iTypes.size()) return false;
  for (size_t k = 0; k < iTypes.size(); ++k)
    if (!iTypes[k].Contains(valList[k].ValueType)) return false;
  return true;
}

std::string LWCPQuoteString(std::string_view iText)
{
  std::string quoted = "\"";
  size_t backslashes = 0;  // the run just read, not yet written
  for (const char c : iText) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += c;
    backslashes = 0;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + '"';
}

// ---------------------------------------------------------------------------
// TLWCPProperty

std::string TLWCPProperty::Serialize() const
{
  // Null gives the bare key, the same form ReadProperty reads as a key without "=".
  if (Value.ValueType == VT::vtNull) return Key;
  return fmt::sprintf("%s=%s", Key, Value.Serialize());
}

// ---------------------------------------------------------------------------
// Tokenizer and parser

std::vector<TLWCPToken> TokenizeLWCP(std::string_view iInput)
{
  std::vector<TLWCPToken> tokens;
  size_t pos = 0;
  const size_t size = iInput.size();
  while (pos < size) {
    const char c = iInput[pos];
    // Only a space is skipped between tokens; a tab is a lexical error.
    if (c == ' ') {
      ++pos;
    } else if (c == '"') {
      std::string text;
      ++pos;
      for (;;) {
        if (pos >= size) throw ELWCPParseError(cUnterminatedString);
        if (iInput[pos] == '"') break;
        // Inside quotes only \" is unescaped, to a quote; any other backslash is kept as it is.
        if (iInput[pos] == '\\' && pos + 1 < size && iInput[pos + 1] == '"') ++pos;
        text += iInput[pos++];
      }
      ++pos;
      tokens.push_back({TT::ttString, std::move(text)});
    } else if (IsNameStart(c)) {
      const size_t start = pos;
      while (pos < size && IsNameChar(iInput[pos])) ++pos;
      tokens.push_back({TT::ttName, std::string(iInput.substr(start, pos - start))});
    } else if (IsDigit(c)) {
      const size_t start = pos;
      while (pos < size && IsDigit(iInput[pos])) ++pos;
      tokens.push_back({TT::ttNumber, std::string(iInput.substr(start, pos - start))});
    } else {
      switch (c) {
        case ',': tokens.push_back({TT::ttComma, {}}); break;
        case '=': tokens.push_back({TT::ttEqual, {}}); break;
        case '[': tokens.push_back({TT::ttBracketOpen, {}}); break;
        case ']': tokens.push_back({TT::ttBracketClose, {}}); break;
        default: throw ELWCPParseError(cLexicalError);
      }
      ++pos;
    }
  }
  // The closing ttEOF is always added, even for empty input, and TTokenQueue relies on it.
  tokens.push_back({TT::ttEOF, {}});
  return tokens;
}

TLWCPPropertyList TLWCPPropertyList::Parse(std::string_view iInput)
{
  // The whole text is tokenized before parsing starts, so a lexical error is raised before any
  // syntax error.
  TTokenQueue tokens(TokenizeLWCP(iInput));
  TLWCPPropertyList list;
  ReadPropertyList(tokens, list.Items);
  return list;
}

// ---------------------------------------------------------------------------
// TLWCPPropertyList

TLWCPPropertyList& TLWCPPropertyList::Add(std::string iKey, TLWCPValue iValue) &
{
  Items.push_back({std::move(iKey), std::move(iValue)});
  return *this;
}

// The rvalue overload returns by value, so a chain on a temporary such as
// TLWCPPropertyList().Add(...).Add(...) yields a list rather than a reference into a dead object.
TLWCPPropertyList TLWCPPropertyList::Add(std::string iKey, TLWCPValue iValue) &&
{
  Items.push_back({std::move(iKey), std::move(iValue)});
  return std::move(*this);
}

// With duplicate keys the first one wins; on a miss, oValue is reset to a default value.
bool TLWCPPropertyList::TryFindValue(std::string_view iKey, TLWCPValue& oValue) const
{
  for (const TLWCPProperty& property : Items) {
    if (property.Key != iKey) continue;
    oValue = property.Value;
    return true;
  }
  oValue = TLWCPValue();
  return false;
}

bool TLWCPPropertyList::TryFindNumber(std::string_view iKey, int32_t& oValue) const
{
  return FindTyped(*this, iKey, VT::vtNumber, &TLWCPValue::valNumber, oValue);
}

bool TLWCPPropertyList::TryFindName(std::string_view iKey, std::string& oValue) const
{
  return FindTyped(*this, iKey, VT::vtName, &TLWCPValue::valName, oValue);
}

bool TLWCPPropertyList::TryFindString(std::string_view iKey, std::string& oValue) const
{
  return FindTyped(*this, iKey, VT::vtString, &TLWCPValue::valString, oValue);
}

bool TLWCPPropertyList::TryFindList(std::string_view iKey, std::vector<TLWCPValue>& oValue) const
{
  return FindTyped(*this, iKey, VT::vtList, &TLWCPValue::valList, oValue);
}

// Gives true with the text for a string, and true with empty text for the name NULL. Any other
// type, or no such key, gives false and empty text.
bool TLWCPPropertyList::TryFindStringOrNull(std::string_view iKey, std::string& oValue) const
{
  TLWCPValue value;
  oValue.clear();
  if (!TryFindValue(iKey, value)) return false;
  if (value.ValueType == VT::vtString) {
    oValue = std::move(value.valString);
    return true;
  }
  return value.ValueType == VT::vtName && value.valName == "NULL";
}

std::string TLWCPPropertyList::Serialize() const
{
  std::string text;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) text += ", ";
    text += Items[i].Serialize();
  }
  return text;
}

IPersistentObjectPtr TLWCPPropertyList::ToPersistentObject() const
{
  IPersistentObjectPtr object = NewPersistentObject();
  for (const TLWCPProperty& property : Items) object->SetValue(property.Key, property.Value.ToPersistentStorage());
  return object;
}
