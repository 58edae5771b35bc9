#pragma once

#include <optional>

#include <QAtomicInt>
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "fs/FSVolumeInfo.h"

// The operating system as the volume information sees it, with chosen
// values laid over the real answers. Installs itself while it lives; one at
// a time. Every stat call goes to the real path first, so the paths a test
// uses must exist; then the fields set here replace the real ones.
class CFakeVolumeSystem : public CFSVolumeSystem
{
public:
    CFakeVolumeSystem();
    ~CFakeVolumeSystem() override;

    // Writes a fixture mount table (one text per line, fstab syntax) and
    // reads it from then on; false when it cannot be written.
    bool setMountTable(const QStringList &lines);
    // Reads this path as the mount table (local 8-bit).
    void setMountTablePath(const QByteArray &path) { m_MountTable = path; }

    QByteArray mountTablePath() const override;
    int statPath(const QByteArray &path, struct stat *out) const override;
    int statfsPath(const QByteArray &path, struct statfs *out) const override;
    int statvfsPath(const QByteArray &path, struct statvfs *out) const override;

    // stat
    std::optional<quint64> m_Device;
    std::optional<qint64> m_IoBlockSize;
    // Per folder: every path at or below the key (local 8-bit, no trailing
    // separator) gets this device / magic, before m_Device / m_Magic; the
    // longest key wins. A folder of its own device is a volume of its own.
    QMap<QByteArray, quint64> m_DevicesByFolder;
    QMap<QByteArray, quint32> m_MagicsByFolder;
    // statfs
    std::optional<quint32> m_Magic;
    // statvfs
    std::optional<quint64> m_Blocks;
    std::optional<quint64> m_Available;
    std::optional<quint64> m_FragmentSize;
    std::optional<quint64> m_BlockSize;
    std::optional<bool> m_ReadOnly;
    // "stat", "statfs" or "statvfs": that call fails with EACCES, for every
    // path or, when m_FailingPath is set, for that local 8-bit path only.
    QString m_Failing;
    QByteArray m_FailingPath;

    mutable QAtomicInt m_StatCalls;

private:
    bool fails(QLatin1String call, const QByteArray &path) const;

    CFSVolumeSystem *m_Previous;
    QTemporaryDir m_Temp;
    QByteArray m_MountTable;
};
