#pragma once
// The SwitchingManager family's own dialogs and status windows, for the registration of
// the types' dialogs (SwitchingManagerTypes.h names them).

#include "Protocols/SwitchingManager/SwitchingManagerConnectionConfig.h"
