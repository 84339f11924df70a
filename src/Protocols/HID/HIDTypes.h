#pragma once
// The HID family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/HID/IOWarriorConnection.h"
#include "Protocols/HID/K8055Connection.h"

class TIOWarriorConnectionConfigForm;

using THIDTypes = std::tuple<
    TTypeRow<180, TK8055Connection, TK8055ConnectionConfigData>,
    TTypeRow<190, TIOWarriorConnection, TIOWarriorConnectionConfigData, TIOWarriorConnectionConfigForm>>;
