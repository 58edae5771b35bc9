#pragma once

// Helpers for tests that read versions from the offline archive and the
// other encrypted folders (the files endpoint, folder zips): settings read as
// at start, so that the encrypted areas are known, with a local key, and
// contents put into the offline archive as the offline-available task would.

#include <QByteArray>
#include <QString>

namespace OfflineArchiveTestUtil {

// Settings and home in `root` (LoginTestUtil::initSettingsIn) and a local key
// installed; false when the settings could not be made.
bool initEncryptedAreas(const QString &root);

// Writes the content as the version's copy in the offline archive (through
// the encrypted file), flags the version OfflineArchived and, with announce,
// emits the hub's versionOfflineArchivedChanged for it.
bool storeOffline(quint32 versionID, const QString &fileName, const QByteArray &content, bool announce = false);

} // namespace OfflineArchiveTestUtil
