/*
 * Item delegates that open an editor over a grid cell and write its text back through the model's
 * setData with the edit role. The text-and-button delegate builds a panel holding a frameless line
 * edit and a "..." tool button. It remembers the open editor's controls in guarded pointers and
 * routes a click to the virtual ButtonClick, while PrepareEdit runs after the cell text is loaded.
 * The combo delegate splits its suggestion text into lines once, at construction, and fills each
 * new editor's list from them. The list-only subclass turns off typing and maps the cell text onto
 * an item index.
 */
#include "GUI/CellEditors.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QComboBox>

namespace {

constexpr int cButtonSize = 21;

// Editors read the edit role, the same role that setModelData writes back, so a model whose
// display text differs still edits its stored value.
QString CellText(const QModelIndex& iIndex)
{
  return iIndex.data(Qt::EditRole).toString();
}

} // namespace

// ---------------------------------------------------------------------------
// TInputAndButtonEditLink

TInputAndButtonEditLink::TInputAndButtonEditLink(QObject* iParent) : QStyledItemDelegate(iParent) {}

QWidget* TInputAndButtonEditLink::createEditor(QWidget* iParent, const QStyleOptionViewItem&, const QModelIndex&) const
{
  auto* panel = new QWidget(iParent);
  panel->setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* edit = new QLineEdit(panel);
  edit->setFrame(false);
  auto* button = new QToolButton(panel);
  button->setText(QStringLiteral("..."));
  button->setFixedSize(cButtonSize, cButtonSize);
  // The button takes no focus, so clicking it leaves the keyboard focus in the line edit.
  button->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(edit, 1);
  layout->addWidget(button);
  // Focus that the view gives the panel passes on to the line edit, so typing lands in the box at
  // once.
  panel->setFocusProxy(edit);
  panel->setMinimumHeight(cButtonSize);
  // Only the most recently created editor's controls are kept; the guarded pointers become null
  // once the view deletes the panel and its children.
  fPanel = panel;
  fEdit = edit;
  fButton = button;
  // createEditor is const in the base class, but the click must reach the non-const ButtonClick;
  // with the delegate as the connection's context object, the connection ends when the delegate is
  // deleted.
  auto* self = const_cast<TInputAndButtonEditLink*>(this);
  connect(button, &QToolButton::clicked, self, [self, button] {
    // Only the editor that is open answers its button.
    if (button == self->fButton) self->ButtonClick();
  });
  return panel;
}

void TInputAndButtonEditLink::setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const
{
  // A panel that is no longer the current editor, because another was created since, is not
  // loaded; neither is one whose line edit is already gone.
  if (iEditor != fPanel || fEdit == nullptr) return;
  fEdit->setText(CellText(iIndex));
  // PrepareEdit runs after the text is set, so a subclass adjusting the box sees the cell's text
  // in it.
  const_cast<TInputAndButtonEditLink*>(this)->PrepareEdit(iIndex);
}

void TInputAndButtonEditLink::setModelData(QWidget* iEditor, QAbstractItemModel* iModel,
                                           const QModelIndex& iIndex) const
{
  // The line edit is looked up inside the given editor rather than taken from fEdit, so each panel
  // writes its own text to its own cell.
  auto* edit = iEditor->findChild<QLineEdit*>();
  if (edit != nullptr) iModel->setData(iIndex, edit->text(), Qt::EditRole);
}

void TInputAndButtonEditLink::updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                                                   const QModelIndex&) const
{
  // The editor takes the cell's rectangle; in a row lower than the button, Qt raises the panel's
  // height to its minimum.
  iEditor->setGeometry(iOption.rect);
}

void TInputAndButtonEditLink::PrepareEdit(const QModelIndex&) {}

void TInputAndButtonEditLink::ButtonClick() {}

// ---------------------------------------------------------------------------
// TComboBoxEditLink

TComboBoxEditLink::TComboBoxEditLink(const QString& iItemsText, QObject* iParent)
    : QStyledItemDelegate(iParent)
{
  QString text = iItemsText;
  // Windows line ends become line feeds before the split, and one trailing line end yields no
  // empty last item: "a\r\nb\r\n" gives the items "a" and "b".
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  fItems = text.split(QLatin1Char('\n'));
  if (!fItems.isEmpty() && fItems.back().isEmpty()) fItems.removeLast();
}

QWidget* TComboBoxEditLink::createEditor(QWidget* iParent, const QStyleOptionViewItem&, const QModelIndex&) const
{
  auto* combo = new QComboBox(iParent);
  combo->setEditable(true);
  // Typing never adds an entry to the list; the typed text is only the cell's new value.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setMaxVisibleItems(cMaxVisibleItems);
  combo->view()->setMinimumWidth(cDropDownWidth);
  fComboBox = combo;
  return combo;
}

void TComboBoxEditLink::setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const
{
  auto* combo = qobject_cast<QComboBox*>(iEditor);
  if (combo == nullptr) return;
  // Filled once: a view may call this again while the editor is open.
  if (combo->count() == 0) combo->addItems(fItems);
  PrepareEdit(*combo, iIndex);
}

void TComboBoxEditLink::PrepareEdit(QComboBox& ioComboBox, const QModelIndex& iIndex) const
{
  // With no item selected, the box shows the cell's text as it is, even when it matches no
  // suggestion.
  ioComboBox.setCurrentIndex(-1);
  ioComboBox.setEditText(CellText(iIndex));
}

void TComboBoxEditLink::setModelData(QWidget* iEditor, QAbstractItemModel* iModel, const QModelIndex& iIndex) const
{
  auto* combo = qobject_cast<QComboBox*>(iEditor);
  if (combo != nullptr) iModel->setData(iIndex, combo->currentText(), Qt::EditRole);
}

void TComboBoxEditLink::updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                                             const QModelIndex&) const
{
  iEditor->setGeometry(iOption.rect);
}

// ---------------------------------------------------------------------------
// TComboListBoxEditLink

void TComboListBoxEditLink::PrepareEdit(QComboBox& ioComboBox, const QModelIndex& iIndex) const
{
  // Once the box is not editable, only listed items can be chosen.
  ioComboBox.setEditable(false);
  // Qt::MatchFixedString ignores case, so the cell text "YES" selects the item "Yes"; an unlisted
  // text gives -1 and nothing is selected.
  ioComboBox.setCurrentIndex(ioComboBox.findText(CellText(iIndex), Qt::MatchFixedString));  // any case
}

void TComboListBoxEditLink::setModelData(QWidget* iEditor, QAbstractItemModel* iModel,
                                         const QModelIndex& iIndex) const
{
  auto* combo = qobject_cast<QComboBox*>(iEditor);
  if (combo == nullptr) return;
  // With nothing selected, the cell is written as empty rather than left unchanged; otherwise the
  // item's own spelling is stored.
  iModel->setData(iIndex, combo->currentIndex() < 0 ? QString() : combo->itemText(combo->currentIndex()),
                  Qt::EditRole);
}
