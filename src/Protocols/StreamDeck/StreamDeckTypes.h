#pragma once
// The StreamDeck family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/StreamDeck/StreamDeckHIDConnection.h"

class TBaseHIDConnectionConfigForm;

using TStreamDeckTypes = std::tuple<
    TTypeRow<200, TStreamDeckHIDConnection, TStreamDeckHIDConnectionConfigData, TBaseHIDConnectionConfigForm>>;
