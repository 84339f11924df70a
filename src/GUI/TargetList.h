#pragma once
// The list of numbered targets that several connection dialogs share (shell
// programs, e-mails): one row per target with its number, text columns of
// which some are edited in place, a double click that opens the target's
// own editor, and a pop-up menu "Copy" / "Paste" that moves one target as its
// JSON object under a clipboard format of its own (with a plain-text copy).
// The column layout is restored at creation and saved at destruction in the
// given section of the window-state file.
//
// The list shows and edits the dialog's copy of the targets through the
// accessors it is given; it keeps no targets itself.

#include "Classes/Storage/PersistentStorageInterface.h"
#include "GUI/GuiShared.h"

#include <QDialog>
#include <QTableWidget>

#include <array>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QTabWidget;

class TTargetList : public QTableWidget {
public:
  struct TColumn {
    QString Caption;
    bool Editable = false;  // edited in place
  };
  struct TAccess {
    // The text of a column (0-based, the number column not counted) of a row.
    std::function<QString(int iRow, int iColumn)> Text;
    // An in-place edit of an editable column.
    std::function<void(int iRow, int iColumn, const QString& iText)> SetText;
    std::function<IPersistentObjectPtr(int iRow)> GetConfig;
    std::function<void(int iRow, const IPersistentObjectPtr& iConfig)> SetConfig;
    // Opens the target's editor (a double click); true when it changed the target.
    std::function<bool(int iRow)> Edit;
  };

  TTargetList(int iRowCount, std::vector<TColumn> iColumns, std::string iClipboardFormat, std::string iLayoutSection,
              TAccess iAccess);
  ~TTargetList() override;

  // Shows the targets again (after DoLoad).
  void Refresh();
  void RefreshRow(int iRow);
  // Ends an in-place edit, keeping its text.
  void EndEdit();

  // Exactly one row selected.
  int SelectedRow() const;
  bool CanCopy() const { return SelectedRow() >= 0; }
  bool CanPaste() const;
  // The menu's commands; each does nothing when it is not available.
  void CopySelected();
  void PasteSelected();

  QAction* actCopy;
  QAction* actPaste;

private:
  void CellChanged(QTableWidgetItem* iItem);

  std::vector<TColumn> fColumns;
  std::string fClipboardFormat;
  std::string fLayoutSection;
  TAccess fAccess;
  bool fFilling = false;
};

// The accessors every list over an array of target records shares: Copy and
// Paste move a record's JSON object, and a double click runs the target
// editor TEditor (a dialog made from the parent and a target, whose Target()
// gives the edited one) on a copy that replaces the target on OK. The caller
// adds Text and SetText.
template <class TEditor, class TTarget, size_t N>
TTargetList::TAccess RecordTargetAccess(QWidget* iParent, std::array<TTarget, N>& ioTargets)
{
  TTargetList::TAccess access;
  access.GetConfig = [&ioTargets](int iRow) { return ioTargets[iRow].GetConfig(); };
  access.SetConfig = [&ioTargets](int iRow, const IPersistentObjectPtr& iConfig) { ioTargets[iRow].SetConfig(iConfig); };
  access.Edit = [iParent, &ioTargets](int iRow) {
    TEditor editor(iParent, ioTargets[iRow]);
    if (Prompter().ExecDialog(editor) != QDialog::Accepted) return false;
    ioTargets[iRow] = editor.Target();
    return true;
  };
  return access;
}

// Adds the page "Targets" holding only iList to ioPages; the page.
QWidget* AddTargetsPage(QTabWidget& ioPages, TTargetList& iList);
