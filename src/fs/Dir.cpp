/*
 * Wraps Qt's folder class with operations on whole trees: listing, emptying, removing, copying and
 * moving, with links handled as entries of their own. A CDir holds its location twice, in its QDir
 * part and in its CFSInfo part, and the methods that change position bring the second in line with
 * the first. Removal recurses through rmdir(), mkempty() and removeEntry(), which check for an
 * abort between steps and report paths to processing(); CProgressEnabledDir turns those reports
 * into a progress signal. moveRecursive() sizes the tree with one CDirIterator, copies it with a
 * second and only then removes the source. For a meaningful progress count, initProgress() has to
 * run before the operation.
 */
#include "fs/Dir.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include <QFileInfo>
#include <QRegExp>

#include "fs/FSVolumeInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/FileOps.h"
#include "misc/Path.h"

namespace {
// Listing used for emptying and copying.
constexpr QDir::Filters kContentFilter
    = QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
// Everything below a folder, for the walks of moveRecursive.
constexpr QDir::Filters kWalkFilter
    = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

QString textOf(const CPath &path)
{
    return path.absolutePathAndName(false, false);
}

// A folder copied or moved onto itself or into itself: overwriting would
// remove the source, and the walk would copy its own output until the path
// limit stops it.
bool targetOverlapsSource(const QString &sourceText, const QString &targetText)
{
    // Both paths are made absolute first, so that a relative and an absolute spelling of one
    // folder can be compared.
    const CPath source(QFileInfo(sourceText).absoluteFilePath());
    const CPath target(QFileInfo(targetText).absoluteFilePath());
    return target.isSubPath(source);
}

void logFailure(const CFSErrorInfo &info, const CPath &path)
{
    // Fetched in a statement of its own, before logging starts, so that nothing the log stream
    // does can change errno first.
    const QString error = info.getUpdatedErrorString();
    KM_CRITICAL << error << path;
}

// Runs one QDir call with errno cleared first, so that a failure stores and
// logs the cause of this call and not an older one.
template<class Call>
bool logged(const CFSErrorInfo &info, const CPath &path, Call call)
{
    errno = 0;
    if (call())
        return true;
    logFailure(info, path);
    return false;
}

// Folders that are real folders; a link to a folder is an entry of its own.
bool isRealDir(const QFileInfo &info)
{
    // isDir() follows links and is true for a link to a folder, hence the second test.
    return info.isDir() && !info.isSymLink();
}

// Recreates the link `source` at `target` with the same link text (a
// relative link stays relative). Never replaces an existing entry.
bool copyLink(const CPath &source, const CPath &target)
{
    char text[PATH_MAX];
    // readlink() writes no terminating zero. One byte of the buffer is held back, so length is at
    // most PATH_MAX - 1 and the zero below still fits.
    const ssize_t length
        = ::readlink(source.toEncodedPathAndName().constData(), text, sizeof(text) - 1);
    if (length < 0)
        return false;
    text[length] = '\0';
    return ::symlink(text, target.toEncodedPathAndName().constData()) == 0;
}

// Names are compared literally, so a name such as "*.txt" finds only an entry spelled that way.
// The outer loop runs over the entries, which keeps their sort order. An entry is appended once
// per matching name: with case ignored, the names "a" and "A" list an entry "a" twice.
QList<CFileInfo> exactMatchEntryInfoList(
    const QStringList &names, const QFileInfoList &entries, Qt::CaseSensitivity cs)
{
    QList<CFileInfo> result;
    for (const QFileInfo &entry : entries) {
        const QString entryName = entry.fileName();
        for (const QString &name : names) {
            if (QString::compare(entryName, name, cs) == 0)
                result.append(CFileInfo(entry));
        }
    }
    return result;
}

QStringList exactMatchEntryList(
    const QStringList &names, const QStringList &entries, Qt::CaseSensitivity cs)
{
    QStringList result;
    for (const QString &entry : entries) {
        for (const QString &name : names) {
            if (QString::compare(entry, name, cs) == 0)
                result.append(entry);
        }
    }
    return result;
}

// QDir::NoFilter is -1, with all bits set, so it also counts as case-sensitive here.
Qt::CaseSensitivity caseRuleOf(QDir::Filters filters)
{
    return filters.testFlag(QDir::CaseSensitive) ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

// The first pattern that finds a match anywhere in `path` puts it into the set.
bool addToSetIfMatch(const QList<QRegExp> &patterns, const QString &path, QSet<QString> &set)
{
    for (const QRegExp &pattern : patterns) {
        // The search is not anchored at the end: the wildcard "*.txt" also matches "/a/b.txt.old".
        // indexIn() returns -1 when nothing matches.
        if (pattern.indexIn(path, 0) >= 0) {
            set.insert(path);
            return true;
        }
    }
    return false;
}

// Only regular files are opened for their size: opening a FIFO would block.
qint64 plainSizeOf(const QFileInfo &info)
{
    // isFile() follows links, so a link to a file needs the second test; links, folders and
    // special files count as 0 bytes.
    return info.isFile() && !info.isSymLink() ? CFileInfo(info).size() : 0;
}

// The environment moveRecursive() uses when the caller passes none: it asks the real volume and
// the real application state.
class CDefaultDirMoveEnvironment : public IDirMoveEnvironment
{
public:
    bool volumeSizes(const CPath &path, qint64 &size, qint64 &freeSize) const override
    {
        const CFSVolumeInfo volume = CFSVolumeInfo::getVolumeInfoByPath(path, false);
        // Both sizes are written even when the volume is not valid, because moveRecursive() logs
        // them in that case.
        size = volume.size();
        freeSize = volume.freeSize();
        return volume.isValid();
    }

    bool isApplicationRunning() const override
    {
        return CApplicationState::get() == CApplicationState::Running;
    }
};
} // namespace

// ---------------------------------------------------------------------------
// Construction and position

CDir::CDir(const CPath &path)
    : QDir(textOf(path))
    , CFSInfo(path)
{
}

CDir::CDir(
    const CPath &path, const QString &nameFilter, QDir::SortFlags sort, QDir::Filters filters)
    : QDir(textOf(path), nameFilter, sort, filters)
    , CFSInfo(path)
{
}

CDir::CDir(const QDir &dir)
    : QDir(dir)
    , CFSInfo(CPath(dir.absolutePath()))
{
}

// Copies the folder and its QDir settings but not a pending abort of the other object.
CDir::CDir(const CDir &other)
    : QDir(other)
    , CFSInfo(CPath(other.absolutePath()))
{
}

CDir::CDir(const QString &path)
    : QDir(path)
    , CFSInfo(CPath(path))
{
}

CDir::~CDir() = default;

// Leaves this object's own abort counter as it is; only setPath() clears it.
CDir &CDir::operator=(const CDir &other)
{
    QDir::operator=(other);
    followPath();
    return *this;
}

// Copies QDir's position into the CFSInfo part. Each method that moves the QDir part has to call
// this, or the two would name different folders.
void CDir::followPath()
{
    CFSInfo::setFileName(CPath(QDir::absolutePath()));
}

void CDir::setPath(const CPath &path)
{
    // Takes back earlier abort() calls, so that the object can be used for a new operation.
    m_Abort.storeRelease(0);
    QDir::setPath(textOf(path));
    followPath();
}

// Sets the CFSInfo path alone; the QDir part keeps its position.
void CDir::init(const CPath &path)
{
    CFSInfo::setFileName(path);
}

bool CDir::cd(const CPath &path)
{
    // On failure QDir stays where it was, so the followPath() call after it is right in both
    // cases.
    const bool result = QDir::cd(textOf(path));
    followPath();
    return result;
}

bool CDir::cdUp()
{
    const bool result = QDir::cdUp();
    followPath();
    return result;
}

// Atomic, so it may be called while another thread runs an operation on this object. The loops
// look at it between entries; a file operation already under way is finished first.
void CDir::abort()
{
    m_Abort.fetchAndAddOrdered(1);
}

// Hook called with the path about to be handled; it does nothing here. It is const because copy()
// is const and calls it too.
void CDir::processing(const QString &) const { }

// ---------------------------------------------------------------------------
// Listing

QStringList CDir::entryList(QDir::Filters filters, QDir::SortFlags sort) const
{
    return QDir::entryList(filters, sort);
}

QList<CFileInfo> CDir::entryInfoList(QDir::Filters filters, QDir::SortFlags sort) const
{
    return CFileInfo::fromQFileInfoList(QDir::entryInfoList(filters, sort));
}

// Without exactMatch the names are QDir wildcards. With it the folder is listed without a name
// filter and compared literally, which is how names that contain "*" or "[" can be found.
QStringList CDir::entryList(
    const QStringList &names, bool exactMatch, QDir::Filters filters, QDir::SortFlags sort) const
{
    if (!exactMatch)
        return QDir::entryList(names, filters, sort);
    return exactMatchEntryList(names, QDir::entryList(filters, sort), caseRuleOf(filters));
}

QList<CFileInfo> CDir::entryInfoList(
    const QStringList &names, bool exactMatch, QDir::Filters filters, QDir::SortFlags sort) const
{
    if (!exactMatch)
        return CFileInfo::fromQFileInfoList(QDir::entryInfoList(names, filters, sort));
    return exactMatchEntryInfoList(names, QDir::entryInfoList(filters, sort), caseRuleOf(filters));
}

QFileInfoList CDir::content(const QDir &dir)
{
    // Hidden and System are needed for emptying: an entry left out of the list, such as a FIFO or
    // a broken link, would stay behind and make the later rmdir() fail. The list is complete
    // before the caller starts, so removing entries does not disturb the loop.
    return dir.entryInfoList(kContentFilter, QDir::DirsLast);
}

QList<CFileInfo> CDir::drives()
{
    return CFileInfo::fromQFileInfoList(QDir::drives());
}

bool CDir::contains(QDir::Filters filters, bool recursive) const
{
    // Without NoDotAndDotDot the entries "." and ".." would make an empty folder look filled.
    const QDir::Filters walk = (filters | QDir::NoDotAndDotDot) & ~QDir::Filters(QDir::Drives);
    CDirIterator iterator(CPath(absolutePath()), walk,
        recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    return iterator.hasNext();
}

// ---------------------------------------------------------------------------
// Existence

bool CDir::exists(const CPath &path) const
{
    return QDir::exists(textOf(path));
}

bool CDir::exists(Qt::CaseSensitivity cs) const
{
    return CFileInfo(CPath(absolutePath()), false)
        .exists(cs, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool CDir::exists(const CPath &path, Qt::CaseSensitivity cs) const
{
    // filePath() resolves a relative path against this folder and leaves an absolute one
    // unchanged.
    return CFileInfo(CPath(QDir::filePath(textOf(path))), false).exists(cs);
}

// ---------------------------------------------------------------------------
// Creation and removal

bool CDir::mkdir(const CPath &path) const
{
    return logged(*this, path, [&] { return QDir::mkdir(textOf(path)); });
}

// Creates missing parents as well, and an existing folder counts as success, whereas mkdir() fails
// on one.
bool CDir::mkpath(const CPath &path) const
{
    return logged(*this, path, [&] { return QDir::mkpath(textOf(path)); });
}

bool CDir::remove(const CPath &path)
{
    const QString text = textOf(path);
    // Reported before the abort check, so a handler that calls abort() on this report still saves
    // the file. The path is made absolute because initProgress() collects absolute paths.
    processing(QDir::absoluteFilePath(text));
    if (isAborted())
        return false;
    return logged(*this, path, [&] { return QDir::remove(text); });
}

// Removes a folder, with its content if recursive. Without recursive a filled folder makes the
// QDir call at the end fail, and so do entries that mkempty() had to leave behind under
// ignoreErrors.
bool CDir::rmdir(const CPath &path, bool recursive, bool ignoreErrors)
{
    const QString text = textOf(path);
    if (QFileInfo(text).isSymLink()) {
        // A link is removed as a link; what it points to is not emptied.
        if (isAborted())
            return false;
        processing(text);
        return CFile::remove(path);
    }
    if (recursive && !mkempty(path, ignoreErrors) && !ignoreErrors)
        return false;
    // Needed again after mkempty(): under ignoreErrors its false result is passed over, even when
    // an abort was the cause.
    if (isAborted())
        return false;
    processing(text);
    // A folder that is already gone counts as removed.
    if (!QDir(text).exists())
        return true;
    return logged(*this, path, [&] { return QDir::rmdir(text); });
}

// Sends real folders to rmdir(), which calls mkempty(), which comes back here for each entry; this
// is how a tree is removed from the bottom up. rmdir() reports its path itself, so only the other
// kinds are reported here.
bool CDir::removeEntry(const QFileInfo &entry, bool recursive, bool ignoreErrors)
{
    const QString path = entry.absoluteFilePath();
    if (isRealDir(entry))
        return rmdir(CPath(path), recursive, ignoreErrors);
    // Files, links to anything, FIFOs, sockets and devices go as entries:
    // a link is never descended into.
    processing(path);
    return CFile::remove(CPath(path));
}

// A missing path counts as empty, while a path that is not a folder fails. Under ignoreErrors the
// result is true even if entries could not be removed; an abort gives false in both modes when a
// further entry was due.
bool CDir::mkempty(const CPath &path, bool ignoreErrors)
{
    const QString text = textOf(path);
    const QFileInfo info(text);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return false;
    const QFileInfoList entries = content(QDir(text));
    for (const QFileInfo &entry : entries) {
        if (isAborted())
            return false;
        if (!removeEntry(entry, true, ignoreErrors) && !ignoreErrors)
            return false;
    }
    return true;
}

bool CDir::remove(
    const QStringList &names, QDir::Filters filters, bool recursive, bool ignoreErrors)
{
    // Without this flag "." and ".." could be listed, and a recursive call would then remove this
    // folder and its parent.
    filters |= QDir::NoDotAndDotDot;
    const QDir dir(absolutePath());
    // An empty name list means no name filter: everything the filters admit is removed. Otherwise
    // the names are wildcards.
    const QFileInfoList entries = names.isEmpty()
        ? dir.entryInfoList(filters, QDir::DirsLast)
        : dir.entryInfoList(names, filters, QDir::DirsLast);
    for (const QFileInfo &entry : entries) {
        if (isAborted())
            return false;
        if (!removeEntry(entry, recursive, ignoreErrors) && !ignoreErrors)
            return false;
    }
    return true;
}

bool CDir::remove(QDir::Filters filters, bool recursive, bool ignoreErrors)
{
    return remove(QStringList(), filters, recursive, ignoreErrors);
}

// The two modes differ in reach. Without recursive, QDir removes the folder and then its parents
// for as long as they are empty; with it, the folder goes with all its content and the parents
// stay.
bool CDir::rmpath(const CPath &path, bool recursive, bool ignoreErrors) const
{
    const QString text = textOf(path);
    if (!recursive)
        return logged(*this, path, [&] { return QDir::rmpath(text); });
    // A bare root is never removed.
    if (!path.root().isEmpty() && path.components(true).isEmpty())
        return true;
    // isSymLink() is asked as well because isDir() is false for a link whose target is missing.
    const QFileInfo info(text);
    if (info.isDir() || info.isSymLink()) {
        // The extra parentheses make this an object; without them the line would declare a
        // function. A separate object is needed since rmdir() is not const, and it neither sees an
        // abort of this object nor reports progress through it.
        CDir neutral((QString()));
        return neutral.rmdir(path, true, ignoreErrors);
    }
    // Nothing there is done; a file there is not ours to remove.
    return !info.exists();
}

// ---------------------------------------------------------------------------
// Copy and rename

bool CDir::copy(const CPath &source, const CPath &target, bool overwrite, bool ignoreErrors) const
{
    const QString sourceText = textOf(source);
    const QString targetText = textOf(target);
    if (targetOverlapsSource(sourceText, targetText)) {
        KM_CRITICAL << "Failed to copy folder: the target is the source or inside it. Source:"
                    << source << "Target:" << target;
        return false;
    }
    // Works on the target only. Its abort counter is its own, so the loop below asks this object
    // instead.
    CDir targetDir(target);

    bool created = false;
    // With overwrite the old target is removed first, so none of its entries survive beside the
    // new ones. Without it an existing folder is kept and the source is merged in. If the removal
    // fails under ignoreErrors, the copy also goes on into what is left.
    if (overwrite && QDir(targetText).exists() && !targetDir.rmdir(target, true, ignoreErrors)) {
        if (!ignoreErrors || isAborted())
            return false;
        targetDir.mkpath(target);
        created = true;
    }
    if (!created) {
        if (isAborted())
            return false;
        // mkpath() also creates missing parents, and its result is passed over. In strict mode
        // mkdir() creates one level, so a missing parent ends the copy.
        if (ignoreErrors)
            targetDir.mkpath(target);
        else if (!QDir(targetText).exists() && !targetDir.mkdir(target))
            return false;
    }

    const QDir sourceDir(sourceText);
    const QDir targetFolder(targetText);
    const QFileInfoList entries = content(sourceDir);
    for (const QFileInfo &entry : entries) {
        if (isAborted())
            return false;
        const CPath sourceItem(sourceDir.absoluteFilePath(entry.fileName()));
        const CPath targetItem(targetFolder.absoluteFilePath(entry.fileName()));
        processing(entry.absoluteFilePath());
        bool ok = true;
        // Has to come before isDir() and isFile(), which follow links and would copy what the link
        // points to.
        if (entry.isSymLink()) {
            // Copied as a link: never descended into, never resolved.
            ok = copyLink(sourceItem, targetItem);
            if (!ok) {
                const QString error = getCurrentErrorString();
                KM_CRITICAL << error << sourceItem << targetItem;
            }
        } else if (entry.isDir()) {
            // No overwrite below the top level: the old tree was already dealt with there, and
            // removing subfolders would undo a merge.
            ok = copy(sourceItem, targetItem, false, ignoreErrors);
        } else if (entry.isFile()) {
            ok = CFile::copy(sourceItem, targetItem);
        }
        // Anything else (a socket, a FIFO, a device) is skipped.
        if (!ok && !ignoreErrors)
            return false;
    }
    return true;
}

bool CDir::copy(const CPath &target, bool overwrite, bool ignoreErrors) const
{
    return copy(CPath(absolutePath()), target, overwrite, ignoreErrors);
}

// Relative paths are resolved against this folder, not the working directory. The two flags have
// no effect.
bool CDir::rename(const CPath &from, const CPath &to, bool, bool)
{
    const QString fromText = textOf(from);
    processing(QDir::absoluteFilePath(fromText));
    return CFileOps::rename(CPath(QDir::filePath(fromText)), CPath(QDir::filePath(textOf(to))));
}

// ---------------------------------------------------------------------------
// Moving a tree

bool CDir::moveRecursive(const CPath &source, const CPath &target)
{
    const CDefaultDirMoveEnvironment environment;
    return moveRecursive(source, target, environment);
}

// Moves by copying and then removing the source, even within one volume, so the target volume
// needs room for the whole tree. The source is untouched until everything is copied; until then a
// failure or the end of the running state removes the target again.
bool CDir::moveRecursive(
    const CPath &source, const CPath &target, const IDirMoveEnvironment &environment)
{
    if (targetOverlapsSource(textOf(source), textOf(target))) {
        KM_CRITICAL << "Failed to move folder: the target is the source or inside it. Source:"
                    << source << "Target:" << target;
        return false;
    }
    // exists() follows links and is false for a broken one, so isSymLink() is needed to notice
    // that the name is taken.
    const QFileInfo existingTarget(textOf(target));
    if (existingTarget.exists() || existingTarget.isSymLink()) {
        // The rollback removes the target as a whole; it must be ours.
        KM_CRITICAL << "Failed to move folder: the target exists. Target:" << target;
        return false;
    }

    qint64 total = 0;
    {
        // An iterator can be walked once, so the sizing has its own, which is closed at the end of
        // this block.
        CDirIterator sizing(source, kWalkFilter, QDirIterator::Subdirectories);
        if (!sizing.getSize(total)) {
            KM_CRITICAL << "getSize() failed";
            return false;
        }
    }

    qint64 size = 0;
    qint64 freeSize = 0;
    const bool valid = environment.volumeSizes(target, size, freeSize);
    // An exact fit is accepted: 100 bytes to move with 100 free passes, 101 does not.
    if (!valid || size == 0 || total > freeSize) {
        KM_CRITICAL << "getVolumeInfoByPath() failed" << valid << size << total << freeSize;
        return false;
    }

    // Returns false in every case, so that a failing step can end with "return rollBack()". The
    // result of the removal itself is not looked at.
    const auto rollBack = [&target]() {
        CDir neutral((QString()));
        neutral.rmdir(target, true, false);
        return false;
    };
    const CDir neutral((QString()));

    // The source folder itself maps to the target and comes first.
    if (!environment.isApplicationRunning())
        return rollBack();
    if (!neutral.mkpath(target)) {
        KM_WARNING << "mkpath() failed" << target;
        return rollBack();
    }
    // FollowSymlinks is not set, so linked folders are not entered. A folder is delivered before
    // its content, so the parent of each target item already exists.
    CDirIterator walk(source, kWalkFilter, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        if (!environment.isApplicationRunning())
            return rollBack();
        walk.next();
        // The qualified call gets Qt's plain QFileInfo; CDirIterator::fileInfo() hides it and
        // would build a CFileInfo.
        const QFileInfo info = walk.QDirIterator::fileInfo();
        const CPath sourceItem(info.filePath());
        CPath targetItem = target;
        // With source /a, target /x and the item /a/b/c.txt, the relative part b/c.txt gives
        // /x/b/c.txt.
        targetItem.append(sourceItem.relativeTo(source, Qt::CaseSensitive));
        if (info.isSymLink()) {
            if (!copyLink(sourceItem, targetItem)) {
                KM_WARNING << "copy() failed" << sourceItem << targetItem;
                return rollBack();
            }
        } else if (info.isDir()) {
            if (!neutral.mkpath(targetItem)) {
                KM_WARNING << "mkpath() failed" << targetItem;
                return rollBack();
            }
        } else if (info.isFile()) {
            if (!CFile::copy(sourceItem, targetItem)) {
                KM_WARNING << "copy() failed" << sourceItem << targetItem;
                return rollBack();
            }
        }
    }
    CDir remover((QString()));
    // There is no rollback from here on. If this fails the source may be partly gone, so the
    // finished target has to stay, although the result is false.
    return remover.rmdir(source, true, false);
}

// ---------------------------------------------------------------------------
// CDirIterator

CDirIterator::CDirIterator(const CDir &dir, QDirIterator::IteratorFlags flags)
    : QDirIterator(static_cast<const QDir &>(dir), flags)
{
}

CDirIterator::CDirIterator(const CPath &path, QDirIterator::IteratorFlags flags)
    : QDirIterator(textOf(path), flags)
{
}

CDirIterator::CDirIterator(
    const CPath &path, QDir::Filters filters, QDirIterator::IteratorFlags flags)
    : QDirIterator(textOf(path), filters, flags)
{
}

CDirIterator::CDirIterator(const CPath &path, const QStringList &nameFilters, QDir::Filters filters,
    QDirIterator::IteratorFlags flags)
    : QDirIterator(textOf(path), nameFilters, filters, flags)
{
}

CDirIterator::~CDirIterator() = default;

CFileInfo CDirIterator::fileInfo() const
{
    return CFileInfo(QDirIterator::fileInfo());
}

// iterate() and getSize() ask this before each entry, so a long walk can be ended between two
// entries.
bool CDirIterator::isRunnable() const
{
    return isCurrentThreadRunningNotInteruptRequested();
}

// Only totalSize is reset; the lists are appended to. On false they hold what was found so far.
// The walk uses up the iterator, so a second call finds nothing and returns true with size 0.
bool CDirIterator::iterate(QList<CFileInfo> &folders, QList<CFileInfo> &files, qint64 &totalSize)
{
    totalSize = 0;
    while (hasNext()) {
        if (!isRunnable())
            return false;
        next();
        const QFileInfo info = QDirIterator::fileInfo();
        // A link to a folder lands among the files and adds 0 bytes.
        if (isRealDir(info)) {
            folders.append(CFileInfo(info));
        } else {
            files.append(CFileInfo(info));
            totalSize += plainSizeOf(info);
        }
    }
    return true;
}

bool CDirIterator::iterate(QList<CFileInfo> &folders, QList<CFileInfo> &files)
{
    qint64 ignored = 0;
    return iterate(folders, files, ignored);
}

// Gives the same sum as iterate() without building lists, and uses up the iterator in the same
// way.
bool CDirIterator::getSize(qint64 &totalSize)
{
    totalSize = 0;
    while (hasNext()) {
        if (!isRunnable())
            return false;
        next();
        const QFileInfo info = QDirIterator::fileInfo();
        if (!isRealDir(info))
            totalSize += plainSizeOf(info);
    }
    return true;
}

// ---------------------------------------------------------------------------
// CProgressEnabledDir

CProgressEnabledDir::CProgressEnabledDir(const CPath &path)
    : CDir(path)
{
}

CProgressEnabledDir::CProgressEnabledDir(
    const CPath &path, const QString &nameFilter, QDir::SortFlags sort, QDir::Filters filters)
    : CDir(path, nameFilter, sort, filters)
{
}

CProgressEnabledDir::CProgressEnabledDir(const QDir &dir)
    : CDir(dir)
{
}

CProgressEnabledDir::CProgressEnabledDir(const CDir &dir)
    : CDir(dir)
{
}

CProgressEnabledDir::~CProgressEnabledDir() = default;

// Collects the paths that processing() will tick off and returns the bytes of the matching files,
// or -1 with the progress state cleared if the walk was interrupted. Matching folders count as
// steps but add no bytes.
qint64 CProgressEnabledDir::initProgress(
    QStringList patterns, QDir::Filters filters, bool recursive)
{
    QList<CFileInfo> folders;
    QList<CFileInfo> files;
    qint64 size = 0;
    CDirIterator walk(CPath(absolutePath()), filters,
        recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    if (!walk.iterate(folders, files, size)) {
        m_Pending.clear();
        m_Max = 0;
        return -1;
    }

    if (patterns.isEmpty())
        patterns.append(QStringLiteral("*"));
    QList<QRegExp> compiled;
    compiled.reserve(patterns.size());
    for (const QString &pattern : qAsConst(patterns))
        compiled.append(QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard));

    m_Pending.clear();
    // The walk summed all files, so the others are subtracted: with files of 100 and 50 bytes
    // where only the first matches, 150 - 50 leaves 100.
    for (const CFileInfo &file : qAsConst(files)) {
        // The total counts the bytes of the matching files only.
        if (!addToSetIfMatch(compiled, file.absoluteFilePath(), m_Pending))
            size -= plainSizeOf(file);
    }
    for (const CFileInfo &folder : qAsConst(folders))
        addToSetIfMatch(compiled, folder.absoluteFilePath(), m_Pending);
    KM_ASSERT(size >= 0);
    // Stays fixed from here on, while m_Pending shrinks as paths are handled.
    m_Max = m_Pending.size();
    return size;
}

void CProgressEnabledDir::processing(const QString &path) const
{
    // Removing a path that is unknown or already handled changes nothing, so a repeated report
    // cannot advance the count. With three paths collected, the first report signals 1 of 3, and
    // the same path again still 1 of 3.
    m_Pending.remove(path);
    emit progress(m_Max - m_Pending.size(), m_Max, path);
}
