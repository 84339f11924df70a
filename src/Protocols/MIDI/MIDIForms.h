#pragma once
// The MIDI family's own dialogs and status windows, for the registration of
// the types' dialogs (MIDITypes.h names them).

#include "Protocols/MIDI/MidiConnectionConfig.h"
