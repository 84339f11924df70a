#pragma once
// The "MidiInput" and "MidiOutput" connection types on the current MIDI
// system (MidiBackend.h).
//
//   MidiInput    every received short message reports its second data byte
//                on "status/data1" (e.g. note-on 90 3C 64 -> "144/60" = 100),
//                each time, also when the value repeats.
//   MidiOutput   a write to "status/data1" sends the message of the status's
//                length (data bytes and value 0..127, status 128..255 but not
//                the SysEx bytes); a write to "sysex" sends the hexadecimal
//                text's bytes through the queue "SysExQueue", one message in
//                flight at a time.
//
// The port is stored by its index and by its name; the name wins when the
// port numbering changed, and a port whose name is gone is not opened.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/MIDI/MidiBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

template <class T>
class TPoolLane;

class TBaseMidiConnectionConfigData : public TBaseParameterConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "MIDI";

  int32_t DeviceIndex = 0;  // position in the system's port list; -1: none chosen
  std::string DeviceName;   // the port's name when it was chosen; empty: by index only

  // The parameter base's rows, then "DeviceIndex" (always written) and
  // "DeviceName" (written when set); a missing key keeps the current value.
  static const TSettingsTable& SettingsTable();

  // The names of the ports of this type's direction.
  virtual std::vector<std::string> PortNames(IMidiSystem& iSystem) const = 0;
};

class TMidiInputConnectionConfigData final
    : public TConnectionConfigDataClass<TMidiInputConnectionConfigData, TBaseMidiConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "MidiInput";
  static constexpr std::string_view ClassDescription = "MIDI Input";

  std::vector<std::string> PortNames(IMidiSystem& iSystem) const override { return iSystem.InputPortNames(); }

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TMidiOutputConnectionConfigData final
    : public TConnectionConfigDataClass<TMidiOutputConnectionConfigData, TBaseMidiConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "MidiOutput";
  static constexpr std::string_view ClassDescription = "MIDI Output";

  std::vector<std::string> PortNames(IMidiSystem& iSystem) const override { return iSystem.OutputPortNames(); }

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TBaseMidiConnection : public TBaseParameterConnection {
public:
  using TConfigDataType = TBaseMidiConnectionConfigData;

protected:
  // Raises EConnectionError "Device is not set" when no port is chosen.
  TBaseMidiConnection(const TConnectionContext& iContext, TBaseMidiConnectionConfigData& iConfigData);

  // The index of the configured port; raises EConnectionError
  // "Error opening device: %s" when it cannot be found.
  unsigned ResolvePort();

  std::shared_ptr<IMidiSystem> fSystem;  // the system current at creation
};

class TMidiInputConnection final : public TConnectionOf<TMidiInputConnectionConfigData, TBaseMidiConnection> {
public:
  using TConnectionOf::TConnectionOf;
  ~TMidiInputConnection() override;

protected:
  void DoStart() override;
  void DoStop() override;

private:
  void MessageReceived(std::span<const uint8_t> iMessage);

  std::unique_ptr<IMidiInputPort> fPort;
};

class TMidiOutputConnection final : public TConnectionOf<TMidiOutputConnectionConfigData, TBaseMidiConnection> {
public:
  TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TMidiOutputConnection() override;

  // SysEx messages waiting at most; a write beyond them fails.
  static constexpr size_t cMaxQueuedSysEx = 256;

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  struct TSysExItem {
    std::vector<uint8_t> Data;
    std::string Text;  // as written, echoed once sent
  };
  void SendSysEx(const TSysExItem& iItem, bool& ioProcessed);
  void SysExDone(uint64_t iToken);

  std::unique_ptr<TPoolLane<TSysExItem>> fSysExQueue;  // "SysExQueue"
  std::mutex fSysExLock;                                 // guards the four below
  bool fSysExPending = false;                            // a SysEx is in flight
  uint64_t fSysExToken = 0;                              // the one in flight
  int64_t fSysExSentAt = 0;                              // tick count of its send
  int64_t fSysExTimeout = 0;                             // ms it may stay in flight
  // Closed after the queue has stopped (DoStop, destructor).
  std::unique_ptr<IMidiOutputPort> fPort;
};
