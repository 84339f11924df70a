#pragma once
// The SMTP family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/SMTP/SMTPConnection.h"

class TSMTPConnectionConfigForm;

using TSMTPTypes = std::tuple<
    TTypeRow<130, TSMTPConnection, TSMTPConnectionConfigData, TSMTPConnectionConfigForm>>;
