/*
 * Converts sets of byte values between readable text such as "1, 3-5", a bitset and a stored JSON
 * node. ByteSetToString folds runs of set bits into ranges, and ParseByteSet reads that text back,
 * skipping items it cannot read. The storage pair stores null, a number or such a string depending
 * on the set's size, and reads a number or a string back.
 */
#include "Classes/GlobalTypes.h"

#include <fmt/format.h>

#include <charconv>

#include "Classes/PersistentStorage.h"

namespace {

// Blanks and control characters around an item do not count.
std::string_view TrimControl(std::string_view iText) {
  while (!iText.empty() && static_cast<unsigned char>(iText.front()) <= ' ') iText.remove_prefix(1);
  while (!iText.empty() && static_cast<unsigned char>(iText.back()) <= ' ') iText.remove_suffix(1);
  return iText;
}

// One or more ASCII digits and nothing else; false beyond the int range.
bool ReadDigits(std::string_view iText, int& oValue) {
  if (iText.empty()) return false;
  for (char c : iText)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(iText.data(), iText.data() + iText.size(), oValue);
  return ec == std::errc() && ptr == iText.data() + iText.size();
}

bool IsByte(int64_t iValue) { return iValue >= 0 && iValue <= 255; }

}  // namespace

std::string ByteSetToString(const TByteSet& iSet) {
  std::string result;
  int i = 0;
  // Each pass finds the next set bit and extends it to the end of its run, so bits 1, 3, 4 and 5
  // give "1, 3-5".
  while (i < 256) {
    if (!iSet[i]) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < 256 && iSet[last + 1]) ++last;
    if (!result.empty()) result += ", ";
    if (last > i)
      result += fmt::format("{}-{}", i, last);
    else
      result += fmt::format("{}", i);
    i = last + 1;
  }
  return result;
}

TByteSet ParseByteSet(std::string_view iText) {
  TByteSet result;
  size_t pos = 0;
  // The test is <= so that the item after the last comma, or the whole text when there is no
  // comma, is read too.
  while (pos <= iText.size()) {
    size_t comma = iText.find(',', pos);
    if (comma == std::string_view::npos) comma = iText.size();
    const std::string_view item = TrimControl(iText.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;

    int32_t single = 0;
    // A number outside 0..255 is dropped here rather than tried as a range.
    if (TryTextToInt32(item, single)) {
      if (IsByte(single)) result.set(static_cast<size_t>(single));
      continue;
    }
    const size_t dash = item.find('-');
    int low = 0, high = 0;
    // Both sides of the dash must be plain digits within 0..255 and in order, so "5-3" and "a-7"
    // add nothing.
    if (dash != std::string_view::npos && ReadDigits(item.substr(0, dash), low) && ReadDigits(item.substr(dash + 1), high) &&
        IsByte(low) && IsByte(high) && high >= low)
      for (int v = low; v <= high; ++v) result.set(static_cast<size_t>(v));
  }
  return result;
}

int FirstOfByteSet(const TByteSet& iSet) {
  for (int i = 0; i < 256; ++i)
    if (iSet[i]) return i;
  throw std::runtime_error("Set is empty");
}

int CountOfByteSet(const TByteSet& iSet) { return static_cast<int>(iSet.count()); }

IPersistentStoragePtr ByteSetToStorage(const TByteSet& iSet) {
  // Zero bits store null, one bit a bare number, and more bits the text that ParseByteSet reads
  // back.
  switch (iSet.count()) {
    case 0: return NewPersistentNull();
    case 1: return NewPersistentNumber(FirstOfByteSet(iSet));
    default: return NewPersistentString(ByteSetToString(iSet));
  }
}

TByteSet StorageToByteSet(const IPersistentStoragePtr& iNode) {
  TByteSet result;
  // A missing node, or any type other than number or string, gives the empty set.
  if (!iNode) return result;
  switch (iNode->GetType()) {
    case ptNumber: {
      const double value = iNode->AsNumber()->GetValue();
      // Compared before truncating, so NaN and huge values give the empty set.
      if (value > -1.0 && value < 256.0) result.set(static_cast<size_t>(TruncFloatToInteger<int>(value)));
      break;
    }
    case ptString: result = ParseByteSet(iNode->AsString()->GetValue()); break;
    default: break;
  }
  return result;
}
