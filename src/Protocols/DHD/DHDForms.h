#pragma once
// The DHD family's own dialogs and status windows, for the registration of
// the types' dialogs (DHDTypes.h names them).

#include "Protocols/DHD/DHDControlAPIConnectionConfig.h"
#include "Protocols/DHD/DHDECPConnectionConfig.h"
#include "Protocols/DHD/DHDECPConnectionStatus.h"
#include "Protocols/DHD/DHDRESTConnectionConfig.h"
