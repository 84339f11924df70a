// Log view and log archive.

#include "Classes/Program/Globals.h"
#include "Classes/Storage/IniFile.h"
#include "Classes/Log/LogWriter.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "GUI/Clipboard.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "App/LogArchive.h"
#include "GUI/LogView.h"
#include "GUI/ScriptedPrompter.h"
#include "support/TestUtil.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TLogMessage Message(TLogLevel iLevel, std::string iOrigin, std::string iText, int iSecond = 0)
{
  TLogMessage message;
  message.Timestamp = *EncodeDateTime({.Year = 2024, .Month = 3, .Day = 5, .Hour = 10, .Second = iSecond % 60});
  message.Level = iLevel;
  message.Origin = std::move(iOrigin);
  message.Text = std::move(iText);
  return message;
}

// Maps each visible proxy row back to its source row, so tests compare entry indices whatever the
// filter hides.
std::vector<int> VisibleEntries(const TLogMessageTreeView& iView)
{
  std::vector<int> rows;
  for (int row = 0; row < iView.Proxy().rowCount(); ++row)
    rows.push_back(iView.Proxy().mapToSource(iView.Proxy().index(row, 0)).row());
  return rows;
}

// ---------------------------------------------------------------------------
// Log view

class LogView : public ::testing::Test {
protected:
  LogView()
  {
    // Matching ignores case and also looks at level and origin text. Entry 2 matches "error fader"
    // only through its level "Error" and its origin "fader". Entry 4 has non-ASCII text and an
    // empty origin.
    fView.AddLogArray({Message(llInfo, "mixer", "Fader 3 ERROR on input"),   // 0
                       Message(llInfo, "mixer", "fader moved"),              // 1
                       Message(llError, "fader", "timeout"),                 // 2: level and origin
                       Message(llWarning, "router", "Crosspoint error"),     // 3
                       Message(llDebug, "", "Ünïcode Fader ERROR")});        // 4
  }
  TLogMessageTreeView fView;
  // Fatal mode aborts the test on any model consistency violation, in both the source model and
  // the proxy.
  QAbstractItemModelTester fTester{&fView.LogModel(), QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester fProxyTester{&fView.Proxy(), QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(LogView, SearchTermsMarkEntriesWhoseLineHasEveryTermAndFilterHidesTheRest)
{
  struct TCase {
    const char* Search;
    bool Filter;
    std::vector<int> Matching;
    std::vector<int> Visible;
  } cases[] = {
      {"error fader", false, {0, 2, 4}, {0, 1, 2, 3, 4}},
      {"  ERROR   Fader ", true, {0, 2, 4}, {0, 2, 4}},
      {"ünïcode", true, {4}, {4}},
      {"", true, {}, {}},                     // filter without terms hides all
      {"", false, {}, {0, 1, 2, 3, 4}},
      {"router crosspoint", true, {3}, {3}},
      {"nothing", false, {}, {0, 1, 2, 3, 4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Search);
    fView.SetFilterResults(c.Filter);
    fView.SetSearchTerms(QString::fromUtf8(c.Search));
    std::vector<int> matching;
    for (size_t i = 0; i < fView.LogModel().Count(); ++i)
      if (fView.LogModel().Entry(i).Match) matching.push_back(static_cast<int>(i));
    EXPECT_EQ(matching, c.Matching);
    EXPECT_EQ(VisibleEntries(fView), c.Visible);
    for (int row : c.Matching)
      EXPECT_EQ(fView.LogModel().index(row, 2).data(Qt::BackgroundRole).value<QColor>(), QColor(241, 196, 15));
  }
}

TEST_F(LogView, EntriesAddedLaterAreMatchedAndFiltered)
{
  fView.SetSearchTerms("crosspoint");
  fView.SetFilterResults(true);
  // Terms and filter are already set, so new entries at source rows 5 and 6 are matched as they
  // arrive. Only row 5 passes, next to the fixture's row 3.
  fView.AddLog(Message(llInfo, "x", "crosspoint 2"), true);
  fView.AddLog(Message(llInfo, "x", "other"), true);
  EXPECT_EQ(VisibleEntries(fView), (std::vector<int>{3, 5}));
}

TEST_F(LogView, CellsShowTimeLevelOriginAndMessage)
{
  const TLogMessageModel& model = fView.LogModel();
  EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Time");
  EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), "Message");
  // Column 1 holds the level name, column 2 the origin and column 3 the text.
  EXPECT_EQ(model.index(2, 1).data().toString(), "Error");
  EXPECT_EQ(model.index(0, 1).data().toString(), "Information");
  EXPECT_EQ(model.index(2, 2).data().toString(), "fader");
  EXPECT_EQ(model.index(4, 3).data().toString(), QString::fromUtf8("Ünïcode Fader ERROR"));
  const QString time = model.index(0, 0).data().toString();
  // Message sets no fraction of a second, so the time column ends in ".000".
  EXPECT_TRUE(time.endsWith(".000")) << time.toStdString();
  // The message's full text line starts with the same time text, followed by a tab.
  EXPECT_TRUE(ToQString(model.Entry(0).Message.ToString()).startsWith(time + "\t"));
  EXPECT_FALSE(model.index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
}

TEST_F(LogView, SearchNextWalksMatchesAndWraps)
{
  fView.SetSearchTerms("error fader");  // 0, 2, 4
  fView.SearchNext();                   // nothing focused: the first match
  EXPECT_EQ(fView.FocusedEntry(), 0);
  fView.SearchNext();
  EXPECT_EQ(fView.FocusedEntry(), 2);
  fView.SearchNext();
  EXPECT_EQ(fView.FocusedEntry(), 4);
  fView.SearchNext();
  EXPECT_EQ(fView.FocusedEntry(), 0);
  // After wrapping, only the focused row is selected.
  EXPECT_EQ(fView.selectionModel()->selectedRows().size(), 1);

  // A single match that is focused already stays.
  fView.SetSearchTerms("timeout");
  fView.FocusEntry(2);
  fView.SearchNext();
  EXPECT_EQ(fView.FocusedEntry(), 2);
  // No match: the focus stays where it is.
  fView.FocusEntry(1);
  fView.SetSearchTerms("nothing");
  fView.SearchNext();
  EXPECT_EQ(fView.FocusedEntry(), 1);
}

TEST_F(LogView, TruncateKeepsTheNewestEntries)
{
  TLogMessageTreeView view;
  QAbstractItemModelTester tester(&view.LogModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<TLogMessage> messages;
  // The texts run from "0" to "1499". Truncate keeps the 1000 newest, so the first kept entry is
  // "500" (1500 - 1000). A second call changes nothing.
  for (int i = 0; i < 1500; ++i) messages.push_back(Message(llInfo, "t", std::to_string(i)));
  view.AddLogArray(messages);
  EXPECT_EQ(view.MaxEntries(), 1000u);
  view.Truncate();
  ASSERT_EQ(view.LogModel().Count(), 1000u);
  EXPECT_EQ(view.LogModel().Entry(0).Message.Text, "500");
  EXPECT_EQ(view.LogModel().Entry(999).Message.Text, "1499");
  view.Truncate();
  EXPECT_EQ(view.LogModel().Count(), 1000u);
}

// A live view on screen, small enough that 1000 entries scroll.
class LiveLogView : public ::testing::Test {
protected:
  LiveLogView()
  {
    // At 400 x 200 the 1000 rows do not fit, so scrolling matters.
    fView.resize(400, 200);
    fView.show();
  }
  void Add(int iFrom, int iTo)
  {
    for (int i = iFrom; i < iTo; ++i) fView.AddLog(Message(llInfo, "t", std::to_string(i)), true);
  }
  // indexAt({0, 0}) gives the row at the top of the viewport, mapped through the proxy to its
  // entry.
  std::string TopEntryText() { return fView.LogModel().Entry(size_t(fView.Proxy().mapToSource(fView.indexAt({0, 0})).row())).Message.Text; }
  TLogMessageTreeView fView;
};

TEST_F(LiveLogView, FollowsItsEndAgainAfterTruncationRemovedTheClickedRow)
{
  struct TCase {
    const char* Name;
    int Clicked;  // the row clicked before the entries that fill the view arrived
  } const cases[] = {{"the oldest row", 0}, {"a later row", 2}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fView.Clear();
    Add(0, 3);  // all on screen
    // The clicked row is among the 500 oldest that truncation removes, yet the view must still
    // follow the end afterwards.
    fView.FocusEntry(c.Clicked);
    Add(3, 1500);
    ASSERT_TRUE(fView.ShowsEnd());
    fView.Truncate();
    ASSERT_EQ(fView.LogModel().Count(), 1000u);
    EXPECT_TRUE(fView.ShowsEnd());
    Add(1500, 1501);
    EXPECT_TRUE(fView.ShowsEnd());
    const QModelIndex last = fView.Proxy().index(fView.Proxy().rowCount() - 1, 0);
    // The last proxy row's rectangle must overlap the viewport, so the newest entry is really on
    // screen.
    EXPECT_TRUE(fView.viewport()->rect().intersects(fView.visualRect(last)));
  }
}

TEST_F(LiveLogView, TruncationKeepsTheEntryAtTheTopForAUserWhoScrolledUp)
{
  Add(0, 1500);
  // Truncation removes the 500 entries above, so "700" moves to row 200 but must stay at the top.
  fView.scrollTo(fView.Proxy().index(700, 0), QAbstractItemView::PositionAtTop);
  ASSERT_EQ(TopEntryText(), "700");
  fView.Truncate();
  EXPECT_FALSE(fView.ShowsEnd());
  EXPECT_EQ(TopEntryText(), "700");
}

TEST_F(LiveLogView, QueuedMessagesArriveInOneUpdateBoundedToTheNewest)
{
  QSignalSpy inserted(&fView.LogModel(), &QAbstractItemModel::rowsInserted);
  Add(0, 3);
  inserted.clear();
  // Only the 1000 newest of the 20000 stay queued: burst 19000 to 19999. They are inserted in one
  // event-loop turn and replace the 3 earlier entries, because the count stays at 1000.
  for (int i = 0; i < 20000; ++i) fView.QueueLog(Message(llInfo, "t", "burst " + std::to_string(i)));
  // Older messages of the burst never reach the view.
  EXPECT_EQ(fView.QueuedCount(), 1000u);
  EXPECT_EQ(fView.LogModel().Count(), 3u);  // nothing before the event loop turns
  QCoreApplication::processEvents();
  EXPECT_EQ(inserted.count(), 1);
  ASSERT_EQ(fView.LogModel().Count(), 1000u);
  EXPECT_EQ(fView.LogModel().Entry(0).Message.Text, "burst 19000");
  EXPECT_EQ(fView.LogModel().Entry(999).Message.Text, "burst 19999");
  EXPECT_TRUE(fView.ShowsEnd());

  // A user who scrolled up keeps the place while more arrive.
  fView.scrollTo(fView.Proxy().index(300, 0), QAbstractItemView::PositionAtTop);
  for (int i = 0; i < 100; ++i) fView.QueueLog(Message(llInfo, "t", "more " + std::to_string(i)));
  // The flush is limited to one per interval, so the test waits for the queue to empty rather than
  // processing events once.
  ASSERT_TRUE(ProcessEventsUntil([&] { return fView.QueuedCount() == 0; }));  // laid out once the interval is over
  EXPECT_EQ(inserted.count(), 2);
  EXPECT_EQ(fView.LogModel().Count(), 1000u);
  EXPECT_EQ(TopEntryText(), "burst 19300");
}

// A flood that never lets the queue run dry (a cycle of rules) is laid out at
// most once per interval, not at every turn of the event loop: each layout
// replaces the whole list, and input must get the rest of the time.
TEST_F(LiveLogView, AFloodIsLaidOutAtMostOncePerInterval)
{
  QSignalSpy inserted(&fView.LogModel(), &QAbstractItemModel::rowsInserted);
  const auto start = std::chrono::steady_clock::now();
  // The loop runs for about five flush intervals. Each turn queues 50 messages and gives the event
  // loop one turn.
  const auto lasting = 5 * TLogMessageTreeView::cFlushInterval;
  int turns = 0;
  for (int i = 0; std::chrono::steady_clock::now() - start < lasting; ++i, ++turns) {
    for (int j = 0; j < 50; ++j) fView.QueueLog(Message(llInfo, "t", "flood " + std::to_string(i)));
    QCoreApplication::processEvents();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // More than 20 turns makes sure the loop turned often enough for the bound below to mean
  // something.
  ASSERT_GT(turns, 20);
  // At most one insert per elapsed interval, plus one. About five intervals allow at most six
  // inserts, rounded down by the duration division.
  EXPECT_LE(inserted.count(), took / TLogMessageTreeView::cFlushInterval + 1) << turns << " turns";
  EXPECT_GE(inserted.count(), 1);
}

TEST_F(LogView, CopyPutsTheSelectedLinesInListOrder)
{
  EXPECT_FALSE(fView.miCopy->isEnabled());
  // No filter is set, so proxy rows equal source rows. Row 3 is selected before row 1, yet the
  // clipboard lists row 1 first, each line ending in "\n".
  const QModelIndex a = fView.Proxy().index(3, 0), b = fView.Proxy().index(1, 0);
  fView.selectionModel()->select(a, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  fView.selectionModel()->select(b, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  EXPECT_TRUE(fView.miCopy->isEnabled());
  fView.miCopy->trigger();
  const std::string expected =
      fView.LogModel().Entry(1).Message.ToString() + "\n" + fView.LogModel().Entry(3).Message.ToString() + "\n";
  EXPECT_EQ(ClipboardGetPlainText(), expected);
  fView.Clear();
  // Clearing removes the selection, so Copy is disabled again.
  EXPECT_FALSE(fView.miCopy->isEnabled());
}

TEST(LogViewScrolling, AutoScrollFollowsTheEndUnlessTheUserScrolledUp)
{
  TLogMessageTreeView view;
  view.resize(400, 200);
  view.show();
  for (int i = 0; i < 100; ++i) view.AddLog(Message(llInfo, "t", std::to_string(i)), true);
  QScrollBar& bar = *view.verticalScrollBar();
  // Waits until layout has made the list scrollable and the view has followed the end. setValue(0)
  // then stands for a user who scrolled up.
  ASSERT_TRUE(ProcessEventsUntil([&] { return bar.maximum() > 0 && bar.value() == bar.maximum(); }));
  bar.setValue(0);
  view.AddLog(Message(llInfo, "t", "late"), true);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar.value(), 0);
  view.AddLogArray({Message(llInfo, "t", "a")});
  QCoreApplication::processEvents();
  // Neither adding a single entry nor adding an array moves the bar back down.
  EXPECT_EQ(bar.value(), 0);
}

// ---------------------------------------------------------------------------
// Log archive over files of the log writer

class LogArchive : public ::testing::Test {
protected:
  LogArchive()
  {
    TSimpleMQBus bus;
    TLogWriter writer(bus, fFolder.Path().string());
    // Quotes, backslash, slash, a tab, non-ASCII text and attached Data all check that writing and
    // reading give back the same message.
    TLogMessage withData = Message(llWarning, "mqtt", "Grüße \"quoted\" \\ / \t tab", 1);
    withData.Data = ParsePersistentStorage(R"({"Topic": "a/b", "Text": "✓ €"})")->AsObject();
    fFirstDay = {Message(llInfo, "", "Application starting", 0), withData,
                 Message(llError, "dhd", "Error setting fader/1: bad", 2)};
    for (const TLogMessage& message : fFirstDay) writer.WriteLogMessage(message);
    TLogMessage later = Message(llDebug, "x", "next day");
    // A day later, the message goes to a second daily file. fFirstFile names the first day's file.
    later.Timestamp += std::chrono::days(1);
    writer.WriteLogMessage(later);
    fFirstFile = writer.LogFileName(fFirstDay.front().Timestamp);
    // Torn and foreign lines between good ones.
    std::ofstream(fFirstFile, std::ios::app | std::ios::binary)
        << "{\"Timestamp\":\"2024-03-05T10:00:03.000\",\"Lev\r\n"
        << "\r\n"
        << "[1,2]\r\n"
        << "{\"Timestamp\":\"2024-03-05T10:00:04.000\",\"Level\":\"Bogus\",\"Message\":\"m\",\"Origin\":\"\"}\r\n"
        << "\xff\xfe not json\r\n"
        << TLogWriter::LogLine(Message(llInfo, "tail", "after the bad lines", 5));
    // Not a log file, so the file list must leave it out; the list holds only the two .log files.
    std::ofstream(fFolder / "notes.txt") << "not a log";
  }

  // Opens the file and waits for the loader.
  void Load(TLogArchiveForm& ioForm, int iRow)
  {
    // Selecting a row starts the load. The helper waits until it is over.
    ioForm.vstFiles->setCurrentIndex(ioForm.fFilesModel->index(iRow, 0));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !ioForm.IsLoading(); }));
  }

  testutil::TTempDir fFolder{"ordalink-archive"};
  std::vector<TLogMessage> fFirstDay;
  std::string fFirstFile;
};

TEST_F(LogArchive, ShowingListsTheDailyFilesNewestFirstAndClosingKeepsTheLayout)
{
  int timeWidth = 0;
  {
    TLogArchiveForm form(nullptr, fFolder.Path().string());
    form.show();  // every showing refreshes
    EXPECT_EQ(form.windowTitle(), "Log Archive - " + ToQString(fFolder.Path().string()) + "/");
    EXPECT_EQ(form.fFilesModel->stringList(), (QStringList{"2024-03-06.log", "2024-03-05.log"}));
    form.fLogTreeView->header()->resizeSection(2, 77);
    timeWidth = form.fLogTreeView->header()->sectionSize(0);  // as wide as a timestamp in this font
  }
  // Widths are stored in column order: time, then 100, the 77 set above, and 800.
  EXPECT_EQ(WindowStateIni().ReadString("LogArchive", "ColumnWidths", ""), std::to_string(timeWidth) + ",100,77,800");
  EXPECT_TRUE(WindowStateIni().ValueExists("LogArchive", "Width"));
  TLogArchiveForm again(nullptr, fFolder.Path().string());
  EXPECT_EQ(again.fLogTreeView->header()->sectionSize(2), 77);
}

TEST_F(LogArchive, ReadsTheWritersFileAndSkipsLinesThatAreNoMessage)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TLogArchiveForm form(nullptr, fFolder.Path().string());
  form.Refresh();
  // The list is newest first, so row 1 is the first day with its three messages and the appended
  // lines.
  Load(form, 1);
  const TLogMessageModel& model = form.fLogTreeView->LogModel();
  // Three written messages plus the last valid line; the bad lines in between leave no entry and
  // raise no prompt.
  ASSERT_EQ(model.Count(), 4u);
  for (size_t i = 0; i < fFirstDay.size(); ++i) {
    SCOPED_TRACE(i);
    const TLogMessage& read = model.Entry(i).Message;
    EXPECT_EQ(read.Timestamp, fFirstDay[i].Timestamp);
    EXPECT_EQ(read.Level, fFirstDay[i].Level);
    EXPECT_EQ(read.Origin, fFirstDay[i].Origin);
    EXPECT_EQ(read.Text, fFirstDay[i].Text);
    EXPECT_EQ(read.Data != nullptr, fFirstDay[i].Data != nullptr);
  }
  EXPECT_EQ(model.Entry(1).Message.Data->FindString("Text", ""), "✓ €");
  EXPECT_EQ(model.Entry(3).Message.Text, "after the bad lines");
  EXPECT_TRUE(prompter.Prompts().empty());

  // Search box, Enter and the filter work on the loaded entries.
  form.edSearch->setText(QString::fromUtf8("GRÜSSE"));
  form.edSearch->setText(QString::fromUtf8("grüße topic"));  // text and data
  form.cbFilter->setChecked(true);
  EXPECT_EQ(VisibleEntries(*form.fLogTreeView), (std::vector<int>{1}));
  // Enter in the search box moves the focus to the next match, entry 1.
  QTest::keyClick(form.edSearch, Qt::Key_Return);
  EXPECT_EQ(form.fLogTreeView->FocusedEntry(), 1);
  // Another file replaces the entries; terms and filter stay.
  Load(form, 0);
  EXPECT_EQ(form.fLogTreeView->LogModel().Count(), 1u);
  EXPECT_TRUE(VisibleEntries(*form.fLogTreeView).empty());
  form.cbFilter->setChecked(false);
  // Escape empties the search box.
  QTest::keyClick(form.edSearch, Qt::Key_Escape);
  EXPECT_TRUE(form.edSearch->text().isEmpty());
}

TEST_F(LogArchive, AFileThatCannotBeOpenedShowsTheErrorAndLeavesTheViewEmpty)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TLogArchiveForm form(nullptr, fFolder.Path().string());
  form.Refresh();
  // The file is removed after the list was read, so the listed name can no longer be opened. One
  // error names it.
  std::filesystem::remove(fFirstFile);
  Load(form, 1);
  EXPECT_EQ(form.fLogTreeView->LogModel().Count(), 0u);
  ASSERT_EQ(prompter.Errors().size(), 1u);
  EXPECT_TRUE(prompter.Errors().front().contains("2024-03-05.log")) << prompter.Errors().front().toStdString();
}

TEST_F(LogArchive, ALargeDayLoadsInTheBackgroundAndClosingMidwayStopsTheLoader)
{
  {
    // The extra file sorts as the oldest, giving three files in the list.
    std::ofstream big(fFolder / "2024-01-01.log", std::ios::binary);
    for (int i = 0; i < 20000; ++i) big << TLogWriter::LogLine(Message(llInfo, "bulk", "line " + std::to_string(i), i));
  }
  TLogArchiveForm form(nullptr, fFolder.Path().string());
  form.Refresh();
  ASSERT_EQ(form.fFilesModel->rowCount(), 3);
  QSignalSpy finished(&form, &TLogArchiveForm::LoadFinished);
  form.OpenFile("2024-01-01.log");
  // OpenFile returns before reading, with the loader still running.
  EXPECT_TRUE(form.IsLoading());  // the call returned before the file was read
  // 20,000 lines: under the sanitizers on a loaded machine this takes more than seconds.
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.count() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(form.fLogTreeView->LogModel().Count(), 20000u);
  EXPECT_EQ(form.fLogTreeView->LogModel().Entry(19999).Message.Text, "line 19999");

  // A load replaced by another one never lands.
  form.OpenFile("2024-01-01.log");
  // The second request replaces the first. The extra processEvents gives any late result of the
  // first load a chance to arrive, and it must not land.
  form.OpenFile("2024-03-06.log");
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.IsLoading(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(form.fLogTreeView->LogModel().Count(), 1u);

  // Destroyed while loading: the thread is stopped and joined (sanitizers watch).
  auto closing = std::make_unique<TLogArchiveForm>(nullptr, fFolder.Path().string());
  closing->OpenFile("2024-01-01.log");
  // Destroying the form while it loads must stop and join its loader thread.
  closing.reset();
  QCoreApplication::processEvents();
}

} // namespace
