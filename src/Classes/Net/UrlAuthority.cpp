#include "Classes/Net/UrlAuthority.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

std::optional<TUrlAuthority> ParseUrlAuthority(std::string_view iURL)
{
  // Neither the scheme nor the authority holds a "?" or "#"; the authority
  // ends at the path's "/". Boost.URL reads what lies before.
  const std::string_view head = iURL.substr(0, iURL.find_first_of("?#"));
  const size_t colon = head.find(':');
  const bool hasScheme = colon != std::string_view::npos && colon < head.find('/') && head.substr(colon).starts_with("://");
  const size_t begin = hasScheme ? colon + 3 : 0;
  const size_t end = std::min(head.size(), head.find('/', begin));
  // With a scheme, the text's own head is a URL; without, "//" before the
  // authority makes it a network-path reference.
  const std::string withSlashes = hasScheme ? std::string() : "//" + std::string(head.substr(0, end));
  const std::string_view text = hasScheme ? iURL.substr(0, end) : std::string_view(withSlashes);
  const auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_authority() || parsed->has_scheme() != hasScheme) return std::nullopt;
  const boost::urls::url_view url = *parsed;
  // The whole authority, not a part of it that parses ("h:" of "h:$VALUE").
  if (url.encoded_authority().size() != end - begin) return std::nullopt;
  // Offsets in the text read, then in iURL.
  const size_t shift = hasScheme ? 0 : 2;
  const auto at = [&](std::string_view iPart) { return static_cast<size_t>(iPart.data() - text.data()) - shift; };

  TUrlAuthority result;
  if (hasScheme) result.Scheme = iURL.substr(0, colon);
  result.Begin = begin;
  result.End = end;
  const std::string_view host = url.encoded_host_and_port();
  result.HostBegin = host.empty() ? end : at(host);
  if (url.has_userinfo()) result.UserInfo = iURL.substr(begin, result.HostBegin - 1 - begin);
  const std::string_view hostAsWritten = url.encoded_host();
  result.Host = iURL.substr(result.HostBegin, hostAsWritten.size());
  result.HostName = std::string(url.encoded_host_address());
  if (url.has_port()) result.Port = iURL.substr(end - url.port().size(), url.port().size());
  return result;
}
