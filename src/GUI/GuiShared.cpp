/*
 * Groups GUI helpers: a numeric-locale reset, a standard OK/Cancel dialog layout, a Qt adapter
 * that turns bus notifications into batched deliveries on the GUI thread, keyboard and selection
 * helpers for toolbars and item views, a replaceable prompter for message boxes, and saving and
 * restoring window geometry and header layouts in an INI document. TQtBusReceiver posts one batch
 * delivery per notification, and each batch re-queues itself while messages remain. The prompter
 * is a global pointer that TPrompterOverride swaps for its own lifetime, so Confirm, GuardedRun
 * and every caller of Prompter() reach whichever prompter is currently installed. The window-state
 * overloads that take no INI argument pass WindowStateIni() to the overloads that do.
 */
#include "GUI/GuiShared.h"

#include "Classes/Program/Globals.h"
#include "GUI/PostToGuiThread.h"

#include <QAbstractItemView>
#include <QAction>
#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QToolBar>

#include <charconv>
#include <clocale>
#include <optional>
#include <vector>

void RestoreNumericLocale()
{
  // Only LC_NUMERIC changes, so C-library number formatting and parsing use '.' as the decimal
  // point, while the other locale categories keep their settings.
  std::setlocale(LC_NUMERIC, "C");
}

// Places iContent above a right-aligned OK/Cancel bar. Only Cancel is wired (to reject), so the
// caller decides what OK does. OK is the default button, so Enter presses it, and turning off
// autoDefault on Cancel keeps Cancel from becoming the default when it has focus.
TDialogButtons LayoutDialog(QDialog& ioDialog, QWidget* iContent)
{
  TDialogButtons result{};
  result.Ok = new QPushButton(QStringLiteral("OK"));
  result.Ok->setDefault(true);
  result.Cancel = new QPushButton(QStringLiteral("Cancel"));
  result.Cancel->setAutoDefault(false);
  result.Bar = new QHBoxLayout;
  result.Bar->addStretch();
  result.Bar->addWidget(result.Ok);
  result.Bar->addWidget(result.Cancel);
  auto* layout = new QVBoxLayout(&ioDialog);
  layout->addWidget(iContent);
  layout->addLayout(result.Bar);
  QObject::connect(result.Cancel, &QPushButton::clicked, &ioDialog, &QDialog::reject);
  return result;
}

// ---------------------------------------------------------------------------
// TQtBusReceiver

TQtBusReceiver::TQtBusReceiver(TSimpleMQBus& iBus) : fContext(std::make_unique<QObject>())
{
  // The post runs on the bus's dispatch thread; fContext is set before the
  // receiver joins the bus and outlives its membership (see the destructor).
  QObject* context = fContext.get();
  // Runs on the bus's dispatch thread and only counts and posts; the delivery itself happens in
  // DeliverBatch on the GUI thread, in the context object.
  fReceiver = std::make_unique<TSimpleMQVCLReceiver>(iBus, [this, context] {
    fPostCount.fetch_add(1, std::memory_order_relaxed);
    PostToGuiThread(context, [this] { DeliverBatch(); });
  });
}

TQtBusReceiver::~TQtBusReceiver()
{
  // Leave the bus first, so nothing posts any more; then the context goes and
  // takes the calls still posted with it.
  fReceiver.reset();
  fContext.reset();
}

void TQtBusReceiver::DeliverPending() noexcept
{
  // The function is noexcept, so an exception escaping it would call std::terminate; the catch-all
  // is required.
  try {
    fReceiver->DeliverPending();
  } catch (...) {
    // A handler's error must not reach Qt's event loop.
  }
}

void TQtBusReceiver::DeliverBatch() noexcept
{
  bool more = false;
  try {
    // Delivers at most cMessagesPerTurn messages within cTimePerTurn and reports whether any
    // remain. If a handler throws, more stays false, so the rest waits until the next notification
    // posts another batch.
    more = fReceiver->DeliverSome(cMessagesPerTurn, cTimePerTurn);
  } catch (...) {
  }
  // Queued behind what the event loop already has (input, paint requests,
  // the log views' one update per turn).
  if (more) QMetaObject::invokeMethod(fContext.get(), [this] { DeliverBatch(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Prompter

void KeepToolButtonEllipses(QToolBar& ioToolBar)
{
  // The mnemonic marks belong to the menus.
  for (QAction* action : ioToolBar.actions())
    if (action->text().endsWith(QStringLiteral("...")))
      action->setIconText(QString(action->text()).replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1")));
}

// Each key gets a QShortcut owned by ioWidget in the WidgetShortcut context, so it fires only
// while ioWidget itself has focus, and it triggers iAction.
void AddWidgetKeys(QWidget& ioWidget, QAction& iAction, const QList<QKeySequence>& iKeys)
{
  for (const QKeySequence& key : iKeys) {
    auto* shortcut = new QShortcut(key, &ioWidget, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &iAction, &QAction::trigger);
  }
}

namespace {

// An event filter owned by the view. It selects the current row on its own on focus-in when
// nothing is selected, and again after each unmodified navigation key, so the selection follows
// the keyboard.
class TCurrentRowSelection : public QObject {
public:
  explicit TCurrentRowSelection(QAbstractItemView& ioView) : QObject(&ioView), fView(ioView) {}

  bool eventFilter(QObject* iWatched, QEvent* iEvent) override
  {
    if (iWatched != &fView) return false;
    // Calling event() directly skips this filter, so the view updates its current index first;
    // returning true stops Qt from delivering the same event a second time.
    if (iEvent->type() == QEvent::FocusIn) {
      // The view makes its row current first.
      static_cast<QObject&>(fView).event(iEvent);
      QItemSelectionModel* selection = fView.selectionModel();
      // Acts only when nothing is selected, so an existing multi-row selection is kept when focus
      // returns to the view.
      if (selection && !selection->hasSelection()) SelectOnly(fView.currentIndex());
      return true;
    }
    // Keys with Ctrl, Shift or Alt pass through unchanged, so the view's own selection handling
    // (such as Shift+arrow) still works.
    if (iEvent->type() == QEvent::KeyPress && IsPlainMoveKey(*static_cast<QKeyEvent*>(iEvent))) {
      static_cast<QObject&>(fView).event(iEvent);
      SelectOnly(fView.currentIndex());
      return true;
    }
    return false;
  }

private:
  static bool IsPlainMoveKey(const QKeyEvent& iEvent)
  {
    if (iEvent.modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier)) return false;
    switch (iEvent.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: return true;
    default: return false;
    }
  }

  void SelectOnly(const QModelIndex& iCurrent)
  {
    QItemSelectionModel* selection = fView.selectionModel();
    // An invalid or non-selectable current index leaves the selection unchanged.
    if (!selection || !iCurrent.isValid() || !(iCurrent.flags() & Qt::ItemIsSelectable)) return;
    const QModelIndexList rows = selection->selectedRows();
    // If the current row is already the only selected row, nothing is re-selected, so no redundant
    // selection change is emitted.
    if (rows.size() == 1 && rows.front().row() == iCurrent.row() && rows.front().parent() == iCurrent.parent()) return;
    // ClearAndSelect with Rows replaces the whole selection with every column of the current row.
    selection->select(iCurrent, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  QAbstractItemView& fView;
};

} // namespace

void KeepCurrentRowSelected(QAbstractItemView& ioView)
{
  // The filter's parent is the view, so it is deleted together with the view and needs no separate
  // cleanup.
  ioView.installEventFilter(new TCurrentRowSelection(ioView));
}

// Gives each toolbar button that is not a separator tab focus and links the buttons in action
// order after the toolbar itself. It returns the last button, or the toolbar if there are none, so
// the caller can continue the tab chain from there.
QWidget* MakeToolBarTabbable(QToolBar& ioToolBar)
{
  QWidget* previous = &ioToolBar;
  for (QAction* action : ioToolBar.actions()) {
    QWidget* button = action->isSeparator() ? nullptr : ioToolBar.widgetForAction(action);
    if (!button) continue;
    button->setFocusPolicy(Qt::TabFocus);
    QWidget::setTabOrder(previous, button);
    previous = button;
  }
  return previous;
}

std::unique_ptr<QMessageBox> TQtPrompter::CreateConfirmBox(QWidget* iParent, const QString& iText,
                                                           bool iYesIsDefault)
{
  // Always a Yes/No box titled "Confirmation". iYesIsDefault chooses which button Enter presses,
  // and the stays-on-top flag keeps the question above other windows.
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, QStringLiteral("Confirmation"), iText,
                                           QMessageBox::Yes | QMessageBox::No, iParent);
  box->setDefaultButton(iYesIsDefault ? QMessageBox::Yes : QMessageBox::No);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return box;
}

bool TQtPrompter::Confirm(QWidget* iParent, const QString& iText, bool iYesIsDefault)
{
  auto box = CreateConfirmBox(iParent, iText, iYesIsDefault);
  // Any result other than Yes, including closing the box with Esc, counts as a refusal.
  return box->exec() == QMessageBox::Yes;
}

void TQtPrompter::ShowError(QWidget* iParent, const QString& iText)
{
  QMessageBox::critical(iParent, QGuiApplication::applicationDisplayName(), iText);
}

std::unique_ptr<QMessageBox> TQtPrompter::CreateMessageBox(QWidget* iParent, const QString& iText)
{
  return std::make_unique<QMessageBox>(QMessageBox::Information, QGuiApplication::applicationDisplayName(), iText,
                                       QMessageBox::Ok, iParent);
}

void TQtPrompter::ShowMessage(QWidget* iParent, const QString& iText)
{
  CreateMessageBox(iParent, iText)->exec();
}

bool TQtPrompter::InputText(QWidget* iParent, const QString& iTitle, const QString& iLabel, QString& ioText)
{
  bool ok = false;
  // Cancelling leaves ioText unchanged; only OK writes the edited text back.
  QString text = QInputDialog::getText(iParent, iTitle, iLabel, QLineEdit::Normal, ioText, &ok);
  if (ok) ioText = text;
  return ok;
}

int TQtPrompter::ExecDialog(QDialog& iDialog)
{
  return iDialog.exec();
}

namespace {
TQtPrompter gQtPrompter;
// Starts at the Qt implementation; Prompter() returns whatever this points to at the moment of the
// call.
IPrompter* gPrompter = &gQtPrompter;
} // namespace

IPrompter& Prompter()
{
  return *gPrompter;
}

// Overrides nest: each one restores the prompter it replaced, so they must end in the reverse
// order of creation. For example, if A and then B are installed, destroying B brings back A, and
// destroying A brings back the Qt prompter.
TPrompterOverride::TPrompterOverride(IPrompter& iPrompter) : fPrevious(gPrompter)
{
  gPrompter = &iPrompter;
}

TPrompterOverride::~TPrompterOverride()
{
  gPrompter = fPrevious;
}

bool Confirm(const QString& iText, bool iYesIsDefault, QWidget* iParent)
{
  return Prompter().Confirm(iParent, iText, iYesIsDefault);
}

// Returns true when iAction completes. Otherwise it shows the exception text (or "Unknown error")
// through the current prompter, parented to iParent, and returns false.
bool GuardedRun(QWidget* iParent, const std::function<void()>& iAction) noexcept
{
  QString message;
  try {
    iAction();
    return true;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown error");
  }
  // Because the function is noexcept, a prompter that throws must be caught here as well.
  try {
    Prompter().ShowError(iParent, message);
  } catch (...) {
    // Nothing else can be done from inside a slot.
  }
  return false;
}

// ---------------------------------------------------------------------------
// Window state

namespace {

// Trims only spaces, not tabs, and requires from_chars to consume the whole text. For example, "
// 42 " gives 42, while "4x", "", and values outside the int range give nullopt.
std::optional<int> ParseInt(std::string_view iText)
{
  while (!iText.empty() && iText.front() == ' ') iText.remove_prefix(1);
  while (!iText.empty() && iText.back() == ' ') iText.remove_suffix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(iText.data(), iText.data() + iText.size(), value);
  if (ec != std::errc() || end != iText.data() + iText.size() || iText.empty()) return std::nullopt;
  return value;
}

// Always returns at least one field: "" gives {""} and "1,,2" gives {"1","","2"}. The views point
// into iText, so iText must outlive them.
std::vector<std::string_view> SplitCommas(std::string_view iText)
{
  std::vector<std::string_view> result;
  size_t start = 0;
  for (;;) {
    size_t comma = iText.find(',', start);
    result.push_back(iText.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

// Writes the form that SplitCommas reads back: {120,0,80} becomes "120,0,80".
std::string JoinInts(const std::vector<int>& iValues)
{
  std::string result;
  for (size_t i = 0; i < iValues.size(); ++i) {
    if (i > 0) result += ',';
    result += std::to_string(iValues[i]);
  }
  return result;
}

} // namespace

void SaveFormPosition(TIniDocument& ioIni, std::string_view iSection, const QWidget& iWindow)
{
  // Acts only on top-level windows. normalGeometry gives the restored bounds even while the window
  // is maximized, and the maximized state is stored separately so restoring can maximize over
  // those bounds.
  if (!iWindow.isWindow()) return;
  QRect bounds = iWindow.normalGeometry();
  if (!bounds.isValid()) bounds = iWindow.geometry();
  if (!bounds.isValid()) return;
  ioIni.WriteInteger(iSection, "Left", bounds.left());
  ioIni.WriteInteger(iSection, "Top", bounds.top());
  ioIni.WriteInteger(iSection, "Width", bounds.width());
  ioIni.WriteInteger(iSection, "Height", bounds.height());
  ioIni.WriteBool(iSection, "Maximized", iWindow.isMaximized());
}

void RestoreFormPosition(const TIniDocument& iIni, std::string_view iSection, QWidget& ioWindow,
                         bool iMaximizedDefault)
{
  if (iIni.SectionExists(iSection)) {
    const QRect current = ioWindow.geometry();
    auto read = [&](std::string_view iKey, int iDefault) {
      int64_t value = iIni.ReadInteger(iSection, iKey, iDefault);
      // A value outside ±1,000,000 falls back to the window's current value for that one key, so a
      // single bad entry does not move the window.
      return (value < -1000000 || value > 1000000) ? iDefault : static_cast<int>(value);
    };
    const QRect bounds(read("Left", current.left()), read("Top", current.top()), read("Width", current.width()),
                       read("Height", current.height()));
    bool onScreen = false;
    // The saved rectangle is applied only if it overlaps some current screen and has a positive
    // size; bounds on a monitor that is no longer attached leave the geometry unchanged.
    for (const QScreen* screen : QGuiApplication::screens())
      if (screen->geometry().intersects(bounds)) onScreen = true;
    if (onScreen && bounds.width() > 0 && bounds.height() > 0) ioWindow.setGeometry(bounds);
  }
  // Read even when the section is missing, so iMaximizedDefault decides on a first run. Maximizing
  // after setting the geometry keeps the restored bounds for un-maximizing.
  if (iIni.ReadBool(iSection, "Maximized", iMaximizedDefault))
    ioWindow.setWindowState(ioWindow.windowState() | Qt::WindowMaximized);
}

void SaveTreeLayout(TIniDocument& ioIni, std::string_view iSection, const QHeaderView& iHeader)
{
  const int count = iHeader.count();
  std::vector<int> widths, order;
  for (int i = 0; i < count; ++i)
    widths.push_back(iHeader.isSectionHidden(i) ? 0 : iHeader.sectionSize(i));
  for (int position = 0; position < count; ++position) order.push_back(iHeader.logicalIndex(position));
  ioIni.WriteString(iSection, "ColumnWidths", JoinInts(widths));
  ioIni.WriteString(iSection, "ColumnOrder", JoinInts(order));
  // The sort is saved only while the indicator is shown, and RestoreTreeLayout reads it back only
  // under the same condition.
  if (iHeader.isSortIndicatorShown()) {
    ioIni.WriteInteger(iSection, "SortColumn", iHeader.sortIndicatorSection());
    ioIni.WriteString(iSection, "SortDirection",
                      iHeader.sortIndicatorOrder() == Qt::AscendingOrder ? "Ascending" : "Descending");
  }
}

bool RestoreTreeLayout(const TIniDocument& iIni, std::string_view iSection, QHeaderView& ioHeader)
{
  const std::string widthsText = iIni.ReadString(iSection, "ColumnWidths", "");
  // Without saved widths it returns false and changes nothing, so the caller can apply its own
  // defaults.
  if (widthsText.empty()) return false;
  const int count = ioHeader.count();
  const std::vector<std::string_view> widths = SplitCommas(widthsText);
  for (int i = 0; i < count && i < static_cast<int>(widths.size()); ++i) {
    std::optional<int> width = ParseInt(widths[i]);
    if (!width) {
      // Not a number: the column keeps its current width and visibility.
      continue;
    }
    // A negative width, like one that is not a number, leaves the column as it is.
    if (*width > 0) {
      ioHeader.setSectionHidden(i, false);
      ioHeader.resizeSection(i, *width);
    } else if (*width == 0) {
      ioHeader.setSectionHidden(i, true);
    }
  }
  const std::string orderText = iIni.ReadString(iSection, "ColumnOrder", "");
  if (!orderText.empty()) {
    const std::vector<std::string_view> order = SplitCommas(orderText);
    // Fills the positions in order, so earlier positions stay fixed. For order "2,0,1", column 2
    // moves to position 0, column 0 moves to position 1, and column 1 ends up last. An entry that
    // is not a number or is out of range skips its position.
    for (int position = 0; position < count && position < static_cast<int>(order.size()); ++position) {
      std::optional<int> column = ParseInt(order[position]);
      if (!column || *column < 0 || *column >= count) continue;
      ioHeader.moveSection(ioHeader.visualIndex(*column), position);
    }
  }
  if (ioHeader.isSortIndicatorShown()) {
    int64_t column = iIni.ReadInteger(iSection, "SortColumn", ioHeader.sortIndicatorSection());
    // -1 (no sort column) is accepted, and any other out-of-range value keeps the current section.
    // A missing SortDirection reads as "Descending", and any other unknown text keeps the header's
    // current order.
    if (column < -1 || column >= count) column = ioHeader.sortIndicatorSection();
    Qt::SortOrder sortOrder = ioHeader.sortIndicatorOrder();
    const std::string direction = iIni.ReadString(iSection, "SortDirection", "Descending");
    if (direction == "Ascending") sortOrder = Qt::AscendingOrder;
    else if (direction == "Descending") sortOrder = Qt::DescendingOrder;
    ioHeader.setSortIndicator(static_cast<int>(column), sortOrder);
  }
  return true;
}

void SaveFormPosition(std::string_view iSection, const QWidget& iWindow)
{
  SaveFormPosition(WindowStateIni(), iSection, iWindow);
}

void RestoreFormPosition(std::string_view iSection, QWidget& ioWindow, bool iMaximizedDefault)
{
  RestoreFormPosition(WindowStateIni(), iSection, ioWindow, iMaximizedDefault);
}

void SaveTreeLayout(std::string_view iSection, const QHeaderView& iHeader)
{
  SaveTreeLayout(WindowStateIni(), iSection, iHeader);
}

bool RestoreTreeLayout(std::string_view iSection, QHeaderView& ioHeader)
{
  return RestoreTreeLayout(WindowStateIni(), iSection, ioHeader);
}
