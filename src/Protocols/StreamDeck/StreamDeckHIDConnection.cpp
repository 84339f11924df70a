/*
 * Runs a Stream Deck as a connection. DoStart finds the model from the configured IDs, sizes the
 * key table and starts a thread that sets full brightness and draws every key. DoReportReceived
 * turns key reports into down and press parameters, and DoSetParameter handles brightness, key
 * state and key colour writes. Key state and drawing share fDrawLock. DoStop ends drawing, resets
 * the device and then lets the base close it.
 */
#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"

#include "Classes/Text/Hex.h"

#include <fmt/printf.h>

#include <algorithm>

namespace {

constexpr int cKeyFontSize = 24;

// The brightness a write asks for; nothing for a text that is no integer.
std::optional<int> BrightnessOf(const TParameterValue& iValue)
{
  int64_t value = 0;
  // Text is trimmed of blanks, tabs and line ends first, so " 42\n" parses; any other value type
  // goes through ToInteger. Either way the result is clamped, e.g. 150 gives 100 and -5 gives 0.
  if (iValue.ValueType == pvtString) {
    std::string_view text = iValue.StringValue;
    constexpr std::string_view cBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(cBlanks);
    text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(cBlanks) - first + 1);
    int32_t parsed = 0;
    if (!TryTextToInt32(text, parsed)) return std::nullopt;
    value = parsed;
  } else {
    value = iValue.ToInteger();
  }
  return static_cast<int>(std::clamp<int64_t>(value, 0, 100));
}

// "#RRGGBB" as a colour (red in the low byte).
std::optional<TKeyColor> ColorOf(const std::string& iText)
{
  if (iText.size() != 7 || iText[0] != '#') return std::nullopt;
  uint32_t rgb = 0;
  if (!TryHexToUInt32(std::string_view(iText).substr(1), rgb)) return std::nullopt;
  // The parsed number holds red in its high byte, and this swaps red and blue into TKeyColor's
  // order: "#FF8000" parses to 0xFF8000 and becomes 0x0080FF.
  return TKeyColor(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
}

}  // namespace

void TStreamDeckHIDConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const TStreamDeckModelInfo* model = StreamDeckModelInfo(IdentifyModel());
  // An unknown vendor or product ID gives no parameters at all.
  if (!model) return;
  iAdd(TParameterInfo::Create("brightness", "Brightness", "", TParameterValueDefinition::NewInteger(), paWrite));
  for (int n = 1; n <= model->KeyCount; ++n) {
    iAdd(TParameterInfo::Create(fmt::sprintf("key/%d/down", n), fmt::sprintf("Key %d Down", n), "",
                                TParameterValueDefinition::NewBoolean(), paRead));
    iAdd(TParameterInfo::Create(fmt::sprintf("key/%d/press", n), fmt::sprintf("Key %d Press", n), "",
                                TParameterValueDefinition::NewTrigger(), paRead));
    for (TKeyState state : TEnum<TKeyState>::Values())
      iAdd(TParameterInfo::Create(fmt::sprintf("key/%d/state/%s", n, TEnum<TKeyState>::ToID(state)),
                                  fmt::sprintf("Key %d Set State %s", n, TEnum<TKeyState>::ToCaption(state)), "",
                                  TParameterValueDefinition::NewBoolean(), paWrite));
  }
}

TStreamDeckHIDConnection::~TStreamDeckHIDConnection() = default;

std::unique_ptr<THIDDevice> TStreamDeckHIDConnection::CreateDevice(std::unique_ptr<IHIDDeviceHandle> iHandle)
{
  return std::make_unique<TStreamDeckHIDDevice>(*fModel, std::move(iHandle));
}

void TStreamDeckHIDConnection::DoStart()
{
  // fModel is set before the base start because CreateDevice dereferences it. Entry 0 of fKeyState
  // stays unused so keys index from 1.
  fModel = StreamDeckModelInfo(ConfigData().IdentifyModel());
  if (!fModel) throw std::runtime_error("Unable to determine Stream Deck model from VID/PID");
  fKeyCount = fModel->KeyCount;
  fKeyState.assign(size_t(fKeyCount) + 1, TKeyInfo{});
  try {
    fText = std::make_unique<TKeyTextRenderer>("Arial", cKeyFontSize);
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Key numbers are not drawn: %s", e.what());
  }
  TConnectionOf::DoStart();
  // Drawing every key takes a while; the starting thread (the engine's) does
  // not wait for it.
  fDrawThread = std::make_unique<TSimpleThread>(
      true,
      [this](TSimpleThread& iThread) {
        try {
          SDDevice().SetBrightness(100);
          // Terminated() is checked before each key, so drawing can end partway. An exception from
          // the device is logged and leaves StartDrawingDone false.
          for (int key = 1; key <= fKeyCount && !iThread.Terminated(); ++key) DrawKey(key);
          fStartDrawingDone = true;
        } catch (const std::exception& e) {
          LogFmt(llError, "Drawing the keys failed: %s", e.what());
        }
      },
      "StreamDeckDraw " + fConnectionID);
  fDrawThread->Start();
}

void TStreamDeckHIDConnection::DoStop()
{
  // The device is reset before the base closes it: drawing ends first, then
  // the reset, then the read thread and the device go.
  fDrawThread.reset();
  // The reset is skipped when no device is present, and a failing reset is only logged so the base
  // stop still runs.
  if (Device()) {
    try {
      SDDevice().Reset();
    } catch (const std::exception& e) {
      LogFmt(llWarning, "Reset failed: %s", e.what());
    }
  }
  TConnectionOf::DoStop();
}

void TStreamDeckHIDConnection::DrawKey(int iKey)
{
  // The lock covers both reading the state and sending the image, so the last image sent matches
  // the last state written. The state indexes the three colour pairs, and the 1-based key becomes
  // the device's 0-based index.
  std::lock_guard lock(fDrawLock);
  const TKeyStateColors& colors = ConfigData().StateColorConfig[size_t(fKeyState[size_t(iKey)].State)];
  TKeyImage image = SDDevice().PrepareImage();
  image.Fill(colors.Background);
  if (fText) fText->DrawCentred(image, std::to_string(iKey), colors.Text);
  SDDevice().SetImage(iKey - 1, image);
}

void TStreamDeckHIDConnection::DoReportReceived(const THIDBytes& iReport)
{
  Log(llDebug, HIDBytesToHex(iReport));
  // Only reports whose first byte is 1 carry key states; a report too short for the model gives
  // nothing.
  if (iReport[0] != 1) return;
  const auto states = SDDevice().TryParseKeyReport(iReport);
  if (!states) return;
  for (int i = 0; i < fKeyCount; ++i) {
    // Connection key i is read from the device key TranslateKey(i) names, the same slot its image
    // goes to.
    const bool down = (*states)[size_t(SDDevice().TranslateKey(i))];
    TKeyInfo& key = fKeyState[size_t(i) + 1];
    // Only changes are reported: holding a key gives one down=true and one press, then one
    // down=false on release.
    if (down == key.LastDown) continue;
    key.LastDown = down;
    UpdateParameter(fmt::sprintf("key/%d/down", i + 1), TParameterValue::FromBoolean(down), false);
    if (down) UpdateParameter(fmt::sprintf("key/%d/press", i + 1), TParameterValue::FromBoolean(true), false);
  }
}

void TStreamDeckHIDConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cKeyState("key/(\\d+)/state/(.+)");
  static const TWritePattern cKeyColor("key/(\\d+)/color");
  TRegexMatch match;
  if (ioInfo.Parameter == "brightness") {
    const std::optional<int> brightness = BrightnessOf(ioInfo.Value);
    // A text that is no integer leaves the write unhandled; the echo carries the clamped value
    // actually sent.
    if (!brightness) return;
    SDDevice().SetBrightness(*brightness);
    ioInfo.EchoValue = TParameterValue::FromInteger(*brightness);
  } else if (ioInfo.Matches(cKeyState, match)) {
    int32_t key = 0;
    TKeyState state = ksOff;
    // Keys outside 1..key count and unknown state IDs are ignored.
    if (!TryTextToInt32(match.Groups[1], key) || key < 1 || key > fKeyCount ||
        !TEnum<TKeyState>::TryFromID(match.Groups[2], state))
      return;
    {
      std::lock_guard lock(fDrawLock);
      // Writing false sets off whatever state is named, so false to key/3/state/hot turns key 3
      // off. The lock is released before DrawKey because DrawKey locks the same non-recursive
      // mutex.
      fKeyState[size_t(key)].State = ioInfo.Value.ToBoolean() ? state : ksOff;
    }
    DrawKey(key);
  } else if (ioInfo.Matches(cKeyColor, match)) {
    int32_t key = 0;
    const std::optional<TKeyColor> color = ColorOf(ioInfo.Value.ToString());
    if (!TryTextToInt32(match.Groups[1], key) || key < 1 || key > fKeyCount || !color) return;
    {
      std::lock_guard lock(fDrawLock);
      fKeyState[size_t(key)].Color = *color;
    }
    DrawKey(key);
    // The echo is rebuilt from the stored colour in upper case, so "#ff8000" echoes "#FF8000".
    ioInfo.EchoValue = TParameterValue::FromString(
        fmt::sprintf("#%02X%02X%02X", *color & 0xFF, (*color >> 8) & 0xFF, (*color >> 16) & 0xFF));
  } else {
    return;
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
