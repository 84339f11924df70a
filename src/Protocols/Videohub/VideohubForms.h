#pragma once
// The Videohub family's own dialogs and status windows, for the registration of
// the types' dialogs (VideohubTypes.h names them).

#include "Protocols/Videohub/VideohubConnectionConfig.h"
