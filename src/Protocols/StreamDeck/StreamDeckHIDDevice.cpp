/*
 * Sends a model's brightness, reset and key images to an open Stream Deck, with the reports built
 * by the model functions of StreamDeckProtocol.
 */
#include "Protocols/StreamDeck/StreamDeckHIDDevice.h"

TStreamDeckHIDDevice::TStreamDeckHIDDevice(const TStreamDeckModelInfo& iModel,
                                           std::unique_ptr<IHIDDeviceHandle> iHandle)
    : THIDDevice(std::move(iHandle)), fModel(iModel)
{
}

void TStreamDeckHIDDevice::SetBrightness(int iPercent)
{
  SendFeatureReport(StreamDeckBrightnessReport(fModel, iPercent));
}

void TStreamDeckHIDDevice::Reset()
{
  SendFeatureReport(StreamDeckResetReport(fModel));
}

THIDBytes TStreamDeckHIDDevice::EncodeImage(const TStreamDeckModelInfo& iModel, const TKeyImage& iImage)
{
  // Models marked Transpose get their image transposed and every other model gets it turned 180°.
  // BMP models get a 24-bit BMP, the rest a JPEG at quality 90.
  const TKeyImage turned = iModel.Transform == TStreamDeckImageTransform::Transpose ? iImage.Transposed()
                                                                                    : iImage.Rotated180();
  return iModel.ImageForm == TStreamDeckImageForm::Bmp ? EncodeBmp24(turned) : EncodeJpeg(turned, 90);
}

void TStreamDeckHIDDevice::SetImage(int iKey, const TKeyImage& iImage)
{
  const std::vector<THIDBytes> reports =
      StreamDeckImageReports(fModel, TranslateKey(iKey), EncodeImage(fModel, iImage));
  // Encoding and paging happen before the lock, so it is held only while the reports are written.
  std::lock_guard lock(fWriteLock);
  for (const THIDBytes& report : reports) WriteLocked(report);
}
