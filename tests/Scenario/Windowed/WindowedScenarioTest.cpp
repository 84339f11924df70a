// The whole windowed program on a private X server, driven like a user would:
// keys and clicks through XTEST, the close button as a WM_DELETE_WINDOW
// message. Every check looks at real effects: the configuration file, the
// day's log file, the window-state INI file and the exit code.

#include "Classes/Storage/IniFile.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Scenario/Windowed/XSession.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/wait.h>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;
using xsession::TXClient;

namespace {

const std::string kMainTitle = "Vantorel Connect";
const std::string kConfirmTitle = "Confirmation";
const std::string kConnectionID = "dummy1";

class WindowedScenario : public ::testing::Test {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(std::filesystem::exists(ProgramPath()), "the program binary " << ProgramPath());
    ORDALINK_REQUIRE(!testutil::FindProgram("Xvfb").empty(), "Xvfb (Debian package xvfb)");
    ASSERT_TRUE(fXvfb.Start(fDir.Path() / "xvfb.txt")) << fXvfb.Error();
    fX = std::make_unique<TXClient>(fXvfb.Display());
    ASSERT_TRUE(fX->Connected()) << "cannot open display " << fXvfb.Display();
    ORDALINK_REQUIRE(fX->HasXTest(), "the XTEST extension in the private X server");
    std::filesystem::create_directories(fRoot);
    WriteFile(fRoot / "config.json", nlohmann::json{{"Connections",
                                                     {{{"Type", "Dummy"},
                                                       {"ID", kConnectionID},
                                                       {"Description", "Studio dummy"},
                                                       {"Enabled", false},
                                                       {"MQTT", {{"Enabled", false}}},
                                                       {"Parameters", {"level,F"}}}}}}
                                           .dump());
  }

  void TearDown() override
  {
    fProgram.Stop();
    fX.reset();
    fXvfb.Stop();
  }

  void StartProgram()
  {
    // The child inherits our environment: it must use our X server whatever
    // display or Qt platform the caller runs under.
    ::setenv("DISPLAY", fXvfb.Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Sanitizer builds: what system libraries keep is not the program's leak.
    const char* leakOptions = std::getenv("LSAN_OPTIONS");
    const std::string suppressions =
        std::string(leakOptions ? leakOptions : "") + ":suppressions=" + ORDALINK_TEST_DATA_DIR + "/Scenario/Windowed/lsan.supp";
    ::setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
    fProgram.Start({ProgramPath(), "-rootfolder", fRoot.string()}, Output().string());
  }

  std::filesystem::path Output() const { return fDir.Path() / "program.txt"; }
  std::string ProgramOutput() const { return "program output:\n" + ReadFile(Output()); }

  // The main window once it is mapped and painted.
  std::optional<TXClient::TWindowInfo> WaitForMainWindow()
  {
    auto window = fX->WaitForWindow(kMainTitle, 60s);
    if (!window) return window;
    if (!WaitUntil([&] { return fX->CountColours(window->X, window->Y, window->Width, window->Height) > 8; }, 30s))
      return std::nullopt;
    return window;
  }

  // Whether the connection is enabled in the stored configuration (nothing
  // when the file or the connection cannot be read). "Enabled" left out
  // means enabled.
  std::optional<bool> StoredEnabled() const
  {
    try {
      IPersistentStoragePtr tree = LoadStorageFromFile((fRoot / "config.json").string());
      IPersistentArrayPtr items = tree->AsObject()->FindArrayOrEmpty("Connections");
      for (int i = 0; i < items->GetCount(); ++i) {
        IPersistentObjectPtr item = items->GetItem(i)->AsObject();
        if (item->FindString("ID", "") == kConnectionID) return item->FindBoolean("Enabled", true);
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  // True when a line of the log files says iMessage, from iOrigin when given.
  bool Logged(const std::string& iMessage, const std::optional<std::string>& iOrigin = std::nullopt) const
  {
    const auto folder = fRoot / "Log";
    if (!std::filesystem::exists(folder)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) continue;
        if (record.value("Message", "") != iMessage) continue;
        if (!iOrigin || record.value("Origin", "") == *iOrigin) return true;
      }
    }
    return false;
  }

  // When the configuration was last written (every save writes it anew).
  std::filesystem::file_time_type ConfigWritten() const
  {
    std::error_code error;
    return std::filesystem::last_write_time(fRoot / "config.json", error);
  }

  bool ConfirmationShown() { return fX->FindWindow(kConfirmTitle).has_value(); }

  size_t CountWindows(const std::string& iTitlePrefix)
  {
    size_t count = 0;
    for (const auto& window : fX->VisibleTopLevels())
      if (window.Title.rfind(iTitlePrefix, 0) == 0) ++count;
    return count;
  }

  // Presses a key in the main window; a window titled iTitle (one more of
  // them) must open. It is closed with Escape and the main window gets the
  // focus back, as a window manager would give it.
  void KeyOpensWindow(const TXClient::TWindowInfo& iMain, const std::string& iKey,
                      const std::vector<std::string>& iModifiers, const std::string& iTitle)
  {
    SCOPED_TRACE(iKey + " -> " + iTitle);
    fX->Focus(iMain.Window);
    const size_t before = CountWindows(iTitle);
    ASSERT_TRUE(fX->Key(iKey, iModifiers)) << "no such key";
    ASSERT_NO_FATAL_FAILURE(CloseNewWindow(iMain, iTitle, before));
  }

  // Waits for one more window titled iTitle than iBefore, then closes it
  // with Escape (or, when it stays, its close button).
  void CloseNewWindow(const TXClient::TWindowInfo& iMain, const std::string& iTitle, size_t iBefore)
  {
    ASSERT_TRUE(WaitUntil([&] { return CountWindows(iTitle) > iBefore; }, 20s)) << "no window \"" << iTitle << "\"";
    // Counted, it may not be mapped yet.
    std::optional<TXClient::TWindowInfo> opened;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& window : fX->VisibleTopLevels())
            if (window.Title.rfind(iTitle, 0) == 0 && window.Window != iMain.Window) opened = window;
          return opened.has_value();
        },
        20s))
        << "\"" << iTitle << "\" not shown";
    fX->Focus(opened->Window);
    ASSERT_TRUE(fX->Key("Escape"));
    if (!WaitUntil([&] { return CountWindows(iTitle) == iBefore; }, 5s)) fX->RequestClose(opened->Window);
    ASSERT_TRUE(WaitUntil([&] { return CountWindows(iTitle) == iBefore; }, 20s)) << "\"" << iTitle << "\" stays";
    fX->Focus(iMain.Window);
  }

  // Opens a menu of the menu bar with Alt and its letter, then runs the
  // command of iLetter in it.
  void MenuCommand(const TXClient::TWindowInfo& iMain, const std::string& iMenuLetter, const std::string& iLetter)
  {
    SCOPED_TRACE("Alt+" + iMenuLetter + ", " + iLetter);
    fX->Focus(iMain.Window);
    const size_t before = fX->VisibleTopLevels().size();
    ASSERT_TRUE(fX->Key(iMenuLetter, {"Alt_L"}));
    ASSERT_TRUE(WaitUntil([&] { return fX->VisibleTopLevels().size() > before; }, 20s)) << "the menu did not open";
    ASSERT_TRUE(fX->Key(iLetter));  // what it does, the caller waits for
  }

  // Answers the confirmation box of a command and waits for the stored state.
  void ConfirmAndExpectEnabled(const std::string& iKey, bool iEnabled)
  {
    ASSERT_NO_FATAL_FAILURE(AnswerConfirmation(iKey));
    ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == iEnabled; }, 20s)) << "enabled should be " << iEnabled;
  }

  // Answers the confirmation box with a key (a window manager would give
  // the new box the focus; Qt asks for it itself, we make sure).
  void AnswerConfirmation(const std::string& iKey)
  {
    const auto box = fX->WaitForWindow(kConfirmTitle, 20s);
    ASSERT_TRUE(box) << "no confirmation box. " << ProgramOutput();
    fX->Focus(box->Window);
    ASSERT_TRUE(fX->Key(iKey));
    ASSERT_TRUE(WaitUntil([&] { return !ConfirmationShown(); }, 20s)) << "the confirmation box stays";
  }

  // Selects the only connection and runs the first command of the list's
  // pop-up menu (it offers the commands the connection's state allows:
  // "Start" when stopped, "Stop" first when running).
  void RunFirstListMenuCommand(const TXClient::TWindowInfo& iMain)
  {
    fX->Focus(iMain.Window);
    // An empty spot of the list focuses it; Home makes the first row current
    // and Space selects it (a second Space keeps it selected).
    ASSERT_TRUE(fX->Click(iMain.X + iMain.Width / 10, iMain.Y + iMain.Height / 2));
    ASSERT_TRUE(fX->Key("Home"));
    ASSERT_TRUE(fX->Key("space"));
    const size_t before = fX->VisibleTopLevels().size();
    // Qt on X11 opens context menus from the Menu key only (not Shift+F10).
    ASSERT_TRUE(fX->Key("Menu")) << "the X keyboard map has no Menu key";
    ASSERT_TRUE(WaitUntil([&] { return fX->VisibleTopLevels().size() > before; }, 20s)) << "no pop-up menu";
    ASSERT_TRUE(fX->Key("Down"));
    ASSERT_TRUE(fX->Key("Return"));
  }

  void ExpectWindowStateFile()
  {
    const auto file = fRoot / "Ordalink.ini";
    ASSERT_TRUE(std::filesystem::exists(file)) << "no window-state file";
    TIniDocument ini;
    ASSERT_TRUE(ini.LoadFromFile(file));
    for (const char* key : {"Left", "Top", "Width", "Height", "ConnectionsWidth"})
      EXPECT_TRUE(ini.ValueExists("MainForm", key)) << "[MainForm] " << key << "\n" << ini.SaveToString();
    EXPECT_TRUE(ini.SectionExists("MainFormLog")) << ini.SaveToString();
    EXPECT_TRUE(ini.ValueExists("ConverterRules", "ColumnWidths")) << ini.SaveToString();
  }

  uint64_t Content(const TXClient::TWindowInfo& iWindow)
  {
    return fX->ContentHash(iWindow.X, iWindow.Y, iWindow.Width, iWindow.Height);
  }

  // Saves the screen once the window shows settled content of its own (a
  // drawn window: text, frames and icons in many colours, not a blank area),
  // and checks that the file is a PNG of the whole screen.
  void ShootWindow(const TXClient::TWindowInfo& iWindow, const std::filesystem::path& iFile)
  {
    ASSERT_TRUE(WaitUntil([&] { return fX->CountColours(iWindow.X, iWindow.Y, iWindow.Width, iWindow.Height) >= 16; },
                          20s))
        << "the window shows no content";
    ASSERT_TRUE(fX->WaitForSettledContent(iWindow.X, iWindow.Y, iWindow.Width, iWindow.Height, 20s))
        << "the window's content does not settle";
    ASSERT_TRUE(fX->SaveScreenPng(iFile));
    const std::string png = ReadFile(iFile);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << iFile;
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    auto bigEndian = [&](size_t iAt) {
      return uint32_t(uint8_t(png[iAt])) << 24 | uint32_t(uint8_t(png[iAt + 1])) << 16 |
             uint32_t(uint8_t(png[iAt + 2])) << 8 | uint32_t(uint8_t(png[iAt + 3]));
    };
    EXPECT_GE(bigEndian(16), uint32_t(iWindow.X + iWindow.Width)) << "PNG narrower than the window";
    EXPECT_GE(bigEndian(20), uint32_t(iWindow.Y + iWindow.Height)) << "PNG lower than the window";
  }

  TTempDir fDir{"ordalink-windowed-scenario"};
  std::filesystem::path fRoot = fDir.Path() / "root";
  xsession::TXvfb fXvfb;
  std::unique_ptr<TXClient> fX;
  TChildProcess fProgram;
};

TEST_F(WindowedScenario, StartStopAndCloseThroughTheWindow)
{
  StartProgram();
  const auto main = WaitForMainWindow();
  ASSERT_TRUE(main) << "no main window. " << ProgramOutput();

  const auto artifacts = std::filesystem::path(ORDALINK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  ASSERT_NO_FATAL_FAILURE(ShootWindow(*main, artifacts / "windowed-main.png"));

  ASSERT_EQ(StoredEnabled(), false);
  ASSERT_NO_FATAL_FAILURE(RunFirstListMenuCommand(*main));
  ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == true; }, 20s)) << "the connection was not started";
  EXPECT_TRUE(WaitUntil([&] { return Logged("Connection started", kConnectionID); }));

  ASSERT_NO_FATAL_FAILURE(RunFirstListMenuCommand(*main));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == false; }, 20s)) << "the connection was not stopped";
  EXPECT_TRUE(WaitUntil([&] { return Logged("Connection stopped", kConnectionID); }));

  // The close button, answered "No": the program goes on.
  fX->RequestClose(main->Window);
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("n"));
  EXPECT_TRUE(fProgram.Running());
  EXPECT_TRUE(fX->FindWindow(kMainTitle));
  EXPECT_FALSE(Logged("Application closing"));

  // Again, answered "Yes": an orderly end.
  fX->RequestClose(main->Window);
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  const int status = fProgram.Wait(60s);
  ASSERT_NE(status, -1) << "the program did not end. " << ProgramOutput();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ". " << ProgramOutput();
  EXPECT_EQ(WEXITSTATUS(status), 0) << ProgramOutput();

  EXPECT_TRUE(Logged("Application closing"));
  EXPECT_EQ(StoredEnabled(), false);
  ExpectWindowStateFile();
}

// The main window, a status window and the converter page at the default
// size, saved with the test artifacts for a look: every tool-bar command,
// whole timestamps and names, captions in grey.
TEST_F(WindowedScenario, ScreenshotsOfTheMainPagesAtTheDefaultSize)
{
  WriteFile(fRoot / "config.json", R"({"Connections": [
    {"Type": "Dummy", "ID": "dummy1", "Description": "Studio dummy", "MQTT": {"Enabled": false},
     "Parameters": ["mixer/fader/1/level,I,5", "mixer/fader/2/level,I,7", "mixer/mute,B,1"]},
    {"Type": "Timer", "ID": "timer1", "Description": "Clock", "Enabled": false, "MQTT": {"Enabled": false}},
    {"Type": "Videohub", "ID": "router1", "Description": "Unreachable router", "Host": "127.0.0.1", "Port": 1,
     "MQTT": {"Enabled": false}}],
   "ConverterRules": {"Folders": [{"Name": "Studio A", "Rules": [
      {"Source": "dummy1/mixer/fader/1/level", "Description": "Fader to fader", "Conversions": [{"Type": "Negate"}],
       "Destinations": [{"Parameter": "dummy1/mixer/fader/2/level"}]}]}],
    "Rules": [{"Source": "dummy1/mixer/mute", "Destinations": [{"Parameter": "timer1/Enabled"}],
               "LUAScript": "return value"}]}})");
  StartProgram();
  const auto main = WaitForMainWindow();
  ASSERT_TRUE(main) << "no main window. " << ProgramOutput();
  EXPECT_TRUE(WaitUntil([&] { return Logged("Connection started", kConnectionID); }));
  const auto artifacts = std::filesystem::path(ORDALINK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  auto shoot = [&](const char* iName) { ShootWindow(*main, artifacts / iName); };
  ASSERT_NO_FATAL_FAILURE(shoot("main-window.png"));

  // The status window of the only running connection: its row comes first.
  fX->Focus(main->Window);
  ASSERT_TRUE(fX->Click(main->X + main->Width / 10, main->Y + main->Height / 2));
  ASSERT_TRUE(fX->Key("Home"));
  const uint64_t listShown = Content(*main);
  ASSERT_TRUE(fX->Key("space"));
  // The status page replaces the list's page; values arrive, the sort settles.
  ASSERT_TRUE(WaitUntil([&] { return Content(*main) != listShown; }, 20s)) << "no status window";
  ASSERT_NO_FATAL_FAILURE(shoot("status-window.png"));

  // The next row: a device that cannot be reached says why under its banner.
  EXPECT_TRUE(WaitUntil([&] { return Logged("Unable to connect: Connection refused", "router1"); }));
  const uint64_t dummyShown = Content(*main);
  ASSERT_TRUE(fX->Key("Down"));
  ASSERT_TRUE(WaitUntil([&] { return Content(*main) != dummyShown; }, 20s)) << "no status window";
  ASSERT_NO_FATAL_FAILURE(shoot("status-window-not-connected.png"));

  // Ctrl+Tab from the list turns the main window's pages.
  const uint64_t statusShown = Content(*main);
  ASSERT_TRUE(fX->Key("Tab", {"Control_L"}));
  ASSERT_TRUE(WaitUntil([&] { return Content(*main) != statusShown; }, 20s)) << "the page did not turn";
  ASSERT_NO_FATAL_FAILURE(shoot("converter-page.png"));
}

// Every command without a mouse: the menus through Alt and their letters (and
// F10), the connection commands through their keys, the list's own keys, and
// Tab into the tool bar.
TEST_F(WindowedScenario, EveryCommandIsReachedFromTheKeyboard)
{
  // Where a browser would open the documentation; without one, the program
  // says so in a message box.
  const auto opened = fDir.Path() / "browser.txt";
  WriteFile(fDir.Path() / "browser.sh", "#!/bin/sh\necho \"$1\" > '" + opened.string() + "'\n");
  std::filesystem::permissions(fDir.Path() / "browser.sh", std::filesystem::perms::owner_all);
  ::setenv("BROWSER", (fDir.Path() / "browser.sh").c_str(), 1);
  StartProgram();
  const auto main = WaitForMainWindow();
  ASSERT_TRUE(main) << "no main window. " << ProgramOutput();
  ASSERT_TRUE(WaitUntil([&] { return Logged("Application starting"); }, 30s));
  const auto artifacts = std::filesystem::path(ORDALINK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string picker = "Add Connection";

  // The menu bar: Alt+C shows the "Connection" menu with its letters and keys.
  fX->Focus(main->Window);
  const size_t windows = fX->VisibleTopLevels().size();
  ASSERT_TRUE(fX->Key("c", {"Alt_L"}));
  ASSERT_TRUE(WaitUntil([&] { return fX->VisibleTopLevels().size() > windows; }, 20s)) << "Alt+C opens no menu";
  ASSERT_TRUE(fX->WaitForSettledContent(main->X, main->Y, main->Width, main->Height, 20s));
  ASSERT_TRUE(fX->SaveScreenPng(artifacts / "windowed-menu-connection.png"));
  ASSERT_TRUE(fX->Key("Escape"));
  ASSERT_TRUE(WaitUntil([&] { return fX->VisibleTopLevels().size() == windows; }, 20s));
  ASSERT_TRUE(fX->Key("Escape"));
  // F10 opens the menu bar's first menu.
  ASSERT_TRUE(fX->Key("F10"));
  ASSERT_TRUE(WaitUntil([&] { return fX->VisibleTopLevels().size() > windows; }, 20s)) << "F10 opens no menu";
  ASSERT_TRUE(fX->Key("a"));  // "Add..."
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, picker, 0));

  // "Add..." by its letter and by its keys (Ctrl+N anywhere, Insert on the list).
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "a"));
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, picker, 0));
  ASSERT_NO_FATAL_FAILURE(KeyOpensWindow(*main, "n", {"Control_L"}, picker));
  // The list gets the focus by a click; Home and Space select the connection.
  ASSERT_TRUE(fX->Click(main->X + main->Width / 10, main->Y + main->Height / 2));
  ASSERT_TRUE(fX->Key("Home"));
  ASSERT_TRUE(fX->Key("space"));
  ASSERT_NO_FATAL_FAILURE(KeyOpensWindow(*main, "Insert", {}, picker));

  // "Edit": Return and F2 on the list, its letter in the menu.
  const std::string editor = "Edit Connection - ";
  ASSERT_NO_FATAL_FAILURE(KeyOpensWindow(*main, "Return", {}, editor));
  ASSERT_NO_FATAL_FAILURE(KeyOpensWindow(*main, "F2", {}, editor));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "e"));
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, editor, 0));

  // Start, Restart and Stop: their keys and their letters; Restart and Stop ask.
  ASSERT_EQ(StoredEnabled(), false);
  fX->Focus(main->Window);
  ASSERT_TRUE(fX->Key("F5"));
  ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == true; }, 20s)) << "F5 did not start the connection";
  // A restart stops and starts: two saves, and the connection still enabled.
  auto restarted = [&](std::filesystem::file_time_type iBefore) {
    return WaitUntil([&] { return ConfigWritten() != iBefore && StoredEnabled() == true; }, 20s);
  };
  auto before = ConfigWritten();
  ASSERT_TRUE(fX->Key("F5", {"Control_L", "Shift_L"}));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  EXPECT_TRUE(restarted(before)) << "Ctrl+Shift+F5 did not restart";
  fX->Focus(main->Window);
  ASSERT_TRUE(fX->Key("F5", {"Shift_L"}));
  ASSERT_NO_FATAL_FAILURE(ConfirmAndExpectEnabled("y", false));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "s"));
  ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == true; }, 20s)) << "Start by its letter";
  before = ConfigWritten();
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "t"));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  EXPECT_TRUE(restarted(before)) << "Restart by its letter";
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "o"));
  ASSERT_NO_FATAL_FAILURE(ConfirmAndExpectEnabled("y", false));

  // Tab reaches the tool bar: Shift+Tab from the list is its last enabled
  // command ("Start" for a stopped connection), Space runs it.
  fX->Focus(main->Window);
  ASSERT_TRUE(fX->Key("Tab", {"Shift_L"}));
  ASSERT_TRUE(fX->Key("space"));
  ASSERT_TRUE(WaitUntil([&] { return StoredEnabled() == true; }, 20s)) << "Shift+Tab, Space did not start it";
  ASSERT_TRUE(fX->Key("Tab"));  // back to the list
  ASSERT_TRUE(fX->Key("F5", {"Shift_L"}));
  ASSERT_NO_FATAL_FAILURE(ConfirmAndExpectEnabled("y", false));

  // The other menus.
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "i"));
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, "Settings", 0));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "t", "l"));
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, "Log Archive", 0));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "h", "b"));
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, "Bug Report", 0));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "h", "a"));  // "About": a box titled as the program
  ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, kMainTitle, 1));
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "h", "d"));
  // The browser (however long it takes to start) or the box saying there is none.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(opened) || CountWindows(kMainTitle) > 1; }, 20s))
      << "the documentation opens nowhere";
  if (!std::filesystem::exists(opened)) {
    ASSERT_NO_FATAL_FAILURE(CloseNewWindow(*main, kMainTitle, 1));  // "No web browser could be opened ..."
  }
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "x"));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("n"));  // "Really close application?"
  EXPECT_TRUE(fProgram.Running());

  // "Remove": its letter asks first (No keeps it), Delete on the list removes it.
  ASSERT_NO_FATAL_FAILURE(MenuCommand(*main, "c", "r"));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("n"));
  ASSERT_EQ(StoredEnabled(), false);
  fX->Focus(main->Window);
  ASSERT_TRUE(fX->Click(main->X + main->Width / 10, main->Y + main->Height / 2));
  ASSERT_TRUE(fX->Key("Home"));
  ASSERT_TRUE(fX->Key("space"));
  ASSERT_TRUE(fX->Key("Delete"));
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  EXPECT_TRUE(WaitUntil([&] { return !StoredEnabled().has_value(); }, 20s)) << "Delete did not remove the connection";

  fX->RequestClose(main->Window);
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  const int status = fProgram.Wait(60s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ". " << ProgramOutput();
}

// Ten Dummy connections whose converter rules form a cycle (d00/p0 writes
// d01/p0, ..., d09/p0 writes d00/p0): an echoed write fires the rules again,
// so the cycle runs for ever from the start. The window still answers every
// command at once, whichever page shows the flood: Return opens the editor of
// a connection and of a rule within 300 ms.
TEST_F(WindowedScenario, TheWindowAnswersAtOnceWhileACycleOfRulesRuns)
{
  nlohmann::json connections = nlohmann::json::array();
  nlohmann::json rules = nlohmann::json::array();
  auto id = [](int i) { return std::string("d0") + std::to_string(i % 10); };
  for (int i = 0; i < 10; ++i) {
    connections.push_back({{"Type", "Dummy"},
                           {"ID", id(i)},
                           {"Description", "Cycle " + id(i)},
                           {"MQTT", {{"Enabled", false}}},
                           {"Parameters", {"p0,I,0"}}});
    rules.push_back({{"Source", id(i) + "/p0"}, {"Destinations", {{{"Parameter", id(i + 1) + "/p0"}}}}});
  }
  // Around them, a studio's worth of other connections.
  for (int i = 0; i < 280; ++i)
    connections.push_back({{"Type", "Dummy"},
                           {"ID", "s" + std::to_string(i)},
                           {"Description", "Studio " + std::to_string(i)},
                           {"MQTT", {{"Enabled", false}}},
                           {"Parameters", {"a,I,0", "b,S,x", "c,B,false"}}});
  WriteFile(fRoot / "config.json",
            nlohmann::json{{"Connections", connections}, {"ConverterRules", {{"Rules", rules}}}}.dump());
  StartProgram();
  const auto main = WaitForMainWindow();
  ASSERT_TRUE(main) << "no main window. " << ProgramOutput();
  auto logBytes = [&] {
    uintmax_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fRoot / "Log", error))
      total += entry.is_regular_file(error) ? entry.file_size(error) : 0;
    return total;
  };
  ASSERT_TRUE(WaitUntil([&] { return logBytes() > 4'000'000; }, 60s)) << "the cycle does not run";

  // Return opens a window whose title starts with iTitle; how long it took.
  auto timeToOpen = [&](const std::string& iTitle) {
    fX->Focus(main->Window);
    fX->Sync();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fX->Key("Return"));
    EXPECT_TRUE(WaitUntil([&] { return CountWindows(iTitle) > 0; }, 60s)) << "no window \"" << iTitle << "\"";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    CloseNewWindow(*main, iTitle, 0);
    return took;
  };
  struct TPage {
    const char* Shown;  // Ctrl and this digit: the page on screen while the flood comes in
    const char* List;   // Ctrl and this digit: the page whose first row Return then opens
    const char* Opens;
  };
  const TPage pages[] = {
      {"1", "1", "Edit Connection - "}, {"3", "1", "Edit Connection - "}, {"2", "2", "Edit Rule"}};
  for (const TPage& page : pages) {
    SCOPED_TRACE(std::string("page ") + page.Shown + ", then " + page.Opens);
    fX->Focus(main->Window);
    ASSERT_TRUE(fX->Key(page.Shown, {"Control_L"}));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(fX->Key(page.List, {"Control_L"}));
    ASSERT_TRUE(fX->Key("Home"));
    const auto took = timeToOpen(page.Opens);
    EXPECT_LT(took.count(), 300) << "ms from Return to the window";
  }
  const uintmax_t before = logBytes();
  EXPECT_TRUE(WaitUntil([&] { return logBytes() > before; }, 10s)) << "the cycle stopped";

  fX->RequestClose(main->Window);
  ASSERT_NO_FATAL_FAILURE(AnswerConfirmation("y"));
  const int status = fProgram.Wait(60s);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ". " << ProgramOutput();
}

TEST_F(WindowedScenario, TerminateSignalClosesWithoutAsking)
{
  StartProgram();
  ASSERT_TRUE(WaitForMainWindow()) << "no main window. " << ProgramOutput();
  ASSERT_TRUE(WaitUntil([&] { return Logged("Application starting"); }, 30s));

  ASSERT_EQ(::kill(fProgram.Pid(), SIGTERM), 0);
  // A question would keep the program waiting for an answer.
  const int status = fProgram.Wait(60s);
  ASSERT_NE(status, -1) << "the program did not end" << (ConfirmationShown() ? " (it asks a question)" : "") << ". "
                        << ProgramOutput();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ". " << ProgramOutput();
  EXPECT_EQ(WEXITSTATUS(status), 0) << ProgramOutput();
  EXPECT_TRUE(Logged("Application closing"));
  EXPECT_EQ(StoredEnabled(), false);
  ExpectWindowStateFile();
}

} // namespace
