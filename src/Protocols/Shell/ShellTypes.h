#pragma once
// The Shell family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Shell/ShellConnection.h"

class TShellConnectionConfigForm;

using TShellTypes = std::tuple<
    TTypeRow<300, TShellConnection, TShellConnectionConfigData, TShellConnectionConfigForm>>;
