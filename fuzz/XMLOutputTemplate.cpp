// The XML output template language over arbitrary bytes: the first line is
// a value, the rest the template. Whatever the value holds, a template that
// parses gives a file that parses again, and expansion never fails.

#include "Protocols/XMLOutput/XMLOutputProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
  const std::string input(reinterpret_cast<const char*>(iData), iSize);
  const size_t newline = input.find('\n');
  const std::string value = input.substr(0, newline);
  const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  const std::vector<std::string> variables = CollectTemplateVariables(text);
  TXMLVariableValues values(variables);
  for (const std::string& name : variables) values.Set(name, value);
  values.Expand(text);
  ISXMLDocumentPtr document;
  try {
    document = RenderXMLTemplate(text, values);
  } catch (const ESXMLError&) {
    return 0;  // not a template
  }
  const std::string output = document->GetXMLUTF8(true);
  try {
    NewSXMLDocument()->SetXMLUTF8(output);
  } catch (const ESXMLError&) {
    std::abort();  // the output must always be well-formed
  }
  return 0;
}
