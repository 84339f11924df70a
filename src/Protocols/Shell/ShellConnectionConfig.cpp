/*
 * Provides the Shell target editor and the connection page that lists the targets. The page keeps
 * its own copy of the targets in fTargets. The TTargetList reads and writes cells through the
 * access callbacks set in the constructor. DoLoad copies the config's targets in and refreshes the
 * list, and DoSave copies them back.
 */
#include "Protocols/Shell/ShellConnectionConfig.h"

#include "GUI/ConfigControls.h"
#include "GUI/GuiShared.h"
#include "GUI/TargetList.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>

// ---------------------------------------------------------------------------
// TEditShellTargetForm

TEditShellTargetForm::TEditShellTargetForm(QWidget* iParent, const TShellTarget& iTarget) : QDialog(iParent)
{
  setWindowTitle(QStringLiteral("Edit Shell Execution Target"));
  auto* content = new QWidget;
  auto* form = new QFormLayout(content);
  // The fields start from the given target, and Target() reads them back.
  edExecutable = new QLineEdit(ToQString(iTarget.Executable));
  btnBrowse = NewEllipsisButton();
  auto* executableRow = new QHBoxLayout;
  executableRow->addWidget(edExecutable);
  executableRow->addWidget(btnBrowse);
  form->addRow(QStringLiteral("Executable:"), executableRow);
  edParameters = new QLineEdit(ToQString(iTarget.Parameters));
  form->addRow(QStringLiteral("Parameters:"), edParameters);
  cbHidden = new QCheckBox(QStringLiteral("Run hidden (don't show shell window)"));
  cbHidden->setChecked(iTarget.Hidden);
  form->addRow(QString(), cbHidden);
  const TDialogButtons buttons = LayoutDialog(*this, content);
  connect(buttons.Ok, &QPushButton::clicked, this, &QDialog::accept);

  // The file dialog opens at the current executable text. Cancelling it returns an empty name,
  // which leaves the field unchanged.
  connect(btnBrowse, &QPushButton::clicked, this, Guarded(this, [this] {
            const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Select Executable"),
                                                              edExecutable->text(),
                                                              QStringLiteral("All files (*)"));
            if (!file.isEmpty()) edExecutable->setText(file);
          }));
}

TShellTarget TEditShellTargetForm::Target() const
{
  // The aggregate order is Executable, Parameters, Hidden.
  return {FromQString(edExecutable->text()), FromQString(edParameters->text()), cbHidden->isChecked()};
}

// ---------------------------------------------------------------------------
// TShellConnectionConfigForm

TShellConnectionConfigForm::TShellConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                       TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The access starts from RecordTargetAccess for this editor type and fTargets; Text and SetText
  // are then replaced with per-column handling.
  TTargetList::TAccess access = RecordTargetAccess<TEditShellTargetForm>(this, fTargets);
  access.Text = [this](int iRow, int iColumn) -> QString {
    const TShellTarget& target = fTargets[iRow];
    switch (iColumn) {
      case colExecutable: return ToQString(target.Executable);
      case colParameters: return ToQString(target.Parameters);
      // Any column other than the first two is the Hidden column, shown as "hidden" or empty.
      default: return target.Hidden ? QStringLiteral("hidden") : QString();
    }
  };
  // Any column other than colExecutable writes Parameters. The Hidden column is declared with
  // false below, unlike the two text columns.
  access.SetText = [this](int iRow, int iColumn, const QString& iText) {
    (iColumn == colExecutable ? fTargets[iRow].Executable : fTargets[iRow].Parameters) = FromQString(iText);
  };
  // The column-layout setting is keyed by the connection's ID, so each Shell connection keeps its
  // own.
  vstTargets = new TTargetList(cShellTargetCount,
                               {{QStringLiteral("Executable"), true}, {QStringLiteral("Parameters"), true},
                                {QStringLiteral("Hidden"), false}},
                               std::string(cfShellTarget), "TargetColumns " + ConfigData().ID, std::move(access));
  tsTargets = AddTargetsPage(*pcMain, *vstTargets);
}

void TShellConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  fTargets = ConfigDataAs<TShellConnectionConfigData>().Targets;
  vstTargets->Refresh();
}

void TShellConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  // EndEdit runs before the copy, so the copied array is the one left after any open in-place edit
  // has ended.
  vstTargets->EndEdit();
  ConfigDataAs<TShellConnectionConfigData>().Targets = fTargets;
}
