#pragma once
// The HTTPClient family's own dialogs and status windows, for the registration of
// the types' dialogs (HTTPClientTypes.h names them).

#include "Protocols/HTTPClient/HTTPClientConnectionConfig.h"
