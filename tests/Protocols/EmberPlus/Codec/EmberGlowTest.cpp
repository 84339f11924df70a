/*
 * Tests the Glow layer of Ember+ end to end: GlowOutput builds a package of qualified nodes,
 * parameters, matrix connections and commands and frames it as S101, and GlowReader parses framed
 * bytes back into callbacks. Most tests feed bytes to a Recorder and compare its Log and Errors.
 * Writing follows BeginPackage, the element writes, then FinishPackage, and a connections block
 * must be closed by its suffix before FinishPackage yields bytes. The reader tests cover
 * indefinite lengths, element kinds that are skipped, input fed one byte at a time, size and depth
 * limits, and recovery after bad input or a throwing callback.
 */
#include "EmberTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberBer.h"
#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <gtest/gtest.h>

#include <optional>

using namespace emberplus;
using embertest::Hex;
using embertest::Recorder;
using embertest::ToHex;

namespace {

using Lines = std::vector<std::string>;

// Wraps raw Glow bytes in a complete S101 message, so tests can state only the Glow content.
std::vector<uint8_t> Framed(std::string_view glowHex) { return s101::EncodeEmberMessage(Hex(glowHex)); }

TEST(EmberGlow, GoldenFrames)
{
  // One GlowOutput is reused: each BeginPackage starts a new package, and FinishPackage returns
  // that package framed.
  GlowOutput out;
  const int32_t nodePath[] = {1, 2};
  const int32_t paramPath[] = {1, 2, 3};
  const int32_t matrixPath[] = {3};

  out.BeginPackage();
  // With an empty path, the command sits directly in the root collection. In the next frame a path
  // wraps the command in a qualified node (6A) that carries the path as a RELATIVE-OID (0D).
  out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, 0}, {});
  EXPECT_EQ(ToHex(out.FinishPackage()),
            "FE 00 0E 00 01 C0 01 02 1F 02 60 0B 6B 09 A0 07 62 05 A0 03 02 01 20 B4 EC FF");

  out.BeginPackage();
  out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, 0}, nodePath);
  EXPECT_EQ(ToHex(out.FinishPackage()),
            "FE 00 0E 00 01 C0 01 02 1F 02 60 19 6B 17 A0 15 6A 13 A0 04 0D 02 01 02 A2 0B 64 09 A0 07 62 05 "
            "A0 03 02 01 20 BA 87 FF");

  GlowParameter p;
  // The identifier is set, but the mask asks only for Value, so the identifier must not appear in
  // the frame.
  p.Identifier = "not written";
  p.Value.Type = GlowParameterType_Integer;
  p.Value.Integer = 42;
  out.BeginPackage();
  out.WriteQualifiedParameter(p, GlowField::Value, paramPath);
  EXPECT_EQ(ToHex(out.FinishPackage()),
            "FE 00 0E 00 01 C0 01 02 1F 02 60 16 6B 14 A0 12 69 10 A0 05 0D 03 01 02 03 A1 07 31 05 A2 03 02 01 "
            "2A FD DF E0 FF");

  out.BeginPackage();
  // Connections are written between WriteConnectionsPrefix and WriteConnectionsSuffix, which open
  // and close the matrix's connection collection.
  out.WriteConnectionsPrefix(matrixPath);
  out.WriteConnection(GlowConnection{1, {2, 4}, GlowConnectionOperation_Connect, GlowConnectionDisposition_Tally});
  out.WriteConnectionsSuffix();
  EXPECT_EQ(ToHex(out.FinishPackage()),
            "FE 00 0E 00 01 C0 01 02 1F 02 60 28 6B 26 A0 24 71 22 A0 03 0D 01 03 A5 1B 30 19 A0 17 70 15 A0 03 "
            "02 01 01 A1 04 0D 02 02 04 A2 03 02 01 01 A3 03 02 01 00 F6 B2 FF");
}

TEST(EmberGlow, OutputRefusesMisuse)
{
  GlowOutput out;
  // FinishPackage without BeginPackage returns no bytes rather than throwing.
  EXPECT_TRUE(out.FinishPackage().empty());  // nothing begun
  // Writing an element before BeginPackage is a logic error.
  EXPECT_THROW(out.WriteQualifiedNode({}, GlowField::All, {}), std::logic_error);
  const int32_t path[] = {1};
  out.BeginPackage();
  out.WriteConnectionsPrefix(path);
  // While a connections block is open, writing any other element throws.
  EXPECT_THROW(out.WriteQualifiedNode({}, GlowField::All, path), std::logic_error);
  EXPECT_TRUE(out.FinishPackage().empty());  // unclosed connections: nothing to send
}

// A console's answer in indefinite-length form: node Mixer (1) holding the
// parameter Gain (1.2, REAL 1.5), the matrix Router (1.3) with one connection
// and a function (1.4) that is skipped whole.
constexpr std::string_view kIndefiniteTree =
  "60 80 6B 80 A0 80"
  "  63 80 A0 03 02 01 01"
  "    A1 80 31 80 A0 80 0C 05 4D 69 78 65 72 00 00 A3 03 01 01 FF 00 00 00 00"
  "    A2 80 64 80"
  "      A0 80 61 80 A0 03 02 01 02"
  "        A1 80 31 80 A0 80 0C 04 47 61 69 6E 00 00 A2 80 09 03 80 00 03 00 00 AD 03 02 01 02 00 00 00 00"
  "      00 00 00 00"
  "      A0 80 6D 80 A0 03 02 01 03"
  "        A1 80 31 80 A0 80 0C 06 52 6F 75 74 65 72 00 00 A4 03 02 01 04 A5 03 02 01 08 00 00 00 00"
  "        A5 80 30 80 A0 80 70 80 A0 03 02 01 00 A1 03 0D 01 05 00 00 00 00 00 00 00 00"
  "      00 00 00 00"
  "      A0 80 73 80 A0 03 02 01 04 A1 80 31 80 A0 80 0C 02 66 6E 00 00 00 00 00 00 00 00 00 00"
  "    00 00 00 00"
  "  00 00"
  "00 00 00 00 00 00";

TEST(EmberGlow, IndefiniteLengthTreeFromAConsole)
{
  Recorder r;
  // The tree nests indefinite lengths many levels deep. The function at 1.4 yields no line and no
  // error, while the node, parameter, matrix and connection each yield one line.
  r.Feed(Framed(kIndefiniteTree));
  EXPECT_EQ(r.Log, (Lines{"node 1 f=0x101 id=Mixer", "param 1.2 f=0x805 id=Gain value=real:1.5",
                          "matrix 1.3 id=Router 4x8", "connection 1.3 target=0 sources=5 op=0"}));
  EXPECT_TRUE(r.Errors.empty());
}

TEST(EmberGlow, ParentIsReportedBeforeItsChildren)
{
  // Node 5 carries no contents, only children: it is still reported first.
  Recorder r;
  r.Feed(Framed("60 80 6B 80 A0 80 63 80 A0 03 02 01 05 A2 80 64 80 A0 80 63 80 A0 03 02 01 06"
                " A1 80 31 80 A0 80 0C 01 78 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  // The f=0x0 and empty id on the first line show a node reported with no fields received.
  EXPECT_EQ(r.Log, (Lines{"node 5 f=0x0 id=", "node 5.6 f=0x1 id=x"}));
}

TEST(EmberGlow, OutOfRangeInteger32FieldLeavesOnlyThatFieldOut)
{
  // Parameter 0 "x" with factor 2^40 (step 2^40 in the second case): the
  // element still arrives, without the field that does not fit.
  struct TCase {
    const char* Field;
  };
  // The two cases differ only in the context tag, A8 or AB, which picks the field that carries the
  // out-of-range value.
  for (const auto& c : {TCase{"A8 08 02 06 01 00 00 00 00 00"}, TCase{"AB 08 02 06 01 00 00 00 00 00"}}) {
    Recorder r;
    r.Feed(Framed(std::string("60 1E 6B 1C A0 1A 61 18 A0 03 02 01 00 A1 11 31 0F A0 03 0C 01 78 ") + c.Field));
    // Only the identifier bit is set and the value is none: the oversized field is dropped without
    // raising an error.
    EXPECT_EQ(r.Log, Lines{"param 0 f=0x1 id=x value=none"}) << c.Field;
    EXPECT_TRUE(r.Errors.empty()) << c.Field;
  }
}

TEST(EmberGlow, RoundTripsEveryParameterType)
{
  // Covers every parameter type. values[7] is a second Boolean whose member is left as
  // constructed.
  GlowValue values[8];
  values[0].Type = GlowParameterType_Integer;
  values[0].Integer = -5000000000;
  values[1].Type = GlowParameterType_Real;
  values[1].Real = -0.1;
  values[2].Type = GlowParameterType_String;
  values[2].String = "Grüße";
  values[3].Type = GlowParameterType_Boolean;
  values[3].Boolean = true;
  values[4].Type = GlowParameterType_Trigger;
  values[5].Type = GlowParameterType_Enum;
  values[5].Integer = 3;
  values[6].Type = GlowParameterType_Octets;
  values[6].Octets = {0x00, 0xFE, 0xFF};
  values[7].Type = GlowParameterType_Boolean;

  std::vector<GlowParameter> received;
  std::vector<GlowFieldFlags> receivedFields;
  GlowReaderCallbacks cb;
  cb.OnParameter = [&](const GlowParameter& p, GlowFieldFlags f, GlowPathView) {
    received.push_back(p);
    receivedFields.push_back(f);
  };
  // One reader receives all eight packages in turn, so each package must parse cleanly after the
  // previous one.
  GlowReader reader(cb);

  for (const auto& v : values) {
    GlowParameter p;
    p.Identifier = "p";
    p.Description = "desc";
    p.Value = v;
    // Minimum and Maximum use different types, integer and real, so each is checked to keep its
    // own type.
    p.Minimum = {GlowParameterType_Integer, -10, 0};
    p.Maximum = {GlowParameterType_Real, 0, 10.5};
    p.Access = GlowAccess_ReadWrite;
    p.Format = "%d dB";
    p.Enumeration = "a\nb";
    p.Factor = 100;
    p.IsOnline = false;
    p.Formula = "$/10";
    p.Step = 2;
    p.Default = v;
    p.Type = v.Type;
    p.StreamIdentifier = 7;
    GlowOutput out;
    out.BeginPackage();
    // 1000000 needs several base-128 bytes in the RELATIVE-OID path.
    const int32_t path[] = {0, 1000000};
    out.WriteQualifiedParameter(p, GlowField::All, path);
    reader.ReadBytes(out.FinishPackage());
  }
  ASSERT_EQ(received.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const auto& p = received[i];
    // 0x7FFF means every field written with GlowField::All came back.
    EXPECT_EQ(receivedFields[i], 0x7FFFu);
    GlowValue expected = values[i];
    if (expected.Type == GlowParameterType_Enum)
      expected.Type = GlowParameterType_Integer;  // an enum value travels as INTEGER
    EXPECT_EQ(p.Value, expected) << i;
    EXPECT_EQ(p.Default, expected) << i;
    // Type keeps Enum even though the value itself arrived as INTEGER.
    EXPECT_EQ(p.Type, values[i].Type);
    EXPECT_EQ(p.Identifier, "p");
    EXPECT_EQ(p.Description, "desc");
    EXPECT_EQ(p.Minimum, (GlowMinMax{GlowParameterType_Integer, -10, 0}));
    EXPECT_EQ(p.Maximum, (GlowMinMax{GlowParameterType_Real, 0, 10.5}));
    EXPECT_EQ(p.Access, GlowAccess_ReadWrite);
    EXPECT_EQ(p.Format, "%d dB");
    EXPECT_EQ(p.Enumeration, "a\nb");
    EXPECT_EQ(p.Factor, 100);
    EXPECT_FALSE(p.IsOnline);
    EXPECT_EQ(p.Formula, "$/10");
    EXPECT_EQ(p.Step, 2);
    EXPECT_EQ(p.StreamIdentifier, 7);
  }
}

TEST(EmberGlow, NodeFieldMaskSelectsContents)
{
  GlowNode node{"Mixer", "Main mixer", true, false};
  const int32_t path[] = {2};
  const struct {
    GlowFieldFlags Mask;
    const char* Line;
  } cases[] = {
    {GlowField::All, "node 2 f=0x20103 id=Mixer"},
    {GlowField::Identifier | GlowField::IsOnline, "node 2 f=0x101 id=Mixer"},
    {0, "node 2 f=0x0 id="},
  };
  // The mask decides which node contents are written. With 0 nothing is written, yet the node
  // still arrives, with no fields and an empty identifier.
  for (const auto& c : cases) {
    Recorder r;
    GlowOutput out;
    out.BeginPackage();
    out.WriteQualifiedNode(node, c.Mask, path);
    r.Feed(out.FinishPackage());
    EXPECT_EQ(r.Log, Lines{c.Line});
  }
}

// Builds a root holding one command (APPLICATION 2), with its number under [0] and, only when a
// mask is given, the mask under [1]. The four closing Close calls end the command, [0], the root
// collection and the root.
std::vector<uint8_t> CommandMessage(std::optional<int64_t> mask, int64_t number = 32)
{
  ber::Writer w;
  w.Open(ber::ApplicationTag(0));
  w.Open(ber::ApplicationTag(11));
  w.Open(ber::ContextTag(0));
  w.Open(ber::ApplicationTag(2));
  w.Open(ber::ContextTag(0));
  w.WriteInteger(number);
  w.Close();
  if (mask) {
    w.Open(ber::ContextTag(1));
    w.WriteInteger(*mask);
    w.Close();
  }
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  return s101::EncodeEmberMessage(w.Bytes());
}

TEST(EmberGlow, GetDirectoryMaskAbsentOrZeroMeansAllFields)
{
  // Absent, zero and the negative masks tested all read as all fields (0xffffffff); the positive
  // mask 4 passes through unchanged.
  const struct {
    std::optional<int64_t> Mask;
    const char* Line;
  } cases[] = {
    {std::nullopt, "command 32 at '' mask=0xffffffff"},
    {0, "command 32 at '' mask=0xffffffff"},
    {-1, "command 32 at '' mask=0xffffffff"},
    {-2, "command 32 at '' mask=0xffffffff"},
    {4, "command 32 at '' mask=0x4"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.Feed(CommandMessage(c.Mask));
    EXPECT_EQ(r.Log, Lines{c.Line});
  }
  // Our own "all" goes out as -1 and comes back as all.
  GlowOutput out;
  out.BeginPackage();
  out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, GlowField::All}, {});
  Recorder r;
  r.Feed(out.FinishPackage());
  EXPECT_EQ(r.Log, Lines{"command 32 at '' mask=0xffffffff"});
}

TEST(EmberGlow, CommandsCarryTheirElementsPath)
{
  const int32_t path[] = {4, 7};
  const struct {
    EGlowElementType Type;
    const char* Tag;
    const char* Wrapper;  // the qualified element itself is reported without fields
  } cases[] = {{GlowElementType_Node, "6A", "node 4.7 f=0x0 id="},
               {GlowElementType_Parameter, "69", "param 4.7 f=0x0 id= value=none"},
               {GlowElementType_Matrix, "71", "matrix 4.7 id= 0x0"}};
  for (const auto& [type, tag, wrapper] : cases) {
    GlowOutput out;
    out.BeginPackage();
    // The command is wrapped in a qualified element of the given type. The reader reports that
    // wrapper first, with no fields, then the command at the wrapper's path.
    out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, 0}, path, type);
    // Each byte takes three characters of spaced hex, so substr(6, 2) is the third byte.
    EXPECT_EQ(ToHex(out.GlowBytes()).substr(6, 2), tag);  // after the [0] wrapper
    Recorder r;
    r.Feed(out.FinishPackage());
    EXPECT_EQ(r.Log, (Lines{wrapper, "command 32 at '4.7' mask=0xffffffff"}));
  }
}

TEST(EmberGlow, SkipsStreamsInvocationResultsAndTemplates)
{
  Recorder r;
  // Root holding a stream collection, then one holding an invocation result,
  // then templates (plain and qualified) beside a node.
  r.Feed(Framed("60 80 66 80 A0 80 65 80 A0 03 02 01 01 A1 03 02 01 05 00 00 00 00 00 00 00 00"));
  r.Feed(Framed("60 0A 77 08 A0 03 02 01 01 A1 01 FF"));
  r.Feed(Framed("60 80 6B 80 A0 80 78 05 A0 03 02 01 09 00 00 A0 80 79 05 A0 03 0D 01 09 00 00"
                " A0 80 63 80 A0 03 02 01 02 00 00 00 00 00 00 00 00"));
  // Only node 2 is logged: streams, invocation results and templates produce neither a callback
  // nor an error.
  EXPECT_EQ(r.Log, Lines{"node 2 f=0x0 id="});
  EXPECT_TRUE(r.Errors.empty());
}

TEST(EmberGlow, KeepAlivesAreOtherPackages)
{
  Recorder r;
  r.Feed(s101::KeepAliveRequest());
  r.Feed(s101::KeepAliveResponse());
  // Keep-alive requests and responses carry no Glow, so each is logged as an "other" package
  // instead of an element.
  EXPECT_EQ(r.Log, (Lines{"other 00 0E 01 01", "other 00 0E 02 01"}));
}

TEST(EmberGlow, MultiPacketMessagesAreReassembled)
{
  GlowOutput out(0, 16);
  out.BeginPackage();
  // Three long identifiers in one package; all three must be logged however the bytes are split.
  GlowNode node{"A node with a long identifier", "", false, true};
  for (int32_t i = 1; i <= 3; ++i) {
    const int32_t path[] = {i};
    out.WriteQualifiedNode(node, GlowField::Identifier, path);
  }
  const auto bytes = out.FinishPackage();
  Recorder r;
  // Byte by byte, so every packet and frame boundary falls between calls.
  for (const uint8_t b : bytes)
    r.Feed(std::span(&b, 1));
  EXPECT_EQ(r.Log.size(), 3u);
  EXPECT_EQ(r.Log[2], "node 3 f=0x1 id=A node with a long identifier");
}

TEST(EmberGlow, BadInputNeverPoisonsTheNextMessage)
{
  // Each bad input below is followed by this good message. The reader must report exactly one
  // error and at most one element from the bad part, and must still read node 2 whole.
  const auto good = Framed("60 80 6B 80 A0 80 63 80 A0 03 02 01 02 00 00 00 00 00 00 00 00");
  const auto middleOnly = s101::EncodeFrame(Hex("00 0E 00 01 00 01 02 1F 02 60 00"));

  GlowReaderLimits small;
  // The small limits let short inputs trip them: at most 4 path numbers, 8 nesting levels and 64
  // bytes per message.
  small.MaxPathLength = 4;
  small.MaxDepth = 8;
  small.MaxMessageSize = 64;
  // Five path numbers, one more than MaxPathLength allows.
  std::string longPath = "0D 05 01 02 03 04 05";

  const struct {
    const char* Name;
    std::vector<uint8_t> Bad;
  } cases[] = {
    {"not a root", Framed("30 00")},
    {"truncated BER", Framed("60 80 6B 80 A0 80 63 80 A0 03 02")},
    {"element without number", Framed("60 08 6B 06 A0 04 63 02 A1 00")},
    {"path too long", Framed("60 11 6B 0F A0 0D 6A 0B A0 07 " + longPath + " A1 00")},
    {"nesting too deep",
     Framed("60 80 6B 80 A0 80 63 80 A0 03 02 01 01 A2 80 64 80 A0 80 63 80 A0 03 02 01 01 A2 80 64 80"
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
    {"message too large", s101::EncodeEmberMessage(std::vector<uint8_t>(65, 0x60), 0, 20)},
    {"middle packet without a first", middleOnly},
    {"negative element number", Framed("60 0D 6B 0B A0 09 63 07 A0 05 02 03 FF FF FF")},
    {"not Glow DTD", s101::EncodeFrame(Hex("00 0E 00 01 C0 02 00 60 00"))},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Recorder built with the small limits, so no state carries over
    // between cases.
    Recorder r(small);
    std::vector<uint8_t> stream = c.Bad;
    stream.insert(stream.end(), good.begin(), good.end());
    r.Feed(stream);
    // Elements before the fault may have been reported; the next message is whole.
    ASSERT_FALSE(r.Log.empty()) << c.Name;
    EXPECT_EQ(r.Log.back(), "node 2 f=0x0 id=") << c.Name;
    EXPECT_LE(r.Log.size(), 2u) << c.Name;
    EXPECT_EQ(r.Errors.size(), 1u) << c.Name;
  }
}

TEST(EmberGlow, CallbackExceptionKeepsTheRestOfTheInput)
{
  int nodes = 0;
  GlowReaderCallbacks cb;
  cb.OnNode = [&](const GlowNode&, GlowFieldFlags, GlowPathView) {
    if (++nodes == 1)
      throw std::runtime_error("handler failed");
  };
  GlowReader reader(cb);
  const auto one = Framed("60 80 6B 80 A0 80 63 80 A0 03 02 01 02 00 00 00 00 00 00 00 00");
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  // The handler's exception leaves ReadBytes after the first node. The second message stays
  // buffered, and an empty ReadBytes call resumes parsing and delivers it.
  EXPECT_THROW(reader.ReadBytes(two), std::runtime_error);
  EXPECT_EQ(nodes, 1);
  reader.ReadBytes({});
  EXPECT_EQ(nodes, 2);
}

}  // namespace
