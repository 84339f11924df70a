#pragma once
// The Prodys family's own dialogs and status windows, for the registration of
// the types' dialogs (ProdysTypes.h names them).

#include "Protocols/Prodys/IkusNetConnectionConfig.h"
