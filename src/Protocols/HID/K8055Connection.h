#pragma once
// The "K8055" connection type: the five digital and two analog inputs of a
// Velleman K8055 (VM110) board, polled every PollInterval ms, and its eight
// digital and two analog outputs, through our own board driver
// (K8055Protocol.h).
//
//   digital/in/1..5   (read)   digital/out/1..8, digital/out/all   (write, Boolean)
//   analog/in/1..2    (read)   analog/out/1..2, analog/out/all     (write, 0..255 or Boolean)
//
// A board that stops answering turns the connection's state to not connected
// (logged once), and back when it answers again.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/HID/K8055Protocol.h"

#include <array>
#include <memory>

class TK8055ConnectionConfigData final
    : public TConnectionConfigDataClass<TK8055ConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "K8055";
  static constexpr std::string_view ClassCategory = "USB";
  static constexpr std::string_view ClassDescription = "Velleman K8055/VM110";

  int32_t CardAddress = 0;    // the board's jumper address 0..3
  int32_t PollInterval = 50;  // ms

  // "CardAddress" and "PollInterval" (both always written), the dialog's
  // group "K8055 Settings".
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TK8055Connection final : public TConnectionOf<TK8055ConnectionConfigData, TBaseParameterConnection> {
public:
  using TConnectionOf::TConnectionOf;
  ~TK8055Connection() override;

  // One poll of the inputs (the periodic poll task calls it; tests may too).
  void Poll();

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  std::unique_ptr<TK8055Board> fBoard;
  std::unique_ptr<TPeriodicTask> fPollTimer;  // stops before fBoard goes
  // Poll only (the periodic task's calls never overlap).
  std::array<bool, 5> fLastDigitalIn{};
  int fLastAnalogIn1 = 0;
  int fLastAnalogIn2 = 0;
  bool fPollFailing = false;
};
