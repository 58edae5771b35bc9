/*
 * Answers questions about a path with QFileInfo while m_FSInfo follows the same path for the
 * file-system ID, the attributes and the direct case check. Whatever changes the QFileInfo part
 * has to move m_FSInfo too, either straight from a CPath or through followAbsolutePath(). A
 * case-sensitive existence test asks m_FSInfo first and then folder listings; a case-insensitive
 * one goes to the listings at once. Where no answer can be reached, plain existence decides.
 */
#include "fs/FileInfo.h"

#include <QFile>
#include <QStringList>

#include "cryptography/EncryptedFile.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "misc/Path.h"

namespace {
// Listing of one folder for entries of exactly one name (used while climbing).
constexpr QDir::Filters kClimbFilter
    = QDir::Dirs | QDir::Hidden | QDir::System | QDir::CaseSensitive | QDir::NoDotAndDotDot;
} // namespace

CFileInfo::CFileInfo() = default;

CFileInfo::CFileInfo(const CPath &path, bool caching)
    : QFileInfo(path.absolutePathAndName(false, false))
    , m_FSInfo(path)
{
    setCaching(caching);
}

CFileInfo::CFileInfo(const QString &path, bool caching)
    : QFileInfo(CPath(path).absolutePathAndName(false, false))
{
    setCaching(caching);
    followAbsolutePath();
}

CFileInfo::CFileInfo(const QFile &file, bool caching)
    : QFileInfo(file)
{
    setCaching(caching);
    followAbsolutePath();
}

CFileInfo::CFileInfo(const CFile &file, bool caching)
    : QFileInfo(static_cast<const QFile &>(file))
{
    setCaching(caching);
    followAbsolutePath();
}

CFileInfo::CFileInfo(const QDir &dir, const QString &name, bool caching)
    : QFileInfo(dir, name)
{
    setCaching(caching);
    followAbsolutePath();
}

CFileInfo::CFileInfo(const CDir &dir, const QString &name, bool caching)
    : QFileInfo(static_cast<const QDir &>(dir), name)
{
    setCaching(caching);
    followAbsolutePath();
}

CFileInfo::CFileInfo(const QFileInfo &info)
    : QFileInfo(info)
{
    followAbsolutePath();
}

// m_FSInfo is not copied but starts empty and is pointed at the path anew.
CFileInfo::CFileInfo(const CFileInfo &other)
    : QFileInfo(other)
{
    followAbsolutePath();
}

CFileInfo::~CFileInfo() = default;

CFileInfo &CFileInfo::operator=(const CFileInfo &other)
{
    QFileInfo::operator=(other);
    followAbsolutePath();
    return *this;
}

void CFileInfo::followAbsolutePath()
{
    // An unset QFileInfo maps to the empty CPath. Otherwise the absolute form is used, so a
    // relative name is resolved at this point.
    m_FSInfo.setFileName(filePath().isEmpty() ? CPath() : CPath(absoluteFilePath()));
}

void CFileInfo::setFile(const CPath &path)
{
    QFileInfo::setFile(path.absolutePathAndName(false, false));
    m_FSInfo.setFileName(path);
}

void CFileInfo::setFile(const QFile &file)
{
    QFileInfo::setFile(file);
    followAbsolutePath();
}

void CFileInfo::setFile(const CFile &file)
{
    QFileInfo::setFile(static_cast<const QFile &>(file));
    followAbsolutePath();
}

void CFileInfo::setFile(const QDir &dir, const QString &name)
{
    QFileInfo::setFile(dir, name);
    followAbsolutePath();
}

void CFileInfo::setFile(const CDir &dir, const QString &name)
{
    QFileInfo::setFile(static_cast<const QDir &>(dir), name);
    followAbsolutePath();
}

bool CFileInfo::exists(Qt::CaseSensitivity cs) const
{
    return exists(cs, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool CFileInfo::exists(Qt::CaseSensitivity cs, QDir::Filters filter) const
{
    if (cs == Qt::CaseSensitive) {
        // A path the system cannot find under the given spelling needs no listing to be refused.
        if (!exists())
            return false;
        bool decided = false;
        // When `decided` stays false the result means nothing, and the listings below have to
        // answer.
        const bool result = m_FSInfo.existsCS(decided);
        if (decided)
            return result;
        filter |= QDir::CaseSensitive;
    } else {
        // Removes a flag the caller may have put in the filter, so that `cs` alone governs the
        // comparison.
        filter &= ~QDir::Filters(QDir::CaseSensitive);
    }
    bool decided = false;
    const QList<CFileInfo> found = getInfosByName(CPath(absoluteFilePath()), filter, decided);
    // On a case-insensitive volume holding "Readme", a case-sensitive query for "README" passes
    // exists(), but the listing finds no match and the answer is false.
    return decided ? !found.isEmpty() : exists();
}

QList<CFileInfo> CFileInfo::getInfosByName(const CPath &path, QDir::Filters filter, bool &decided)
{
    // Starts as true so that an empty list means a definite no; the branches that cannot look
    // reset it.
    decided = true;
    if (filter.testFlag(QDir::CaseSensitive)) {
        // Climb from the path's folder: on a case-insensitive volume a folder
        // may exist only under another case, which the kernel hides.
        CDir dir(path.parent());
        // For /a/b/c.txt this looks for "b" in /a and then for "a" in /, and stops at the root.
        // The file's own name is left to the listing at the end.
        while (dir.exists() && !dir.isRoot()) {
            if (!CFileInfo(CPath(dir.absolutePath()), false).isExecutable()) {
                decided = false;
                return {};
            }
            // Taken before cdUp(), which turns `dir` into the parent whose listing must contain
            // this name.
            const QString name = dir.dirName();
            if (!dir.cdUp() || !CFileInfo(CPath(dir.absolutePath()), false).isReadable()) {
                decided = false;
                return {};
            }
            // `decided` is still true here: a readable parent without this exact name proves that
            // the path does not exist in this spelling.
            if (dir.entryList(QStringList(name), true, kClimbFilter, QDir::Unsorted).isEmpty())
                return {};
        }
    }
    if (!CFileInfo(path, false).isReadable()) {
        decided = false;
        return {};
    }
    return CDir(path.parent())
        .entryInfoList(QStringList(path.name()), true, filter, QDir::Unsorted);
}

CFSInfo::Attributes CFileInfo::attributes() const
{
    // Linux has no native attribute word; every value maps to the empty set.
    return m_FSInfo.fromNativeAttributes(0);
}

bool CFileInfo::attribute(CFSInfo::Attributes flags) const
{
    // All requested flags must be present; an empty request is therefore true.
    return (attributes() & flags) == flags;
}

quint64 CFileInfo::fsID() const
{
    return m_FSInfo.fsID();
}

CPath CFileInfo::symLinkTarget() const
{
    return CPath(QFileInfo::symLinkTarget());
}

QFileDevice::Permissions CFileInfo::permissions(int mask) const
{
    // The mask selects digits: 0x0070 applied to 0x6644 leaves 0x0040. The user bits survive if
    // the mask holds them.
    return QFileInfo::permissions() & QFileDevice::Permissions(mask & 0x7777);
}

// Hides QFileInfo::size(), which is not virtual: a call through a QFileInfo reference still gives
// the stored size, not the decrypted one.
qint64 CFileInfo::size() const
{
    // Only regular files are opened: opening a FIFO would block. Outside
    // the encrypted area the plain content is the file itself, and the size
    // the file information read already is the answer: no open per file.
    if (!isFile() || !CEncryptedFile::isInEncryptedArea(CPath(absoluteFilePath())))
        return QFileInfo::size();
    CEncryptedFile file(absoluteFilePath());
    const bool opened = file.open(QIODevice::ReadOnly);
    // Asked even when open() failed, so the result is then whatever the unopened object reports.
    const qint64 result = file.size();
    if (opened)
        file.close();
    return result;
}

QList<QFileInfo> CFileInfo::toQFileInfoList(const QList<CFileInfo> &infos)
{
    QList<QFileInfo> result;
    result.reserve(infos.size());
    // Appending keeps only the QFileInfo part; the elements lose their CFSInfo and the
    // plain-content size().
    for (const CFileInfo &info : infos)
        result.append(info);
    return result;
}

QList<CFileInfo> CFileInfo::fromQFileInfoList(const QList<QFileInfo> &infos)
{
    QList<CFileInfo> result;
    result.reserve(infos.size());
    // The converting constructor gives each element a CFSInfo on its absolute path.
    for (const QFileInfo &info : infos)
        result.append(CFileInfo(info));
    return result;
}

QList<CPath> pathListFromFileInfoList(const QList<CFileInfo> &infos)
{
    QList<CPath> result;
    result.reserve(infos.size());
    for (const CFileInfo &info : infos)
        result.append(CPath(info.absoluteFilePath()));
    return result;
}
