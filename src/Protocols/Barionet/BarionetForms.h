#pragma once
// The Barionet family's own dialogs and status windows, for the registration of
// the types' dialogs (BarionetTypes.h names them).

#include "Protocols/Barionet/BarionetConnectionConfig.h"
