#pragma once
// The program's icon set: small SVG pictures compiled into the program as Qt
// resources and addressed by name ("add-file", "folder", "json", ...).

#include <QIcon>
#include <QPixmap>

#include <span>
#include <string_view>

// Every name of the set.
std::span<const std::string_view> SvgIconNames();

// The icon of that name (rendered at the usual sizes); a null icon for
// a name that is not in the set. Each name and size is rendered once and the
// pictures are shared until the application object goes. GUI thread only.
QIcon GetSvgIcon(std::string_view iName);
// One picture of the icon at iSize x iSize pixels; null for an unknown name.
QPixmap GetSvgPixmap(std::string_view iName, int iSize);
