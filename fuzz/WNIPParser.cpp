// Reads arbitrary bytes as one bracketed WheatNet-IP message line. The parser
// either gives a message or raises one of its two errors with their exact
// texts; a message has a non-empty key for its target and every parameter, a
// non-empty value exactly when HasValue says so, and a query or command type.
#include "Protocols/WheatNet/WNIPParser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void CheckKeyValue(const TWNIPKeyValue& iKeyValue)
{
  if (iKeyValue.Key.empty()) std::abort();
  if (iKeyValue.HasValue ? iKeyValue.Value.empty() : !iKeyValue.Value.empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const TWNIPMessage message = TWNIPMessage::Parse(line);
    if (message.MessageType == mtNone) std::abort();
    CheckKeyValue(message.Target);
    for (const TWNIPKeyValue& parameter : message.Parameters) CheckKeyValue(parameter);
  } catch (const EWNIPParseError& e) {
    if (std::strcmp(e.what(), "Unexpected end of input after escape") != 0) std::abort();
  } catch (const EWNIPSyntaxError& e) {
    if (std::strcmp(e.what(), "Syntax error") != 0) std::abort();
  }
  return 0;
}
