#pragma once
// The Scheduler family's own dialogs and status windows, for the registration of
// the types' dialogs (SchedulerTypes.h names them).

#include "Protocols/Scheduler/SchedulerConnectionConfig.h"
