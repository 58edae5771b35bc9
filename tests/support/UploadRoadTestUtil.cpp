/*
 * Puts a plain file at the path of a Space's transfer-out folder and later swaps the folder back
 * in, with both directions taking the path from transferOutFolder().
 */
#include "support/UploadRoadTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/Space.h"
#include "misc/Path.h"

namespace UploadRoadTest {

QString transferOutFolder(const CSpace &space)
{
    return QFileInfo(space.getTransferOutPath(QStringLiteral("probe")).absolutePathAndName()).absolutePath();
}

bool blockTransferOutFolder(const CSpace &space)
{
    const QString folder = transferOutFolder(space);
    // Opening a file for writing fails where a directory stands, so the folder goes first,
    // contents included.
    if (QFileInfo(folder).isDir() && !QDir(folder).removeRecursively())
        return false;
    QFile file(folder);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("blocked");
    file.close();
    return QFileInfo(folder).isFile();
}

bool unblockTransferOutFolder(const CSpace &space)
{
    const QString folder = transferOutFolder(space);
    if (QFileInfo(folder).isFile() && !QFile::remove(folder))
        return false;
    return QDir().mkpath(folder);
}

} // namespace UploadRoadTest
