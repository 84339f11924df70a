#pragma once
// The "StreamDeckHID" connection type: an Elgato Stream Deck as a panel of
// parameters. Every key reports whether it is held and each press, shows its
// number on a background that follows its state (off, on, hot, set by rules),
// and the display brightness can be written.
//
//   brightness          (write)  0..100; a text that is no number changes nothing
//   key/N/down          (read)   Boolean
//   key/N/press         (read)   trigger (reported as true)
//   key/N/state/off|on|hot (write) true sets the state, false sets "off"
//
// The keys are drawn at the start on a worker thread ("StreamDeckDraw <ID>")
// and again on every state write; the device is reset when the connection stops.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Work/SimpleThread.h"
#include "Protocols/HID/BaseHIDConnection.h"
#include "Protocols/StreamDeck/StreamDeckHIDDevice.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

enum TKeyState { ksOff, ksOn, ksHot };

constexpr auto EnumTableOf(TKeyState)
{
  return MakeEnumTable<TKeyState>("ks", {
      {.Value = ksOff, .Key = "off", .Caption = "Off"},
      {.Value = ksOn, .Key = "on", .Caption = "On"},
      {.Value = ksHot, .Key = "hot", .Caption = "Hot"},
  });
}

struct TKeyStateColors {
  TKeyColor Background;
  TKeyColor Text;
};

struct TKeyInfo {
  bool LastDown = false;
  TKeyState State = ksOff;
  TKeyColor Color = 0;
};

class TStreamDeckHIDConnectionConfigData final
    : public TConnectionConfigDataClass<TStreamDeckHIDConnectionConfigData, TBaseHIDConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "StreamDeckHID";
  static constexpr std::string_view ClassDescription = "Elgato Stream Deck HID";

  // Fixed; neither stored nor edited.
  std::array<TKeyStateColors, 3> StateColorConfig{{
      {0x000000, 0x808080},  // off: black, grey text
      {0x00FF00, 0x000000},  // on: green, black text
      {0x0000FF, 0x000000},  // hot: red, black text
  }};

  // The model of the configured vendor and product ID.
  TStreamDeckModel IdentifyModel() const { return IdentifyStreamDeckModel(VendorID, ProductID); }

  static const TSettingsTable& SettingsTable() { return TBaseHIDConnectionConfigData::SettingsTable(); }

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TStreamDeckHIDConnection final
    : public TConnectionOf<TStreamDeckHIDConnectionConfigData, TBaseHIDConnection> {
public:
  using TConnectionOf::TConnectionOf;
  ~TStreamDeckHIDConnection() override;

  // Whether the brightness and the keys drawn at the start are on the device.
  bool StartDrawingDone() const { return fStartDrawingDone.load(); }

protected:
  void DoStart() override;
  void DoStop() override;
  std::unique_ptr<THIDDevice> CreateDevice(std::unique_ptr<IHIDDeviceHandle> iHandle) override;
  void DoReportReceived(const THIDBytes& iReport) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  TStreamDeckHIDDevice& SDDevice() const { return static_cast<TStreamDeckHIDDevice&>(*Device()); }
  // Draws key iKey (1-based) in its present state.
  void DrawKey(int iKey);

  const TStreamDeckModelInfo* fModel = nullptr;
  int fKeyCount = 0;
  // Entry 0 stays unused: keys are numbered from 1. LastDown belongs to the
  // read thread; State and Color are read and written under fDrawLock.
  std::vector<TKeyInfo> fKeyState;
  std::mutex fDrawLock;  // one key drawn at a time, with the state it was drawn in
  std::unique_ptr<TKeyTextRenderer> fText;  // null when no font could be loaded
  std::unique_ptr<TSimpleThread> fDrawThread;
  std::atomic<bool> fStartDrawingDone{false};
};
