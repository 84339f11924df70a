#pragma once
// The VirtualCore family's own dialogs and status windows, for the registration of
// the types' dialogs (VirtualCoreTypes.h names them).

#include "Protocols/VirtualCore/VirtualCoreConnectionConfig.h"
#include "Protocols/VirtualCore/VirtualCoreConnectionStatus.h"
