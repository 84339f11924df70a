#pragma once
// The GDControlCenter family's connection types, with their places in the type picker
// (see Classes/TypeRows.h).

#include "Classes/TypeRows.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"

class TGDControlCenterConnectionConfigForm;

using TGDControlCenterTypes = std::tuple<
    TTypeRow<280, TGDControlCenterConnection, TGDControlCenterConnectionConfigData, TGDControlCenterConnectionConfigForm>>;
