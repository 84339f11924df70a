#pragma once
// The SMTP family's own dialogs and status windows, for the registration of
// the types' dialogs (SMTPTypes.h names them).

#include "Protocols/SMTP/SMTPConnectionConfig.h"
