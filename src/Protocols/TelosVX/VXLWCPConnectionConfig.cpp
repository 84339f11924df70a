/*
 * Builds the dialog for a VXLWCP connection, with user and password taken from their
 * settings-table rows, and moves the studio and line-count boxes to and from the config data.
 */
#include "Protocols/TelosVX/VXLWCPConnectionConfig.h"

#include "Classes/Parameters/ParameterInfo.h"
#include "GUI/ConfigControls.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

TVXLWCPConnectionConfigForm::TVXLWCPConnectionConfigForm(QWidget* iParent,
                                                         const TConnectionFormEnvironment& iEnvironment,
                                                         TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew)
{
  edUser = SettingControlAs<QLineEdit>("User");
  edPassword = SettingControlAs<QLineEdit>("Password");

  gbSettings = new QGroupBox(QStringLiteral("Settings"));
  auto* layout = new QFormLayout(gbSettings);
  edStudioID = NewDigitsOnlyEdit();
  edLineCount = NewDigitsOnlyEdit();
  layout->addRow(QStringLiteral("Studio ID:"), edStudioID);
  layout->addRow(QStringLiteral("Line Count:"), edLineCount);
  // Below the authentication group, above the stretch.
  GeneralPageLayout->insertWidget(GeneralPageLayout->count() - 1, gbSettings);
}

void TVXLWCPConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT::DoLoad();
  const auto& data = ConfigDataAs<TVXLWCPConnectionConfigData>();
  // A StudioID of 0 or less shows as an empty box.
  edStudioID->setText(data.StudioID > 0 ? QString::number(data.StudioID) : QString());
  edLineCount->setText(QString::number(data.LineCount));
}

void TVXLWCPConnectionConfigForm::DoSave()
{
  TBaseTCPConnectionConfigFormT::DoSave();
  auto& data = ConfigDataAs<TVXLWCPConnectionConfigData>();
  int32_t number = 0;
  // Text that does not parse stores a StudioID of 0, while an unparsable line count keeps its old
  // value; a parsed count is stored as typed, and LinesInUse bounds its use.
  data.StudioID = TryTextToInt32(FromQString(edStudioID->text()), number) ? number : 0;
  if (TryTextToInt32(FromQString(edLineCount->text()), number)) data.LineCount = number;
}
