#pragma once
// The Webhooks family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/Webhooks/WebhooksConnection.h"

class TWebhooksConnectionConfigForm;

using TWebhooksTypes = std::tuple<
    TTypeRow<230, TWebhooksConnection, TWebhooksConnectionConfigData, TWebhooksConnectionConfigForm>>;
