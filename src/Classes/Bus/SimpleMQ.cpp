/*
 * Formats GUIDs as braced upper-case hex text and makes random version-4 GUIDs from one
 * process-wide 64-bit engine, which every caller shares under a mutex.
 */
#include "Classes/Bus/SimpleMQ.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

std::string TSimpleMQGuid::ToString() const
{
  // Hi supplies the first three groups (32, 16 and 16 bits) and Lo the last two (16 and 48 bits);
  // for example, Hi = 0x0123456789ABCDEF begins the text as {01234567-89AB-CDEF.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", static_cast<uint32_t>(Hi >> 32),
                     static_cast<uint32_t>((Hi >> 16) & 0xFFFF), static_cast<uint32_t>(Hi & 0xFFFF),
                     static_cast<uint32_t>(Lo >> 48), Lo & 0xFFFFFFFFFFFFull);
}

TSimpleMQGuid TSimpleMQGuid::Create()
{
  static std::mutex lock;
  // The engine is seeded on the first call, from eight random_device draws.
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  TSimpleMQGuid guid;
  {
    std::lock_guard guard(lock);
    guid.Hi = generator();
    guid.Lo = generator();
  }
  guid.Hi = (guid.Hi & ~0xF000ull) | 0x4000ull;                            // version 4
  guid.Lo = (guid.Lo & ~0xC000000000000000ull) | 0x8000000000000000ull;  // RFC 4122 variant
  return guid;
}
