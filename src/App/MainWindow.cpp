/*
 * Main window: a connection list grouped by a display mode, with a status page per connection, the
 * converter rules page, the program log, menus and a tray icon. The engine is created in the
 * constructor, and its bus messages come through the GUI router to AddLogLine and
 * RefreshConnectionNode. Commands that change connections go through AfterBackgroundStart, which
 * queues them while the engine is still starting in the background; RunCommandsAfterStart later
 * runs them one by one with saves held. fNodeOfConnection and fNodeOfGroup map IDs and group keys
 * to rows, and every change to the rows keeps them in step. Shutdown saves the window state, then
 * deletes the log view, the archive and the engine, in that order.
 */
#include "App/MainWindow.h"

#include "Classes/Program/CrashReport.h"
#include "Classes/Program/Globals.h"
#include "Classes/Program/PlatformIntf.h"
#include "Classes/Program/ProgramStateReport.h"
#include "Classes/Connections/TypeRegistry.h"
#include "App/BugReportForm.h"
#include "App/ConnectionTypePicker.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/JsonEditor.h"
#include "App/LogArchive.h"
#include "GUI/LogView.h"
#include "App/SettingsDialog.h"
#include "GUI/PostToGuiThread.h"
#include "GUI/StaticTextDelegate.h"

#include <QApplication>
#include <exception>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>

namespace {

// Indexed by TConnectionNodeLook::ImageIndex: 0 for disabled, 1 for starting or not connected, 2
// for connected, 3 for error; index 4 is the group folder.
constexpr std::string_view cStatusImages[] = {"rounded-square-gray", "rounded-square-orange", "rounded-square-green",
                                              "rounded-square-red", "folder"};
constexpr int cGroupImage = 4;

// Every 5000 ms the log view is truncated to its limit.
constexpr int cLogTruncateInterval = 5000;  // ms
constexpr std::string_view cMainFormSection = "MainForm";
constexpr std::string_view cMainFormLogSection = "MainFormLog";
constexpr std::string_view cRuleTreeSection = "ConverterRules";

} // namespace

// One row of the connection list. Deleting a row frees its status window,
// then its page.
class TMainForm::TConnectionItem : public QTreeWidgetItem {
public:
  // Group rows and connection rows share this class; NodeType tells them apart, and a group row
  // leaves ID empty.
  TConnectionNodeType NodeType = ntConnection;
  std::string ID;
  std::string GroupKey;
  // Built when the page is first shown; until then the connection's log
  // messages wait here for it (as many as its log view keeps).
  std::unique_ptr<TBaseConnectionStatusForm> StatusForm;
  // Capped in AddLogLine at the log view's MaxEntries; EnsureStatusForm replays the messages into
  // the new status window and then empties the buffer.
  std::deque<TLogMessage> PendingLog;
  // Added to the pcConnections stack as this row's page; deleting the row deletes the page.
  std::unique_ptr<QWidget> TabSheet;
  // The sort keys as last painted.
  bool SortEnabled = false;
  std::string SortDescription;

  // The status window is created as a child of TabSheet. Members are destroyed in reverse order,
  // so TabSheet would go first and take the window with it; resetting StatusForm first avoids
  // freeing that window twice.
  ~TConnectionItem() override
  {
    StatusForm.reset();
    TabSheet.reset();
  }

  // Groups come before connections, and groups sort by key. Connections put enabled before
  // disabled, then sort by description, then by ID: an enabled "B" comes before a disabled "A".
  bool operator<(const QTreeWidgetItem& iOther) const override
  {
    const auto* other = dynamic_cast<const TConnectionItem*>(&iOther);
    // An item of another class falls back to Qt's text comparison.
    if (!other) return QTreeWidgetItem::operator<(iOther);
    // When the types differ, this row is less exactly when it is the group.
    if (NodeType != other->NodeType) return NodeType == ntGroup;
    if (NodeType == ntGroup) return CompareTextsStrict(GroupKey, other->GroupKey) < 0;
    if (SortEnabled != other->SortEnabled) return SortEnabled;
    const int byDescription = CompareTextsStrict(SortDescription, other->SortDescription);
    if (byDescription != 0) return byDescription < 0;
    return CompareTextsStrict(ID, other->ID) < 0;
  }
};

// ---------------------------------------------------------------------------

std::string GetGroupKey(TConnectionDisplayMode iMode, const TConnectionInfo& iInfo)
{
  // The key of the group a connection belongs to in each mode; list mode has no groups and returns
  // an empty key.
  switch (iMode) {
  case cdmTypes:
    return iInfo.ConnectionType;
  case cdmLocations:
    return iInfo.Location;
  case cdmGroups:
    return iInfo.Group;
  case cdmList:
    break;
  }
  return {};
}

TConnectionActionStates ComputeConnectionActionStates(bool iConnections, size_t iSelectedCount,
                                                      const std::vector<TConnectionState>& iStates)
{
  TConnectionActionStates result;
  // Without a connection row first in the selection, or without any known state, the struct is
  // returned as default-constructed.
  if (!iConnections || iStates.empty()) return result;
  // Example: states {stopped, error} give Remove true, Start false, and Stop and Restart true.
  auto all = [&](auto iPredicate) { return std::all_of(iStates.begin(), iStates.end(), iPredicate); };
  // iSelectedCount counts group rows as well, so selecting a group along with one connection turns
  // Edit off.
  result.Edit = iSelectedCount == 1;
  result.Remove = all([](TConnectionState s) { return s == csStopped || s == csError; });
  result.Start = all([](TConnectionState s) { return s == csStopped; });
  result.Stop = all([](TConnectionState s) { return s == csRunning || s == csError; });
  result.Restart = result.Stop;
  return result;
}

TConnectionNodeLook DescribeConnectionNode(const TEngine& iEngine, const std::string& iConnectionID)
{
  TConnectionNodeLook look;
  TConnectionInfo info;
  // A connection the engine does not know shows only its ID, with the other fields at their
  // defaults.
  if (!iEngine.TryGetConnectionInfo(iConnectionID, info)) {
    look.Text = iConnectionID;
    return look;
  }
  const TConnectionStateInfo state = iEngine.GetConnectionState(iConnectionID);
  look.Description = info.Description;
  look.Enabled = state.IsEnabled;
  // A connection without a description goes by its ID, which then is not
  // repeated in grey (the row would start with " - not connected").
  const std::string& name = info.Description.empty() ? iConnectionID : info.Description;
  if (!info.Description.empty()) look.StaticText = iConnectionID;
  // A connection the start has not reached yet shows as starting, whatever its state.
  if (state.Starting) {
    look.Text = fmt::sprintf("%s - starting", name);
    look.ImageIndex = 1;
    return look;
  }
  switch (state.State) {
  case csStopped:
    look.Text = fmt::sprintf("%s - disabled", name);
    look.ImageIndex = 0;
    break;
  case csRunning:
    // Running but not connected is shown orange with "not connected"; only a connected one is
    // green.
    if (state.SubState == cssConnected) {
      look.Text = name;
      look.ImageIndex = 2;
    } else {
      look.Text = fmt::sprintf("%s - not connected", name);
      look.ImageIndex = 1;
    }
    break;
  case csError:
    look.Text = fmt::sprintf("%s - error", name);
    look.ImageIndex = 3;
    break;
  }
  return look;
}

// ---------------------------------------------------------------------------

TMainForm::TMainForm(TEngineOptions iOptions, TFormRegistries iForms, QWidget* iParent, TStartMode iStart)
    : QMainWindow(iParent), fRegistry(iOptions.Registry), fForms(std::move(iForms))
{
  setWindowTitle(QStringLiteral("Vantorel Connect"));
  setWindowIcon(GetSvgIcon("wired-network"));
  resize(1100, 700);

  pcMain = new QTabWidget;
  setCentralWidget(pcMain);

  // "Connections": tool bar, list and display modes | status pages.
  tsConnections = new QWidget;
  auto* connectionsLayout = new QVBoxLayout(tsConnections);
  splConnections = new QSplitter;
  connectionsLayout->addWidget(splConnections);
  pnlConnections = new QWidget;
  auto* leftLayout = new QVBoxLayout(pnlConnections);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  tbConnections = new QToolBar;
  tbConnections->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  leftLayout->addWidget(tbConnections);
  vstConnections = new QTreeWidget;
  vstConnections->setObjectName(QStringLiteral("vstConnections"));
  // One column: the decorated description, then the ID in grey right after
  // it (cut at the end when the list is narrow).
  vstConnections->setColumnCount(1);
  vstConnections->setHeaderHidden(true);
  // The delegate paints the text stored under cStaticTextRole in grey after the row text.
  TStaticTextDelegate::Install(*vstConnections);
  vstConnections->setSelectionMode(QAbstractItemView::ExtendedSelection);
  vstConnections->setSelectionBehavior(QAbstractItemView::SelectRows);
  vstConnections->setRootIsDecorated(false);
  vstConnections->setSortingEnabled(false);
  vstConnections->setContextMenuPolicy(Qt::CustomContextMenu);
  KeepCurrentRowSelected(*vstConnections);
  leftLayout->addWidget(vstConnections);
  tsDisplayMode = new QTabBar;
  tsDisplayMode->setShape(QTabBar::RoundedSouth);
  // One tab per enum key, in key order, so tab index i is cast back to display mode i in the
  // currentChanged handler.
  for (const std::string& key : TEnum<TConnectionDisplayMode>::GetKeys()) tsDisplayMode->addTab(ToQString(key));
  leftLayout->addWidget(tsDisplayMode);
  splConnections->addWidget(pnlConnections);
  pcConnections = new QStackedWidget;
  lblSelectConnection = new QLabel(QStringLiteral("Please select a connection from the list on the left."));
  lblSelectConnection->setAlignment(Qt::AlignCenter);
  pcConnections->addWidget(lblSelectConnection);
  splConnections->addWidget(pcConnections);
  splConnections->setStretchFactor(1, 1);
  pcMain->addTab(tsConnections, GetSvgIcon("wired-network"), QStringLiteral("Connections"));

  tsConverter = new QWidget;
  // Left empty for now; CreateEngine adds the rules page to this layout.
  new QVBoxLayout(tsConverter);
  pcMain->addTab(tsConverter, GetSvgIcon("gears"), QStringLiteral("Converter"));

  tsLog = new QWidget;
  auto* logLayout = new QVBoxLayout(tsLog);
  fLogTreeView = new TLogMessageTreeView;
  fLogTreeView->setObjectName(QStringLiteral("fLogTreeView"));
  fLogTreeView->LogModel().SetColumnCaption(TLogMessageModel::colOrigin, QStringLiteral("Connection"));
  logLayout->addWidget(fLogTreeView);
  timLogTruncate = new QTimer(this);
  timLogTruncate->setInterval(cLogTruncateInterval);
  // Shutdown deletes the log view; the null check covers a tick that arrives after that.
  connect(timLogTruncate, &QTimer::timeout, this, [this] {
    if (fLogTreeView) fLogTreeView->Truncate();
  });
  timLogTruncate->start();
  pcMain->addTab(tsLog, GetSvgIcon("list"), QStringLiteral("Log"));

  // One set of actions for the tool bar, the menu and the list's pop-up.
  auto makeAction = [this](const char* iText, std::string_view iIcon, const char* iHint, auto iHandler) {
    auto* action = new QAction(GetSvgIcon(iIcon), QString::fromUtf8(iText), this);
    action->setToolTip(QString::fromUtf8(iHint));
    action->setStatusTip(QString::fromUtf8(iHint));
    connect(action, &QAction::triggered, this, Guarded(this, iHandler));
    return action;
  };
  // The letters after "&" are the commands' mnemonics in the menus.
  acConnectionAdd = makeAction("&Add...", "plus", "Add new connection", [this] { AddConnection(); });
  acConnectionRemove = makeAction("&Remove", "minus", "Remove the selected connections", [this] { RemoveSelectedConnections(); });
  acConnectionEdit = makeAction("&Edit", "edit", "Edit the selected connection", [this] { EditConnection(); });
  acConnectionStart = makeAction("&Start", "play", "Start the selected connections", [this] { StartSelectedConnections(); });
  acConnectionStop = makeAction("St&op", "stop", "Stop the selected connections", [this] { StopSelectedConnections(); });
  acConnectionRestart = makeAction("Res&tart", "reset", "Restart the selected connections", [this] { RestartSelectedConnections(); });
  acSettings = makeAction("Sett&ings...", "gears", "Edit the program's settings", [this] { EditSettings(); });
  // Exit closes the window, so it goes through closeEvent and its question.
  acExit = new QAction(QStringLiteral("E&xit"), this);
  connect(acExit, &QAction::triggered, this, &QWidget::close);
  acLogArchive = makeAction("&Log Archive", "list", "Show the log files of earlier days", [this] { ShowLogArchive(); });
  acOnlineDocumentation = new QAction(QStringLiteral("Online &Documentation"), this);
  connect(acOnlineDocumentation, &QAction::triggered, this, Guarded(this, [this] { OpenOnlineDocumentation(); }));
  acBugReport = new QAction(QStringLiteral("Create &Bug Report"), this);
  connect(acBugReport, &QAction::triggered, this, Guarded(this, [this] { CreateBugReport(); }));
  acAbout = new QAction(QStringLiteral("&About"), this);
  connect(acAbout, &QAction::triggered, this, Guarded(this, [this] { ShowAbout(); }));
  acRulesEditConfig = makeAction("Edit JSON", "json", "Edit all converter rules as JSON", [this] { RulesEditConfig(); });
  tbConnections->addAction(acConnectionAdd);
  tbConnections->addAction(acConnectionRemove);
  tbConnections->addAction(acConnectionEdit);
  tbConnections->addSeparator();
  tbConnections->addAction(acConnectionStart);
  tbConnections->addAction(acConnectionStop);
  tbConnections->addAction(acConnectionRestart);
  KeepToolButtonEllipses(*tbConnections);
  // Tab goes from the tool bar to the list, its display modes and the page.
  QWidget::setTabOrder(MakeToolBarTabbable(*tbConnections), vstConnections);
  QWidget::setTabOrder(vstConnections, tsDisplayMode);
  AssignConnectionShortcuts();
  // The list panel is never narrower than its tool bar: no command hides
  // behind the tool bar's overflow button.
  pnlConnections->setMinimumWidth(tbConnections->sizeHint().width());
  // The list panel gets 360 pixels or its minimum width, whichever is larger; showEvent later
  // replaces this with the saved width.
  splConnections->setSizes({std::max(360, pnlConnections->minimumWidth()), 740});
  CreateMenus();
  // Function members: changeEvent calls IsTrayAvailable only when it is set, and
  // OpenOnlineDocumentation goes through OpenUrl.
  IsTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  OpenUrl = [](const QUrl& iUrl) { return QDesktopServices::openUrl(iUrl); };

  // Both signals are connected, so the page and the actions follow a change of selection as well
  // as a move of the current row.
  connect(vstConnections, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
  connect(vstConnections, &QTreeWidget::currentItemChanged, this, [this] { SelectionChanged(); });
  connect(vstConnections, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this] { EditConnection(); }));
  connect(vstConnections, &QWidget::customContextMenuRequested, this, [this](const QPoint& iPos) { ShowListMenu(iPos); });
  // The tab bar reports -1 when it has no current tab, and that index is ignored.
  connect(tsDisplayMode, &QTabBar::currentChanged, this, Guarded(this, [this](int iIndex) {
            if (iIndex >= 0) SetDisplayMode(static_cast<TConnectionDisplayMode>(iIndex));
          }));

  // CreateEngine builds fRulesPage, which the following lines use.
  CreateEngine(std::move(iOptions), iStart);
  fRulesPage->tbRules->addSeparator();
  fRulesPage->tbRules->addAction(acRulesEditConfig);
  QWidget::setTabOrder(MakeToolBarTabbable(*fRulesPage->tbRules), fRulesPage->vstRules);

  // The archive exists from the start, hidden, so it keeps its own state.
  fLogArchiveForm = new TLogArchiveForm(this);
  // Closing the archive, a separate top-level window, never ends the program.
  fLogArchiveForm->setAttribute(Qt::WA_QuitOnClose, false);
  GuardedRun(this, [this] {
    RestoreTreeLayout(cMainFormLogSection, *fLogTreeView->header());
    fLogTreeView->FitColumns();
    RestoreTreeLayout(cRuleTreeSection, *fRulesPage->vstRules->header());
    fRulesPage->FitColumns();
  });
  // Ctrl+1, Ctrl+2 and Ctrl+3 bring the pages forward from anywhere in the
  // window, each with its list or tree taking the keys.
  auto focus = [](QWidget* iView) { return [iView] { iView->setFocus(Qt::ShortcutFocusReason); }; };
  auto focusRules = [this] {
    if (fRulesPage) fRulesPage->FocusTree();
  };
  const std::pair<QWidget*, std::function<void()>> pages[] = {
      {tsConnections, focus(vstConnections)}, {tsConverter, focusRules}, {tsLog, focus(fLogTreeView)}};
  for (int i = 0; i < static_cast<int>(std::size(pages)); ++i) {
    // Key_1 + i gives Ctrl+1 for the connections page, Ctrl+2 for the converter page and Ctrl+3
    // for the log page, in the order of pages.
    const QKeySequence key(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i));
    auto* shortcut = new QShortcut(key, this);
    // The pair is copied into the lambda, so the array may go out of scope.
    connect(shortcut, &QShortcut::activated, this, [this, page = pages[i]] {
      pcMain->setCurrentWidget(page.first);
      page.second();
    });
    // Shows each page's shortcut in its tab tooltip, in the platform's notation.
    pcMain->setTabToolTip(pcMain->indexOf(pages[i].first), key.toString(QKeySequence::NativeText));
  }
  // The actions start in line with the empty selection.
  UpdateActions();
}

TMainForm::~TMainForm()
{
  // Shutdown is noexcept and catches each step's errors itself, so the destructor cannot throw.
  Shutdown();
}

// The keys of the connection commands, shown in the menu. The list's own keys
// (Return and F2 edit, Delete removes, Insert adds) work while the list has
// the focus, so they never take a key from another page's box or list; Start,
// Stop and Restart work anywhere on the "Connections" page, Add anywhere.
void TMainForm::AssignConnectionShortcuts()
{
  // WidgetShortcut: these keys act only while the connection list has the focus.
  auto onList = [this](QAction* ioAction, QList<QKeySequence> iKeys) {
    ioAction->setShortcuts(iKeys);
    ioAction->setShortcutContext(Qt::WidgetShortcut);
    vstConnections->addAction(ioAction);
  };
  // WidgetWithChildrenShortcut: these keys act while any widget on the connections page has the
  // focus.
  auto onPage = [this](QAction* ioAction, QKeySequence iKey) {
    ioAction->setShortcut(iKey);
    ioAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    tsConnections->addAction(ioAction);
  };
  acConnectionAdd->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
  // Insert is added for the list only; Ctrl+N keeps the action's own context.
  AddWidgetKeys(*vstConnections, *acConnectionAdd, {QKeySequence(Qt::Key_Insert)});
  onList(acConnectionEdit, {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_F2)});
  onList(acConnectionRemove, {QKeySequence(QKeySequence::Delete)});
  onPage(acConnectionStart, QKeySequence(Qt::Key_F5));
  onPage(acConnectionStop, QKeySequence(Qt::SHIFT | Qt::Key_F5));
  onPage(acConnectionRestart, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5));
}

// The main menu, and the tray icon with its own menu.
void TMainForm::CreateMenus()
{
  mnuConnection = menuBar()->addMenu(QStringLiteral("&Connection"));
  mnuConnection->addAction(acConnectionAdd);
  mnuConnection->addAction(acConnectionEdit);
  mnuConnection->addAction(acConnectionRemove);
  mnuConnection->addSeparator();
  mnuConnection->addAction(acConnectionStart);
  mnuConnection->addAction(acConnectionStop);
  mnuConnection->addAction(acConnectionRestart);
  mnuConnection->addSeparator();
  mnuConnection->addAction(acSettings);
  mnuConnection->addSeparator();
  mnuConnection->addAction(acExit);
  mnuTools = menuBar()->addMenu(QStringLiteral("&Tools"));
  mnuTools->addAction(acLogArchive);
  mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
  mnuHelp->addAction(acOnlineDocumentation);
  mnuHelp->addSeparator();
  mnuHelp->addAction(acBugReport);
  mnuHelp->addSeparator();
  mnuHelp->addAction(acAbout);
  // F10 opens the menu bar, as on the other desktops (Alt and a menu's
  // letter open that menu).
  auto* openMenuBar = new QShortcut(QKeySequence(Qt::Key_F10), this);
  // Opens the first menu ("Connection") of the menu bar.
  connect(openMenuBar, &QShortcut::activated, this, [this] { menuBar()->setActiveAction(mnuConnection->menuAction()); });

  pmTray = new QMenu(this);
  acTrayRestore = pmTray->addAction(QStringLiteral("Restore"));
  pmTray->setDefaultAction(acTrayRestore);
  acTrayExit = pmTray->addAction(QStringLiteral("Exit"));
  connect(acTrayRestore, &QAction::triggered, this, [this] { RestoreFromTray(); });
  connect(acTrayExit, &QAction::triggered, this, &QWidget::close);
  fTrayIcon = new QSystemTrayIcon(windowIcon(), this);
  fTrayIcon->setToolTip(windowTitle());
  fTrayIcon->setContextMenu(pmTray);
  // A single click or a double click on the icon restores the window; the context menu still
  // offers Restore and Exit.
  connect(fTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason iReason) {
    if (iReason == QSystemTrayIcon::Trigger || iReason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
  });
}

// The order matters: every window writes its state into the document before
// the document is written, and no bus message may reach a window on its way
// out (the router goes before the engine).
void TMainForm::Shutdown() noexcept
{
  // Each step catches its own errors, so one failure does not skip the steps after it; the message
  // goes to stderr because Shutdown may not throw.
  auto step = [](const char* iWhat, const std::function<void()>& iStep) {
    try {
      iStep();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Ordalink: %s: %s\n", iWhat, e.what());
    } catch (...) {
      std::fprintf(stderr, "Ordalink: %s failed\n", iWhat);
    }
  };
  // Stopped first, so no tick truncates the log view while it is being deleted.
  timLogTruncate->stop();
  step("saving the window state", [this] {
    SaveFormPosition(cMainFormSection, *this);
    if (fRulesPage) SaveTreeLayout(cRuleTreeSection, *fRulesPage->vstRules->header());
    SaveTreeLayout(cMainFormLogSection, *fLogTreeView->header());
  });
  // Set to null before the engine goes, so AddLogLine and the truncate lambda ignore anything that
  // still arrives.
  delete std::exchange(fLogTreeView, nullptr);
  // The archive's destructor stops its loader and writes its layout into the document before that
  // document is written by the last step.
  step("closing the log archive", [this] { delete std::exchange(fLogArchiveForm, nullptr); });
  step("shutting down", [this] { DestroyEngine(); });
  step("writing the window-state file", [this] {
    // Written after the engine is gone, as the last value before the file is saved.
    WindowStateIni().WriteInteger(cMainFormSection, "ConnectionsWidth", pnlConnections->width());
    SaveWindowStateIni();
  });
}

void TMainForm::CreateEngine(TEngineOptions iOptions, TStartMode iStart)
{
  // Without a notifier of the caller's, engine notices are shown as error boxes over this window.
  if (!iOptions.Notifier)
    iOptions.Notifier = [this](const std::string& iText) { Prompter().ShowError(this, ToQString(iText)); };
  fEngine = std::make_unique<TEngine>(std::move(iOptions));
  fMessageReceiver = std::make_unique<TGuiMessageRouter>(fEngine->MessageBus());
  // From here on, log messages and state changes from the bus reach this window.
  fMessageReceiver->OnLog = [this](const TLogMessage& iMessage) { AddLogLine(iMessage); };
  fMessageReceiver->OnConnectionStateChange = [this](const std::string& iConnectionID) {
    RefreshConnectionNode(iConnectionID);
    UpdateActions();
  };
  if (iStart == smInBackground)
    // The engine's thread ends before the engine goes, and the engine before
    // this window: the call always finds the window (or its queued call is
    // dropped with it).
    fEngine->InitializeAndStartInBackground(
        [this] { PostToGuiThread(this, [this] { BackgroundStartEnded(); }); });
  else
    fEngine->Initialize();
  // The rules page is created after Initialize or after the background start has begun;
  // BackgroundStartEnded repaints it once the declarations are complete.
  fRulesPage = new TConverterRulesPage(tsConverter, *fEngine);
  fRulesPage->OnShowPage = [this] { pcMain->setCurrentWidget(tsConverter); };
  tsConverter->layout()->addWidget(fRulesPage);
  // One row for each connection the engine knows at this point.
  for (const TConnectionInfo& info : fEngine->GetConnections()) AppendConnectionNode(info);
  if (iStart == smInConstructor) fEngine->StartEnabledConnections();
  // Repaints every row now that the start, if made here, has changed the states.
  for (auto& [id, item] : fNodeOfConnection) RefreshNode(item);
}

void TMainForm::AfterBackgroundStart(std::function<void()> iCommand)
{
  // Behind commands queued before, even when the start has just ended.
  if (fEngine->StartingInBackground() || !fAfterStart.empty())
    fAfterStart.push_back(std::move(iCommand));
  else
    iCommand();
}

void TMainForm::RunCommandsAfterStart()
{
  if (fAfterStart.empty()) return;
  // The commands save the configuration once, when all are carried out.
  fEngine->HoldSaves();
  // One at a time: a command's error message runs an event loop, where the
  // user may queue more.
  while (!fAfterStart.empty()) {
    // Taken off the queue before it runs, so commands queued during its event loop land behind it
    // and are run by this same loop.
    std::function<void()> command = std::move(fAfterStart.front());
    fAfterStart.pop_front();
    GuardedRun(this, command);
  }
  // Ends the held saves even when a command failed.
  GuardedRun(this, [this] { fEngine->SaveHeld(); });
}

void TMainForm::BackgroundStartEnded()
{
  // Queued commands run before the rows are repainted, so the repaint shows their effect.
  RunCommandsAfterStart();
  for (auto& [id, item] : fNodeOfConnection) RefreshNode(item);
  // A status window filled while the parameters were still being declared
  // holds part of them; the rule tree's captions come from the same
  // declarations.
  for (auto& [id, item] : fNodeOfConnection)
    if (item->StatusForm && item->StatusForm->ParametersFilled()) item->StatusForm->ReloadParameters();
  // Repaints the rule tree so its captions use the complete declarations.
  if (fRulesPage) fRulesPage->vstRules->viewport()->update();
  UpdateActions();
}

void TMainForm::DestroyEngine()
{
  if (!fEngine) return;
  // What was given during the start is carried out (and saved) before the
  // end; the start itself goes no further than the connection it is at.
  fEngine->AbandonBackgroundStart();
  RunCommandsAfterStart();
  // The status windows leave the router before it goes; the router leaves
  // the bus before the engine stops the connections.
  vstConnections->clear();
  fNodeOfConnection.clear();
  fNodeOfGroup.clear();
  fMessageReceiver.reset();
  delete fRulesPage;  // it works on the engine's rules
  fRulesPage = nullptr;
  // fFinalized keeps the engine from being finalized twice.
  if (!fFinalized) fEngine->Finalize();
  fFinalized = true;
  fEngine.reset();
}

void TMainForm::closeEvent(QCloseEvent* iEvent)
{
  // A session end skips the question, since EndSession sets fWindowsShuttingDown before close().
  if (!fWindowsShuttingDown && !Confirm(QStringLiteral("Really close application?"), false, this)) {
    iEvent->ignore();
    return;
  }
  iEvent->accept();
  fTrayIcon->hide();
  // Closing a window hidden in the tray (or with the log archive still open)
  // would not end the event loop by itself.
  QCoreApplication::exit(0);
}

void TMainForm::EndSession()
{
  // close() now runs closeEvent without asking.
  fWindowsShuttingDown = true;
  close();
}

void TMainForm::changeEvent(QEvent* iEvent)
{
  QMainWindow::changeEvent(iEvent);
  // Only when a tray exists; otherwise the window is simply minimized.
  if (iEvent->type() == QEvent::WindowStateChange && isMinimized() && IsTrayAvailable && IsTrayAvailable())
    // Hiding inside the state change confuses some window managers.
    QTimer::singleShot(0, this, [this] {
      // Checked again, since the window may have been restored before the queued call runs.
      if (isMinimized()) MinimizeToTray();
    });
}

void TMainForm::showEvent(QShowEvent* iEvent)
{
  QMainWindow::showEvent(iEvent);
  // Shown by other means than the tray (a second start raises the window).
  // Spontaneous show events come from the window system, also while hidden.
  if (!iEvent->spontaneous()) fTrayIcon->hide();
  if (!fFirstShow) return;
  fFirstShow = false;
  GuardedRun(this, [this] {
    RestoreFormPosition(cMainFormSection, *this);
    // Defaults to the current width when nothing is saved.
    const int64_t width = WindowStateIni().ReadInteger(cMainFormSection, "ConnectionsWidth", pnlConnections->width());
    const QList<int> sizes = splConnections->sizes();
    // Example: parts {360, 740} give a total of 1100; a saved 400 gives {400, 700}, and a saved
    // 1500 is clipped to {1100, 0}.
    const int total = sizes.size() == 2 ? sizes[0] + sizes[1] : 0;
    if (total > 0 && width > 0) {
      const int left = int(std::min<int64_t>(width, total));
      splConnections->setSizes({left, total - left});
    }
  });
}

void TMainForm::MinimizeToTray()
{
  hide();
  fTrayIcon->show();
}

void TMainForm::RestoreFromTray()
{
  RaiseMainWindow(*this);
  fTrayIcon->hide();
}

bool TMainForm::TrayIconVisible() const
{
  return fTrayIcon->isVisible();
}

void TMainForm::AddLogLine(const TLogMessage& iMessage)
{
  // Null after Shutdown: later messages are dropped.
  if (!fLogTreeView) return;
  fLogTreeView->QueueLog(iMessage);
  // Messages without an origin go to the main log only.
  if (iMessage.Origin.empty()) return;
  auto it = fNodeOfConnection.find(iMessage.Origin);
  // Only a known row whose status window is not built yet buffers the message.
  if (it == fNodeOfConnection.end() || it->second->StatusForm) return;
  std::deque<TLogMessage>& pending = it->second->PendingLog;
  pending.push_back(iMessage);
  while (pending.size() > fLogTreeView->MaxEntries()) pending.pop_front();
}

// ---------------------------------------------------------------------------
// Settings, tools and help

void TMainForm::EditSettings()
{
  // The dialog edits a copy of the settings.
  TEditSettingsForm form(this, fEngine->Settings());
  if (Prompter().ExecDialog(form) == QDialog::Accepted)
    AfterBackgroundStart([this, settings = form.GetSettings()] { fEngine->SetSettings(settings); });
}

void TMainForm::RulesEditConfig()
{
  const TConverterRuleFolder current = fRulesPage->BuildRuleFolder(nullptr, {}, false);
  TConfigEditorForm editor(this, current.GetConfig());
  editor.setWindowTitle(QStringLiteral("Edit JSON"));
  // A text that is no rule folder is refused while the editor is open.
  TConverterRuleFolder edited;
  // Captured by reference, which holds because the editor lives only in this function. An
  // exception from SetConfig counts as a refused text.
  editor.Validate = [&edited](const IPersistentObjectPtr& iConfig) { edited.SetConfig(iConfig); };
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  // The engine takes the new rules, and the page then reloads from the engine.
  fEngine->SetConverterRules(edited);
  fRulesPage->Reload();
}

void TMainForm::ShowLogArchive()
{
  // The archive was built in the constructor, so it is only brought forward here.
  RaiseMainWindow(*fLogArchiveForm);
}

void TMainForm::OpenOnlineDocumentation()
{
  const QUrl address(QString::fromLatin1(cOnlineDocumentationUrl));
  // When no browser opens, the address is shown so the user can open it by hand.
  if (!OpenUrl(address))
    Prompter().ShowMessage(this, QStringLiteral("No web browser could be opened for the online documentation. "
                                                "Please open %1 in your browser.")
                                     .arg(address.toString()));
}

void TMainForm::CreateBugReport()
{
  const std::string file = GetBugReportFile();
  // The exception goes to the action's handler, which was wrapped with Guarded.
  if (!WriteBugReport("Create Bug Report", DescribeProgramState(*fEngine)))
    throw std::runtime_error(fmt::sprintf("The bug report could not be written to \"%s\"", file));
  // The report is read back from its file to show it in the dialog.
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  TBugReportForm form(this, ToQString(file), ToQString(text.str()));
  Prompter().ExecDialog(form);
}

void TMainForm::ShowAbout()
{
  Prompter().ShowMessage(this, ToQString(fmt::sprintf("Vantorel Connect %s\n\n"
                                                      "Links studio devices and services through named parameters.\n"
                                                      "Built with Qt, Boost, Lua, PCRE2, libcurl, "
                                                      "pugixml, nlohmann/json and fmt.",
                                                      GetVersionText(true, true))));
}

// ---------------------------------------------------------------------------
// Rows

TMainForm::TConnectionNodeType TMainForm::NodeType(const QTreeWidgetItem* iItem)
{
  // Anything that is not a TConnectionItem, a null pointer included, counts as a group.
  const auto* item = dynamic_cast<const TConnectionItem*>(iItem);
  return item ? item->NodeType : ntGroup;
}

std::string TMainForm::NodeConnectionID(const QTreeWidgetItem* iItem)
{
  const auto* item = dynamic_cast<const TConnectionItem*>(iItem);
  return item && item->NodeType == ntConnection ? item->ID : std::string();
}

QTreeWidgetItem* TMainForm::FindConnectionNode(const std::string& iConnectionID) const
{
  auto it = fNodeOfConnection.find(iConnectionID);
  return it == fNodeOfConnection.end() ? nullptr : it->second;
}

QTreeWidgetItem* TMainForm::FindGroupNode(const std::string& iGroupKey) const
{
  auto it = fNodeOfGroup.find(iGroupKey);
  return it == fNodeOfGroup.end() ? nullptr : it->second;
}

TBaseConnectionStatusForm* TMainForm::StatusFormOf(const std::string& iConnectionID)
{
  auto it = fNodeOfConnection.find(iConnectionID);
  if (it == fNodeOfConnection.end()) return nullptr;
  // Builds the status window on demand, so a caller never gets null for a row whose connection the
  // engine knows.
  EnsureStatusForm(*it->second);
  return it->second->StatusForm.get();
}

QTreeWidgetItem* TMainForm::FindOrCreateGroupNode(const TConnectionInfo& iInfo)
{
  // In list mode, connection rows hang directly under the invisible root.
  if (fDisplayMode == cdmList) return vstConnections->invisibleRootItem();
  const std::string key = GetGroupKey(fDisplayMode, iInfo);
  // An existing group with this key is reused, so each key has exactly one group row.
  if (auto it = fNodeOfGroup.find(key); it != fNodeOfGroup.end()) return it->second;
  auto* group = new TConnectionItem;
  group->NodeType = ntGroup;
  group->GroupKey = key;
  vstConnections->addTopLevelItem(group);
  fNodeOfGroup.emplace(key, group);
  // Sets the group's caption and folder icon.
  RefreshNode(group);
  return group;
}

TMainForm::TConnectionItem* TMainForm::AppendConnectionNode(const TConnectionInfo& iInfo)
{
  QTreeWidgetItem* parent = FindOrCreateGroupNode(iInfo);
  auto* item = new TConnectionItem;
  item->ID = iInfo.ID;
  parent->addChild(item);
  // Keyed by ID; a second row with the same ID would replace the first in the map.
  fNodeOfConnection[iInfo.ID] = item;
  // Only the page is created now; its status window waits until it is shown.
  CreateStatusPage(*item);
  RefreshNode(item);
  return item;
}

void TMainForm::CreateStatusPage(TConnectionItem& ioItem)
{
  ioItem.TabSheet = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(ioItem.TabSheet.get());
  // The layout receives the status window in CreateStatusForm.
  layout->setContentsMargins(4, 4, 4, 4);
  pcConnections->addWidget(ioItem.TabSheet.get());
}

void TMainForm::EnsureStatusForm(TConnectionItem& ioItem)
{
  TConnectionInfo info;
  // Built only once, only after the page exists, and only for a connection the engine knows.
  if (ioItem.StatusForm || !ioItem.TabSheet || !fEngine->TryGetConnectionInfo(ioItem.ID, info)) return;
  CreateStatusForm(ioItem);
  // The buffered messages reach the new window in their original order.
  for (const TLogMessage& message : ioItem.PendingLog) ioItem.StatusForm->ReceiverLog(message);
  ioItem.PendingLog.clear();
}

void TMainForm::CreateStatusForm(TConnectionItem& ioItem)
{
  // The base form by default; a form registered for the type's config data class replaces it.
  TConnectionStatusFormFactory factory = &CreateConnectionStatusForm<TBaseConnectionStatusForm>;
  TConnectionInfo info;
  if (fRegistry && fEngine->TryGetConnectionInfo(ioItem.ID, info))
    if (const TConnectionTypeInfo* type = fRegistry->FindConnectionTypeInfo(info.ConnectionType))
      factory = fForms.StatusForms.FindFormClass(type->ConfigDataClass.Type);
  // Created with the page as parent, which is why the row's destructor resets StatusForm first.
  ioItem.StatusForm = factory(ioItem.TabSheet.get(), *fEngine, *fMessageReceiver, ioItem.ID);
  ioItem.TabSheet->layout()->addWidget(ioItem.StatusForm.get());
  // The status window's "create rule" commands go to the rules page.
  ioItem.StatusForm->fOnCreateConverterRuleSource = [this](TBaseConnectionStatusForm&, const std::vector<std::string>& iPaths) {
    fRulesPage->CreateRulesFromSources(iPaths);
  };
  ioItem.StatusForm->fOnCreateConverterRuleDestination =
      [this](TBaseConnectionStatusForm&, const std::vector<std::string>& iPaths) {
        fRulesPage->CreateRulesFromDestinations(iPaths);
      };
  ioItem.StatusForm->show();
}

void TMainForm::RefreshNode(QTreeWidgetItem* iItem)
{
  auto* item = dynamic_cast<TConnectionItem*>(iItem);
  if (!item) return;
  if (item->NodeType == ntGroup) {
    // An empty group key is shown as "(not set)".
    item->setText(0, item->GroupKey.empty() ? QStringLiteral("(not set)") : ToQString(item->GroupKey));
    item->setIcon(0, GetSvgIcon(cStatusImages[cGroupImage]));
    return;
  }
  const TConnectionNodeLook look = DescribeConnectionNode(*fEngine, item->ID);
  item->setText(0, ToQString(look.Text));
  item->setData(0, cStaticTextRole, ToQString(look.StaticText));
  item->setIcon(0, GetSvgIcon(cStatusImages[look.ImageIndex]));
  // Grey for a connection that is not enabled; otherwise no colour of its own,
  // so that the ID after the text keeps the palette's grey.
  if (look.Enabled)
    item->setData(0, Qt::ForegroundRole, QVariant());
  else
    item->setForeground(0, vstConnections->palette().brush(QPalette::Disabled, QPalette::Text));
  // operator< reads these, so the list sorts by what is painted.
  item->SortEnabled = look.Enabled;
  item->SortDescription = look.Description;
}

void TMainForm::RefreshConnectionNode(const std::string& iConnectionID)
{
  if (QTreeWidgetItem* item = FindConnectionNode(iConnectionID)) RefreshNode(item);
}

void TMainForm::SortList()
{
  // The sort keys are refreshed before sorting.
  for (auto& [id, item] : fNodeOfConnection) RefreshNode(item);
  vstConnections->sortItems(0, Qt::AscendingOrder);
  // The selection moves with its rows (a stopped connection goes to the
  // end): the row the keys act on is brought into view with it.
  QTreeWidgetItem* current = vstConnections->currentItem();
  // When the current row is not selected, the first selected row becomes current without changing
  // the selection; a null iterator leaves no current row.
  if (!current || !current->isSelected()) {
    QTreeWidgetItemIterator selected(vstConnections, QTreeWidgetItemIterator::Selected);
    if (*selected) vstConnections->setCurrentItem(*selected, 0, QItemSelectionModel::NoUpdate);
    current = *selected;
  }
  if (current) vstConnections->scrollToItem(current);
}

void TMainForm::RemoveEmptyGroupNodes()
{
  // erase returns the next iterator, so groups can be removed while walking the map.
  for (auto it = fNodeOfGroup.begin(); it != fNodeOfGroup.end();) {
    QTreeWidgetItem* group = it->second;
    if (group->childCount() > 0) {
      ++it;
      continue;
    }
    it = fNodeOfGroup.erase(it);
    // Only childless groups get here, so deleting the taken item deletes no connection row.
    std::unique_ptr<QTreeWidgetItem>(vstConnections->takeTopLevelItem(vstConnections->indexOfTopLevelItem(group)));
  }
}

void TMainForm::SetDisplayMode(TConnectionDisplayMode iMode)
{
  fDisplayMode = iMode;
  // The tab is brought in step with its signal blocked, so this function is not entered again.
  if (tsDisplayMode->currentIndex() != static_cast<int>(iMode)) {
    const QSignalBlocker block(tsDisplayMode);
    tsDisplayMode->setCurrentIndex(static_cast<int>(iMode));
  }
  vstConnections->setRootIsDecorated(iMode != cdmList);
  // Take every connection row out (rows keep their pages), drop the groups,
  // then hang the rows under the groups of the new mode.
  for (auto& [id, item] : fNodeOfConnection)
    if (QTreeWidgetItem* parent = item->parent())
      parent->removeChild(item);
    else
      vstConnections->takeTopLevelItem(vstConnections->indexOfTopLevelItem(item));
  // Every group is empty by now, so deleting them loses no connection row.
  for (auto& [key, group] : fNodeOfGroup)
    std::unique_ptr<QTreeWidgetItem>(vstConnections->takeTopLevelItem(vstConnections->indexOfTopLevelItem(group)));
  fNodeOfGroup.clear();
  for (auto& [id, item] : fNodeOfConnection) {
    TConnectionInfo info;
    // A connection the engine does not know is grouped with only its ID set, so outside list mode
    // it lands in the "(not set)" group.
    if (!fEngine->TryGetConnectionInfo(id, info)) info.ID = id;
    FindOrCreateGroupNode(info)->addChild(item);
  }
  vstConnections->expandAll();
  // Sorts, then updates the page and the actions for the moved selection.
  SortList();
  SelectionChanged();
}

std::vector<TMainForm::TConnectionItem*> TMainForm::SelectedConnectionNodes() const
{
  // In list order, taken before any command changes the list.
  std::vector<TConnectionItem*> result;
  // The selection is walked in list order, and group rows are skipped.
  for (QTreeWidgetItemIterator it(vstConnections, QTreeWidgetItemIterator::Selected); *it; ++it)
    if (auto* item = dynamic_cast<TConnectionItem*>(*it); item && item->NodeType == ntConnection) result.push_back(item);
  return result;
}

TMainForm::TConnectionItem* TMainForm::FocusedConnectionNode() const
{
  auto* item = dynamic_cast<TConnectionItem*>(vstConnections->currentItem());
  return item && item->NodeType == ntConnection ? item : nullptr;
}

void TMainForm::SelectConnections(const std::vector<std::string>& iConnectionIDs)
{
  vstConnections->clearSelection();
  bool first = true;
  for (const std::string& id : iConnectionIDs) {
    QTreeWidgetItem* item = FindConnectionNode(id);
    if (!item) continue;
    // The first found ID becomes the current row without touching the selection; unknown IDs are
    // skipped.
    if (first) vstConnections->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    item->setSelected(true);
    first = false;
  }
  SelectionChanged();
}

void TMainForm::SelectionChanged()
{
  const QList<QTreeWidgetItem*> selected = vstConnections->selectedItems();
  TConnectionItem* focused = FocusedConnectionNode();
  // A page is shown only for exactly one selected row that is the focused connection; otherwise
  // the hint label is shown.
  if (selected.size() == 1 && focused && focused->TabSheet) {
    EnsureStatusForm(*focused);
    pcConnections->setCurrentWidget(focused->TabSheet.get());
  }
  else
    pcConnections->setCurrentWidget(lblSelectConnection);
  UpdateActions();
}

void TMainForm::UpdateActions()
{
  const QList<QTreeWidgetItem*> selected = vstConnections->selectedItems();
  // "First" in list order, as the selection walks it.
  QTreeWidgetItemIterator first(vstConnections, QTreeWidgetItemIterator::Selected);
  // When the first selected row is a group, every connection command stays off.
  const bool connections = *first && NodeType(*first) == ntConnection;
  std::vector<TConnectionState> states;
  if (fEngine)
    for (TConnectionItem* item : SelectedConnectionNodes()) {
      TConnectionInfo info;
      if (fEngine->TryGetConnectionInfo(item->ID, info)) {
        // One the start has not reached yet is as good as running.
        const TConnectionStateInfo state = fEngine->GetConnectionState(item->ID);
        // A connection still starting allows Stop and Restart, but not Start or Remove.
        states.push_back(state.Starting ? csRunning : state.State);
      }
    }
  const TConnectionActionStates actions =
      ComputeConnectionActionStates(connections, static_cast<size_t>(selected.size()), states);
  acConnectionAdd->setEnabled(actions.Add);
  acConnectionEdit->setEnabled(actions.Edit);
  acConnectionRemove->setEnabled(actions.Remove);
  acConnectionStart->setEnabled(actions.Start);
  acConnectionStop->setEnabled(actions.Stop);
  acConnectionRestart->setEnabled(actions.Restart);
}

void TMainForm::ShowListMenu(const QPoint& iPos)
{
  UpdateActions();
  QMenu menu(this);
  // The pop-up lists only the enabled commands among start, stop and restart, and with none
  // enabled it does not open.
  for (QAction* action : {acConnectionStart, acConnectionStop, acConnectionRestart})
    if (action->isEnabled()) menu.addAction(action);
  if (!menu.isEmpty()) menu.exec(vstConnections->viewport()->mapToGlobal(iPos));
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// The configuration of every connection, for the dialogs' location and group
// lists; connections of unknown types are left out.
struct TFormEnvironmentHolder {
  // Data owns the objects whose raw pointers Environment.Connections holds, so the holder must
  // outlive the form that uses it.
  std::vector<std::unique_ptr<TBaseConnectionConfigData>> Data;
  TConnectionFormEnvironment Environment;
};

std::unique_ptr<TFormEnvironmentHolder> BuildFormEnvironment(TEngine& iEngine, const TConnectionTypeRegistry* iRegistry)
{
  auto holder = std::make_unique<TFormEnvironmentHolder>();
  holder->Environment.Engine = &iEngine;
  // Without a registry the environment carries the engine and no connections.
  if (!iRegistry) return holder;
  for (const TConnectionInfo& info : iEngine.GetConnections()) {
    const TConnectionTypeInfo* type = iRegistry->FindConnectionTypeInfo(info.ConnectionType);
    if (!type) continue;
    try {
      auto data = type->ConfigDataClass.Create();
      // When SetConfig throws, nothing has been added yet and the object is freed with data.
      data->SetConfig(iEngine.GetConnectionConfig(info.ID));
      holder->Environment.Connections.push_back(data.get());
      holder->Data.push_back(std::move(data));
    } catch (const std::exception&) {
      // A configuration its class cannot read adds nothing to the lists.
    }
  }
  return holder;
}

} // namespace

void TMainForm::AddConnection()
{
  if (!fRegistry) return;
  TSelectConnectionTypeForm picker(this, *fRegistry);
  picker.setWindowTitle(QStringLiteral("Add Connection"));
  if (Prompter().ExecDialog(picker) != QDialog::Accepted) return;
  const TConnectionTypeInfo* type = picker.GetSelectedTypeInfo();
  if (!type) return;

  std::unique_ptr<TBaseConnectionConfigData> data = type->ConfigDataClass.Create();
  {
    // The block ends the environment and the form before the command is queued; data and its
    // config outlive them.
    const auto environment = BuildFormEnvironment(*fEngine, fRegistry);
    std::unique_ptr<TBaseConnectionConfigForm> form = fForms.ConfigForms.CreateForm(this, environment->Environment, *data, true);
    form->setWindowTitle(QStringLiteral("Add Connection"));
    if (Prompter().ExecDialog(*form) != QDialog::Accepted) return;
  }
  // The config is copied when OK is pressed; the engine adds the connection only after any
  // background start.
  AfterBackgroundStart([this, config = data->GetConfig()] {
    const TConnectionInfo info = fEngine->AddConnection(config);
    // The new row becomes the only selection and the current row.
    vstConnections->clearSelection();
    TConnectionItem* item = AppendConnectionNode(info);
    if (QTreeWidgetItem* parent = item->parent()) parent->setExpanded(true);
    vstConnections->setCurrentItem(item);
    item->setSelected(true);
    vstConnections->scrollToItem(item);
    SelectionChanged();
  });
}

void TMainForm::EditConnection()
{
  TConnectionItem* item = FocusedConnectionNode();
  if (!item || !fRegistry) return;
  const std::string oldID = item->ID;
  // An edit still waiting for the start is what this one goes on from.
  const auto waiting = fQueuedEdits.find(oldID);
  // A queued edit is deep-cloned, so the form does not change the queued copy.
  IPersistentObjectPtr config = waiting != fQueuedEdits.end() ? DeepClone(waiting->second)->AsObject()
                                                              : fEngine->GetConnectionConfig(oldID);
  // The config's "Type" picks the type's config data class.
  const TConnectionTypeInfo& type = fRegistry->GetConnectionTypeInfo(config->FindString("Type", ""));
  std::unique_ptr<TBaseConnectionConfigData> data = type.ConfigDataClass.Create();
  data->SetConfig(config);
  {
    const auto environment = BuildFormEnvironment(*fEngine, fRegistry);
    std::unique_ptr<TBaseConnectionConfigForm> form = fForms.ConfigForms.CreateForm(this, environment->Environment, *data, false);
    if (Prompter().ExecDialog(*form) != QDialog::Accepted) return;
  }
  // A waiting edit takes the newer configuration instead of being undone by it.
  const bool queued = fQueuedEdits.count(oldID) > 0;
  fQueuedEdits[oldID] = data->GetConfig();
  if (queued) return;
  AfterBackgroundStart([this, oldID] {
    const IPersistentObjectPtr newConfig = fQueuedEdits.at(oldID);
    fQueuedEdits.erase(oldID);
    TConnectionItem* item = ConnectionItem(oldID);
    // The row may have been removed by an earlier queued command.
    if (!item) return;  // removed meanwhile
    // The same ID sets the config in place; a new ID goes through RenameConnection.
    if (newConfig->FindString("ID", "") == oldID) {
      fEngine->SetConnectionConfig(oldID, newConfig);
      if (item->StatusForm) item->StatusForm->ReloadParameters();
    } else {
      RenameConnection(*item, newConfig);
    }
    RegroupNode(*item);
    UpdateActions();
  });
}

void TMainForm::RenameConnection(TConnectionItem& ioItem, const IPersistentObjectPtr& iNewConfig)
{
  const std::string oldID = ioItem.ID;
  const std::string newID = iNewConfig->FindString("ID", "");
  // The status window watches the connection by its ID: it goes first and
  // comes back for whichever connection is there afterwards (at once when
  // it was built, so that a page on screen is not left empty).
  const bool wasBuilt = ioItem.StatusForm != nullptr;
  // The window is dropped before the rename, together with the messages buffered for the old ID.
  ioItem.StatusForm.reset();
  ioItem.PendingLog.clear();
  std::exception_ptr failure;
  try {
    // A failure is kept and rethrown only after the row matches whatever the engine now has.
    fEngine->RenameConnection(oldID, iNewConfig);
  } catch (...) {
    failure = std::current_exception();
  }
  TConnectionInfo info;
  // Only when the engine lost the old ID and has the new one is the row moved to the new key.
  if (!fEngine->TryGetConnectionInfo(oldID, info) && fEngine->TryGetConnectionInfo(newID, info)) {
    fNodeOfConnection.erase(oldID);
    ioItem.ID = newID;
    fNodeOfConnection[newID] = &ioItem;
    fRulesPage->Reload();  // the tree must not write the old paths back
  }
  // Rebuilt at once only when it had been built before.
  if (wasBuilt) EnsureStatusForm(ioItem);
  RefreshNode(&ioItem);
  if (failure) std::rethrow_exception(failure);
}

void TMainForm::RegroupNode(TConnectionItem& ioItem)
{
  RefreshNode(&ioItem);
  TConnectionInfo info;
  if (!fEngine->TryGetConnectionInfo(ioItem.ID, info)) return;
  QTreeWidgetItem* target = FindOrCreateGroupNode(info);
  // A top-level row has no parent item; the invisible root stands in for it.
  QTreeWidgetItem* parent = ioItem.parent() ? ioItem.parent() : vstConnections->invisibleRootItem();
  // Nothing moves when the group stays the same.
  if (target == parent) return;
  const bool wasSelected = ioItem.isSelected();
  const bool wasCurrent = vstConnections->currentItem() == &ioItem;
  parent->removeChild(&ioItem);
  target->addChild(&ioItem);
  // The old group may have become empty.
  RemoveEmptyGroupNodes();
  if (target != vstConnections->invisibleRootItem()) target->setExpanded(true);
  if (wasCurrent) vstConnections->setCurrentItem(&ioItem);
  // Moving a row loses its selection and current state; both are set back here.
  ioItem.setSelected(wasSelected);
  SelectionChanged();
}

void TMainForm::RemoveSelectedConnections()
{
  const std::vector<TConnectionItem*> items = SelectedConnectionNodes();
  if (items.empty()) return;
  if (!Confirm(QStringLiteral("Remove the selected connections?"), false, this)) return;
  // The page leaves the screen now, even when the removal waits for the start.
  pcConnections->setCurrentWidget(lblSelectConnection);
  AfterBackgroundStart([this, ids = IDsOf(items)] { RemoveConnections(ids); });
}

void TMainForm::RemoveConnections(const std::vector<std::string>& iConnectionIDs)
{
  for (const std::string& id : iConnectionIDs) {
    TConnectionItem* item = ConnectionItem(id);
    if (!item) continue;
    std::exception_ptr error;
    try {
      fEngine->RemoveConnection(id);
    } catch (...) {
      error = std::current_exception();
    }
    // A connection the engine still has keeps its row.
    TConnectionInfo info;
    // The row goes only when the engine no longer has the connection, even after an error.
    if (!fEngine->TryGetConnectionInfo(id, info)) {
      fNodeOfConnection.erase(id);
      QTreeWidgetItem* parent = item->parent() ? item->parent() : vstConnections->invisibleRootItem();
      // Taking the row out and deleting it also deletes its status window and page.
      std::unique_ptr<QTreeWidgetItem>(parent->takeChild(parent->indexOfChild(item)));
    }
    // On an error the list is tidied and the error rethrown; later IDs are not processed.
    if (error) {
      RemoveEmptyGroupNodes();
      SelectionChanged();
      std::rethrow_exception(error);
    }
  }
  RemoveEmptyGroupNodes();
  SelectionChanged();
}

void TMainForm::StartConnectionNode(TConnectionItem& ioItem)
{
  // Given during the start in the background, the command comes after it,
  // which may have started the connection already.
  if (fEngine->GetConnectionState(ioItem.ID).State != csRunning) fEngine->StartConnection(ioItem.ID);
  if (ioItem.StatusForm) ioItem.StatusForm->ReloadParameters();
  RefreshNode(&ioItem);
}

void TMainForm::StopConnectionNode(TConnectionItem& ioItem)
{
  fEngine->StopConnection(ioItem.ID);
  if (ioItem.StatusForm) ioItem.StatusForm->ReloadParameters();
  RefreshNode(&ioItem);
}

void TMainForm::StartSelectedConnections()
{
  // Unlike stop and restart, no question is asked; an empty selection just sorts the list.
  AfterBackgroundStart([this, ids = IDsOf(SelectedConnectionNodes())] { StartOrStopConnections(ids, false, true); });
}

void TMainForm::StopSelectedConnections()
{
  const std::vector<TConnectionItem*> items = SelectedConnectionNodes();
  if (items.empty()) return;
  if (!Confirm(QStringLiteral("Stop the selected connections?"), true, this)) return;
  AfterBackgroundStart([this, ids = IDsOf(items)] { StartOrStopConnections(ids, true, false); });
}

void TMainForm::RestartSelectedConnections()
{
  const std::vector<TConnectionItem*> items = SelectedConnectionNodes();
  if (items.empty()) return;
  if (!Confirm(QStringLiteral("Restart the selected connections?"), true, this)) return;
  AfterBackgroundStart([this, ids = IDsOf(items)] { StartOrStopConnections(ids, true, true); });
}

void TMainForm::StartOrStopConnections(const std::vector<std::string>& iConnectionIDs, bool iStop, bool iStart)
{
  // By ID: a row may have gone since the command was given.
  if (iStop)
    for (const std::string& id : iConnectionIDs)
      if (TConnectionItem* item = ConnectionItem(id)) StopConnectionNode(*item);
  if (iStart)
    for (const std::string& id : iConnectionIDs)
      if (TConnectionItem* item = ConnectionItem(id)) StartConnectionNode(*item);
  // Starting or stopping changes the enabled state, which is part of the sort order.
  SortList();
  UpdateActions();
}

std::vector<std::string> TMainForm::IDsOf(const std::vector<TConnectionItem*>& iItems)
{
  std::vector<std::string> result;
  result.reserve(iItems.size());
  for (const TConnectionItem* item : iItems) result.push_back(item->ID);
  return result;
}

TMainForm::TConnectionItem* TMainForm::ConnectionItem(const std::string& iConnectionID) const
{
  auto it = fNodeOfConnection.find(iConnectionID);
  return it == fNodeOfConnection.end() ? nullptr : it->second;
}
