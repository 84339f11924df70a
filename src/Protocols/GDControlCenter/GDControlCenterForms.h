#pragma once
// The GDControlCenter family's own dialogs and status windows, for the registration of
// the types' dialogs (GDControlCenterTypes.h names them).

#include "Protocols/GDControlCenter/GDControlCenterConnectionConfig.h"
