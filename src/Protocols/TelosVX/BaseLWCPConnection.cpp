/*
 * Gives the LWCP connections their line framing and turns lines into messages in both directions.
 * SendMessage formats a line with LWCPMessageLine and sends it as one frame. Each received frame
 * is split by a regular expression into command, object and property text; that text is parsed
 * into a TLWCPPropertyList, and the result goes to HandleMessage.
 */
#include "Protocols/TelosVX/BaseLWCPConnection.h"

#include "Classes/Text/Regex.h"

#include <fmt/printf.h>

namespace {

// Lines end at LF (a CR before it is dropped); written lines end with CR LF.
std::unique_ptr<IFraming> NewLWCPFraming()
{
  TLineFramingOptions options;
  options.Terminator = TLineTerminator::ltLF;
  options.Charset = TLineCharset::lcUTF8;
  return std::make_unique<TLineFraming>(options);
}

// The properties as the debug log shows them: secrets masked.
TLWCPPropertyList MaskedForLog(const TLWCPPropertyList& iProperties)
{
  // Works on a copy, so the line actually sent keeps the password; the mask is a name value, so it
  // is written without quotes.
  TLWCPPropertyList masked = iProperties;
  for (TLWCPProperty& property : masked.Items)
    if (property.Key == "password") property.Value = TLWCPValue::NewName("***");
  return masked;
}

} // namespace

std::string LWCPMessageLine(std::string_view iCommand, std::string_view iObject, const TLWCPPropertyList& iProperties)
{
  // Without properties, the line has no trailing blank.
  if (iProperties.Items.empty()) return fmt::sprintf("%s %s", iCommand, iObject);
  return fmt::sprintf("%s %s %s", iCommand, iObject, iProperties.Serialize());
}

TBaseLWCPConnection::TBaseLWCPConnection(const TConnectionContext& iContext,
                                         TBaseLWCPConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData), fBaseLWCPConfigData(iConfigData)
{
  SetFraming(NewLWCPFraming());
}

void TBaseLWCPConnection::SendMessage(std::string_view iCommand, std::string_view iObject,
                                      const TLWCPPropertyList& iProperties)
{
  const std::string line = LWCPMessageLine(iCommand, iObject, iProperties);
  // With debug logging on, the line is formatted a second time from the masked copy.
  if (IsDebugLog()) LogDebugFmt("send: %s", LWCPMessageLine(iCommand, iObject, MaskedForLog(iProperties)));
  SendFrame(line);
}

void TBaseLWCPConnection::ClientFrameReceived(const std::string& iLine)
{
  // Empty lines are skipped before any logging.
  if (iLine.empty()) return;
  LogDebugFmt("receive: %s", iLine);
  // Compiled once. Group 1 is the command, group 2 the object, and group 4 whatever follows the
  // blanks after the object; group 4 may be empty, which parses to an empty list.
  static const TRegex cMessage("^(\\S+)\\s+(\\S+)(\\s+(.*))$");
  const TRegexMatch match = cMessage.Match(iLine);
  if (!match.Success) {
    LogBurst(fPeerErrorBurst, llDebug, fmt::sprintf("Unexpected input: %s", iLine));
    return;
  }
  TLWCPPropertyList properties;
  try {
    properties = TLWCPPropertyList::Parse(match.Groups[4]);
  } catch (const ELWCPError& e) {
    LogBurst(fPeerErrorBurst, llDebug, fmt::sprintf("Parse error: %s", e.what()));
    return;
  }
  HandleMessage(match.Groups[1], match.Groups[2], properties);
}
