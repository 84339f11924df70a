#pragma once
// The "IOWarrior" connection type: every digital pin of an IOWarrior USB I/O
// board (IOWarriorProtocol.h) as one read-write Boolean parameter
// "pin/<port>/<pin>" (both from 0). Writing true pulls the pin to ground and
// keeps it driven; a driven pin's input changes are not reported. Without a
// path the board's pin interface (interface 0) is opened.

#include "Protocols/HID/BaseHIDConnection.h"
#include "Protocols/HID/IOWarriorProtocol.h"

class TIOWarriorConnectionConfigData final
    : public TConnectionConfigDataClass<TIOWarriorConnectionConfigData, TBaseHIDConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "IOWarrior";
  static constexpr std::string_view ClassDescription = "IOWarrior";

  // From ProductID (IOWarriorPinCount).
  int GetPinCount() const { return IOWarriorPinCount(ProductID); }

  static const TSettingsTable& SettingsTable() { return TBaseHIDConnectionConfigData::SettingsTable(); }

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TIOWarriorConnection final : public TConnectionOf<TIOWarriorConnectionConfigData, TBaseHIDConnection> {
public:
  TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  std::unique_ptr<IHIDDeviceHandle> OpenDeviceHandle() override;
  void DoReportReceived(const THIDBytes& iReport) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  TIOWarriorPins fPins;
};
