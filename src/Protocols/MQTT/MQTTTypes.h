#pragma once
// The MQTT family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/MQTT/MQTTConnection.h"

using TMQTTTypes = std::tuple<
    TTypeRow<90, TMQTTConnection, TMQTTConnectionConfigData>>;
