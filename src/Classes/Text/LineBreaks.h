#pragma once
// Line breaks of multi-line texts kept in one-line settings.

#include <string>
#include <string_view>

// Every line feed directly followed by a carriage return (LF CR, in that order)
// becomes the two characters "\n"; UnescapeLineBreaks turns every "\n" pair
// back into LF CR.
std::string EscapeLineBreaks(std::string_view iText);
std::string UnescapeLineBreaks(std::string_view iText);
