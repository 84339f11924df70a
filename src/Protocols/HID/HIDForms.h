#pragma once
// The HID family's own dialogs and status windows, for the registration of
// the types' dialogs (HIDTypes.h names them).

#include "Protocols/HID/IOWarriorConnectionConfig.h"
