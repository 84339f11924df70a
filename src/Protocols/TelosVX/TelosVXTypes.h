#pragma once
// The TelosVX family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/TelosVX/VXLWCPConnection.h"

class TVXLWCPConnectionConfigForm;

using TTelosVXTypes = std::tuple<
    TTypeRow<310, TVXLWCPConnection, TVXLWCPConnectionConfigData, TVXLWCPConnectionConfigForm>>;
