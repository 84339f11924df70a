/*
 * Tests TByteSet, a set of values 0 to 255, in two forms. In the text form, runs of consecutive
 * members become low-high items joined by ", ". The storage form is a persistent node. SetOf and
 * Range build sets from single members or an inclusive span. Parsing drops any item it cannot read
 * and keeps the rest, and the round-trip tests check that what each writer produces its reader
 * reads back unchanged.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <vector>
#include <stdexcept>

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Storage/PersistentStorage.h"

namespace {

TByteSet SetOf(std::initializer_list<int> iMembers) {
  TByteSet s;
  for (int m : iMembers) s.set(static_cast<size_t>(m));
  return s;
}

TByteSet Range(int iLow, int iHigh) {
  TByteSet s;
  for (int m = iLow; m <= iHigh; ++m) s.set(static_cast<size_t>(m));
  return s;
}

// Even two neighbours become a range: {0, 1} gives "0-1", not "0, 1".
TEST(ByteSet, ToString) {
  const struct {
    TByteSet Set;
    const char* Text;
  } cases[] = {
      {{}, ""},
      {SetOf({7}), "7"},
      {SetOf({1, 3, 4, 5}), "1, 3-5"},
      {SetOf({0, 2, 255}), "0, 2, 255"},
      {SetOf({0, 1}), "0-1"},
      {SetOf({254, 255}), "254-255"},
      {Range(0, 255), "0-255"},
      {SetOf({1, 2, 4, 5, 7}), "1-2, 4-5, 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSetToString(c.Set), c.Text);
}

// A range item must be low-high without blanks, with low not above high and both within 0 to 255;
// otherwise the whole item is dropped. Single numbers go through the integer text rule, so "007",
// "$10" and "0x11" are read.
TEST(ByteSet, Parse) {
  const struct {
    const char* Text;
    TByteSet Set;
  } cases[] = {
      {"", {}},
      {"1, 3-5", SetOf({1, 3, 4, 5})},
      {"1,3-5", SetOf({1, 3, 4, 5})},
      {"  9 ,\t10\t", SetOf({9, 10})},
      {"5-3", {}},
      {"250-300", {}},
      {"3-3", SetOf({3})},
      {"0-255", Range(0, 255)},
      {"7, x, 9", SetOf({7, 9})},
      {",,7,,", SetOf({7})},
      {"256, -1, 300", {}},
      {"1 - 3", {}},  // blanks inside a range item are not allowed
      {"-3-5", {}},
      {"3-", {}},
      {"3-5-7", {}},
      {"99999999999999999999-3", {}},
      {"007", SetOf({7})},
      {"$10, 0x11", SetOf({16, 17})},  // single numbers follow the integer text rule
      {"2.5", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseByteSet(c.Text), c.Set) << "text \"" << c.Text << "\"";
}

TEST(ByteSet, TextRoundTrip) {
  for (const TByteSet& s : {TByteSet{}, SetOf({0}), SetOf({255}), SetOf({1, 3, 4, 5}), Range(0, 255), Range(10, 20) | SetOf({100, 102})})
    EXPECT_EQ(ParseByteSet(ByteSetToString(s)), s) << ByteSetToString(s);
}

TEST(ByteSet, FirstAndCount) {
  // FirstOfByteSet gives the lowest member and throws runtime_error "Set is empty" when there is
  // none.
  EXPECT_EQ(FirstOfByteSet(SetOf({200, 13, 77})), 13);
  EXPECT_EQ(FirstOfByteSet(SetOf({255})), 255);
  EXPECT_EQ(CountOfByteSet(SetOf({200, 13, 77})), 3);
  EXPECT_EQ(CountOfByteSet({}), 0);
  EXPECT_EQ(CountOfByteSet(Range(0, 255)), 256);
  try {
    FirstOfByteSet({});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Set is empty");
  }
}

}  // namespace

namespace {

// Storage form: null when empty, a plain number for one member, otherwise the quoted text.
TEST(ByteSetStorage, Forms) {
  EXPECT_EQ(ByteSetToStorage({})->GetType(), ptNull);
  EXPECT_EQ(ByteSetToStorage(SetOf({42}))->AsJSon(false, true), "42");
  EXPECT_EQ(ByteSetToStorage(SetOf({1, 3, 4, 5}))->AsJSon(false, true), "\"1, 3-5\"");
  EXPECT_EQ(ByteSetToStorage(SetOf({0, 1}))->AsJSon(false, true), "\"0-1\"");
}

// Numbers are truncated toward zero, so 7.9, -0.5 and 255.99 give 7, 0 and 255. 256, -1, huge, NaN
// and infinite values give the empty set. Strings go through the text parser, while null,
// booleans, arrays and objects give the empty set.
TEST(ByteSetStorage, Reading) {
  const struct {
    IPersistentStoragePtr Node;
    TByteSet Set;
  } cases[] = {
      {nullptr, {}},
      {NewPersistentNull(), {}},
      {NewPersistentNumber(7), SetOf({7})},
      {NewPersistentNumber(7.9), SetOf({7})},
      {NewPersistentNumber(-0.5), SetOf({0})},
      {NewPersistentNumber(255.99), SetOf({255})},
      {NewPersistentNumber(256), {}},
      {NewPersistentNumber(-1), {}},
      {NewPersistentNumber(1e300), {}},
      {NewPersistentNumber(std::numeric_limits<double>::quiet_NaN()), {}},
      {NewPersistentNumber(-std::numeric_limits<double>::infinity()), {}},
      {NewPersistentString("1, 3-5"), SetOf({1, 3, 4, 5})},
      {NewPersistentString("9"), SetOf({9})},
      {NewPersistentBoolean(true), {}},
      {NewPersistentArray(), {}},
      {NewPersistentObject(), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StorageToByteSet(c.Node), c.Set) << (c.Node ? c.Node->AsJSon(false, true) : std::string("no node"));
}

TEST(ByteSetStorage, RoundTripThroughJsonText) {
  // Every set survives storage, JSON text and back, including each single
  // member and the full range.
  std::vector<TByteSet> sets = {TByteSet{}, Range(0, 255), SetOf({1, 3, 4, 5}), SetOf({0, 255}), Range(7, 8)};
  for (int m = 0; m < 256; ++m) sets.push_back(SetOf({m}));
  // For steps 2 to 8, adds every multiple of the step up to 255, giving sets that print as many
  // single items.
  for (int step = 2; step < 9; ++step) {
    TByteSet s;
    for (int m = step; m < 256; m += step) s.set(static_cast<size_t>(m));
    sets.push_back(s);
  }
  for (const TByteSet& s : sets) {
    const std::string text = ByteSetToStorage(s)->AsJSon(false, true);
    EXPECT_EQ(StorageToByteSet(ParsePersistentStorage(text)), s) << text;
  }
}

}  // namespace
