/*
 * Maps parameter names such as "channel/12/label" to DHD REST actions, and resolves picture file
 * names. NumberedParameter pulls the number out of "prefix N suffix"; Get builds the action query.
 * DHDRESTRequestFor tries each name form in turn and returns nothing when none matches.
 * DHDRESTPicturePath and DHDRESTPictureContentType give the file and the content type for an
 * upload.
 */
#include "Protocols/DHD/DHDRESTProtocol.h"

#include "Classes/Net/HTTPServer.h"
#include "Classes/Text/PercentEncoding.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace {

// The number N of iParameter = iPrefix + N + iSuffix when it lies in 1..iMax.
std::optional<int> NumberedParameter(std::string_view iParameter, std::string_view iPrefix, std::string_view iSuffix,
                                     int iMax)
{
  // The length check demands at least one character between prefix and suffix. So "channel//label"
  // fails, and so does "globallabel/" with its empty suffix.
  if (!iParameter.starts_with(iPrefix) || !iParameter.ends_with(iSuffix) ||
      iParameter.size() <= iPrefix.size() + iSuffix.size())
    return std::nullopt;
  const std::string_view digits = iParameter.substr(iPrefix.size(), iParameter.size() - iPrefix.size() - iSuffix.size());
  // Only ASCII digits pass, so "+5" and " 5" are refused. Leading zeros are accepted:
  // "channel/007/label" gives 7.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars reports an error for digit strings too large for int, e.g. "99999999999". Zero and
  // numbers above iMax are refused as well.
  if (error != std::errc() || number < 1 || number > iMax) return std::nullopt;
  return number;
}

// Only the token and the value are URL-encoded; the action and the field name go in as given.
// PictureNumber 0 marks the request as a GET.
TDHDRESTRequest Get(std::string_view iAction, std::string_view iToken, int iObjectID, std::string_view iName,
                    const std::string& iValue)
{
  return {fmt::sprintf("/action/%s?Token=%s&ObjectID=%d&%s=%s", std::string(iAction), URLEncode(iToken), iObjectID,
                       std::string(iName), URLEncode(iValue)),
          0, ""};
}

}  // namespace

std::optional<TDHDRESTRequest> DHDRESTRequestFor(std::string_view iParameter, const TParameterValue& iValue,
                                                 std::string_view iToken)
{
  const auto integer = [&] { return std::to_string(iValue.ToInteger()); };
  // The suffix tells the two channel forms apart: "channel/3/snapshot" fails the "/label" test and
  // matches the next one.
  if (const auto n = NumberedParameter(iParameter, "channel/", "/label", cDHDRESTChannelCount))
    return Get("setchannellabel", iToken, *n, "Name", iValue.ToString());
  if (const auto n = NumberedParameter(iParameter, "channel/", "/snapshot", cDHDRESTChannelCount))
    return Get("loadch", iToken, *n, "SnapshotID", integer());
  if (const auto n = NumberedParameter(iParameter, "mixer/", "/snapshot", cDHDRESTMixerCount))
    return Get("loadmx", iToken, *n - 1, "SnapshotID", integer());
  if (const auto n = NumberedParameter(iParameter, "globallabel/", "", cDHDRESTGlobalLabelCount))
    return Get("setgloballabel", iToken, *n, "Name", iValue.ToString());
  // For a picture the value is the file name. No query is built here, because the connection sends
  // the token and the number as form fields.
  if (const auto n = NumberedParameter(iParameter, "picture/", "", cDHDRESTPictureCount))
    return TDHDRESTRequest{"/action/updatepic", *n, iValue.ToString()};
  return std::nullopt;
}

std::string DHDRESTPicturePath(std::string_view iName, std::string_view iFolder)
{
  const std::filesystem::path name(iName);
  if (name.empty()) throw std::runtime_error("No picture file name");
  // Values come from rules and peers: they pick a picture, never any file.
  if (name.is_absolute() || name.has_root_name() || name.has_root_directory())
    throw std::runtime_error(fmt::sprintf("Picture file name must be relative to the picture folder: %s", std::string(iName)));
  // Each path element is checked, so "a/../b" is refused even though it would end inside the
  // folder.
  for (const std::filesystem::path& step : name)
    if (step == "..")
      throw std::runtime_error(fmt::sprintf("Picture file name must stay inside the picture folder: %s", std::string(iName)));
  // With an empty folder the name stays relative and is resolved against the process's current
  // directory.
  return iFolder.empty() ? name.string() : (std::filesystem::path(iFolder) / name).string();
}

std::string DHDRESTPictureContentType(std::string_view iName)
{
  const std::string_view type = MimeTypeForFile(iName);
  // Only "image/x-png" is rewritten; any other type from MimeTypeForFile passes through unchanged.
  return type == "image/x-png" ? "image/png" : std::string(type);
}
