// Parses arbitrary bytes as an HTTP request the way the REST API server reads
// one: the request line and headers (with the server's limits), the target's
// path and query, an URL-encoded form body, the "Authorization" header and a
// WebSocket write object in the body.
#include "Protocols/RESTAPI/RESTAPIServer.h"

#include "FuzzInput.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <cstdint>
#include <cstdlib>

namespace http = boost::beast::http;

namespace {

// The text is copied first, as the server holds it: Boost.URL 1.81's
// parse_query reads up to a NUL byte past the view it is given (strlen), so it
// must only ever see NUL-terminated text.
void DecodeFields(const std::string& iEncoded)
{
  auto parsed = boost::urls::parse_query(iEncoded);
  if (!parsed) return;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  for (auto param : *parsed) {
    if (!param.has_value) continue;
    (void)param.key.decode(options);
    (void)param.value.decode(options);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text = fuzzinput::Text(data, size);

  // The "Authorization" header alone, against every kind of login.
  TRESTAPISettings settings;
  settings.AuthUser = "admin";
  settings.AuthPassword = "secret:1";
  (void)RESTAPIAuthorize(settings, text);
  settings.AuthToken = "token";
  (void)RESTAPIAuthorize(settings, text);

  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  (void)used;
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  const auto& request = parser.get();
  if (auto url = boost::urls::parse_origin_form(request.target())) {
    (void)url->path();
    if (url->has_query()) DecodeFields(std::string(url->encoded_query()));
  }
  (void)RESTAPIAuthorize(settings, request[http::field::authorization]);
  DecodeFields(request.body());  // a std::string
  std::string connection, parameter;
  TParameterValue value;
  if (ParseWebSocketWrite(request.body(), connection, parameter, value)) {
    fuzzinput::RequireRepaired(connection);
    fuzzinput::RequireRepaired(parameter);
  }
  return 0;
}
