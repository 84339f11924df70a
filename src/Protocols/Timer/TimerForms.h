#pragma once
// The Timer family's own dialogs and status windows, for the registration of
// the types' dialogs (TimerTypes.h names them).

#include "Protocols/Timer/TimerConnectionConfig.h"
