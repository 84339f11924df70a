#pragma once
// Where a URL's scheme and authority lie and what the authority holds, read
// by Boost.URL (RFC 3986), for every place that needs a URL's host, port or
// user info and is not a request libcurl makes (what libcurl connects to is
// read by libcurl's own parser: UrlHostOf in IdHTTPEx.h).
//
//   ParseUrlAuthority("https://user:pw@[::1]:8443/x?y")
//     -> Scheme "https", UserInfo "user:pw", Host "[::1]", HostName "::1", Port "8443"
//
// Only the scheme and the authority are read, so a path, query or fragment
// that would not parse (a placeholder, a second "#") does not hide the host.
// A text without "scheme://" is an authority followed by the rest
// ("host:port/path"), as device settings are often written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct TUrlAuthority {
  std::string_view Scheme;               // as written, without "://"; empty when the text names none
  size_t Begin = 0;                      // the authority is [Begin, End) of the text
  size_t End = 0;
  size_t HostBegin = 0;                  // past the user info and its "@"
  std::optional<std::string_view> UserInfo;  // as written, up to the "@"
  std::string_view Host;                 // as written: an IPv6 address in brackets
  std::string HostName;                  // the host without brackets
  std::optional<std::string_view> Port;  // what follows the ":" (empty after a bare ":")
};

// Views into iURL; nothing when the scheme or the authority does not parse
// (a port that is no number, two "@", an open bracket, a blank in the scheme).
std::optional<TUrlAuthority> ParseUrlAuthority(std::string_view iURL);
