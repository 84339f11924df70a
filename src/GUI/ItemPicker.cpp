/*
 * Builds and runs a modal dialog for choosing one text from a list. The form stacks an optional
 * description above a single-selection list, with OK and Cancel from LayoutDialog, and enables OK
 * only while a row is selected. RunItemPicker creates a parentless form and fills it in a fixed
 * order: description, items, then the preset index. It then fits the form to its content and runs
 * it through the prompter, so tests can answer it. The caller's index is written only when the
 * dialog is accepted with a row selected.
 */
#include "GUI/ItemPicker.h"

#include "GUI/GuiShared.h"
#include "GUI/WindowFit.h"

#include <QBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

TSelectSingleItemForm::TSelectSingleItemForm(QWidget* iParent) : QDialog(iParent)
{
  setWindowTitle(QStringLiteral("Select Item"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  lblDescription = new QLabel(content);
  lblDescription->setWordWrap(true);
  lblDescription->setVisible(false);
  lbItems = new QListWidget(content);
  lbItems->setObjectName(QStringLiteral("lbItems"));
  lbItems->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(lblDescription);
  layout->addWidget(lbItems);

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  // The list is still empty here, so OK starts disabled; UpdateOk enables it once SetItems or a
  // user action leaves a row selected.
  btnOk->setEnabled(false);

  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  // Any selection change, from the mouse, the keyboard or SetItemIndex, re-evaluates OK.
  connect(lbItems, &QListWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
  connect(lbItems, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* iItem) { ItemDoubleClicked(iItem); });
  RememberWindowBounds(*this, "SelectItem");
}

void TSelectSingleItemForm::SetItems(const std::vector<std::string>& iItems)
{
  lbItems->clear();
  for (const std::string& item : iItems) lbItems->addItem(ToQString(item));
  // clear() drops any earlier selection, so after new items OK stays disabled until a row is
  // selected.
  UpdateOk();
}

void TSelectSingleItemForm::SetItemIndex(int iIndex)
{
  // An index outside 0..count-1, such as 5 in a list of 3, or -1, clears both the selection and
  // the current row, so GetItemIndex gives -1 and OK is disabled.
  if (iIndex >= 0 && iIndex < lbItems->count()) {
    lbItems->setCurrentRow(iIndex, QItemSelectionModel::ClearAndSelect);
  } else {
    lbItems->clearSelection();
    lbItems->setCurrentRow(-1);
  }
  UpdateOk();
}

int TSelectSingleItemForm::GetItemIndex() const
{
  // The selection decides, not the current row; a current row left unselected yields -1.
  const QList<QListWidgetItem*> selected = lbItems->selectedItems();
  return selected.isEmpty() ? -1 : lbItems->row(selected.front());
}

void TSelectSingleItemForm::SetDescription(const std::string& iDescription)
{
  lblDescription->setText(ToQString(iDescription));
  lblDescription->setVisible(!iDescription.empty());
}

void TSelectSingleItemForm::UpdateOk()
{
  btnOk->setEnabled(GetItemIndex() >= 0);
}

void TSelectSingleItemForm::ItemDoubleClicked(QListWidgetItem* iItem)
{
  // Only a selected item accepts on double-click, the same condition that enables OK, so accept
  // never runs with nothing chosen.
  if (iItem != nullptr && iItem->isSelected()) accept();
}

namespace {

bool RunItemPicker(const std::string& iCaption, const std::vector<std::string>& iItems, int& ioIndex,
                   const std::string& iDescription, bool iPreset)
{
  TSelectSingleItemForm form(nullptr);
  form.setWindowTitle(ToQString(iCaption));
  form.SetDescription(iDescription);
  form.SetItems(iItems);
  // The preset comes after SetItems because SetItemIndex checks the index against the current row
  // count; on an empty list any preset selects nothing.
  if (iPreset) form.SetItemIndex(ioIndex);
  FitWindowToContent(form);
  if (Prompter().ExecDialog(form) != QDialog::Accepted) return false;
  const int index = form.GetItemIndex();
  // Accepted without a selection also returns false, leaving ioIndex unchanged.
  if (index < 0) return false;
  ioIndex = index;
  return true;
}

} // namespace

bool SelectSingleItem(const std::string& iCaption, const std::vector<std::string>& iItems, int& oIndex,
                      const std::string& iDescription)
{
  // Without a preset the list starts with nothing selected, so the incoming value of oIndex is not
  // read.
  return RunItemPicker(iCaption, iItems, oIndex, iDescription, false);
}

bool SelectSingleItemPreset(const std::string& iCaption, const std::vector<std::string>& iItems, int& ioIndex,
                            const std::string& iDescription)
{
  return RunItemPicker(iCaption, iItems, ioIndex, iDescription, true);
}
