/*
 * Implements the simple XML document interfaces on a pugixml tree. Input bytes are sniffed for
 * UTF-16/32, a UTF-8 byte-order mark or a declared 8-bit encoding, converted to UTF-8, sanitized,
 * parsed, and then checked for structure rules the parser lets through; output is printed from a
 * cleaned copy. Every node wrapper registers itself in its tree's Wrappers map under the address
 * of its pugixml node or attribute, so removing or moving a subtree first moves those wrappers
 * onto a copy. Created elements and removed wrapped subtrees wait in trees marked Detached until
 * adopted.
 */
#include "Classes/Storage/SimpleXMLInterface.h"

#include "Classes/Storage/AtomicFile.h"
#include "Classes/Text/Charset.h"
#include "Classes/Text/TextCompare.h"
#include "Classes/Text/Utf8.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>

namespace {

class TSXMLDocument;
class TSXMLNode;

// Processing instructions, comments and the document type are added to pugixml's defaults so they
// survive a load and save round trip.
constexpr unsigned kParseOptions =
  pugi::parse_default | pugi::parse_pi | pugi::parse_comments | pugi::parse_doctype;
constexpr const char* kIndent = "  ";
// GetXMLUTF8 always prefixes this, and PrintNodes prints with format_no_declaration, so the saved
// text carries exactly one declaration.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One pugixml tree and the node wrappers bound into it. Nodes removed from
// the tree while wrappers still point into them are first copied into a
// tree of their own and the wrappers moved there, so no wrapper ever holds
// freed memory.
struct TTree {
  pugi::xml_document Doc;
  // Set for trees made by CreateElement and TTree::Remove; Adopt reads it to decide whether every
  // wrapper of the subtree moves along, or only the one given.
  bool Detached = false;  // holds a node outside any document's tree
  // A multimap because several wrappers can point at the same node or attribute; the key is
  // pugixml's internal object address, as produced by TSXMLNode::Key.
  std::unordered_multimap<const void*, TSXMLNode*> Wrappers;

  void Remove(pugi::xml_node iNode);
};
using TTreePtr = std::shared_ptr<TTree>;

// Every error raised in this file goes through here as ESXMLError carrying the message.
[[noreturn]] void Fail(const std::string& iMessage)
{
  throw ESXMLError(iMessage);
}

// Names written by callers must keep the output well-formed.
void CheckName(const std::string& iName)
{
  static constexpr std::string_view kForbidden = " \t\r\n<>&\"'=/!?;,()[]{}^`|\\%*+$#@~";
  // A name must be non-empty valid UTF-8 that does not start with '-', '.' or a digit; "1x" fails,
  // "ns:tag" passes because ':' is not in the forbidden list.
  bool ok = !iName.empty() && IsValidUtf8(iName) && std::string_view("-.0123456789").find(iName[0]) == std::string_view::npos;
  for (const char ch : iName)
    if (static_cast<unsigned char>(ch) < 0x20 || kForbidden.find(ch) != std::string_view::npos)
      ok = false;
  // The name is sanitized before it goes into the message so the message itself stays valid UTF-8.
  if (!ok)
    Fail(fmt::format("Invalid XML name \"{}\"", Utf8Sanitize(iName)));
}

// Judges the byte at iPos; oLength is how many bytes the caller must skip. Control bytes other
// than tab, LF and CR fail with length 1, and the three-byte sequences for U+FFFE and U+FFFF fail
// with length 3. Every other byte passes alone, including the bytes of multi-byte sequences.
bool IsXmlChar(std::string_view iText, size_t iPos, size_t& oLength)
{
  const auto c = static_cast<unsigned char>(iText[iPos]);
  oLength = 1;
  if (c < 0x20)
    return c == '\t' || c == '\n' || c == '\r';
  // The bounds test makes sure both continuation bytes exist; the 0xFE mask accepts 0xBE and 0xBF
  // as the last byte.
  if (c == 0xEF && iPos + 2 < iText.size() && static_cast<unsigned char>(iText[iPos + 1]) == 0xBF &&
      (static_cast<unsigned char>(iText[iPos + 2]) & 0xFE) == 0xBE) {
    oLength = 3;  // U+FFFE or U+FFFF
    return false;
  }
  return true;
}

// Leaves out what XML 1.0 cannot carry, not even as a character reference.
bool StripNonXmlChars(std::string& ioText)
{
  size_t length = 0;
  size_t i = 0;
  // Fast path: scans to the first rejected byte and, when there is none, returns false with the
  // text untouched, so callers write back only text that actually changed.
  while (i < ioText.size() && IsXmlChar(ioText, i, length))
    ++i;
  if (i == ioText.size())
    return false;
  // The accepted prefix is copied once; from there each byte is kept or skipped by the length
  // IsXmlChar reports.
  std::string result = ioText.substr(0, i);
  while (i < ioText.size()) {
    const bool keep = IsXmlChar(ioText, i, length);
    if (keep)
      result += ioText[i];
    i += length;
  }
  ioText = std::move(result);
  return true;
}

// Rewrites names and values of the node, of each attribute and of every descendant in place, so it
// is only applied to the scratch copy in PrintNodes.
void StripNonXmlCharsInTree(pugi::xml_node iNode)
{
  std::string text = iNode.name();
  if (StripNonXmlChars(text))
    iNode.set_name(text.c_str());
  text = iNode.value();
  if (StripNonXmlChars(text))
    iNode.set_value(text.c_str());
  for (pugi::xml_attribute a : iNode.attributes()) {
    text = a.name();
    if (StripNonXmlChars(text))
      a.set_name(text.c_str());
    text = a.value();
    if (StripNonXmlChars(text))
      a.set_value(text.c_str());
  }
  for (pugi::xml_node child : iNode.children())
    StripNonXmlCharsInTree(child);
}

// Text from callers: valid UTF-8 and no NUL (which would cut the value short).
std::string CleanValue(const std::string& iValue)
{
  std::string value = Utf8Sanitize(iValue);
  // pugixml takes values as C strings, so a NUL left in would cut the stored value short at
  // set_value(c_str()).
  std::erase(value, '\0');
  return value;
}

void TrimTrailingNewline(std::string& ioText)
{
  // Removes the whole run of CR and LF at the end, so GetXML returns the printed text without the
  // printer's final line end.
  while (!ioText.empty() && (ioText.back() == '\n' || ioText.back() == '\r'))
    ioText.pop_back();
}

// The XML text of the nodes (printed from a cleaned copy).
std::string PrintNodes(const std::vector<pugi::xml_node>& iNodes, bool iIndent)
{
  // Copying into a scratch document keeps the stripping from altering the live tree; each
  // top-level copy is printed as UTF-8 with two blanks per level, or raw without indentation.
  pugi::xml_document copy;
  for (const auto& n : iNodes)
    copy.append_copy(n);
  StripNonXmlCharsInTree(copy);
  std::ostringstream out;
  const unsigned flags = (iIndent ? pugi::format_indent : pugi::format_raw) | pugi::format_no_declaration;
  for (pugi::xml_node n : copy.children())
    n.print(out, kIndent, flags, pugi::encoding_utf8);
  return out.str();
}

// The encoding named in an 8-bit document's XML declaration, or empty.
std::string DeclaredEncoding(std::string_view iBytes)
{
  // Only text that begins with an XML declaration is searched; without "?>" the whole text is
  // searched. For `<?xml version="1.0" encoding='ISO-8859-1'?>` the first quote after "encoding"
  // starts the value and the matching quote ends it, giving ISO-8859-1.
  if (!iBytes.starts_with("<?xml"))
    return {};
  const std::string_view decl = iBytes.substr(0, iBytes.find("?>"));
  const size_t pos = decl.find("encoding");
  if (pos == std::string_view::npos)
    return {};
  size_t i = decl.find_first_of("\"'", pos);
  if (i == std::string_view::npos)
    return {};
  const size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos)
    return {};
  return std::string(decl.substr(i + 1, end - i - 1));
}

// The parser lets repeated attribute names through; XML does not.
void CheckUniqueAttributes(pugi::xml_node iNode)
{
  // The names are views into the tree's storage, valid while it is not changed; after sorting, a
  // repeated name sits next to its twin and adjacent_find finds it.
  std::vector<std::string_view> names;
  for (pugi::xml_attribute a : iNode.attributes())
    names.emplace_back(a.name());
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end())
    Fail(fmt::format("XML parse error: attribute \"{}\" repeated in element \"{}\"",
                     *std::adjacent_find(names.begin(), names.end()), iNode.name()));
  for (pugi::xml_node child : iNode.children())
    if (child.type() == pugi::node_element)
      CheckUniqueAttributes(child);
}

void CheckParse(const pugi::xml_parse_result& iResult, const pugi::xml_document& iDoc)
{
  // The parser accepts fragments, so besides its own errors the top level is checked: exactly one
  // element, and text there only if it is blanks, tabs or line ends. "<a/><b/>" fails as more than
  // one root, "x<a/>" as text outside the root.
  if (!iResult)
    Fail(fmt::format("XML parse error at offset {}: {}", iResult.offset, iResult.description()));
  int elements = 0;
  for (pugi::xml_node n : iDoc.children()) {
    if (n.type() == pugi::node_element) {
      ++elements;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      const std::string_view text = n.value();
      if (text.find_first_not_of(" \t\r\n") != std::string_view::npos)
        Fail("XML parse error: text outside the root element");
    } else if (n.type() == pugi::node_doctype) {
      // The writer drops characters XML does not allow; inside a document type
      // declaration that would change its structure, so such a text is refused.
      for (const char c : std::string_view(n.value()))
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n')
          Fail("XML parse error: invalid character in the document type declaration");
    }
  }
  if (elements != 1)
    Fail(elements == 0 ? "XML parse error: no root element" : "XML parse error: more than one root element");
  // Duplicate attributes are checked last, across the root element's whole subtree.
  CheckUniqueAttributes(iDoc.document_element());
}

// A fresh tree parsed from UTF-8 text.
TTreePtr ParseText(const std::string& iText)
{
  auto tree = std::make_shared<TTree>();
  // Invalid UTF-8 is repaired before parsing instead of failing the text, and the buffer is parsed
  // as UTF-8 whatever it declares.
  const std::string text = Utf8Sanitize(iText);
  CheckParse(tree->Doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8), tree->Doc);
  return tree;
}

// A fresh tree parsed from bytes whose encoding is found in the data.
TTreePtr ParseBytes(const std::string& iBytes)
{
  auto tree = std::make_shared<TTree>();
  // Past the end the lambda yields 0x100, a value no byte has, so short input never matches a
  // pattern.
  const auto byte = [&](size_t i) { return i < iBytes.size() ? static_cast<unsigned char>(iBytes[i]) : 0x100u; };
  // Wide input is recognised by a UTF-16 byte-order mark, a leading zero byte, or '<' followed by
  // a zero byte, as in unmarked little-endian UTF-16 or UTF-32.
  const bool wide = (byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                    byte(0) == 0x00 || (byte(0) == '<' && byte(1) == 0x00);
  if (wide) {
    // UTF-16 and UTF-32: the parser detects and converts them itself.
    CheckParse(tree->Doc.load_buffer(iBytes.data(), iBytes.size(), kParseOptions, pugi::encoding_auto), tree->Doc);
    // Its converter passes unpaired surrogates through; clean the result.
    std::ostringstream raw;
    // The tree is printed once to check that the converted text is valid UTF-8; if not, the
    // document is parsed again from that sanitized text and the first tree is discarded.
    tree->Doc.save(raw, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    if (!IsValidUtf8(raw.str()))
      return ParseText(raw.str());
    return tree;
  }
  std::string_view bytes(iBytes);
  // The UTF-8 byte-order mark is dropped so that DeclaredEncoding sees "<?xml" at the start.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  const std::string encoding = LowerAscii(DeclaredEncoding(bytes));
  // The declared name is lowercased first, so "UTF-8" and "utf8" both parse directly; any other
  // name goes through CharsetToUtf8 before parsing.
  if (encoding.empty() || encoding == "utf-8" || encoding == "utf8")
    return ParseText(std::string(bytes));
  return ParseText(CharsetToUtf8(bytes, encoding));
}

// Writes the file whole (through AtomicFile), with this facade's error text.
// An XML output file holds nothing private: a new one gets the usual mode.
void WriteXMLFile(const std::string& iFilename, const std::string& iBytes)
{
  try {
    WriteFileAtomically(iFilename, iBytes, DefaultNewFileMode());
  } catch (const std::system_error& e) {
    // The system_error is rethrown as ESXMLError carrying the file name and the text for its error
    // code.
    Fail(fmt::format("Cannot write file \"{}\": {}", iFilename, std::strerror(e.code().value())));
  }
}

// ---------------------------------------------------------------------------

class TSXMLDocument final : public ISXMLDocument, public std::enable_shared_from_this<TSXMLDocument> {
public:
  // Each document starts with an empty tree. SetXML, SetXMLUTF8 and LoadFromStream replace the
  // pointer with a fresh tree only after parsing succeeds; wrappers made earlier keep the old tree
  // alive and no longer belong to this document's current tree.
  TTreePtr fDocument = std::make_shared<TTree>();
  // Kept as given; selection consults only fSelectionPrefixes.
  std::string fSelectionNamespaces;
  std::map<std::string, std::string, std::less<>> fSelectionPrefixes;  // prefix -> namespace URI

  ISXMLNodePtr GetDocumentElement() override;
  void SetDocumentElement(const ISXMLNodePtr& iNode) override;
  ISXMLNodePtr CreateElement(const std::string& iTagName) override;
  void AddProcessingInstructions(const std::string& iName, const std::string& iText) override;
  void SetSelectionNamespaces(const std::string& iValue) override;
  std::string GetXML(bool iIndent) override;
  void SetXML(const std::string& iValue) override { fDocument = ParseText(iValue); }
  std::string GetXMLUTF8(bool iIndent) override;
  void SetXMLUTF8(const std::string& iValue) override { fDocument = ParseBytes(iValue); }
  void LoadFromFile(const std::string& iFilename) override;
  void SaveToFile(const std::string& iFilename, bool iIndent) override;
  void LoadFromStream(std::istream& iStream) override;
  void SaveToStream(std::ostream& oStream, bool iIndent) override;

  // An empty node when the document has no root yet, as in a new document.
  pugi::xml_node Root() const { return fDocument->Doc.document_element(); }
  // iPath with its prefixed name tests bound to the selection namespaces.
  std::string BindPrefixes(const std::string& iPath) const;
};

class TSXMLNode final : public ISXMLNode {
public:
  // Construction registers the wrapper in its tree and destruction removes it, so the tree knows
  // every live wrapper of each node.
  TSXMLNode(std::shared_ptr<TSXMLDocument> iOwner, TTreePtr iTree, pugi::xpath_node iNode)
    : fOwnerDocument(std::move(iOwner)), fTree(std::move(iTree)), fInternalNode(iNode)
  {
    Bind();
  }
  // Copies register themselves too. With a user-declared copy constructor there is no implicit
  // move, so a reallocating std::vector<TSXMLNode> copies and then destroys, and the map never
  // keeps a pointer to a dead element.
  TSXMLNode(const TSXMLNode& iOther) : TSXMLNode(iOther.fOwnerDocument, iOther.fTree, iOther.fInternalNode) {}
  ~TSXMLNode() override { Unbind(); }
  // Assignment is deleted; a copy can only be made by construction, which registers it.
  TSXMLNode& operator=(const TSXMLNode&) = delete;

  ISXMLDocumentPtr GetOwnerDocument() override { return fOwnerDocument; }
  std::string GetNodeName() override;
  bool IsTextElement() override;
  std::string GetNodeText() override;
  void SetNodeText(const std::string& iValue) override;
  bool HasAttribute(const std::string& iName) override { return Node().attribute(iName.c_str()); }
  std::string GetAttribute(const std::string& iName) override { return Node().attribute(iName.c_str()).value(); }
  void SetAttribute(const std::string& iName, const std::string& iValue) override;
  void GetAttributes(std::vector<std::string>& ioResultList) override;
  ISXMLNodeListPtr GetChildNodes() override;
  ISXMLNodePtr AddChild(const std::string& iName, const std::string& iValue) override;
  void AppendChild(const ISXMLNodePtr& iNode) override;
  std::string GetChildNodeText(const std::string& iName, const std::string& iDefault) override;
  ISXMLNodePtr SelectNode(const std::string& iPath) override;
  ISXMLNodeListPtr SelectNodes(const std::string& iPath) override;
  std::string GetXML(bool iIndent) override;

  // Moves this wrapper to another tree (its node was copied there).
  void Rebind(TTreePtr iTree, pugi::xpath_node iNode)
  {
    // Unbind has to run before fTree and fInternalNode change, because it looks the entry up by
    // the old tree and the old key.
    Unbind();
    fTree = std::move(iTree);
    fInternalNode = iNode;
    Bind();
  }

  std::shared_ptr<TSXMLDocument> fOwnerDocument;
  TTreePtr fTree;
  // Besides element, text and other nodes, this can hold an attribute together with its parent
  // element; Node() is then empty.
  pugi::xpath_node fInternalNode;  // an attribute carries its element as parent

private:
  bool IsAttribute() const { return static_cast<bool>(fInternalNode.attribute()); }
  // The wrapped node; an empty node for an attribute.
  pugi::xml_node Node() const { return fInternalNode.node(); }
  // The same address keys the entries searched by HasWrappersIn and RebindSubtree.
  const void* Key() const
  {
    return IsAttribute() ? static_cast<const void*>(fInternalNode.attribute().internal_object())
                         : static_cast<const void*>(fInternalNode.node().internal_object());
  }
  void Bind() { fTree->Wrappers.emplace(Key(), this); }
  void Unbind()
  {
    // Erases only this wrapper's entry; other wrappers of the same node keep theirs.
    auto [first, last] = fTree->Wrappers.equal_range(Key());
    for (auto it = first; it != last; ++it)
      if (it->second == this) {
        fTree->Wrappers.erase(it);
        return;
      }
  }
  pugi::xml_node Element(const char* iWhat) const
  {
    const pugi::xml_node n = Node();
    // An attribute wrapper has an empty node whose type is not an element, so it fails here like
    // text or comment nodes.
    if (n.type() != pugi::node_element)
      Fail(fmt::format("{} needs an element node", iWhat));
    return n;
  }
  pugi::xpath_node_set Select(const std::string& iPath) const;
  ISXMLNodePtr Wrap(pugi::xpath_node iNode) const
  {
    // The new wrapper shares this wrapper's owner and tree.
    return std::make_shared<TSXMLNode>(fOwnerDocument, fTree, iNode);
  }
};

class TSXMLNodeList final : public ISXMLNodeList, public std::enable_shared_from_this<TSXMLNodeList> {
public:
  // Wrappers are kept (not raw nodes) so the items follow their nodes.
  std::vector<TSXMLNode> fInternalNodeList;

  int GetCount() override { return static_cast<int>(fInternalNodeList.size()); }
  ISXMLNodePtr GetItem(int iIndex) override
  {
    // An index out of range yields nullptr rather than an error; each call returns a new
    // registered copy of the stored wrapper.
    if (iIndex < 0 || iIndex >= GetCount())
      return nullptr;
    return std::make_shared<TSXMLNode>(fInternalNodeList[static_cast<size_t>(iIndex)]);
  }
  ISXMLNodeListEnumeratorPtr GetEnumerator() override;
};

class TSXMLNodeListEnumerator final : public ISXMLNodeListEnumerator {
public:
  explicit TSXMLNodeListEnumerator(ISXMLNodeListPtr iList) : fList(std::move(iList)) {}
  ISXMLNodePtr GetCurrent() override { return fList->GetItem(fIndex); }
  bool MoveNext() override
  {
    // The index is checked before it is incremented, so after the end it stays on the last item
    // and MoveNext keeps returning false.
    if (fIndex + 1 >= fList->GetCount())
      return false;
    ++fIndex;
    return true;
  }
  void Reset() override { fIndex = -1; }

  ISXMLNodeListPtr fList;
  int fIndex = -1;
};

ISXMLNodeListEnumeratorPtr TSXMLNodeList::GetEnumerator()
{
  // shared_from_this requires the list to be owned by a shared pointer, as GetChildNodes and
  // SelectNodes do.
  return std::make_shared<TSXMLNodeListEnumerator>(shared_from_this());
}

// Rebinds the wrappers of iFrom's subtree to the same places in iTo's copy.
void RebindSubtree(TTree& iOld, pugi::xml_node iFrom, const TTreePtr& iNew, pugi::xml_node iTo)
{
  // The wrappers for a key are collected first because Rebind erases them from iOld.Wrappers,
  // which would invalidate an iterator into the same range.
  const auto moveAll = [&](const void* key, pugi::xpath_node target) {
    std::vector<TSXMLNode*> wrappers;
    auto [first, last] = iOld.Wrappers.equal_range(key);
    for (auto it = first; it != last; ++it)
      wrappers.push_back(it->second);
    for (TSXMLNode* w : wrappers)
      w->Rebind(iNew, target);
  };
  // The walk relies on the copy having the same attributes and children in the same order as the
  // source.
  moveAll(iFrom.internal_object(), pugi::xpath_node(iTo));
  auto toAttr = iTo.attributes_begin();
  for (pugi::xml_attribute a : iFrom.attributes()) {
    // Attribute wrappers get the copied attribute with the copied element as parent.
    moveAll(a.internal_object(), pugi::xpath_node(*toAttr, iTo));
    ++toAttr;
  }
  pugi::xml_node toChild = iTo.first_child();
  for (pugi::xml_node child : iFrom.children()) {
    RebindSubtree(iOld, child, iNew, toChild);
    toChild = toChild.next_sibling();
  }
}

bool HasWrappersIn(const TTree& iTree, pugi::xml_node iNode)
{
  if (iTree.Wrappers.count(iNode.internal_object()))
    return true;
  for (pugi::xml_attribute a : iNode.attributes())
    if (iTree.Wrappers.count(a.internal_object()))
      return true;
  for (pugi::xml_node child : iNode.children())
    if (HasWrappersIn(iTree, child))
      return true;
  return false;
}

void TTree::Remove(pugi::xml_node iNode)
{
  // When a wrapper points anywhere into the subtree, the subtree is copied into a new detached
  // tree and those wrappers are moved there before pugixml frees the original; with no wrappers
  // the walk is skipped.
  if (!Wrappers.empty() && HasWrappersIn(*this, iNode)) {
    auto detached = std::make_shared<TTree>();
    detached->Detached = true;
    const pugi::xml_node copy = detached->Doc.append_copy(iNode);
    RebindSubtree(*this, iNode, detached, copy);
  }
  iNode.parent().remove_child(iNode);
}

// --- TSXMLDocument ---

ISXMLNodePtr TSXMLDocument::GetDocumentElement()
{
  const pugi::xml_node root = Root();
  if (!root)
    return nullptr;
  return std::make_shared<TSXMLNode>(shared_from_this(), fDocument, pugi::xpath_node(root));
}

TSXMLNode& OurNode(const ISXMLNodePtr& iNode)
{
  // Only wrappers of this implementation are accepted; any other ISXMLNode fails here.
  auto* node = dynamic_cast<TSXMLNode*>(iNode.get());
  if (!node)
    Fail("Not a node of this XML document model");
  return *node;
}

// Puts iNode (any tree) under iParent, before iBefore when given. A node of
// the same tree moves. A detached node (created, or removed earlier) moves
// over with every wrapper of its subtree. A node of another document is
// copied and only the given wrapper follows the copy.
void Adopt(const std::shared_ptr<TSXMLDocument>& iOwner, const TTreePtr& iTree, pugi::xml_node iParent,
           TSXMLNode& ioNode, pugi::xml_node iBefore)
{
  const pugi::xml_node source = ioNode.fInternalNode.node();
  // Attribute wrappers and empty nodes cannot become children.
  if (ioNode.fInternalNode.attribute() || !source)
    Fail("An attribute cannot be inserted as a child node");
  // Walking up from the parent stops a node from being moved into itself or into its own subtree.
  for (pugi::xml_node up = iParent; up; up = up.parent())
    if (up == source)
      Fail("A node cannot be inserted into itself");
  pugi::xml_node placed;
  if (ioNode.fTree == iTree) {
    // Within one tree pugixml relinks the node, so its memory and every wrapper of it stay valid;
    // an empty result means pugixml refused the placement.
    placed = iBefore ? iParent.insert_move_before(source, iBefore) : iParent.append_move(source);
    if (!placed)
      Fail("The node cannot be inserted here");
    return;
  }
  placed = iBefore ? iParent.insert_copy_before(source, iBefore) : iParent.append_copy(source);
  if (!placed)
    Fail("The node cannot be inserted here");
  // A detached subtree has no other home, so all its wrappers follow the copy and the source is
  // removed from its holder tree.
  if (ioNode.fTree->Detached) {
    // The local pointer keeps the old tree alive: rebinding its last wrapper could otherwise drop
    // the last reference while the walk still uses it.
    const TTreePtr from = ioNode.fTree;  // keeps the old tree alive while rebinding
    RebindSubtree(*from, source, iTree, placed);
    source.parent().remove_child(source);
    return;
  }
  // A node of another document stays there unchanged; only this wrapper moves to the copy, and it
  // now reports this document as owner.
  ioNode.fOwnerDocument = iOwner;
  ioNode.Rebind(iTree, pugi::xpath_node(placed));
}

void TSXMLDocument::SetDocumentElement(const ISXMLNodePtr& iNode)
{
  TSXMLNode& node = OurNode(iNode);
  if (node.fInternalNode.node().type() != pugi::node_element)
    Fail("The root must be an element");
  const pugi::xml_node oldRoot = Root();
  if (oldRoot == node.fInternalNode.node())
    return;
  // The new root goes in before the old one, so if Adopt fails the old root is still in place;
  // TTree::Remove then keeps wrappers into the old root alive in a detached tree.
  Adopt(shared_from_this(), fDocument, fDocument->Doc, node, oldRoot);
  if (oldRoot)
    fDocument->Remove(oldRoot);
}

ISXMLNodePtr TSXMLDocument::CreateElement(const std::string& iTagName)
{
  CheckName(iTagName);
  // Not in the tree yet: it waits in a tree of its own until appended.
  auto holder = std::make_shared<TTree>();
  holder->Detached = true;
  pugi::xml_node element = holder->Doc.append_child(pugi::node_element);
  element.set_name(iTagName.c_str());
  return std::make_shared<TSXMLNode>(shared_from_this(), holder, pugi::xpath_node(element));
}

namespace {

// Quoted as an XPath string literal.
std::string XPathLiteral(std::string_view iText)
{
  // XPath 1.0 literals have no escapes, so single quotes are used unless the text holds one, then
  // double quotes; O'Brien becomes "O'Brien", and text holding both kinds fails.
  const char quote = iText.find('\'') == std::string_view::npos ? '\'' : '"';
  if (quote == '"' && iText.find('"') != std::string_view::npos)
    Fail(fmt::format("A namespace URI cannot hold both kinds of quotes: {}", Utf8Sanitize(iText)));
  return quote + std::string(iText) + quote;
}

bool IsNameStart(char iChar)
{
  const auto c = static_cast<unsigned char>(iChar);
  // Any byte from 0x80 up counts, so multi-byte UTF-8 names pass without being decoded.
  return std::isalpha(c) || c == '_' || c >= 0x80;
}

bool IsNameChar(char iChar)
{
  // ':' is not a name character, so a qualified name is scanned as prefix and local part
  // separately.
  return IsNameStart(iChar) || std::isdigit(static_cast<unsigned char>(iChar)) || iChar == '-' || iChar == '.';
}

}  // namespace

// For "xmlns:a='urn:x' xmlns='urn:d'" the result maps a to urn:x and skips the default namespace.
// No blanks are allowed around '='. A repeated prefix keeps its last URI. The map is only assigned
// after the whole string parses, so a failing call leaves the earlier setting in force.
void TSXMLDocument::SetSelectionNamespaces(const std::string& iValue)
{
  // "xmlns:a='uri' xmlns:b=\"uri\" ...", as the DOM's property takes it; a
  // default namespace ("xmlns='uri'") has no meaning for XPath 1.0 names.
  std::map<std::string, std::string, std::less<>> prefixes;
  const std::string_view text(iValue);
  size_t i = 0;
  const auto fail = [&] { Fail(fmt::format("Invalid selection namespaces \"{}\"", Utf8Sanitize(iValue))); };
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    if (text.substr(i, 5) != "xmlns") fail();
    i += 5;
    std::string prefix;
    if (i < text.size() && text[i] == ':') {
      const size_t start = ++i;
      while (i < text.size() && IsNameChar(text[i])) ++i;
      prefix = text.substr(start, i - start);
      if (prefix.empty() || !IsNameStart(prefix[0])) fail();
    }
    if (i + 1 >= text.size() || text[i] != '=' || (text[i + 1] != '\'' && text[i + 1] != '"')) fail();
    const char quote = text[i + 1];
    const size_t end = text.find(quote, i + 2);
    if (end == std::string_view::npos) fail();
    if (!prefix.empty()) prefixes[prefix] = std::string(text.substr(i + 2, end - i - 2));
    i = end + 1;
  }
  fSelectionNamespaces = iValue;
  fSelectionPrefixes = std::move(prefixes);
}

std::string TSXMLDocument::BindPrefixes(const std::string& iPath) const
{
  // The tree's XPath engine compares qualified names as written; a name test
  // "p:local" with a declared prefix becomes a test of local name and
  // namespace URI, so the document may use any prefix (or a default
  // namespace) for that URI. Undeclared prefixes keep matching as written.
  if (fSelectionPrefixes.empty())
    return iPath;
  const std::string_view path(iPath);
  std::string result;
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '\'' || c == '"') {
      // String literals are copied unchanged; an unterminated one is copied to the end of the
      // path.
      const size_t end = std::min(path.find(c, i + 1), path.size() - 1);
      result.append(path, i, end - i + 1);
      i = end + 1;
      continue;
    }
    if (!IsNameStart(c)) {
      result += c;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < path.size() && IsNameChar(path[j])) ++j;
    const auto found = fSelectionPrefixes.find(path.substr(i, j - i));
    // A name preceded by '$' is a variable reference and is left as written.
    const bool variable = !result.empty() && result.back() == '$';
    // "p:" but not the axis separator "::".
    if (found != fSelectionPrefixes.end() && !variable && j + 1 < path.size() && path[j] == ':' && path[j + 1] != ':') {
      const std::string uri = XPathLiteral(found->second);
      if (path[j + 1] == '*') {
        // "a:*" becomes any element in the bound namespace.
        result += "*[namespace-uri()=" + uri + "]";
        i = j + 2;
        continue;
      }
      if (IsNameStart(path[j + 1])) {
        size_t k = j + 1;
        while (k < path.size() && IsNameChar(path[k])) ++k;
        // With a bound to urn:x, "a:item/b" becomes "*[local-name()='item' and
        // namespace-uri()='urn:x']/b".
        result += "*[local-name()=" + XPathLiteral(path.substr(j + 1, k - j - 1)) + " and namespace-uri()=" + uri + "]";
        i = k;
        continue;
      }
    }
    // Unbound names, axis names before "::" and function names are copied as written.
    result.append(path, i, j - i);
    i = j;
  }
  return result;
}

void TSXMLDocument::AddProcessingInstructions(const std::string& iName, const std::string& iText)
{
  CheckName(iName);
  if (iText.find("?>") != std::string::npos)
    Fail("A processing instruction cannot contain \"?>\"");
  // The XML declaration: the saved form always starts with one (version 1.0,
  // UTF-8), so asking for it is already met.
  if (LowerAscii(iName) == "xml")
    return;
  // The instruction is appended after the existing top-level nodes, so once a root exists it is
  // printed after the root by GetXMLUTF8.
  pugi::xml_node pi = fDocument->Doc.append_child(pugi::node_pi);
  pi.set_name(iName.c_str());
  pi.set_value(CleanValue(iText).c_str());
}

std::string TSXMLDocument::GetXML(bool iIndent)
{
  const pugi::xml_node root = Root();
  // Only the root element is printed, with no declaration and no top-level comments or
  // instructions; a document without a root gives empty text.
  if (!root)
    return {};
  std::string text = PrintNodes({root}, iIndent);
  TrimTrailingNewline(text);
  return text;
}

std::string TSXMLDocument::GetXMLUTF8(bool iIndent)
{
  std::vector<pugi::xml_node> nodes;
  // Every top-level node is printed in order, including document type, comments and processing
  // instructions.
  for (pugi::xml_node n : fDocument->Doc.children())
    nodes.push_back(n);
  std::string text = kDeclaration + PrintNodes(nodes, iIndent);
  return text;
}

void TSXMLDocument::LoadFromFile(const std::string& iFilename)
{
  // Binary mode keeps the bytes unchanged for the encoding detection in ParseBytes.
  std::ifstream in(iFilename, std::ios::binary);
  if (!in)
    Fail(fmt::format("Cannot open file \"{}\": {}", iFilename, std::strerror(errno)));
  LoadFromStream(in);
}

void TSXMLDocument::SaveToFile(const std::string& iFilename, bool iIndent)
{
  WriteXMLFile(iFilename, GetXMLUTF8(iIndent));
}

void TSXMLDocument::LoadFromStream(std::istream& iStream)
{
  std::string bytes((std::istreambuf_iterator<char>(iStream)), std::istreambuf_iterator<char>());
  // Reading to the end sets eof and fail as usual, so only bad() counts as a read error.
  if (iStream.bad())
    Fail("Cannot read the XML stream");
  fDocument = ParseBytes(bytes);
}

void TSXMLDocument::SaveToStream(std::ostream& oStream, bool iIndent)
{
  const std::string bytes = GetXMLUTF8(iIndent);
  oStream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked once after the single write; a failure raises ESXMLError.
  if (!oStream)
    Fail("Cannot write the XML stream");
}

// --- TSXMLNode ---

std::string TSXMLNode::GetNodeName()
{
  // Node names follow the DOM form: attributes and elements by name, text and other kinds by the
  // fixed "#" names below.
  if (IsAttribute())
    return fInternalNode.attribute().name();
  const pugi::xml_node n = Node();
  switch (n.type()) {
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    case pugi::node_document:
      return "#document";
    case pugi::node_doctype: {
      const std::string_view value = n.value();
      // The document type is named by the first word of its value, so a value starting "note ["
      // gives "note".
      return std::string(value.substr(0, value.find_first_of(" \t\r\n[")));
    }
    default:
      return n.name();
  }
}

bool TSXMLNode::IsTextElement()
{
  const pugi::xml_node n = Node();
  // True only for an element with at least one child where every child is text or CDATA; "<a/>"
  // and "<a><b/></a>" give false.
  if (n.type() != pugi::node_element || !n.first_child())
    return false;
  for (pugi::xml_node child : n.children())
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)
      return false;
  return true;
}

// Concatenates the text of all descendants in document order, skipping comments and processing
// instructions.
void CollectText(pugi::xml_node iNode, std::string& oText)
{
  for (pugi::xml_node child : iNode.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      oText += child.value();
    else if (child.type() == pugi::node_element)
      CollectText(child, oText);
  }
}

std::string TSXMLNode::GetNodeText()
{
  if (IsAttribute())
    return fInternalNode.attribute().value();
  const pugi::xml_node n = Node();
  // Text, CDATA, comments and instructions return their own value; elements and the document
  // return their descendants' text.
  if (n.type() != pugi::node_element && n.type() != pugi::node_document)
    return n.value();
  std::string text;
  CollectText(n, text);
  return text;
}

void TSXMLNode::SetNodeText(const std::string& iValue)
{
  const std::string value = CleanValue(iValue);
  if (IsAttribute()) {
    fInternalNode.attribute().set_value(value.c_str());
    return;
  }
  pugi::xml_node n = Node();
  switch (n.type()) {
    case pugi::node_element: {
      pugi::xml_node first = n.first_child();
      // A single text child is reused when the new value is not empty, so wrappers of that text
      // node stay on it.
      if (first && first.type() == pugi::node_pcdata && !first.next_sibling() && !value.empty()) {
        first.set_value(value.c_str());
        return;
      }
      // Otherwise every child is removed through TTree::Remove so their wrappers survive in a
      // detached tree; an empty value leaves the element with no children.
      while (pugi::xml_node child = n.first_child())
        fTree->Remove(child);
      if (!value.empty())
        n.append_child(pugi::node_pcdata).set_value(value.c_str());
      return;
    }
    case pugi::node_comment:
      // A trailing '-' would run into the closing "-->", so it is refused like "--".
      if (value.find("--") != std::string::npos || value.ends_with("-"))
        Fail("A comment cannot contain \"--\"");
      break;
    case pugi::node_pi:
      if (value.find("?>") != std::string::npos)
        Fail("A processing instruction cannot contain \"?>\"");
      break;
    case pugi::node_pcdata:
    case pugi::node_cdata:
      break;
    default:
      // Document, document type and any other kinds have no settable text.
      Fail("This node has no text to set");
  }
  n.set_value(value.c_str());
}

void TSXMLNode::SetAttribute(const std::string& iName, const std::string& iValue)
{
  pugi::xml_node n = Element("SetAttribute");
  CheckName(iName);
  // An existing attribute keeps its position and only gets the new value; a new one is appended.
  pugi::xml_attribute a = n.attribute(iName.c_str());
  if (!a)
    a = n.append_attribute(iName.c_str());
  a.set_value(CleanValue(iValue).c_str());
}

void TSXMLNode::GetAttributes(std::vector<std::string>& ioResultList)
{
  ioResultList.clear();
  // Entries are "name=value" without quotes or escaping; a non-element yields an empty list, since
  // the list is cleared first.
  for (pugi::xml_attribute a : Node().attributes())
    ioResultList.push_back(std::string(a.name()) + "=" + a.value());
}

ISXMLNodeListPtr TSXMLNode::GetChildNodes()
{
  auto list = std::make_shared<TSXMLNodeList>();
  // The list is a snapshot of the children at this moment, but its items follow their nodes when
  // they move later.
  for (pugi::xml_node child : Node().children())
    list->fInternalNodeList.emplace_back(fOwnerDocument, fTree, pugi::xpath_node(child));
  return list;
}

ISXMLNodePtr TSXMLNode::AddChild(const std::string& iName, const std::string& iValue)
{
  pugi::xml_node n = Element("AddChild");
  CheckName(iName);
  pugi::xml_node child = n.append_child(pugi::node_element);
  child.set_name(iName.c_str());
  const std::string value = CleanValue(iValue);
  if (!value.empty())
    child.append_child(pugi::node_pcdata).set_value(value.c_str());
  return Wrap(pugi::xpath_node(child));
}

void TSXMLNode::AppendChild(const ISXMLNodePtr& iNode)
{
  pugi::xml_node n = Element("AppendChild");
  Adopt(fOwnerDocument, fTree, n, OurNode(iNode), pugi::xml_node());
}

pugi::xpath_node_set TSXMLNode::Select(const std::string& iPath) const
{
  // Every selection goes through BindPrefixes while an owner document is set.
  const std::string path = fOwnerDocument ? fOwnerDocument->BindPrefixes(iPath) : iPath;
  try {
    const pugi::xpath_query query(path.c_str());
    // The context may be an attribute; sort() puts the results in document order, so SelectNode
    // returns the first match in the document.
    pugi::xpath_node_set set = query.evaluate_node_set(fInternalNode);
    set.sort();
    return set;
  } catch (const pugi::xpath_exception& e) {
    // The message quotes the path as the caller wrote it, not the rewritten one.
    Fail(fmt::format("Invalid XPath expression \"{}\": {}", iPath, e.what()));
  }
}

std::string TSXMLNode::GetChildNodeText(const std::string& iName, const std::string& iDefault)
{
  // iName is an XPath expression, not just a child name; when nothing matches the default is
  // returned.
  const ISXMLNodePtr node = SelectNode(iName);
  return node ? node->GetNodeText() : iDefault;
}

ISXMLNodePtr TSXMLNode::SelectNode(const std::string& iPath)
{
  const pugi::xpath_node_set set = Select(iPath);
  return set.empty() ? nullptr : Wrap(set.first());
}

ISXMLNodeListPtr TSXMLNode::SelectNodes(const std::string& iPath)
{
  auto list = std::make_shared<TSXMLNodeList>();
  for (const pugi::xpath_node& n : Select(iPath))
    list->fInternalNodeList.emplace_back(fOwnerDocument, fTree, n);
  return list;
}

std::string TSXMLNode::GetXML(bool iIndent)
{
  if (IsAttribute()) {
    // Printed through a scratch element so the value is escaped as in a tag.
    pugi::xml_document scratch;
    // The attribute is printed on a scratch element so its value is escaped as in a tag; `<x
    // a="1&lt;2" />` is cut after the first blank and before "/>", trailing blanks trimmed, giving
    // `a="1&lt;2"`.
    scratch.append_child("x").append_copy(fInternalNode.attribute());
    std::string text = PrintNodes({scratch.first_child()}, false);
    TrimTrailingNewline(text);
    const size_t start = text.find(' ') + 1;
    size_t end = text.rfind("/>");
    while (end > start && text[end - 1] == ' ')
      --end;
    return text.substr(start, end - start);
  }
  std::string text = PrintNodes({Node()}, iIndent);
  TrimTrailingNewline(text);
  return text;
}

}  // namespace

ISXMLDocumentPtr NewSXMLDocument()
{
  // A new document has no root until SetDocumentElement or a load.
  return std::make_shared<TSXMLDocument>();
}

ISXMLDocumentPtr LoadSXMLDocument(const std::string& iXML)
{
  auto document = std::make_shared<TSXMLDocument>();
  // The text is parsed as UTF-8 through SetXML, so an encoding named in its declaration is not
  // applied; parse errors propagate to the caller.
  document->SetXML(iXML);
  return document;
}
