/*
 * Sets up encrypted areas with a fixed local key and writes test contents into the offline
 * archive. initEncryptedAreas() comes first, because storeOffline() refuses a path outside an
 * encrypted area.
 */
#include "support/OfflineArchiveTestUtil.h"

#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/LoginTestUtil.h"
#include "sync/OfflineArchiveManager.h"

namespace OfflineArchiveTestUtil {

bool initEncryptedAreas(const QString &root)
{
    CSwitchBoard::instance();
    if (LoginTestUtil::initSettingsIn(root).isEmpty())
        return false;
    CSuperPIN::instance()->resetForTesting();
    // The key bytes are constant, so repeated calls install the same local key.
    CSuperPIN::instance()->installLocalKeyForTesting(
        CKeyAES::fromByteArray(QByteArray(32, 'p')), CKeyAES::fromByteArray(QByteArray(16, 's')));
    return true;
}

bool storeOffline(quint32 versionID, const QString &fileName, const QByteArray &content, bool announce)
{
    CDBVersion version = CDBVersion::getEntryByID(versionID);
    const CPath path = COfflineArchiveManager::instance()->getOfflineArchiveFile(
        version.getSpaceID(), version.getGlobalID(), fileName, true);
    if (path.isEmpty() || !CEncryptedFile::isInEncryptedArea(path))
        return false;
    CEncryptedFile out(path);
    // Closing is checked as well as writing, so a failure that shows only at close also leaves the
    // version unflagged.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size()
        || !out.closeChecked())
        return false;
    version.setFlag(CDBVersionFlag::OfflineArchived, true);
    if (!version.commitDB(CDBVersion::CommitAuto))
        return false;
    // Announced only after the commit, so a listener that reads the database finds the flag.
    if (announce)
        emit CSwitchBoard::instance()->versionOfflineArchivedChanged(version);
    return true;
}

} // namespace OfflineArchiveTestUtil
