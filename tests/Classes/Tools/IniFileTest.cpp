/*
 * Checks TIniDocument, an in-memory INI document. Section and key names match without regard to
 * case but keep the spelling first written. Readers fall back to the given default on missing or
 * unparsable values, loading tolerates loose input, and saving writes LF lines in insertion order.
 * File saves go through a temporary file that replaces the target, so a failed save keeps the old
 * file and leaves nothing behind.
 */
#include "Classes/Storage/IniFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::filesystem::path& iFile)
{
  // Binary mode keeps line ends exactly as written, so the tests compare raw bytes.
  std::ifstream in(iFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::filesystem::path& iFile, const std::string& iText)
{
  std::ofstream(iFile, std::ios::binary) << iText;
}

TEST(IniDocument, SectionsAndKeysIgnoreCaseAndKeepTheirSpelling)
{
  TIniDocument ini;
  ini.WriteString("MainForm", "Left", "10");
  ini.WriteInteger("mainform", "TOP", -20);
  ini.WriteBool("MAINFORM", "Maximized", true);
  // The value under the existing key is replaced; neither the section nor the key takes the new
  // spelling.
  ini.WriteString("mainForm", "left", "11"); // replaces, keeps "Left"

  EXPECT_TRUE(ini.SectionExists("mainform"));
  EXPECT_FALSE(ini.SectionExists("Main"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"MainForm"}));
  EXPECT_EQ(ini.ReadSection("MAINFORM"), (std::vector<std::string>{"Left", "TOP", "Maximized"}));
  EXPECT_EQ(ini.ReadInteger("MainForm", "left", 0), 11);
  EXPECT_EQ(ini.ReadInteger("MainForm", "Top", 0), -20);
  EXPECT_TRUE(ini.ReadBool("MainForm", "maximized", false));
  // Integers and Booleans are stored as text, with true written as 1.
  EXPECT_EQ(ini.SaveToString(), "[MainForm]\nLeft=11\nTOP=-20\nMaximized=1\n");

  ini.WriteBool("Other", "Flag", false);
  EXPECT_EQ(ini.ReadString("Other", "Flag", "x"), "0");
  ini.DeleteKey("mainform", "TOP");
  EXPECT_FALSE(ini.ValueExists("MainForm", "Top"));
  ini.EraseSection("OTHER");
  EXPECT_EQ(ini.SaveToString(), "[MainForm]\nLeft=11\nMaximized=1\n");
}

TEST(IniDocument, ReadersFallBackOnMissingOrBrokenValues)
{
  TIniDocument ini;
  ini.LoadFromString("[S]\nInt= 42 \nPlus=+7\nNeg=-3\nBig=99999999999999999999\nText=12px\nEmpty=\n"
                     "Two=2\nZero=0\nWord=true\n");
  struct Case {
    const char* Key;
    int64_t Integer; // with default -1
    bool Bool;       // with default true
  };
  // An integer reads only when the whole text, surrounding blanks aside, is a number that fits;
  // overflow such as Big falls back to the default. A Boolean is false for 0 and true for any
  // other integer, and text that is no integer, such as Word, keeps the default.
  const Case cases[] = {
    {"Int", 42, true}, {"Plus", 7, true},    {"Neg", -3, true},   {"Big", -1, true},  {"Text", -1, true},
    {"Empty", -1, true}, {"Two", 2, true},   {"Zero", 0, false},  {"Word", -1, true}, {"Missing", -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadInteger("S", c.Key, -1), c.Integer) << c.Key;
    EXPECT_EQ(ini.ReadBool("S", c.Key, true), c.Bool) << c.Key;
  }
  EXPECT_FALSE(ini.ReadBool("S", "Word", false));
  EXPECT_EQ(ini.ReadString("Nowhere", "Int", "dflt"), "dflt");
}

TEST(IniDocument, ParsesLooseFiles)
{
  TIniDocument ini;
  // Comment lines starting with ; or # are skipped. Keys before any section, lines without =, and
  // empty keys are dropped. Names and values are trimmed, a repeated key keeps its first value,
  // and a repeated section merges into the first. The last line needs no line end, and an invalid
  // byte in a value is replaced rather than kept.
  ini.LoadFromString("\xEF\xBB\xBF; comment\r\n"
                     "orphan=before any section\r\n"
                     "[ Tree ]\r\n"
                     "  ColumnWidths = 10,20,0 \r\n"
                     "no equals sign\r\n"
                     "=no key\r\n"
                     "Path=a=b\r\n"
                     "columnwidths=ignored repeat\r\n"
                     "[tree]\r\n"
                     "Bad=\xFF\r\n"
                     "# another comment\n"
                     "[Last]");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Tree", "Last"}));
  EXPECT_EQ(ini.ReadSection("Tree"), (std::vector<std::string>{"ColumnWidths", "Path", "Bad"}));
  EXPECT_EQ(ini.ReadString("Tree", "ColumnWidths", ""), "10,20,0");
  EXPECT_EQ(ini.ReadString("Tree", "Path", ""), "a=b");
  EXPECT_EQ(ini.ReadString("Tree", "Bad", ""), "\xEF\xBF\xBD");
  EXPECT_TRUE(ini.SectionExists("last"));
}

TEST(IniDocument, ValuesCannotAddLines)
{
  TIniDocument ini;
  // Each CR and LF in a value becomes a space, so \r\n turns into two spaces. The saved text stays
  // one line per key, and rereading finds no extra section.
  ini.WriteString("S", "Caption", "first\r\n[Injected]\nKey=1");
  TIniDocument reread;
  reread.LoadFromString(ini.SaveToString());
  EXPECT_EQ(reread.ReadSections(), (std::vector<std::string>{"S"}));
  EXPECT_EQ(reread.ReadString("S", "Caption", ""), ini.ReadString("S", "Caption", "x"));
  EXPECT_EQ(reread.ReadString("S", "Caption", ""), "first  [Injected] Key=1");
}

TEST(IniDocument, FileRoundTripReplacesAtomically)
{
  TTempFolder folder;
  const auto file = folder.Path() / "Ordalink.ini";

  TIniDocument ini;
  // Loading succeeds here, unlike the failed load of a folder at the end.
  EXPECT_TRUE(ini.LoadFromFile(file)); // missing: empty document
  EXPECT_TRUE(ini.ReadSections().empty());

  ini.WriteString("MainForm", "Caption", "\xC3\x84nderung");
  ini.WriteInteger("MainForm", "Width", 800);
  ini.SaveToFile(file);
  WriteAll(folder.Path() / "unrelated", "keep");

  TIniDocument reread;
  ASSERT_TRUE(reread.LoadFromFile(file));
  EXPECT_EQ(reread.SaveToString(), ini.SaveToString());
  EXPECT_EQ(ReadAll(file), "[MainForm]\nCaption=\xC3\x84nderung\nWidth=800\n");

  // A second save replaces the content and leaves no temporary file behind.
  ini.WriteInteger("MainForm", "Width", 1024);
  ini.SaveToFile(file);
  EXPECT_EQ(reread.LoadFromFile(file), true);
  EXPECT_EQ(reread.ReadInteger("MainForm", "Width", 0), 1024);
  // Listing the folder shows that the replace left no temporary file next to the target and did
  // not touch other files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ordalink.ini", "unrelated"}));
}

TEST(IniDocument, FailedSaveKeepsTheOldFile)
{
  TTempFolder folder;
  const auto file = folder.Path() / "Ordalink.ini";
  WriteAll(file, "[Old]\nA=1\n");
  TIniDocument ini;
  ini.WriteString("New", "B", "2");
  // No folder to write into.
  EXPECT_THROW(ini.SaveToFile(folder.Path() / "sub" / "Ordalink.ini"), std::system_error);
  // The target is a folder that is not empty: the rename fails and the temporary file goes away.
  std::filesystem::create_directory(folder.Path() / "dir.ini");
  WriteAll(folder.Path() / "dir.ini" / "x", "");
  EXPECT_THROW(ini.SaveToFile(folder.Path() / "dir.ini"), std::system_error);
  EXPECT_EQ(ReadAll(file), "[Old]\nA=1\n");
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    ++count;
  EXPECT_EQ(count, 2u); // Ordalink.ini and dir.ini

  // An unreadable path (a folder) reports failure and leaves the document empty.
  TIniDocument other;
  other.WriteString("X", "Y", "Z");
  // A failed load also drops the content written before, so the document ends up empty rather than
  // stale.
  EXPECT_FALSE(other.LoadFromFile(folder.Path() / "dir.ini"));
  EXPECT_TRUE(other.ReadSections().empty());
}

} // namespace
