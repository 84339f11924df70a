#pragma once
// The Prodys family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"

class TIkusNetConnectionConfigForm;

using TProdysTypes = std::tuple<
    TTypeRow<110, TProntoNetControlConnection, TProntoNetControlConnectionConfigData>,
    TTypeRow<120, TIkusNetConnection, TIkusNetConnectionConfigData, TIkusNetConnectionConfigForm>>;
