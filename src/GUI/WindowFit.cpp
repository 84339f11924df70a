#include "GUI/WindowFit.h"

#include "GUI/GuiShared.h"

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <algorithm>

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
  QSize size = ioWindow.sizeHint().expandedTo(ioWindow.minimumSizeHint());
  int extraWidth = 0;
  int extraHeight = 0;
  for (QAbstractItemView* view : ioWindow.findChildren<QAbstractItemView*>()) {
    // The lists of drop-down boxes live in windows of their own; a view
    // hidden on purpose takes no room.
    if (view->window() != &ioWindow) continue;
    if (view->testAttribute(Qt::WA_WState_ExplicitShowHide) && view->testAttribute(Qt::WA_WState_Hidden)) continue;
    const QSize hint = view->sizeHint();
    const QSize wanted = ContentSize(*view, iRows);
    extraWidth = std::max(extraWidth, wanted.width() - hint.width());
    extraHeight = std::max(extraHeight, wanted.height() - hint.height());
  }
  for (QLineEdit* box : ioWindow.findChildren<QLineEdit*>()) {
    if (!box->isReadOnly() || box->window() != &ioWindow) continue;
    const int text = box->fontMetrics().horizontalAdvance(box->text()) + 4 * box->fontMetrics().averageCharWidth();
    extraWidth = std::max(extraWidth, text - box->sizeHint().width());
  }
  for (QTabWidget* tabs : ioWindow.findChildren<QTabWidget*>()) {
    const int tabRow = tabs->tabBar()->sizeHint().width() + 2 * tabs->style()->pixelMetric(QStyle::PM_TabBarBaseOverlap) + 8;
    extraWidth = std::max(extraWidth, tabRow - tabs->sizeHint().width());
  }
  size += QSize(std::max(extraWidth, 0), std::max(extraHeight, 0));
  size = size.expandedTo(ioWindow.minimumSize());
  const QScreen* screen = ioWindow.screen() ? ioWindow.screen() : QGuiApplication::primaryScreen();
  if (screen) size = size.boundedTo(screen->availableGeometry().size() * 0.9);
  size = size.boundedTo(ioWindow.maximumSize());
  ioWindow.resize(size);
}
