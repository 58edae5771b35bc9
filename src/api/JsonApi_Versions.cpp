// The JSON functions on the versions of a file: read one version or the
// list, delete a version, make a version current and end a version conflict.
// The readers answer from the item cache at once; the changing functions
// look the version up and hand it to their steps (JsonApi_VersionSteps.cpp),
// which generate the event and wait for its group. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>

#include "api/FileView.h"
#include "api/VersionView.h"
#include "core/GuiItemCache.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "misc/Cont.h"

QVariant CJsonApi::getVersion()
{
    // A failed lookup answers its error here and now; nothing waits for a
    // value that would never come.
    return getVersionByVersionId([this](const CDBVersion &version) {
        // The step delivers at once: its value is taken in this call stack.
        QVariant view;
        getVersionStep(version).runCont1([&view](QVariant value) { view = std::move(value); });
        return view;
    });
}

QVariant CJsonApi::getVersions()
{
    const unsigned int fileID = getParameter<unsigned int>(QStringLiteral("fileId")).valueOr(0);
    CGuiItemCache *cache = CGuiItemCache::instance();
    const QList<CDBVersion> versions
        = cache ? cache->getVersions(fileID, CDBVersionFlag::AllVersions, nullptr) : QList<CDBVersion>();
    // Every file has a version: none means no such file.
    if (versions.isEmpty())
        return jsonError(AE_MissingParameter,
            QCoreApplication::translate("CJsonApi", "Unknown fileId=%1").arg(fileID));
    return mapToVariant<CDBVersion>(
        [](const CDBVersion &version) { return QVariant(versionToVariant(version)); }, versions);
}

Cont<QVariant> CJsonApi::deleteVersion()
{
    return getVersionByVersionId() >>= [this](CDBVersion version) { return deleteVersionStep(version); };
}

Cont<QVariant> CJsonApi::setCurrentVersion()
{
    return getVersionByVersionId() >>= [this](CDBVersion version) { return setCurrentVersionImpl(false, version); };
}

Cont<QVariant> CJsonApi::resolveVersionConflict()
{
    return getVersionByVersionId() >>= [this](CDBVersion version) { return setCurrentVersionImpl(true, version); };
}
