/*
 * Shows the registered connection types as a two-level tree and records which type the user picks.
 * Each distinct category gets one node, with that category's types under it. The constructor
 * copies the registry's list into fTypes, and every tree item stores its node kind and an index
 * into that copy. SelectionChanged maps the selected item back to fTypes and enables OK only for a
 * type node. GetSelectedTypeInfo returns a pointer into fTypes, which stays valid as long as the
 * form exists.
 */
#include "App/ConnectionTypePicker.h"

#include "GUI/GuiShared.h"
#include "GUI/Icons.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

namespace {
// Item data: the node type and the index into fTypes.
constexpr int cNodeTypeRole = Qt::UserRole;
// Category items store -1 here, so selecting one never yields a type.
constexpr int cTypeIndexRole = Qt::UserRole + 1;
} // namespace

TSelectConnectionTypeForm::TSelectConnectionTypeForm(QWidget* iParent, const TConnectionTypeRegistry& iRegistry)
    : QDialog(iParent), fTypes(iRegistry.GetConnectionTypes())
{
  setWindowTitle(QStringLiteral("Select Connection Type"));

  vstTypes = new QTreeWidget(this);
  vstTypes->setObjectName(QStringLiteral("vstTypes"));
  vstTypes->setHeaderHidden(true);
  vstTypes->setColumnCount(1);
  vstTypes->setMinimumSize(360, 420);

  const TDialogButtons buttons = LayoutDialog(*this, vstTypes);
  btnOk = buttons.Ok;
  btnOk->setEnabled(false);
  btnCancel = buttons.Cancel;
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  // Categories are gathered in first-seen order and then stable-sorted without regard to case.
  // Names that differ only in case stay separate nodes and keep their first-seen order.
  std::vector<QString> categories;
  for (const TConnectionTypeInfo& type : fTypes) {
    QString category = ToQString(type.Category);
    if (std::find(categories.begin(), categories.end(), category) == categories.end())
      categories.push_back(std::move(category));
  }
  std::stable_sort(categories.begin(), categories.end(), [](const QString& iA, const QString& iB) {
    return QString::compare(iA, iB, Qt::CaseInsensitive) < 0;
  });

  const QIcon folderIcon = GetSvgIcon("folder");
  const QIcon fileIcon = GetSvgIcon("file");
  for (const QString& category : categories) {
    auto* categoryItem = new QTreeWidgetItem(vstTypes, QStringList{category});
    categoryItem->setIcon(0, folderIcon);
    categoryItem->setData(0, cNodeTypeRole, ntCategory);
    categoryItem->setData(0, cTypeIndexRole, -1);
    // Each category pass scans the whole list, so types inside a category keep registration order.
    for (size_t i = 0; i < fTypes.size(); ++i) {
      if (ToQString(fTypes[i].Category) != category) continue;
      auto* typeItem = new QTreeWidgetItem(categoryItem, QStringList{ToQString(fTypes[i].Description)});
      typeItem->setIcon(0, fileIcon);
      typeItem->setData(0, cNodeTypeRole, ntType);
      typeItem->setData(0, cTypeIndexRole, static_cast<int>(i));
    }
  }
  vstTypes->expandAll();

  connect(vstTypes, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
  connect(vstTypes, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* iItem) { ItemDoubleClicked(iItem); });
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
}

void TSelectConnectionTypeForm::SelectionChanged()
{
  const QList<QTreeWidgetItem*> selected = vstTypes->selectedItems();
  // The index is reset first, so an empty selection or a category selection disables OK.
  fSelectedTypeIndex = -1;
  if (!selected.isEmpty() && selected.front()->data(0, cNodeTypeRole).toInt() == ntType)
    fSelectedTypeIndex = selected.front()->data(0, cTypeIndexRole).toInt();
  btnOk->setEnabled(fSelectedTypeIndex >= 0);
}

void TSelectConnectionTypeForm::ItemDoubleClicked(QTreeWidgetItem*)
{
  // Double-clicking a category has no effect here, because OK is disabled while a category is
  // selected.
  if (btnOk->isEnabled()) accept();
}

const TConnectionTypeInfo* TSelectConnectionTypeForm::GetSelectedTypeInfo() const
{
  if (fSelectedTypeIndex < 0 || fSelectedTypeIndex >= static_cast<int>(fTypes.size())) return nullptr;
  return &fTypes[static_cast<size_t>(fSelectedTypeIndex)];
}
