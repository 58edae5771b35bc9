// The JSON functions of the desktop: the overlay state of an entry and the
// hover texts for the file manager's shell extension, and opening or
// revealing a Space path with the desktop's own tools. The last two act on
// this machine, so the table lets only local POST requests reach them, and
// every path they hand to the desktop is checked to lie inside its Space.
// Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "api/SpaceLocalPath.h"
#include "app/FileBrowser.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "fs/FSFilter.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"

namespace {

QString desktopTr(const char *text, const char *disambiguation = nullptr)
{
    return QCoreApplication::translate("CJsonApi", text, disambiguation);
}

// What the shell extension shows for an entry the agent leaves alone.
QVariantMap desktopNeutralOverlay()
{
    using namespace FileViewKeys;
    QVariantMap map;
    map.insert(SpaceId, 0);
    map.insert(FileId, 0);
    map.insert(IsDir, false);
    map.insert(Name, QString());
    map.insert(Path, QString());
    map.insert(Overlay, 0);
    return map;
}

} // namespace

QVariant CJsonApi::getFileOverlay()
{
    return withFileKey(
        [](CSpacePathKey key) -> QVariant {
            // Temporary and lock files never reach the item cache.
            CFSFilter *filter = CFSFilter::instance();
            if (filter && filter->isFiltered(key.getPath()))
                return desktopNeutralOverlay();
            CGuiItemCache *cache = CGuiItemCache::instance();
            return getFileOverlayFromFile(cache ? cache->getFile(key) : CDBFile());
        },
        true);
}

QVariant CJsonApi::getOverlayHoverText()
{
    QVariantMap texts;
    texts.insert(QStringLiteral("unsynced"), desktopTr("Syncing File(s)"));
    texts.insert(QStringLiteral("warning"), desktopTr("User Action Required"));
    texts.insert(QStringLiteral("synced"), desktopTr("All Synced"));
    texts.insert(QStringLiteral("published"), desktopTr("File is Published"));
    texts.insert(QStringLiteral("locked"), desktopTr("File is Locked"));
    texts.insert(QStringLiteral("old"), desktopTr("File is Not Current Version"));
    return texts;
}

QVariant CJsonApi::openLocalFile()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const unsigned int fileId = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    if (spaceId == 0)
        return jsonError(AE_MissingParameter, desktopTr("Missing Space id", "SPACEFOLDER"));
    if (fileId == 0)
        return jsonError(AE_MissingParameter, desktopTr("Missing file id"));
    return getSpaceNoLockByID(spaceId, [this, spaceId, fileId](const QSharedPointer<CSpace> &space) {
        return getFileByID(fileId, [this, spaceId, &space](const CDBFile &file) -> QVariant {
            // The record must belong to the Space whose root it is joined to,
            // and its path and name must not lead out of that root.
            CPath local;
            CPath relative(file.getPath());
            relative.append(CPath(file.getName()));
            if (file.getSpaceID() != spaceId || !spaceLocalPath(space->getSpaceRoot(), relative, &local)) {
                KM_WARNING << "Refused to open a file outside its Space. Space:" << spaceId
                           << "File:" << file.getID();
                return jsonError(AE_InvalidFileKey, desktopTr("File not found"));
            }
            CFileBrowser browser;
            const bool opened = browser.openFile(local, false);
            if (opened) {
                CGuiItemCache *cache = CGuiItemCache::instance();
                const CDBVersion version
                    = cache ? cache->getVersion(file.getCurrentVersionIDInFS(), true) : CDBVersion();
                if (version.isValid(true))
                    markFileRead(version);
            }
            return boolToVariant(opened);
        });
    });
}

QVariant CJsonApi::showInFileSystem()
{
    const unsigned int spaceId = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const COptional<QString> path = getStringParameter(QStringLiteral("path"));
    if (spaceId == 0)
        return jsonError(AE_MissingParameter, desktopTr("Missing Space id", "SPACEFOLDER"));
    if (!path.isSet())
        return jsonError(AE_MissingParameter, desktopTr("Missing path"));
    const QString text = path.valueOr(QString());
    return getSpaceNoLockByID(spaceId, [this, spaceId, text](const QSharedPointer<CSpace> &space) -> QVariant {
        CPath local;
        if (!spaceLocalPath(space->getSpaceRoot(), CPath(text), &local)) {
            KM_WARNING << "Refused to show a path outside its Space. Space:" << spaceId;
            return jsonError(AE_InvalidParameter, desktopTr("Invalid Parameter: '%1'").arg(QStringLiteral("path")));
        }
        CFileBrowser browser;
        return boolToVariant(browser.revealInFileSystem(local));
    });
}
