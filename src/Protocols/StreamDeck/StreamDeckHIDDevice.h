#pragma once
// An open Stream Deck: the HID device speaking its model's formats
// (StreamDeckProtocol.h). A key image is turned as the model needs, encoded,
// and sent page by page under the device's write lock, so no brightness
// change or other image comes between its pages.

#include "Protocols/HID/HID.h"
#include "Protocols/StreamDeck/StreamDeckImage.h"
#include "Protocols/StreamDeck/StreamDeckProtocol.h"

#include <optional>
#include <vector>

class TStreamDeckHIDDevice : public THIDDevice {
public:
  TStreamDeckHIDDevice(const TStreamDeckModelInfo& iModel, std::unique_ptr<IHIDDeviceHandle> iHandle);

  const TStreamDeckModelInfo& Model() const { return fModel; }
  int GetKeyCount() const { return fModel.KeyCount; }
  int GetImageSize() const { return fModel.ImageSize; }
  // A new image of the model's size.
  TKeyImage PrepareImage() const { return TKeyImage(fModel.ImageSize, fModel.ImageSize); }

  // The device key that holds the state of the connection's key iKey (0-based).
  int TranslateKey(int iKey) const { return StreamDeckTranslateKey(fModel, iKey); }
  std::optional<std::vector<bool>> TryParseKeyReport(const THIDBytes& iReport) const
  {
    return ParseStreamDeckKeyReport(fModel, iReport);
  }

  void SetBrightness(int iPercent);
  void Reset();
  // The image of the connection's key iKey (0-based, below the key count). On
  // a model that numbers its keys right to left in each row, the image goes to
  // the same device key that reports iKey.
  void SetImage(int iKey, const TKeyImage& iImage);

  // The encoded file of an image as the model sends it (turned, BMP or JPEG).
  static THIDBytes EncodeImage(const TStreamDeckModelInfo& iModel, const TKeyImage& iImage);

private:
  const TStreamDeckModelInfo& fModel;
};
