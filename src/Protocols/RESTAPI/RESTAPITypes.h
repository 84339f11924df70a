#pragma once
// The RESTAPI family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"

class TRESTAPIConnectionConfigForm;

using TRESTAPITypes = std::tuple<
    TTypeRow<140, TRESTAPIConnection, TRESTAPIConnectionConfigData, TRESTAPIConnectionConfigForm>>;
