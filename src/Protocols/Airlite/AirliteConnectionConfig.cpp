/*
 * Builds the D&R console dialog on the parameter connection dialog and looks up, by setting key,
 * the network group and the host and two port edits that the settings table created.
 */
#include "Protocols/Airlite/AirliteConnectionConfig.h"

#include <stdexcept>

TAirliteConnectionConfigForm::TAirliteConnectionConfigForm(QWidget* iParent,
                                                           const TConnectionFormEnvironment& iEnvironment,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew),
      gbNetwork(SettingGroup("Network Connection to Controller Software")),
      edHost(SettingControlAs<QLineEdit>("Host")),
      edSendPort(SettingControlAs<QLineEdit>("SendPort")),
      edReceivePort(SettingControlAs<QLineEdit>("ReceivePort"))
{
  // A null here means the settings table produced no such row or group; failing in the constructor
  // stops later code from dereferencing the pointer.
  if (!gbNetwork || !edHost || !edSendPort || !edReceivePort)
    throw std::logic_error("the D&R settings table lacks the network rows");
}
