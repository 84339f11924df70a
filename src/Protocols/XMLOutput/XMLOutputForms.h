#pragma once
// The XMLOutput family's own dialogs and status windows, for the registration of
// the types' dialogs (XMLOutputTypes.h names them).

#include "Protocols/XMLOutput/XMLOutputConnectionConfig.h"
