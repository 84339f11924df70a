// Parses arbitrary bytes as an XML document (encoding detected from the
// data), walks it, runs an XPath selection and writes it out; text written
// out must parse again.
#include "Classes/Storage/SimpleXMLInterface.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <functional>

namespace {

void Walk(const ISXMLNodePtr& iNode, int iDepth)
{
  if (!iNode || iDepth > 64) return;
  (void)iNode->GetNodeName();
  (void)iNode->GetNodeText();
  std::vector<std::string> attributes;
  iNode->GetAttributes(attributes);
  const ISXMLNodeListPtr children = iNode->GetChildNodes();
  if (!children) return;
  for (int i = 0; i < children->GetCount() && i < 256; ++i) Walk(children->GetItem(i), iDepth + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const auto parts = fuzzinput::Split(fuzzinput::Text(data, size), 2);
  ISXMLDocumentPtr document = NewSXMLDocument();
  try {
    document->SetXMLUTF8(std::string(parts[1]));
  } catch (const ESXMLError&) {
    return 0;
  }
  const ISXMLNodePtr root = document->GetDocumentElement();
  Walk(root, 0);
  if (root && !parts[0].empty()) {
    try {
      (void)root->SelectNodes(std::string(parts[0]));
    } catch (const ESXMLError&) {
    }
  }
  const std::string text = document->GetXMLUTF8(false);
  if (root) {
    ISXMLDocumentPtr again = NewSXMLDocument();
    try {
      again->SetXMLUTF8(text);
    } catch (const ESXMLError&) {
      std::abort();
    }
  }
  return 0;
}
