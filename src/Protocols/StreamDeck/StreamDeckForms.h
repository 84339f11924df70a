#pragma once
// The StreamDeck family's own dialogs and status windows, for the registration of
// the types' dialogs (StreamDeckTypes.h names them).

#include "Protocols/HID/BaseHIDConnectionConfig.h"
