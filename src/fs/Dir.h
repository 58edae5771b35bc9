#pragma once

// CDir: the directory object. A QDir bound to a CPath that is also a CFSInfo,
// so a folder's attributes, time stamps and last error are reached like a
// file's. On top of QDir: creation and removal that log the operating-system
// error, recursive emptying and removal (optionally going on past errors), a
// recursive copy, an exact-name listing, case-aware existence tests, a move
// of a folder tree to another volume with rollback, and an abort switch.
//
// Recursive operations never follow symbolic links: a link (to a file or a
// folder) inside a tree is removed or copied as a link, so nothing outside
// the tree is touched and link cycles cannot trap a walk. rmdir() of a link
// removes the link; only a folder the caller names itself (mkempty(), the
// source of copy()) is reached through a link.
//
// One thread at a time, except abort(), which any thread may call while
// another runs a long operation on the same object; every removing or
// copying step first tests the counter and stops with false once it is set.
//
// CDirIterator walks below a folder and sums file sizes, stopping when the
// current thread is asked to stop. CProgressEnabledDir announces each entry a
// remove or copy handles as a `progress` signal.

#include <QAtomicInt>
#include <QDir>
#include <QDirIterator>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "fs/FSInfo.h"

class CFileInfo;
class CPath;

// What moveRecursive asks of the world outside the two folders; tests hand
// in their own.
class IDirMoveEnvironment
{
public:
    virtual ~IDirMoveEnvironment() = default;
    // Size and free bytes (-1 when not reported) of the volume that holds
    // `path`, which need not exist yet; its folder must. False when the
    // volume cannot be found.
    virtual bool volumeSizes(const CPath &path, qint64 &size, qint64 &freeSize) const = 0;
    // Read before each step of the copy pass; false rolls the move back.
    virtual bool isApplicationRunning() const = 0;
};

class CDir : public QDir, public CFSInfo
{
public:
    explicit CDir(const CPath &path);
    CDir(const CPath &path, const QString &nameFilter,
        QDir::SortFlags sort = QDir::SortFlags(QDir::Name | QDir::IgnoreCase),
        QDir::Filters filters = QDir::AllEntries);
    explicit CDir(const QDir &dir);
    CDir(const CDir &other);
    // A null string gives a neutral object on the current folder; every
    // operation takes absolute paths, so it serves any of them.
    explicit CDir(const QString &path = QString());
    ~CDir() override;

    // Keeps this object's abort counter.
    CDir &operator=(const CDir &other);

    // --- Position. setPath resets the abort counter.
    void setPath(const CPath &path);
    void setFileName(const CPath &path) { setPath(path); }
    void init(const CPath &path);
    bool cd(const CPath &path);
    bool cdUp();

    void abort();
    bool isAborted() const { return m_Abort.loadAcquire() != 0; }

    // Hook through which every removing or copying operation announces the
    // absolute path of each entry it is about to handle.
    virtual void processing(const QString &path) const;

    // --- Listing.
    QStringList entryList(
        QDir::Filters filters = QDir::NoFilter, QDir::SortFlags sort = QDir::NoSort) const;
    QList<CFileInfo> entryInfoList(
        QDir::Filters filters = QDir::NoFilter, QDir::SortFlags sort = QDir::NoSort) const;
    // Without exactMatch the names are wildcard patterns. With it, entries
    // whose whole name equals one of the names, compared case-sensitively
    // when `filters` holds QDir::CaseSensitive; an entry appears once per
    // name equal to it.
    QStringList entryList(const QStringList &names, bool exactMatch,
        QDir::Filters filters = QDir::NoFilter, QDir::SortFlags sort = QDir::NoSort) const;
    QList<CFileInfo> entryInfoList(const QStringList &names, bool exactMatch,
        QDir::Filters filters = QDir::NoFilter, QDir::SortFlags sort = QDir::NoSort) const;
    // Every entry but "." and "..", hidden and system ones included, files
    // first, then folders, each by name.
    static QFileInfoList content(const QDir &dir);
    static QList<CFileInfo> drives();
    bool contains(QDir::Filters filters, bool recursive) const;

    // --- Existence.
    bool exists() const { return QDir::exists(); }
    // Any entry, file or folder.
    bool exists(const CPath &path) const;
    bool exists(Qt::CaseSensitivity cs) const;
    bool exists(const CPath &path, Qt::CaseSensitivity cs) const;

    // --- Creation, removal, copy, rename, move. Failures are logged at
    // "[Critical]" by the operation that failed.
    bool mkdir(const CPath &path) const;
    bool mkpath(const CPath &path) const;
    bool remove(const CPath &path);
    // With ignoreErrors a failed entry is logged and skipped; the result then
    // tells only whether the folder itself was removed.
    bool rmdir(const CPath &path, bool recursive = false, bool ignoreErrors = false);
    // Removes everything inside the folder; the folder stays.
    bool mkempty(const CPath &path, bool ignoreErrors = false);
    bool rmpath(const CPath &path, bool recursive = false, bool ignoreErrors = false) const;
    bool remove(const QStringList &names, QDir::Filters filters, bool recursive, bool ignoreErrors);
    bool remove(QDir::Filters filters, bool recursive, bool ignoreErrors);
    // Existing files in the target are never replaced; `overwrite` removes the
    // whole target folder first.
    bool copy(const CPath &source, const CPath &target, bool overwrite, bool ignoreErrors) const;
    bool copy(const CPath &target, bool overwrite, bool ignoreErrors) const;
    // The two trailing flags change nothing; callers pass false.
    bool rename(const CPath &from, const CPath &to, bool, bool);

    // Moves a folder tree by copy and delete. The target must not exist yet;
    // on failure or when the application stops, what was copied is removed
    // again and the source stays whole.
    static bool moveRecursive(const CPath &source, const CPath &target);
    static bool moveRecursive(
        const CPath &source, const CPath &target, const IDirMoveEnvironment &environment);

private:
    void followPath();
    // Step 3 of emptying and removing by filter, for one listed entry.
    bool removeEntry(const QFileInfo &entry, bool recursive, bool ignoreErrors);

    QAtomicInt m_Abort;
};

class CDirIterator : public QDirIterator
{
public:
    CDirIterator(
        const CDir &dir, QDirIterator::IteratorFlags flags = QDirIterator::NoIteratorFlags);
    explicit CDirIterator(
        const CPath &path, QDirIterator::IteratorFlags flags = QDirIterator::NoIteratorFlags);
    CDirIterator(const CPath &path, QDir::Filters filters,
        QDirIterator::IteratorFlags flags = QDirIterator::NoIteratorFlags);
    CDirIterator(const CPath &path, const QStringList &nameFilters,
        QDir::Filters filters = QDir::NoFilter,
        QDirIterator::IteratorFlags flags = QDirIterator::NoIteratorFlags);
    virtual ~CDirIterator();

    CFileInfo fileInfo() const;
    bool isRunnable() const;

    // Collects folders and other entries (symbolic links count as entries,
    // never as folders) and sums the plain sizes of files. False when the
    // current thread was asked to stop; what was gathered stays.
    bool iterate(QList<CFileInfo> &folders, QList<CFileInfo> &files, qint64 &totalSize);
    bool iterate(QList<CFileInfo> &folders, QList<CFileInfo> &files);
    bool getSize(qint64 &totalSize);
};

class CProgressEnabledDir : public QObject, public CDir
{
    Q_OBJECT

public:
    explicit CProgressEnabledDir(const CPath &path);
    CProgressEnabledDir(
        const CPath &path, const QString &nameFilter, QDir::SortFlags sort, QDir::Filters filters);
    explicit CProgressEnabledDir(const QDir &dir);
    explicit CProgressEnabledDir(const CDir &dir);
    ~CProgressEnabledDir() override;

    // Records which entries the next remove or copy will handle; returns the
    // bytes of the matching files, or -1 when the walk was stopped.
    qint64 initProgress(QStringList patterns, QDir::Filters filters, bool recursive);
    void processing(const QString &path) const override;

signals:
    void progress(int current, int max, QString path) const;

private:
    mutable QSet<QString> m_Pending;
    int m_Max = 0;
};
