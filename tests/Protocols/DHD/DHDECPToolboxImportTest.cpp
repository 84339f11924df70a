// Import of the console configuration tool's export: devices, channel,
// logic, potentiometer captions and audio IDs from hand-made files, the
// character sets, and what a re-import keeps of the user's settings.

#include "Protocols/DHD/DHDECPToolboxImport.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

namespace {

// An export of one core with two channel parts, in Windows-1252.
const std::string cExport =
    "[General]\r\nVersion=1\r\n"
    "[Logic.Core1]\r\n"
    "0x1000=Mic 1 FS (Ch) Ch 12: Fader start\r\n"  // low 12 bits 0: no logic
    "0x1065=Mic 1 FS (Ch) Ch 12: Fader start\r\n"  // logic 101, base of channel 12
    "0x1066=FS (Ch) Ch 300: out of range\r\n"       // logic 102; no channel 300
    "0xzz=not a number\r\n"
    "Other=ignored\r\n"
    "[Channels.Core1.A]\r\n0x2001=Mic \xE9;comment\r\n0x20FB=Channel 251\r\n"
    "[Channels.Core1.B]\r\n0x3002=Phone\r\n"
    "[Potentiometer.Core1]\r\n0x10001=Gain\r\n0x0201=Pot 513\r\n"
    "[Audio.Core1]\r\n0x00408000=PGM;stereo\r\n0x00000008=CD L\r\n0x00000009=\r\n0x12=Mono\r\n";

}  // namespace

TEST(DHDECPToolboxImport, TakesTheChosenDevicesCaptions)
{
  const TIniDocument document = ParseDHDToolboxExport(cExport);
  EXPECT_EQ(DHDToolboxDevices(document), std::vector<std::string>{"Core1"});

  auto config = std::make_unique<TDHDECPConnectionConfigData>();
  config->LogicConfig[0].Name = "old";       // names not in the export are cleared
  config->LogicConfig[0].Description = "kept";
  config->ChannelConfig[12 - 1].LogicBase = 7;
  config->MeteringConfig[0].Name = "meter";  // meters stay
  // Entries the user described: the export keeps 00408000 and 00000008, drops 00000077.
  config->RoutingConfig = {{0x00408000, "PGM old", "Programme", 0, true},
                           {0x00000008, "", "CD", 0x00000009, false},
                           {0x00000077, "", "Gone", 0, true}};

  EXPECT_EQ(ImportDHDToolboxData(document, "Core1", *config), 2 + 2 + 1 + 3);  // channels, logics, pots, audio IDs
  EXPECT_EQ(config->LogicConfig[0].Name, "");
  EXPECT_EQ(config->LogicConfig[0].Description, "kept");
  EXPECT_EQ(config->LogicConfig[100].Name, "Mic 1 FS (Ch) Ch 12: Fader start");
  EXPECT_EQ(config->LogicConfig[101].Name, "FS (Ch) Ch 300: out of range");
  EXPECT_EQ(config->ChannelConfig[12 - 1].LogicBase, 101);
  EXPECT_EQ(config->ChannelConfig[0].Name, "Mic \u00e9 (A)");
  EXPECT_EQ(config->ChannelConfig[1].Name, "Phone (B)");
  EXPECT_EQ(config->PotentiometerConfig[0].Name, "Gain");
  EXPECT_EQ(config->MeteringConfig[0].Name, "meter");

  ASSERT_EQ(config->RoutingConfig.size(), 3u);
  const TDHDECPRoutingConfig& pgm = config->RoutingConfig[0];
  EXPECT_EQ(pgm.AudioID, 0x00408000u);
  EXPECT_EQ(pgm.Name, "PGM");
  EXPECT_EQ(pgm.Description, "Programme");
  EXPECT_TRUE(pgm.Request);
  // A re-import keeps the description but clears the right channel.
  const TDHDECPRoutingConfig& cd = config->RoutingConfig[1];
  EXPECT_EQ(cd.AudioID, 8u);
  EXPECT_EQ(cd.Name, "CD L");
  EXPECT_EQ(cd.Description, "CD");
  EXPECT_EQ(cd.RightChannel, 0u);
  EXPECT_EQ(config->RoutingConfig[2].AudioID, 0x12u);
  EXPECT_EQ(config->RoutingConfig[2].RightChannel, 0u);
}

TEST(DHDECPToolboxImport, DevicesAndChannelSuffixes)
{
  struct {
    std::string Text;
    std::vector<std::string> Devices;
  } const cases[] = {
      {"[Logic.Core1]\n[Logic.Core2]\n", {"Core1", "Core2"}},
      {"[Channels.Core1.A]\n0x1=a\n", {}},     // no logic section: not an export
      {"[logic.Core1]\n0x1=a\n", {}},          // the prefix's letter case counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(DHDToolboxDevices(ParseDHDToolboxExport(c.Text)), c.Devices);
  }

  // A single channel section gives no suffix.
  auto config = std::make_unique<TDHDECPConnectionConfigData>();
  ImportDHDToolboxData(ParseDHDToolboxExport("[Logic.X]\n[Channels.X.Main]\n0x5=Five\n[Channels.Y.B]\n0x6=Other\n"),
                       "X", *config);
  EXPECT_EQ(config->ChannelConfig[4].Name, "Five");
  EXPECT_EQ(config->ChannelConfig[5].Name, "");
}

TEST(DHDECPToolboxImport, ReadsTheCharacterSetItsByteOrderMarkNames)
{
  const std::string section = "[Logic.C]\r\n0x1=";
  struct {
    std::string Bytes;
    std::string Name;
  } const cases[] = {
      {section + "Caf\xE9", "Caf\u00e9"},                        // no mark: Windows-1252
      {"\xEF\xBB\xBF" + section + "Caf\xC3\xA9", "Caf\u00e9"},  // UTF-8
      {"\xEF\xBB\xBF" + section + "Bad\xFF", "Bad\uFFFD"},      // broken UTF-8 repaired
      {std::string("\xFF\xFE[\0L\0o\0g\0i\0c\0.\0C\0]\0\n\0" "0\0x\0" "1\0=\0\xAC\x20", 32), "\u20ac"},  // UTF-16 LE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto config = std::make_unique<TDHDECPConnectionConfigData>();
    ImportDHDToolboxData(ParseDHDToolboxExport(c.Bytes), "C", *config);
    EXPECT_EQ(config->LogicConfig[0].Name, c.Name);
  }

  TTempDir dir{"ordalink-dpx"};
  WriteFile(dir / "export.dpx", section + "From file");
  auto config = std::make_unique<TDHDECPConnectionConfigData>();
  ImportDHDToolboxData(LoadDHDToolboxExport(dir / "export.dpx"), "C", *config);
  EXPECT_EQ(config->LogicConfig[0].Name, "From file");
  EXPECT_THROW(LoadDHDToolboxExport(dir / "missing.dpx"), std::runtime_error);
}
