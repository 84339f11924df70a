#include "GUI/Icons.h"

#include "GUI/GuiShared.h"

#include <QCoreApplication>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <array>
#include <map>
#include <utility>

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

// Index of a name in the set; -1 when it is not one.
int IconIndex(std::string_view iName)
{
  for (size_t i = 0; i < cIconNames.size(); ++i)
    if (cIconNames[i] == iName) return static_cast<int>(i);
  return -1;
}

QString ResourcePath(std::string_view iName)
{
  return QStringLiteral(":/icons/") + ToQString(iName) + QStringLiteral(".svg");
}

// Every picture is rendered once per name and size and then shared (Qt's
// pixmaps and icons are implicitly shared): a list of thousands of rows holds
// references to a handful of pictures. The pictures must not outlive the
// application object, so the cache empties itself when the application goes.
class TIconCache {
public:
  static TIconCache& Instance()
  {
    static TIconCache cInstance;
    cInstance.EnsureCleanupRegistered();
    return cInstance;
  }

  QPixmap Pixmap(int iIndex, int iSize)
  {
    const auto key = std::make_pair(iIndex, iSize);
    if (auto found = fPixmaps.find(key); found != fPixmaps.end()) return found->second;
    QPixmap pixmap = Render(iIndex, iSize);
    fPixmaps.emplace(key, pixmap);
    return pixmap;
  }

  QIcon Icon(int iIndex)
  {
    QIcon& icon = fIcons[static_cast<size_t>(iIndex)];
    if (!icon.isNull()) return icon;
    QIcon result;
    for (int size : {16, 24, 32, 48}) {
      QPixmap pixmap = Pixmap(iIndex, size);
      if (pixmap.isNull()) return {};
      result.addPixmap(pixmap);
    }
    icon = result;
    return icon;
  }

private:
  void EnsureCleanupRegistered()
  {
    if (fCleanupRegistered || !QCoreApplication::instance()) return;
    fCleanupRegistered = true;
    qAddPostRoutine([] { Instance().Clear(); });
  }
  void Clear()
  {
    fPixmaps.clear();
    for (QIcon& icon : fIcons) icon = QIcon();
    fCleanupRegistered = false;  // a later application registers again
  }
  static QPixmap Render(int iIndex, int iSize)
  {
    InitIconResources();
    QSvgRenderer renderer(ResourcePath(cIconNames[static_cast<size_t>(iIndex)]));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(iSize, iSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
  }

  std::map<std::pair<int, int>, QPixmap> fPixmaps;
  std::array<QIcon, cIconNames.size()> fIcons;
  bool fCleanupRegistered = false;
};

} // namespace

std::span<const std::string_view> SvgIconNames()
{
  return cIconNames;
}

QPixmap GetSvgPixmap(std::string_view iName, int iSize)
{
  // Only names of the set reach the resource system.
  const int index = IconIndex(iName);
  if (index < 0 || iSize <= 0) return {};
  return TIconCache::Instance().Pixmap(index, iSize);
}

QIcon GetSvgIcon(std::string_view iName)
{
  const int index = IconIndex(iName);
  if (index < 0) return {};
  return TIconCache::Instance().Icon(index);
}
