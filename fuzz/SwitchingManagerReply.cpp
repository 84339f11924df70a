// Reads arbitrary bytes as a Switching Manager reply and as a value written to
// an extender parameter. A reply always parses (JSON, else a string holding
// the text); its token, ID list, extender info and scenarios are read without
// a crash, failing only with std::runtime_error for a reply of the wrong
// shape. A value gives IDs and channels that are non-empty and free of their
// separators, or nothing when it holds more than one ";".
#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void Check(bool iCondition)
{
  if (!iCondition) std::abort();
}

void CheckPieces(const std::vector<std::string>& iPieces)
{
  for (const std::string& piece : iPieces) Check(!piece.empty() && piece.find_first_of(", ;") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IPersistentStoragePtr reply = ParseSwitchingManagerReply(text);
  Check(reply != nullptr);
  (void)reply->AsJSon(false, false);
  (void)SwitchingManagerToken(reply);
  (void)SwitchingManagerExtenderFromInfo(reply);
  try {
    (void)SwitchingManagerIDList(reply);
  } catch (const std::runtime_error&) {
    Check(reply->GetType() != ptArray);
  }
  try {
    (void)SwitchingManagerScenariosFromReply(reply);
  } catch (const std::runtime_error&) {
    Check(reply->GetType() != ptArray);
  }
  if (reply->GetType() == ptArray) {
    const IPersistentArrayPtr items = reply->AsArray();
    for (int i = 0; i < items->GetCount(); ++i) (void)SwitchingManagerExtenderFromInfo(items->GetItem(i));
  }

  const auto value = ParseSwitchingManagerWriteValue(text, cSwitchingManagerDefaultChannels);
  if (value) {
    CheckPieces(value->IDs);
    CheckPieces(value->Channels);
    Check(!value->Channels.empty());  // blank channels give the defaults
  } else {
    Check(std::count(text.begin(), text.end(), ';') >= 2);
  }
  return 0;
}
