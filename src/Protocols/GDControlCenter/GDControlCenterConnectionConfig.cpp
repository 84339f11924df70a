/*
 * Adds the folder of XML command files to the parameter connection dialog. The constructor builds
 * the group with a line edit and an ellipsis button and wires the button to a directory picker.
 * DoLoad and DoSave call the base class first and then move the folder between the line edit and
 * the config data's XMLFolder, so the base rows load and save before the folder does.
 */
#include "Protocols/GDControlCenter/GDControlCenterConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

TGDControlCenterConnectionConfigForm::TGDControlCenterConnectionConfigForm(
    QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
    bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbXMLFolder = new QGroupBox(QStringLiteral("Folder with XML Files"));
  auto* layout = new QHBoxLayout(gbXMLFolder);
  edXMLFolder = new QLineEdit;
  btnXMLFolder = NewEllipsisButton();
  layout->addWidget(edXMLFolder);
  layout->addWidget(btnXMLFolder);
  // Below the network group, above the stretch.
  GeneralPageLayout->insertWidget(GeneralPageLayout->count() - 1, gbXMLFolder);
  connect(btnXMLFolder, &QPushButton::clicked, this, Guarded(this, [this] { SelectXMLFolder(); }));
}

void TGDControlCenterConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  edXMLFolder->setText(ToQString(ConfigDataAs<TGDControlCenterConnectionConfigData>().XMLFolder));
}

void TGDControlCenterConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  ConfigDataAs<TGDControlCenterConnectionConfigData>().XMLFolder = FromQString(edXMLFolder->text());
}

void TGDControlCenterConnectionConfigForm::SelectXMLFolder()
{
  const QString folder =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Select XML Folder"), edXMLFolder->text());
  // getExistingDirectory returns an empty string when the user cancels, so the folder typed before
  // stays.
  if (!folder.isEmpty()) edXMLFolder->setText(folder);
}
