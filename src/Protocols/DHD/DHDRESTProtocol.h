#pragma once
// The HTTP actions of a DHD console's REST interface: which request a write
// stands for (pure, no network), and where a picture file to upload is found.

#include "Classes/Parameters/ParameterInfo.h"

#include <optional>
#include <string>
#include <string_view>

inline constexpr int cDHDRESTChannelCount = 250;
inline constexpr int cDHDRESTGlobalLabelCount = 500;
inline constexpr int cDHDRESTMixerCount = 4;
inline constexpr int cDHDRESTPictureCount = 70;

struct TDHDRESTRequest {
  // A GET of Target ("/action/...?Token=...&..."), or for a picture
  // (PictureNumber > 0) a multipart POST to Target with the file PictureName.
  std::string Target;
  int PictureNumber = 0;
  std::string PictureName;
};

// The request for a write of iValue to iParameter; nothing for a parameter
// the type does not have (or a number outside its range). Query values and
// the token are URL-encoded.
std::optional<TDHDRESTRequest> DHDRESTRequestFor(std::string_view iParameter, const TParameterValue& iValue,
                                                 std::string_view iToken);

// The path of the picture iName: relative to iFolder (the current folder when
// empty) and never outside it. std::runtime_error for an empty or absolute
// name and for a name with a ".." step.
std::string DHDRESTPicturePath(std::string_view iName, std::string_view iFolder);

// The content type a picture is uploaded with (from its extension).
std::string DHDRESTPictureContentType(std::string_view iName);
