#pragma once
// The Dummy family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Dummy/DummyConnection.h"

using TDummyTypes = std::tuple<
    TTypeRow<270, TDummyConnection, TDummyConnectionConfigData>>;
