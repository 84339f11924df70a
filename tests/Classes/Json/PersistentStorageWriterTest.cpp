/*
 * Tests the JSON writer of the persistent storage tree. One sample tree is written in all four
 * indent and escape forms and compared byte for byte with golden files. Each golden file is parsed
 * back, must rewrite to the same bytes, and must equal every other golden file as a tree. Save,
 * SaveStorageToStream and LoadStorageFromFile are run on real files in a per-test temporary
 * folder, covering file modes, symlinks, the byte order mark and std::system_error on missing
 * paths.
 */
#include "Classes/Storage/PersistentStorage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Reads in binary so CR LF and UTF-8 bytes compare exactly; a file that cannot be opened yields an
// empty string, not an error.
std::string ReadBytes(const fs::path& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ORDALINK_TEST_DATA_DIR must be defined by the build; the golden files sit under
// Classes/Json/data below it.
fs::path DataFile(const char* iName) { return fs::path(ORDALINK_TEST_DATA_DIR) / "Classes/Json/data" / iName; }

// One tree exercising every escape, number form and container layout.
IPersistentObjectPtr SampleTree()
{
  auto root = NewPersistentObject();
  root->SetString("name", "a/b\t\xC3\xA9");
  root->SetString("quote", "say \"hi\" \\ now");
  root->SetString("controls", std::string("\x01\x1F\x7F\b\f\n\r"));
  root->SetString("emoji", "\xF0\x9F\x98\x80");
  root->SetNumber("k/\xC3\xBC", 2);
  auto numbers = root->CreateArray("numbers");
  // Mixes whole numbers, inexact sums such as 0.1 + 0.2, very large and very small magnitudes, a
  // negative value, zero and a NaN, so the golden files pin how each is written.
  for (double v : {1.0, 1.5, 0.1 + 0.2, 1e15, 0.00001, 0.0001, 123456789012345.0, -12.25, 1.5e-5, 1883.0, 0.0,
                   std::numeric_limits<double>::quiet_NaN()})
    numbers->AddNumber(v);
  // Each setter returns the object it was called on, so these calls all fill the one "flags"
  // object.
  root->CreateObject("flags")->SetBoolean("on", true)->SetBoolean("off", false)->SetNull("none");
  root->CreateObject("empty object");
  root->CreateArray("empty array");
  auto nested = root->CreateArray("nested");
  nested->AddObject()->CreateArray("x");
  auto inner = NewPersistentArray();
  // An array holding only an empty array, inside "nested", pins the layout of nested empty
  // containers.
  inner->Add(NewPersistentArray());
  nested->Add(inner);
  return root;
}

struct TWriterForm {
  bool Indent;
  bool Escape;
  const char* Golden;
};

// Indent and Escape are passed to AsJSon in that order; Golden names the file holding the exact
// bytes for that pair.
const TWriterForm kForms[] = {
  {true, true, "indented_escaped.json"},
  {false, true, "compact_escaped.json"},
  {true, false, "indented_unescaped.json"},
  {false, false, "compact_unescaped.json"},
};

TEST(PersistentStorageWriter, EachFormMatchesItsGoldenBytes)
{
  auto tree = SampleTree();
  for (const auto& form : kForms)
    EXPECT_EQ(tree->AsJSon(form.Indent, form.Escape), ReadBytes(DataFile(form.Golden))) << form.Golden;
}

TEST(PersistentStorageWriter, GoldenFilesReadBackAndRewriteIdentically)
{
  for (const auto& form : kForms) {
    std::string golden = ReadBytes(DataFile(form.Golden));
    auto parsed = ParsePersistentStorage(golden);
    // Parsing the writer's own output and writing it again in the same form must give the same
    // bytes.
    EXPECT_EQ(parsed->AsJSon(form.Indent, form.Escape), golden) << form.Golden;
    // Every form reads back as the same tree.
    for (const auto& other : kForms)
      EXPECT_TRUE(parsed->Equals(ParsePersistentStorage(ReadBytes(DataFile(other.Golden)))))
          << form.Golden << " vs " << other.Golden;
  }
}

TEST(PersistentStorageWriter, RepeatedNameKeepsFirstPositionAndLastValue)
{
  auto object = NewPersistentObject();
  // Setting "b" a second time replaces 1 with 3 but leaves "b" ahead of "a".
  object->SetNumber("b", 1)->SetNumber("a", 2)->SetNumber("b", 3);
  EXPECT_EQ(object->AsJSon(false, true), R"({"b":3,"a":2})");
}

TEST(PersistentStorageWriter, EmptyContainersInTheIndentedForm)
{
  // The indented form ends lines with CR LF and indents two spaces per level; an empty container's
  // closing bracket still goes on its own line.
  EXPECT_EQ(NewPersistentObject()->AsJSon(true, true), "{\r\n}");
  auto object = NewPersistentObject();
  object->CreateArray("x");
  EXPECT_EQ(object->AsJSon(true, true), "{\r\n  \"x\": [\r\n  ]\r\n}");
  EXPECT_EQ(NewPersistentArray()->AsJSon(true, false), "[\r\n]");
  EXPECT_EQ(NewPersistentArray()->AsJSon(false, false), "[]");
}

TEST(PersistentStorageWriter, ScalarsAtTopLevel)
{
  EXPECT_EQ(NewPersistentNull()->AsJSon(true, true), "null");
  EXPECT_EQ(NewPersistentBoolean(true)->AsJSon(true, true), "true");
  EXPECT_EQ(NewPersistentNumber(-0.5)->AsJSon(false, false), "-0.5");
  EXPECT_EQ(NewPersistentString("")->AsJSon(true, true), "\"\"");
}

TEST(PersistentStorageWriter, BackslashSlashSurvivesUnescapedRoundTrip)
{
  auto text = NewPersistentString("\\/");
  // Unescaped, only the backslash is doubled; escaped, the slash also becomes \/, so three
  // backslashes come before it.
  EXPECT_EQ(text->AsJSon(false, false), "\"\\\\/\"");
  EXPECT_EQ(text->AsJSon(false, true), "\"\\\\\\/\"");
  EXPECT_EQ(ParsePersistentStorage(text->AsJSon(false, false))->AsString()->GetValue(), "\\/");
}

TEST(PersistentStorageWriter, InvalidUtf8SetByCodeIsWrittenAsReplacementCharacter)
{
  auto text = NewPersistentString("a\xFF" "b\xC3");
  EXPECT_EQ(text->AsJSon(false, true), "\"a\\uFFFDb\\uFFFD\"");
  EXPECT_EQ(text->AsJSon(false, false), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

// A locale whose decimal separator is a comma.
struct TCommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST(PersistentStorageWriter, NumbersIgnoreTheGlobalLocale)
{
  // The previous global locale is restored before the check, so later tests run under it again.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new TCommaPunct));
  std::string text = NewPersistentNumber(1.5)->AsJSon(false, true);
  std::locale::global(previous);
  EXPECT_EQ(text, "1.5");
}

class PersistentStorageFile : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The process id and test name keep parallel runs and different tests apart; leftovers from an
    // earlier run are removed first.
    fFolder = fs::temp_directory_path() /
              ("ordalink-json-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
  }
  void TearDown() override { fs::remove_all(fFolder); }
  fs::path fFolder;
};

TEST_F(PersistentStorageFile, SaveWritesTheIndentedEscapedFormAtomically)
{
  fs::path file = fFolder / "config.json";
  // A pre-existing, non-empty file with mode 0644 makes Save replace a real file rather than
  // create one.
  std::ofstream(file) << "old content that is longer than nothing";
  ::chmod(file.c_str(), 0644);

  SampleTree()->Save(file.string());

  EXPECT_EQ(ReadBytes(file), ReadBytes(DataFile("indented_escaped.json")));
  // Only the file itself is left in the folder: no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(fFolder), fs::directory_iterator()), 1);
}

// A new file is private; an existing one keeps the mode its owner gave it;
// a link (also a chain of them, relative or absolute, or one whose file does
// not exist yet) stays a link and its file is replaced in its own folder.
TEST_F(PersistentStorageFile, SaveKeepsModesAndWritesThroughLinks)
{
  struct TCase {
    const char* Name;
    int ExistingMode;  // -1: no file yet
    int Links;         // links in front of the file
    bool AbsoluteLinks;
    int ExpectedMode;
  };
  // An ExistingMode of -1 means no file exists yet, so a plain file or a dangling link should come
  // out 0600; otherwise the existing mode must survive.
  const TCase cases[] = {
      {"new", -1, 0, false, 0600},
      {"shared", 0644, 0, false, 0644},
      {"group", 0660, 0, false, 0660},
      {"linked", 0640, 1, false, 0640},
      {"chained", 0644, 2, true, 0644},
      {"dangling", -1, 1, false, 0600},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    const fs::path elsewhere = fFolder / t.Name / "real";
    const fs::path here = fFolder / t.Name / "data";
    fs::create_directories(elsewhere);
    fs::create_directories(here);
    const fs::path real = elsewhere / "config.json";
    if (t.ExistingMode >= 0) {
      std::ofstream(real) << "old";
      ::chmod(real.c_str(), static_cast<mode_t>(t.ExistingMode));
    }
    fs::path target = real;
    fs::path saved = real;
    for (int i = 0; i < t.Links; ++i) {
      const fs::path link = here / ("link" + std::to_string(i) + ".json");
      // A relative link is written as seen from the "data" folder, for example ../real/config.json
      // for the first link.
      fs::create_symlink(t.AbsoluteLinks ? target : fs::path("..") / fs::relative(target, fFolder / t.Name), link);
      // Each new link points at the previous one, and the last link made is the path handed to
      // Save.
      target = saved = link;
    }

    SampleTree()->Save(saved.string());

    EXPECT_EQ(ReadBytes(real), ReadBytes(DataFile("indented_escaped.json")));
    for (int i = 0; i < t.Links; ++i) EXPECT_TRUE(fs::is_symlink(here / ("link" + std::to_string(i) + ".json")));
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(t.ExpectedMode));
    // No temporary left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // The "data" folder must hold only the links, so its count equals Links, which is zero for a
    // plain file.
    EXPECT_EQ(std::distance(fs::directory_iterator(here), fs::directory_iterator()), t.Links);
  }
}

TEST_F(PersistentStorageFile, SaveIntoMissingFolderRaisesFileError)
{
  // Save does not create missing parent folders.
  EXPECT_THROW(NewPersistentObject()->Save((fFolder / "missing" / "x.json").string()), std::system_error);
}

TEST_F(PersistentStorageFile, SaveToStreamMatchesSave)
{
  std::ostringstream out;
  SaveStorageToStream(SampleTree(), out);
  EXPECT_EQ(out.str(), ReadBytes(DataFile("indented_escaped.json")));
}

TEST_F(PersistentStorageFile, LoadSkipsByteOrderMark)
{
  fs::path file = fFolder / "bom.json";
  // Binary mode writes the three byte-order-mark bytes unchanged.
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF{\"a\": [1, true]}";
  auto tree = LoadStorageFromFile(file.string());
  EXPECT_EQ(tree->AsJSon(false, true), R"({"a":[1,true]})");
}

TEST_F(PersistentStorageFile, LoadMissingFileRaisesFileError)
{
  EXPECT_THROW(LoadStorageFromFile((fFolder / "none.json").string()), std::system_error);
  // A path naming a folder must fail to load just as a missing file does.
  EXPECT_THROW(LoadStorageFromFile(fFolder.string()), std::system_error);
}

}  // namespace
