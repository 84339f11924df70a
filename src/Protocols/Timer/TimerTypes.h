#pragma once
// The Timer family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Timer/TimerConnection.h"

class TTimerConnectionConfigForm;

using TTimerTypes = std::tuple<
    TTypeRow<250, TTimerConnection, TTimerConnectionConfigData, TTimerConnectionConfigForm>>;
