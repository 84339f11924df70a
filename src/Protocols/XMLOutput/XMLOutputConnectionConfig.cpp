/*
 * Builds the settings form of the XML output connection: an output filename field with an ellipsis
 * button that opens a save dialog, and a multi-line editor for the XML template. Both groups go
 * into the general page below the base form's first widget, and the template group takes the spare
 * height. DoLoad and DoSave first let the base form handle its own fields, then copy Filename and
 * Template between the widgets and the TXMLOutputConnectionConfigData held by the form.
 */
#include "Protocols/XMLOutput/XMLOutputConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TXMLOutputConnectionConfigForm::TXMLOutputConnectionConfigForm(QWidget* iParent,
                                                               const TConnectionFormEnvironment& iEnvironment,
                                                               TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbFilename = new QGroupBox(QStringLiteral("Output Filename"));
  edFilename = new QLineEdit;
  btnFilename = NewEllipsisButton();
  auto* filename = new QHBoxLayout(gbFilename);
  filename->addWidget(edFilename);
  filename->addWidget(btnFilename);

  gbTemplate = new QGroupBox(QStringLiteral("XML Template"));
  mmTemplate = NewMemo();
  auto* xmlTemplate = new QVBoxLayout(gbTemplate);
  xmlTemplate->addWidget(mmTemplate);

  // Below the "General" group; the template takes the free height.
  GeneralPageLayout->insertWidget(1, gbFilename);
  GeneralPageLayout->insertWidget(2, gbTemplate, 1);

  // The click handler is wrapped by Guarded around this form, so SelectFilename runs only through
  // that wrapper.
  connect(btnFilename, &QPushButton::clicked, this, Guarded(this, [this] { SelectFilename(); }));
}

void TXMLOutputConnectionConfigForm::DoLoad()
{
  // The base class loads its shared fields first; only then are the two fields of this connection
  // type filled in.
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TXMLOutputConnectionConfigData>();
  edFilename->setText(ToQString(data.Filename));
  mmTemplate->setPlainText(ToQString(data.Template));
}

void TXMLOutputConnectionConfigForm::DoSave()
{
  // Saving follows the same order as loading: the base fields are written first, then Filename and
  // Template are copied from the widgets into the config data.
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TXMLOutputConnectionConfigData>();
  data.Filename = FromQString(edFilename->text());
  data.Template = FromQString(mmTemplate->toPlainText());
}

void TXMLOutputConnectionConfigForm::SelectFilename()
{
  // The dialog opens on whatever path is already typed in the field, so picking again starts from
  // the last choice.
  QFileDialog dialog(this, QStringLiteral("Select Output File"), edFilename->text());
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // With AcceptSave and a default suffix, a name typed without an extension such as "out" comes
  // back as "out.xml".
  dialog.setDefaultSuffix(QStringLiteral("xml"));
  dialog.setNameFilters({QStringLiteral("XML Files (*.xml)"), QStringLiteral("Any File (*)")});
  // The field changes only when the dialog is accepted and returns at least one file; cancelling
  // leaves the typed text as it was.
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    edFilename->setText(dialog.selectedFiles().front());
}
