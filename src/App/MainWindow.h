#pragma once
// The main window: it owns the engine for the life of the windowed program.
// Its "Connections" page lists the configured connections (flat, or grouped
// by type, location or group), runs the commands that add, edit, rename,
// remove, start, stop and restart them, and keeps one status window per
// connection. The "Converter" page holds the rule tree, the "Log" page every
// log message of the program, live. Minimised, the window gives way to a tray
// icon where the desktop has a tray. Closing asks first (unless the session
// ends), then shuts down in order and writes the window-state file last.
//
// Every call into the engine runs on the GUI thread; a command given while
// the connections still start in the background is queued and carried out
// when that start has ended, so the window never waits for it (a connection
// the start has not reached yet shows as starting). Bus messages reach the
// windows through one router (GuiMessageRouter.h) that hands each status
// window the messages of its own connection.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Engine/Engine.h"
#include "App/RuleTree.h"
#include "App/WindowedMain.h"
#include "GUI/GuiMessageRouter.h"
#include "GUI/TypeRowForms.h"

#include <QMainWindow>
#include <QTreeWidgetItem>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QStackedWidget;
class QSystemTrayIcon;
class QTabBar;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QToolBar;
class TLogArchiveForm;
class TLogMessageTreeView;

// Where "Online Documentation" leads.
inline constexpr const char* cOnlineDocumentationUrl = "https://docs.vantorel.com/connect/";

enum TConnectionDisplayMode : uint8_t { cdmList, cdmTypes, cdmLocations, cdmGroups };

constexpr auto EnumTableOf(TConnectionDisplayMode)
{
  return MakeEnumTable<TConnectionDisplayMode>("cdm", {
                                                          {.Value = cdmList, .Key = "List"},
                                                          {.Value = cdmTypes, .Key = "Types"},
                                                          {.Value = cdmLocations, .Key = "Locations"},
                                                          {.Value = cdmGroups, .Key = "Groups"},
                                                      });
}

// The grouping text of a connection in a display mode (empty in the List mode).
std::string GetGroupKey(TConnectionDisplayMode iMode, const TConnectionInfo& iInfo);

// Which connection commands the selection allows.
struct TConnectionActionStates {
  bool Add = true;
  bool Edit = false;
  bool Remove = false;
  bool Start = false;
  bool Stop = false;
  bool Restart = false;
  friend bool operator==(const TConnectionActionStates&, const TConnectionActionStates&) = default;
};
// iConnections: the first selected row is a connection; iSelectedCount: every
// selected row; iStates: the states of the selected connections.
TConnectionActionStates ComputeConnectionActionStates(bool iConnections, size_t iSelectedCount,
                                                      const std::vector<TConnectionState>& iStates);

// How a connection's row looks. Never raises: a connection the engine no
// longer knows shows its ID with the stopped image.
struct TConnectionNodeLook {
  std::string Text;        // the description, decorated by the state
  std::string StaticText;  // the ID
  int ImageIndex = 0;      // 0 stopped, 1 not connected, 2 connected, 3 error (4 = group)
  bool Enabled = false;
  std::string Description;
};
TConnectionNodeLook DescribeConnectionNode(const TEngine& iEngine, const std::string& iConnectionID);

class TMainForm : public QMainWindow, public ISessionEndHandler {
  Q_OBJECT
public:
  enum TConnectionNodeType { ntConnection, ntGroup };

  // When the connections start: before the constructor returns, or on the
  // engine's own thread while the window is already on screen (the program:
  // the window comes up at once, whatever the configuration holds).
  enum TStartMode { smInConstructor, smInBackground };

  // Creates, initialises and starts the engine, and lists its connections;
  // iForms gives each connection type its dialog and status window.
  TMainForm(TEngineOptions iOptions, TFormRegistries iForms, QWidget* iParent = nullptr,
            TStartMode iStart = smInConstructor);
  // In this order: window bounds and layouts saved, log view and log archive
  // freed, status windows, router and engine (finalised), then the
  // connection list's width and the window-state file written.
  ~TMainForm() override;

  TEngine& Engine() { return *fEngine; }
  // The "Converter" page (exists while the engine does).
  TConverterRulesPage& RulesPage() { return *fRulesPage; }
  TGuiMessageRouter& Router() { return *fMessageReceiver; }
  // A type's dialog or status window can be registered before use (tests).
  TConnectionConfigFormRegistry& ConfigForms() { return fForms.ConfigForms; }
  TConnectionStatusFormRegistry& StatusForms() { return fForms.StatusForms; }

  // The commands (the actions' handlers; errors raise).
  void AddConnection();
  void EditConnection();
  void RemoveSelectedConnections();
  void StartSelectedConnections();
  void StopSelectedConnections();
  void RestartSelectedConnections();
  void EditSettings();
  // "Edit JSON" of the whole rule tree.
  void RulesEditConfig();
  void ShowLogArchive();
  void OpenOnlineDocumentation();
  void CreateBugReport();
  void ShowAbout();

  // Closes without the question (the session ends, or a stop signal came).
  void EndSession() override;
  bool SessionEnding() const { return fWindowsShuttingDown; }

  // Tray: the window gives way to the icon while minimised.
  void MinimizeToTray();
  void RestoreFromTray();
  bool TrayIconVisible() const;
  // Whether the desktop has a tray (tests may pretend one).
  std::function<bool()> IsTrayAvailable;
  // How an address is opened in the user's browser (tests record it); false
  // when no browser could be started.
  std::function<bool(const QUrl&)> OpenUrl;

  TConnectionDisplayMode DisplayMode() const { return fDisplayMode; }
  void SetDisplayMode(TConnectionDisplayMode iMode);
  void UpdateActions();

  // The list as the tests and the rule tree see it.
  QTreeWidgetItem* FindConnectionNode(const std::string& iConnectionID) const;
  QTreeWidgetItem* FindGroupNode(const std::string& iGroupKey) const;
  // A connection's status window, built now when it was not yet (a window
  // is built when its page is first shown).
  TBaseConnectionStatusForm* StatusFormOf(const std::string& iConnectionID);
  // Only these connections selected; the first one focused.
  void SelectConnections(const std::vector<std::string>& iConnectionIDs);
  static TConnectionNodeType NodeType(const QTreeWidgetItem* iItem);
  static std::string NodeConnectionID(const QTreeWidgetItem* iItem);

  QTabWidget* pcMain;
  QWidget* tsConnections;
  QWidget* tsConverter;
  QWidget* tsLog;
  QToolBar* tbConnections;
  QTreeWidget* vstConnections;
  QTabBar* tsDisplayMode;
  QStackedWidget* pcConnections;
  QLabel* lblSelectConnection;
  QMenu* mnuConnection;
  QAction* acConnectionAdd;
  QAction* acConnectionEdit;
  QAction* acConnectionRemove;
  QAction* acConnectionStart;
  QAction* acConnectionStop;
  QAction* acConnectionRestart;
  QAction* acSettings;
  QAction* acExit;
  QMenu* mnuTools;
  QAction* acLogArchive;
  QMenu* mnuHelp;
  QAction* acOnlineDocumentation;
  QAction* acBugReport;
  QAction* acAbout;
  QAction* acRulesEditConfig;  // on the "Converter" page's tool bar
  QWidget* pnlConnections;     // left of the splitter: tool bar, list, modes
  QSplitter* splConnections;
  TLogMessageTreeView* fLogTreeView;
  TLogArchiveForm* fLogArchiveForm = nullptr;
  QTimer* timLogTruncate;
  QSystemTrayIcon* fTrayIcon;
  QMenu* pmTray;
  QAction* acTrayRestore;
  QAction* acTrayExit;

protected:
  void closeEvent(QCloseEvent* iEvent) override;
  void changeEvent(QEvent* iEvent) override;
  void showEvent(QShowEvent* iEvent) override;

private:
  class TConnectionItem;

  void CreateEngine(TEngineOptions iOptions, TStartMode iStart);
  void BackgroundStartEnded();
  // Runs an engine command now, or, while the connections start in the
  // background, queues it to run when that start has ended (the window never
  // waits for it).
  void AfterBackgroundStart(std::function<void()> iCommand);
  void RunCommandsAfterStart();
  void DestroyEngine();
  TConnectionItem* AppendConnectionNode(const TConnectionInfo& iInfo);
  QTreeWidgetItem* FindOrCreateGroupNode(const TConnectionInfo& iInfo);
  void CreateStatusPage(TConnectionItem& ioItem);
  void CreateStatusForm(TConnectionItem& ioItem);
  // Builds the row's status window when it has none and the connection exists.
  void EnsureStatusForm(TConnectionItem& ioItem);
  void RemoveEmptyGroupNodes();
  void RefreshNode(QTreeWidgetItem* iItem);
  void RefreshConnectionNode(const std::string& iConnectionID);
  void SortList();
  void SelectionChanged();
  void ShowListMenu(const QPoint& iPos);
  std::vector<TConnectionItem*> SelectedConnectionNodes() const;
  TConnectionItem* FocusedConnectionNode() const;
  void RenameConnection(TConnectionItem& ioItem, const IPersistentObjectPtr& iNewConfig);
  void StopConnectionNode(TConnectionItem& ioItem);
  void StartConnectionNode(TConnectionItem& ioItem);
  void StartOrStopConnections(const std::vector<std::string>& iConnectionIDs, bool iStop, bool iStart);
  void RemoveConnections(const std::vector<std::string>& iConnectionIDs);
  static std::vector<std::string> IDsOf(const std::vector<TConnectionItem*>& iItems);
  TConnectionItem* ConnectionItem(const std::string& iConnectionID) const;
  // Moves the row under the group of its connection's current information.
  void RegroupNode(TConnectionItem& ioItem);
  void AddLogLine(const TLogMessage& iMessage);
  void AssignConnectionShortcuts();
  void CreateMenus();  // and the tray icon
  void Shutdown() noexcept;

  const TConnectionTypeRegistry* fRegistry = nullptr;
  TFormRegistries fForms;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TGuiMessageRouter> fMessageReceiver;
  TConverterRulesPage* fRulesPage = nullptr;  // owned by tsConverter
  std::map<std::string, TConnectionItem*> fNodeOfConnection;
  std::map<std::string, QTreeWidgetItem*> fNodeOfGroup;
  TConnectionDisplayMode fDisplayMode = cdmList;
  std::deque<std::function<void()>> fAfterStart;
  // The configuration each queued edit will apply, by the row's ID.
  std::map<std::string, IPersistentObjectPtr> fQueuedEdits;
  bool fFinalized = false;
  bool fFirstShow = true;
  bool fWindowsShuttingDown = false;
};
