#pragma once
// The TelosVX family's own dialogs and status windows, for the registration of
// the types' dialogs (TelosVXTypes.h names them).

#include "Protocols/TelosVX/VXLWCPConnectionConfig.h"
