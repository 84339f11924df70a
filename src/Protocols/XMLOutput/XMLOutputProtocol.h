#pragma once
// The template language of the "XMLOutput" connection type, with no file and
// no thread: an XML template whose "$name" variables (letters A-Z, a-z and
// digits) are filled with the current values.
//
// Names are compared without regard to case, as the parameter list lists
// them ("$Title" and "$title" are one variable). Expansion is one pass over
// the text that takes whole names only: "$a" never replaces the start of
// "$ab", and a value holding "$other" is written as it is, never expanded
// again. "$" followed by a name that is not a variable of the template stays.
//
// Rendering fills attribute values and the text of text-only elements; text
// beside child elements, comments and processing instructions stay as
// written. The result is a document the XML facade saves as UTF-8 with a
// declaration; characters XML cannot carry never reach it.

#include "Classes/Storage/SimpleXMLInterface.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Every distinct variable of iTemplate in the order of its first occurrence,
// spelt as it first occurs; also those in comments and other places that are
// never rendered.
std::vector<std::string> CollectTemplateVariables(std::string_view iTemplate);

// The names to offer as parameters: CollectTemplateVariables sorted without
// regard to case.
std::vector<std::string> TemplateParameterNames(std::string_view iTemplate);

// The last value of each variable of one template.
class TXMLVariableValues {
public:
  explicit TXMLVariableValues(const std::vector<std::string>& iVariables);

  bool IsVariable(std::string_view iName) const;
  // Stores the value of a variable of the template (any case of its name);
  // false for other names, which are not kept. An empty value is the same as
  // none.
  bool Set(std::string_view iName, std::string iValue);
  // The value, or empty.
  const std::string& Get(std::string_view iName) const;

  // iText with every "$name" of a variable replaced by its value, in one pass.
  std::string Expand(std::string_view iText) const;

private:
  static std::string Key(std::string_view iName);
  std::map<std::string, std::string, std::less<>> fValues;  // lower-case name -> value ("" for none)
};

// Parses iTemplate and fills it with iValues. Raises ESXMLError when the
// template does not parse.
ISXMLDocumentPtr RenderXMLTemplate(const std::string& iTemplate, const TXMLVariableValues& iValues);
