#include "Classes/Text/Regex.h"

#include <gtest/gtest.h>

#include <pcre2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Regex, FirstMatchAndGroups)
{
  const TRegexMatch m = RegexMatch("fader/12/on fader/3/on", R"(fader/(\d+)/(on|level))");
  ASSERT_TRUE(m.Success);
  EXPECT_EQ(m.Value, "fader/12/on");
  EXPECT_EQ(m.Index, 0u);
  EXPECT_EQ(m.Groups, (std::vector<std::string>{"fader/12/on", "12", "on"}));

  const TRegexMatch later = RegexMatch("xx abc", "b");
  ASSERT_TRUE(later.Success);
  EXPECT_EQ(later.Index, 4u);

  EXPECT_FALSE(RegexMatch("fader/x/on", R"(^fader/(\d+)/on$)").Success);

  std::vector<std::string> groups = {"stale"};
  EXPECT_TRUE(RegexMatchGroups("key=value", "^(\\w+)=(\\w*)(;.*)?$", groups));
  // The optional group that took no part reads as empty.
  EXPECT_EQ(groups, (std::vector<std::string>{"key=value", "key", "value", ""}));
  EXPECT_FALSE(RegexMatchGroups("key", "^(\\w+)=(\\w*)$", groups));
  EXPECT_TRUE(groups.empty());
}

TEST(Regex, Utf8Subjects)
{
  // "." takes a whole character, and invalid bytes do not stop the search.
  EXPECT_EQ(RegexMatch("\xC3\xA4x", "^.x$").Value, "\xC3\xA4x");
  EXPECT_EQ(RegexMatch("\xFF\xFE" "abc", "b.").Value, "bc");
  EXPECT_FALSE(RegexMatch("\xFF", "^.$").Success);
  // \d is ASCII only.
  EXPECT_FALSE(RegexMatch("\xD9\xA9", "\\d").Success);
}

TEST(Regex, BadPatternRaisesWithReason)
{
  try {
    RegexMatch("x", "(unclosed");
    FAIL() << "no error";
  } catch (const ERegexError& e) {
    EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
  }
  // A failed pattern is not cached: it fails again.
  EXPECT_THROW(CachedRegex("(unclosed"), ERegexError);
}

TEST(Regex, RunawayBacktrackingEndsAsNoMatch)
{
  const std::string subject = std::string(40, 'a') + "!";
  EXPECT_FALSE(TRegex("^(a+)+$").IsMatch(subject));
  EXPECT_FALSE(RegexMatch(subject, "^(a|a)+$").Success);
}

TEST(Regex, CacheSharesCompiledPatterns)
{
  const auto a = CachedRegex("^x(\\d)$");
  EXPECT_EQ(a, CachedRegex("^x(\\d)$"));
  EXPECT_NE(a, CachedRegex("^x(\\d)$", PCRE2_CASELESS)); // options are part of the key
  EXPECT_EQ(a->GroupCount(), 1u);
  EXPECT_TRUE(CachedRegex("^X$", PCRE2_CASELESS)->IsMatch("x"));
  EXPECT_FALSE(CachedRegex("^X$")->IsMatch("x"));
  EXPECT_EQ(a->Match("x7", 1).Success, false); // from byte 1 on, "^" cannot match
  EXPECT_FALSE(a->Match("x7", 99).Success);
}

TEST(Regex, ThreadsShareCacheAndPatterns)
{
  // Many threads compile and match overlapping patterns at once; under the
  // thread sanitizer this shows any unguarded access.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 300; ++i) {
        const std::string number = std::to_string((i * 7 + t) % 50);
        const auto regex = CachedRegex("^item/(" + number + ")/value$");
        const TRegexMatch m = regex->Match("item/" + number + "/value");
        if (!m.Success || m.Groups.at(1) != number)
          ++wrong;
        if (regex->IsMatch("item/x/value"))
          ++wrong;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
