// Reads arbitrary bytes as the property part of an LWCP message. The parser
// either gives a property list or raises one of its errors with its exact
// text; a list survives being written and read again (unless a string holds
// a backslash right before a quote character, which the reader cannot give
// back), and its JSON form can always be built.
#include "Protocols/TelosVX/LWCPParser.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool HoldsEscapedQuote(const TLWCPValue& iValue)
{
  if (iValue.ValueType == TLWCPValueType::vtString) return iValue.valString.find("\\\"") != std::string::npos;
  for (const TLWCPValue& item : iValue.valList)
    if (HoldsEscapedQuote(item)) return true;
  return false;
}

bool EndsWith(const std::string& iText, const std::string& iEnd)
{
  return iText.size() >= iEnd.size() && iText.compare(iText.size() - iEnd.size(), iEnd.size(), iEnd) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text = fuzzinput::Text(data, size);
  try {
    const TLWCPPropertyList list = TLWCPPropertyList::Parse(text);
    bool exact = true;
    for (const TLWCPProperty& property : list.Items) {
      if (property.Key.empty()) std::abort();
      if (HoldsEscapedQuote(property.Value)) exact = false;
    }
    if (exact && !(TLWCPPropertyList::Parse(list.Serialize()) == list)) std::abort();
    (void)list.ToPersistentObject()->AsJSon(false, false);
  } catch (const ELWCPParseError& e) {
    if (std::strcmp(e.what(), "Unterminated string") != 0 && std::strcmp(e.what(), "Syntax error (1)") != 0)
      std::abort();
  } catch (const ELWCPSyntaxError& e) {
    if (std::strcmp(e.what(), "Syntax error") != 0 && std::strcmp(e.what(), "Nesting too deep") != 0) std::abort();
  } catch (const ELWCPConvertError& e) {
    const std::string message = e.what();
    if (message.front() != '\'' || !EndsWith(message, "' is not a valid integer value")) std::abort();
  }
  return 0;
}
