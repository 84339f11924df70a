/*
 * Builds a dialog that edits one webhook target: a General group with method, URL and credentials,
 * a query-parameter table, and a Payload group with content type, destination and body text. The
 * constructor fills every control from the given target, and Target() reads all of them back into
 * a new target. Changing the method or content-type box reruns UpdateVisibility, which hides what
 * the chosen method does not use. Hidden controls keep their text, so Target() still returns it.
 */
#include "Protocols/Webhooks/EditWebhookTarget.h"

#include "GUI/ConfigControls.h"
#include "GUI/GuiShared.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

// ---------------------------------------------------------------------------
// TWebhookParameterTable

TWebhookParameterTable::TWebhookParameterTable() : QTableWidget(1, 2)
{
  // The base constructor gives one row and two columns, so an empty table still offers a row to
  // type into.
  setHorizontalHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Value")});
  verticalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
}

TWebhookParameterArray TWebhookParameterTable::Parameters() const
{
  // A cell never typed into has no item, and item() then returns null; such a cell reads as an
  // empty string.
  const auto text = [this](int iRow, int iColumn) {
    const QTableWidgetItem* cell = item(iRow, iColumn);
    return cell ? FromQString(cell->text()) : std::string();
  };
  TWebhookParameterArray parameters;
  for (int row = 0; row < rowCount(); ++row) {
    std::string name = text(row, 0);
    // A row whose name is empty is dropped together with its value. For example, rows ("a","1"),
    // ("","2") yield only ("a","1").
    if (!name.empty()) parameters.push_back({std::move(name), text(row, 1)});
  }
  return parameters;
}

void TWebhookParameterTable::SetParameters(const TWebhookParameterArray& iParameters)
{
  // clearContents deletes the items but keeps the row count, so setRowCount resizes afterwards.
  // Zero parameters still leave one empty row; three parameters give three rows.
  clearContents();
  setRowCount(std::max<int>(1, static_cast<int>(iParameters.size())));
  for (int row = 0; row < static_cast<int>(iParameters.size()); ++row) {
    // The table takes ownership of each item it is given.
    setItem(row, 0, new QTableWidgetItem(ToQString(iParameters[row].Parameter)));
    setItem(row, 1, new QTableWidgetItem(ToQString(iParameters[row].Value)));
  }
}

void TWebhookParameterTable::keyPressEvent(QKeyEvent* iEvent)
{
  // The row is added only for an unmodified Down on the last row, and before the base handler
  // runs, so that handler moves the cursor into the new row.
  if (iEvent->key() == Qt::Key_Down && iEvent->modifiers() == Qt::NoModifier && currentRow() == rowCount() - 1)
    insertRow(rowCount());
  QTableWidget::keyPressEvent(iEvent);
}

// ---------------------------------------------------------------------------
// TEditWebhookTargetForm

namespace {

// A row of a form layout that can be hidden as a whole (label and field).
QWidget* FormRow(const QString& iCaption, QWidget* iField, QWidget* iSecondField = nullptr)
{
  // Label and fields sit in one widget so a single setVisible hides the whole row. Zero margins
  // line it up with the group's other rows.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* caption = new QLabel(iCaption);
  // Makes the label's mnemonic focus the first field.
  caption->setBuddy(iField);
  layout->addWidget(caption);
  layout->addWidget(iField, 1);
  if (iSecondField) layout->addWidget(iSecondField, 1);
  return row;
}

void FillWithCaptions(QComboBox& ioBox, const std::vector<std::string>& iCaptions)
{
  // Each caption's position in the box is the index that IndexOf sets and FromOrd reads back.
  for (const std::string& caption : iCaptions) ioBox.addItem(ToQString(caption));
}

}  // namespace

TEditWebhookTargetForm::TEditWebhookTargetForm(QWidget* iParent, const TWebhookTarget& iTarget) : QDialog(iParent)
{
  setWindowTitle(QStringLiteral("Edit Webhook Target"));
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);

  auto* general = new QGroupBox(QStringLiteral("General"));
  auto* generalRows = new QFormLayout(general);
  cbMethod = new QComboBox;
  FillWithCaptions(*cbMethod, TEnum<TWebhookMethod>::GetCaptions());
  cbMethod->setCurrentIndex(static_cast<int>(TEnum<TWebhookMethod>::IndexOf(iTarget.Method)));
  generalRows->addRow(QStringLiteral("Method:"), cbMethod);
  edURL = new QLineEdit(ToQString(iTarget.URL));
  generalRows->addRow(QStringLiteral("URL:"), edURL);
  edAuthUser = new QLineEdit(ToQString(iTarget.AuthUser));
  generalRows->addRow(QStringLiteral("Auth User:"), edAuthUser);
  edAuthPassword = NewPasswordEdit();
  edAuthPassword->setText(ToQString(iTarget.AuthPassword));
  generalRows->addRow(QStringLiteral("Auth Password:"), edAuthPassword);
  edBearerToken = new QLineEdit(ToQString(iTarget.BearerToken));
  generalRows->addRow(QStringLiteral("Bearer Token:"), edBearerToken);
  column->addWidget(general);

  gbParameters = new QGroupBox(QStringLiteral("Query Parameters"));
  auto* parameterRows = new QVBoxLayout(gbParameters);
  tblParameters = new TWebhookParameterTable;
  tblParameters->SetParameters(iTarget.Parameters);
  parameterRows->addWidget(tblParameters);
  parameterRows->addWidget(new QLabel(QStringLiteral("Use Cursor-Down key to add more rows to the table.")));
  // Parameters and Payload take stretch 1, so they share the spare height while General keeps its
  // natural size.
  column->addWidget(gbParameters, 1);

  gbPayload = new QGroupBox(QStringLiteral("Payload"));
  auto* payloadRows = new QVBoxLayout(gbPayload);
  cbContentType = new QComboBox;
  FillWithCaptions(*cbContentType, TEnum<TWebhookContentType>::GetCaptions());
  cbContentType->setCurrentIndex(static_cast<int>(TEnum<TWebhookContentType>::IndexOf(iTarget.ContentType)));
  edManualContentType = new QLineEdit(ToQString(iTarget.ManualContentType));
  pnlContentType = FormRow(QStringLiteral("Content Type:"), cbContentType, edManualContentType);
  payloadRows->addWidget(pnlContentType);
  edDestination = new QLineEdit(ToQString(iTarget.Destination));
  pnlDestination = FormRow(QStringLiteral("Destination:"), edDestination);
  payloadRows->addWidget(pnlDestination);
  mmPayload = new QPlainTextEdit(ToQString(iTarget.Payload));
  payloadRows->addWidget(mmPayload);
  column->addWidget(gbPayload, 1);

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  // Only Ok is wired here; accept closes the dialog with the Accepted result.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(cbMethod, &QComboBox::currentIndexChanged, this, [this] { UpdateVisibility(); });
  connect(cbContentType, &QComboBox::currentIndexChanged, this, [this] { UpdateVisibility(); });
  // Run once so the groups match the target's method before the dialog is first shown.
  UpdateVisibility();
}

void TEditWebhookTargetForm::UpdateVisibility()
{
  // currentIndex is -1 when nothing is selected, and the clamp turns that into ordinal 0.
  const auto method = TEnum<TWebhookMethod>::FromOrd(std::max(0, cbMethod->currentIndex()));
  // GET and both form POSTs use name/value fields. Raw POST and PUT use a typed body. The chat
  // methods use a body only. DELETE shows only the General group.
  const bool hasFields = method == wmGET || method == wmPOST || method == wmPOSTFormData;
  const bool hasBodyType = method == wmPOSTRaw || method == wmPUT;
  const bool hasPayload = hasBodyType || method == wmSlack || method == wmTeams || method == wmMattermost;
  gbParameters->setVisible(hasFields);
  gbPayload->setVisible(hasPayload);
  pnlContentType->setVisible(hasBodyType);
  const auto contentType = TEnum<TWebhookContentType>::FromOrd(std::max(0, cbContentType->currentIndex()));
  // This field sits inside pnlContentType, so it is hidden whenever that row is, whatever the
  // content type.
  edManualContentType->setVisible(contentType == wctManual);
  pnlDestination->setVisible(method == wmMattermost);
}

TWebhookTarget TEditWebhookTargetForm::Target() const
{
  // Fields of methods other than the chosen one are read as well, so switching the method and back
  // loses nothing.
  TWebhookTarget target;
  target.Method = TEnum<TWebhookMethod>::FromOrd(std::max(0, cbMethod->currentIndex()));
  target.URL = FromQString(edURL->text());
  target.AuthUser = FromQString(edAuthUser->text());
  target.AuthPassword = FromQString(edAuthPassword->text());
  target.BearerToken = FromQString(edBearerToken->text());
  target.Parameters = tblParameters->Parameters();
  target.ContentType = TEnum<TWebhookContentType>::FromOrd(std::max(0, cbContentType->currentIndex()));
  target.ManualContentType = FromQString(edManualContentType->text());
  target.Destination = FromQString(edDestination->text());
  target.Payload = FromQString(mmPayload->toPlainText());
  return target;
}
