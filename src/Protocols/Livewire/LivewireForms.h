#pragma once
// The Livewire family's own dialogs and status windows, for the registration of
// the types' dialogs (LivewireTypes.h names them).

#include "Protocols/Livewire/LWRPConnectionConfig.h"
