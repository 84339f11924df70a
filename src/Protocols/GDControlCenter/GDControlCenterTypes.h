#pragma once
// The GDControlCenter family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"

class TGDControlCenterConnectionConfigForm;

using TGDControlCenterTypes = std::tuple<
    TTypeRow<280, TGDControlCenterConnection, TGDControlCenterConnectionConfigData, TGDControlCenterConnectionConfigForm>>;
