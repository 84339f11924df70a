#pragma once
// The status window of one connection, docked in the main window's page for
// that connection: a warning panel about the connection's state, the
// "Parameters" page (every declared parameter as a flat list or as a tree of
// "/" prefixes, with values and update times) and the "Log" page with the
// messages whose origin is this connection.
//
// State changes arrive far more often than the list is painted: only the
// latest state per parameter is kept and applied every 50 ms in one update;
// the list is re-sorted at most every 100 ms, and only when its sort column
// depends on values or times, or a declaration asked for it.
//
// The list is filled from the parameter cache when the window is first shown
// (or when FillParameters is called), not when it is made: the main window
// makes one per connection before the connections start, and a window that
// is never looked at costs nothing. Until then its messages are left to the
// cache, which already holds them; the fill reads the cache once, in natural
// order, and adds the rows in one pass.
//
// A connection type may register its own subclass (by configuration class) in
// a TConnectionStatusFormRegistry. Construction is two-step, as with the
// configuration dialogs: the factory calls Init() once the whole object exists.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Values/GlobalTypes.h"
#include "GUI/GuiMessageRouter.h"

#include <QTreeWidgetItem>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QTabBar;
class QTabWidget;
class QTimer;
class QTreeWidget;
class TEngine;
struct TParameterCacheItem;
class TBaseConnectionStatusForm;
class TLogMessageTreeView;

enum TParameterDisplayMode : uint8_t { pdmList, pdmTree };

constexpr auto EnumTableOf(TParameterDisplayMode)
{
  return MakeEnumTable<TParameterDisplayMode>("pdm", {
                                                         {.Value = pdmList, .Key = "List"},
                                                         {.Value = pdmTree, .Key = "Tree"},
                                                     });
}

enum TParameterNodeType : uint8_t { ntParameter, ntPrefix };

// What one row of the parameter list shows.
struct TParameterNodeData {
  TParameterNodeType NodeType = ntParameter;
  TParameterInfo ParameterInfo;    // parameter rows
  std::string ParameterShortName;  // the ID after its last "/"
  TParameterState State;
  std::string Prefix;              // prefix rows: the last element of the prefix path
};

// Columns of the parameter list.
enum TParameterColumn : int { pcParameter, pcDescription, pcValue, pcUpdated, pcColumnCount };

// Natural order (NaturalCompare), then byte order, so that two different
// texts are never equal (NaturalCompare finds "a01" and "a1" equal).
int CompareTextsStrict(const std::string& iA, const std::string& iB);

// Order of two rows by a column: negative, zero (only for the same row's
// data) or positive. Prefix rows come before parameter rows and compare by
// their prefix; parameter rows by the column's key, then by their IDs. Every
// tie is broken, so the order is strict and total whatever the column.
int CompareParameterNodes(const TParameterNodeData& iA, const TParameterNodeData& iB, int iColumn);

// The main window's callbacks for "Create Converter Rule": the window and the
// selected parameter paths ("connection/parameter").
using TParameterArrayEvent = std::function<void(TBaseConnectionStatusForm&, const std::vector<std::string>&)>;

class TBaseConnectionStatusForm : public QWidget, public IConnectionMessageSink {
  Q_OBJECT
public:
  TBaseConnectionStatusForm(QWidget* iParent, TEngine& iEngine, TGuiMessageRouter& iRouter, std::string iConnectionID);
  // Writes the display mode and the column layout; leaves the router.
  ~TBaseConnectionStatusForm() override;

  // Restores the layout and display mode, shows the warning. Called once by
  // the factory. The parameters follow at the first showing.
  void Init();

  // Rebuilds the list from the parameter cache (a list that was never filled
  // waits for its first showing).
  void ReloadParameters();
  // Fills the list now when it waits for its first showing or a reload.
  void FillParameters();
  // The list holds the cache's parameters and follows the connection's messages.
  bool ParametersFilled() const { return !fFillPending; }
  // The information of the first selected parameter row; false when none.
  bool GetSelectedParameterInfo(TParameterInfo& oInfo) const;
  const std::string& ConnectionID() const { return fConnectionID; }

  TParameterDisplayMode DisplayMode() const { return fDisplayMode; }
  // As a click on the "List" / "Tree" tab: rebuilds the rows, keeping values
  // and the focused parameter.
  void ChangeDisplayMode(TParameterDisplayMode iMode);

  // The timers' work (50 ms, 100 ms, 5000 ms).
  void ApplyParameterUpdates();
  void SortIfNeeded();
  void TruncateLog();
  size_t PendingUpdateCount() const { return fParameterUpdates.size(); }

  // Bus messages of this connection (through the router).
  void ReceiverDeclareParameter(const TDeclareParameterMessage& iMessage) override;
  void ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage) override;
  void ReceiverConnectionStateChange() override;
  void ReceiverLog(const TLogMessage& iMessage) override;

  // Sizes "Updated", the log's "Time" and the parameter names' column to
  // their content in the font in use.
  void FitColumns();

  // The warning panel from the engine's state of the connection.
  void UpdateWarning();
  // Enabled states of the list's actions from the selection.
  void UpdateActions();

  // Actions of the list's menu.
  void CopyPath();
  void CopyValue();
  // "Set Value..." on the selected parameter; SetValueOf on a given row (a
  // double click). Read-only parameters and prefix rows are left alone.
  void SetValue();
  void SetValueOf(QTreeWidgetItem* iItem);
  // The timer's sort waits while this holds: a mouse button is down on the
  // list, a click was less than a double-click interval ago, or the list's
  // menu is open.
  bool SortHeld() const;
  void CreateConverterRules(bool iAsSource);

  // The row of a parameter ID; null when there is none.
  QTreeWidgetItem* FindParameterNode(const std::string& iParameterID) const;
  // The row's data; null for rows of other trees.
  static const TParameterNodeData* NodeData(const QTreeWidgetItem* iItem);

  TParameterArrayEvent fOnCreateConverterRuleSource;
  TParameterArrayEvent fOnCreateConverterRuleDestination;

  QLabel* pnlWarning;
  QTabWidget* pcMain;
  QWidget* tsParameters;
  QWidget* tsLog;
  QLabel* lblNoParameters;
  QWidget* pnlParametersInner;
  QTreeWidget* vstParameters;
  QTabBar* tsDisplayMode;
  TLogMessageTreeView* fLogTreeView;
  QCheckBox* cbParameterLog;
  QMenu* mnuList;
  QAction* acCopyPath;
  QAction* acCopyValue;
  QAction* acCreateRuleSource;
  QAction* acCreateRuleDestination;
  QAction* acSetValue;
  QTimer* timParameterUpdates;
  QTimer* timSort;
  QTimer* timLogTruncate;

protected:
  TEngine& Engine() const { return fEngine; }
  void changeEvent(QEvent* iEvent) override;
  void showEvent(QShowEvent* iEvent) override;
  // At a fill, before the rows are made: the cache's items of the
  // connection, in natural order (a subclass feeds its own views from the
  // same reading).
  virtual void ParametersLoaded(const std::vector<TParameterCacheItem>& iItems);
  bool eventFilter(QObject* iWatched, QEvent* iEvent) override;
  TGuiMessageRouter& Router() const { return fRouter; }

private:
  void AppendNode(QTreeWidgetItem* iParent, QTreeWidgetItem* iItem);
  QTreeWidgetItem* FindOrCreatePrefixNode(const std::string& iPrefix);
  QTreeWidgetItem* FindOrCreateParameterNode(const std::string& iParameterID);
  // A new row for the ID (its data still empty, its texts not yet set).
  QTreeWidgetItem* CreateParameterNode(const std::string& iParameterID);
  void SetDisplayMode(TParameterDisplayMode iMode);
  void FitParameterColumn();
  void HoldSortForUserAction();
  void ClearNodes();
  // Texts and images of a row from its data.
  void RefreshNode(QTreeWidgetItem* iItem);
  void ShowWarning(const QColor& iColor, const QString& iText);
  std::vector<QTreeWidgetItem*> SelectedParameterNodes() const;
  void AddLog(const TLogMessage& iMessage);

  TEngine& fEngine;
  std::string fConnectionID;
  std::string fIniSection;
  TGuiMessageRouter& fRouter;
  std::map<std::string, QTreeWidgetItem*> fPrefixNodeMap;
  std::unordered_map<std::string, QTreeWidgetItem*> fParameterNodeMap;
  TParameterDisplayMode fDisplayMode = pdmList;
  std::map<std::string, TParameterState> fParameterUpdates;
  bool fForceSort = false;
  bool fNeedsSort = false;
  bool fDontUpdate = false;
  bool fInitialized = false;
  bool fFillPending = true;
  QList<QTreeWidgetItem*>* fGatheredTopLevel = nullptr;  // while filling  // the rows wait for the first showing or a reload
  bool fFitParameterColumn = false;  // rows were added since the last fit
  std::chrono::steady_clock::time_point fSortHeldUntil;
  bool fMouseDownOnList = false;
};

template <class TForm>
std::unique_ptr<TBaseConnectionStatusForm> CreateConnectionStatusForm(QWidget* iParent, TEngine& iEngine,
                                                                       TGuiMessageRouter& iRouter,
                                                                       const std::string& iConnectionID)
{
  auto form = std::make_unique<TForm>(iParent, iEngine, iRouter, iConnectionID);
  form->Init();
  return form;
}

using TConnectionStatusFormFactory = std::unique_ptr<TBaseConnectionStatusForm> (*)(QWidget*, TEngine&,
                                                                                      TGuiMessageRouter&,
                                                                                      const std::string&);

// Configuration-data class -> status window class.
class TConnectionStatusFormRegistry {
public:
  template <class TForm, class TConfigData>
  void Register()
  {
    static_assert(std::is_base_of_v<TBaseConnectionStatusForm, TForm>);
    fEntries.push_back({std::type_index(typeid(TConfigData)), &CreateConnectionStatusForm<TForm>});
  }
  // The window of the first entry for exactly this class; the base window
  // when there is none.
  TConnectionStatusFormFactory FindFormClass(std::type_index iConfigDataClass) const;

private:
  struct TEntry {
    std::type_index ConfigDataClass;
    TConnectionStatusFormFactory Factory;
  };
  std::vector<TEntry> fEntries;
};

