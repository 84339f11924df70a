/*
 * Tests for the SimpleXML document interface, covering creation, loading, attributes, XPath
 * selection, node kinds, enumeration, serialization, encoding conversion, escaping,
 * namespace-aware selection, node lifetime, parse errors, entities and saving. Each test runs in
 * the SimpleXML fixture, which gives it a private temporary folder that is removed afterwards.
 * Saved files are checked twice: once against exact bytes, and once by spawning python3 with
 * kDumpScript. The second check shows that an independent parser accepts the file and reads the
 * same elements, attributes and text.
 */
#include "Classes/Storage/SimpleXMLInterface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Handed to posix_spawnp so the python3 child runs with this test process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Lines describing a document as python's minidom sees it: one per element
// ("E name"), attribute ("A name=value") and text ("T text"), indented by
// depth, with Python's repr escaping so control characters stay visible.
constexpr const char* kDumpScript = R"PY(
import sys, xml.dom.minidom as m
def dump(n, d):
    for c in n.childNodes:
        if c.nodeType == c.ELEMENT_NODE:
            print(' ' * d + 'E ' + c.tagName)
            for i in range(c.attributes.length):
                a = c.attributes.item(i)
                print(' ' * d + ' A ' + a.name + '=' + repr(a.value))
            dump(c, d + 1)
        elif c.nodeType in (c.TEXT_NODE, c.CDATA_SECTION_NODE) and c.data.strip():
            print(' ' * d + 'T ' + repr(c.data))
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'), raw[:60]
dump(m.parseString(raw), 0)
)PY";

// Fixture giving each test its own empty folder for files it writes and for the Python dump
// output.
class SimpleXML : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The process id and test name keep concurrent runs and different tests from sharing a folder.
    // The remove_all below clears anything left over under the same name.
    fFolder = fs::path(testing::TempDir()) /
              ("sxml-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
  }
  void TearDown() override { fs::remove_all(fFolder); }

  // Joins a file name onto the test folder; for example, Path("out.xml") gives
  // <tempdir>/sxml-<pid>-<test>/out.xml.
  std::string Path(const char* iName) const { return (fFolder / iName).string(); }

  static std::string ReadFile(const std::string& iPath)
  {
    // Binary mode keeps every byte as written, so encoding and newline checks compare the raw
    // file.
    std::ifstream in(iPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The document file as python's parser reads it; fails the test when that
  // parser rejects it.
  std::string SecondParserView(const std::string& iFile) const
  {
    const std::string out = Path("dump.txt");
    const std::string err = Path("dump.err");
    // Python's stdout and stderr go to files in the test folder. Stdout holds the dump; stderr is
    // printed when the script fails.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The script runs from the -c argument, and the document path becomes sys.argv[1].
    const char* argv[] = {"python3", "-c", kDumpScript, iFile.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(rc, 0);
    int status = 0;
    // The child must finish before dump.txt is read, or the dump could be incomplete.
    waitpid(pid, &status, 0);
    // A non-zero exit means minidom rejected the file or the declaration assert failed; the
    // traceback in dump.err explains which.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);
    return ReadFile(out);
  }

  // Set in SetUp and deleted with its contents in TearDown.
  fs::path fFolder;
};

TEST_F(SimpleXML, NewDocumentIsEmpty)
{
  auto doc = NewSXMLDocument();
  // A new document has no root, so GetXML is empty. GetXMLUTF8 still gives the declaration line.
  EXPECT_EQ(doc->GetDocumentElement(), nullptr);
  EXPECT_EQ(doc->GetXML(), "");
  EXPECT_EQ(doc->GetXMLUTF8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

TEST_F(SimpleXML, AttributesKeepDocumentOrderAndTellEmptyFromMissing)
{
  // Attributes are deliberately out of alphabetical order, and one holds an entity, to show that
  // order is kept and &amp; is decoded.
  auto root = LoadSXMLDocument("<r z=\"1\" a=\"two &amp; more\" m=\"\"/>")->GetDocumentElement();
  EXPECT_TRUE(root->HasAttribute("m"));
  EXPECT_EQ(root->GetAttribute("m"), "");
  EXPECT_FALSE(root->HasAttribute("missing"));
  EXPECT_EQ(root->GetAttribute("missing"), "");
  // The list starts with a stale entry to show that GetAttributes replaces the contents rather
  // than appending.
  std::vector<std::string> list = {"stale line"};
  root->GetAttributes(list);
  EXPECT_EQ(list, (std::vector<std::string>{"z=1", "a=two & more", "m="}));
  // Overwriting "a" keeps its place, while a new attribute goes to the end.
  root->SetAttribute("a", "x");
  root->SetAttribute("new", "y");
  root->GetAttributes(list);
  EXPECT_EQ(list, (std::vector<std::string>{"z=1", "a=x", "m=", "new=y"}));
}

TEST_F(SimpleXML, XPathSelectsElementsAndAttributes)
{
  auto doc = LoadSXMLDocument(
    "<list><item id=\"1\"><name>one</name></item><item id=\"2\"><name>two</name></item></list>");
  auto root = doc->GetDocumentElement();

  // An empty selection is a list with count 0, whereas SelectNode with no match returns nullptr.
  EXPECT_EQ(root->SelectNodes("item[@id='9']")->GetCount(), 0);
  EXPECT_EQ(root->SelectNode("nothing"), nullptr);
  // GetChildNodeText returns the supplied default only when the path matches nothing: item[2]
  // exists, item[3] does not.
  EXPECT_EQ(root->GetChildNodeText("item[2]/name", "dflt"), "two");
  EXPECT_EQ(root->GetChildNodeText("item[3]/name", "dflt"), "dflt");

  // Attribute nodes can be selected. GetItem past the end (index 2 of 2) returns nullptr instead
  // of throwing.
  auto ids = root->SelectNodes("//item/@id");
  ASSERT_EQ(ids->GetCount(), 2);
  EXPECT_EQ(ids->GetItem(0)->GetNodeName(), "id");
  EXPECT_EQ(ids->GetItem(1)->GetNodeText(), "2");
  // An attribute's GetXML gives the name="value" form.
  EXPECT_EQ(ids->GetItem(1)->GetXML(), "id=\"2\"");
  EXPECT_EQ(ids->GetItem(2), nullptr);

  // An attribute node is a context of its own, and writable.
  auto id = root->SelectNode("item[1]/@id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->SelectNode("../name")->GetNodeText(), "one");
  // Writing through the attribute node changes the element's attribute, and the ampersand is
  // escaped as &amp; in the serialized form.
  id->SetNodeText("A&B");
  EXPECT_EQ(root->SelectNode("item[1]")->GetAttribute("id"), "A&B");
  EXPECT_EQ(doc->GetXML(), "<list><item id=\"A&amp;B\"><name>one</name></item><item id=\"2\"><name>two</name>"
                           "</item></list>");

  // Both a malformed path and an expression that yields a number rather than nodes raise
  // ESXMLError.
  EXPECT_THROW(root->SelectNodes("item[@id="), ESXMLError);
  EXPECT_THROW(root->SelectNode("count(item)"), ESXMLError);
}

TEST_F(SimpleXML, NodeKindsNamesAndText)
{
  auto root =
    LoadSXMLDocument("<r><!--c--><?pi data?><t>plain</t><c><![CDATA[<raw>]]></c><m>a<b>b</b>c</m><e/>"
                     "<s>\n  <x/>\n</s></r>")
      ->GetDocumentElement();
  // Comments and processing instructions count as children; their names are "#comment" and the
  // instruction target.
  auto children = root->GetChildNodes();
  std::vector<std::string> names;
  for (int i = 0; i < children->GetCount(); ++i)
    names.push_back(children->GetItem(i)->GetNodeName());
  EXPECT_EQ(names, (std::vector<std::string>{"#comment", "pi", "t", "c", "m", "e", "s"}));

  struct Case {
    const char* Path;
    bool TextElement;
    const char* Text;
  };
  // Only t (plain text) and c (CDATA) are text elements. Mixed content m is not, yet its text
  // concatenates to "abc". Both e and s give empty text.
  const Case cases[] = {{"t", true, "plain"}, {"c", true, "<raw>"}, {"m", false, "abc"},
                        {"e", false, ""},     {"s", false, ""}};
  for (const Case& c : cases) {
    auto node = root->SelectNode(c.Path);
    EXPECT_EQ(node->IsTextElement(), c.TextElement) << c.Path;
    EXPECT_EQ(node->GetNodeText(), c.Text) << c.Path;
  }
  EXPECT_EQ(root->SelectNode("t/text()")->GetNodeName(), "#text");
}

TEST_F(SimpleXML, EnumeratorWalksTheListAndResets)
{
  auto root = LoadSXMLDocument("<r><a/><b/><c/></r>")->GetDocumentElement();
  auto e = root->GetChildNodes()->GetEnumerator();
  std::string seen;
  while (e->MoveNext())
    seen += e->GetCurrent()->GetNodeName();
  EXPECT_EQ(seen, "abc");
  // Once past the end, MoveNext keeps returning false. Reset starts the walk again before the
  // first item.
  EXPECT_FALSE(e->MoveNext());
  e->Reset();
  ASSERT_TRUE(e->MoveNext());
  EXPECT_EQ(e->GetCurrent()->GetNodeName(), "a");
}

TEST_F(SimpleXML, GetXMLGivesTheRootWithoutDeclaration)
{
  // GetXML omits the declaration and the prolog instruction. GetXML(true) indents by two spaces.
  // GetXMLUTF8 keeps the instruction but states UTF-8 whatever the source declared.
  auto doc = LoadSXMLDocument("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<?style x?><r><a k=\"v\">t</a></r>");
  EXPECT_EQ(doc->GetXML(), "<r><a k=\"v\">t</a></r>");
  EXPECT_EQ(doc->GetXML(true), "<r>\n  <a k=\"v\">t</a>\n</r>");
  EXPECT_EQ(doc->GetDocumentElement()->SelectNode("a")->GetXML(), "<a k=\"v\">t</a>");
  EXPECT_EQ(doc->GetXMLUTF8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?style x?><r><a k=\"v\">t</a></r>");
}

TEST_F(SimpleXML, SavedFileIsUtf8WhateverTheSourceDeclared)
{
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  // The same document in four source encodings. The utf16 case gives its length, 36, explicitly
  // because the bytes contain NULs that would end a C string.
  const Case cases[] = {
    {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">caf\xE9</r>"},
    {"cp1252", "<?xml version='1.0' encoding='windows-1252'?><r a=\"\xE9\">caf\xE9</r>"},
    {"utf8bom", "\xEF\xBB\xBF<r a=\"\xC3\xA9\">caf\xC3\xA9</r>"},
    {"utf16", std::string("\xFF\xFE<\0r\0 \0a\0=\0\"\0\xE9\0\"\0>\0c\0a\0f\0\xE9\0<\0/\0r\0>\0", 36)},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.Bytes);
    auto doc = NewSXMLDocument();
    doc->LoadFromStream(in);
    const std::string file = Path("out.xml");
    // With indentation on, the saved file ends with a newline; the compact save in
    // SaveToFileReplacesTheFileWhole does not.
    doc->SaveToFile(file, true);
    EXPECT_EQ(ReadFile(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"\xC3\xA9\">caf\xC3\xA9</r>\n")
      << c.Name;
    EXPECT_EQ(SecondParserView(file), "E r\n A a='\xC3\xA9'\n T 'caf\xC3\xA9'\n") << c.Name;
  }
}

TEST_F(SimpleXML, OutputIsWellFormedForAnyText)
{
  auto doc = LoadSXMLDocument("<r/>");
  auto root = doc->GetDocumentElement();
  // Quotes, &, <, tab and newline in an attribute must survive both parsers. The dump's \t and \n
  // show they are not normalized to spaces.
  root->SetAttribute("q", "say \"hi\" & <bye>\ttab\nline");
  // The explicit length 6 keeps the trailing NUL. The expected text 'abcd' shows every byte that
  // is not an allowed character is dropped on output.
  root->AddChild("ctl", std::string("a\x01" "b\x1F" "c\x00", 6) + "\xEF\xBF\xBE" "d");
  // Ill-formed UTF-8 is not dropped: each bad byte becomes one substitute character, as the
  // expected dump shows.
  root->AddChild("bad", "broken \xC3 utf8 \xFF");
  // The ]]> sequence and markup characters in text must be escaped so the output stays well
  // formed.
  root->AddChild("mix", "<tag> & ]]> \xE2\x82\xAC");
  // Character references to disallowed control characters are accepted on input. The find check
  // below shows they are not written back as references.
  auto fromRefs = LoadSXMLDocument("<r>x&#1;y&#x7;z</r>");
  // Appends an element that was parsed in another document.
  root->AppendChild(fromRefs->GetDocumentElement());
  // Both compact and indented output must satisfy the same dump.
  for (const bool indent : {false, true}) {
    const std::string file = Path("out.xml");
    doc->SaveToFile(file, indent);
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.find("&#1;"), std::string::npos) << bytes;
    EXPECT_EQ(SecondParserView(file),
              "E r\n"
              " A q='say \"hi\" & <bye>\\ttab\\nline'\n"
              " E ctl\n"
              "  T 'abcd'\n"
              " E bad\n"
              "  T 'broken \xEF\xBF\xBD utf8 \xEF\xBF\xBD'\n"
              " E mix\n"
              "  T '<tag> & ]]> \xE2\x82\xAC'\n"
              " E r\n"
              "  T 'xyz'\n")
      << "indent " << indent;
    // Our own parser reads back what it wrote.
    auto again = NewSXMLDocument();
    // Read back with this library's own parser, to confirm that the escaping round-trips.
    again->LoadFromFile(file);
    EXPECT_EQ(again->GetDocumentElement()->GetAttribute("q"), "say \"hi\" & <bye>\ttab\nline");
    EXPECT_EQ(again->GetDocumentElement()->GetChildNodeText("mix", ""), "<tag> & ]]> \xE2\x82\xAC");
  }
}

TEST_F(SimpleXML, BuildsADocumentFromScratch)
{
  auto doc = NewSXMLDocument();
  // Added before any root exists; it is still written ahead of the root element.
  doc->AddProcessingInstructions("xml-stylesheet", "type=\"text/xsl\" href=\"s.xsl\"");
  auto root = doc->CreateElement("show");
  // CreateElement only makes a detached element; SetDocumentElement is what attaches it.
  EXPECT_EQ(doc->GetDocumentElement(), nullptr);  // not in the tree yet
  auto title = root->AddChild("title", "Morning");
  doc->SetDocumentElement(root);
  title->SetAttribute("lang", "en");  // wrappers taken before still write into the document
  auto item = doc->CreateElement("item");
  item->SetNodeText("first");
  root->AppendChild(item);
  item->SetAttribute("n", "1");
  // The owner is the same shared document object that was returned by NewSXMLDocument.
  EXPECT_EQ(root->GetOwnerDocument(), doc);
  EXPECT_EQ(doc->GetXMLUTF8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>"
                               "<show><title lang=\"en\">Morning</title><item n=\"1\">first</item></show>");

  // A new root replaces the old one.
  doc->SetDocumentElement(doc->CreateElement("other"));
  EXPECT_EQ(doc->GetXML(), "<other/>");
  EXPECT_EQ(title->GetXML(), "<title lang=\"en\">Morning</title>");  // the old node lives on, detached

  // Names with spaces, empty names, attribute names that smuggle in markup, and appending a node
  // to itself are all refused.
  EXPECT_THROW(doc->CreateElement("a b"), ESXMLError);
  EXPECT_THROW(doc->CreateElement(""), ESXMLError);
  EXPECT_THROW(root->SetAttribute("x=\"1\" y", "v"), ESXMLError);
  EXPECT_THROW(root->AppendChild(root), ESXMLError);
}

TEST_F(SimpleXML, TheXmlDeclarationMayBeAskedFor)
{
  auto doc = NewSXMLDocument();
  // An explicit xml declaration does not produce a second one, and its encoding is replaced by
  // UTF-8.
  doc->AddProcessingInstructions("xml", "version=\"1.0\" encoding=\"ISO-8859-1\"");
  doc->SetDocumentElement(doc->CreateElement("r"));
  // One declaration, the UTF-8 one the saved form always has.
  EXPECT_EQ(doc->GetXMLUTF8(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>");
  EXPECT_EQ(doc->GetXML(), "<r/>");
  // Instruction data containing ?> would end the instruction early, so it is refused.
  EXPECT_THROW(doc->AddProcessingInstructions("xml", "version=\"1.0\"?><x"), ESXMLError);
}

TEST_F(SimpleXML, PrefixedXPathUsesTheSelectionNamespaces)
{
  auto doc = LoadSXMLDocument(
      "<feed xmlns=\"urn:atom\" xmlns:m=\"urn:media\" xmlns:o=\"urn:other\">"
      "<entry m:id=\"1\"><m:title>One</m:title></entry>"
      "<entry m:id=\"2\"><title xmlns=\"urn:media\">Two</title><o:title>not media</o:title></entry>"
      "</feed>");
  auto root = doc->GetDocumentElement();
  // Nothing declared: a prefix is matched as the document writes it.
  EXPECT_EQ(root->SelectNodes("//a:entry")->GetCount(), 0);
  EXPECT_EQ(root->SelectNodes("//m:title")->GetCount(), 1);

  // Declared prefixes stand for namespaces, whatever prefix (or default
  // namespace) the document uses for them.
  doc->SetSelectionNamespaces("xmlns:a='urn:atom'  xmlns:md=\"urn:media\"");
  const struct {
    const char* Path;
    std::vector<std::string> Texts;
  } cases[] = {
      {"/a:feed/a:entry/md:title", {"One", "Two"}},
      {"//md:title", {"One", "Two"}},
      {"a:entry[@md:id='2']/md:*", {"Two"}},
      {"a:entry[2]/*[local-name()='title']", {"Two", "not media"}},
      {"a:entry/o:title", {"not media"}},  // not declared: as written
      {"a:entry/child::md:title[text()='a:b']", {}},
      {"a:entry/md:title[. = 'md:x' or . = \"One\"]", {"One"}},  // literals stay as they are
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (auto it = root->SelectNodes(c.Path)->GetEnumerator(); it->MoveNext();)
      texts.push_back(it->GetCurrent()->GetNodeText());
    EXPECT_EQ(texts, c.Texts) << c.Path;
  }
  EXPECT_EQ(root->SelectNode("a:entry/@md:id")->GetNodeText(), "1");
  EXPECT_EQ(root->GetChildNodeText("a:entry[2]/md:title", "none"), "Two");
  // Unquoted values and declarations that do not start with xmlns are rejected.
  EXPECT_THROW(doc->SetSelectionNamespaces("xmlns:a=urn:atom"), ESXMLError);
  EXPECT_THROW(doc->SetSelectionNamespaces("foo:a='x'"), ESXMLError);
}

TEST_F(SimpleXML, NodesStayUsableWhenTheTreeChanges)
{
  auto doc = LoadSXMLDocument("<r><a><b k=\"v\">text</b></a></r>");
  auto a = doc->GetDocumentElement()->SelectNode("a");
  auto b = a->SelectNode("b");
  auto k = a->SelectNode("b/@k");
  auto kids = a->GetChildNodes();
  // SetNodeText replaces a's children, so b is detached, yet the wrappers and the node list taken
  // earlier still reach it.
  a->SetNodeText("replaced");  // removes b from the tree
  EXPECT_EQ(doc->GetXML(), "<r><a>replaced</a></r>");
  EXPECT_EQ(b->GetNodeText(), "text");
  EXPECT_EQ(k->GetNodeText(), "v");
  EXPECT_EQ(kids->GetItem(0)->GetNodeName(), "b");
  // Changes to the detached b do not show in the document.
  b->SetAttribute("k", "w");  // changes the detached node only
  EXPECT_EQ(doc->GetXML(), "<r><a>replaced</a></r>");

  // SetXML replaces the tree; the old a keeps its last content.
  doc->SetXML("<new/>");  // replaces the whole tree
  EXPECT_EQ(a->GetXML(), "<a>replaced</a>");
  // Dropping the test's pointer leaves the document alive through its nodes, so GetOwnerDocument
  // still serializes the new tree.
  doc.reset();  // nodes keep what they need
  EXPECT_EQ(a->GetOwnerDocument()->GetXML(), "<new/>");
}

TEST_F(SimpleXML, ParseErrorsAreRaised)
{
  // Empty input, an unclosed element, a mismatched end tag, two roots, bare text and a duplicate
  // attribute must all throw.
  for (const char* text : {"", "<a>", "<a></b>", "<a/><b/>", "text only", "<a x='1' x='2'/>"})
    EXPECT_THROW(LoadSXMLDocument(text), ESXMLError) << text;
  auto doc = LoadSXMLDocument("<keep/>");
  // A failed parse leaves the previously loaded tree unchanged.
  EXPECT_THROW(doc->SetXMLUTF8("<broken"), ESXMLError);
  EXPECT_EQ(doc->GetXML(), "<keep/>");
  EXPECT_THROW(doc->LoadFromFile(Path("missing.xml")), ESXMLError);
}

TEST_F(SimpleXML, EntitiesAreNeverExpanded)
{
  {
    // A file that the SYSTEM entity below points at; the last check confirms its content never
    // reaches the document.
    std::ofstream(Path("secret.txt")) << "SECRET";
  }
  // Nested entities that would multiply on expansion, plus a file entity. Both stay as literal
  // references, while the predefined &lt; and &gt; are still decoded.
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n"
                          "<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
                          "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                          "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
                          "<!ENTITY file SYSTEM \"file://" +
                          Path("secret.txt") + "\">\n]>\n<r><x>&c;</x><y>&file;</y><z>&lt;ok&gt;</z></r>";
  auto root = LoadSXMLDocument(xml)->GetDocumentElement();
  EXPECT_EQ(root->GetChildNodeText("x", ""), "&c;");
  EXPECT_EQ(root->GetChildNodeText("y", ""), "&file;");
  EXPECT_EQ(root->GetChildNodeText("z", ""), "<ok>");
  EXPECT_EQ(root->GetOwnerDocument()->GetXMLUTF8().find("SECRET"), std::string::npos);
}

// Characters XML does not allow are dropped when a document is written; in a
// document type declaration that would turn it into another construct, so
// such a text is refused when read, and what is read always writes back readable.
TEST_F(SimpleXML, DocumentTypeWithControlCharactersIsRefused)
{
  // Refused at load time, so a document type declaration never has to be written with characters
  // removed.
  EXPECT_THROW(LoadSXMLDocument(std::string("<!DOCTYPE<!\x1C\x1C[\x1C]><r/>")), ESXMLError);
  auto doc = LoadSXMLDocument("<!DOCTYPE r [<!ELEMENT r ANY>]><r/>");
  // A document type that was accepted must load again from its own output.
  EXPECT_NO_THROW(LoadSXMLDocument(doc->GetXMLUTF8()));
}

TEST_F(SimpleXML, SaveToFileReplacesTheFileWhole)
{
  const std::string file = Path("out.xml");
  {
    // Longer than the new content, so any leftover tail would show that the file was not replaced
    // whole.
    std::ofstream(file) << "old content that is longer than the new one ..............................";
  }
  // The existing file's permissions must be kept across the save.
  fs::permissions(file, fs::perms(0640));
  LoadSXMLDocument("<n/>")->SaveToFile(file, false);
  EXPECT_EQ(ReadFile(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n/>");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  // Only out.xml may remain in the folder after the save.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fFolder))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  // Saving into a folder that does not exist raises ESXMLError instead of failing silently.
  EXPECT_THROW(LoadSXMLDocument("<n/>")->SaveToFile(Path("no/such/folder/out.xml"), false), ESXMLError);
}

}  // namespace
