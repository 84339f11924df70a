/*
 * Implements the "$name" template language. ForEachReference is the one scanner that
 * CollectTemplateVariables and TXMLVariableValues::Expand both use, so listing variables and
 * filling them in see the same names. TXMLVariableValues keys its map by the lower-case name; the
 * constructor creates every known variable up front, Set only changes existing entries, and Expand
 * replaces only those entries. RenderXMLTemplate parses the template and walks it from the root
 * element with RenderNode, expanding attribute values and the text of text-only elements.
 */
#include "Protocols/XMLOutput/XMLOutputProtocol.h"

#include <algorithm>

namespace {

bool IsNameChar(char iChar)
{
  return (iChar >= 'a' && iChar <= 'z') || (iChar >= 'A' && iChar <= 'Z') || (iChar >= '0' && iChar <= '9');
}

char LowerAscii(char iChar)
{
  return iChar >= 'A' && iChar <= 'Z' ? char(iChar - 'A' + 'a') : iChar;
}

bool LessNoCase(const std::string& iA, const std::string& iB)
{
  return std::lexicographical_compare(iA.begin(), iA.end(), iB.begin(), iB.end(),
                                      [](char a, char b) { return LowerAscii(a) < LowerAscii(b); });
}

// Calls iVisit(position of "$", name) for each variable reference in iText.
template <class TVisit>
void ForEachReference(std::string_view iText, TVisit&& iVisit)
{
  size_t at = iText.find('$');
  while (at != std::string_view::npos) {
    // A name runs as far as the letters and digits go, so in "$ab-c" the name is "ab". A "$" with
    // no name character after it, as in "$ " or the first "$" of "$$a", produces no call.
    size_t end = at + 1;
    while (end < iText.size() && IsNameChar(iText[end])) ++end;
    if (end > at + 1) iVisit(at, iText.substr(at + 1, end - at - 1));
    // The next search starts at the end of the name. In "$$a" the first "$" yields nothing, the
    // search resumes at index 1, and "a" is reported at position 1.
    at = iText.find('$', std::max(end, at + 1));
  }
}

void RenderNode(ISXMLNode& ioNode, const TXMLVariableValues& iValues)
{
  std::vector<std::string> attributes;
  ioNode.GetAttributes(attributes);
  for (const std::string& line : attributes) {
    const size_t equals = line.find('=');  // names never hold "="
    const std::string value = line.substr(equals + 1);
    const std::string expanded = iValues.Expand(value);
    // An attribute is written back only when expansion changed it, so attributes without variables
    // are never touched.
    if (expanded != value) ioNode.SetAttribute(line.substr(0, equals), expanded);
  }
  // A text-only element has its text expanded and is not searched further.
  if (ioNode.IsTextElement()) {
    const std::string text = ioNode.GetNodeText();
    const std::string expanded = iValues.Expand(text);
    if (expanded != text) ioNode.SetNodeText(expanded);
    return;
  }
  const ISXMLNodeListPtr children = ioNode.GetChildNodes();
  for (int i = 0; i < children->GetCount(); ++i) {
    const ISXMLNodePtr child = children->GetItem(i);
    // Child nodes whose name starts with "#" are not entered.
    if (child && child->GetNodeName().front() != '#') RenderNode(*child, iValues);  // elements only
  }
}

}  // namespace

std::vector<std::string> CollectTemplateVariables(std::string_view iTemplate)
{
  std::vector<std::string> result;
  // The list is kept sorted, so lower_bound both finds a duplicate and gives the spot where a new
  // key keeps the order.
  std::vector<std::string> seen;  // lower case, sorted
  ForEachReference(iTemplate, [&](size_t, std::string_view iName) {
    std::string key(iName);
    std::transform(key.begin(), key.end(), key.begin(), LowerAscii);
    const auto it = std::lower_bound(seen.begin(), seen.end(), key);
    // Deduplication ignores case, but the result keeps the spelling of the first occurrence. For
    // "$Title $title $b" the result is {"Title", "b"}.
    if (it != seen.end() && *it == key) return;
    seen.insert(it, std::move(key));
    result.emplace_back(iName);
  });
  return result;
}

std::vector<std::string> TemplateParameterNames(std::string_view iTemplate)
{
  std::vector<std::string> names = CollectTemplateVariables(iTemplate);
  std::stable_sort(names.begin(), names.end(), LessNoCase);
  return names;
}

TXMLVariableValues::TXMLVariableValues(const std::vector<std::string>& iVariables)
{
  // emplace keeps the first entry for a key, so "Title" and "title" in the list become one
  // variable. Every value starts empty.
  for (const std::string& name : iVariables) fValues.emplace(Key(name), std::string());
}

std::string TXMLVariableValues::Key(std::string_view iName)
{
  std::string key(iName);
  std::transform(key.begin(), key.end(), key.begin(), LowerAscii);
  return key;
}

bool TXMLVariableValues::IsVariable(std::string_view iName) const
{
  return fValues.find(Key(iName)) != fValues.end();
}

bool TXMLVariableValues::Set(std::string_view iName, std::string iValue)
{
  const auto it = fValues.find(Key(iName));
  // Unknown names are refused rather than added, so the set of variables stays fixed at what the
  // template held.
  if (it == fValues.end()) return false;
  it->second = std::move(iValue);
  return true;
}

const std::string& TXMLVariableValues::Get(std::string_view iName) const
{
  // A static empty string lets Get return a reference for unknown names that stays valid after the
  // call.
  static const std::string cEmpty;
  const auto it = fValues.find(Key(iName));
  return it == fValues.end() ? cEmpty : it->second;
}

std::string TXMLVariableValues::Expand(std::string_view iText) const
{
  std::string result;
  size_t copied = 0;
  ForEachReference(iText, [&](size_t iAt, std::string_view iName) {
    const auto it = fValues.find(Key(iName));
    // An unknown name is skipped. Its "$name" stays in the source range that the final append
    // copies.
    if (it == fValues.end()) return;
    result.append(iText.substr(copied, iAt - copied));
    result += it->second;
    // copied moves past "$" and the name. For "x$a$b" with a = "1", "x" and "1" are appended,
    // copied becomes 3, "$b" is unknown, and the tail makes "x1$b".
    copied = iAt + 1 + iName.size();
  });
  // Any replacement sets copied to at least 2, so a value of 0 means nothing was replaced and the
  // text is returned unchanged.
  if (copied == 0) return std::string(iText);
  result.append(iText.substr(copied));
  return result;
}

ISXMLDocumentPtr RenderXMLTemplate(const std::string& iTemplate, const TXMLVariableValues& iValues)
{
  ISXMLDocumentPtr document = LoadSXMLDocument(iTemplate);
  // A document without a root element is returned as parsed, with nothing filled in.
  if (const ISXMLNodePtr root = document->GetDocumentElement()) RenderNode(*root, iValues);
  return document;
}
