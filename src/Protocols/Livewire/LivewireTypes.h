#pragma once
// The Livewire family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Livewire/LWRPConnection.h"

class TLWRPConnectionConfigForm;

using TLivewireTypes = std::tuple<
    TTypeRow<160, TLWRPConnection, TLWRPConnectionConfigData, TLWRPConnectionConfigForm>>;
