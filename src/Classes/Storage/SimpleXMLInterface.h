#pragma once
// A small XML document model with XPath selection (pugixml underneath).
//
// Documents, nodes and node lists are reference-counted interfaces. A node
// keeps the tree it belongs to alive, so a node may outlive its document
// object safely. One thread uses a document and its nodes at a time.
//
// Saved or serialised documents are always UTF-8 with an XML declaration;
// characters XML 1.0 forbids are left out of the output. Document type
// declarations are kept but never expanded: no entity is ever resolved.

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class ISXMLDocument;
class ISXMLNode;
class ISXMLNodeList;
class ISXMLNodeListEnumerator;
using ISXMLDocumentPtr = std::shared_ptr<ISXMLDocument>;
using ISXMLNodePtr = std::shared_ptr<ISXMLNode>;
using ISXMLNodeListPtr = std::shared_ptr<ISXMLNodeList>;
using ISXMLNodeListEnumeratorPtr = std::shared_ptr<ISXMLNodeListEnumerator>;

// Parse errors, invalid XPath expressions, invalid names and file errors.
class ESXMLError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class ISXMLDocument {
public:
  virtual ~ISXMLDocument() = default;

  // The root element, or nullptr when the document has none.
  virtual ISXMLNodePtr GetDocumentElement() = 0;
  // Makes the node the root element (replacing the old one).
  virtual void SetDocumentElement(const ISXMLNodePtr& iNode) = 0;
  // A new element, not yet in the tree.
  virtual ISXMLNodePtr CreateElement(const std::string& iTagName) = 0;
  // Appends <?iName iText?> to the document's own children. The target "xml"
  // (the XML declaration) is taken and has nothing more to do: the saved form
  // always starts with its own declaration.
  virtual void AddProcessingInstructions(const std::string& iName, const std::string& iText) = 0;
  // Prefix declarations ("xmlns:a='uri' xmlns:b=\"uri\"") for XPath selection:
  // a name test with a declared prefix matches the local name in that
  // namespace, whatever prefix the document uses for it; undeclared prefixes
  // match as written. Raises ESXMLError for a malformed declaration list.
  virtual void SetSelectionNamespaces(const std::string& iValue) = 0;
  // The root element's XML text (no declaration).
  virtual std::string GetXML(bool iIndent = false) = 0;
  // Parses UTF-8 text as the whole document; raises ESXMLError.
  virtual void SetXML(const std::string& iValue) = 0;
  // The bytes SaveToStream writes.
  virtual std::string GetXMLUTF8(bool iIndent = false) = 0;
  // Parses bytes (encoding detected from the data) as the whole document.
  virtual void SetXMLUTF8(const std::string& iValue) = 0;
  virtual void LoadFromFile(const std::string& iFilename) = 0;
  // Writes the file whole: a temporary file in the same folder, then renamed.
  virtual void SaveToFile(const std::string& iFilename, bool iIndent = false) = 0;
  virtual void LoadFromStream(std::istream& iStream) = 0;
  virtual void SaveToStream(std::ostream& oStream, bool iIndent = false) = 0;
};

class ISXMLNode {
public:
  virtual ~ISXMLNode() = default;

  virtual ISXMLDocumentPtr GetOwnerDocument() = 0;
  // Element or attribute name; "#text", "#cdata-section", "#comment" for
  // those nodes; the target of a processing instruction.
  virtual std::string GetNodeName() = 0;
  // An element whose only content is text.
  virtual bool IsTextElement() = 0;
  virtual std::string GetNodeText() = 0;
  virtual void SetNodeText(const std::string& iValue) = 0;
  virtual bool HasAttribute(const std::string& iName) = 0;
  // Empty when the attribute does not exist.
  virtual std::string GetAttribute(const std::string& iName) = 0;
  virtual void SetAttribute(const std::string& iName, const std::string& iValue) = 0;
  // Replaces the list's content by "name=value" lines in document order.
  virtual void GetAttributes(std::vector<std::string>& ioResultList) = 0;
  virtual ISXMLNodeListPtr GetChildNodes() = 0;
  // Appends a new element with the text iValue and returns it.
  virtual ISXMLNodePtr AddChild(const std::string& iName, const std::string& iValue) = 0;
  virtual void AppendChild(const ISXMLNodePtr& iNode) = 0;
  // The text of the first node the XPath expression selects, else iDefault.
  virtual std::string GetChildNodeText(const std::string& iName, const std::string& iDefault) = 0;
  // First node the XPath expression selects (attributes included), or nullptr.
  virtual ISXMLNodePtr SelectNode(const std::string& iPath) = 0;
  // All nodes the XPath expression selects, in document order.
  virtual ISXMLNodeListPtr SelectNodes(const std::string& iPath) = 0;
  virtual std::string GetXML(bool iIndent = false) = 0;
};

class ISXMLNodeList {
public:
  virtual ~ISXMLNodeList() = default;
  virtual int GetCount() = 0;
  // 0-based; nullptr outside the list.
  virtual ISXMLNodePtr GetItem(int iIndex) = 0;
  virtual ISXMLNodeListEnumeratorPtr GetEnumerator() = 0;
};

class ISXMLNodeListEnumerator {
public:
  virtual ~ISXMLNodeListEnumerator() = default;
  virtual ISXMLNodePtr GetCurrent() = 0;
  virtual bool MoveNext() = 0;
  virtual void Reset() = 0;
};

// A new empty document.
ISXMLDocumentPtr NewSXMLDocument();
// A new document parsed from XML text; parse errors raise ESXMLError.
ISXMLDocumentPtr LoadSXMLDocument(const std::string& iXML);
