#include "Classes/Storage/PersistentStorage.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

template <typename F>
std::string ErrorOf(F&& iCall)
{
  try {
    iCall();
  } catch (const EPersistentStorageError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(PersistentStorageTree, KindMismatchAndBadAccessRaiseTheirMessages)
{
  auto object = NewPersistentObject();
  auto array = NewPersistentArray();
  array->AddNumber(1);
  EXPECT_EQ(ErrorOf([&] { NewPersistentNumber(1)->AsObject(); }), "Interface not supported");
  EXPECT_EQ(ErrorOf([&] { object->AsArray(); }), "Interface not supported");
  EXPECT_EQ(ErrorOf([&] { NewPersistentNull()->AsString(); }), "Interface not supported");
  EXPECT_EQ(ErrorOf([&] { object->GetValue("Host"); }), "No such item: Host");
  EXPECT_EQ(ErrorOf([&] { array->GetItem(1); }), "Argument out of range");
  EXPECT_EQ(ErrorOf([&] { array->GetItem(-1); }), "Argument out of range");
  EXPECT_EQ(ErrorOf([&] { array->Delete(1); }), "Argument out of range");
  EXPECT_EQ(array->GetItem(0)->AsNumber()->GetValue(), 1);
}

TEST(PersistentStorageTree, TypesAndEmptiness)
{
  struct TCase {
    IPersistentStoragePtr Node;
    TPersistentType Type;
    bool Empty;
  };
  auto full = NewPersistentObject();
  full->SetNull("x");
  const TCase cases[] = {
    {NewPersistentNull(), ptNull, false},       {NewPersistentNumber(0), ptNumber, false},
    {NewPersistentString(""), ptString, false}, {NewPersistentBoolean(false), ptBoolean, false},
    {NewPersistentArray(), ptArray, true},      {NewPersistentObject(), ptObject, true},
    {full, ptObject, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Node->GetType(), c.Type);
    EXPECT_EQ(c.Node->IsEmpty(), c.Empty) << c.Node->AsJSon(false, true);
  }
}

TEST(PersistentStorageTree, IntegerRoundingHalvesToEven)
{
  struct TCase {
    double Value;
    int64_t Expected;
  };
  const TCase cases[] = {
    {2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {2.4, 2}, {2.6, 3}, {-0.5, 0}, {0.5, 0}, {1.5, 2},
    {4503599627370497.0, 4503599627370497}, {1e30, std::numeric_limits<int64_t>::max()},
    {-1e30, std::numeric_limits<int64_t>::min()}, {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    auto object = NewPersistentObject()->SetNumber("n", c.Value);
    EXPECT_EQ(object->FindInteger("n", 99), c.Expected) << c.Value;
  }
}

TEST(PersistentStorageTree, TypedReadersFallBackToTheDefault)
{
  auto object = NewPersistentObject()
                    ->SetNumber("num", 1.5)
                    ->SetString("text", "true")
                    ->SetBoolean("flag", true)
                    ->SetNull("nothing");
  object->CreateArray("list");

  EXPECT_EQ(object->FindString("num", "x"), "1.5");
  EXPECT_EQ(object->FindString("text", "x"), "true");
  EXPECT_EQ(object->FindString("flag", "x"), "x");
  EXPECT_EQ(object->FindString("missing", "x"), "x");
  EXPECT_FALSE(object->FindBoolean("text", false));
  EXPECT_TRUE(object->FindBoolean("flag", false));
  EXPECT_TRUE(object->FindBoolean("num", true));
  EXPECT_EQ(object->FindNumber("text", 7), 7);
  EXPECT_EQ(object->FindNumber("num", 7), 1.5);
  EXPECT_EQ(object->FindInteger("nothing", 7), 7);

  IPersistentArrayPtr array;
  IPersistentObjectPtr inner = NewPersistentObject();
  EXPECT_TRUE(object->FindArray("list", array));
  EXPECT_NE(array, nullptr);
  EXPECT_FALSE(object->FindObject("list", inner));
  EXPECT_EQ(inner, nullptr);
  EXPECT_FALSE(object->FindArray("num", array));
  EXPECT_EQ(array, nullptr);

  IPersistentStoragePtr value;
  EXPECT_TRUE(object->TryGetValue("nothing", value));
  EXPECT_EQ(value->GetType(), ptNull);
  EXPECT_FALSE(object->TryGetValue("Num", value));  // names are case-sensitive
  EXPECT_EQ(object->FindValue("Num"), nullptr);
}

TEST(PersistentStorageTree, DefaultSettersLeaveExistingEntriesAlone)
{
  auto object = NewPersistentObject()->SetBoolean("Enabled", false);
  object->SetBooleanDef("Enabled", true, true)->SetStringDef("Host", "", "")->SetNumberDef("Port", 80, 80);
  EXPECT_EQ(object->AsJSon(false, true), R"({"Enabled":false})");

  object->SetBooleanDef("Enabled", true, false)
      ->SetStringDef("Host", "studio", "")
      ->SetNumberDef("Port", std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(object->AsJSon(false, true), R"({"Enabled":true,"Host":"studio","Port":null})");
}

TEST(PersistentStorageTree, SettersChainOnTheSameObject)
{
  auto object = NewPersistentObject();
  EXPECT_EQ(object->SetNull("a")->SetNumber("b", 1).get(), object.get());
}

TEST(PersistentStorageTree, EqualityIgnoresMemberOrderButNotItemOrder)
{
  auto a = ParsePersistentStorage(R"({"x":1,"y":[1,2],"z":{"k":null}})");
  auto b = ParsePersistentStorage(R"({"z":{"k":null},"y":[1,2],"x":1})");
  EXPECT_TRUE(a->Equals(b));
  EXPECT_TRUE(b->Equals(a));
  EXPECT_FALSE(ParsePersistentStorage("[1,2]")->Equals(ParsePersistentStorage("[2,1]")));
  EXPECT_FALSE(ParsePersistentStorage(R"({"x":1})")->Equals(ParsePersistentStorage(R"({"x":1,"y":1})")));
  EXPECT_FALSE(ParsePersistentStorage(R"({"x":1,"y":1})")->Equals(ParsePersistentStorage(R"({"x":1})")));
  EXPECT_FALSE(NewPersistentNumber(1)->Equals(NewPersistentString("1")));
  EXPECT_FALSE(NewPersistentNull()->Equals(nullptr));
  EXPECT_TRUE(NewPersistentNull()->Equals(NewPersistentNull()));
  EXPECT_FALSE(NewPersistentString("a")->Equals(NewPersistentString("A")));
}

TEST(PersistentStorageTree, CloneSharesTheChildren)
{
  auto original = NewPersistentObject()->SetNumber("n", 1);
  original->CreateObject("inner")->SetString("s", "old");
  auto copy = original->Clone()->AsObject();

  copy->GetValue("inner")->AsObject()->SetString("s", "new");
  copy->SetNumber("n", 2);
  EXPECT_EQ(original->FindObjectOrEmpty("inner")->FindString("s", ""), "new");
  EXPECT_EQ(original->FindNumber("n", 0), 1);

  auto number = NewPersistentNumber(3);
  auto numberCopy = number->Clone()->AsNumber();
  numberCopy->SetValue(4);
  EXPECT_EQ(number->GetValue(), 3);
}

TEST(PersistentStorageTree, ObjectMembersAddDeleteAndTruncate)
{
  auto object = ParsePersistentStorage(R"({"a":{},"b":1,"c":[],"d":[0],"e":""})")->AsObject();
  std::vector<std::string> names{"stale"};
  object->GetNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  object->TruncateValue("b");
  object->TruncateValue("c");
  object->DeleteValue("missing");
  EXPECT_EQ(object->AsJSon(false, true), R"({"a":{},"b":1,"d":[0],"e":""})");
  object->Truncate();
  EXPECT_EQ(object->AsJSon(false, true), R"({"b":1,"d":[0],"e":""})");
  object->DeleteValue("b");
  object->SetNumber("b", 2);
  EXPECT_EQ(object->AsJSon(false, true), R"({"d":[0],"e":"","b":2})");
  EXPECT_EQ(object->GetCount(), 3);
  EXPECT_EQ(object->GetValues()->GetCount(), 3);

  object->AddIfNotEmpty("x", NewPersistentArray());
  object->AddIfNotEmpty("y", NewPersistentString(""));
  object->AddIfNotEmpty("z", nullptr);
  object->Add("w", nullptr);  // a missing node is stored as null
  EXPECT_EQ(object->AsJSon(false, true), R"({"d":[0],"e":"","b":2,"y":"","w":null})");
}

TEST(PersistentStorageTree, FindOrCreateReplacesOtherKindsAndOrEmptyDoesNotStore)
{
  auto object = NewPersistentObject()->SetNumber("o", 1)->SetNumber("a", 2);
  object->FindOrCreateObject("o")->SetNumber("k", 1);
  object->FindOrCreateObject("o")->SetNumber("l", 2);
  object->FindOrCreateArray("a")->AddNumber(5);
  object->FindObjectOrEmpty("x")->SetNumber("lost", 1);
  object->FindArrayOrEmpty("y")->AddNumber(1);
  EXPECT_EQ(object->AsJSon(false, true), R"({"o":{"k":1,"l":2},"a":[5]})");
}

TEST(PersistentStorageTree, MergeKeepsOrderAndSharesNodes)
{
  auto target = NewPersistentObject()->SetNumber("a", 1)->SetNumber("b", 2);
  auto source = NewPersistentObject()->SetNumber("c", 3)->SetNumber("a", 4);
  auto shared = source->CreateObject("d");
  EXPECT_EQ(target->Merge(source).get(), target.get());
  shared->SetNull("later");
  EXPECT_EQ(target->AsJSon(false, true), R"({"a":4,"b":2,"c":3,"d":{"later":null}})");
  target->Merge(target);
  EXPECT_EQ(target->GetCount(), 4);
}

TEST(PersistentStorageTree, ArrayOperations)
{
  auto array = NewPersistentArray();
  array->AddNumber(3);
  array->AddString("x");
  array->AddBoolean(true);
  array->AddObject();
  array->AddIfNotEmpty(NewPersistentArray());
  array->AddIfNotEmpty(NewPersistentNumber(0));
  array->Add(NewPersistentArray());
  EXPECT_EQ(array->AsJSon(false, true), R"([3,"x",true,{},0,[]])");

  array->Truncate();  // only the trailing empty one goes; the one before 0 stays
  EXPECT_EQ(array->AsJSon(false, true), R"([3,"x",true,{},0])");
  array->Delete(4);
  array->Truncate();
  EXPECT_EQ(array->AsJSon(false, true), R"([3,"x",true])");

  auto numbers = ParsePersistentStorage("[3,1,2,1]")->AsArray();
  numbers->Sort([](const IPersistentStoragePtr& a, const IPersistentStoragePtr& b) {
    double x = a->AsNumber()->GetValue(), y = b->AsNumber()->GetValue();
    return x < y ? -1 : x > y ? 1 : 0;
  });
  EXPECT_EQ(numbers->AsJSon(false, true), "[1,1,2,3]");
  // An inconsistent comparison must not corrupt the array.
  numbers->Sort([](const IPersistentStoragePtr&, const IPersistentStoragePtr&) { return -1; });
  EXPECT_EQ(numbers->GetCount(), 4);

  numbers->Clear();
  EXPECT_TRUE(numbers->IsEmpty());
}

TEST(PersistentStorageTree, EnumeratorFollowsTheCurrentCount)
{
  auto array = ParsePersistentStorage("[10,20]")->AsArray();
  auto it = array->GetEnumerator();
  std::vector<double> seen;
  while (it->MoveNext()) {
    seen.push_back(it->GetCurrent()->AsNumber()->GetValue());
    if (seen.size() == 1) array->AddNumber(30);
  }
  EXPECT_EQ(seen, (std::vector<double>{10, 20, 30}));
  EXPECT_FALSE(it->MoveNext());
  EXPECT_THROW(it->GetCurrent(), EPersistentStorageError);
}

TEST(PersistentStorageTree, CreateOnAnyNodeGivesUnrelatedContainers)
{
  auto number = NewPersistentNumber(1);
  auto object = number->CreateObject();
  object->SetNumber("x", 1);
  EXPECT_EQ(number->CreateArray()->GetCount(), 0);
  auto holder = NewPersistentObject();
  IPersistentStoragePtr asStorage = holder;
  asStorage->CreateObject()->SetNull("y");
  EXPECT_TRUE(holder->IsEmpty());
}

}  // namespace
