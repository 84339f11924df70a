/*
 * Turns LF CR pairs into the two characters "\n" and back, so multi-line text fits a one-line
 * setting.
 */
#include "Classes/Text/LineBreaks.h"

std::string EscapeLineBreaks(std::string_view iText)
{
  std::string result;
  result.reserve(iText.size());
  for (size_t i = 0; i < iText.size(); ++i) {
    // Only LF followed by CR is escaped; a lone LF and a CR LF pair pass through unchanged.
    if (iText[i] == '\n' && i + 1 < iText.size() && iText[i + 1] == '\r') {
      result += "\\n";
      ++i;
    } else
      result += iText[i];
  }
  return result;
}

std::string UnescapeLineBreaks(std::string_view iText)
{
  std::string result;
  result.reserve(iText.size());
  for (size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] == '\\' && i + 1 < iText.size() && iText[i + 1] == 'n') {
      result += "\n\r";
      ++i;
    } else
      result += iText[i];
  }
  return result;
}
