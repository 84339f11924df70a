#pragma once
// The Shell family's own dialogs and status windows, for the registration of
// the types' dialogs (ShellTypes.h names them).

#include "Protocols/Shell/ShellConnectionConfig.h"
