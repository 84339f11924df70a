// The shared layer of the windows: bus receiver, prompter and guarded slots,
// window and column layouts, clipboard formats and icons.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Program/Globals.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "support/BusProbe.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/PostToGuiThread.h"
#include "GUI/ScriptedPrompter.h"
#include "GuiTestEnvironment.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <optional>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Bus receiver

TEST(QtBusReceiver, QueuesOnTheBusThreadAndDrainsOnTheGuiThreadWithOnePost)
{
  TSimpleMQBus bus;
  TBusProbe probe(bus);
  auto receiver = std::make_unique<TQtBusReceiver>(bus);
  std::vector<std::string> seen;
  bool offGuiThread = false;
  const auto guiThread = std::this_thread::get_id();
  receiver->SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    if (std::this_thread::get_id() != guiThread) offGuiThread = true;
    seen.push_back(iMessage.Text);
    // Message "3" makes the handler throw, to show that one failing handler does not stop delivery
    // of the rest.
    if (iMessage.Text == "3") throw std::runtime_error("handler failed");
  });

  constexpr int cCount = 100;
  std::thread publisher([&] {
    for (int i = 0; i < cCount; ++i) bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", std::to_string(i)));
  });
  // Joining first means all 100 messages are published before anything is checked.
  publisher.join();
  // Nothing runs until the GUI thread turns to its events: everything is queued
  // behind one posted call.
  ASSERT_TRUE(probe.WaitDispatched());
  EXPECT_EQ(receiver->PendingCount(), size_t(cCount));
  EXPECT_EQ(receiver->PostCount(), 1u);
  EXPECT_TRUE(seen.empty());

  // Only turning the event loop drains the queue, and the handler then runs on this thread.
  ASSERT_TRUE(ProcessEventsUntil([&] { return seen.size() == size_t(cCount); }));
  EXPECT_FALSE(offGuiThread);
  for (int i = 0; i < cCount; ++i) EXPECT_EQ(seen[size_t(i)], std::to_string(i));  // the failing handler did not stop the rest
  EXPECT_EQ(receiver->PostCount(), 1u);

  // An empty queue posts again.
  bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "again"));
  ASSERT_TRUE(probe.WaitDispatched());
  // The queue was empty again, so this single message causes a second post: the receiver posts
  // once each time its queue goes from empty to not empty.
  EXPECT_EQ(receiver->PostCount(), 2u);

  // Destroyed with a message queued and a call posted: the call dies with it.
  receiver.reset();
  // The receiver was destroyed with "again" queued and its call posted; processing events now must
  // not deliver it, so the count stays at 100.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), size_t(cCount));
}

TEST(QtBusReceiver, ABurstIsDeliveredInBatchesWithTheEventLoopTurningBetween)
{
  TSimpleMQBus bus;
  TBusProbe probe(bus);
  TQtBusReceiver receiver(bus);
  size_t seen = 0;
  receiver.SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage&) { ++seen; });
  // Three full batches plus ten more, so draining takes at least four turns of the event loop.
  const size_t count = 3 * TQtBusReceiver::cMessagesPerTurn + 10;
  for (size_t i = 0; i < count; ++i) bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "x"));
  ASSERT_TRUE(probe.WaitDispatched());

  // Posted behind the receiver's call: an event (input, a paint) waiting
  // meanwhile. It runs after the first batch, not after the whole burst.
  std::optional<size_t> seenByEvent;
  // Queued after the receiver's already posted call, this runs only once the first batch is done.
  QMetaObject::invokeMethod(qApp, [&] { seenByEvent = seen; }, Qt::QueuedConnection);
  ASSERT_TRUE(ProcessEventsUntil([&] { return seen == count; }));
  ASSERT_TRUE(seenByEvent.has_value());
  EXPECT_GT(*seenByEvent, 0u);
  // At most one batch ran before the event did, so the receiver gives the loop back between
  // batches instead of draining all at once.
  EXPECT_LE(*seenByEvent, TQtBusReceiver::cMessagesPerTurn);
  EXPECT_EQ(receiver.PostCount(), 1u);  // the batches after the first are the receiver's own
  bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "later"));
  ASSERT_TRUE(probe.WaitDispatched());
  EXPECT_EQ(receiver.PostCount(), 2u);
}

// ---------------------------------------------------------------------------
// Calls posted to the GUI thread

// Calls posted from another thread while the GUI thread runs them: each runs
// there, in order, with its captures intact. Qt may destroy a call on the
// posting thread once it has run; under ThreadSanitizer that must be no race
// with the call's own reads.
TEST(PostToGuiThread, CallsFromAnotherThreadRunOnTheGuiThreadInOrder)
{
  QObject context;
  const auto guiThread = std::this_thread::get_id();
  constexpr int cCalls = 2000;
  std::vector<std::string> seen;  // GUI thread only
  bool offGuiThread = false;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    for (int i = 0; i < cCalls; ++i) {
      // Heap-held captures: what the call reads and its destruction frees.
      PostToGuiThread(&context, [&, text = std::string(64, 'x') + std::to_string(i)] {
        if (std::this_thread::get_id() != guiThread) offGuiThread = true;
        seen.push_back(text.substr(64));
      });
    }
    posted = true;
  });
  // The loop runs on the GUI thread while the poster is still posting, so calls run interleaved
  // with new posts.
  const bool allRan = ProcessEventsUntil([&] { return posted.load() && seen.size() == size_t(cCalls); });
  // Joined after the loop, so the poster has finished before the results are read.
  poster.join();
  ASSERT_TRUE(allRan) << seen.size() << " calls ran";
  EXPECT_FALSE(offGuiThread);
  for (int i = 0; i < cCalls; ++i) EXPECT_EQ(seen[size_t(i)], std::to_string(i));
}

// ---------------------------------------------------------------------------
// Prompter, Confirm, guarded slots

TEST(Prompter, ConfirmBoxIsAYesNoQuestionOnTopWithNoAsDefault)
{
  // Both defaults are checked; only the default button should differ between them.
  for (bool yesIsDefault : {false, true}) {
    auto box = TQtPrompter::CreateConfirmBox(nullptr, "Delete the connection?", yesIsDefault);
    EXPECT_EQ(box->windowTitle(), "Confirmation");
    EXPECT_EQ(box->text(), "Delete the connection?");
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box->defaultButton(), box->button(yesIsDefault ? QMessageBox::Yes : QMessageBox::No));
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
  }
}

TEST(Prompter, PlainMessagesCarryTheInformationIcon)
{
  auto box = TQtPrompter::CreateMessageBox(nullptr, "Vantorel Connect 1.0");
  EXPECT_EQ(box->text(), "Vantorel Connect 1.0");
  EXPECT_EQ(box->icon(), QMessageBox::Information);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
}

TEST(Prompter, ScriptedAnswersAndUnexpectedPromptsGetTheCautiousAnswer)
{
  TScriptedPrompter prompter;
  // The override installs the scripted prompter for this scope; Confirm goes through whichever
  // prompter is current.
  TPrompterOverride use(prompter);
  prompter.ExpectConfirm(true);
  EXPECT_TRUE(Confirm("First?"));
  EXPECT_FALSE(Confirm("Second?"));  // not scripted: No
  EXPECT_EQ(prompter.Texts(TScriptedPrompter::pkConfirm), (QStringList{"First?", "Second?"}));
  // Only the unscripted second prompt counts as unexpected; both texts are recorded.
  EXPECT_EQ(prompter.UnexpectedCount(), 1u);
}

TEST(Prompter, OverrideRestoresThePreviousPrompter)
{
  IPrompter* original = &Prompter();
  {
    TScriptedPrompter outer;
    TPrompterOverride useOuter(outer);
    {
      TScriptedPrompter inner;
      // Overrides nest: each restores the prompter that was current when it was made.
      TPrompterOverride useInner(inner);
      EXPECT_EQ(&Prompter(), &inner);
    }
    EXPECT_EQ(&Prompter(), &outer);
  }
  EXPECT_EQ(&Prompter(), original);
}

TEST(Guarded, AnExceptionInASlotIsShownAndDoesNotLeaveTheSlot)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  QPushButton button;
  int runs = 0;
  // Guarded wraps the slot, catches what it throws and reports the message as an error through the
  // current prompter.
  QObject::connect(&button, &QPushButton::clicked, &button, Guarded(&button, [&] {
                     ++runs;
                     throw std::runtime_error("Port is not a number");
                   }));
  QObject::connect(&button, &QPushButton::toggled, &button, Guarded(&button, [&](bool iOn) {
                     // A thrown value that is no std::exception is reported as "Unknown error".
                     if (iOn) throw 42;  // not a std::exception
                   }));
  button.click();
  // toggled is emitted only by a checkable button, so it must be made checkable before setChecked.
  button.setCheckable(true);
  button.setChecked(true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(prompter.Errors(), (QStringList{"Port is not a number", "Unknown error"}));
  // With nothing thrown, GuardedRun returns true; a null widget is accepted.
  EXPECT_TRUE(GuardedRun(nullptr, [] {}));
}

// ---------------------------------------------------------------------------
// Window bounds

TEST(WindowState, FormPositionRoundTripAndOffScreenBoundsAreIgnored)
{
  TIniDocument ini;
  QWidget window;
  window.setGeometry(40, 50, 300, 200);
  SaveFormPosition(ini, "TestForm", window);
  EXPECT_EQ(ini.ReadInteger("TestForm", "Left", -1), 40);
  EXPECT_EQ(ini.ReadInteger("TestForm", "Top", -1), 50);
  EXPECT_EQ(ini.ReadInteger("TestForm", "Width", -1), 300);
  EXPECT_EQ(ini.ReadInteger("TestForm", "Height", -1), 200);
  // Read with a default of true, so false proves the flag was written.
  EXPECT_FALSE(ini.ReadBool("TestForm", "Maximized", true));

  QWidget other;
  other.setGeometry(0, 0, 100, 100);
  // The last argument is the maximised state used when the document has none.
  RestoreFormPosition(ini, "TestForm", other, false);
  EXPECT_EQ(other.geometry(), QRect(40, 50, 300, 200));
  EXPECT_FALSE(other.windowState() & Qt::WindowMaximized);

  // Bounds beyond every screen keep the window where it is.
  const QRect screens = QGuiApplication::primaryScreen()->virtualGeometry();
  // Left is moved far past the right edge of all screens; the restore must then leave other at its
  // current bounds.
  ini.WriteInteger("TestForm", "Left", screens.right() + 5000);
  RestoreFormPosition(ini, "TestForm", other, false);
  EXPECT_EQ(other.geometry(), QRect(40, 50, 300, 200));

  // Missing keys keep the current values; "Maximized" falls back to the default.
  TIniDocument partial;
  partial.WriteInteger("TestForm", "Width", 250);
  // Only Width is present: Left, Top and Height keep the widget's values, and with no Maximized
  // key the default true applies.
  RestoreFormPosition(partial, "TestForm", other, true);
  EXPECT_EQ(other.geometry(), QRect(40, 50, 250, 200));
  EXPECT_TRUE(other.windowState() & Qt::WindowMaximized);

  // No section: bounds untouched, the default still decides.
  QWidget third;
  third.setGeometry(10, 10, 120, 80);
  // A document without the section leaves the bounds alone and still applies the default.
  RestoreFormPosition(TIniDocument{}, "Missing", third, false);
  EXPECT_EQ(third.geometry(), QRect(10, 10, 120, 80));
  EXPECT_FALSE(third.windowState() & Qt::WindowMaximized);
}

TEST(WindowState, ChildWidgetsWriteNothing)
{
  TIniDocument ini;
  QWidget window;
  QWidget child(&window);
  // A child widget is no window, so nothing is saved and not even the section is created.
  SaveFormPosition(ini, "Child", child);
  EXPECT_FALSE(ini.SectionExists("Child"));
}

TEST(WindowState, ProgramDocumentIsTheWindowStateIni)
{
  QWidget window;
  window.setGeometry(12, 34, 210, 180);
  // The overload without a document writes to the program's window-state document.
  SaveFormPosition("ProgramDocumentTest", window);
  EXPECT_EQ(WindowStateIni().ReadInteger("ProgramDocumentTest", "Height", -1), 180);
}

// ---------------------------------------------------------------------------
// Column layouts

class TreeLayout : public ::testing::Test {
protected:
  // Four columns and no rows; widths 100 to 103 let each column be recognised by its width.
  TreeLayout() : fModel(0, 4)
  {
    fView.setModel(&fModel);
    for (int i = 0; i < 4; ++i) Header().resizeSection(i, 100 + i);
  }
  QHeaderView& Header() { return *fView.header(); }
  std::vector<int> Widths()
  {
    std::vector<int> result;
    // A hidden column reports 0, the same value the saved layout uses for it.
    for (int i = 0; i < 4; ++i) result.push_back(Header().isSectionHidden(i) ? 0 : Header().sectionSize(i));
    return result;
  }
  std::vector<int> Order()
  {
    std::vector<int> result;
    // Logical index shown at each visual position, left to right.
    for (int i = 0; i < 4; ++i) result.push_back(Header().logicalIndex(i));
    return result;
  }

  QStandardItemModel fModel;
  QTreeView fView;
};

TEST_F(TreeLayout, SaveWritesWidthsOrderAndSortOnlyWithSortMarks)
{
  TIniDocument ini;
  Header().setSectionHidden(2, true);
  // Visual position 3 moves to 0, so logical column 3 comes first.
  Header().moveSection(3, 0);  // visual order: 3 0 1 2
  Header().setSortIndicatorShown(false);
  SaveTreeLayout(ini, "Columns", Header());
  // Widths are by logical column, with hidden column 2 saved as 0; the order lists logical indexes
  // by visual position.
  EXPECT_EQ(ini.ReadString("Columns", "ColumnWidths", ""), "100,101,0,103");
  EXPECT_EQ(ini.ReadString("Columns", "ColumnOrder", ""), "3,0,1,2");
  // With the sort indicator hidden, no sort column or direction is written.
  EXPECT_FALSE(ini.ValueExists("Columns", "SortColumn"));

  Header().setSortIndicatorShown(true);
  Header().setSortIndicator(1, Qt::AscendingOrder);
  SaveTreeLayout(ini, "Columns", Header());
  EXPECT_EQ(ini.ReadInteger("Columns", "SortColumn", -1), 1);
  // The direction is stored as a word, not a number.
  EXPECT_EQ(ini.ReadString("Columns", "SortDirection", ""), "Ascending");
}

TEST_F(TreeLayout, RestoreAppliesWidthsAsFarAsTheyGo)
{
  struct TCase {
    const char* Widths;
    std::vector<int> Expected;
  } cases[] = {
      {"150,0,170,180", {150, 0, 170, 180}},    // 0 hides
      {"150,160", {150, 160, 102, 103}},        // fewer entries: only the first columns change
      {"150,x,170,180,190", {150, 101, 170, 180}},  // not a number: current width; extra entries ignored
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Widths);
    for (int i = 0; i < 4; ++i) {
      // The fixture is shared by all cases, so widths and visibility are reset before each one.
      Header().setSectionHidden(i, false);
      Header().resizeSection(i, 100 + i);
    }
    TIniDocument ini;
    ini.WriteString("Columns", "ColumnWidths", c.Widths);
    EXPECT_TRUE(RestoreTreeLayout(ini, "Columns", Header()));
    EXPECT_EQ(Widths(), c.Expected);
  }
}

TEST_F(TreeLayout, RestoreWithoutWidthsChangesNothing)
{
  TIniDocument ini;
  ini.WriteString("Columns", "ColumnOrder", "3,2,1,0");
  // Without ColumnWidths the restore returns false and applies nothing, not even the order that is
  // present.
  EXPECT_FALSE(RestoreTreeLayout(ini, "Columns", Header()));
  ini.WriteString("Columns", "ColumnWidths", "");
  EXPECT_FALSE(RestoreTreeLayout(ini, "Columns", Header()));
  EXPECT_EQ(Order(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(TreeLayout, RestoreOrderSkipsBadEntriesAndSortFollowsTheMarks)
{
  TIniDocument ini;
  ini.WriteString("Columns", "ColumnWidths", "100,101,102,103");
  // Entry 9 is out of range and x is no number, so both are skipped; 3 goes to visual position 0
  // and 0 to position 3.
  ini.WriteString("Columns", "ColumnOrder", "3,9,x,0");
  ini.WriteInteger("Columns", "SortColumn", 2);
  Header().setSortIndicatorShown(true);
  Header().setSortIndicator(0, Qt::AscendingOrder);
  EXPECT_TRUE(RestoreTreeLayout(ini, "Columns", Header()));
  EXPECT_EQ(Header().logicalIndex(0), 3);
  EXPECT_EQ(Header().logicalIndex(3), 0);
  EXPECT_EQ(Header().sortIndicatorSection(), 2);
  EXPECT_EQ(Header().sortIndicatorOrder(), Qt::DescendingOrder);  // missing direction: Descending

  // An unknown direction leaves the header's current order, set to Ascending just below.
  ini.WriteString("Columns", "SortDirection", "Sideways");  // not applied
  Header().setSortIndicator(1, Qt::AscendingOrder);
  ini.WriteInteger("Columns", "SortColumn", 1);
  RestoreTreeLayout(ini, "Columns", Header());
  EXPECT_EQ(Header().sortIndicatorOrder(), Qt::AscendingOrder);

  // A round trip reproduces the layout.
  Header().setSectionHidden(1, true);
  TIniDocument saved;
  SaveTreeLayout(saved, "Columns", Header());
  QStandardItemModel model(0, 4);
  QTreeView view;
  view.setModel(&model);
  // The new header shows sort marks like the one saved from.
  view.header()->setSortIndicatorShown(true);
  EXPECT_TRUE(RestoreTreeLayout(saved, "Columns", *view.header()));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(view.header()->isSectionHidden(i), Header().isSectionHidden(i));
    EXPECT_EQ(view.header()->logicalIndex(i), Header().logicalIndex(i));
  }
  EXPECT_EQ(view.header()->sortIndicatorSection(), Header().sortIndicatorSection());
}

// ---------------------------------------------------------------------------
// Clipboard

TEST(Clipboard, JsonGoesUnderTheNamedFormatAndAsPlainText)
{
  IPersistentArrayPtr array = NewPersistentArray();
  IPersistentObjectPtr item = array->AddObject();
  item->SetString("Path", "dhd1/fader/1/on");
  // Non-ASCII text checks that the JSON keeps UTF-8 through the clipboard.
  item->SetString("Text", "Grüße");
  {
    TClipboardWriter writer;
    writer.SetJSON(cfConverterRuleFolder, array);
    writer.Close();
  }
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  // The named format is stored under its own MIME name, and the JSON text is also set as plain
  // text.
  EXPECT_TRUE(data->hasFormat("Ordalink_ConverterRuleFolder"));
  EXPECT_TRUE(ClipboardHasFormat(cfConverterRuleFolder));
  EXPECT_FALSE(ClipboardHasFormat(cfParameter));
  EXPECT_EQ(ClipboardGetText(cfConverterRuleFolder), array->AsJSon(true, false));
  EXPECT_EQ(ClipboardGetPlainText(), array->AsJSon(true, false));
  // Reading back as JSON gives an array equal to the one written.
  EXPECT_TRUE(ClipboardGetJSON(cfConverterRuleFolder)->Equals(array));

  try {
    // Reading a format the clipboard does not hold throws EMessage instead of returning empty
    // text.
    ClipboardGetText(cfWebhookTarget);
    FAIL() << "reading a missing format must fail";
  } catch (const EMessage& e) {
    EXPECT_STREQ(e.what(), "Cannot read clipboard data: 0");
  }
}

TEST(Clipboard, FormatNamesAndPlainTextBesideThem)
{
  // These strings are the MIME format names on the clipboard; changing one makes data written
  // under the old name unreadable.
  EXPECT_EQ(cfParameter, "Ordalink_Parameter");
  EXPECT_EQ(cfConverterConnectionRuleDestination, "Ordalink_ConverterConnectionRuleDestination");
  EXPECT_EQ(cfSMTPTarget, "Ordalink_SMPTTarget");
  EXPECT_EQ(cfWebhookTarget, "Ordalink_WebhookTarget");
  {
    // A single parameter path: the path itself as the plain text.
    TClipboardWriter writer;  // closed by its destructor
    writer.SetText(cfParameter, "[\"dhd1/fader/1/on\"]");
    writer.SetPlainText("dhd1/fader/1/on");
  }
  EXPECT_EQ(ClipboardGetText(cfParameter), "[\"dhd1/fader/1/on\"]");
  EXPECT_EQ(ClipboardGetPlainText(), "dhd1/fader/1/on");
}

TEST(Clipboard, BytesThatAreNoUtf8AreReplaced)
{
  auto data = std::make_unique<QMimeData>();
  // The byte 0xFF can never appear in valid UTF-8.
  data->setData("Ordalink_Parameter", QByteArray("a\xff" "b"));
  QGuiApplication::clipboard()->setMimeData(data.release());
  // The invalid byte comes back as the Unicode replacement character; the bytes around it are
  // kept.
  EXPECT_EQ(ClipboardGetText(cfParameter), "a\xEF\xBF\xBD" "b");
}

// ---------------------------------------------------------------------------
// Icons

TEST(Icons, EveryNameOfTheSetLoads)
{
  // The set holds 29 names; adding or removing an icon means changing this count.
  ASSERT_EQ(SvgIconNames().size(), 29u);
  for (std::string_view name : SvgIconNames()) {
    SCOPED_TRACE(std::string(name));
    const QPixmap pixmap = GetSvgPixmap(name, 16);
    ASSERT_FALSE(pixmap.isNull());
    // Something was drawn.
    const QImage image = pixmap.toImage();
    bool painted = false;
    // Scans for any pixel that is not fully transparent and stops at the first one.
    for (int y = 0; y < image.height() && !painted; ++y)
      for (int x = 0; x < image.width() && !painted; ++x)
        if (qAlpha(image.pixel(x, y)) != 0) painted = true;
    EXPECT_TRUE(painted);
    EXPECT_FALSE(GetSvgIcon(name).isNull());
  }
}

TEST(Icons, NamesOutsideTheSetGiveNullIcons)
{
  // Only names from the set load: empty, unknown, path-like names and file names with an extension
  // all give null.
  for (const char* name : {"", "nonexistent", "../icons/file", "file.svg"}) {
    EXPECT_TRUE(GetSvgIcon(name).isNull()) << name;
    EXPECT_TRUE(GetSvgPixmap(name, 16).isNull()) << name;
  }
}

} // namespace

#include "App/WindowedMain.h"

namespace {

TEST(WindowedMain, RaiseRestoresAMinimisedOrHiddenWindow)
{
  QWidget window;
  window.showMinimized();
  // Raising a minimised window shows it again and clears the minimised state.
  RaiseMainWindow(window);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
  window.hide();
  // A hidden window is made visible again as well.
  RaiseMainWindow(window);
  EXPECT_TRUE(window.isVisible());
}

} // namespace
