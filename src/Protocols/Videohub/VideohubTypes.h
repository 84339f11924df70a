#pragma once
// The Videohub family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Videohub/VideohubConnection.h"

class TVideohubConnectionConfigForm;

using TVideohubTypes = std::tuple<
    TTypeRow<330, TVideohubConnection, TVideohubConnectionConfigData, TVideohubConnectionConfigForm>>;
