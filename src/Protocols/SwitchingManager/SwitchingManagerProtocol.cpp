/*
 * Builds the bodies and paths of Switching Manager requests and reads their replies, working only
 * on persistent-storage trees and strings. Readers of single objects fall back to empty objects
 * through ObjectOrEmpty, so a missing or wrongly typed field yields an empty string or false.
 * Readers of lists throw std::runtime_error through RequireArray when the reply is not an array.
 * ParseSwitchingManagerWriteValue turns a parameter value into extender IDs and channels.
 */
#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/NumberText.h"
#include "Classes/Text/PercentEncoding.h"
#include "Classes/Text/md5.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// The pieces between any of iSeparators, empty ones dropped.
std::vector<std::string> SplitDroppingEmpty(std::string_view iText, std::string_view iSeparators)
{
  // The loop runs while start <= size so the last piece is kept. Example: "a,,b " with ", " gives
  // "a" (0..1), skips the empty piece at 2, gives "b" (3..4), and the empty tail at 5 adds
  // nothing. Empty text gives an empty vector.
  std::vector<std::string> result;
  size_t start = 0;
  while (start <= iText.size()) {
    size_t end = iText.find_first_of(iSeparators, start);
    if (end == std::string_view::npos) end = iText.size();
    if (end > start) result.emplace_back(iText.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

IPersistentArrayPtr StringArray(const std::vector<std::string>& iItems)
{
  IPersistentArrayPtr array = NewPersistentArray();
  for (const std::string& item : iItems) array->AddString(item);
  return array;
}

IPersistentArrayPtr RequireArray(const IPersistentStoragePtr& iReply)
{
  if (!iReply || iReply->GetType() != ptArray) throw std::runtime_error("Unexpected reply: not a list");
  return iReply->AsArray();
}

// Gives a fresh empty object for null or non-object values, so callers can chain lookups without
// checks.
IPersistentObjectPtr ObjectOrEmpty(const IPersistentStoragePtr& iValue)
{
  if (iValue && iValue->GetType() == ptObject) return iValue->AsObject();
  return NewPersistentObject();
}

}  // namespace

std::string SwitchingManagerPasswordDigest(std::string_view iPassword)
{
  // Lower-cased whatever case Md5DigestToHex writes, so the digest is always lower-case hex.
  std::string hex = Md5DigestToHex(Md5OfAnsiString(iPassword));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

IPersistentObjectPtr SwitchingManagerAuthenticateBody(std::string_view iUser, std::string_view iPassword)
{
  IPersistentObjectPtr body = NewPersistentObject();
  body->SetString("username", std::string(iUser));
  body->SetString("password", SwitchingManagerPasswordDigest(iPassword));
  return body;
}

IPersistentObjectPtr SwitchingManagerConnectBody(std::string_view iSourceID,
                                                 const std::vector<std::string>& iDestinationIDs,
                                                 const std::vector<std::string>& iChannels)
{
  IPersistentObjectPtr body = NewPersistentObject();
  body->SetString("sourceId", std::string(iSourceID));
  body->SetArray("destinationIds", StringArray(iDestinationIDs));
  body->SetArray("channels", StringArray(iChannels));
  return body;
}

std::string SwitchingManagerExtenderInfoPath(std::string_view iID)
{
  return "/Extenders/getExtenderInfo?id=" + URLEncode(iID);
}

std::string SwitchingManagerApplyScenarioPath(std::string_view iID)
{
  return "/Scenario/applyScenario?id=" + URLEncode(iID);
}

// Text that does not parse is wrapped as a string node instead of failing. For example, a plain
// "Unauthorized" body becomes a string, which SwitchingManagerToken then reads as no token.
IPersistentStoragePtr ParseSwitchingManagerReply(std::string_view iText)
{
  try {
    return ParsePersistentStorage(iText);
  } catch (const EPersistentStorageError&) {
    return NewPersistentString(std::string(iText));
  }
}

std::string SwitchingManagerToken(const IPersistentStoragePtr& iReply)
{
  return ObjectOrEmpty(iReply)->FindString("token", "");
}

std::vector<std::string> SwitchingManagerIDList(const IPersistentStoragePtr& iReply)
{
  const IPersistentArrayPtr array = RequireArray(iReply);
  std::vector<std::string> result;
  for (int i = 0; i < array->GetCount(); ++i) {
    const IPersistentStoragePtr item = array->GetItem(i);
    // Strings are taken as they are and numbers are written back as text by
    // FormatPersistentNumber. Other item types are skipped, so the result may be shorter than the
    // array.
    if (item->GetType() == ptString)
      result.push_back(item->AsString()->GetValue());
    else if (item->GetType() == ptNumber)
      result.push_back(FormatPersistentNumber(item->AsNumber()->GetValue()));
  }
  return result;
}

TSwitchingManagerExtenderInfo SwitchingManagerExtenderFromInfo(const IPersistentStoragePtr& iInfo)
{
  const IPersistentObjectPtr info = ObjectOrEmpty(iInfo);
  TSwitchingManagerExtenderInfo result;
  result.ID = info->FindString("DeviceId", "");
  result.Name = info->FindObjectOrEmpty("Settings")->FindString("Name", "");
  result.IsRemote = info->FindObjectOrEmpty("Info")->FindBoolean("IsRemote", false);
  return result;
}

TSwitchingManagerScenarioInfoArray SwitchingManagerScenariosFromReply(const IPersistentStoragePtr& iReply)
{
  const IPersistentArrayPtr array = RequireArray(iReply);
  TSwitchingManagerScenarioInfoArray result;
  for (int i = 0; i < array->GetCount(); ++i) {
    // Unlike SwitchingManagerIDList, every item gives an entry: a non-object item becomes a
    // scenario with empty ID and name.
    const IPersistentObjectPtr scenario = ObjectOrEmpty(array->GetItem(i));
    result.push_back({scenario->FindString("id", ""), scenario->FindString("name", "")});
  }
  return result;
}

std::optional<TSwitchingManagerWriteValue> ParseSwitchingManagerWriteValue(std::string_view iText,
                                                                           std::string_view iDefaultChannels)
{
  // Example: "3, 5 ;video usb" splits at its only ";" into IDs "3","5" and channels "video","usb".
  // "3;" and "3" take the default channels, and "3;a;b" gives nothing. Empty text gives no IDs and
  // the default channels; having no IDs is not rejected here.
  const std::string_view text = TrimBlanks(iText);
  std::string_view ids, channels;
  if (!text.empty()) {
    const size_t first = text.find(';');
    if (first == std::string_view::npos) {
      ids = text;
    } else {
      // A second ";" makes the value unreadable rather than folding the rest into the channels.
      if (text.find(';', first + 1) != std::string_view::npos) return std::nullopt;
      ids = text.substr(0, first);
      channels = text.substr(first + 1);
    }
  }
  TSwitchingManagerWriteValue result;
  result.IDs = SplitDroppingEmpty(ids, ", ");
  result.Channels = SplitDroppingEmpty(TrimBlanks(channels), " ,");
  // Channel text of separators alone names no channel either: a switch
  // without channels would do nothing.
  if (result.Channels.empty()) result.Channels = SplitDroppingEmpty(iDefaultChannels, " ,");
  return result;
}
