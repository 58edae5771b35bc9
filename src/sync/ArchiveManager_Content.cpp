// The version content of the version cache: storing a file as a version's
// entry, reading it back and asking whether a package is there. Until the
// zip packages exist each entry is a plain file in a folder of its own
// package (see the header for the layout).

#include "sync/ArchiveManager.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QVariant>

#include "core/GlobalIDGenerator.h"
#include "core/SpaceManager.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// 1 MiB blocks: the continuation test is asked between two of them.
const qint64 kArchiveContentBlockSize = 1024 * 1024;

// A copy out of the cache, "~<name>.~km.tmp" beside its target until it is
// complete: a name the scanner's ignore filters hide in a Space folder.
const char kArchiveContentWorkSuffix[] = ".~km.tmp";

// Puts the written file on disk before it is renamed over its target.
bool archiveContentSync(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && ::fsync(file.handle()) == 0;
}

// The Space's folder of the version cache; empty for an unknown Space.
CPath archiveContentSpaceFolder(const CArchiveManager *manager, quint32 spaceID)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces || spaceID == 0)
        return CPath();
    bool exists = false;
    const QByteArray globalID = spaces->getGlobalIDForSpace(spaceID, &exists);
    if (!exists || globalID.isEmpty())
        return CPath();
    return CPath(manager->getVersionCacheFolder()).append(CPath(QString::fromLatin1(globalID.toUpper())));
}

// A resource ID names a folder: one plain name of letters, digits, '-' and '_'.
bool archiveContentIsPlainID(const QByteArray &id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

CPath archiveContentPackageFolder(const CPath &spaceFolder, const QByteArray &resourceID)
{
    const QString id = QString::fromLatin1(resourceID.toUpper());
    return CPath(spaceFolder).append(CPath(id.left(2))).append(CPath(id));
}

// Copies in blocks, hashing what it reads; false when a read or write
// fails or the continuation test says stop. The source is a QFile or a
// CEncryptedFile (whose error() is its own).
template <typename ArchiveContentSource, typename ArchiveContentTarget>
bool archiveContentCopy(const std::function<bool()> &continuation, ArchiveContentSource &in, ArchiveContentTarget &out,
    QByteArray &md5, qint64 &size)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    size = 0;
    while (true) {
        if (continuation && !continuation())
            return false;
        const QByteArray block = in.read(kArchiveContentBlockSize);
        if (block.isEmpty()) {
            if (int(in.error()) != 0 || !in.atEnd())
                return false;
            break;
        }
        if (out.write(block) != block.size())
            return false;
        hash.addData(block);
        size += block.size();
    }
    if (!out.flush())
        return false;
    md5 = hash.result();
    return true;
}

QMutex archiveContentDamageMutex;
// Guarded by archiveContentDamageMutex:
std::function<QByteArray(const QByteArray &)> archiveContentDamage;

// A reader over bytes in memory, for a damaged copy.
class CArchiveContentBytes
{
public:
    explicit CArchiveContentBytes(const QByteArray &bytes)
        : m_Bytes(bytes)
    {
    }
    QByteArray read(qint64 max)
    {
        const QByteArray block = m_Bytes.mid(int(m_Pos), int(max));
        m_Pos += block.size();
        return block;
    }
    int error() const { return 0; }
    bool atEnd() const { return m_Pos >= m_Bytes.size(); }

private:
    QByteArray m_Bytes;
    qint64 m_Pos = 0;
};

} // namespace

CPath CArchiveManager::getVersionCacheFolder() const
{
    return CKernel::sSettings()->getDataPath().append(CPath(QStringLiteral("versionCache")));
}

bool CArchiveManager::copyToArchive(std::function<bool()> continuation, quint32 spaceID,
    const CPath &source, const QByteArray &versionGlobalID, QByteArray &resourceID, QByteArray &md5, bool)
{
    const CPath spaceFolder = archiveContentSpaceFolder(this, spaceID);
    if (spaceFolder.isEmpty() || !archiveContentIsPlainID(versionGlobalID))
        return false;
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    if (!generator)
        return false;
    const QByteArray newResourceID = generator->createGlobalID();
    const CPath folder = archiveContentPackageFolder(spaceFolder, newResourceID);
    if (!CDir().mkpath(folder))
        return false;
    // Sources in the locally encrypted area (snapshot files, offline cache)
    // are read as their plain content; other files pass through unchanged.
    CEncryptedFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to store a version in the version cache. Reason:" << in.errorString()
                    << "Source:" << source;
        CDir().rmdir(folder, true, true);
        return false;
    }
    QFile out(CPath(folder).append(CPath(QString::fromLatin1(versionGlobalID))).absolutePathAndName());
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        CDir().rmdir(folder, true, true);
        return false;
    }
    QByteArray digest;
    qint64 size = 0;
    const bool copied = archiveContentCopy(continuation, in, out, digest, size);
    out.close();
    if (!copied) {
        CDir().rmdir(folder, true, true);
        return false;
    }
    resourceID = newResourceID;
    md5 = digest;
    return true;
}

bool CArchiveManager::copyFromArchive(std::function<bool()> continuation, quint32 spaceID,
    const QByteArray &resourceID, const QByteArray &versionGlobalID, const CPath &target,
    QByteArray &md5, qint64 &size, bool replace)
{
    const CPath spaceFolder = archiveContentSpaceFolder(this, spaceID);
    if (spaceFolder.isEmpty() || !archiveContentIsPlainID(resourceID)
        || !archiveContentIsPlainID(versionGlobalID))
        return false;
    QFile in(archiveContentPackageFolder(spaceFolder, resourceID)
                 .append(CPath(QString::fromLatin1(versionGlobalID)))
                 .absolutePathAndName());
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QString targetPath = target.absolutePathAndName();
    if (!replace && QFile::exists(targetPath))
        return false;
    // Written beside the target and renamed over it once complete and on
    // disk: a failed copy leaves what stood at the target.
    const QFileInfo targetInfo(targetPath);
    const QString workPath = targetInfo.path() + QStringLiteral("/~") + targetInfo.fileName()
        + QLatin1String(kArchiveContentWorkSuffix);
    QFile::remove(workPath);
    std::function<QByteArray(const QByteArray &)> damage;
    {
        QMutexLocker locker(&archiveContentDamageMutex);
        damage = archiveContentDamage;
    }
    QByteArray digest;
    qint64 written = 0;
    bool copied = false;
    // Targets in the locally encrypted area (a snapshot copied out for
    // loading) are written through CEncryptedFile; other files plain.
    const auto copyTo = [&](auto &out) {
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        bool done = false;
        if (damage) {
            CArchiveContentBytes bytes(damage(in.readAll()));
            done = in.error() == QFileDevice::NoError && archiveContentCopy(continuation, bytes, out, digest, written);
        } else {
            done = archiveContentCopy(continuation, in, out, digest, written);
        }
        out.close();
        return done;
    };
    if (CEncryptedFile::isInEncryptedArea(target)) {
        CEncryptedFile out(workPath);
        copied = copyTo(out);
    } else {
        QFile out(workPath);
        copied = copyTo(out);
    }
    if (copied && (!archiveContentSync(workPath)
            || ::rename(QFile::encodeName(workPath).constData(), QFile::encodeName(targetPath).constData()) != 0)) {
        KM_CRITICAL << "Failed to write a version from the version cache. Reason:" << qt_error_string(errno)
                    << "Target:" << target;
        copied = false;
    }
    if (!copied) {
        QFile::remove(workPath);
        return false;
    }
    md5 = digest;
    size = written;
    return true;
}

void CArchiveManager::setCopyFromArchiveDamageForTesting(std::function<QByteArray(const QByteArray &)> damage)
{
    QMutexLocker locker(&archiveContentDamageMutex);
    archiveContentDamage = std::move(damage);
}

bool CArchiveManager::removePackage(quint32 spaceID, const QByteArray &resourceID)
{
    const CPath spaceFolder = archiveContentSpaceFolder(this, spaceID);
    if (spaceFolder.isEmpty() || !archiveContentIsPlainID(resourceID))
        return false;
    const CPath folder = archiveContentPackageFolder(spaceFolder, resourceID);
    CDir dir(folder);
    if (dir.exists(Qt::CaseSensitive) && !CDir().rmdir(folder, true, true)) {
        KM_ERROR << "Failed to remove a package. Resource:" << resourceID << "Folder:" << folder;
        return false;
    }
    // A package is one row per (Space, resource); none when it was never
    // recorded.
    return CDBAPI::writeExpecting(QStringLiteral("DELETE FROM tbl_package WHERE SpaceID = ? AND ResourceID = ?"),
        {QVariant(spaceID), QVariant(resourceID)}, CDBQuery::ZeroOrOne);
}

bool CArchiveManager::packageExists(quint32 spaceID, const QByteArray &resourceID)
{
    const CPath spaceFolder = archiveContentSpaceFolder(this, spaceID);
    if (spaceFolder.isEmpty() || !archiveContentIsPlainID(resourceID))
        return false;
    return CDir(archiveContentPackageFolder(spaceFolder, resourceID)).exists(Qt::CaseSensitive);
}
