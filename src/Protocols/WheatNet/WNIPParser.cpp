/*
 * Parses one line of the WheatNet-IP text protocol in two passes. TokenizeWNIP splits the text
 * into single-character special tokens and strings, always ending with one ttEOF token. Parse then
 * walks those tokens through a small queue: "<", the target, an optional "?" or "|" list of
 * comma-separated key-value pairs, ">" and the end. The lookup methods search the parsed
 * parameters in message order.
 */
#include "Protocols/WheatNet/WNIPParser.h"

#include <cstddef>

namespace {

const char* const cEscapeAtEnd = "Unexpected end of input after escape";
const char* const cSyntaxError = "Syntax error";

// These six characters end a string and form tokens of their own.
bool IsSpecial(char iChar, TWNIPTokenType& oType)
{
  switch (iChar) {
    case '<': oType = ttLessThan; return true;
    case '>': oType = ttGreaterThan; return true;
    case ',': oType = ttComma; return true;
    case ':': oType = ttColon; return true;
    case '?': oType = ttQuestionMark; return true;
    case '|': oType = ttPipe; return true;
    default: return false;
  }
}

// Reads the tokens front to back, each one taken at most once.
class TTokenQueue {
public:
  explicit TTokenQueue(std::vector<TWNIPToken> iTokens) : fTokens(std::move(iTokens)) {}

  // The next token; the final ttEOF stays in place.
  const TWNIPToken& Look() const { return fTokens[fNext]; }
  void Remove()
  {
    if (fNext + 1 < fTokens.size()) ++fNext;
  }
  // Removes the next token, which must be of type iType.
  TWNIPToken Expect(TWNIPTokenType iType)
  {
    if (Look().TokenType != iType) throw EWNIPSyntaxError(cSyntaxError);
    TWNIPToken token = Look();
    Remove();
    return token;
  }

private:
  std::vector<TWNIPToken> fTokens;
  size_t fNext = 0;
};

// "LVL:1" gives Key "LVL", Value "1" and HasValue true; "MODEL" alone gives HasValue false; a
// colon followed by no string raises a syntax error.
TWNIPKeyValue ReadKeyValue(TTokenQueue& ioTokens)
{
  TWNIPKeyValue result;
  result.Key = ioTokens.Expect(ttString).Value;
  if (ioTokens.Look().TokenType == ttColon) {
    ioTokens.Remove();
    result.Value = ioTokens.Expect(ttString).Value;
    result.HasValue = true;
  }
  return result;
}

} // namespace

std::vector<TWNIPToken> TokenizeWNIP(std::string_view iInput)
{
  std::vector<TWNIPToken> tokens;
  size_t pos = 0;
  while (pos < iInput.size()) {
    const char c = iInput[pos];
    TWNIPTokenType special;
    // Blanks are skipped only before a token; inside the loop below a blank is copied, so "A B" is
    // one string and "1 >" yields the string "1 ".
    if (c == ' ') {
      ++pos;
    } else if (IsSpecial(c, special)) {
      tokens.push_back({special, {}});
      ++pos;
    } else {
      std::string text;
      while (pos < iInput.size() && !IsSpecial(iInput[pos], special)) {
        // "/," gives ",", "//" gives "/"; a "/" as the last character raises EWNIPParseError.
        if (iInput[pos] == '/') {
          if (pos + 1 >= iInput.size()) throw EWNIPParseError(cEscapeAtEnd);
          ++pos;
        }
        text += iInput[pos++];
      }
      tokens.push_back({ttString, std::move(text)});
    }
  }
  tokens.push_back({ttEOF, {}});
  return tokens;
}

TWNIPMessage TWNIPMessage::Parse(std::string_view iInput)
{
  TTokenQueue tokens(TokenizeWNIP(iInput));
  TWNIPMessage message;
  tokens.Expect(ttLessThan);
  message.Target = ReadKeyValue(tokens);
  // A message with no list, such as "<SYS>", stays a query with no parameters.
  message.MessageType = mtQuery;
  switch (tokens.Look().TokenType) {
    case ttQuestionMark:
    case ttPipe:
      // "<SLIOEVENT:5|LVL:1>" gives target SLIOEVENT with value 5, mtCommand and the one parameter
      // LVL:1.
      message.MessageType = tokens.Look().TokenType == ttPipe ? mtCommand : mtQuery;
      tokens.Remove();
      message.Parameters.push_back(ReadKeyValue(tokens));
      while (tokens.Look().TokenType == ttComma) {
        tokens.Remove();
        message.Parameters.push_back(ReadKeyValue(tokens));
      }
      break;
    case ttGreaterThan: break;
    default: throw EWNIPSyntaxError(cSyntaxError);
  }
  tokens.Expect(ttGreaterThan);
  // Anything other than blanks after ">" is a syntax error.
  tokens.Expect(ttEOF);
  return message;
}

bool TWNIPMessage::TryGetParameterValue(std::string_view iKey, std::string& oValue) const
{
  for (const TWNIPKeyValue& parameter : Parameters) {
    if (parameter.Key != iKey) continue;
    oValue = parameter.Value;
    // The first match decides even when it has no value; a later duplicate with a value is never
    // reached.
    return parameter.HasValue;
  }
  oValue.clear();
  return false;
}

std::string TWNIPMessage::GetParameterValue(std::string_view iKey, std::string_view iDefault) const
{
  std::string value;
  if (TryGetParameterValue(iKey, value)) return value;
  return std::string(iDefault);
}
