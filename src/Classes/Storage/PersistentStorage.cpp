/*
 * Implements a tree of JSON nodes (null, number, string, boolean, array and object) held through
 * shared pointers, with text output, parsing and file loading and saving. Each node writes itself
 * through WriteJson, and containers recurse into their children with one indent string that grows
 * and shrinks per level. Objects keep a name list for member order beside a map for lookup, and
 * every change must keep the two in step. Parsing feeds nlohmann's SAX events into TTreeBuilder,
 * which attaches each value to the innermost open container; a refused text is mended once by
 * RepairJsonText and parsed again. DescribeJsonSyntaxError runs a separate SAX pass only to place
 * and word the first error.
 */
#include "Classes/Storage/PersistentStorage.h"

#include "Classes/Storage/AtomicFile.h"
#include "Classes/Text/Hex.h"
#include "Classes/Text/NumberText.h"
#include "Classes/Text/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <system_error>

namespace {

// Two spaces per nesting level for AsJSon's indented form; WriteIndented lets a caller pick
// another unit.
constexpr std::string_view kIndentUnit = "  ";
// Indented output ends every line with CR LF, whatever the platform.
constexpr std::string_view kLineBreak = "\r\n";

// The default for every As* conversion a node's kind does not override, so asking a string node
// for AsArray raises instead of returning null.
[[noreturn]] void RaiseNotSupported() { throw EPersistentStorageError("Interface not supported"); }
[[noreturn]] void RaiseOutOfRange() { throw EPersistentStorageError("Argument out of range"); }
[[noreturn]] void RaiseBadText() { throw EPersistentStorageError("Unexpected JSON value class"); }

void AppendUnicodeEscape(std::string& ioBuilder, unsigned iUnit)
{
  ioBuilder += "\\u";
  AppendHexByte(ioBuilder, static_cast<uint8_t>(iUnit >> 8));
  AppendHexByte(ioBuilder, static_cast<uint8_t>(iUnit));
}

// A null other pointer is never the same kind; used where the type alone decides equality, as for
// null nodes.
bool SameKind(const IPersistentStoragePtr& iOther, TPersistentType iType)
{
  return iOther && iOther->GetType() == iType;
}

IPersistentStoragePtr OrNull(IPersistentStoragePtr iItem)
{
  // A missing node is stored as a JSON null, so a tree never holds a hole the
  // writers would trip over.
  return iItem ? std::move(iItem) : IPersistentStoragePtr(NewPersistentNull());
}

// Values the strict parser refuses but one peer's or file's odd value should
// not make the whole text unreadable: a lone escaped surrogate ("\uD800")
// becomes "\uFFFD", and a number beyond the double range becomes the largest
// finite double of its sign. Answers whether anything was changed.
bool RepairJsonText(std::string_view iText, std::string& oText)
{
  // Reads exactly four hex digits at iPos, refusing a short tail or any non-hex character among
  // them.
  auto hexValue = [&](size_t iPos, uint32_t& oValue) {
    if (iPos + 4 > iText.size()) return false;
    const auto [end, ec] = std::from_chars(iText.data() + iPos, iText.data() + iPos + 4, oValue, 16);
    return ec == std::errc{} && end == iText.data() + iPos + 4;
  };
  auto isHigh = [](uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto isLow = [](uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  // A number is too large when its first significant digit stands above the
  // double range: decimal exponent of that digit plus the written exponent.
  auto overflows = [](std::string_view iNumber) {
    // from_chars reports result_out_of_range for both overflow and underflow, so only such numbers
    // reach the digit count below, which tells the two apart.
    double value = 0;
    const auto [end, ec] = std::from_chars(iNumber.data(), iNumber.data() + iNumber.size(), value);
    if (ec != std::errc::result_out_of_range || end != iNumber.data() + iNumber.size()) return false;
    size_t pos = iNumber.starts_with('-') ? 1 : 0;
    int64_t position = 0;  // of the first significant digit, 1 = units
    bool found = false, afterPoint = false;
    // Counts digits up to the exponent. Example: "123e308" ends with position 3; in "0.001" the
    // zero before the point is skipped and each zero after it lowers position, so the 1 leaves
    // position at -2.
    for (; pos < iNumber.size() && iNumber[pos] != 'e' && iNumber[pos] != 'E'; ++pos) {
      const char c = iNumber[pos];
      if (c == '.') { afterPoint = true; continue; }
      if (!found && c == '0') { if (afterPoint) --position; continue; }
      if (!found) found = true;
      if (!afterPoint) ++position;
    }
    // All zeros: a zero never overflows.
    if (!found) return false;
    int64_t exponent = 0;
    if (pos < iNumber.size()) {
      ++pos;
      const bool negative = pos < iNumber.size() && iNumber[pos] == '-';
      if (pos < iNumber.size() && (iNumber[pos] == '-' || iNumber[pos] == '+')) ++pos;
      // The written exponent is capped at one billion so a very long exponent cannot overflow the
      // int64 arithmetic.
      for (; pos < iNumber.size(); ++pos) exponent = std::min<int64_t>(exponent * 10 + (iNumber[pos] - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    // Example: "1e400" gives 1 + 400 > 0 and is replaced; "1e-400" gives 1 - 400 and is left as
    // written.
    return position + exponent > 0;
  };

  // One pass copies the text to oText; only string bodies and numbers outside strings are
  // inspected, and every other byte is copied unchanged.
  bool changed = false;
  oText.clear();
  oText.reserve(iText.size());
  size_t i = 0;
  while (i < iText.size()) {
    const char c = iText[i];
    if (c == '"') {
      oText += c;
      // Copies the string body up to its closing quote; an escape consumes the backslash and its
      // next character together, so an escaped quote does not end the string.
      for (++i; i < iText.size() && iText[i] != '"'; ++i) {
        // A backslash that is the last byte of the text is copied alone.
        if (iText[i] != '\\' || i + 1 >= iText.size()) { oText += iText[i]; continue; }
        uint32_t unit = 0;
        if (iText[i + 1] != 'u' || !hexValue(i + 2, unit)) {
          oText.append(iText, i, 2);
          ++i;
          continue;
        }
        uint32_t next = 0;
        // A high surrogate followed directly by an escaped low surrogate is a valid pair and is
        // copied as all twelve characters.
        if (isHigh(unit) && i + 7 < iText.size() && iText[i + 6] == '\\' && iText[i + 7] == 'u' && hexValue(i + 8, next) &&
            isLow(next)) {
          oText.append(iText, i, 12);
          i += 11;
        } else if (isHigh(unit) || isLow(unit)) {
          oText += "\\uFFFD";
          changed = true;
          i += 5;
        } else {
          oText.append(iText, i, 6);
          i += 5;
        }
      }
      // Copies the closing quote; an unterminated string simply runs to the end of the text.
      if (i < iText.size()) oText += iText[i++];
      continue;
    }
    // Numbers are only looked for outside strings, since string bodies are consumed above.
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes the longest run of number characters; the explicit '\0' test is needed because
      // strchr also matches the terminator of its set.
      size_t end = i + 1;
      while (end < iText.size() && std::strchr("0123456789.eE+-", iText[end]) && iText[end] != '\0') ++end;
      const std::string_view number = iText.substr(i, end - i);
      if (overflows(number)) {
        // The largest finite double, so the reparse keeps the sign and the value stays finite.
        oText += c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
        changed = true;
      } else {
        oText += number;
      }
      i = end;
      continue;
    }
    oText += c;
    ++i;
  }
  return changed;
}

// Builds our nodes straight from nlohmann's SAX events.
class TTreeBuilder {
public:
  // The parsed tree's top node, set when a value arrives while no container is open.
  IPersistentStoragePtr fRoot;

  bool null() { return Put(NewPersistentNull()); }
  bool boolean(bool iValue) { return Put(NewPersistentBoolean(iValue)); }
  // Integers become doubles, so magnitudes above 2^53 lose precision.
  bool number_integer(int64_t iValue) { return Put(NewPersistentNumber(static_cast<double>(iValue))); }
  bool number_unsigned(uint64_t iValue) { return Put(NewPersistentNumber(static_cast<double>(iValue))); }
  bool number_float(double iValue, const std::string&) { return Put(NewPersistentNumber(iValue)); }
  bool string(std::string& iValue) { return Put(NewPersistentString(std::move(iValue))); }
  // Binary values cannot come from JSON text; returning false stops the parse.
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(size_t)
  {
    // The new object is first attached to its parent through Open, then its frame is pushed so
    // later values go into it; the raw pointer stays valid because the parent, or fRoot, now owns
    // the node.
    auto object = std::make_shared<TPersistentObject>();
    TPersistentObject* raw = object.get();
    if (!Open(std::move(object))) return false;
    fFrames.push_back({nullptr, raw, {}});
    return true;
  }
  bool key(std::string& iName)
  {
    // The next value is attached under this name; Put reads it from the top frame.
    fFrames.back().Key = std::move(iName);
    return true;
  }
  bool end_object()
  {
    // Closing returns to the enclosing container's frame; the finished object was already attached
    // when it opened.
    fFrames.pop_back();
    return true;
  }
  bool start_array(size_t)
  {
    auto array = std::make_shared<TPersistentArray>();
    TPersistentArray* raw = array.get();
    if (!Open(std::move(array))) return false;
    fFrames.push_back({raw, nullptr, {}});
    return true;
  }
  bool end_array()
  {
    fFrames.pop_back();
    return true;
  }
  // Any syntax error aborts; the caller sees a false result and treats the text as unreadable.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
  // One open container: exactly one of Array or Object is set, and Key holds the pending member
  // name for an object.
  struct TFrame {
    TPersistentArray* Array;
    TPersistentObject* Object;
    std::string Key;
  };

  bool Open(IPersistentStoragePtr iContainer)
  {
    // Opening a container while kMaxPersistentStorageDepth frames are already open stops the
    // parse, so a parsed tree is never nested deeper than that limit.
    if (static_cast<int>(fFrames.size()) >= kMaxPersistentStorageDepth) return false;
    return Put(std::move(iContainer));
  }

  // Attaches a finished value: to fRoot when nothing is open, otherwise under the pending key of
  // the top object or as the next item of the top array.
  bool Put(IPersistentStoragePtr iNode)
  {
    if (fFrames.empty()) {
      fRoot = std::move(iNode);
    } else if (TFrame& top = fFrames.back(); top.Object) {
      top.Object->Add(top.Key, std::move(iNode));
    } else {
      top.Array->Add(std::move(iNode));
    }
    return true;
  }

  std::vector<TFrame> fFrames;
};

std::string ReadAll(std::istream& iStream)
{
  // Reads the stream to its end as raw bytes.
  return std::string(std::istreambuf_iterator<char>(iStream), std::istreambuf_iterator<char>());
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

void AppendPersistentString(std::string& ioBuilder, std::string_view iValue, bool iEscape)
{
  // With iEscape, slash and every non-ASCII character are escaped too, so the output is pure
  // ASCII; without it, valid UTF-8 is copied as it stands.
  ioBuilder += '"';
  size_t pos = 0;
  const size_t size = iValue.size();
  while (pos < size) {
    // Copy the run of characters that need no escape in one go.
    size_t run = pos;
    while (run < size) {
      unsigned char c = static_cast<unsigned char>(iValue[run]);
      // The plain run stops at controls, quote, backslash, any byte from 0x80 up, and slash when
      // escaping.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == '/' && iEscape)) break;
      ++run;
    }
    ioBuilder.append(iValue.substr(pos, run - pos));
    pos = run;
    if (pos >= size) break;

    unsigned char c = static_cast<unsigned char>(iValue[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '"': ioBuilder += "\\\""; break;
        case '\\': ioBuilder += "\\\\"; break;
        case '/': ioBuilder += "\\/"; break;
        case '\b': ioBuilder += "\\b"; break;
        case '\t': ioBuilder += "\\t"; break;
        case '\n': ioBuilder += "\\n"; break;
        case '\f': ioBuilder += "\\f"; break;
        case '\r': ioBuilder += "\\r"; break;
        default: AppendUnicodeEscape(ioBuilder, c); break;  // other controls, in every form
      }
      continue;
    }
    const size_t start = pos;
    bool wellFormed = false;
    // Decodes one character and moves pos past it; wellFormed says whether those bytes were valid
    // UTF-8.
    const char32_t cp = DecodeUtf8(iValue, pos, wellFormed);
    if (!iEscape) {
      // Invalid bytes are replaced by the UTF-8 encoding of the code point DecodeUtf8 returned
      // instead of being copied raw.
      if (wellFormed)
        ioBuilder.append(iValue.substr(start, pos - start));
      else
        AppendUtf8(ioBuilder, cp);
      continue;
    }
    if (cp >= 0x10000) {
      // One escape per UTF-16 unit: the surrogate pair.
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      AppendUnicodeEscape(ioBuilder, 0xD800 + (v >> 10));
      AppendUnicodeEscape(ioBuilder, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnicodeEscape(ioBuilder, static_cast<unsigned>(cp));
    }
  }
  ioBuilder += '"';
}

// ---------------------------------------------------------------------------
// TPersistentStorage

void TPersistentStorage::WriteIndented(std::string& ioBuilder, std::string_view iIndent,
                                       std::string_view iUnit) const
{
  // WriteJson grows and shrinks the indent it is given, so the caller's text is copied first;
  // iIndent prefixes nested lines, while the first line continues wherever ioBuilder currently
  // ends.
  std::string indent(iIndent);
  WriteJson(ioBuilder, true, true, indent, iUnit);
}

// Answers false for any node kind that does not override it; AddIfNotEmpty and Truncate rely on
// this answer.
bool TPersistentStorage::IsEmpty() const { return false; }

IPersistentNullPtr TPersistentStorage::AsNull() { RaiseNotSupported(); }
IPersistentNumberPtr TPersistentStorage::AsNumber() { RaiseNotSupported(); }
IPersistentStringPtr TPersistentStorage::AsString() { RaiseNotSupported(); }
IPersistentBooleanPtr TPersistentStorage::AsBoolean() { RaiseNotSupported(); }
IPersistentArrayPtr TPersistentStorage::AsArray() { RaiseNotSupported(); }
IPersistentObjectPtr TPersistentStorage::AsObject() { RaiseNotSupported(); }

std::string TPersistentStorage::AsJSon(bool iIndent, bool iEscape) const
{
  std::string text;
  std::string indent;
  // Starts at no indent, with two spaces per level.
  WriteJson(text, iIndent, iEscape, indent, kIndentUnit);
  return text;
}

void TPersistentStorage::Save(const std::string& iFilename) const
{
  // Files always get the indented, fully escaped form, handed whole to WriteFileAtomically.
  WriteFileAtomically(iFilename, AsJSon(true, true));
}

IPersistentArrayPtr TPersistentStorage::CreateArray() const { return NewPersistentArray(); }
IPersistentObjectPtr TPersistentStorage::CreateObject() const { return NewPersistentObject(); }

void TPersistentStorage::WriteJson(std::string& ioBuilder, bool, bool, std::string&, std::string_view) const
{
  // Fallback output for any kind that does not override WriteJson.
  ioBuilder += "null";
}

// ---------------------------------------------------------------------------
// Scalars

IPersistentNullPtr TPersistentNull::AsNull()
{
  // Aliasing constructor: shares ownership with the node's own control block while typed as the
  // null interface, so the node must already be owned by a shared_ptr.
  return IPersistentNullPtr(shared_from_this(), this);
}
IPersistentStoragePtr TPersistentNull::Clone() const { return NewPersistentNull(); }
// All null nodes are equal to each other.
bool TPersistentNull::Equals(const IPersistentStoragePtr& iOther) const { return SameKind(iOther, ptNull); }

IPersistentNumberPtr TPersistentNumber::AsNumber()
{
  return IPersistentNumberPtr(shared_from_this(), this);
}
IPersistentStoragePtr TPersistentNumber::Clone() const { return NewPersistentNumber(fValue); }
bool TPersistentNumber::Equals(const IPersistentStoragePtr& iOther) const
{
  auto other = dynamic_cast<const TPersistentNumber*>(iOther.get());
  // Compared with ==, so a NaN value never equals any node, itself included.
  return other && other->fValue == fValue;
}
void TPersistentNumber::WriteJson(std::string& ioBuilder, bool, bool, std::string&, std::string_view) const
{
  AppendPersistentNumber(ioBuilder, fValue);
}
// Rounds to the nearest integer with ties to even and saturates at the int64 limits; NaN gives 0.
int64_t TPersistentNumber::GetIntValue() const
{
  if (std::isnan(fValue)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (fValue >= kLimit) return std::numeric_limits<int64_t>::max();
  if (fValue < -kLimit) return std::numeric_limits<int64_t>::min();
  double floor = std::floor(fValue);
  double fraction = fValue - floor;  // exact for doubles
  double rounded = floor;
  // Example: 2.5 has floor 2, even, and stays 2; 3.5 has floor 3, odd, and becomes 4; -2.5 has
  // floor -3, odd, and becomes -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0)) rounded = floor + 1;
  // Rounding up can reach 2^63, which no int64 holds.
  if (rounded >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rounded);
}

IPersistentStringPtr TPersistentString::AsString()
{
  return IPersistentStringPtr(shared_from_this(), this);
}
IPersistentStoragePtr TPersistentString::Clone() const { return NewPersistentString(fValue); }
bool TPersistentString::Equals(const IPersistentStoragePtr& iOther) const
{
  auto other = dynamic_cast<const TPersistentString*>(iOther.get());
  return other && other->fValue == fValue;
}
void TPersistentString::WriteJson(std::string& ioBuilder, bool, bool iEscape, std::string&,
                                  std::string_view) const
{
  // iEscape decides whether slash and non-ASCII characters are escaped; the indent arguments do
  // not apply to a string.
  AppendPersistentString(ioBuilder, fValue, iEscape);
}

IPersistentBooleanPtr TPersistentBoolean::AsBoolean()
{
  return IPersistentBooleanPtr(shared_from_this(), this);
}
IPersistentStoragePtr TPersistentBoolean::Clone() const { return NewPersistentBoolean(fValue); }
bool TPersistentBoolean::Equals(const IPersistentStoragePtr& iOther) const
{
  auto other = dynamic_cast<const TPersistentBoolean*>(iOther.get());
  return other && other->fValue == fValue;
}
void TPersistentBoolean::WriteJson(std::string& ioBuilder, bool, bool, std::string&, std::string_view) const
{
  ioBuilder += fValue ? "true" : "false";
}

// ---------------------------------------------------------------------------
// TPersistentArray

IPersistentArrayPtr TPersistentArray::AsArray()
{
  return IPersistentArrayPtr(shared_from_this(), this);
}

IPersistentStoragePtr TPersistentArray::Clone() const
{
  // Copies the item pointers, so both arrays share their child nodes, while adding or removing
  // items in one leaves the other alone.
  auto copy = std::make_shared<TPersistentArray>();
  copy->fItems = fItems;
  return copy;
}

bool TPersistentArray::Equals(const IPersistentStoragePtr& iOther) const
{
  auto other = dynamic_cast<const TPersistentArray*>(iOther.get());
  if (!other || other->fItems.size() != fItems.size()) return false;
  // Order matters: the same items in another order are not equal.
  for (size_t i = 0; i < fItems.size(); ++i)
    if (!fItems[i]->Equals(other->fItems[i])) return false;
  return true;
}

void TPersistentArray::WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                                 std::string_view iUnit) const
{
  // Compact form: no blanks or line breaks anywhere.
  if (!iIndent) {
    ioBuilder += '[';
    for (size_t i = 0; i < fItems.size(); ++i) {
      if (i > 0) ioBuilder += ',';
      fItems[i]->WriteJson(ioBuilder, false, iEscape, ioIndent, iUnit);
    }
    ioBuilder += ']';
    return;
  }
  ioBuilder += '[';
  ioBuilder += kLineBreak;
  // ioIndent is shared down the recursion: it grows by one unit for the items and is cut back to
  // its outer length afterwards, so siblings and the closing bracket line up. An empty array
  // becomes "[", a line break and "]" at the outer indent.
  const size_t outer = ioIndent.size();
  ioIndent += iUnit;
  for (size_t i = 0; i < fItems.size(); ++i) {
    ioBuilder += ioIndent;
    fItems[i]->WriteJson(ioBuilder, true, iEscape, ioIndent, iUnit);
    if (i + 1 < fItems.size()) ioBuilder += ',';
    ioBuilder += kLineBreak;
  }
  ioIndent.resize(outer);
  ioBuilder += ioIndent;
  ioBuilder += ']';
}

IPersistentStoragePtr TPersistentArray::GetItem(int iIndex) const
{
  // Indices outside 0 to count-1 raise EPersistentStorageError.
  if (iIndex < 0 || iIndex >= GetCount()) RaiseOutOfRange();
  return fItems[static_cast<size_t>(iIndex)];
}

// A null pointer is stored as a JSON null node.
void TPersistentArray::Add(IPersistentStoragePtr iItem) { fItems.push_back(OrNull(std::move(iItem))); }

void TPersistentArray::AddIfNotEmpty(IPersistentStoragePtr iItem)
{
  // Null pointers and empty nodes are skipped rather than stored as null.
  if (iItem && !iItem->IsEmpty()) fItems.push_back(std::move(iItem));
}

IPersistentNumberPtr TPersistentArray::AddNumber(double iValue)
{
  // Returns the new node so the caller keeps a handle to fill or change it.
  auto node = NewPersistentNumber(iValue);
  fItems.push_back(node);
  return node;
}

IPersistentStringPtr TPersistentArray::AddString(std::string iValue)
{
  auto node = NewPersistentString(std::move(iValue));
  fItems.push_back(node);
  return node;
}

IPersistentBooleanPtr TPersistentArray::AddBoolean(bool iValue)
{
  auto node = NewPersistentBoolean(iValue);
  fItems.push_back(node);
  return node;
}

IPersistentObjectPtr TPersistentArray::AddObject()
{
  auto node = NewPersistentObject();
  fItems.push_back(node);
  return node;
}

void TPersistentArray::Delete(int iIndex)
{
  if (iIndex < 0 || iIndex >= GetCount()) RaiseOutOfRange();
  // Later items shift down by one.
  fItems.erase(fItems.begin() + iIndex);
}

// Drops empty items from the end only; an empty item followed by a non-empty one stays.
void TPersistentArray::Truncate()
{
  while (!fItems.empty() && fItems.back()->IsEmpty()) fItems.pop_back();
}

void TPersistentArray::Sort(const TPersistentComparison& iComparison)
{
  // A merge sort stays within the items even when a caller's comparison is
  // inconsistent; std::sort may not.
  std::stable_sort(fItems.begin(), fItems.end(),
                   [&](const IPersistentStoragePtr& a, const IPersistentStoragePtr& b) {
                     // The comparison answers negative for less, as a three-way compare does;
                     // items that compare equal keep their order.
                     return iComparison(a, b) < 0;
                   });
}

IPersistentArrayEnumeratorPtr TPersistentArray::GetEnumerator() const
{
  // The enumerator holds a shared reference to this array, so the array stays alive while the
  // enumerator does.
  return std::make_shared<TPersistentArrayEnumerator>(
      std::shared_ptr<const TPersistentArray>(shared_from_this(), this));
}

IPersistentStoragePtr TPersistentArrayEnumerator::GetCurrent() const
{
  // An index outside the items raises, which is the case once MoveNext has run past the end.
  if (fIndex < 0 || fIndex >= fList->GetCount()) RaiseOutOfRange();
  return fList->fItems[static_cast<size_t>(fIndex)];
}

bool TPersistentArrayEnumerator::MoveNext()
{
  // Stops advancing at the count, so further calls keep answering false.
  if (fIndex < fList->GetCount()) ++fIndex;
  return fIndex < fList->GetCount();
}

// ---------------------------------------------------------------------------
// TPersistentObject

IPersistentObjectPtr TPersistentObject::Self()
{
  // Returns this object as its interface while sharing its ownership; the setters return it so
  // calls can be chained.
  return IPersistentObjectPtr(shared_from_this(), this);
}

IPersistentObjectPtr TPersistentObject::AsObject() { return Self(); }

IPersistentStoragePtr TPersistentObject::Clone() const
{
  auto copy = std::make_shared<TPersistentObject>();
  // Both the order list and the lookup map are copied, with the child nodes shared.
  copy->fNames = fNames;
  copy->fItems = fItems;
  return copy;
}

bool TPersistentObject::Equals(const IPersistentStoragePtr& iOther) const
{
  auto other = dynamic_cast<const TPersistentObject*>(iOther.get());
  // Order-insensitive: the same names with equal values, in any order, are equal.
  if (!other || other->fItems.size() != fItems.size()) return false;
  for (const auto& [name, value] : fItems) {
    auto it = other->fItems.find(name);
    if (it == other->fItems.end() || !value->Equals(it->second)) return false;
  }
  return true;
}

void TPersistentObject::WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                                  std::string_view iUnit) const
{
  if (!iIndent) {
    ioBuilder += '{';
    // Members are written in fNames order, the order in which they were first added; each name
    // must have an entry in fItems for this lookup.
    for (size_t i = 0; i < fNames.size(); ++i) {
      if (i > 0) ioBuilder += ',';
      AppendPersistentString(ioBuilder, fNames[i], iEscape);
      ioBuilder += ':';
      fItems.find(fNames[i])->second->WriteJson(ioBuilder, false, iEscape, ioIndent, iUnit);
    }
    ioBuilder += '}';
    return;
  }
  ioBuilder += '{';
  ioBuilder += kLineBreak;
  const size_t outer = ioIndent.size();
  ioIndent += iUnit;
  for (size_t i = 0; i < fNames.size(); ++i) {
    ioBuilder += ioIndent;
    AppendPersistentString(ioBuilder, fNames[i], iEscape);
    // Indented members use ": ", compact ones ":".
    ioBuilder += ": ";
    fItems.find(fNames[i])->second->WriteJson(ioBuilder, true, iEscape, ioIndent, iUnit);
    if (i + 1 < fNames.size()) ioBuilder += ',';
    ioBuilder += kLineBreak;
  }
  ioIndent.resize(outer);
  ioBuilder += ioIndent;
  ioBuilder += '}';
}

void TPersistentObject::GetNames(std::vector<std::string>& oNames) const { oNames = fNames; }

IPersistentStoragePtr TPersistentObject::GetValue(std::string_view iName) const
{
  auto it = fItems.find(iName);
  // Unlike FindValue, a missing name raises.
  if (it == fItems.end()) throw EPersistentStorageError("No such item: " + std::string(iName));
  return it->second;
}

IPersistentArrayPtr TPersistentObject::GetValues() const
{
  auto values = std::make_shared<TPersistentArray>();
  // Values only, names dropped; the array holds the same nodes, not copies.
  for (const auto& [name, value] : fItems) values->Add(value);
  return values;
}

bool TPersistentObject::TryGetValue(std::string_view iName, IPersistentStoragePtr& oValue) const
{
  auto it = fItems.find(iName);
  if (it == fItems.end()) {
    // oValue is cleared on a miss, so a value left from an earlier call does not survive.
    oValue.reset();
    return false;
  }
  oValue = it->second;
  return true;
}

bool TPersistentObject::HasName(std::string_view iName) const { return fItems.find(iName) != fItems.end(); }

IPersistentStoragePtr TPersistentObject::FindValue(std::string_view iName) const
{
  auto it = fItems.find(iName);
  return it == fItems.end() ? nullptr : it->second;
}

double TPersistentObject::FindNumber(std::string_view iName, double iDefault) const
{
  auto it = fItems.find(iName);
  if (it == fItems.end()) return iDefault;
  // A value of another kind gives the default rather than an error.
  auto number = dynamic_cast<const TPersistentNumber*>(it->second.get());
  return number ? number->GetValue() : iDefault;
}

int64_t TPersistentObject::FindInteger(std::string_view iName, int64_t iDefault) const
{
  auto it = fItems.find(iName);
  if (it == fItems.end()) return iDefault;
  auto number = dynamic_cast<const TPersistentNumber*>(it->second.get());
  return number ? number->GetIntValue() : iDefault;
}

std::string TPersistentObject::FindString(std::string_view iName, std::string_view iDefault) const
{
  auto it = fItems.find(iName);
  if (it == fItems.end()) return std::string(iDefault);
  // Strings come back as they are; numbers are turned into text, with NaN and infinities as NAN,
  // INF and -INF; any other kind gives the default.
  if (auto text = dynamic_cast<const TPersistentString*>(it->second.get())) return text->GetValue();
  if (auto number = dynamic_cast<const TPersistentNumber*>(it->second.get())) {
    double value = number->GetValue();
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    return FormatPersistentNumber(value);
  }
  return std::string(iDefault);
}

bool TPersistentObject::FindBoolean(std::string_view iName, bool iDefault) const
{
  auto it = fItems.find(iName);
  if (it == fItems.end()) return iDefault;
  auto flag = dynamic_cast<const TPersistentBoolean*>(it->second.get());
  return flag ? flag->GetValue() : iDefault;
}

bool TPersistentObject::FindArray(std::string_view iName, IPersistentArrayPtr& oResult) const
{
  auto it = fItems.find(iName);
  // The kind is checked first, so AsArray cannot raise here.
  if (it != fItems.end() && it->second->GetType() == ptArray) {
    oResult = it->second->AsArray();
    return true;
  }
  oResult.reset();
  return false;
}

bool TPersistentObject::FindObject(std::string_view iName, IPersistentObjectPtr& oResult) const
{
  auto it = fItems.find(iName);
  if (it != fItems.end() && it->second->GetType() == ptObject) {
    oResult = it->second->AsObject();
    return true;
  }
  oResult.reset();
  return false;
}

void TPersistentObject::Add(std::string_view iName, IPersistentStoragePtr iItem)
{
  // A name keeps its first position: replacing an existing member changes only its value, while a
  // new name is appended to the order.
  iItem = OrNull(std::move(iItem));
  auto it = fItems.find(iName);
  if (it != fItems.end()) {
    it->second = std::move(iItem);
    return;
  }
  fNames.emplace_back(iName);
  fItems.emplace(std::string(iName), std::move(iItem));
}

void TPersistentObject::SetValue(std::string_view iName, IPersistentStoragePtr iItem) { Add(iName, std::move(iItem)); }

void TPersistentObject::AddIfNotEmpty(std::string_view iName, IPersistentStoragePtr iItem)
{
  // Null or empty values neither add nor replace the member.
  if (iItem && !iItem->IsEmpty()) Add(iName, std::move(iItem));
}

IPersistentObjectPtr TPersistentObject::SetNull(std::string_view iName)
{
  Add(iName, NewPersistentNull());
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetNumber(std::string_view iName, double iValue)
{
  Add(iName, NewPersistentNumber(iValue));
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetString(std::string_view iName, std::string iValue)
{
  Add(iName, NewPersistentString(std::move(iValue)));
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetBoolean(std::string_view iName, bool iValue)
{
  Add(iName, NewPersistentBoolean(iValue));
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetArray(std::string_view iName, IPersistentArrayPtr iValue)
{
  Add(iName, std::move(iValue));
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetObject(std::string_view iName, IPersistentObjectPtr iValue)
{
  Add(iName, std::move(iValue));
  return Self();
}

// Writes only when the value differs from the default; an equal value leaves any member already
// there untouched.
IPersistentObjectPtr TPersistentObject::SetNumberDef(std::string_view iName, double iValue, double iDefault)
{
  if (iValue != iDefault) SetNumber(iName, iValue);  // NaN never equals
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetStringDef(std::string_view iName, std::string_view iValue,
                                                     std::string_view iDefault)
{
  if (iValue != iDefault) SetString(iName, std::string(iValue));
  return Self();
}

IPersistentObjectPtr TPersistentObject::SetBooleanDef(std::string_view iName, bool iValue, bool iDefault)
{
  if (iValue != iDefault) SetBoolean(iName, iValue);
  return Self();
}

IPersistentArrayPtr TPersistentObject::CreateArray(std::string_view iName)
{
  auto array = NewPersistentArray();
  Add(iName, array);
  return array;
}

IPersistentObjectPtr TPersistentObject::CreateObject(std::string_view iName)
{
  auto object = NewPersistentObject();
  Add(iName, object);
  return object;
}

IPersistentObjectPtr TPersistentObject::FindOrCreateObject(std::string_view iName)
{
  IPersistentObjectPtr object;
  // When the name holds another kind, CreateObject replaces it with a new empty object.
  return FindObject(iName, object) ? object : CreateObject(iName);
}

IPersistentArrayPtr TPersistentObject::FindOrCreateArray(std::string_view iName)
{
  IPersistentArrayPtr array;
  return FindArray(iName, array) ? array : CreateArray(iName);
}

IPersistentObjectPtr TPersistentObject::FindObjectOrEmpty(std::string_view iName) const
{
  IPersistentObjectPtr object;
  // The empty result is not attached to this object.
  return FindObject(iName, object) ? object : NewPersistentObject();
}

IPersistentArrayPtr TPersistentObject::FindArrayOrEmpty(std::string_view iName) const
{
  IPersistentArrayPtr array;
  return FindArray(iName, array) ? array : NewPersistentArray();
}

void TPersistentObject::DeleteValue(std::string_view iName)
{
  // A missing name is ignored.
  auto it = fItems.find(iName);
  if (it == fItems.end()) return;
  fItems.erase(it);
  // The name is removed from the order list too, keeping list and map in step.
  fNames.erase(std::find(fNames.begin(), fNames.end(), iName));
}

void TPersistentObject::TruncateValue(std::string_view iName)
{
  auto it = fItems.find(iName);
  // Removes the member only when its value is empty.
  if (it != fItems.end() && it->second->IsEmpty()) DeleteValue(iName);
}

void TPersistentObject::Truncate()
{
  // Walks the order list and erases each empty member from the map in the same pass, so both stay
  // in step and the remaining order is kept.
  std::erase_if(fNames, [this](const std::string& name) {
    auto it = fItems.find(name);
    if (!it->second->IsEmpty()) return false;
    fItems.erase(it);
    return true;
  });
}

IPersistentObjectPtr TPersistentObject::Merge(const IPersistentObjectPtr& iValue)
{
  // Merging an object into itself is skipped; otherwise the other object's members are added in
  // its order, replacing same-named ones and sharing their nodes.
  if (iValue && iValue.get() != static_cast<IPersistentObject*>(this)) {
    auto other = dynamic_cast<const TPersistentObject*>(iValue.get());
    for (const std::string& name : other->fNames) Add(name, other->fItems.find(name)->second);
  }
  return Self();
}

// ---------------------------------------------------------------------------
// Factories, parsing, files

IPersistentNullPtr NewPersistentNull() { return std::make_shared<TPersistentNull>(); }
IPersistentNumberPtr NewPersistentNumber(double iValue) { return std::make_shared<TPersistentNumber>(iValue); }
IPersistentStringPtr NewPersistentString(std::string iValue)
{
  return std::make_shared<TPersistentString>(std::move(iValue));
}
IPersistentBooleanPtr NewPersistentBoolean(bool iValue) { return std::make_shared<TPersistentBoolean>(iValue); }
IPersistentArrayPtr NewPersistentArray() { return std::make_shared<TPersistentArray>(); }
IPersistentObjectPtr NewPersistentObject() { return std::make_shared<TPersistentObject>(); }

// Invalid UTF-8 is sanitised first, a rejected text gets one repair pass and one more try, and a
// final failure raises EPersistentStorageError.
IPersistentStoragePtr ParsePersistentStorage(std::string_view iText)
{
  std::string repaired;
  if (!IsValidUtf8(iText)) {
    repaired = Utf8Sanitize(iText);
    iText = repaired;
  }
  auto parse = [](std::string_view iJson) -> IPersistentStoragePtr {
    TTreeBuilder builder;
    bool ok = false;
    try {
      // Strict parsing: content after the top value fails, and comments are not accepted.
      ok = nlohmann::json::sax_parse(iJson.begin(), iJson.end(), &builder, nlohmann::json::input_format_t::json,
                                     true, false);
    } catch (const nlohmann::json::exception&) {
      ok = false;
    }
    // A failed parse gives null so the caller can try the repaired text.
    return ok ? builder.fRoot : nullptr;
  };
  IPersistentStoragePtr root = parse(iText);
  // Only a text the parser refused pays for the repair pass.
  std::string mended;
  // The second parse runs only when the repair changed something, since an unchanged text would
  // fail the same way.
  if (!root && RepairJsonText(iText, mended)) root = parse(mended);
  if (!root) RaiseBadText();
  return root;
}

namespace {

// Takes every value and remembers the first error.
struct TSyntaxChecker {
  // Byte offset the parser reports at its first error.
  size_t Position = 0;
  std::string Reason;
  bool Failed = false;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<uint8_t>&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t iPosition, const std::string&, const nlohmann::detail::exception& iError)
  {
    // Returning false stops at the first error, so only that one is recorded.
    Failed = true;
    Position = iPosition;
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...": the part
    // after the parser's own place, which counts bytes rather than characters.
    std::string_view what = iError.what();
    if (const size_t column = what.find("column "); column != std::string_view::npos) {
      if (const size_t colon = what.find(": ", column); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    } else if (const size_t bracket = what.find("] "); bracket != std::string_view::npos) {
      what.remove_prefix(bracket + 2);
    }
    Reason = what;
    return false;
  }
};

} // namespace

std::string DescribeJsonSyntaxError(std::string_view iText)
{
  TSyntaxChecker checker;
  try {
    nlohmann::json::sax_parse(iText.begin(), iText.end(), &checker, nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    // An exception with no parse_error call is placed at the end of the text, keeping its whole
    // message.
    if (!checker.Failed) {
      checker.Failed = true;
      checker.Position = iText.size();
      checker.Reason = e.what();
    }
  }
  if (!checker.Failed) return {};
  // The parser counts the bytes it read, the offending one included.
  const size_t at = std::min(checker.Position > 0 ? checker.Position - 1 : 0, iText.size());
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(iText[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if (!IsUtf8Continuation(static_cast<char>(c))) {
      ++column;  // continuation bytes belong to the character before them
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + checker.Reason;
}

IPersistentStoragePtr LoadStorageFromStream(std::istream& iStream)
{
  std::string text = ReadAll(iStream);
  std::string_view view = text;
  // Skips a UTF-8 byte-order mark before parsing.
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  return ParsePersistentStorage(view);
}

IPersistentStoragePtr LoadStorageFromFile(const std::string& iFilename)
{
  std::error_code error;
  // A directory is reported as EISDIR before any stream is opened.
  if (std::filesystem::is_directory(iFilename, error))
    throw std::system_error(EISDIR, std::generic_category(), iFilename);
  // errno is cleared so a stale value is not reported; when opening fails without setting it,
  // ENOENT is used.
  errno = 0;
  std::ifstream file(iFilename, std::ios::binary);
  if (!file) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), iFilename);
  return LoadStorageFromStream(file);
}

void SaveStorageToStream(const IPersistentStoragePtr& iStorage, std::ostream& oStream)
{
  // The same indented, escaped text that Save writes, sent to the stream as raw bytes.
  std::string text = iStorage->AsJSon(true, true);
  oStream.write(text.data(), static_cast<std::streamsize>(text.size()));
}
