#pragma once
// The USB HID report formats of the Elgato Stream Deck models (vendor 0x0FD9),
// one table row per model: key reports, brightness and reset feature reports,
// and the paged output reports that carry one key image.
//
// Generation 1 (V1, Mini): key bytes from byte 1, 17-byte feature reports, BMP
// key images. Generation 2 (V2, XL): key bytes from byte 4, 32-byte feature
// reports, JPEG key images.

#include <cstdint>
#include <optional>
#include <vector>

using TStreamDeckBytes = std::vector<uint8_t>;

inline constexpr uint16_t cStreamDeckVendorID = 0x0FD9;

enum TStreamDeckModel { sdmUnknown, sdmV1, sdmV2, sdmMini, sdmXL };

enum class TStreamDeckImageForm { Bmp, Jpeg };
// What is done to a key image before it is encoded.
enum class TStreamDeckImageTransform {
  Rotate180,
  // mirrored top to bottom, then turned 90° clockwise: (x, y) -> (y, x)
  Transpose,
};

struct TStreamDeckModelInfo {
  TStreamDeckModel Model;
  uint16_t ProductID;
  int Generation;
  int KeyCount;
  int ImageSize;  // pixels, square
  TStreamDeckImageForm ImageForm;
  TStreamDeckImageTransform Transform;
  size_t ReportSize;   // every image report has this size, zero-filled
  size_t PagePayload;  // bytes of the file per report; 0: half the file
  size_t HeaderSize;   // the payload starts here
  int FirstPage;       // number of the first page (generation 1 reports)
  bool KeyRowsReversed;  // the device numbers the keys of each row of five right to left
};

// The model of vendor/product ID; sdmUnknown for any other device.
TStreamDeckModel IdentifyStreamDeckModel(int iVendorID, int iProductID);
// The row of a known model; null for sdmUnknown.
const TStreamDeckModelInfo* StreamDeckModelInfo(TStreamDeckModel iModel);

// The device's key index of the key the connection numbers iKey (both from
// 0): each row of five reversed on the V1, unchanged on the others. Its own
// inverse.
int StreamDeckTranslateKey(const TStreamDeckModelInfo& iModel, int iKey);

// The key states of an input report (report ID first), in the device's key
// order; nothing when the report is too short for the model's keys.
std::optional<std::vector<bool>> ParseStreamDeckKeyReport(const TStreamDeckModelInfo& iModel,
                                                          const TStreamDeckBytes& iReport);

// Feature reports; the percentage is clamped to 0..100.
TStreamDeckBytes StreamDeckBrightnessReport(const TStreamDeckModelInfo& iModel, int iPercent);
TStreamDeckBytes StreamDeckResetReport(const TStreamDeckModelInfo& iModel);

// The output reports that carry the encoded image file iFile to the device's
// image slot iSlot (0-based), in order.
std::vector<TStreamDeckBytes> StreamDeckImageReports(const TStreamDeckModelInfo& iModel, int iSlot,
                                                     const TStreamDeckBytes& iFile);
