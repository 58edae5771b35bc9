/*
 * Stands in for the volume system while an instance lives, passing queries to the real
 * implementation and overwriting chosen fields of successful answers. Overrides set for a folder
 * take precedence over general ones, and a selected call can be made to fail with EACCES before
 * the real one is tried.
 */
#include "FsVolumeTestUtil.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <QFile>

namespace {
// The value of the longest key that is `path` or a folder above it.
template<typename T>
std::optional<T> fsVolumeTestByFolder(const QMap<QByteArray, T> &map, const QByteArray &path)
{
    // Matching stops at folder boundaries: key "/m" covers "/m/f" but not "/mx". With keys "/m"
    // and "/m/n", the path "/m/n/f" takes the value of "/m/n". Keys carry no trailing slash.
    std::optional<T> found;
    int length = -1;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QByteArray &key = it.key();
        const bool matches = path == key || (path.startsWith(key) && path.size() > key.size() && path.at(key.size()) == '/');
        if (matches && key.size() > length) {
            length = key.size();
            found = it.value();
        }
    }
    return found;
}
} // namespace

bool CFakeVolumeSystem::fails(QLatin1String call, const QByteArray &path) const
{
    // With no failing path set, the selected call fails for every path.
    return m_Failing == call && (m_FailingPath.isEmpty() || m_FailingPath == path);
}

CFakeVolumeSystem::CFakeVolumeSystem()
    : m_Previous(CFSVolumeSystem::setInstanceForTesting(this))
{
}

// Puts back what the constructor received, so nested fakes must be destroyed in reverse order of
// creation.
CFakeVolumeSystem::~CFakeVolumeSystem()
{
    CFSVolumeSystem::setInstanceForTesting(m_Previous);
}

// The new path takes effect only once the file has been opened; a later call rewrites the same
// file.
bool CFakeVolumeSystem::setMountTable(const QStringList &lines)
{
    if (!m_Temp.isValid())
        return false;
    const QString path = m_Temp.filePath(QStringLiteral("mtab"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString &line : lines)
        file.write(line.toLocal8Bit() + '\n');
    m_MountTable = QFile::encodeName(path);
    return true;
}

QByteArray CFakeVolumeSystem::mountTablePath() const
{
    return m_MountTable.isEmpty() ? CFSVolumeSystem::mountTablePath() : m_MountTable;
}

int CFakeVolumeSystem::statPath(const QByteArray &path, struct stat *out) const
{
    // Counted before any outcome is decided, so simulated failures are included.
    m_StatCalls.fetchAndAddOrdered(1);
    if (fails(QLatin1String("stat"), path)) {
        errno = EACCES;
        return -1;
    }
    const int result = CFSVolumeSystem::statPath(path, out);
    if (result == 0) {
        // Tests whether an override exists, not its value, so device number 0 is a usable
        // override.
        if (const std::optional<quint64> device = fsVolumeTestByFolder(m_DevicesByFolder, path))
            out->st_dev = dev_t(*device);
        else if (m_Device)
            out->st_dev = dev_t(*m_Device);
        if (m_IoBlockSize)
            out->st_blksize = blksize_t(*m_IoBlockSize);
    }
    return result;
}

int CFakeVolumeSystem::statfsPath(const QByteArray &path, struct statfs *out) const
{
    if (fails(QLatin1String("statfs"), path)) {
        errno = EACCES;
        return -1;
    }
    const int result = CFSVolumeSystem::statfsPath(path, out);
    if (result == 0) {
        if (const std::optional<quint32> magic = fsVolumeTestByFolder(m_MagicsByFolder, path))
            out->f_type = *magic;
        else if (m_Magic)
            out->f_type = *m_Magic;
    }
    return result;
}

int CFakeVolumeSystem::statvfsPath(const QByteArray &path, struct statvfs *out) const
{
    if (fails(QLatin1String("statvfs"), path)) {
        errno = EACCES;
        return -1;
    }
    const int result = CFSVolumeSystem::statvfsPath(path, out);
    if (result == 0) {
        if (m_Blocks)
            out->f_blocks = fsblkcnt_t(*m_Blocks);
        if (m_Available)
            out->f_bavail = fsblkcnt_t(*m_Available);
        if (m_FragmentSize)
            out->f_frsize = *m_FragmentSize;
        if (m_BlockSize)
            out->f_bsize = *m_BlockSize;
        // Changes only the read-only bit and keeps the other mount flags as the system reported
        // them.
        if (m_ReadOnly)
            out->f_flag = *m_ReadOnly ? (out->f_flag | ST_RDONLY) : (out->f_flag & ~ST_RDONLY);
    }
    return result;
}
