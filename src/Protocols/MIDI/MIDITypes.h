#pragma once
// The MIDI family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/MIDI/MidiConnection.h"

class TMidiInputConnectionConfigForm;
class TMidiOutputConnectionConfigForm;

using TMIDITypes = std::tuple<
    TTypeRow<70, TMidiInputConnection, TMidiInputConnectionConfigData, TMidiInputConnectionConfigForm>,
    TTypeRow<80, TMidiOutputConnection, TMidiOutputConnectionConfigData, TMidiOutputConnectionConfigForm>>;
