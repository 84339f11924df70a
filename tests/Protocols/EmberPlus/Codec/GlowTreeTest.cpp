/*
 * Tests the in-memory Glow tree and the helpers around it. They cover creating and finding
 * elements by identifier path or number path, numbering and duplicate errors, matrix connection
 * state, and which fields a parameter or node holds. Elements are also written through GlowOutput
 * and read back with the Recorder. Table tests cover TGlowTreeValue's text and type conversions,
 * the mapping to and from the generic parameter values, the path helpers, and TEmberPlusBase's
 * lock and clock. ErrorOf turns a thrown exception into its message, so the error cases compare as
 * plain strings.
 */
#include "EmberTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberPlusBase.h"
#include "Protocols/EmberPlus/Codec/EmberPlusCommon.h"
#include "Protocols/EmberPlus/Codec/GlowTree.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace emberplus;
using embertest::Recorder;
using Lines = std::vector<std::string>;

namespace {

// Returns what() of a std::exception thrown by f, or "no error"; any other exception type passes
// through.
std::string ErrorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(GlowTree, EscapedIdentifiersAndIdentifierPaths)
{
  TGlowTree tree;
  // The stored identifier stays "1st"; only its escaped form gets the underscore.
  auto* node = tree.FindOrCreateNode("1st");
  const struct {
    const char* Identifier;
    const char* Escaped;
  } cases[] = {{"gain", "gain"}, {"_x", "_x"}, {"1st", "_1st"}, {"-a", "_-a"}, {"", "_"}};
  for (const auto& c : cases) {
    auto* p = node->AddParameter(c.Identifier);
    EXPECT_EQ(p->EscapedIdentifier(), c.Escaped);
    // The identifier path uses the raw identifiers, not the escaped ones.
    EXPECT_EQ(p->IdentifierPath(), std::string("1st/") + c.Identifier);
  }
  EXPECT_EQ(node->IdentifierPath(), "1st");

  // The escaped form is what goes on the wire.
  Recorder r;
  GlowOutput out;
  out.BeginPackage();
  node->WriteGlowOutput(out, GlowField::All);
  r.Feed(out.FinishPackage());
  // The node is the root's first child, number 0, and it goes on the wire with its escaped
  // identifier.
  EXPECT_EQ(r.Log, Lines{"node 0 f=0x101 id=_1st"});
}

TEST(GlowTree, NumbersGrowPastTheLargestAdded)
{
  TGlowTree tree;
  auto& root = tree.RootNode();
  root.AddNodeWithNumber(5, "five");
  root.AddNodeWithNumber(2, "two");
  EXPECT_EQ(root.NextFreeNumber(), 7);
  EXPECT_EQ(root.AddNode("next")->Number(), 7);
  // A number or identifier already used by any child, of whatever kind, is rejected.
  EXPECT_EQ(ErrorOf([&] { root.AddNodeWithNumber(5, "again"); }), "Duplicate number: 5");
  EXPECT_EQ(ErrorOf([&] { root.AddParameterWithNumber(2, "x"); }), "Duplicate number: 2");
  EXPECT_EQ(ErrorOf([&] { root.AddMatrixWithNumber(9, "two"); }), "Duplicate identifier: /two");
  auto* five = root.AddNode("sub");
  // five points at the node "sub". Adding a parameter "a" after a node "a" fails, and the error
  // names "sub/a".
  EXPECT_EQ(ErrorOf([&] {
              five->AddNode("a");
              five->AddParameter("a");
            }),
            "Duplicate identifier: sub/a");

  // A peer's largest number leaves no automatic number, without overflowing.
  root.AddMatrixWithNumber(std::numeric_limits<int32_t>::max(), "last");
  // A child at INT32_MAX leaves no larger number, so automatic numbering throws; the root's
  // identifier path is empty, so the message ends after "in ".
  EXPECT_EQ(ErrorOf([&] { root.AddNode("more"); }), "No free number in ");
  const auto children = root.GetChildren();
  // five, two, next, sub and last; the failed "more" was never added.
  ASSERT_EQ(children.size(), 5u);
  EXPECT_EQ(children.front()->Identifier(), "two");  // ordered by number
}

TEST(GlowTree, FindOrCreate)
{
  TGlowTree tree;
  // Missing nodes along the way are created. Each new element is the first child of its parent,
  // number 0, giving {0, 0, 0}.
  auto* c = tree.FindOrCreateParameter("a/b/c");
  EXPECT_EQ(c->Path(), (TGlowPath{0, 0, 0}));
  EXPECT_EQ(c->IdentifierPath(), "a/b/c");
  EXPECT_EQ(tree.FindOrCreateParameter("a/b/c"), c);
  EXPECT_EQ(ErrorOf([&] { tree.FindOrCreateParameter("a/b"); }), "Element \"b\" exists but is not a parameter");
  EXPECT_EQ(ErrorOf([&] { tree.FindOrCreateNode("a/b/c/d"); }), "Element \"c\" exists but is not a node");
  // The empty identifier path is the root itself.
  EXPECT_EQ(tree.FindOrCreateNode(""), &tree.RootNode());
  // "top" is the root's second child, so it gets number 1.
  EXPECT_EQ(tree.FindOrCreateParameter("top")->Path(), TGlowPath{1});

  // The empty part between the two slashes is an element with an empty identifier, which "x/"
  // finds.
  auto* b = tree.FindOrCreateNode("x//y");
  EXPECT_EQ(b->IdentifierPath(), "x//y");
  TGlowTreeElement* found = nullptr;
  ASSERT_TRUE(tree.TryFindElementByIdentifierPath("x/", found));
  EXPECT_EQ(found->Identifier(), "");

  ASSERT_TRUE(tree.TryFindElementByPath(TGlowPath{0, 0, 0}, found));
  EXPECT_EQ(found, c);
  ASSERT_TRUE(tree.TryFindElementByPath({}, found));
  EXPECT_EQ(found, &tree.RootNode());
  // A path that goes below a parameter returns false instead of throwing.
  EXPECT_FALSE(tree.TryFindElementByPath(TGlowPath{0, 0, 0, 0}, found));  // below a parameter
  EXPECT_FALSE(tree.TryFindElementByPath(TGlowPath{9}, found));
  EXPECT_TRUE(tree.TryFindElementByIdentifierPath("", found));
  EXPECT_FALSE(tree.TryFindElementByIdentifierPath("a/b/c/d", found));

  // Clear drops every child, so later lookups fail.
  tree.RootNode().Clear();
  EXPECT_TRUE(tree.RootNode().GetChildren().empty());
  EXPECT_FALSE(tree.TryFindElementByIdentifierPath("a", found));
}

TEST(GlowTree, MatrixConnections)
{
  TGlowTree tree;
  auto* m = tree.RootNode().AddMatrixWithNumber(1, "router");
  auto apply = [&](int32_t target, std::vector<int32_t> sources, EGlowConnectionOperation op) {
    m->ReadGlowConnection(GlowConnection{target, std::move(sources), op, GlowConnectionDisposition_Tally});
  };
  apply(1, {3}, GlowConnectionOperation_Connect);
  // Connecting the same source twice keeps a single copy.
  apply(1, {3}, GlowConnectionOperation_Connect);
  EXPECT_EQ(m->GetSourcesOfTarget(1), std::vector<int32_t>{3});
  // Absolute replaces the target's sources, and they come back sorted: {7, 2} reads as {2, 7}.
  apply(2, {7, 2}, GlowConnectionOperation_Absolute);
  EXPECT_EQ(m->GetSourcesOfTarget(2), (std::vector<int32_t>{2, 7}));
  // Disconnecting a source the target lacks (9) changes nothing.
  apply(2, {9}, GlowConnectionOperation_Disconnect);
  apply(2, {7}, GlowConnectionOperation_Disconnect);
  EXPECT_EQ(m->GetSourcesOfTarget(2), std::vector<int32_t>{2});
  // Absolute with no sources still records target 4, so it appears in GetTargets with an empty
  // list; unknown target 99 also gives an empty list.
  apply(4, {}, GlowConnectionOperation_Absolute);
  EXPECT_EQ(m->GetTargets(), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_TRUE(m->GetSourcesOfTarget(4).empty());
  EXPECT_TRUE(m->GetSourcesOfTarget(99).empty());

  GlowMatrix contents;
  contents.HasContents = true;
  contents.Description = "not taken over";
  contents.TargetCount = 16;
  contents.SourceCount = 32;
  contents.MatrixType = GlowMatrixType_NToN;
  // With HasContents set, the size and matrix type are taken over but the description is not, as
  // the check below shows.
  m->ReadGlowMatrix(contents);
  m->ReadGlowMatrix(GlowMatrix{});  // connections only: the size stays
  EXPECT_EQ(m->TargetCount(), 16);
  EXPECT_EQ(m->SourceCount(), 32);
  EXPECT_EQ(m->MatrixType(), GlowMatrixType_NToN);
  EXPECT_EQ(m->Description(), "");

  GlowOutput out;
  out.BeginPackage();
  // Writing a matrix through WriteGlowOutput throws logic_error.
  EXPECT_THROW(m->WriteGlowOutput(out, GlowField::All), std::logic_error);
}

TEST(GlowTree, ParameterFieldsAndEffectiveValues)
{
  TGlowTree tree;
  auto* p = tree.FindOrCreateParameter("p");
  EXPECT_EQ(p->Fields(), 0x101u);
  EXPECT_EQ(p->EffectiveParameterType(), GlowParameterType_None);
  EXPECT_EQ(p->EffectiveFactor(), 1);
  p->SetDescription("Gain");
  // The description adds 0x2 to the fields while it is non-empty and drops it again when set to
  // "".
  EXPECT_EQ(p->Fields(), 0x103u);
  p->SetDescription("");
  EXPECT_EQ(p->Fields(), 0x101u);
  // The parameter type adds 0x800 but does not change the effective type.
  p->SetParameterType(GlowParameterType_Real);
  EXPECT_EQ(p->Fields(), 0x901u);
  EXPECT_EQ(p->EffectiveParameterType(), GlowParameterType_None);  // the received type field is still unset
  // The value adds 0x4, and the effective type now follows the value's type.
  p->SetValue(TGlowTreeValue::NewInteger(5));
  EXPECT_EQ(p->Fields(), 0x905u);
  EXPECT_EQ(p->EffectiveParameterType(), GlowParameterType_Integer);

  // Only the fields of the set are copied.
  auto* q = tree.FindOrCreateParameter("q");
  GlowParameter received;
  received.Value.Type = GlowParameterType_Integer;
  received.Value.Integer = 1500;
  received.Factor = 100;
  received.Type = GlowParameterType_Enum;
  received.Description = "ignored";
  // Only Factor and Type are taken from received, so the description it carries is not copied.
  q->ReadGlowParameter(received, GlowField::Factor | GlowField::Type);
  EXPECT_EQ(q->EffectiveParameterType(), GlowParameterType_Enum);
  EXPECT_EQ(q->EffectiveFactor(), 100);
  EXPECT_EQ(q->Description(), "");
  // The value's Integer type now wins over the Enum type received before.
  q->ReadGlowParameter(received, GlowField::Value | GlowField::Description);
  EXPECT_EQ(q->EffectiveParameterType(), GlowParameterType_Integer);
  EXPECT_EQ(q->Value().IntegerValue, 1500);
  EXPECT_EQ(q->Description(), "ignored");
  // 1500 divided by factor 100 gives "15".
  EXPECT_EQ(GlowValueToParameterValue(q->Value(), q->EffectiveFactor()).ToString(), "15");

  // Written with the mask applied to the fields held.
  q->SetAccess(GlowAccess_ReadWrite);
  Recorder r;
  GlowOutput out;
  out.BeginPackage();
  // The mask is applied to the fields held. Format is unset and the identifier is not in the mask,
  // so only value and access are sent: flags 0x24, empty id.
  q->WriteGlowOutput(out, GlowField::Value | GlowField::Access | GlowField::Format);
  r.Feed(out.FinishPackage());
  EXPECT_EQ(r.Log, Lines{"param 1 f=0x24 id= value=int:1500"});
}

TEST(GlowTree, NodeReadAndWrite)
{
  TGlowTree tree;
  auto* n = tree.RootNode().AddNodeWithNumber(3, "Mixer");
  // Identifier is in the mask, yet the node keeps "Mixer"; description, root and online flags are
  // taken over.
  n->ReadGlowNode(GlowNode{"Renamed", "Main", true, false}, GlowField::Description | GlowField::IsRoot |
                                                                GlowField::IsOnline | GlowField::Identifier);
  EXPECT_EQ(n->Identifier(), "Mixer");  // the key in its parent stays
  EXPECT_EQ(n->Description(), "Main");
  EXPECT_TRUE(n->IsRoot());
  EXPECT_FALSE(n->IsOnline());
  EXPECT_EQ(n->Fields(), 0x20103u);
  Recorder r;
  GlowOutput out;
  out.BeginPackage();
  n->WriteGlowOutput(out, GlowField::All);
  // Mask 0 writes a node that carries only its path, which the reader logs as flags 0x0 with an
  // empty id.
  n->WriteGlowOutput(out, 0);
  r.Feed(out.FinishPackage());
  EXPECT_EQ(r.Log, (Lines{"node 3 f=0x20103 id=Mixer", "node 3 f=0x0 id="}));
}

TEST(GlowTreeValue, ToStringTable)
{
  // Trigger, enum and octets print in angle brackets, None prints as the empty string, and
  // integers keep values beyond 32 bits.
  const std::pair<TGlowTreeValue, const char*> table[] = {
    {TGlowTreeValue::NewNone(), ""},
    {TGlowTreeValue::NewInteger(-42), "-42"},
    {TGlowTreeValue::NewInteger(5000000000), "5000000000"},
    {TGlowTreeValue::NewReal(1.5), "1.5"},
    {TGlowTreeValue::NewString("abc"), "abc"},
    {TGlowTreeValue::NewBoolean(true), "true"},
    {TGlowTreeValue::NewBoolean(false), "false"},
    {TGlowTreeValue::NewTrigger(), "<Trigger>"},
    {TGlowTreeValue::NewEnum(3), "<Enum 3>"},
    {TGlowTreeValue::NewOctets({0x0A, 0xFF}), "<Octets 0A FF>"},
    {TGlowTreeValue::NewOctets({}), "<Octets>"},
  };
  for (const auto& [value, text] : table)
    EXPECT_EQ(value.ToString(), text);
}

// Real to Integer cuts toward zero (-2.9 gives -2) and caps at the int64 maximum (1e30). "TRUE"
// and "1" give true and "yes" gives false. Error texts carry the numeric parameter types, for
// example Trigger to Integer reads "from 5 to 1".
TEST(GlowTreeValue, ToTypeTable)
{
  using V = TGlowTreeValue;
  const struct {
    V From;
    EGlowParameterType To;
    const char* Result;  // ToString of the result, or the error text
  } table[] = {
    {V::NewInteger(7), GlowParameterType_Real, "7"},
    {V::NewInteger(5000000000), GlowParameterType_Integer, "5000000000"},
    {V::NewInteger(-3), GlowParameterType_String, "-3"},
    {V::NewInteger(0), GlowParameterType_Boolean, "false"},
    {V::NewInteger(2), GlowParameterType_Boolean, "true"},
    {V::NewInteger(2), GlowParameterType_Trigger, "<Trigger>"},
    {V::NewReal(-2.9), GlowParameterType_Integer, "-2"},
    {V::NewReal(1e30), GlowParameterType_Integer, "9223372036854775807"},
    {V::NewReal(0.25), GlowParameterType_String, "0.25"},
    {V::NewReal(0.1), GlowParameterType_Boolean, "true"},
    {V::NewString("42"), GlowParameterType_Integer, "42"},
    {V::NewString("4x"), GlowParameterType_Integer, "'4x' is not a valid integer value"},
    {V::NewString("2.5"), GlowParameterType_Real, "2.5"},
    {V::NewString("TRUE"), GlowParameterType_Boolean, "true"},
    {V::NewString("1"), GlowParameterType_Boolean, "true"},
    {V::NewString("yes"), GlowParameterType_Boolean, "false"},
    {V::NewBoolean(true), GlowParameterType_Integer, "1"},
    {V::NewBoolean(false), GlowParameterType_Real, "0"},
    {V::NewBoolean(true), GlowParameterType_String, "true"},
    {V::NewTrigger(), GlowParameterType_Integer, "Unsupported conversion from 5 to 1"},
    {V::NewTrigger(), GlowParameterType_Trigger, "Unsupported conversion from 5 to 5"},
    {V::NewEnum(1), GlowParameterType_String, "Unsupported conversion from 6 to 3"},
    {V::NewOctets({1}), GlowParameterType_Boolean, "Unsupported conversion from 7 to 4"},
    {V::NewInteger(1), GlowParameterType_Enum, "Unsupported conversion from 1 to 6"},
    {V::NewString("x"), GlowParameterType_Octets, "Unsupported conversion from 3 to 7"},
    {V::NewNone(), GlowParameterType_Integer, ""},
  };
  for (const auto& c : table) {
    std::string result;
    try {
      // Only EGlowTreeError is caught, so any other exception fails the whole test.
      result = c.From.ToType(c.To).ToString();
    } catch (const EGlowTreeError& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.Result) << c.From.ToString() << " -> " << c.To;
  }
}

TEST(GlowTreeValue, GlowValueRoundTrip)
{
  const TGlowTreeValue values[] = {TGlowTreeValue::NewInteger(-9), TGlowTreeValue::NewReal(2.5),
                                   TGlowTreeValue::NewString("t"), TGlowTreeValue::NewBoolean(true),
                                   TGlowTreeValue::NewTrigger(),    TGlowTreeValue::NewEnum(4),
                                   TGlowTreeValue::NewOctets({9}),  TGlowTreeValue::NewNone()};
  // Each kind, None included, must come back equal after going to a GlowValue and back.
  for (const auto& v : values)
    EXPECT_EQ(TGlowTreeValue::FromGlowValue(v.ToGlowValue()), v) << v.ToString();
}

// Integers are divided by the factor (1500 by 100 gives 15); factors 1 and 0 leave them as they
// are, and enums and reals are never divided. Trigger maps to true, None to false, and octets to
// spaced hex text.
TEST(EmberPlusCommon, ValueConversions)
{
  const struct {
    TGlowTreeValue From;
    int32_t Factor;
    TParameterValueType Type;
    const char* Text;
  } toParameter[] = {
    {TGlowTreeValue::NewInteger(1500), 100, pvtFloat, "15"},
    {TGlowTreeValue::NewInteger(1500), 1, pvtFloat, "1500"},
    {TGlowTreeValue::NewInteger(1500), 0, pvtFloat, "1500"},  // no division by zero
    {TGlowTreeValue::NewEnum(3), 100, pvtFloat, "3"},
    {TGlowTreeValue::NewReal(0.5), 10, pvtFloat, "0.5"},
    {TGlowTreeValue::NewString("s"), 1, pvtString, "s"},
    {TGlowTreeValue::NewBoolean(true), 1, pvtBoolean, "true"},
    {TGlowTreeValue::NewTrigger(), 1, pvtBoolean, "true"},
    {TGlowTreeValue::NewNone(), 1, pvtBoolean, "false"},
    {TGlowTreeValue::NewOctets({0x01, 0xAB}), 1, pvtString, "01 AB"},
  };
  for (const auto& c : toParameter) {
    const auto v = GlowValueToParameterValue(c.From, c.Factor);
    EXPECT_EQ(v.ValueType, c.Type) << c.From.ToString();
    EXPECT_TRUE(v.IsSet);
    EXPECT_EQ(v.ValueType == pvtBoolean ? (v.BooleanValue ? "true" : "false") : v.ToString(), c.Text)
      << c.From.ToString();
  }

  EXPECT_EQ(ParameterValueToGlowValue(TParameterValue::FromInteger(int64_t{5000000000})),
            TGlowTreeValue::NewInteger(5000000000));
  EXPECT_EQ(ParameterValueToGlowValue(TParameterValue::FromFloat(1.25)), TGlowTreeValue::NewReal(1.25));
  EXPECT_EQ(ParameterValueToGlowValue(TParameterValue::FromBoolean(true)), TGlowTreeValue::NewBoolean(true));
  EXPECT_EQ(ParameterValueToGlowValue(TParameterValue::FromString("x")), TGlowTreeValue::NewString("x"));
  EXPECT_EQ(ParameterValueToGlowValue(TParameterValue::FromTrigger()), TGlowTreeValue::NewTrigger());

  // These pairs map in both directions; Enum maps to integer, and Octets and None to string, only
  // one way.
  const std::pair<TParameterValueType, EGlowParameterType> types[] = {{pvtInteger, GlowParameterType_Integer},
                                                                      {pvtFloat, GlowParameterType_Real},
                                                                      {pvtBoolean, GlowParameterType_Boolean},
                                                                      {pvtString, GlowParameterType_String},
                                                                      {pvtTrigger, GlowParameterType_Trigger}};
  for (const auto& [ours, glow] : types) {
    EXPECT_EQ(ParameterTypeToGlowType(ours), glow);
    EXPECT_EQ(GlowTypeToParameterType(glow), ours);
  }
  EXPECT_EQ(GlowTypeToParameterType(GlowParameterType_Enum), pvtInteger);
  EXPECT_EQ(GlowTypeToParameterType(GlowParameterType_Octets), pvtString);
  EXPECT_EQ(GlowTypeToParameterType(GlowParameterType_None), pvtString);
}

TEST(EmberPlusCommon, Paths)
{
  const int32_t path[] = {1, 2, 3};
  EXPECT_EQ(PathFromGlow(path), (TGlowPath{1, 2, 3}));
  EXPECT_EQ(PathLastNumber(path), 3);
  EXPECT_EQ(PathParent(path), (TGlowPath{1, 2}));
  // The parent of an empty path is empty, while the last number of an empty path throws "Path is
  // empty".
  EXPECT_TRUE(PathParent({}).empty());
  EXPECT_EQ(ErrorOf([] { PathLastNumber({}); }), "Path is empty");
}

TEST(EmberPlusBase, ReentrantTreeLockAndInjectedClock)
{
  int64_t now = 1000;
  // A subclass that makes Now public and can test the base's fLock from another thread; it is
  // built with a clock function that reads now.
  struct Engine : TEmberPlusBase {
    using TEmberPlusBase::Now;
    using TEmberPlusBase::TEmberPlusBase;
    bool TryLockAndRelease()
    {
      if (!fLock.try_lock())
        return false;
      fLock.unlock();
      return true;
    }
  } engine([&] { return now; });
  EXPECT_EQ(engine.Now(), 1000);
  now = 2500;
  // Now calls the injected clock each time, so it follows changes to now.
  EXPECT_EQ(engine.Now(), 2500);

  TGlowTree& tree = engine.LockTree();
  // A second Lock on the thread that holds the tree does not block.
  engine.Lock();  // re-entrant on the same thread
  tree.FindOrCreateParameter("a/b");
  engine.Unlock();
  bool otherGotIt = true;
  // After one Unlock this thread still holds one level of the lock, so another thread cannot take
  // fLock.
  std::thread other([&] { otherGotIt = engine.TryLockAndRelease(); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  engine.UnlockTree();
  // Once UnlockTree releases the last level, another thread can lock it.
  std::thread again([&] { otherGotIt = engine.TryLockAndRelease(); });
  again.join();
  EXPECT_TRUE(otherGotIt);

  const int64_t before = MillisecondClock();
  // MillisecondClock never goes backwards between two calls.
  EXPECT_GE(MillisecondClock(), before);
}

}  // namespace
