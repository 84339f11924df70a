#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>

#include "Classes/GlobalTypes.h"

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
