#pragma once
// The XMLOutput family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/XMLOutput/XMLOutputConnection.h"

class TXMLOutputConnectionConfigForm;

using TXMLOutputTypes = std::tuple<
    TTypeRow<100, TXMLOutputConnection, TXMLOutputConnectionConfigData, TXMLOutputConnectionConfigForm>>;
