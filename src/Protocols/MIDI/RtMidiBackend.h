#pragma once
// The MIDI system of the program: the ALSA sequencer through RtMidi. Input
// ports pass every short message on, MIDI clock and active sensing included
// (SysEx input is not taken). Without a sequencer (no sound support on the
// machine) listing and opening raise EMidiError with RtMidi's reason.

#include "Protocols/MIDI/MidiBackend.h"

class TRtMidiSystem final : public IMidiSystem {
public:
  std::vector<std::string> InputPortNames() override;
  std::vector<std::string> OutputPortNames() override;
  std::unique_ptr<IMidiInputPort> OpenInput(unsigned iIndex, TMidiMessageHandler iHandler) override;
  std::unique_ptr<IMidiOutputPort> OpenOutput(unsigned iIndex, TMidiSysExDoneHandler iDone) override;
};

// An ALSA port name without its trailing client:port address
// ("Synth:Synth MIDI 1 24:0" -> "Synth:Synth MIDI 1").
std::string StableMidiPortName(const std::string& iName);
