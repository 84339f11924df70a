#pragma once
// The Barionet family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Barionet/BarionetConnection.h"

class TBarionetConnectionConfigForm;

using TBarionetTypes = std::tuple<
    TTypeRow<240, TBarionetConnection, TBarionetConnectionConfigData, TBarionetConnectionConfigForm>>;
