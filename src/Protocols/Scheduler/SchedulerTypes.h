#pragma once
// The Scheduler family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Scheduler/SchedulerConnection.h"

class TSchedulerConnectionConfigForm;

using TSchedulerTypes = std::tuple<
    TTypeRow<260, TSchedulerConnection, TSchedulerConnectionConfigData, TSchedulerConnectionConfigForm>>;
