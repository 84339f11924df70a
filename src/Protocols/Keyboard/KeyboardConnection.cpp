/*
 * Runs the Keyboard connection. The config data declares one trigger per parsable key text, and
 * DoStart grabs the input keys on a hot-key thread and prepares the key output. Presses come back
 * through HotKeyPressed, and DoSetParameter types the output keys. Hot-key ids are positions in
 * InputKeys, so the thread and the config data must agree on that list while running.
 */
#include "Protocols/Keyboard/KeyboardConnection.h"

#include "Protocols/Keyboard/X11Keyboard.h"

// ---------------------------------------------------------------------------
// TKeyboardConnectionConfigData

const TSettingsTable& TKeyboardConnectionConfigData::SettingsTable()
{
  // Built once on first call: the base rows come first, then each key list on its own page.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("InputKeys", &TKeyboardConnectionConfigData::InputKeys).Page("Input Keys"),
      Setting("OutputKeys", &TKeyboardConnectionConfigData::OutputKeys).Page("Output Keys"),
  });
  return cTable;
}

void TKeyboardConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const auto declare = [&](const std::vector<std::string>& iTexts, std::string_view iPrefix, TParameterAccess iAccess) {
    for (const std::string& text : iTexts) {
      const TShortCut shortCut = KeyTextToShortCut(text);
      // Parameters are named after the text as written and get the caption form of its shortcut.
      // Texts that differ only in key-name case, such as "a" and "A", declare two parameters for
      // one key.
      if (shortCut == 0) continue;
      iAdd(TParameterInfo::Create(std::string(iPrefix) + text, ShortCutToText(shortCut), "",
                                  TParameterValueDefinition::NewTrigger(), iAccess));
    }
  };
  declare(InputKeys, "input/", paRead);
  declare(OutputKeys, "output/", paWrite);
}

// ---------------------------------------------------------------------------
// TKeyboardConnection

TKeyboardConnection::TKeyboardConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
}

TKeyboardConnection::~TKeyboardConnection() = default;

void TKeyboardConnection::DoStart()
{
  TConnectionOf::DoStart();
  const TKeyboardConnectionConfigData& config = ConfigData();

  // The hot-key id is the text's position in the list, unparsable texts counted.
  std::vector<TX11HotKey> hotKeys;
  // Ids are indexes into InputKeys, so HotKeyPressed and the refused ids returned by Grab can
  // index the list directly.
  for (size_t i = 0; i < config.InputKeys.size(); ++i)
    if (const TShortCut shortCut = KeyTextToShortCut(config.InputKeys[i]))
      hotKeys.push_back({static_cast<int>(i), shortCut});
  fHotKeys = std::make_unique<TX11HotKeyThread>(
      "HotKeys " + fConnectionID, [this](int iIndex) { HotKeyPressed(iIndex); },
      [this] { Log(llError, "The connection to the X server was lost; hot keys no longer work"); });
  for (int refused : fHotKeys->Grab(hotKeys))
    LogFmt(llWarning, "Hot key %s cannot be registered (held by another program)", config.InputKeys[refused]);

  for (const std::string& text : config.OutputKeys)
    if (const TShortCut shortCut = KeyTextToShortCut(text)) fAllowedOutputKeys.emplace(text, shortCut);
  // The key output exists only when at least one output text parses; DoSetParameter ignores every
  // write without it.
  if (!fAllowedOutputKeys.empty()) fKeyOutput = std::make_unique<TX11KeyOutput>();

  fHotKeys->Start();
}

void TKeyboardConnection::DoStop()
{
  TConnectionOf::DoStop();
  // fHotKeys is null when the start failed before the thread was created.
  if (fHotKeys) fHotKeys->Stop();
  fHotKeys.reset();
  fKeyOutput.reset();
}

void TKeyboardConnection::HotKeyPressed(int iIndex)
{
  const std::vector<std::string>& inputs = ConfigData().InputKeys;
  if (iIndex < 0 || static_cast<size_t>(iIndex) >= inputs.size()) return;
  UpdateParameter("input/" + inputs[iIndex], TParameterValue::FromTrigger(), false);
}

void TKeyboardConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  constexpr std::string_view cPrefix = "output/";
  // Only writes that convert to true count. A false write, another prefix or a missing key output
  // leaves the write unhandled.
  if (!ioInfo.Parameter.starts_with(cPrefix) || !ioInfo.Value.ToBoolean() || !fKeyOutput) return;
  const auto key = fAllowedOutputKeys.find(std::string_view(ioInfo.Parameter).substr(cPrefix.size()));
  if (key == fAllowedOutputKeys.end()) return;
  // A failed Send is only logged; the write is still handled and echoed.
  if (!fKeyOutput->Send(ShortCutKeyStrokes(key->second)))
    LogFmt(llWarning, "Keys %s cannot be typed on this keyboard", ShortCutToText(key->second));
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
