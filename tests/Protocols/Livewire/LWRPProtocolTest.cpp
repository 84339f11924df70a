// The Livewire Routing Protocol as text: the line splitter with its quoting
// and escaping, texts made safe for quotes, the reply handler's updates and
// the lines each write sends.

#include "Protocols/Livewire/LWRPProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "verb|word,word|key=value,key=value", or "-" for a line without tokens.
std::string Split(std::string_view iLine)
{
  TLWRPLine line;
  if (!ParseLWRPLine(iLine, line)) return "-";
  std::string result = line.Verb + "|";
  for (size_t i = 0; i < line.Words.size(); ++i) result += (i ? "," : "") + line.Words[i];
  result += "|";
  bool first = true;
  for (const auto& [key, value] : line.Values) {
    result += (first ? "" : ",") + key + "=" + value;
    first = false;
  }
  return result;
}

// The updates of a sequence of reply lines as "name=value".
std::vector<std::string> Replies(TLWRPReplyHandler& ioHandler, std::initializer_list<std::string_view> iLines)
{
  std::vector<TLWRPUpdate> updates;
  for (std::string_view line : iLines) ioHandler.HandleLine(line, updates);
  std::vector<std::string> result;
  for (const TLWRPUpdate& update : updates) result.push_back(update.Name + "=" + update.Value.ToString());
  return result;
}

std::vector<std::string> Replies(std::initializer_list<std::string_view> iLines)
{
  TLWRPReplyHandler handler(false, 0);
  return Replies(handler, iLines);
}

using TLines = std::vector<std::string>;

}  // namespace

TEST(LWRPLine, SplitsVerbWordsAndKeyedValues)
{
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"", "-"},
      {"    ", "-"},
      {"VER", "VER||"},
      {"  SRC   3  RTPE:1 ", "SRC|3|RTPE=1"},
      {"SRC 3 PSNM:\"Studio A\" NCHN:2", "SRC|3|NCHN=2,PSNM=Studio A"},
      // An escaped quote inside a quoted value stays a quote and does not end it.
      {R"(SRC 1 PSNM:"say \"hi\" now" RTPE:0)", "SRC|1|PSNM=say \"hi\" now,RTPE=0"},
      // A backslash before anything else is kept.
      {R"(DST 2 NAME:"a\b")", "DST|2|NAME=a\\b"},
      // An escaped backslash-quote pair left after the walk is unescaped once more.
      {R"(DST 2 NAME:"a\\"b")", "DST|2|NAME=a\"b"},
      // A colon only at the start, a token that starts with a quote: plain words.
      {R"(GPI :x "quoted:word" 4)", "GPI|:x,\"quoted:word\",4|"},
      // Only the first colon splits; a later equal key replaces the value.
      {"FPSTAT TEMP:1:2 TEMP:3 X:", "FPSTAT||TEMP=3,X="},
      // A quoted stretch never closed takes the rest of the line.
      {R"(SRC 1 PSNM:"open end RTPE:1)", "SRC|1|PSNM=open end RTPE:"},
      // A lone quote as the value gives an empty text.
      {"SRC 1 PSNM:\"", "SRC|1|PSNM="},
      // Tabs are no separators; quotes inside a word open a stretch there.
      {"LVL\tICH", "LVL\tICH||"},
      {"MIX 1 2:\"a b\" 3", "MIX|1,3|2=a b"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(Split(line), expected) << line;
}

TEST(LWRPLine, QuotedTextsComeBackWholeAndNeverAddKeys)
{
  // What we send between quotes is read back by the splitter as exactly the
  // text, and the line keeps exactly its own keys.
  for (const std::string text : {"plain", "with blank", "say \"hi\"", "\"", "\"\"\" RTPA:\"1", "a\\b", "",
                                 "x\\ y", "NAME:\"evil\"", " lead and trail "}) {
    const std::string line = "SRC 1 PSNM:" + LWRPQuotedText(text);
    TLWRPLine parsed;
    ASSERT_TRUE(ParseLWRPLine(line, parsed)) << line;
    EXPECT_EQ(parsed.Verb, "SRC");
    EXPECT_EQ(parsed.Words, TLines{"1"}) << line;
    ASSERT_EQ(parsed.Values.size(), 1u) << line;
    EXPECT_EQ(parsed.Values.begin()->first, "PSNM");
    EXPECT_EQ(parsed.Values.begin()->second, text) << line;
  }
  EXPECT_EQ(EscapeLWRPString(R"(a "b" \c)"), R"(a \"b\" \c)");
  EXPECT_EQ(LWRPQuotedText("a \"b\""), R"("a \"b\"")");
}

TEST(LWRPLine, TextsThatWouldBreakTheQuotesAreRefused)
{
  // A line break would start a command of its own; a backslash before a
  // quote or at the end swallows the escape or the closing quote.
  for (const std::string& text :
       {std::string("a\r\nDST 1 ADDR:\"239.1.1.1\""), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
        std::string("end\\"), std::string("x\\\" RTPA:\"1"), std::string("\\\\\"")}) {
    EXPECT_THROW(LWRPQuotedText(text), ELWRPWriteError) << text;
  }
}

TEST(LWRPLevel, CommandsInTenthsOfADecibelTruncatedTowardZero)
{
  EXPECT_EQ(LWRPLevelCommand(ldtInput, 2, TLWRPLevelConfig{}),
            "LVL ICH 2 CLIP.LEVEL:-100 CLIP.TIME:3000 LOW.LEVEL:-600 LOW.TIME:3000");
  EXPECT_EQ(LWRPLevelCommand(ldtOutput, 24, {.Enabled = true, .SilenceLevel = -12.35, .SilenceDuration = 500,
                                             .ClipLevel = 0.09, .ClipDuration = 0}),
            "LVL OCH 24 CLIP.LEVEL:0 CLIP.TIME:0 LOW.LEVEL:-123 LOW.TIME:500");
}

TEST(LWRPReplies, DeviceSourcesDestinationsAndStatus)
{
  EXPECT_EQ(Replies({R"(VER LWRP:1.4 DEVN:"Studio Node" PRODUCT:xNode MODEL:AES SVER:2.1.0 NSRC:8)"}),
            (TLines{"device/name=Studio Node", "device/product=xNode", "device/model=AES", "device/version=2.1.0"}));
  EXPECT_EQ(Replies({R"(SRC 3 PSNM:"Mic \"1\"" RTPE:1 RTPA:"239.192.0.3" NCHN:2 INGN:-35)",
                     "SRC 4 RTPE:2 NCHN:x INGN:abc", "SRC x PSNM:nope", "SRC PSNM:none"}),
            (TLines{"source/3/name=Mic \"1\"", "source/3/enabled=true", "source/3/address=239.192.0.3",
                    "source/3/channels=2", "source/3/gain=-3.5", "source/4/enabled=false", "source/4/gain=0"}));
  EXPECT_EQ(Replies({R"(DST 2 NAME:"Out" ADDR:"239.1.1.1" NCHN:1 OUGN:15)"}),
            (TLines{"destination/2/name=Out", "destination/2/address=239.1.1.1", "destination/2/channels=1",
                    "destination/2/gain=1.5"}));
  EXPECT_EQ(Replies({"STAT DST 5 STREAM:UP RADDR:\"239.1.1.5\"", "STAT DST 6 STREAM:DOWN", "STAT SRC 7 ADDR:10.0.0.7",
                     "STAT ICH 8 AESSYNC:OK", "STAT ICH 9 AESSYNC:NO", "STAT DST 5 6 STREAM:UP", "STAT DST x STREAM:UP",
                     "STAT XYZ 1 ADDR:y"}),
            (TLines{"destination/5/up=true", "destination/5/receiveaddress=239.1.1.5", "destination/6/up=false",
                    "source/7/sendaddress=10.0.0.7", "input/8/aessync=true", "input/9/aessync=false"}));
  EXPECT_EQ(Replies({"FPSTAT PSU:1 POE:0 NET0:1 NET1:0 TEMP:41.5", "FPSTAT TEMP:hot PSU:2"}),
            (TLines{"status/psu=true", "status/poe=false", "status/net0=true", "status/net1=false",
                    "status/temperature=41.5", "status/psu=false"}));
  // Verbs are case-sensitive; unknown verbs and empty lines report nothing.
  EXPECT_EQ(Replies({"ver DEVN:x", "Src 1 PSNM:x", "", "BYE", "ERROR 1000 \"bad\""}), TLines{});
}

TEST(LWRPReplies, GPIOPinsWithInvertLogicOnAndOff)
{
  // The first report of a port reads every pin (lower case too); later
  // reports only the pins in upper case. With InvertLogic on, a high pin
  // (H) is false and a low pin (L) is true.
  struct TCase {
    bool InvertLogic;
    TLines Expected;
  };
  const std::vector<TCase> cases{
      {true,
       {"gpi/4/pin/1=false", "gpi/4/pin/2=false", "gpi/4/pin/3=true", "gpi/4/pin/4=true", "gpi/4/pin/5=true",
        "gpi/4/pin/3=true", "gpo/4/pin/1=true", "gpo/4/pin/2=true", "gpo/4/pin/3=false", "gpo/4/pin/4=false",
        "gpo/4/pin/5=false", "gpo/4/pin/2=false", "gpi/4/message=hello there"}},
      {false,
       {"gpi/4/pin/1=true", "gpi/4/pin/2=true", "gpi/4/pin/3=false", "gpi/4/pin/4=false", "gpi/4/pin/5=false",
        "gpi/4/pin/3=false", "gpo/4/pin/1=false", "gpo/4/pin/2=false", "gpo/4/pin/3=true", "gpo/4/pin/4=true",
        "gpo/4/pin/5=true", "gpo/4/pin/2=true", "gpi/4/message=hello there"}},
  };
  for (const TCase& test : cases) {
    TLWRPReplyHandler handler(test.InvertLogic, 0);
    EXPECT_EQ(Replies(handler, {"GPI 4 hhlll", "GPI 4 hhLll",
                                "GPO 4 llhhh",  // GPO ports keep their own state
                                "GPO 4 xHxxx", "GPI 4 CMD:\"hello there\"",
                                "GPI 4 hhh",       // not five pins
                                "GPI 4 hhhhh x",   // three words
                                "GPI -1 HHHHH",    // no such port
                                "GPI x HHHHH"}),
              test.Expected)
        << "InvertLogic " << test.InvertLogic;
  }
}

TEST(LWRPReplies, PortNumbersFromTheWireAreKeysNotSizes)
{
  // The largest port number a node could send allocates nothing for the
  // ports below it, and is remembered like any other.
  TLWRPReplyHandler handler(false, 0);
  EXPECT_EQ(Replies(handler, {"GPI 2147483647 hxxxx", "GPI 2147483647 hxxxx", "GPI 2147483648 HHHHH"}),
            (TLines{"gpi/2147483647/pin/1=true"}));
  // Beyond the tracked ports every report counts as a first report.
  std::vector<TLWRPUpdate> updates;
  for (int port = 1; port <= int(TLWRPReplyHandler::cMaxTrackedPorts); ++port)
    handler.HandleLine("GPO " + std::to_string(port) + " hxxxx", updates);
  updates.clear();
  handler.HandleLine("GPO 1 hxxxx", updates);
  handler.HandleLine("GPO 999999 hxxxx", updates);
  handler.HandleLine("GPO 999999 hxxxx", updates);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Name, "gpo/999999/pin/1");
  EXPECT_EQ(updates[1].Name, "gpo/999999/pin/1");
}

TEST(LWRPReplies, MixerPublishesChangesOnly)
{
  TLWRPReplyHandler handler(true, 3);
  EXPECT_EQ(Replies(handler, {"MIX 1 2:-120"}), (TLines{"mixer/1/1=-1000", "mixer/1/2=-120", "mixer/1/3=-1000"}));
  EXPECT_EQ(Replies(handler, {"MIX 1 2:-120 3:0"}), (TLines{"mixer/1/3=0"}));
  EXPECT_EQ(Replies(handler, {"MIX 1 2:x 3:0 4:5"}), (TLines{"mixer/1/2=-1000"}));
  EXPECT_EQ(Replies(handler, {"MIX 3", "MIX 0 1:5", "MIX 4 1:5", "MIX", "MIX x 1:5"}),
            (TLines{"mixer/3/1=-1000", "mixer/3/2=-1000", "mixer/3/3=-1000"}));
  // A mixer configured larger than handled is cut to the largest size.
  TLWRPReplyHandler huge(false, 1'000'000);
  EXPECT_EQ(Replies(huge, {"MIX 257 1:5"}), TLines{});
  const TLines first = Replies(huge, {"MIX 256 256:7"});
  ASSERT_EQ(first.size(), size_t(cLWRPMaxMixpoints));
  EXPECT_EQ(first.back(), "mixer/256/256=7");
}

TEST(LWRPReplies, SilenceAndClippingOfBothSides)
{
  TLWRPReplyHandler handler(false, 0);
  EXPECT_EQ(Replies(handler, {"LVL ICH 3.L LOW", "LVL ICH 3.R LOW", "LVL ICH 3.L NO-LOW", "LVL ICH 3.R NO-LOW"}),
            (TLines{"input/3/silence/left=true", "input/3/silence/any=true", "input/3/silence/right=true",
                    "input/3/silence/both=true", "input/3/silence/left=false", "input/3/silence/both=false",
                    "input/3/silence/right=false", "input/3/silence/any=false"}));
  // Clipping has flags of its own: silence on the left does not count.
  EXPECT_EQ(Replies(handler, {"LVL OCH 24.R CLIP", "LVL ICH 3.L LOW", "LVL ICH 3.R CLIP", "LVL ICH 03.L CLIP"}),
            (TLines{"output/24/clip/right=true", "output/24/clip/any=true", "input/3/silence/left=true",
                    "input/3/silence/any=true", "input/3/clip/right=true", "input/3/clip/any=true",
                    "input/3/clip/left=true", "input/3/clip/both=true"}));
  EXPECT_EQ(Replies(handler, {"LVL ICH 25.L LOW", "LVL ICH 0.L LOW", "LVL ICH 3.X LOW", "LVL ICH 3L LOW",
                              "LVL ICH .L LOW", "LVL ICH 1.LL LOW", "LVL XCH 3.L LOW", "LVL ICH 3.L LOUD",
                              "LVL ICH 3.L", "LVL ICH 3.L LOW x", "LVL ICH 99999999999.L LOW", "LVL ICH +3.L LOW"}),
            TLines{});
}

TEST(LWRPWrites, LinesPerParameter)
{
  const TLWRPWriteSettings inverted{.InvertLogic = true, .WriteableGPIs = false, .GPICount = 2, .GPOCount = 2};
  const TLWRPWriteSettings plain{.InvertLogic = false, .WriteableGPIs = true, .GPICount = 2, .GPOCount = 2};
  const TParameterValue on = TParameterValue::FromBoolean(true), off = TParameterValue::FromBoolean(false),
                        pulse = TParameterValue::FromTrigger();
  struct TCase {
    const TLWRPWriteSettings& Settings;
    std::string Parameter;
    TParameterValue Value;
    TLines Lines;
  };
  const std::vector<TCase> cases{
      {inverted, "gpo/2/pin/3", on, {"GPO 2 xxLxx"}},
      {inverted, "gpo/2/pin/3", off, {"GPO 2 xxHxx"}},
      {inverted, "gpo/1/pin/1", pulse, {"GPO 1 Lxxxx", "GPO 1 Hxxxx"}},
      {plain, "gpo/1/pin/5", pulse, {"GPO 1 xxxxH", "GPO 1 xxxxL"}},
      {plain, "gpo/2/pin/3", on, {"GPO 2 xxHxx"}},
      {inverted, "gpo/3/pin/1", on, {}},  // beyond GPOCount
      {inverted, "gpo/0/pin/1", on, {}},
      {inverted, "gpo/1/pin/6", on, {}},
      {inverted, "gpo/1/pin/0", on, {}},
      {inverted, "gpi/1/pin/1", on, {}},  // GPIs not writeable
      {plain, "gpi/1/pin/1", on, {"GPI 1 Hxxxx"}},
      {plain, "gpi/99999999999/pin/1", on, {}},
      {inverted, "gpo/2/message", TParameterValue::FromString("On \"Air\""), {R"(GPO 2 CMD:"On \"Air\"")"}},
      {inverted, "gpi/1/message", TParameterValue::FromString("x"), {R"(GPI 1 CMD:"x")"}},
      {inverted, "gpi/3/message", TParameterValue::FromString("x"), {}},
      {inverted, "destination/4/address", TParameterValue::FromString("239.1.1.4"), {R"(DST 4 ADDR:"239.1.1.4")"}},
      {inverted, "destination/4/name", TParameterValue::FromString("Out 4"), {R"(DST 4 NAME:"Out 4")"}},
      {inverted, "destination/4/channels", TParameterValue::FromFloat(2.7), {"DST 4 NCHN:2"}},
      {inverted, "destination/4/gain", TParameterValue::FromFloat(-3.75), {"DST 4 OUGN:-37"}},
      {inverted, "destination/4/up", on, {}},
      {inverted, "destination/4/gain/x", on, {}},
      {inverted, "source/1/gain", TParameterValue::FromFloat(-3.75), {"SRC 1 INGN:-37"}},
      {inverted, "source/1/gain", TParameterValue::FromString("1.25"), {"SRC 1 INGN:12"}},
      {inverted, "source/1/enabled", on, {"SRC 1 RTPE:1"}},
      {inverted, "source/1/enabled", off, {"SRC 1 RTPE:0"}},
      {inverted, "source/1/name", TParameterValue::FromString("Mic 1"), {R"(SRC 1 PSNM:"Mic 1")"}},
      {inverted, "source/1/address", TParameterValue::FromInteger(5), {R"(SRC 1 RTPA:"5")"}},
      {inverted, "source/1/channels", TParameterValue::FromInteger(2), {}},
      {inverted, "source/500/name", TParameterValue::FromString("x"), {R"(SRC 500 PSNM:"x")"}},
      {inverted, "mixer/2/5", TParameterValue::FromInteger(-1000), {"MIX 2 5"}},
      {inverted, "mixer/2/5", TParameterValue::FromInteger(-5000), {"MIX 2 5"}},
      {inverted, "mixer/2/5", TParameterValue::FromInteger(-120), {"MIX 2 5:-120"}},
      {inverted, "mixer/99/0", TParameterValue::FromInteger(0), {"MIX 99 0:0"}},
      {inverted, "mixer/2", TParameterValue::FromInteger(0), {}},
      {inverted, "Mixer/2/5", TParameterValue::FromInteger(0), {}},
      {inverted, "x/mixer/2/5", TParameterValue::FromInteger(0), {}},
      {inverted, "device/name", TParameterValue::FromString("x"), {}},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(LWRPWriteLines(test.Settings, test.Parameter, test.Value), test.Lines) << test.Parameter;
}

TEST(LWRPWrites, UnsendableValuesSendNothing)
{
  const TLWRPWriteSettings settings{.GPICount = 1, .GPOCount = 1};
  const std::vector<std::pair<std::string, TParameterValue>> cases{
      {"source/1/name", TParameterValue::FromString("Mic\r\nSRC 2 RTPE:0")},
      {"destination/1/address", TParameterValue::FromString("a\\")},
      {"gpo/1/message", TParameterValue::FromString("x\\\" RTPA:\"1")},
      {"source/1/gain", TParameterValue::FromFloat(1e300)},
      {"destination/1/gain", TParameterValue::FromFloat(std::numeric_limits<double>::quiet_NaN())},
      {"destination/1/channels", TParameterValue::FromInteger(int64_t(1) << 40)},
      {"mixer/1/1", TParameterValue::FromInteger(int64_t(1) << 40)},
  };
  for (const auto& [parameter, value] : cases)
    EXPECT_THROW(LWRPWriteLines(settings, parameter, value), ELWRPWriteError) << parameter;
}

TEST(LWRPNodeCounts, FromTheVersionReply)
{
  const auto counts = LWRPNodeCountsOfReply(R"(VER LWRP:1.4.4 DEVN:"Node" NSRC:8/2 NDST:8 NGPI:4 MIX:6 INP:x)");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Destinations, "8");
  EXPECT_EQ(counts->Sources, "8/2");  // as the node writes it
  EXPECT_EQ(counts->GPIs, "4");
  EXPECT_EQ(counts->GPOs, "0");       // missing
  EXPECT_EQ(counts->Mixpoints, "6");
  EXPECT_EQ(counts->Inputs, "x");
  EXPECT_FALSE(LWRPNodeCountsOfReply(""));
  EXPECT_FALSE(LWRPNodeCountsOfReply("ERROR 1000 bad command"));
  EXPECT_FALSE(LWRPNodeCountsOfReply("ver NSRC:8"));
}
