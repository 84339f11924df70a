/*
 * Tests the enum-table helpers. Each sample enum gets an EnumTableOf overload that returns a
 * MakeEnumTable table of a prefix and one entry per value, and TEnum<E> and TEnumSet<E> read that
 * table for single values and for sets. Static assertions show which tables EnumTableIsValid
 * refuses at compile time. The tests check that ID, caption and description fall back to the key,
 * and that single-value lookups are case-sensitive and throw EEnumError with fixed messages. They
 * also check that set conversions to strings, IDs, std::any and JSON arrays keep table order, skip
 * unknown texts and round-trip every subset of the four values.
 */
#include "Classes/Values/EnumHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum TLogLevelSample { llInfo, llWarning, llError, llDebug };

// Only llInfo has a caption of its own, so every other caption, and every ID and description,
// falls back to the key.
constexpr auto EnumTableOf(TLogLevelSample)
{
  return MakeEnumTable<TLogLevelSample>("ll", {
    {.Value = llInfo, .Key = "Info", .Caption = "Information"},
    {.Value = llWarning, .Key = "Warning"},
    {.Value = llError, .Key = "Error"},
    {.Value = llDebug, .Key = "Debug"},
  });
}

// No prefix and no texts beyond the keys: every text is the full identifier.
enum class TBare { First, Second };

constexpr auto EnumTableOf(TBare)
{
  return MakeEnumTable<TBare>("", {
    {.Value = TBare::First, .Key = "First"},
    {.Value = TBare::Second, .Key = "Second"},
  });
}

// Ordinals that do not start at zero, and IDs given for only the first two values.
enum TShifted : int { shAlpha = 3, shBeta, shGamma };

// shAlpha has an ID and a description, shBeta only an ID, and shGamma neither, so shGamma is the
// only one whose ID equals its key.
constexpr auto EnumTableOf(TShifted)
{
  return MakeEnumTable<TShifted>("sh", {
    {.Value = shAlpha, .Key = "Alpha", .ID = "a", .Description = "First letter"},
    {.Value = shBeta, .Key = "Beta", .ID = "b"},
    {.Value = shGamma, .Key = "Gamma"},
  });
}

struct THolder {
  enum TNested { nOne, nTwo };
  // A friend defined inside the class is found only by argument-dependent lookup, which is how
  // TEnum<THolder::TNested> reaches this table.
  friend constexpr auto EnumTableOf(TNested)
  {
    return MakeEnumTable<TNested>("n", {{.Value = nOne, .Key = "One"}, {.Value = nTwo, .Key = "Two"}});
  }
};

using TLevelSet = TEnumSet<TLogLevelSample>;

// Broken tables are refused at compile time.
enum TBroken { brA, brB, brC };
// Entries are given positionally as value, key and optional ID; this one is in ordinal order with
// distinct, non-empty keys, so it passes.
static_assert(EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brB, "B"}, {brC, "C"}})));
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brB, "A"}, {brC, "C"}})),
              "duplicate key");
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A", "x"}, {brB, "B", "x"}, {brC, "C"}})),
              "duplicate ID");
// brA's ID defaults to its key "A", so brB's explicit ID "A" duplicates it, though no ID is
// written twice.
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brB, "B", "A"}, {brC, "C"}})),
              "an ID defaulting to the key collides with another ID");
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brC, "C"}, {brB, "B"}})),
              "out of ordinal order");
// brB is left out, so ordinals 0 and 2 are not contiguous.
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brC, "C"}})), "gap");
static_assert(!EnumTableIsValid(MakeEnumTable<TBroken>("br", {{brA, "A"}, {brB, ""}, {brC, "C"}})),
              "empty key");

TEST(EnumHelpers, TextsDefaultToTheKey)
{
  using E = TEnum<TLogLevelSample>;
  EXPECT_EQ(E::GetPrefix(), "ll");
  EXPECT_EQ(E::GetKeys(), (std::vector<std::string>{"Info", "Warning", "Error", "Debug"}));
  EXPECT_EQ(E::GetIDs(), (std::vector<std::string>{"Info", "Warning", "Error", "Debug"}));
  EXPECT_EQ(E::GetCaptions(), (std::vector<std::string>{"Information", "Warning", "Error", "Debug"}));
  EXPECT_EQ(E::GetDescriptions(), E::GetKeys());
  EXPECT_EQ(E::ToCaption(llInfo), "Information");
  // Every ID, the last included, is followed by CR LF.
  EXPECT_EQ(E::GetIDPickList(), "Info\r\nWarning\r\nError\r\nDebug\r\n");

  using B = TEnum<TBare>;
  EXPECT_EQ(B::GetPrefix(), "");
  EXPECT_EQ(B::ToKey(TBare::Second), "Second");
  EXPECT_EQ(B::ToID(TBare::Second), "Second");
  EXPECT_EQ(B::ToCaption(TBare::Second), "Second");
  EXPECT_EQ(B::ToDescription(TBare::Second), "Second");

  using S = TEnum<TShifted>;
  EXPECT_EQ(S::GetIDs(), (std::vector<std::string>{"a", "b", "Gamma"}));
  EXPECT_EQ(S::ToDescription(shAlpha), "First letter");
  EXPECT_EQ(S::ToDescription(shBeta), "Beta");
  // MinValue and MaxValue are the ordinals of shAlpha (3) and shGamma (5), not table indices.
  EXPECT_EQ(S::GetAttributeInfo().MinValue, 3);
  EXPECT_EQ(S::GetAttributeInfo().MaxValue, 5);
  EXPECT_EQ(S::GetAttributeInfo().ItemInfo.size(), 3u);

  EXPECT_EQ(TEnum<THolder::TNested>::ToKey(THolder::nTwo), "Two");
}

TEST(EnumHelpers, LookupsAreExactAndErrorsNamed)
{
  using E = TEnum<TLogLevelSample>;
  EXPECT_EQ(E::FromKey("Error"), llError);
  EXPECT_EQ(E::FromID("Debug"), llDebug);
  // "error" matches no key because lookups are case-sensitive, so the default is returned.
  EXPECT_EQ(E::FromKeyDef("error", llWarning), llWarning);
  EXPECT_EQ(E::FromIDDef("", llInfo), llInfo);
  TLogLevelSample v = llInfo;
  EXPECT_FALSE(E::TryFromKey("Information", v)); // a caption is no key
  // A failed TryFromKey leaves the output variable as it was.
  EXPECT_EQ(v, llInfo);

  // Runs f and requires an EEnumError whose what() equals message; a normal return is a failure,
  // and an exception of another type escapes to gtest.
  auto expectError = [](auto&& f, const char* message) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << message;
    } catch (const EEnumError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  expectError([] { TEnum<TLogLevelSample>::FromKey("error"); }, "Invalid Key");
  expectError([] { TEnum<TShifted>::FromID("Alpha"); }, "Invalid ID"); // has an ID of its own
  expectError([] { TEnum<TShifted>::FromOrd(6); }, "Value out of bounds");
  // Both 6 and 2 lie outside the ordinal range 3 to 5.
  expectError([] { TEnum<TShifted>::FromOrd(2); }, "Value out of bounds");
  expectError([] { TEnum<TShifted>::ToKey(static_cast<TShifted>(9)); }, "Value out of bounds");

  EXPECT_EQ(TEnum<TShifted>::FromOrd(5), shGamma);
  EXPECT_EQ(TEnum<TShifted>::ToOrd(shBeta), 4);
  // The index is the position in the table: ordinal 4 less the minimum 3 gives 1.
  EXPECT_EQ(TEnum<TShifted>::IndexOf(shBeta), 1u);
  EXPECT_EQ(TEnum<TShifted>::FromID("b"), shBeta);
  EXPECT_EQ(TEnum<TShifted>::FromKey("Beta"), shBeta);
}

TEST(EnumHelpers, SetTexts)
{
  // An empty set prints "-" and a full one "All"; any other set prints keys, not captions, joined
  // by commas.
  EXPECT_EQ(TLevelSet::ToString(TLevelSet::NoValues()), "-");
  EXPECT_EQ(TLevelSet::ToString(TLevelSet::AllValues()), "All");
  EXPECT_EQ(TLevelSet::ToString({llInfo, llError}), "Info,Error");
  // Four values fill the low four bits.
  EXPECT_EQ(TLevelSet::AllValues().Mask(), 0x0Fu);

  EXPECT_EQ(TLevelSet::CaptionsToStrings(),
            (std::vector<std::string>{"Information", "Warning", "Error", "Debug"}));
  // The result follows table order, not the order of the filter set, so Warning comes before
  // Debug.
  EXPECT_EQ(TLevelSet::CaptionsToStringsFiltered({llDebug, llWarning}),
            (std::vector<std::string>{"Warning", "Debug"}));

  EXPECT_EQ(TLevelSet::ToIDs({llDebug, llInfo}), (std::vector<std::string>{"Info", "Debug"}));
  // Only values in both the set and the filter remain, here llInfo alone.
  EXPECT_EQ(TLevelSet::ToIDsFiltered({llDebug, llInfo}, {llInfo, llError}), (std::vector<std::string>{"Info"}));

  const std::any holder = TLevelSet::ToValue({llWarning});
  EXPECT_EQ(TLevelSet::FromValue(holder), TLevelSet({llWarning}));
  // A holder of another type throws std::bad_any_cast instead of yielding an empty set.
  EXPECT_THROW(TLevelSet::FromValue(std::any(42)), std::bad_any_cast);
}

TEST(EnumHelpers, SetFromIDsIgnoresCaseAndUnknownTexts)
{
  // "ERROR" matches llError's ID regardless of case; the number, the caption and the empty text
  // match no ID and are dropped without error.
  const std::vector<std::string> ids{"ERROR", "42", "Information", ""};
  EXPECT_EQ(TLevelSet::FromIDs(ids), TLevelSet({llError}));
  // "info" names llInfo, but the filter admits only llDebug.
  EXPECT_EQ(TLevelSet::FromIDsFiltered(std::vector<std::string>{"info", "debug"}, {llDebug}), TLevelSet({llDebug}));

  // A set survives the trip through its IDs.
  for (uint32_t mask = 0; mask < 16; ++mask) {
    // The 16 masks cover every subset of the four values.
    const auto set = TLevelSet::FromMask(mask);
    EXPECT_EQ(TLevelSet::FromIDs(TLevelSet::ToIDs(set)), set) << mask;
  }
}

TEST(EnumHelpers, SetsAsJsonArrays)
{
  // Elements come out in table order, whatever order the set was written in.
  EXPECT_EQ(TLevelSet::ToPersistentArray({llDebug, llInfo})->AsJSon(false, false), R"(["Info","Debug"])");
  EXPECT_EQ(TLevelSet::ToPersistentArray(TLevelSet::NoValues())->AsJSon(false, false), "[]");
  EXPECT_EQ(TLevelSet::ToPersistentArrayFiltered({llDebug, llInfo, llError}, {llError, llDebug})->AsJSon(false, false),
            R"(["Error","Debug"])");

  // An ID in another letter case, a number and a text that is no ID.
  const IPersistentArrayPtr read = ParsePersistentStorage(R"(["WARNING", 2, "Information", null, ["Info"]])")->AsArray();
  // Only "WARNING" counts; the number 2, the caption, null and the nested array are skipped.
  EXPECT_EQ(TLevelSet::FromPersistentArray(read), TLevelSet({llWarning}));
  EXPECT_EQ(TLevelSet::FromPersistentArrayFiltered(ParsePersistentStorage(R"(["info","debug"])")->AsArray(), {llDebug}),
            TLevelSet({llDebug}));
  // A null array reads as the empty set.
  EXPECT_EQ(TLevelSet::FromPersistentArray(nullptr), TLevelSet::NoValues());
  for (uint32_t mask = 0; mask < 16; ++mask) {
    const auto set = TLevelSet::FromMask(mask);
    EXPECT_EQ(TLevelSet::FromPersistentArray(TLevelSet::ToPersistentArray(set)), set) << mask;
  }
}

TEST(EnumHelpers, ValueDefinitionOffersTheIDs)
{
  const TParameterValueDefinition definition = TEnum<TShifted>::ToParameteterValueDefinition();
  EXPECT_EQ(definition.ValueType, pvtString);
  // The pick list holds IDs, so shAlpha and shBeta appear as a and b while shGamma falls back to
  // its key.
  EXPECT_EQ(definition.StringPickList, "a\r\nb\r\nGamma\r\n");
}

} // namespace
