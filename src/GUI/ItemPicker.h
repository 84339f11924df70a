#pragma once
// "Select Item": pick one text from a list. Used by the value entry's pick
// list and by dialogs that let the user choose one of a few device names.

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

class TSelectSingleItemForm : public QDialog {
  Q_OBJECT
public:
  explicit TSelectSingleItemForm(QWidget* iParent = nullptr);

  void SetItems(const std::vector<std::string>& iItems);
  // -1 (or any index outside the list) selects nothing; "OK" follows.
  void SetItemIndex(int iIndex);
  // The selected index; -1 when nothing is selected.
  int GetItemIndex() const;
  // Shown above the list; an empty text hides the label.
  void SetDescription(const std::string& iDescription);

  QLabel* lblDescription;
  QListWidget* lbItems;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void UpdateOk();
  void ItemDoubleClicked(QListWidgetItem* iItem);
};

// Shows the dialog modally (through the prompter). True and the chosen index
// on OK; false, with oIndex untouched, otherwise.
bool SelectSingleItem(const std::string& iCaption, const std::vector<std::string>& iItems, int& oIndex,
                      const std::string& iDescription = {});
// The same with ioIndex preselected; ioIndex is written only on OK.
bool SelectSingleItemPreset(const std::string& iCaption, const std::vector<std::string>& iItems, int& ioIndex,
                            const std::string& iDescription = {});
