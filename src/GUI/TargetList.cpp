/*
 * Shows a fixed number of targets as rows of a table, reading and writing them only through the
 * TAccess callbacks. RefreshRow rebuilds a row's items from Text, an in-place edit goes to
 * SetText, and a double click goes to Edit. Copy and Paste move a row's whole configuration
 * through GetConfig and SetConfig. While RefreshRow replaces items, fFilling is set, so the
 * itemChanged signals that setItem raises are not taken for user edits. Copy and Paste act on
 * exactly one selected row and are enabled as the selection and the clipboard change.
 */
#include "GUI/TargetList.h"

#include "Classes/Connections/ConnectionSettings.h"

#include "GUI/Clipboard.h"
#include "GUI/GuiShared.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QTabWidget>
#include <QVBoxLayout>

TTargetList::TTargetList(int iRowCount, std::vector<TColumn> iColumns, std::string iClipboardFormat,
                         std::string iLayoutSection, TAccess iAccess)
    : QTableWidget(iRowCount, static_cast<int>(iColumns.size()) + 1),
      fColumns(std::move(iColumns)),
      fClipboardFormat(std::move(iClipboardFormat)),
      fLayoutSection(std::move(iLayoutSection)),
      fAccess(std::move(iAccess))
{
  // Column 0 is the row number, so every table column index is one past its TColumn index.
  QStringList captions{QStringLiteral("#")};
  for (const TColumn& column : fColumns) captions << column.Caption;
  setHorizontalHeaderLabels(captions);
  verticalHeader()->hide();
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Double clicks are left to the target editor, so in-place editing starts only from the edit key
  // or a click on a selected cell.
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  horizontalHeader()->setStretchLastSection(true);
  horizontalHeader()->setSectionsMovable(true);
  // Restored after the header is set up, so the saved order and widths apply to the final columns.
  RestoreTreeLayout(fLayoutSection, *horizontalHeader());

  actCopy = new QAction(QStringLiteral("Copy"), this);
  actPaste = new QAction(QStringLiteral("Paste"), this);
  addAction(actCopy);
  addAction(actPaste);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(actCopy, &QAction::triggered, this, Guarded(this, [this] { CopySelected(); }));
  connect(actPaste, &QAction::triggered, this, Guarded(this, [this] { PasteSelected(); }));
  connect(this, &QTableWidget::itemChanged, this, Guarded(this, [this](QTableWidgetItem* iItem) { CellChanged(iItem); }));
  // Edit is optional; the row is shown again only when the editor reports a change.
  connect(this, &QTableWidget::cellDoubleClicked, this, Guarded(this, [this](int iRow, int) {
            if (fAccess.Edit && fAccess.Edit(iRow)) RefreshRow(iRow);
          }));
  connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
    actCopy->setEnabled(CanCopy());
    actPaste->setEnabled(CanPaste());
  });
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, [this] { actPaste->setEnabled(CanPaste()); });
  Refresh();
  // Nothing is selected yet, so both commands start disabled; the selection and clipboard signals
  // turn them on later.
  actCopy->setEnabled(false);
  actPaste->setEnabled(false);
}

TTargetList::~TTargetList()
{
  try {
    SaveTreeLayout(fLayoutSection, *horizontalHeader());
  } catch (...) {
    // A destructor must not throw; the layout is only a convenience.
  }
}

void TTargetList::Refresh()
{
  for (int row = 0; row < rowCount(); ++row) RefreshRow(row);
}

void TTargetList::RefreshRow(int iRow)
{
  fFilling = true;
  // setItem replaces the row's old items, so the whole row is rebuilt. The number is 1-based and
  // cannot be edited.
  auto* number = new QTableWidgetItem(QString::number(iRow + 1));
  number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  setItem(iRow, 0, number);
  for (size_t c = 0; c < fColumns.size(); ++c) {
    auto* item = new QTableWidgetItem(fAccess.Text(iRow, static_cast<int>(c)));
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (fColumns[c].Editable) flags |= Qt::ItemIsEditable;
    item->setFlags(flags);
    setItem(iRow, static_cast<int>(c) + 1, item);
  }
  fFilling = false;
}

void TTargetList::EndEdit()
{
  if (state() != QAbstractItemView::EditingState) return;
  QWidget* editor = QApplication::focusWidget();
  // The focus widget is treated as the open editor only when it lies inside this table.
  if (!editor || !isAncestorOf(editor)) return;
  // commitData writes the editor's text into the item, which raises itemChanged and so reaches
  // SetText through CellChanged.
  commitData(editor);
  closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void TTargetList::CellChanged(QTableWidgetItem* iItem)
{
  if (fFilling || iItem->column() == 0) return;
  const int column = iItem->column() - 1;
  if (!fColumns[column].Editable) return;
  fAccess.SetText(iItem->row(), column, iItem->text());
  // Shows the row as Text now gives it, so the cell holds what the target kept of the edit rather
  // than what was typed.
  RefreshRow(iItem->row());
}

int TTargetList::SelectedRow() const
{
  const QModelIndexList rows = selectionModel()->selectedRows();
  // Zero or several selected rows give -1, which disables both Copy and Paste.
  return rows.size() == 1 ? rows.front().row() : -1;
}

bool TTargetList::CanPaste() const
{
  return SelectedRow() >= 0 && ClipboardHasFormat(fClipboardFormat);
}

void TTargetList::CopySelected()
{
  const int row = SelectedRow();
  if (row < 0) return;
  const std::string text = fAccess.GetConfig(row)->AsJSon(true, false);
  TClipboardWriter writer;
  writer.SetText(fClipboardFormat, text);
  // The same JSON also goes to the clipboard as plain text, so other programs can paste it.
  writer.SetPlainText(text);
  writer.Close();
}

void TTargetList::PasteSelected()
{
  if (!CanPaste()) return;
  const int row = SelectedRow();
  const IPersistentStoragePtr data = ClipboardGetJSON(fClipboardFormat);
  // Anything other than a JSON object in the list's own format is ignored.
  if (!data || data->GetType() != ptObject) return;
  const IPersistentObjectPtr before = fAccess.GetConfig(row);
  try {
    fAccess.SetConfig(row, data->AsObject());
  } catch (const ESettingOutOfRange&) {
    fAccess.SetConfig(row, before);  // a target that cannot be read is not pasted
    return;
  }
  // Reached only when SetConfig accepted the object; a rejected paste returns above and leaves the
  // row on screen untouched.
  RefreshRow(row);
}

QWidget* AddTargetsPage(QTabWidget& ioPages, TTargetList& iList)
{
  auto* page = new QWidget;
  (new QVBoxLayout(page))->addWidget(&iList);
  ioPages.addTab(page, QStringLiteral("Targets"));
  return page;
}
