#pragma once
// The Webhooks family's own dialogs and status windows, for the registration of
// the types' dialogs (WebhooksTypes.h names them).

#include "Protocols/Webhooks/WebhooksConnectionConfig.h"
