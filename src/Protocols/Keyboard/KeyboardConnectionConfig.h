#pragma once
// The dialog of the "Keyboard" connection type: the pages "Input Keys" and
// "Output Keys" (one key text per line, from the settings table), each with
// a group "Add Key" that turns a pressed combination into its key text.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Keyboard/KeyboardConnection.h"

class QKeySequenceEdit;
class QPlainTextEdit;

class TKeyboardConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TKeyboardConnectionConfigData;

  TKeyboardConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QPlainTextEdit* mmInputKeys;
  QKeySequenceEdit* hkInputKey;
  QPushButton* btnAddInputKey;
  QPlainTextEdit* mmOutputKeys;
  QKeySequenceEdit* hkOutputKey;
  QPushButton* btnAddOutputKey;

  // The shortcut of the editor's first combination (0 when it holds none or
  // a key without a name).
  static TShortCut EditorShortCut(const QKeySequenceEdit& iEditor);

private:
  QKeySequenceEdit* AddKeyGroup(QPlainTextEdit& ioMemo, QPushButton*& oButton);
};
