#pragma once
// The SwitchingManager family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"

class TSwitchingManagerConnectionConfigForm;

using TSwitchingManagerTypes = std::tuple<
    TTypeRow<320, TSwitchingManagerConnection, TSwitchingManagerConnectionConfigData, TSwitchingManagerConnectionConfigForm>>;
