#pragma once
// The HTTPClient family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/HTTPClient/HTTPClientConnection.h"

class THTTPClientConnectionConfigForm;

using THTTPClientTypes = std::tuple<
    TTypeRow<220, THTTPClientConnection, THTTPClientConnectionConfigData, THTTPClientConnectionConfigForm>>;
