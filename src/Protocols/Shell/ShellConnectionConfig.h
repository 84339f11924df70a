#pragma once
// The dialog of the "Shell" connection type: the page "Targets" with the 64
// targets (executable and parameters edited in place, a double click opens
// the target editor, Copy/Paste of one target), and the target editor.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Shell/ShellConnection.h"

#include <string_view>

class QCheckBox;
class TTargetList;

// The clipboard format of one shell target (its JSON object).
inline constexpr std::string_view cfShellTarget = "Ordalink_ShellTarget";

class TEditShellTargetForm : public QDialog {
public:
  TEditShellTargetForm(QWidget* iParent, const TShellTarget& iTarget);

  // The target as the fields show it.
  TShellTarget Target() const;

  QLineEdit* edExecutable;
  QPushButton* btnBrowse;
  QLineEdit* edParameters;
  QCheckBox* cbHidden;
};

class TShellConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TShellConnectionConfigData;

  enum { colExecutable, colParameters, colHidden };

  TShellConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                             TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsTargets;
  TTargetList* vstTargets;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  TShellTargetArray fTargets{};
};
