/*
 * The configuration dialog of the MQTT connection. The constructor puts a broker group on the
 * general page and adds two tab pages of topic memos. DoLoad and DoSave each let the base class go
 * first, then move the broker fields, the two topic lists and the publish flag between the
 * controls and TMQTTConnectionConfigData. Validate runs only after the base checks pass, and
 * returns the first bad topic line it finds. The register function ties the form to its config
 * data type.
 */
#include "Protocols/MQTT/MQTTConnectionConfig.h"

#include "GUI/ConfigControls.h"
#include "lib/paho-mqtt/PahoMQTTClient.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/printf.h>

TMQTTConnectionConfigForm::TMQTTConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                     TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbBroker = new QGroupBox(QStringLiteral("Broker Connection"));
  auto* broker = new QFormLayout(gbBroker);
  edHost = new QLineEdit;
  // Digits only, so PortFromText in DoSave gets a number to parse.
  edPort = NewDigitsOnlyEdit();
  cbUseSSL = new QCheckBox(QStringLiteral("Use SSL connection"));
  edClientID = new QLineEdit;
  edUser = new QLineEdit;
  edPassword = NewPasswordEdit();
  broker->addRow(QStringLiteral("IP/Hostname:"), edHost);
  broker->addRow(QStringLiteral("Port:"), edPort);
  // With an empty label, the check box sits in the field column under the port.
  broker->addRow(QString(), cbUseSSL);
  broker->addRow(QStringLiteral("Client ID (optional):"), edClientID);
  broker->addRow(QStringLiteral("User:"), edUser);
  broker->addRow(QStringLiteral("Password:"), edPassword);
  // Below the "General" group, above the stretch.
  GeneralPageLayout->insertWidget(1, gbBroker);

  tsSubscribedTopics = new QWidget;
  mmSubscribedTopics = NewMemo();
  auto* subscribed = new QVBoxLayout(tsSubscribedTopics);
  subscribed->addWidget(mmSubscribedTopics);

  tsPublishedTopics = new QWidget;
  mmPublishedTopics = NewMemo();
  cbAllowAnyPublish = new QCheckBox(QStringLiteral("Allow dynamic publish to topics not listed here"));
  auto* published = new QVBoxLayout(tsPublishedTopics);
  published->addWidget(mmPublishedTopics);
  published->addWidget(cbAllowAnyPublish);

  // Both pages are inserted at the MQTT page's own index, which pushes it right, so the tabs run
  // Subscribed Topics, Published Topics, then the MQTT page.
  const int bridgePage = pcMain->indexOf(tsMQTT);
  pcMain->insertTab(bridgePage, tsSubscribedTopics, QStringLiteral("Subscribed Topics"));
  pcMain->insertTab(bridgePage + 1, tsPublishedTopics, QStringLiteral("Published Topics"));
}

void TMQTTConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  // ConfigDataAs views the shared config data as the MQTT type; DoSave writes the same fields back
  // through it.
  const auto& data = ConfigDataAs<TMQTTConnectionConfigData>();
  edHost->setText(ToQString(data.Host));
  edPort->setText(QString::number(data.Port));
  cbUseSSL->setChecked(data.UseSSL);
  edClientID->setText(ToQString(data.ClientID));
  edUser->setText(ToQString(data.User));
  edPassword->setText(ToQString(data.Password));
  // Each list is shown one topic per memo line, and GetMemoLines in DoSave and Validate reads it
  // back the same way.
  SetMemoLines(*mmSubscribedTopics, data.SubscribedTopics);
  SetMemoLines(*mmPublishedTopics, data.PublishedTopics);
  cbAllowAnyPublish->setChecked(data.AllowAnyPublish);
}

void TMQTTConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TMQTTConnectionConfigData>();
  data.Host = FromQString(edHost->text());
  data.Port = PortFromText(edPort->text());
  data.UseSSL = cbUseSSL->isChecked();
  data.ClientID = FromQString(edClientID->text());
  data.User = FromQString(edUser->text());
  data.Password = FromQString(edPassword->text());
  data.SubscribedTopics = GetMemoLines(*mmSubscribedTopics);
  data.PublishedTopics = GetMemoLines(*mmPublishedTopics);
  data.AllowAnyPublish = cbAllowAnyPublish->isChecked();
}

std::string TMQTTConnectionConfigForm::Validate()
{
  // A message from the base class is returned as it is, and the topic lines are then not looked
  // at.
  std::string message = TBaseParameterConnectionConfigForm::Validate();
  if (!message.empty()) return message;
  // Blank lines are skipped, and subscribed lines are checked as filters, so they may take forms a
  // plain topic may not.
  for (const std::string& line : GetMemoLines(*mmSubscribedTopics))
    if (!line.empty() && !TPahoMQTTClient::IsValidTopicFilter(line))
      return fmt::sprintf("\"%s\" is not a valid topic filter", line);
  // Published lines are checked as plain topics, and the first bad one ends the check with its
  // message.
  for (const std::string& line : GetMemoLines(*mmPublishedTopics))
    if (!line.empty() && !TPahoMQTTClient::IsValidTopic(line))
      return fmt::sprintf("\"%s\" is not a valid topic", line);
  // An empty message means the form may be saved.
  return {};
}

void RegisterMQTTConnectionConfigForm(TConnectionConfigFormRegistry& ioRegistry)
{
  ioRegistry.Register<TMQTTConnectionConfigForm, TMQTTConnectionConfigData>();
}
