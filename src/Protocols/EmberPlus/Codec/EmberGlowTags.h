// Application tag numbers of the Glow DTD.
#pragma once

#include <cstdint>

namespace emberplus::glow {

// Each value is an application-class BER tag number. The numbers skip values, so a new tag must
// take its number from the Glow DTD and not simply the next free one.
constexpr uint32_t kRoot = 0;
constexpr uint32_t kParameter = 1;
constexpr uint32_t kCommand = 2;
constexpr uint32_t kNode = 3;
constexpr uint32_t kElementCollection = 4;
constexpr uint32_t kStreamCollection = 6;
// Qualified forms address an element by its full path rather than by one number under a parent.
constexpr uint32_t kQualifiedParameter = 9;
constexpr uint32_t kQualifiedNode = 10;
constexpr uint32_t kRootElementCollection = 11;
constexpr uint32_t kMatrix = 13;
constexpr uint32_t kConnection = 16;
constexpr uint32_t kQualifiedMatrix = 17;
constexpr uint32_t kFunction = 19;
constexpr uint32_t kQualifiedFunction = 20;
constexpr uint32_t kInvocationResult = 23;
constexpr uint32_t kTemplate = 24;
constexpr uint32_t kQualifiedTemplate = 25;

}  // namespace emberplus::glow
