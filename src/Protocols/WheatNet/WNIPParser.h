#pragma once
// One message of the bracketed text protocol WheatNet-IP devices speak on
// their automation port: "<TARGET[:value][?key[:value],...|key[:value],...]>".
//
//   <SYS?MODEL,VERSION>        a query of two keys at target SYS
//   <SLIOEVENT:5|LVL:1>        a command list with one key-value at SLIOEVENT 5
//
// Pure text in, a message or an exception out: no sockets, no threads.
// Blanks between tokens are skipped, blanks inside and after a string belong to
// it; "/" takes the next character literally ("/," is a comma in a string).

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum TWNIPTokenType { ttString, ttLessThan, ttGreaterThan, ttComma, ttColon, ttQuestionMark, ttPipe, ttEOF };

struct TWNIPToken {
  TWNIPTokenType TokenType = ttEOF;
  std::string Value;  // the text of a string token, empty otherwise
  friend bool operator==(const TWNIPToken&, const TWNIPToken&) = default;
};

// A lexical error: "Unexpected end of input after escape".
class EWNIPParseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A grammar error: "Syntax error".
class EWNIPSyntaxError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TWNIPKeyValue {
  std::string Key;
  bool HasValue = false;  // a ":" and a value followed the key
  std::string Value;      // empty when HasValue is false
  friend bool operator==(const TWNIPKeyValue&, const TWNIPKeyValue&) = default;
};

enum TWNIPMessageType { mtQuery, mtCommand, mtNone };

// The tokens of iInput, ending with one ttEOF token; raises EWNIPParseError.
std::vector<TWNIPToken> TokenizeWNIP(std::string_view iInput);

struct TWNIPMessage {
  TWNIPKeyValue Target;
  // A message without a list is a query; the parser never gives mtNone.
  TWNIPMessageType MessageType = mtNone;
  std::vector<TWNIPKeyValue> Parameters;  // in message order

  // The message of one line; raises EWNIPParseError or EWNIPSyntaxError.
  static TWNIPMessage Parse(std::string_view iInput);

  // The first parameter whose key is exactly iKey (case matters): its value
  // and whether it had one. False with empty text when no parameter has the key.
  bool TryGetParameterValue(std::string_view iKey, std::string& oValue) const;
  // The value TryGetParameterValue finds, or iDefault when it returns false
  // (no such key, or the key came without a value).
  std::string GetParameterValue(std::string_view iKey, std::string_view iDefault) const;
};
