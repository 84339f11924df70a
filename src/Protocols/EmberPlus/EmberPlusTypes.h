#pragma once
// The EmberPlus family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"

class TEmberPlusProviderConnectionConfigForm;
class TEmberPlusConsumerConnectionConfigForm;

using TEmberPlusTypes = std::tuple<
    TTypeRow<10, TEmberPlusProviderConnection, TEmberPlusProviderConnectionConfigData, TEmberPlusProviderConnectionConfigForm>,
    TTypeRow<50, TEmberPlusConsumerConnection, TEmberPlusConsumerConnectionConfigData, TEmberPlusConsumerConnectionConfigForm>>;
