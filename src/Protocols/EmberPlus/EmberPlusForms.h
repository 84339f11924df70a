#pragma once
// The EmberPlus family's own dialogs and status windows, for the registration of
// the types' dialogs (EmberPlusTypes.h names them).

#include "Protocols/EmberPlus/EmberPlusConsumerConnectionConfig.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnectionConfig.h"
