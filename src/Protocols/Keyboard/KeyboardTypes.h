#pragma once
// The Keyboard family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Keyboard/KeyboardConnection.h"

class TKeyboardConnectionConfigForm;

using TKeyboardTypes = std::tuple<
    TTypeRow<290, TKeyboardConnection, TKeyboardConnectionConfigData, TKeyboardConnectionConfigForm>>;
