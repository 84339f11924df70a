#pragma once
// The RESTAPI family's own dialogs and status windows, for the registration of
// the types' dialogs (RESTAPITypes.h names them).

#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"
