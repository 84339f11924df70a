#pragma once
// The Airlite family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Airlite/AirliteConnection.h"

class TAirliteConnectionConfigForm;

using TAirliteTypes = std::tuple<
    TTypeRow<30, TAirliteConnection, TAirliteConnectionConfigData, TAirliteConnectionConfigForm>,
    TTypeRow<40, TAirliteConnection, TWebstationConnectionConfigData, TAirliteConnectionConfigForm>>;
