#pragma once
// The VirtualCore family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/VirtualCore/VirtualCoreConnection.h"

class TVirtualCoreConnectionConfigForm;
class TVirtualCoreConnectionStatusForm;

using TVirtualCoreTypes = std::tuple<
    TTypeRow<60, TVirtualCoreConnection, TVirtualCoreConnectionConfigData, TVirtualCoreConnectionConfigForm, TVirtualCoreConnectionStatusForm>>;
