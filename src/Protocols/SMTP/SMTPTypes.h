#pragma once
// The SMTP family's connection types, with their places in the type picker
// (see Classes/TypeRows.h).

#include "Classes/TypeRows.h"
#include "Protocols/SMTP/SMTPConnection.h"

class TSMTPConnectionConfigForm;

using TSMTPTypes = std::tuple<
    TTypeRow<130, TSMTPConnection, TSMTPConnectionConfigData, TSMTPConnectionConfigForm>>;
