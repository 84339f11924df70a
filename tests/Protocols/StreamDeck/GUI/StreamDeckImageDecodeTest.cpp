// Key images read back by an independent decoder (Qt's BMP and JPEG readers):
// each model's turn proven on an asymmetric image, and a drawn key taken from
// the reports a fake device received.

#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono_literals;
using namespace testutil;

namespace {

// Keeps one QGuiApplication alive for the whole test program. It is created before the first test
// and destroyed after the last.
class TQtEnvironment : public ::testing::Environment {
public:
  void SetUp() override { fApplication = std::make_unique<QGuiApplication>(fArgc, fArgv); }
  void TearDown() override { fApplication.reset(); }

private:
  // Qt requires argc and argv to stay valid while the application lives. These members are
  // declared before fApplication, so they are destroyed after it. The name is a writable array
  // because argv holds char*.
  int fArgc = 1;
  char fName[16] = "test_streamdeck";
  char* fArgv[2] = {fName, nullptr};
  std::unique_ptr<QGuiApplication> fApplication;
};
// gtest takes ownership of the environment. The pointer is kept only so the registration runs
// during static initialization.
const auto* const gQt = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

QImage Decode(const THIDBytes& iFile, const char* iFormat)
{
  // Passing the format makes the reader use that decoder instead of guessing from the data.
  return QImage::fromData(iFile.data(), int(iFile.size()), iFormat);
}

// Whether the decoded pixel is iColor within iTolerance per channel.
::testing::AssertionResult Near(const QImage& iImage, int iX, int iY, TKeyColor iColor, int iTolerance)
{
  const QRgb pixel = iImage.pixel(iX, iY);
  // TKeyColor keeps red in the low byte, then green, then blue. cRed, 0x0000FF, gives {255, 0, 0}.
  const int want[3] = {int(iColor & 0xFF), int((iColor >> 8) & 0xFF), int((iColor >> 16) & 0xFF)};
  const int got[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
  // The first channel that differs by more than the tolerance fails, and the message shows the
  // decoded and wanted colours.
  for (int i = 0; i < 3; ++i)
    if (std::abs(want[i] - got[i]) > iTolerance)
      return ::testing::AssertionFailure() << "pixel " << iX << "," << iY << " is " << got[0] << "/" << got[1] << "/"
                                           << got[2] << ", wanted " << want[0] << "/" << want[1] << "/" << want[2];
  return ::testing::AssertionSuccess();
}

// cGrey has 128 in each channel.
constexpr TKeyColor cRed = 0x0000FF, cGreen = 0x00FF00, cBlue = 0xFF0000, cWhite = 0xFFFFFF, cBlack = 0,
                    cGrey = 0x808080;

}  // namespace

TEST(StreamDeckImageFiles, EachModelTurnsItsImageAsTheDeviceNeeds)
{
  for (TStreamDeckModel id : {sdmV1, sdmV2, sdmMini, sdmXL}) {
    const TStreamDeckModelInfo& model = *StreamDeckModelInfo(id);
    SCOPED_TRACE(model.ProductID);
    const int size = model.ImageSize, half = size / 2;
    // Quadrants: red top left, green top right, blue bottom left, white bottom right.
    TKeyImage image(size, size);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) image.SetPixel(x, y, y < half ? (x < half ? cRed : cGreen) : (x < half ? cBlue : cWhite));
    const bool bmp = model.ImageForm == TStreamDeckImageForm::Bmp;
    // The encoded bytes must form a complete file that an independent reader accepts.
    const QImage decoded = Decode(TStreamDeckHIDDevice::EncodeImage(model, image), bmp ? "BMP" : "JPG");
    ASSERT_FALSE(decoded.isNull());
    ASSERT_EQ(decoded.width(), size);
    ASSERT_EQ(decoded.height(), size);
    // BMP is lossless, so it must match exactly. JPEG is allowed 24 per channel.
    const int tolerance = bmp ? 0 : 24;
    // Samples sit a quarter of the way in from each edge, inside a quadrant and away from the
    // colour borders where JPEG blurs. A size of 72 would give near = 18 and far = 53.
    const int near = size / 4, far = size - 1 - size / 4;
    // A 180° turn moves pixel (x, y) to (size-1-x, size-1-y), so the red top left shows up bottom
    // right.
    if (model.Transform == TStreamDeckImageTransform::Rotate180) {
      EXPECT_TRUE(Near(decoded, far, far, cRed, tolerance));
      EXPECT_TRUE(Near(decoded, near, far, cGreen, tolerance));
      EXPECT_TRUE(Near(decoded, far, near, cBlue, tolerance));
      EXPECT_TRUE(Near(decoded, near, near, cWhite, tolerance));
      // The pixel-by-pixel check runs only for BMP, because JPEG never matches exactly.
      if (bmp) {
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) ASSERT_TRUE(Near(decoded, size - 1 - x, size - 1 - y, image.Pixel(x, y), 0));
      }
    } else {
      // The other models transpose, so source (x, y) is found at decoded (y, x). Green, at top
      // right in the source, therefore appears bottom left.
      EXPECT_TRUE(Near(decoded, near, near, cRed, tolerance));
      EXPECT_TRUE(Near(decoded, near, far, cGreen, tolerance));
      EXPECT_TRUE(Near(decoded, far, near, cBlue, tolerance));
      EXPECT_TRUE(Near(decoded, far, far, cWhite, tolerance));
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) ASSERT_TRUE(Near(decoded, y, x, image.Pixel(x, y), 0));
    }
  }
}

namespace {

class StreamDeckKeys : public ::testing::Test, protected TConnectionsOnBus {
protected:
  StreamDeckKeys() { fContext.Timings.LinkCheckInterval = 20ms; }

  // The image of the device's slot iSlot in the writes, decoded and turned back.
  QImage KeyImage(const TStreamDeckModelInfo& iModel, int iSlot, const std::vector<THIDBytes>& iWrites)
  {
    THIDBytes file;
    bool collecting = false;
    for (const THIDBytes& report : iWrites) {
      const bool gen1 = iModel.Generation == 1;
      // Generation 1 gives the slot in byte 5 counted from 1, and the page in byte 2 offset by
      // FirstPage. Later generations give the slot in byte 2 and the page as a little-endian value
      // in bytes 6 and 7.
      const int slot = gen1 ? report[5] - 1 : report[2];
      const int page = gen1 ? report[2] - iModel.FirstPage : report[6] | report[7] << 8;
      if (slot != iSlot) continue;
      if (page == 0) {
        file.clear();
        collecting = true;
      }
      if (!collecting) continue;
      // Generation 1 reports carry no length, so each page adds PagePayload bytes, capped so the
      // file stops at 19254 bytes. Later generations give the payload length little-endian in
      // bytes 4 and 5.
      const size_t length = gen1 ? std::min(iModel.PagePayload, size_t(19254) - file.size())
                                 : size_t(report[4] | report[5] << 8);
      // The payload starts after the model's HeaderSize bytes of header.
      file.insert(file.end(), report.begin() + std::ptrdiff_t(iModel.HeaderSize),
                  report.begin() + std::ptrdiff_t(iModel.HeaderSize + length));
    }
    const QImage decoded = Decode(file, iModel.ImageForm == TStreamDeckImageForm::Bmp ? "BMP" : "JPG");
    // The device's turn is undone, so the drawing can be checked in its own orientation.
    if (iModel.Transform == TStreamDeckImageTransform::Rotate180) return decoded.transformed(QTransform().rotate(180));
    return decoded.mirrored(true, false).transformed(QTransform().rotate(90));  // undoes the transpose
  }
  // Pixels within iTolerance of iColor.
  static int Count(const QImage& iImage, TKeyColor iColor, int iTolerance)
  {
    int count = 0;
    for (int y = 0; y < iImage.height(); ++y)
      for (int x = 0; x < iImage.width(); ++x) count += Near(iImage, x, y, iColor, iTolerance) ? 1 : 0;
    return count;
  }

  // fUseFakes is declared after fUsb, so it is built from an initialized backend.
  std::shared_ptr<TFakeHIDBackend> fUsb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride fUseFakes{fUsb};
};

}  // namespace

TEST_F(StreamDeckKeys, AKeyShowsItsNumberOnItsStatesColours)
{
  const struct {
    uint16_t ProductID;
    TStreamDeckModel Model;
    int Tolerance;
  } cases[] = {{0x0063, sdmMini, 0}, {0x006C, sdmXL, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ProductID);
    const TStreamDeckModelInfo& model = *StreamDeckModelInfo(c.Model);
    auto device = fUsb->AddDevice(FakeDeviceInfo("2-1:1.0", cStreamDeckVendorID, c.ProductID));
    auto& deck = AddConnection<TStreamDeckHIDConnection>(R"({"VendorID": 4057, "ProductID": )" +
                                                         std::to_string(c.ProductID) + "}");
    deck.Start();
    // Waiting for the start's drawing ensures every key has an image in the writes.
    ASSERT_TRUE(WaitUntil([&] { return deck.StartDrawingDone(); }));

    // Slot 2 holds key 3's image for both models here. Before any state write, it shows the off
    // drawing.
    const QImage off = KeyImage(model, 2, device->Writes());
    ASSERT_EQ(off.width(), model.ImageSize);
    EXPECT_TRUE(Near(off, 0, 0, cBlack, c.Tolerance));
    EXPECT_TRUE(Near(off, model.ImageSize - 1, model.ImageSize - 1, cBlack, c.Tolerance));
    // The number is found by counting grey pixels, not by matching a shape. More than 20 counts as
    // drawn.
    EXPECT_GT(Count(off, cGrey, c.Tolerance + 8), 20) << "a grey number";

    Write("key/3/state/on", TParameterValue::FromBoolean(true));
    // The echo of the state write is the signal that the redraw has been sent. States were cleared
    // at the end of the previous case.
    ASSERT_TRUE(WaitUntil([&] { return !States().empty(); }));
    const QImage on = KeyImage(model, 2, device->Writes());
    EXPECT_TRUE(Near(on, 0, 0, cGreen, c.Tolerance));
    EXPECT_TRUE(Near(on, model.ImageSize - 1, 0, cGreen, c.Tolerance));
    const int ink = Count(on, cBlack, c.Tolerance + 16);
    EXPECT_GT(ink, 20) << "a black number";
    // The number sits in the middle: the outer band holds no ink.
    const QImage band = on.copy(0, 0, model.ImageSize, model.ImageSize / 6);
    // The looser tolerance of 64 would also catch darkened edge pixels, so the band must hold no
    // ink at all.
    EXPECT_EQ(Count(band, cBlack, 64), 0);
    // The connection, the device and the echoes are all removed, so the next case starts from an
    // empty bus and a fresh device.
    RemoveConnection(deck);
    device->Unplug();
    ClearStates();
  }
}
