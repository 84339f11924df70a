/*
 * Compares two enum names as text, delegating entirely to SameText.
 */
#include "Classes/EnumHelpers.h"

#include "Classes/Tools.h"

bool EnumSameText(std::string_view iA, std::string_view iB)
{
  return SameText(iA, iB);
}
