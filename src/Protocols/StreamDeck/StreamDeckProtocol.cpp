/*
 * Holds one table of supported Stream Deck models and builds their brightness, reset and
 * image-page reports. It also parses key reports and gives the key order of models whose rows run
 * reversed. The functions branch on Generation for report sizes, offsets and header layout.
 */
#include "Protocols/StreamDeck/StreamDeckProtocol.h"

#include <algorithm>
#include <array>

namespace {

using enum TStreamDeckImageForm;
using enum TStreamDeckImageTransform;

constexpr std::array<TStreamDeckModelInfo, 4> cModels = {{
    {sdmV1, 0x0060, 1, 15, 72, Bmp, Rotate180, 8191, 0, 16, 1, true},
    {sdmV2, 0x006D, 2, 15, 72, Jpeg, Rotate180, 1024, 1016, 8, 0, false},
    {sdmMini, 0x0063, 1, 6, 80, Bmp, Transpose, 1024, 1008, 16, 0, false},
    {sdmXL, 0x006C, 2, 32, 96, Jpeg, Rotate180, 1024, 1016, 8, 0, false},
}};

}  // namespace

TStreamDeckModel IdentifyStreamDeckModel(int iVendorID, int iProductID)
{
  // Any other vendor gives sdmUnknown without looking at the table; a model missing from the
  // table, sdmUnknown among them, has no info.
  if (iVendorID != cStreamDeckVendorID) return sdmUnknown;
  for (const TStreamDeckModelInfo& model : cModels)
    if (model.ProductID == iProductID) return model.Model;
  return sdmUnknown;
}

const TStreamDeckModelInfo* StreamDeckModelInfo(TStreamDeckModel iModel)
{
  for (const TStreamDeckModelInfo& model : cModels)
    if (model.Model == iModel) return &model;
  return nullptr;
}

int StreamDeckTranslateKey(const TStreamDeckModelInfo& iModel, int iKey)
{
  if (!iModel.KeyRowsReversed) return iKey;
  // Mirrors the key inside its row of five: key 6 (row 1, column 1) becomes 5 + 4 - 1 = 8.
  return (iKey / 5) * 5 + 4 - (iKey % 5);
}

std::optional<std::vector<bool>> ParseStreamDeckKeyReport(const TStreamDeckModelInfo& iModel,
                                                          const TStreamDeckBytes& iReport)
{
  // Key bytes start after one byte on generation 1 and after four on later ones. A report too
  // short for every key gives nothing, and only a byte equal to 1 counts as down.
  const size_t offset = iModel.Generation == 1 ? 1 : 4;
  if (iReport.size() < offset + size_t(iModel.KeyCount)) return std::nullopt;
  std::vector<bool> states(size_t(iModel.KeyCount));
  for (size_t i = 0; i < states.size(); ++i) states[i] = iReport[offset + i] == 1;
  return states;
}

TStreamDeckBytes StreamDeckBrightnessReport(const TStreamDeckModelInfo& iModel, int iPercent)
{
  // Out-of-range percentages are clamped, so 120 sends 100.
  const auto percent = static_cast<uint8_t>(std::clamp(iPercent, 0, 100));
  if (iModel.Generation == 1) {
    TStreamDeckBytes report(17, 0);
    report[0] = 0x05;
    report[1] = 0x55;
    report[2] = 0xAA;
    report[3] = 0xD1;
    report[4] = 0x01;
    report[5] = percent;
    return report;
  }
  TStreamDeckBytes report(32, 0);
  report[0] = 0x03;
  report[1] = 0x08;
  report[2] = percent;
  return report;
}

TStreamDeckBytes StreamDeckResetReport(const TStreamDeckModelInfo& iModel)
{
  if (iModel.Generation == 1) {
    TStreamDeckBytes report(17, 0);
    report[0] = 0x0B;
    report[1] = 0x63;
    return report;
  }
  TStreamDeckBytes report(32, 0);
  report[0] = 0x03;
  report[1] = 0x02;
  return report;
}

std::vector<TStreamDeckBytes> StreamDeckImageReports(const TStreamDeckModelInfo& iModel, int iSlot,
                                                     const TStreamDeckBytes& iFile)
{
  // A payload size of zero splits the file in halves, at least one byte per page, so a 1001-byte
  // file goes as 500, 500 and 1.
  const size_t pagePayload = iModel.PagePayload ? iModel.PagePayload : std::max<size_t>(iFile.size() / 2, 1);
  std::vector<TStreamDeckBytes> reports;
  size_t sent = 0;
  // The page == 0 test sends one report even for an empty file. 2500 bytes at 1016 per page go as
  // 1016, 1016 and 468, with the last flag only on the third.
  for (size_t page = 0; sent < iFile.size() || page == 0; ++page) {
    const size_t length = std::min(pagePayload, iFile.size() - sent);
    const bool last = sent + length == iFile.size();
    TStreamDeckBytes report(iModel.ReportSize, 0);
    report[0] = 0x02;
    if (iModel.Generation == 1) {
      report[1] = 0x01;
      // Generation 1 numbers pages from the model's FirstPage and keys from 1. Later generations
      // number both from 0 and add length and page as little-endian 16-bit pairs.
      report[2] = static_cast<uint8_t>(page + size_t(iModel.FirstPage));
      report[4] = last ? 1 : 0;
      report[5] = static_cast<uint8_t>(iSlot + 1);
    } else {
      report[1] = 0x07;
      report[2] = static_cast<uint8_t>(iSlot);
      report[3] = last ? 1 : 0;
      report[4] = static_cast<uint8_t>(length & 0xFF);
      report[5] = static_cast<uint8_t>(length >> 8);
      report[6] = static_cast<uint8_t>(page & 0xFF);
      report[7] = static_cast<uint8_t>(page >> 8);
    }
    // The payload follows HeaderSize header bytes, and the rest of the report stays zero.
    std::copy_n(iFile.begin() + static_cast<std::ptrdiff_t>(sent), length,
                report.begin() + static_cast<std::ptrdiff_t>(iModel.HeaderSize));
    reports.push_back(std::move(report));
    sent += length;
  }
  return reports;
}
