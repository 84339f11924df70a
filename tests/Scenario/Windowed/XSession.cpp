/*
 * Drives an X display as a test user would, through one connection opened by the constructor;
 * every method does nothing, or returns false or empty, when that connection failed.
 * VisibleTopLevels lists the root's viewable children with their titles, and FindWindow and
 * WaitForWindow match a title prefix against that list. Key and Click inject input through XTEST
 * and also need that extension. CountColours, ContentHash and WaitForSettledContent all read the
 * screen through ForEachPixel, which clips the rectangle to the screen. SaveScreenPng encodes the
 * whole root window as a PNG with zlib.
 */
#include "Scenario/Windowed/XSession.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace xsession {

namespace {

// Windows come and go while they are looked at; Xlib's default handler would
// end the test program on the first BadWindow.
int IgnoreXError(Display*, XErrorEvent*)
{
  return 0;
}

void AppendBigEndian(std::string& ioOut, uint32_t iValue)
{
  // Most significant byte first, as PNG needs: 0x0000010A is written as 00 00 01 0A.
  for (int shift = 24; shift >= 0; shift -= 8) ioOut.push_back(static_cast<char>((iValue >> shift) & 0xFF));
}

void AppendPngChunk(std::string& ioOut, const char* iType, const std::string& iData)
{
  AppendBigEndian(ioOut, static_cast<uint32_t>(iData.size()));
  // The CRC covers the chunk type and data but not the length field.
  const std::string typed = std::string(iType, 4) + iData;
  ioOut += typed;
  AppendBigEndian(ioOut, static_cast<uint32_t>(
                             ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The position of a colour channel in a pixel value and its width in bits.
struct TChannel {
  int Shift = 0;
  int Bits = 0;
  // Shift counts the mask's trailing zero bits and Bits the run of ones after them: 0xF800 gives
  // Shift 11 and Bits 5. A zero mask leaves both at 0.
  explicit TChannel(unsigned long iMask)
  {
    while (iMask && !(iMask & 1)) {
      iMask >>= 1;
      ++Shift;
    }
    while (iMask & 1) {
      iMask >>= 1;
      ++Bits;
    }
  }
  unsigned char Of(unsigned long iPixel) const
  {
    if (Bits == 0) return 0;
    const unsigned long value = (iPixel >> Shift) & ((1UL << Bits) - 1);
    // Scales the channel to 8 bits. A wider channel keeps its top 8 bits, and a narrower one is
    // stretched so its maximum becomes 255: with 5 bits, 31 gives 255 and 16 gives 16*255/31 =
    // 131.
    return static_cast<unsigned char>(Bits >= 8 ? value >> (Bits - 8) : value * 255 / ((1UL << Bits) - 1));
  }
};

} // namespace

// ---------------------------------------------------------------------------

TXClient::TXClient(const std::string& iDisplay)
{
  // Installed before the display is opened, so the handler is already in place for every request
  // that follows.
  XSetErrorHandler(&IgnoreXError);
  fDisplay = XOpenDisplay(iDisplay.c_str());
  if (!fDisplay) return;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Stays false when the display could not be opened, since the return above comes first.
  fHasXTest = XTestQueryExtension(fDisplay, &eventBase, &errorBase, &major, &minor);
}

TXClient::~TXClient()
{
  if (fDisplay) XCloseDisplay(fDisplay);
}

void TXClient::Sync()
{
  if (fDisplay) XSync(fDisplay, False);
}

std::vector<TXClient::TWindowInfo> TXClient::VisibleTopLevels()
{
  std::vector<TWindowInfo> result;
  if (!fDisplay) return result;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // XQueryTree lists children in stacking order, bottom to top. A failed query yields an empty
  // list.
  if (!XQueryTree(fDisplay, DefaultRootWindow(fDisplay), &root, &parent, &children, &count)) return result;
  const Atom netWmName = XInternAtom(fDisplay, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(fDisplay, "UTF8_STRING", False);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // Skips windows whose attributes cannot be read (already gone) and any window that is not
    // viewable, including a mapped child of an unmapped parent.
    if (!XGetWindowAttributes(fDisplay, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    TWindowInfo info{.Window = children[i],
                     .Title = {},
                     .X = attributes.x,
                     .Y = attributes.y,
                     .Width = attributes.width,
                     .Height = attributes.height};
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 1024 32-bit units of the UTF-8 title. When no data comes back, the legacy
    // WM_NAME is used through XFetchName.
    if (XGetWindowProperty(fDisplay, children[i], netWmName, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      info.Title.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    } else {
      char* name = nullptr;
      if (XFetchName(fDisplay, children[i], &name) && name) {
        info.Title = name;
        XFree(name);
      }
    }
    // A pop-up (menu, tool tip) bypasses the window manager, which would show
    // a title: it has none of its own, and Qt names an untitled window after
    // the program. Listed without it, a menu still closing is never taken
    // for the dialog that its command opens.
    if (attributes.override_redirect) info.Title.clear();
    result.push_back(std::move(info));
  }
  if (children) XFree(children);
  return result;
}

std::optional<TXClient::TWindowInfo> TXClient::FindWindow(const std::string& iTitlePrefix)
{
  // The first match in bottom-to-top order wins. An empty prefix matches the first listed window.
  for (TWindowInfo& info : VisibleTopLevels())
    if (info.Title.rfind(iTitlePrefix, 0) == 0) return info;
  return std::nullopt;
}

std::optional<TXClient::TWindowInfo> TXClient::WaitForWindow(const std::string& iTitlePrefix,
                                                             std::chrono::milliseconds iTimeout)
{
  std::optional<TWindowInfo> found;
  // found keeps the outcome of the latest poll, so it is nullopt unless a poll saw the window.
  testutil::WaitUntil([&] { return (found = FindWindow(iTitlePrefix)).has_value(); }, iTimeout);
  return found;
}

void TXClient::Focus(TWindow iWindow)
{
  if (!fDisplay) return;
  XRaiseWindow(fDisplay, iWindow);
  // RevertToParent hands focus to the parent if this window stops being viewable. The sync makes
  // the focus take effect before any input that follows.
  XSetInputFocus(fDisplay, iWindow, RevertToParent, CurrentTime);
  XSync(fDisplay, False);
}

bool TXClient::Key(const std::string& iKeysym, const std::vector<std::string>& iModifiers)
{
  if (!fDisplay || !fHasXTest) return false;
  auto code = [this](const std::string& iName) -> KeyCode {
    const KeySym sym = XStringToKeysym(iName.c_str());
    // An unknown keysym name, or one with no key on this keyboard, gives keycode 0.
    return sym == NoSymbol ? 0 : XKeysymToKeycode(fDisplay, sym);
  };
  std::vector<KeyCode> modifiers;
  for (const std::string& name : iModifiers) {
    const KeyCode modifier = code(name);
    // Every name is resolved before any event is sent, so a bad name never leaves a modifier held
    // down.
    if (!modifier) return false;
    modifiers.push_back(modifier);
  }
  const KeyCode key = code(iKeysym);
  if (!key) return false;
  for (KeyCode modifier : modifiers) XTestFakeKeyEvent(fDisplay, modifier, True, CurrentTime);
  XTestFakeKeyEvent(fDisplay, key, True, CurrentTime);
  XTestFakeKeyEvent(fDisplay, key, False, CurrentTime);
  // Modifiers are released in reverse order of pressing.
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(fDisplay, *it, False, CurrentTime);
  XSync(fDisplay, False);
  return true;
}

bool TXClient::Click(int iX, int iY)
{
  if (!fDisplay || !fHasXTest) return false;
  // The pointer moves to an absolute position on the default screen before button 1 is pressed and
  // released.
  XTestFakeMotionEvent(fDisplay, DefaultScreen(fDisplay), iX, iY, CurrentTime);
  XTestFakeButtonEvent(fDisplay, Button1, True, CurrentTime);
  XTestFakeButtonEvent(fDisplay, Button1, False, CurrentTime);
  XSync(fDisplay, False);
  return true;
}

void TXClient::RequestClose(TWindow iWindow)
{
  if (!fDisplay) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = iWindow;
  event.xclient.message_type = XInternAtom(fDisplay, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // The WM_PROTOCOLS message carries the WM_DELETE_WINDOW atom in l[0] and a timestamp in l[1].
  // With an empty event mask, XSendEvent delivers it to the client that created the window.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(fDisplay, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(fDisplay, iWindow, False, NoEventMask, &event);
  XSync(fDisplay, False);
}

void TXClient::ForEachPixel(int iX, int iY, int iWidth, int iHeight, int iStep,
                            const std::function<void(unsigned long)>& iVisit)
{
  if (!fDisplay) return;
  // Only what lies on the screen can be read.
  const int screen = DefaultScreen(fDisplay);
  // Clipping example: iX = -10 and iWidth = 50 give right = 40, then iX = 0 and iWidth = 40. A
  // rectangle wholly off screen ends with a non-positive size and visits nothing.
  const int right = std::min(iX + iWidth, DisplayWidth(fDisplay, screen));
  const int bottom = std::min(iY + iHeight, DisplayHeight(fDisplay, screen));
  iX = std::max(iX, 0);
  iY = std::max(iY, 0);
  iWidth = right - iX;
  iHeight = bottom - iY;
  if (iWidth <= 0 || iHeight <= 0) return;
  XImage* image = XGetImage(fDisplay, DefaultRootWindow(fDisplay), iX, iY, static_cast<unsigned>(iWidth),
                            static_cast<unsigned>(iHeight), AllPlanes, ZPixmap);
  if (!image) return;
  // Visits every iStep-th column of every iStep-th row, starting at the rectangle's top-left
  // pixel. iStep must be positive.
  for (int y = 0; y < iHeight; y += iStep)
    for (int x = 0; x < iWidth; x += iStep) iVisit(XGetPixel(image, x, y));
  XDestroyImage(image);
}

size_t TXClient::CountColours(int iX, int iY, int iWidth, int iHeight)
{
  std::set<unsigned long> colours;
  // Step 2 samples a quarter of the pixels, so a colour found only on odd rows or columns is not
  // counted.
  ForEachPixel(iX, iY, iWidth, iHeight, 2, [&](unsigned long iPixel) { colours.insert(iPixel); });
  return colours.size();
}

uint64_t TXClient::ContentHash(int iX, int iY, int iWidth, int iHeight)
{
  // FNV-1a is applied per pixel value rather than per byte. An unreadable or empty rectangle
  // returns the starting value unchanged.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over every pixel
  ForEachPixel(iX, iY, iWidth, iHeight, 1, [&](unsigned long iPixel) {
    hash ^= iPixel;
    hash *= 1099511628211ull;
  });
  return hash;
}

bool TXClient::WaitForSettledContent(int iX, int iY, int iWidth, int iHeight, std::chrono::milliseconds iTimeout)
{
  // Settled: the same pixels in three reads a frame apart.
  uint64_t last = ContentHash(iX, iY, iWidth, iHeight);
  // same counts consecutive equal reads: two matches in a row mean three identical hashes, about
  // 50 ms apart.
  int same = 0;
  return testutil::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = ContentHash(iX, iY, iWidth, iHeight);
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 2;
      },
      iTimeout);
}

bool TXClient::SaveScreenPng(const std::filesystem::path& iFile)
{
  if (!fDisplay) return false;
  const int screen = DefaultScreen(fDisplay);
  const int width = DisplayWidth(fDisplay, screen);
  const int height = DisplayHeight(fDisplay, screen);
  XImage* image = XGetImage(fDisplay, DefaultRootWindow(fDisplay), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return false;
  const TChannel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
  std::string raw;
  // Each row is one filter byte plus 3 bytes per pixel, so a row 1024 pixels wide takes 3073
  // bytes.
  raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0); // no filter on this row
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      raw.push_back(static_cast<char>(red.Of(pixel)));
      raw.push_back(static_cast<char>(green.Of(pixel)));
      raw.push_back(static_cast<char>(blue.Of(pixel)));
    }
  }
  XDestroyImage(image);

  // compressBound gives the worst-case output size. compress2 then lowers packedSize to the real
  // size, and the buffer is trimmed to it.
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::string header;
  AppendBigEndian(header, static_cast<uint32_t>(width));
  AppendBigEndian(header, static_cast<uint32_t>(height));
  // These follow the width and height in IHDR: bit depth, colour type, compression method, filter
  // method and interlace method.
  header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter set, no interlace
  // The fixed 8-byte PNG signature.
  std::string png = "\x89PNG\r\n\x1a\n";
  AppendPngChunk(png, "IHDR", header);
  AppendPngChunk(png, "IDAT", packed);
  // IEND has no data: its length is 0 and its CRC covers only the type.
  AppendPngChunk(png, "IEND", "");

  std::ofstream out(iFile, std::ios::binary | std::ios::trunc);
  out << png;
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(out);
}

} // namespace xsession
