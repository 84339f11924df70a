// XML file output: the template language, the files it writes (read back by
// python3's own XML parser, not ours), the connection on a real bus and a
// write through a rule of a running engine.

#include "support/ConnectionsOnBus.h"
#include "Protocols/XMLOutput/XMLOutputConnection.h"

#include "Classes/Values/GlobalTypes.h"
#include "support/EngineOnFolder.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace testutil;

namespace {

// What python3's xml.etree makes of the file: "path" -> text of each element
// without children, "path@name" -> each attribute value; "!error" when it does
// not parse; "!encoding" from the declaration.
const char* const cReadBack = R"py(
import json, re, sys, xml.etree.ElementTree as ET
data = open(sys.argv[1], 'rb').read()
out = {}
m = re.match(rb'<\?xml[^>]*encoding="([^"]+)"', data)
out['!encoding'] = m.group(1).decode() if m else ''
try:
    root = ET.fromstring(data)
except ET.ParseError as e:
    out['!error'] = str(e)
    root = None
def walk(el, path):
    for k, v in el.attrib.items(): out[path + '@' + k] = v
    kids = list(el)
    if not kids: out[path] = el.text or ''
    for k in kids: walk(k, path + '/' + k.tag)
if root is not None: walk(root, root.tag)
open(sys.argv[2], 'w').write(json.dumps(out))
)py";

// Writes the python script, runs it on iFile and turns its JSON object into a map of strings, one
// entry per key the script emitted.
std::map<std::string, std::string> ReadBack(const TTempDir& iDir, const std::string& iFile)
{
  WriteFile(iDir / "readback.py", cReadBack);
  // An old result is removed so a run that writes nothing cannot be mistaken for the values of an
  // earlier file.
  std::filesystem::remove(iDir / "readback.json");
  // The system's interpreter (a version manager's shim takes a second per start).
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // EXPECT rather than ASSERT, so a failed run is reported and the parse below still runs.
  EXPECT_EQ(RunProgram({python, iDir / "readback.py", iFile, iDir / "readback.json"}), 0);
  std::map<std::string, std::string> result;
  const IPersistentObjectPtr object = ParsePersistentStorage(ReadFile(iDir / "readback.json"))->AsObject();
  std::vector<std::string> names;
  object->GetNames(names);
  for (const std::string& name : names) result[name] = object->FindString(name, "");
  return result;
}

// Builds the JSON configuration a connection is created from: just the output file name and the
// template text.
std::string XmlOutputConfig(const std::string& iFile, const std::string& iTemplate)
{
  const IPersistentObjectPtr config = NewPersistentObject();
  config->SetString("Filename", iFile)->SetString("Template", iTemplate);
  return config->AsJSon(false, false);
}

class XMLOutputConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // A started connection writing iTemplate to out.xml.
  TXMLOutputConnection& Start(const std::string& iTemplate)
  {
    // Created through the bus fixture and started at once; callers then drive it with Write and
    // read the states it echoes.
    auto& connection = AddConnection<TXMLOutputConnection>(XmlOutputConfig(fFile, iTemplate));
    connection.Start();
    return connection;
  }

  TTempDir fDir{"ordalink-xmloutput"};
  // Declared after fDir, so the temporary folder exists before this path is built from it.
  const std::string fFile = fDir / "out.xml";
};

}  // namespace

// Variables are collected in the order they first appear, with a later name in another case
// ("ALPHA", "zeta") counted as the one already found. A "$" followed by a space, by "-" or by
// nothing starts no variable, and a name may be all digits. Names inside a comment count too.
// TemplateParameterNames gives the same set sorted without regard to case: "9", "alpha", "beta2",
// "inComment", "Zeta".
TEST(XMLOutputTemplate, VariablesInOrderOfFirstOccurrenceAndAsParameters)
{
  const std::string text = "<a x=\"$Zeta $alpha\"><!-- $inComment --><b>$ALPHA$beta2 $9 $ $-x $zeta</b></a>";
  EXPECT_EQ(CollectTemplateVariables(text), (std::vector<std::string>{"Zeta", "alpha", "inComment", "beta2", "9"}));
  EXPECT_EQ(TemplateParameterNames(text), (std::vector<std::string>{"9", "alpha", "beta2", "inComment", "Zeta"}));
}

TEST(XMLOutputTemplate, ExpansionTakesWholeNamesInOnePassWithoutRegardToCase)
{
  // Only names in this list can be set; a write to any other name returns false and is dropped.
  TXMLVariableValues values({"a", "ab", "Title", "other", "empty"});
  values.Set("A", "1");
  values.Set("AB", "2");
  values.Set("title", "$other");  // a value is never expanded again
  values.Set("other", "X");
  EXPECT_FALSE(values.Set("unknown", "lost"));
  const struct {
    const char* Text;
    const char* Expected;
  } cases[] = {
      {"$a", "1"},
      {"$ab", "2"},              // "$a" does not eat the start of "$ab"
      {"$a$ab$a", "121"},
      {"$abc", "$abc"},          // no such variable: left as written
      {"$TITLE", "$other"},
      {"$Title-$other", "$other-X"},
      {"$empty|$unknown|$", "|$unknown|$"},
      {"$$a", "$1"},
      {"no variables", "no variables"},
  };
  // Traced: in "$$a" the first "$" has no name after it and stays, then "$a" becomes "1", giving
  // "$1".
  for (const auto& c : cases) EXPECT_EQ(values.Expand(c.Text), c.Expected) << c.Text;
}

// Templates and values whose files python's parser must read back exactly:
// attributes and text, variables the template repeats, names in other case,
// text that XML has to escape, and characters XML cannot carry at all.
TEST(XMLOutputTemplate, FilesParseWithAnIndependentParser)
{
  // Every case below writes the same file, so the xmllint check after the loop sees only the last
  // case's output.
  TTempDir dir("ordalink-xmloutput-table");
  const std::string file = dir / "table.xml";
  const struct {
    const char* Name;
    std::string Template;
    std::vector<std::pair<std::string, std::string>> Writes;
    std::map<std::string, std::string> Expected;
  } cases[] = {
      {"two variables in one attribute", R"(<r v="$a and $b"/>)", {{"a", "1"}, {"b", "2"}}, {{"r@v", "1 and 2"}}},
      {"attribute and text", R"(<r v="$a"><t>[$a]</t></r>)", {{"a", "x"}}, {{"r@v", "x"}, {"r/t", "[x]"}}},
      {"never written is empty", R"(<r v="$a|$b"/>)", {{"b", "2"}}, {{"r@v", "|2"}}},
      {"other case, one variable", R"(<r><t>$Name</t><u>$NAME</u></r>)", {{"name", "n"}},
       {{"r/t", "n"}, {"r/u", "n"}}},
      {"markup in values", R"(<r v="$a"><t>$a</t></r>)", {{"a", "<&>\"' ]]> </r>"}},
       {{"r@v", "<&>\"' ]]> </r>"}, {"r/t", "<&>\"' ]]> </r>"}}},
      {"control characters left out", R"(<r v="$a"><t>$a</t></r>)",
       {{"a", std::string("x\x01y\x1b[0m\x7fz\x08") + std::string(1, '\0') + "e\tf"}},
       {{"r@v", "xy[0m\x7f" "ze\tf"}, {"r/t", "xy[0m\x7f" "ze\tf"}}},
      {"invalid UTF-8 and non-characters", R"(<r><t>$a</t></r>)", {{"a", "a\xff" "b\xEF\xBF\xBE" "c\xC3\xA9"}},
       {{"r/t", "a\xEF\xBF\xBD" "bc\xC3\xA9"}}},
      {"template in another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><t>\xC3\xA4$a</t></r>",
       {{"a", "\xE2\x82\xAC"}}, {{"r/t", "\xC3\xA4\xE2\x82\xAC"}}},
      {"CDATA text", R"(<r><t><![CDATA[<$a>]]></t></r>)", {{"a", "]]>"}}, {{"r/t", "<]]>>"}}},
      {"mixed content stays", R"(<r>$a<t>$a</t></r>)", {{"a", "v"}}, {{"r/t", "v"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The values are built from the template's own variables, so a write to a name the template
    // lacks is lost.
    TXMLVariableValues values(CollectTemplateVariables(c.Template));
    for (const auto& [name, value] : c.Writes) values.Set(name, value);
    // The file is rendered with the Writes applied, then read back by python rather than by the
    // code under test.
    RenderXMLTemplate(c.Template, values)->SaveToFile(file, true);
    std::map<std::string, std::string> result = ReadBack(dir, file);
    // The parser only adds "!error" on failure, so operator[] gives "" when the file parsed.
    EXPECT_EQ(result["!error"], "");
    // Even the ISO-8859-1 template case must come out declared as UTF-8.
    EXPECT_EQ(result["!encoding"], "UTF-8");
    for (const auto& [path, expected] : c.Expected) EXPECT_EQ(result[path], expected) << path;
  }
  // xmllint agrees.
  const std::string xmllint = testutil::FindProgram("xmllint");
  ORDALINK_REQUIRE(!xmllint.empty(), "xmllint (Debian package libxml2-utils)");
  EXPECT_EQ(RunProgram({xmllint, "--noout", file}), 0);
}

// Template "<r b=\"$b\"><x>$A $a $c</x></r>": "$A" and "$a" are one parameter under the spelling
// met first. The names come out sorted as "A", "b", "c", each captioned with its own ID and only
// writable.
TEST(XMLOutputConnectionConfig, KeysAndParameters)
{
  TXMLOutputConnectionConfigData config;
  config.ID = "x";
  config.Template = "<r b=\"$b\"><x>$A $a $c</x></r>";
  const IPersistentObjectPtr json = config.GetConfig();
  std::vector<std::string> names;
  json->GetNames(names);
  // Checked first so that names.size() - 2 cannot wrap around on a short list.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "Filename");
  EXPECT_EQ(names.back(), "Template");

  std::vector<std::string> parameters;
  for (const TParameterInfo& info : config.EnumerateParameters()) {
    parameters.push_back(info.ID);
    EXPECT_EQ(info.Caption, info.ID);
    EXPECT_EQ(info.Access, paWrite);
  }
  EXPECT_EQ(parameters, (std::vector<std::string>{"A", "b", "c"}));
}

TEST_F(XMLOutputConnection, Registration)
{
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo("XMLOutput");
  EXPECT_EQ(info.Category, "Internal");
  EXPECT_EQ(info.Description, "XML File Output");
}

// Both faults are raised as EConnectionError while the connection is added, before Start is ever
// called.
TEST_F(XMLOutputConnection, CreationFailsOnBadTemplateOrEmptyFilename)
{
  try {
    AddConnection<TXMLOutputConnection>(XmlOutputConfig(fFile, "<r><unclosed></r>"));
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Error parsing XML template: ")) << e.what();
  }
  try {
    AddConnection<TXMLOutputConnection>(XmlOutputConfig("", "<r/>"));
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Filename is empty");
  }
}

// The file appears only on the first write, and each write replaces the whole file.
TEST_F(XMLOutputConnection, EachWriteRewritesTheFileAndEchoes)
{
  Start(R"(<r v="$a"><t>$b</t></r>)");
  EXPECT_FALSE(std::filesystem::exists(fFile));  // nothing before the first write

  // One write gives one echoed state carrying the written value.
  Write("a", TParameterValue::FromInteger(5));
  const auto states = WaitForStates(1);
  EXPECT_EQ(states[0].Parameter, "a");
  EXPECT_EQ(states[0].State.CurrentValue.ToString(), "5");
  auto result = ReadBack(fDir, fFile);
  EXPECT_EQ(result["r@v"], "5");
  // "$b" was never written, so its text is empty.
  EXPECT_EQ(result["r/t"], "");

  // The same value again still writes the file.
  std::filesystem::remove(fFile);
  // "A" reaches variable "a" because names are matched without regard to case. The value equals
  // the last one, yet the file is written again.
  Write("A", TParameterValue::FromInteger(5));
  WaitForStates(2);
  ASSERT_TRUE(std::filesystem::exists(fFile));
  EXPECT_EQ(ReadBack(fDir, fFile)["r@v"], "5");
  // No temporary file is left beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fDir.Path()), {}), 3);  // out, script, result
}

// The folder of the output file does not exist, so the first write fails and logs a warning naming
// the parameter.
TEST_F(XMLOutputConnection, FailedWriteIsLoggedAndTheValueKeptForTheNext)
{
  const std::string missing = (fDir.Path() / "missing" / "out.xml").string();
  AddConnection<TXMLOutputConnection>(XmlOutputConfig(missing, R"(<r v="$a" w="$b"/>)")).Start();
  Write("a", TParameterValue::FromString("kept"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const TLogMessage& log : Logs())
      if (log.Level == llWarning && log.Text.starts_with("Error setting a: ")) return true;
    return false;
  }));
  // With the folder present, the write of "b" renders every value held so far, including the
  // "kept" value of "a" whose write failed.
  std::filesystem::create_directory(fDir / "missing");
  Write("b", TParameterValue::FromString("next"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(missing); }));
  const auto result = ReadBack(fDir, missing);
  // at() throws on a missing key, so an absent attribute fails the test instead of comparing as
  // "".
  EXPECT_EQ(result.at("r@v"), "kept");
  EXPECT_EQ(result.at("r@w"), "next");
}

// A Dummy value passes a rule into the XML file of a running engine.
TEST(XMLOutputRoad, DummyWriteThroughRuleReachesTheFile)
{
  // End to end: the Dummy's "title" goes through a converter rule into the XMLOutput connection,
  // and that connection writes the file.
  TTempDir dir("ordalink-xmloutput-road");
  const std::string file = dir / "onair.xml";
  const IPersistentObjectPtr config = ParsePersistentStorage(R"json({
    "Connections": [
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["title,S"]},
      {"Type": "XMLOutput", "ID": "x", "MQTT": {"Enabled": false}}
    ],
    "ConverterRules": {"Rules": [{"Source": "d/title", "Destinations": [{"Parameter": "x/Title"}]}]}
  })json")->AsObject();
  // Item 1 is the XMLOutput connection; its file and template are added here so the JSON above
  // stays free of temporary paths.
  const IPersistentObjectPtr xml = config->FindArrayOrEmpty("Connections")->GetItem(1)->AsObject();
  // The rule targets "x/Title" while the template says "$title", so the match relies on case not
  // mattering.
  xml->SetString("Filename", file)->SetString("Template", "<nowplaying><title>$title</title></nowplaying>");
  {
    // The engine lives only in this block; the final read-back below runs after it is destroyed.
    TEngineOnFolder engine(dir, config->AsJSon(true, false));
    engine.Engine().SendSetParameterValue(
        TSetParameterValueMessage::Create("d", "title", TParameterValue::FromString("Song & <Artist>"), ""));
    EXPECT_TRUE(WaitUntil([&] {
      // The file is written some time after the set, so the raw text is polled until the escaped
      // markup shows up.
      return std::filesystem::exists(file) && ReadFile(file).find("Song &amp; &lt;Artist&gt;") != std::string::npos;
    })) << (std::filesystem::exists(file) ? ReadFile(file) : "(no file)");
  }
  // Read by python, the escaped text comes back as the original string.
  EXPECT_EQ(ReadBack(dir, file)["nowplaying/title"], "Song & <Artist>");
}
