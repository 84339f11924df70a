#pragma once
// The Keyboard family's own dialogs and status windows, for the registration of
// the types' dialogs (KeyboardTypes.h names them).

#include "Protocols/Keyboard/KeyboardConnectionConfig.h"
