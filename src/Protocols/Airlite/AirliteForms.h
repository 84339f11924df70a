#pragma once
// The Airlite family's own dialogs and status windows, for the registration of
// the types' dialogs (AirliteTypes.h names them).

#include "Protocols/Airlite/AirliteConnectionConfig.h"
