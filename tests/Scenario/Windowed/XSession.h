#pragma once
// A small client of a private X server (support/Xvfb.h) that plays the
// user: it finds top-level windows by title, focuses them as a window
// manager would, types keys through the XTEST extension, asks windows to
// close (WM_DELETE_WINDOW) and saves the screen as a PNG file.

#include "support/TestUtil.h"
#include "support/Xvfb.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace xsession {

// One connection to the X server. Every call fails softly: X errors (a
// window that went away between two requests) are ignored.
class TXClient {
public:
  using TWindow = unsigned long;

  explicit TXClient(const std::string& iDisplay);
  ~TXClient();
  TXClient(const TXClient&) = delete;
  TXClient& operator=(const TXClient&) = delete;

  bool Connected() const { return fDisplay != nullptr; }
  bool HasXTest() const { return fHasXTest; }

  struct TWindowInfo {
    TWindow Window = 0;
    std::string Title;
    int X = 0, Y = 0, Width = 0, Height = 0;
  };
  // The mapped top-level windows, bottom to top; pop-ups (menus) untitled.
  std::vector<TWindowInfo> VisibleTopLevels();
  // The first mapped top-level whose title starts with iPrefix.
  std::optional<TWindowInfo> FindWindow(const std::string& iTitlePrefix);
  // Waits (bounded) until such a window is mapped.
  std::optional<TWindowInfo> WaitForWindow(const std::string& iTitlePrefix, std::chrono::milliseconds iTimeout);

  // What a window manager does when a window is clicked: raise it and give it
  // the keyboard focus.
  void Focus(TWindow iWindow);
  // Presses and releases a key (an X keysym name: "Home", "Return", "y",
  // "Menu", "F10"), with modifier keys held (e.g. {"Shift_L"}).
  bool Key(const std::string& iKeysym, const std::vector<std::string>& iModifiers = {});
  // A click of the left mouse button at a point of the screen.
  bool Click(int iX, int iY);
  // The close button of the title bar: a WM_DELETE_WINDOW client message.
  void RequestClose(TWindow iWindow);

  // How many distinct colours the rectangle shows (0 when it cannot be read).
  size_t CountColours(int iX, int iY, int iWidth, int iHeight);
  // A digest of the rectangle's pixels: equal digests, equal content.
  uint64_t ContentHash(int iX, int iY, int iWidth, int iHeight);
  // Waits (bounded) until the rectangle stops changing; false on time-out.
  bool WaitForSettledContent(int iX, int iY, int iWidth, int iHeight, std::chrono::milliseconds iTimeout);
  // The whole screen as an RGB PNG file.
  bool SaveScreenPng(const std::filesystem::path& iFile);

  void Sync();

private:
  void ForEachPixel(int iX, int iY, int iWidth, int iHeight, int iStep,
                    const std::function<void(unsigned long)>& iVisit);

  ::_XDisplay* fDisplay = nullptr;
  bool fHasXTest = false;
};

} // namespace xsession
