/*
 * Builds a one-tab dialog for the MQTT bridge's broker, fills its controls from a copy of the
 * settings passed in, and reads them back in GetSettings on top of that copy. Fields the dialog
 * does not show keep their values. Clicking "Use TLS" moves the port between the plain and TLS
 * defaults only while it still holds the other default.
 */
#include "App/SettingsDialog.h"

#include "GUI/GuiShared.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>

#include <charconv>

namespace {
// The standard plain and TLS broker ports; GetSettings also falls back to the plain one.
constexpr int cMQTTPort = 1883;
constexpr int cMQTTTLSPort = 8883;
} // namespace

TEditSettingsForm::TEditSettingsForm(QWidget* iParent, const TGlobalSettings& iSettings)
    : QDialog(iParent), fSettings(iSettings)
{
  setWindowTitle(QStringLiteral("Settings"));

  auto* pages = new QTabWidget;
  auto* page = new QWidget;
  pages->addTab(page, QStringLiteral("MQTT Bridge"));
  auto* intro = new QLabel(
      QStringLiteral("The settings below will be used for the MQTT Bridge of all connections which have the bridge enabled."));
  intro->setWordWrap(true);

  auto* group = new QGroupBox(QStringLiteral("Broker Configuration"));
  auto* form = new QFormLayout(group);
  edMQTTHost = new QLineEdit;
  edMQTTPort = new QLineEdit;
  // Only digits can be typed, but the box may still be empty or hold a number too large for int;
  // GetSettings handles both.
  edMQTTPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edMQTTPort));
  cbMQTTUseTLS = new QCheckBox(QStringLiteral("Use TLS"));
  edMQTTUser = new QLineEdit;
  edMQTTPassword = new QLineEdit;
  edMQTTPassword->setEchoMode(QLineEdit::Password);
  edMQTTClientPrefix = new QLineEdit;
  edMQTTPrefix = new QLineEdit;
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(edMQTTPort);
  portRow->addWidget(cbMQTTUseTLS);
  form->addRow(QStringLiteral("Host:"), edMQTTHost);
  form->addRow(QStringLiteral("Port:"), portRow);
  form->addRow(QStringLiteral("User:"), edMQTTUser);
  form->addRow(QStringLiteral("Password:"), edMQTTPassword);
  form->addRow(QStringLiteral("Client ID Prefix:"), edMQTTClientPrefix);
  form->addRow(QStringLiteral("Global Topic Prefix:"), edMQTTPrefix);

  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->addWidget(intro);
  pageLayout->addWidget(group);
  pageLayout->addStretch();

  const TDialogButtons buttons = LayoutDialog(*this, pages);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  // The dialog keeps its layout's size hint and cannot be resized.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  const TMQTTSettings& mqtt = fSettings.MQTTSettings;
  edMQTTHost->setText(ToQString(mqtt.Host));
  edMQTTPort->setText(QString::number(mqtt.Port));
  cbMQTTUseTLS->setChecked(mqtt.UseTLS);
  edMQTTUser->setText(ToQString(mqtt.User));
  edMQTTPassword->setText(ToQString(mqtt.Password));
  edMQTTClientPrefix->setText(ToQString(mqtt.ClientPrefix));
  edMQTTPrefix->setText(ToQString(mqtt.Prefix));

  // clicked, not toggled: only the user's click swaps the port.
  connect(cbMQTTUseTLS, &QCheckBox::clicked, this, [this](bool iChecked) { UseTLSClicked(iChecked); });
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
}

void TEditSettingsForm::UseTLSClicked(bool iChecked)
{
  const QString port = edMQTTPort->text();
  // Example: the port "1883" becomes "8883" when the box is checked, while a custom port such as
  // "1900" is left untouched either way.
  if (iChecked && port == QString::number(cMQTTPort)) edMQTTPort->setText(QString::number(cMQTTTLSPort));
  else if (!iChecked && port == QString::number(cMQTTTLSPort)) edMQTTPort->setText(QString::number(cMQTTPort));
}

TGlobalSettings TEditSettingsForm::GetSettings() const
{
  // Starting from the stored copy keeps every setting outside the MQTT fields as it was given.
  TGlobalSettings result = fSettings;
  TMQTTSettings& mqtt = result.MQTTSettings;
  mqtt.Host = FromQString(edMQTTHost->text());
  const std::string port = FromQString(edMQTTPort->text());
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // An empty box, a value past int's range (from_chars reports result_out_of_range) or trailing
  // characters give 1883; any number that fits an int is kept as typed.
  mqtt.Port = (port.empty() || ec != std::errc() || end != port.data() + port.size()) ? cMQTTPort : value;
  mqtt.UseTLS = cbMQTTUseTLS->isChecked();
  mqtt.User = FromQString(edMQTTUser->text());
  mqtt.Password = FromQString(edMQTTPassword->text());
  mqtt.ClientPrefix = FromQString(edMQTTClientPrefix->text());
  mqtt.Prefix = FromQString(edMQTTPrefix->text());
  return result;
}
