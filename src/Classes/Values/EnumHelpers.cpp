/*
 * Implements EnumSameText by handing both texts to SameText; TEnumSet's set readers use it to
 * compare IDs.
 */
#include "Classes/Values/EnumHelpers.h"

#include "Classes/Text/TextCompare.h"

bool EnumSameText(std::string_view iA, std::string_view iB)
{
  return SameText(iA, iB);
}
