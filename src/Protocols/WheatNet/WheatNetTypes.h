#pragma once
// The WheatNet family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/WheatNet/BladeACIConnection.h"

class TBladeACIConnectionConfigForm;

using TWheatNetTypes = std::tuple<
    TTypeRow<210, TBladeACIConnection, TBladeACIConnectionConfigData, TBladeACIConnectionConfigForm>>;
