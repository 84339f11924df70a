#include "GUI/Icons.h"

#include "GUI/GuiShared.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <array>

// Resources of a static library must be registered by hand.
static void InitIconResources()
{
  static const bool cDone = [] {
    Q_INIT_RESOURCE(Icons);
    return true;
  }();
  (void)cDone;
}

namespace {

constexpr std::array<std::string_view, 29> cIconNames = {
    "add-file", "add-folder", "debug", "delete-file", "direction", "down", "edit", "edit-file",
    "error", "file", "folder", "gears", "info", "json", "left-green", "list", "minus", "play",
    "plus", "reset", "right-red", "rounded-square-gray", "rounded-square-green",
    "rounded-square-orange", "rounded-square-red", "stop", "up", "warning", "wired-network"};

bool IsIconName(std::string_view iName)
{
  for (std::string_view name : cIconNames)
    if (name == iName) return true;
  return false;
}

QString ResourcePath(std::string_view iName)
{
  return QStringLiteral(":/icons/") + ToQString(iName) + QStringLiteral(".svg");
}

} // namespace

std::span<const std::string_view> SvgIconNames()
{
  return cIconNames;
}

QPixmap GetSvgPixmap(std::string_view iName, int iSize)
{
  // Only names of the set reach the resource system.
  if (!IsIconName(iName) || iSize <= 0) return {};
  InitIconResources();
  QSvgRenderer renderer(ResourcePath(iName));
  if (!renderer.isValid()) return {};
  QPixmap pixmap(iSize, iSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  return pixmap;
}

QIcon GetSvgIcon(std::string_view iName)
{
  // No process-wide cache: pixmaps must not outlive the application object.
  QIcon icon;
  for (int size : {16, 24, 32, 48}) {
    QPixmap pixmap = GetSvgPixmap(iName, size);
    if (pixmap.isNull()) return {};
    icon.addPixmap(pixmap);
  }
  return icon;
}
