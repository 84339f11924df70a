#pragma once
// The "Keyboard" connection type: each input key text is a global hot key
// that reports a trigger on "input/<text>" when pressed; writing true (or a
// trigger) to "output/<text>" types that combination into the window that
// has the focus. Both go through the X server named by $DISPLAY; without one
// the start fails with a clear error.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/Keyboard/KeyboardProtocol.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class TX11HotKeyThread;
class TX11KeyOutput;

class TKeyboardConnectionConfigData final
    : public TConnectionConfigDataClass<TKeyboardConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Keyboard";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Keyboard";

  std::vector<std::string> InputKeys;   // key texts as the user wrote them
  std::vector<std::string> OutputKeys;

  // The base rows, then "InputKeys" and "OutputKeys" (each on its own page).
  static const TSettingsTable& SettingsTable();

protected:
  // "input/<text>" (read) and "output/<text>" (write) triggers, in list
  // order; a text that names no key declares nothing.
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TKeyboardConnection final : public TConnectionOf<TKeyboardConnectionConfigData, TBaseParameterConnection> {
public:
  TKeyboardConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TKeyboardConnection() override;

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  void HotKeyPressed(int iIndex);

  std::unique_ptr<TX11HotKeyThread> fHotKeys;
  std::unique_ptr<TX11KeyOutput> fKeyOutput;
  std::map<std::string, TShortCut, std::less<>> fAllowedOutputKeys;  // filled at start, read by the write lane
};
