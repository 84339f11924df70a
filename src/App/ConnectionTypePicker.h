#pragma once
// "Select Connection Type": the registered connection types as a tree of
// categories (sorted without regard to case) holding their types in
// registration order.

#include "Classes/Connections/TypeRegistry.h"

#include <QDialog>

#include <vector>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TSelectConnectionTypeForm : public QDialog {
  Q_OBJECT
public:
  enum TConnectionTypeNodeType { ntCategory, ntType };

  TSelectConnectionTypeForm(QWidget* iParent, const TConnectionTypeRegistry& iRegistry);

  // The chosen type; null while none is selected.
  const TConnectionTypeInfo* GetSelectedTypeInfo() const;

  QTreeWidget* vstTypes;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void SelectionChanged();
  void ItemDoubleClicked(QTreeWidgetItem* iItem);

  std::vector<TConnectionTypeInfo> fTypes;
  int fSelectedTypeIndex = -1;
};
