/*
 * Builds the DHD REST dialog from the base form's setting rows. It then moves the picture folder's
 * line edit into a new row together with a "..." button. The button opens a directory picker that
 * fills the edit.
 */
#include "Protocols/DHD/DHDRESTConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLayout>
#include <QPushButton>

TDHDRESTConnectionConfigForm::TDHDRESTConnectionConfigForm(QWidget* iParent,
                                                           const TConnectionFormEnvironment& iEnvironment,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  edPictureFolder = SettingControlAs<QLineEdit>("PictureFolder");
  btnPictureFolder = NewEllipsisButton();
  // The button sits in the folder's row, right of the box.
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  // replaceWidget swaps the new row into the group's layout and returns the old layout item, which
  // is deleted. The edit itself is kept and moved into the row below.
  delete SettingGroup("Settings")->layout()->replaceWidget(edPictureFolder, row);
  rowLayout->addWidget(edPictureFolder);
  rowLayout->addWidget(btnPictureFolder);
  // The picker opens at the folder in the edit. Cancelling returns an empty string, which leaves
  // the text unchanged.
  connect(btnPictureFolder, &QPushButton::clicked, this, [this] {
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select Default Picture Folder"), edPictureFolder->text());
    if (!folder.isEmpty()) edPictureFolder->setText(folder);
  });
}
