#pragma once
// The WheatNet family's own dialogs and status windows, for the registration of
// the types' dialogs (WheatNetTypes.h names them).

#include "Protocols/WheatNet/BladeACIConnectionConfig.h"
