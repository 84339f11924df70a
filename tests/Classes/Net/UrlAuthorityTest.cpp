// A URL's scheme and authority, read the same way by every part that needs
// its host, port or user info.

#include "Classes/Net/UrlAuthority.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlAuthority, SchemeUserInfoHostAndPort)
{
  const struct {
    const char* URL;
    const char* Scheme;
    const char* UserInfo;  // nullptr: none
    const char* Host;
    const char* HostName;
    const char* Port;      // nullptr: none
  } cases[] = {
      {"http://h", "http", nullptr, "h", "h", nullptr},
      {"HTTPS://Device.Local:8443/api?x=1#top", "HTTPS", nullptr, "Device.Local", "Device.Local", "8443"},
      {"https://user:pw@[::1]:8443/x?y#z", "https", "user:pw", "[::1]", "::1", "8443"},
      {"ws://[2001:db8::7]/api/ws", "ws", nullptr, "[2001:db8::7]", "2001:db8::7", nullptr},
      {"mqtt://u@10.0.0.1:1883", "mqtt", "u", "10.0.0.1", "10.0.0.1", "1883"},
      {"http://u:@h:/", "http", "u:", "h", "h", ""},
      {"http://u%40x:p%3Aw@h", "http", "u%40x:p%3Aw", "h", "h", nullptr},
      // No scheme: the text starts with the authority.
      {"h:8080/x", "", nullptr, "h", "h", "8080"},
      {"user:pw@device", "", "user:pw", "device", "device", nullptr},
      {"[::1]:80", "", nullptr, "[::1]", "::1", "80"},
      {"/usr/bin/tool", "", nullptr, "", "", nullptr},
      {"", "", nullptr, "", "", nullptr},
      // Only the head is read: what follows the authority may be anything.
      {"http://h:1/x/a%20b/c?d#e@f&g=$P?q=p#f", "http", nullptr, "h", "h", "1"},
      {"http://h/a@b", "http", nullptr, "h", "h", nullptr},
      {"http://h?u:p@x", "http", nullptr, "h", "h", nullptr},
      {"http://h#u:p@x", "http", nullptr, "h", "h", nullptr},
      {"h/x://y", "", nullptr, "h", "h", nullptr},
      {"http://$VALUE/x", "http", nullptr, "$VALUE", "$VALUE", nullptr},
      {"http://u:$VALUE@h/", "http", "u:$VALUE", "h", "h", nullptr},
  };
  // SCOPED_TRACE adds the row's URL to every failure raised inside the loop, so a failing row can
  // be found in the output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    const auto url = ParseUrlAuthority(c.URL);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->Scheme, c.Scheme);
    // The row's C string becomes an optional here, so a missing part compares equal only to
    // std::nullopt and never to "".
    EXPECT_EQ(url->UserInfo, c.UserInfo ? std::optional<std::string_view>(c.UserInfo) : std::nullopt);
    EXPECT_EQ(url->Host, c.Host);
    // HostName is Host without the IPv6 brackets: "[::1]" gives the host name "::1". Other hosts
    // are the same in both fields.
    EXPECT_EQ(url->HostName, c.HostName);
    EXPECT_EQ(url->Port, c.Port ? std::optional<std::string_view>(c.Port) : std::nullopt);
  }
}

// The offsets cut the text where the authority and its host begin and end.
TEST(UrlAuthority, OffsetsInTheText)
{
  // Each row gives the three prefixes that the offsets Begin, End and HostBegin must cut from the
  // URL.
  const struct {
    const char* URL;
    const char* BeforeAuthority;
    const char* Authority;
    const char* HostAndPort;
  } cases[] = {
      {"http://u:p@h:1/x", "http://", "u:p@h:1", "h:1"},
      {"https://[::1]?q", "https://", "[::1]", "[::1]"},
      {"u@h/x", "", "u@h", "h"},
      {"http://u@/x", "http://", "u@", ""},
      {"file:///etc/x", "file://", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    const std::string_view text = c.URL;
    const auto url = ParseUrlAuthority(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(text.substr(0, url->Begin), c.BeforeAuthority);
    EXPECT_EQ(text.substr(url->Begin, url->End - url->Begin), c.Authority);
    EXPECT_EQ(text.substr(url->HostBegin, url->End - url->HostBegin), c.HostAndPort);
  }
}

TEST(UrlAuthority, WhatDoesNotParseIsNothing)
{
  // Each of these texts must give no result at all, never a partial one. The cases include a port
  // with letters, a second '@', an unclosed or non-address bracket, a space, a scheme that starts
  // with a digit and a bad percent escape.
  for (const char* url : {"http://h:$VALUE/x", "http://h:8o/", "http://u:p@x@h/", "http://[::1/x", "http://[zz]/",
                          "a b://h", "http://h h/", "1http://h", "http://h%zz/"})
    EXPECT_FALSE(ParseUrlAuthority(url).has_value()) << url;
}

}  // namespace
