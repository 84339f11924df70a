#include "GUI/WindowFit.h"

#include "GUI/GuiShared.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

QHeaderView* ColumnHeader(QAbstractItemView& iView)
{
  if (auto* table = qobject_cast<QTableView*>(&iView)) return table->horizontalHeader();
  if (auto* tree = qobject_cast<QTreeView*>(&iView)) return tree->header();
  return nullptr;
}

// The size iView wants: every column, iRows rows (fewer when it has fewer),
// header, frame and a vertical scroll bar.
QSize ContentSize(QAbstractItemView& iView, int iRows)
{
  QHeaderView* header = ColumnHeader(iView);
  if (!header || !iView.model()) return iView.sizeHint();
  const int frame = 2 * iView.frameWidth();
  const int scrollBar = iView.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &iView);
  int columns = 0;
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    int size = header->sectionSize(column);
    // A stretching section is as wide as the room left; it needs its content.
    if (header->sectionResizeMode(column) == QHeaderView::Stretch ||
        (header->stretchLastSection() && header->visualIndex(column) == header->count() - 1))
      size = std::max({header->sectionSizeHint(column), iView.sizeHintForColumn(column), 60});
    columns += size;
  }
  int width = frame + columns + scrollBar;
  int rowHeight = 0;
  int rows = std::min(iView.model()->rowCount(iView.rootIndex()), iRows);
  if (auto* table = qobject_cast<QTableView*>(&iView)) {
    if (!table->verticalHeader()->isHidden()) width += table->verticalHeader()->sizeHint().width();
    rowHeight = table->verticalHeader()->defaultSectionSize();
  } else {
    rowHeight = std::max(iView.sizeHintForRow(0), iView.fontMetrics().height() + 4);
  }
  rows = std::max(rows, 4);
  const int height = frame + (header->isHidden() ? 0 : header->sizeHint().height()) + rows * rowHeight;
  return {width, height};
}

// The outermost page (of a tab widget or stack) inside iWindow that holds
// iWidget, with its stack; nulls when there is none.
std::pair<QStackedWidget*, QWidget*> OuterPageOf(QWidget& iWidget, QWidget& iWindow)
{
  std::pair<QStackedWidget*, QWidget*> found{nullptr, nullptr};
  for (QWidget *child = &iWidget, *parent = iWidget.parentWidget(); parent && child != &iWindow;
       child = parent, parent = parent->parentWidget())
    if (auto* stack = qobject_cast<QStackedWidget*>(parent)) found = {stack, child};
  return found;
}

constexpr const char* cWidthSampleProperty = "ordalinkWidthSample";

// The boxes whose whole text must show: summaries (read-only) and boxes with
// a width sample.
bool WantsWholeText(const QLineEdit& iBox)
{
  return iBox.isReadOnly() || iBox.property(cWidthSampleProperty).isValid();
}

QSize ScreenRoom(const QWidget& iWindow)
{
  const QScreen* screen = iWindow.screen() ? iWindow.screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry().size() * 0.9 : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

class TBoundsKeeper : public QObject {
public:
  TBoundsKeeper(QWidget& ioWindow, std::string iSection) : QObject(&ioWindow), fWindow(ioWindow), fSection(std::move(iSection))
  {
    ioWindow.installEventFilter(this);
  }

  bool eventFilter(QObject* iObject, QEvent* iEvent) override
  {
    if (iObject != &fWindow) return false;
    try {
      if (iEvent->type() == QEvent::Show && !fShown) {
        fShown = true;
        WidenToShowTitle(fWindow);
        RestoreFormPosition(fSection, fWindow);
      } else if (iEvent->type() == QEvent::Hide && fShown) {
        SaveFormPosition(fSection, fWindow);
      }
    } catch (...) {
      // The bounds are a convenience; the window works without them.
    }
    return false;
  }

private:
  QWidget& fWindow;
  std::string fSection;
  bool fShown = false;
};

} // namespace

void RememberWindowBounds(QWidget& ioWindow, std::string iSection)
{
  new TBoundsKeeper(ioWindow, std::move(iSection));  // owned by the window
}

void FitColumnsToContents(QAbstractItemView& ioView)
{
  QHeaderView* header = ColumnHeader(ioView);
  if (!header) return;
  for (int column = 0; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    if (header->sectionResizeMode(column) != QHeaderView::Interactive) continue;
    if (header->stretchLastSection() && header->visualIndex(column) == header->count() - 1) continue;
    // The view's own measure: the cells it has laid out and the caption.
    if (auto* table = qobject_cast<QTableView*>(&ioView)) table->resizeColumnToContents(column);
    else if (auto* tree = qobject_cast<QTreeView*>(&ioView)) tree->resizeColumnToContents(column);
  }
}

void FitColumnsToContents(QWidget& ioWindow)
{
  for (QAbstractItemView* view : ioWindow.findChildren<QAbstractItemView*>())
    FitColumnsToContents(*view);
}

void FitWindowToContent(QWidget& ioWindow, int iRows)
{
  FitColumnsToContents(ioWindow);
  ioWindow.ensurePolished();
  // Summaries and paths whole: while the window is measured, their boxes ask
  // for the width of their text (the user may make them narrower later).
  std::vector<std::pair<QLineEdit*, int>> widened;
  for (QLineEdit* box : ioWindow.findChildren<QLineEdit*>())
    if (box->window() == &ioWindow && WantsWholeText(*box) && TextWidthNeeded(*box) > box->minimumWidth()) {
      widened.emplace_back(box, box->minimumWidth());
      box->setMinimumWidth(TextWidthNeeded(*box));
    }
  QSize size = ioWindow.sizeHint().expandedTo(ioWindow.minimumSizeHint());
  for (const auto& [box, width] : widened) box->setMinimumWidth(width);
  int extraWidth = 0;
  int extraHeight = 0;
  for (QAbstractItemView* view : ioWindow.findChildren<QAbstractItemView*>()) {
    // The lists of drop-down boxes live in windows of their own; a view
    // hidden on purpose takes no room.
    if (view->window() != &ioWindow) continue;
    if (view->testAttribute(Qt::WA_WState_ExplicitShowHide) && view->testAttribute(Qt::WA_WState_Hidden)) continue;
    QSize extra = ContentSize(*view, iRows) - view->sizeHint();
    // A view on one page of several: its page grows, and the window only
    // by what that page then needs beyond the largest page.
    if (const auto [stack, page] = OuterPageOf(*view, ioWindow); stack) {
      // A page the window never shows (its size ignored by the stack) takes no room.
      if (page != stack->currentWidget() && page->sizePolicy().verticalPolicy() == QSizePolicy::Ignored) continue;
      extra = page->sizeHint() + extra - stack->sizeHint();
    }
    extraWidth = std::max(extraWidth, extra.width());
    extraHeight = std::max(extraHeight, extra.height());
  }
  for (QTabWidget* tabs : ioWindow.findChildren<QTabWidget*>()) {
    const int tabRow = tabs->tabBar()->sizeHint().width() + 2 * tabs->style()->pixelMetric(QStyle::PM_TabBarBaseOverlap) + 8;
    extraWidth = std::max(extraWidth, tabRow - tabs->sizeHint().width());
  }
  size += QSize(std::max(extraWidth, 0), std::max(extraHeight, 0));
  size = size.expandedTo(ioWindow.minimumSize());
  const QSize room = ScreenRoom(ioWindow).boundedTo(ioWindow.maximumSize());
  size = size.boundedTo(room);
  ioWindow.resize(size);
}

void SetTextWidthSample(QLineEdit& ioBox, const QString& iSample)
{
  ioBox.setProperty(cWidthSampleProperty, iSample);
}

int TextWidthNeeded(const QLineEdit& iBox)
{
  const QFontMetrics& metrics = iBox.fontMetrics();
  // A box's size hint is 17 "x" wide plus its frame and margins.
  const int overhead = iBox.sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
  const int text = std::max(metrics.horizontalAdvance(iBox.text()),
                            metrics.horizontalAdvance(iBox.property(cWidthSampleProperty).toString()));
  return text + std::max(overhead, 0) + metrics.averageCharWidth();
}

void WidenToShowText(QLineEdit& iBox)
{
  QWidget* window = iBox.window();
  if (!window || !window->isVisible()) return;
  const int deficit = TextWidthNeeded(iBox) - iBox.width();
  if (deficit <= 0) return;
  const int width = std::min(window->width() + deficit, ScreenRoom(*window).boundedTo(window->maximumSize()).width());
  if (width > window->width()) window->resize(width, window->height());
}

void WidenToShowTitle(QWidget& ioWindow)
{
  // A title bar: the text (often in a bold font), the window's icon and the
  // buttons at its right.
  const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
  const int title = metrics.horizontalAdvance(ioWindow.windowTitle()) * 6 / 5 + 6 * metrics.height() + 48;
  const int width = std::min({title, ScreenRoom(ioWindow).width(), ioWindow.maximumWidth()});
  if (ioWindow.width() < width) ioWindow.resize(width, ioWindow.height());
}
