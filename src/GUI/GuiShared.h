#pragma once
// What every window of the user interface shares: text conversion between our
// UTF-8 strings and Qt, the bus receiver whose handlers run on the GUI thread,
// the guarded wrapper for actions and slots, the prompter through which every
// question and message box goes (so tests can answer them), and the
// window-state helpers over the INI document.

#include "Classes/Storage/IniFile.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Bus/SimpleMQVCLReceiver.h"

#include <QObject>
#include <QKeySequence>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

class QAbstractItemView;
class QDialog;
class QAction;
class QHBoxLayout;
class QHeaderView;
class QPushButton;
class QToolBar;
class QMessageBox;

// UTF-8 <-> QString. Invalid UTF-8 becomes U+FFFD.
inline QString ToQString(std::string_view iText)
{
  return QString::fromUtf8(iText.data(), static_cast<qsizetype>(iText.size()));
}
inline std::string FromQString(const QString& iText)
{
  return iText.toStdString();
}

// Qt sets the C library's locale from the user's when the application object
// is created; numbers as text must not follow it. Call right after creating
// QApplication.
void RestoreNumericLocale();

// The layout of a dialog: iContent above a bar with "OK" (default button) and
// "Cancel" (rejects) at the right; callers may add widgets at the bar's left.
struct TDialogButtons {
  QPushButton* Ok;
  QPushButton* Cancel;
  QHBoxLayout* Bar;
};
TDialogButtons LayoutDialog(QDialog& ioDialog, QWidget* iContent);

// ---------------------------------------------------------------------------
// Bus receiver for windows

// A receiver on the bus whose handlers run on the GUI thread. Messages are
// queued on the bus's dispatch thread; one queued call is posted to the GUI
// thread when the queue was empty. That call delivers one batch (at most
// cMessagesPerTurn messages or cTimePerTurn) and, when more are waiting,
// posts itself again: the event loop gets its turn between the batches, so
// the window takes input and paints during a burst. Handler exceptions are
// dropped (the next handler runs).
// Create, use and destroy it on the GUI thread; destroying it leaves the bus
// and drops what is still queued.
class TQtBusReceiver {
public:
  explicit TQtBusReceiver(TSimpleMQBus& iBus);
  ~TQtBusReceiver();
  TQtBusReceiver(const TQtBusReceiver&) = delete;
  TQtBusReceiver& operator=(const TQtBusReceiver&) = delete;

  // For Subscribe / SubscribeData / Publish.
  TSimpleMQReceiver& Receiver() { return *fReceiver; }
  template <class T>
  void SubscribeData(TSimpleMQReceiver::TSimpleMQPayloadDataEvent<T> iHandler)
  {
    fReceiver->SubscribeData<T>(std::move(iHandler));
  }

  static constexpr size_t cMessagesPerTurn = 1000;
  static constexpr std::chrono::milliseconds cTimePerTurn{10};

  // Runs the handlers of everything queued now (GUI thread).
  void DeliverPending() noexcept;
  // Runs one batch; posts the next one when messages are left (GUI thread).
  void DeliverBatch() noexcept;
  size_t PendingCount() const { return fReceiver->PendingCount(); }
  // How many calls were posted to the GUI thread so far.
  size_t PostCount() const { return fPostCount.load(std::memory_order_relaxed); }

private:
  std::unique_ptr<QObject> fContext;  // the posted calls die with it
  std::atomic<size_t> fPostCount{0};
  std::unique_ptr<TSimpleMQVCLReceiver> fReceiver;
};

// ---------------------------------------------------------------------------
// Prompter

// Every modal question, message box and dialog of the user interface goes
// through the current prompter. The program uses the Qt one; tests install a
// scripted one (ScriptedPrompter.h) so modal flows run without exec().
class IPrompter {
public:
  virtual ~IPrompter() = default;
  // Yes/No question titled "Confirmation"; true for Yes.
  virtual bool Confirm(QWidget* iParent, const QString& iText, bool iYesIsDefault) = 0;
  virtual void ShowError(QWidget* iParent, const QString& iText) = 0;
  virtual void ShowMessage(QWidget* iParent, const QString& iText) = 0;
  // One line of text; false when cancelled (ioText then unchanged).
  virtual bool InputText(QWidget* iParent, const QString& iTitle, const QString& iLabel, QString& ioText) = 0;
  // Shows the dialog modally; its result (QDialog::Accepted or Rejected).
  virtual int ExecDialog(QDialog& iDialog) = 0;
};

// The prompter of the program: real message boxes and exec().
class TQtPrompter : public IPrompter {
public:
  bool Confirm(QWidget* iParent, const QString& iText, bool iYesIsDefault) override;
  void ShowError(QWidget* iParent, const QString& iText) override;
  void ShowMessage(QWidget* iParent, const QString& iText) override;
  bool InputText(QWidget* iParent, const QString& iTitle, const QString& iLabel, QString& ioText) override;
  int ExecDialog(QDialog& iDialog) override;

  // The question box of Confirm, not yet shown.
  static std::unique_ptr<QMessageBox> CreateConfirmBox(QWidget* iParent, const QString& iText, bool iYesIsDefault);
  // The box of ShowMessage (the information icon), not yet shown.
  static std::unique_ptr<QMessageBox> CreateMessageBox(QWidget* iParent, const QString& iText);
};

// The current prompter (GUI thread).
IPrompter& Prompter();

// Installs a prompter for its lifetime (tests); restores the previous one.
class TPrompterOverride {
public:
  explicit TPrompterOverride(IPrompter& iPrompter);
  ~TPrompterOverride();
  TPrompterOverride(const TPrompterOverride&) = delete;
  TPrompterOverride& operator=(const TPrompterOverride&) = delete;

private:
  IPrompter* fPrevious;
};

// A modal Yes/No box titled "Confirmation" with a question icon, on top of
// other windows; No is the default button unless iYesIsDefault.
bool Confirm(const QString& iText, bool iYesIsDefault = false, QWidget* iParent = nullptr);

// Tool buttons show an action's icon text, which Qt derives from its text
// without a trailing "...": give the tool bar's actions their whole text back
// ("Add...", "Add Rule..." open a dialog and say so).
void KeepToolButtonEllipses(QToolBar& ioToolBar);

// Tool buttons take no keyboard focus of their own: these take it by Tab, in
// the tool bar's order, right after the widget before the tool bar. Returns
// the last button (the tool bar itself when it has none), for the next
// QWidget::setTabOrder.
QWidget* MakeToolBarTabbable(QToolBar& ioToolBar);

// Keys of a list or tree that run iAction (when it is enabled) while the
// widget has the focus; they take no key from any other box or list.
void AddWidgetKeys(QWidget& ioWidget, QAction& iAction, const QList<QKeySequence>& iKeys);

// The commands of a multi-select list act on its selection, the keys on its
// current row: these two stay one row when the keyboard moves. Qt leaves the
// row it makes current on focus unselected, and a key that does not move the
// current row (Home on the first row, Down on the last) leaves a selection
// made elsewhere. Here the current row is selected on focus when nothing is,
// and every move key without Ctrl or Shift leaves exactly the current row
// selected.
void KeepCurrentRowSelected(QAbstractItemView& ioView);

// ---------------------------------------------------------------------------
// Guarded actions

// Runs iAction; an exception it raises is shown in an error box (through the
// prompter) instead of leaving the slot. True when iAction ended normally.
bool GuardedRun(QWidget* iParent, const std::function<void()>& iAction) noexcept;

// Wraps a slot body: connect(button, &QPushButton::clicked, Guarded(this, [this] { ... }));
template <class F>
auto Guarded(QWidget* iParent, F iAction)
{
  return [parent = QPointer<QWidget>(iParent), action = std::move(iAction)](auto&&... iArgs) {
    GuardedRun(parent.data(), [&] {
      // A slot body may ignore the signal's arguments.
      if constexpr (std::is_invocable_v<const F&, decltype(iArgs)...>)
        action(iArgs...);
      else
        action();
    });
  };
}

// ---------------------------------------------------------------------------
// Window state in the INI document (sections named by the windows)

// Writes "Left", "Top", "Width", "Height" (the normal bounds) and "Maximized".
// Nothing is written for a widget that is not a window or has no bounds yet.
void SaveFormPosition(TIniDocument& ioIni, std::string_view iSection, const QWidget& iWindow);
// When the section exists, reads the bounds (each defaulting to the current
// value) and applies them when they meet at least one screen; then shows the
// window maximized when "Maximized" (default iMaximizedDefault) says so.
void RestoreFormPosition(const TIniDocument& iIni, std::string_view iSection, QWidget& ioWindow,
                         bool iMaximizedDefault);

// Writes "ColumnWidths" (logical order, hidden = 0), "ColumnOrder" (logical
// index per visual position) and, when the header shows a sort indicator,
// "SortColumn" and "SortDirection" ("Ascending" / "Descending").
void SaveTreeLayout(TIniDocument& ioIni, std::string_view iSection, const QHeaderView& iHeader);
// The reverse; false (nothing changed) when "ColumnWidths" is missing or empty.
bool RestoreTreeLayout(const TIniDocument& iIni, std::string_view iSection, QHeaderView& ioHeader);

// The same on the program's window-state document (WindowStateIni()).
void SaveFormPosition(std::string_view iSection, const QWidget& iWindow);
void RestoreFormPosition(std::string_view iSection, QWidget& ioWindow, bool iMaximizedDefault = false);
void SaveTreeLayout(std::string_view iSection, const QHeaderView& iHeader);
bool RestoreTreeLayout(std::string_view iSection, QHeaderView& ioHeader);
