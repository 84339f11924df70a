/*
 * Gives every HID connection type its device settings rows, the hexadecimal text form of IDs for
 * the dialog, and the start and stop cycle. DoStart opens the device through the overridable
 * OpenDeviceHandle and CreateDevice, then runs a read thread whose loop hands reports to
 * DoReportReceived. DoStop ends the thread before dropping fDevice because the loop reads through
 * it.
 */
#include "Protocols/HID/BaseHIDConnection.h"

#include "Classes/Text/Hex.h"

#include <fmt/printf.h>

#include <chrono>
#include <exception>

const TSettingsTable& TBaseHIDConnectionConfigData::SettingsTable()
{
  using T = TBaseHIDConnectionConfigData;
  // The function-local static is built once, on the first call, by appending these rows to the
  // parameter connection's table.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("VendorID", &T::VendorID, int32_t(0)).Limits(0, 0xFFFF).OmitDefault(),
      Setting("ProductID", &T::ProductID, int32_t(0)).Limits(0, 0xFFFF).OmitDefault(),
      Setting("Serial", &T::Serial).OmitDefault(),
      Setting("Path", &T::Path).OmitDefault(),
      Setting("BestMatch", &T::BestMatch, false).OmitDefault(),
  });
  return cTable;
}

std::string HIDIDToText(int32_t iID)
{
  if (iID == 0) return {};
  // "%.4x" pads to four digits, so 0x4D8 gives "04d8". The Limits rows keep stored IDs within
  // 0..0xFFFF.
  return fmt::sprintf("%.4x", iID);
}

int32_t HIDIDFromText(std::string_view iText)
{
  uint32_t value = 0;
  if (!TryHexToUInt32(iText, value)) return 0;
  // Only the low 16 bits are kept: "12345" (0x12345) becomes 0x2345. Text that is not hexadecimal
  // gives 0, which DoLoad shows as an empty field.
  return int32_t(value & 0xFFFF);
}

TBaseHIDConnection::~TBaseHIDConnection() = default;

std::unique_ptr<IHIDDeviceHandle> TBaseHIDConnection::OpenDeviceHandle()
{
  const TBaseHIDConnectionConfigData& config = GetHIDConfigData();
  if (!config.Path.empty()) return OpenHIDDevicePath(config.Path);
  return OpenHIDDevice(static_cast<uint16_t>(config.VendorID), static_cast<uint16_t>(config.ProductID),
                       config.Serial);
}

std::unique_ptr<THIDDevice> TBaseHIDConnection::CreateDevice(std::unique_ptr<IHIDDeviceHandle> iHandle)
{
  return std::make_unique<THIDDevice>(std::move(iHandle));
}

void TBaseHIDConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  fDevice = CreateDevice(OpenDeviceHandle());
  fDevice->SetNonBlockingRead(true);
  fReadThread = std::make_unique<TSimpleThread>(
      true, [this](TSimpleThread& iThread) { ReadLoop(iThread); }, "HID ReadThread " + fConnectionID);
  fReadThread->Start();
}

void TBaseHIDConnection::DoStop()
{
  TBaseParameterConnection::DoStop();
  fReadThread.reset();
  fDevice.reset();
}

void TBaseHIDConnection::ReadLoop(TSimpleThread& iThread)
{
  // The read time-out is the link check interval, so the loop sees Terminated at least once per
  // interval.
  const auto readTimeout = static_cast<int>(fContext.Timings.LinkCheckInterval.count());
  const auto retryInterval = static_cast<uint32_t>(fContext.Timings.RetryInterval.count());
  while (!iThread.Terminated()) {
    THIDBytes report;
    try {
      report = fDevice->Read(readTimeout);
    } catch (const std::exception& e) {
      LogFmt(llError, "Read error: %s", e.what());
      SetState(cssNotConnected);
      // After a failure the thread waits for the retry interval before reading again; it skips the
      // wait when it is already stopping.
      if (!iThread.Terminated()) iThread.WaitForEvent(retryInterval);
      continue;
    }
    // Any read that does not throw marks the connection connected, including a time-out that
    // returned no report.
    SetState(cssConnected);
    if (report.empty()) continue;
    try {
      // An exception from the type's handler is only logged, so one bad report does not end the
      // read thread.
      DoReportReceived(report);
    } catch (const std::exception& e) {
      LogFmt(llError, "Error handling report: %s", e.what());
    }
  }
}
