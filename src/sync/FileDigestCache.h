#pragma once

// The content digests the scanner computed, remembered per Space for the
// life of the process, so that a rescan of an unchanged tree reads no file.
// A digest is keyed by the file's lstat identity (device, inode, size,
// modification and change times in nanoseconds): a disk record whose
// identity is unchanged takes its digest from here instead of hashing the
// file. Any write changes the change time, so a same-size edit within the
// same second is never served an old digest.
//
// One entry per file (device and inode); a changed identity replaces it.
// Called from the scan-queue threads and the archiver's; one mutex guards
// the table. Process-wide, created on first use.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QPair>

#include "sync/FileRecord.h"

class CFileDigestCache
{
    Q_DISABLE_COPY(CFileDigestCache)

public:
    static CFileDigestCache *instance();

    CFileDigestCache() = default;
    ~CFileDigestCache() = default;

    // True and the digest when the Space remembers one for this identity.
    bool lookup(quint32 spaceID, const CFileRecordStat &stat, QByteArray &digest) const;
    // Whether the Space remembers exactly this digest for this identity.
    bool matches(quint32 spaceID, const CFileRecordStat &stat, const char *digest, int length) const;
    // Digests longer than an MD5 are not remembered (they are computed again).
    void store(quint32 spaceID, const CFileRecordStat &stat, const QByteArray &digest);
    // Forgets the digests of one Space (all Spaces for 0).
    void clear(quint32 spaceID);
    int count(quint32 spaceID) const;

private:
    // 100,000 files of a Space make as many entries: the rest of the
    // identity and the digest, inline.
    static constexpr int MaxDigest = 16;
    struct Entry
    {
        qint64 size = -1;
        qint64 modifyNs = 0;
        qint64 changeNs = 0;
        char digest[MaxDigest] = {};
        int length = 0;

        bool sameIdentity(const CFileRecordStat &stat) const
        {
            return size == stat.size && modifyNs == stat.modifyNs && changeNs == stat.changeNs;
        }
    };
    using FileKey = QPair<quint64, quint64>; // device, inode

    // Guarded by m_Mutex:
    mutable QMutex m_Mutex;
    QHash<quint32, QHash<FileKey, Entry>> m_Spaces;
};
