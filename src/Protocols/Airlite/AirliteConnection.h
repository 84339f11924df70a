#pragma once
// The "Airlite" and "Webstation" connection types: a D&R console through the
// console maker's control library (AirliteAPI.h), which talks to the
// console's controller software over UDP. One connection class serves both
// models; the configuration class gives the ports, faders and button rows.
//
//   button/<id>/press   (read)   a button pressed or released
//   button/<id>/led     (write)  its lamp: an ID of TAirliteLEDStatus
//   channel/N/on, cue   (read, write), channel/N/fader, start (read)
//   status/nonstop      (read, write), status/micon, status/silence (read)
//
// The library is opened when the connection is created; events arrive on the
// library's thread. Stopping unregisters the callback and returns only when
// no event is being handled any more.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/Airlite/AirliteAPI.h"
#include "Protocols/Airlite/AirliteProtocol.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

class TBaseAirliteConnectionConfigData : public TBaseParameterConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "D&R";

  std::string Host = "127.0.0.1";  // host of the controller software
  int32_t SendPort = 0;            // UDP port the library sends to
  int32_t ReceivePort = 0;         // UDP port the library receives on

  virtual int GetFaderCount() const = 0;
  virtual int GetButtonRowCount() const = 0;
  virtual int GetDefaultSendPort() const = 0;
  virtual int GetDefaultReceivePort() const = 0;

  // The parameter base's rows, then "Host", "SendPort" and "ReceivePort"
  // (always written; a missing key takes the model's value).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// The class helper of the two models: a new configuration gets the model's ports.
template <class TSelf>
class TAirliteModelConfigDataClass : public TConnectionConfigDataClass<TSelf, TBaseAirliteConnectionConfigData> {
public:
  TAirliteModelConfigDataClass()
  {
    this->SendPort = TSelf::DefaultSendPort;
    this->ReceivePort = TSelf::DefaultReceivePort;
  }
  int GetFaderCount() const override { return TSelf::FaderCount; }
  int GetButtonRowCount() const override { return TSelf::ButtonRowCount; }
  int GetDefaultSendPort() const override { return TSelf::DefaultSendPort; }
  int GetDefaultReceivePort() const override { return TSelf::DefaultReceivePort; }
};

class TAirliteConnectionConfigData final : public TAirliteModelConfigDataClass<TAirliteConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Airlite";
  static constexpr std::string_view ClassDescription = "Airlite";
  static constexpr int FaderCount = 8;
  static constexpr int ButtonRowCount = 8;
  static constexpr int DefaultSendPort = 19551;
  static constexpr int DefaultReceivePort = 19550;
};

class TWebstationConnectionConfigData final : public TAirliteModelConfigDataClass<TWebstationConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Webstation";
  static constexpr std::string_view ClassDescription = "Webstation";
  static constexpr int FaderCount = 6;
  static constexpr int ButtonRowCount = 6;
  static constexpr int DefaultSendPort = 18153;
  static constexpr int DefaultReceivePort = 18152;
};

class TAirliteConnection final : public TConnectionOf<TBaseAirliteConnectionConfigData, TBaseParameterConnection> {
public:
  // Loads the library ("Error loading airlite.dll"), opens the link
  // ("airlite_open() error, connection failed") and registers for events.
  TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TAirliteConnection() override;

  // One event (the library's thread).
  void HandleEvent(int32_t iCode, const void* iData);

protected:
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // Unregisters, waits for a callback in progress, closes. Idempotent.
  void CloseLibrary() noexcept;
  static void EventCallback(const airlite_event* iEvent, void* iUserData) noexcept;

  const int fFaderCount;
  const int fButtonRowCount;
  const TAirliteAPI* fAPI = nullptr;
  airlite_handle fAirliteHandle = nullptr;

  // Held while an event is handled; fTakingEvents is cleared under it when
  // the library is closed, so no event is handled afterwards.
  std::mutex fEventLock;
  bool fTakingEvents = false;

  // Touched by the events only (one at a time, under fEventLock).
  uint16_t fLastSwitchStates = 0;
  std::array<TAirliteModuleStates, cAirliteModuleKindCount> fLastModuleStates{};
};
