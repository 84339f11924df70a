#include "Protocols/EmberPlus/Codec/EmberPlusBase.h"

#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"

#include <chrono>

int64_t MillisecondClock()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

TEmberPlusBase::TEmberPlusBase(TMillisecondClock iClock)
  : fTree(std::make_unique<TGlowTree>()), fClock(iClock ? std::move(iClock) : TMillisecondClock(MillisecondClock))
{
}

TEmberPlusBase::~TEmberPlusBase() = default;

TGlowTree& TEmberPlusBase::LockTree()
{
  Lock();
  return *fTree;
}

std::exception_ptr TEmberPlusBase::ReadAllBytes(emberplus::GlowReader& iReader, std::span<const uint8_t> iBytes)
{
  std::exception_ptr first;
  try {
    iReader.ReadBytes(iBytes);
    return first;
  } catch (...) {
    first = std::current_exception();
  }
  // The reader keeps what follows the failing frame; every call that throws
  // has consumed at least that frame, so this ends.
  for (;;) {
    try {
      iReader.ReadBytes({});
      return first;
    } catch (...) {
    }
  }
}
