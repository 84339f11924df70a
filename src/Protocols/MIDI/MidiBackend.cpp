/*
 * Keeps the process-wide MIDI system in one slot guarded by gSystemLock. The slot is filled with
 * the RtMidi system on first request, and a scoped object can swap another system in and put the
 * previous one back. The file also gives the default SysEx time allowance and maps a configured
 * index and name onto a current port list.
 */
#include "Protocols/MIDI/MidiBackend.h"

#include "Protocols/MIDI/RtMidiBackend.h"

#include <mutex>
#include <utility>

// For example, 100 bytes give 1000 + 200000 / 3125 = 1064 ms, and 3125 bytes give 1000 + 2000 =
// 3000 ms.
std::chrono::milliseconds IMidiSystem::SysExTimeout(size_t iSize) const
{
  // A MIDI cable carries 3125 bytes a second; allow twice that and a second
  // for the driver.
  return std::chrono::milliseconds(1000 + static_cast<int64_t>(iSize) * 2 * 1000 / 3125);
}

namespace {

std::mutex gSystemLock;

std::shared_ptr<IMidiSystem>& CurrentSystemSlot()
{
  static std::shared_ptr<IMidiSystem> system;
  return system;
}

}  // namespace

std::shared_ptr<IMidiSystem> CurrentMidiSystem()
{
  std::lock_guard lock(gSystemLock);
  std::shared_ptr<IMidiSystem>& slot = CurrentSystemSlot();
  // A slot left empty by a scoped system that restored nothing gets a fresh RtMidi system here.
  if (!slot) slot = std::make_shared<TRtMidiSystem>();
  return slot;
}

TScopedMidiSystem::TScopedMidiSystem(std::shared_ptr<IMidiSystem> iSystem)
{
  std::lock_guard lock(gSystemLock);
  // Each destructor restores the system it replaced, so nested scoped systems must end in reverse
  // order or a replaced system comes back.
  fPrevious = std::exchange(CurrentSystemSlot(), std::move(iSystem));
}

TScopedMidiSystem::~TScopedMidiSystem()
{
  std::lock_guard lock(gSystemLock);
  CurrentSystemSlot() = std::move(fPrevious);
}

std::optional<unsigned> ResolveMidiPort(const std::vector<std::string>& iNames, int32_t iIndex,
                                        const std::string& iName)
{
  const bool indexValid = iIndex >= 0 && static_cast<size_t>(iIndex) < iNames.size();
  if (iName.empty()) {
    if (indexValid) return static_cast<unsigned>(iIndex);
    return std::nullopt;
  }
  // Checking the configured position first makes duplicate names resolve to it: for names {"A",
  // "A"}, index 1 and name "A", the result is 1, not 0.
  if (indexValid && iNames[static_cast<size_t>(iIndex)] == iName) return static_cast<unsigned>(iIndex);
  for (size_t i = 0; i < iNames.size(); ++i)
    if (iNames[i] == iName) return static_cast<unsigned>(i);
  return std::nullopt;
}
