#pragma once

// The one description of a file or directory that local change detection
// compares: built from an entry on disk (the scanner's disk listing), from a
// file row with one of its version rows (the database listing, the archiver)
// or from loose fields. It answers the questions the sync engine asks about
// two records and builds the four file-change events the scanner stores.
//
// An implicitly shared value. The date-time forms of the times and a
// computed fingerprint are written into the shared data without detaching,
// so every copy sees them once one copy computed them; a record and its
// copies therefore belong to one thread (the scanner's, the archiver's ...).
//
// Worked example, a disk entry below the Space root /home/u/Docs:
//   /home/u/Docs/a/b/x.txt   ->   path "/a/b/", name "x.txt", root /home/u/Docs

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QList>
#include <QPair>
#include <QSharedData>
#include <QString>

#include "fs/FSInfo.h"
#include "misc/Path.h"
#include "misc/WindowsFileTime.h"

class CDBFile;
class CDBVersion;
class CEvent;
class CFileInfo;
class CFSVolumeInfo;
class QDebug;

// What one lstat of a disk entry tells: kind, size, times and identity. The
// device, inode, size and both times in nanoseconds are the identity under
// which a file's digest is remembered: every write changes the change time,
// so content that changed never matches a remembered identity.
struct CFileRecordStat
{
    bool isDirectory = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifyNs = 0;
    qint64 changeNs = 0;
    // The permission bits of st_mode.
    quint32 mode = 0;

    bool sameIdentity(const CFileRecordStat &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifyNs == o.modifyNs
            && changeNs == o.changeNs;
    }
};

class CFileRecordData : public QSharedData
{
public:
    bool m_IsDirectory = false;
    QString m_Path;
    QString m_Name;
    double m_CreateTime = 0;
    double m_ModifyTime = 0;
    // Filled on first request (see the class comment).
    mutable QDateTime m_CreateTimeCache;
    mutable QDateTime m_ModifyTimeCache;
    qint64 m_FSID = -1;
    qint64 m_Size = -1;
    // MD5 of the plain content; filled on demand for a disk record.
    mutable QByteArray m_Fingerprint;
    CFSInfo::Attributes m_Attributes;
    QFileDevice::Permissions m_Permissions;
    CPath m_Root;
    bool m_FingerprintFixed = true;
    quint32 m_DriveType = 0;
    quint32 m_FsType = 0;
    // A record made from an lstat: its identity, and the Space whose
    // remembered digests it may use (0: none).
    CFileRecordStat m_Stat;
    bool m_HasStat = false;
    quint32 m_DigestSpaceID = 0;
};

class CFileRecord
{
public:
    // The empty record: FSID -1, size -1, fingerprint fixed.
    CFileRecord();
    CFileRecord(bool isDirectory, const QString &path, const QString &name, double createTime,
        double modifyTime, qint64 fsID, qint64 size, QFlags<CFSInfo::Attribute> attributes,
        QFlags<QFileDevice::Permission> permissions, const QByteArray &fingerprint,
        const CFSVolumeInfo *volume);
    // A disk entry; path and name as QFileInfo gives them.
    CFileRecord(CFileInfo &info, const CFSVolumeInfo *volume);
    // A disk entry below root; path and name in database form relative to it.
    CFileRecord(CFileInfo &info, const CPath &root, const CFSVolumeInfo *volume);

    // A disk entry from its lstat; path and name in database form relative
    // to root. With a digestSpaceID the digest is taken from, and given to,
    // that Space's remembered digests (CFileDigestCache).
    CFileRecord(const QString &dbPath, const QString &name, const CFileRecordStat &stat, const CPath &root,
        const CFSVolumeInfo *volume, quint32 digestSpaceID);
    // lstat without following a symbolic link; false when it fails.
    static bool statDiskEntry(const QByteArray &encodedPath, CFileRecordStat &stat);

    static CFileRecord fromDB(const CDBFile &dir, const CFSVolumeInfo *volume);
    static CFileRecord fromDB(const CDBFile &file, const CDBVersion &version, const CFSVolumeInfo *volume);

    bool isDirectory() const { return d->m_IsDirectory; }
    QString getPath() const { return d->m_Path; }
    QString getName() const { return d->m_Name; }
    qint64 getFSID() const { return d->m_FSID; }
    qint64 getSize() const { return d->m_Size; }
    CFSInfo::Attributes getAttributes() const { return d->m_Attributes; }
    QFileDevice::Permissions getPermissions() const { return d->m_Permissions; }
    CPath getRoot() const { return d->m_Root; }
    quint32 getDriveType() const { return d->m_DriveType; }
    quint32 getFsType() const { return d->m_FsType; }
    bool isFingerprintFixed() const { return d->m_FingerprintFixed; }
    // True for the empty record.
    bool isEmpty() const;

    // UTC; a stored 0 gives the epoch, never a null date-time.
    QDateTime getCreateTime() const;
    QDateTime getModifyTime() const;
    double getCreateTimeDouble() const { return d->m_CreateTime; }
    double getModifyTimeDouble() const { return d->m_ModifyTime; }
    void setCreateTime(const QDateTime &time);
    void setModifyTime(const QDateTime &time);
    void setCreateTimeDouble(double msecs);
    void setModifyTimeDouble(double msecs);

    // The content digest; hashes a disk file on first request (ok false and
    // an empty digest when that fails; the next call tries again). The hash
    // stops early once `proceed` (a continue test) turns false, which
    // fails the call.
    QByteArray getFingerprint(bool *ok = nullptr, const std::function<bool()> &proceed = {}) const;
    void setFingerprintFixed(bool fixed);

    // Comparisons; ok (may be null) is set false on entry.
    static bool isEqualSize(const CFileRecord &a, const CFileRecord &b, bool *ok);
    static bool isEqualPermissions(const CFileRecord &a, const CFileRecord &b);
    // Whole seconds; createTime selects the create times, else the modify times.
    static bool isEqualTimeStamp(const CFileRecord &a, const CFileRecord &b, bool createTime, bool *ok);
    static bool isEqualFingerprint(const CFileRecord &a, const CFileRecord &b, bool *ok);
    static bool isEqualContent(const CFileRecord &a, const CFileRecord &b, bool *ok);
    static bool isModified(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok);
    // Same entry regardless of path and name.
    static bool isIdentic(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok);
    static bool isEqual(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok);

    // The file-change events; a pair is (disk record, database record).
    static CEvent generateFSFileCreated(quint32 spaceID, const CFileRecord &record, bool force);
    static CEvent generateFSFileModified(
        quint32 spaceID, const QPair<CFileRecord, CFileRecord> &pair, bool force);
    static CEvent generateFSFileMoved(
        quint32 spaceID, const QPair<CFileRecord, CFileRecord> &pair, bool force);
    static CEvent generateFSFileDeleted(quint32 spaceID, const CFileRecord &record);

    // "[DIR] Path: ..." or "[FILE] Path: ... Hash: ..." (hashes a disk file).
    QString toString() const;

    // Permissions as a record stores them: owner, group and other bits, the
    // user bits equal to the owner bits.
    static QFileDevice::Permissions mapPermissions(QFileDevice::Permissions p);

private:
    void setVolume(const CFSVolumeInfo *volume);
    void setFromDisk(CFileInfo &info, const CFSVolumeInfo *volume);
    CPath fullPath() const;

    QSharedDataPointer<CFileRecordData> d;
};

QDebug operator<<(QDebug stream, const CFileRecord &record);
QDebug operator<<(QDebug stream, const QList<CFileRecord> &records);
