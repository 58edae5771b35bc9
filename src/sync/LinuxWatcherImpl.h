#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>

#include "misc/Path.h"

class CLinuxFileSystemWatcherEngine;
class CLinuxInotifyKernel;
class IInotifyKernel;
class QSocketNotifier;

// The inotify object of the Linux watcher engine: owns one inotify instance,
// adds one kernel watch per folder below each watched root, keeps the map
// from kernel watch descriptors to folders, reads and decodes the kernel's
// event records, follows folders created, deleted and moved, and signals
// each event and each overflow to the engine.
//
// Created by the engine's initialize() and deleted by its finalize(), both
// on the watcher thread; everything here runs on that thread, so nothing is
// locked. Closing the instance drops every kernel watch.
//
// A root is either watched with its whole tree or not at all: when a watch
// below it cannot be added, the watches added for it are taken back, so that
// no watch is left whose events could not be placed.
class CLinuxWatcherImpl : public QObject
{
    Q_OBJECT

public:
    // One watched root: the kernel watch descriptor of its folder (-1 until
    // assigned; 0 for "no such root"), its absolute path, and the recursive
    // flag (kept, not consulted: every root is watched with its subfolders).
    class CRoot
    {
    public:
        CRoot() = default;
        CRoot(int id, const CPath &path, bool recursive)
            : m_Id(id)
            , m_Path(path)
            , m_Recursive(recursive)
        {
        }

        int m_Id = 0;
        CPath m_Path;
        bool m_Recursive = false;
    };

    // Kernel calls go to `kernel` (not owned); null: the system's inotify.
    CLinuxWatcherImpl(CLinuxFileSystemWatcherEngine *engine, QObject *parent, IInotifyKernel *kernel = nullptr);
    ~CLinuxWatcherImpl() override;

    // Watches the folder and everything below it; false (and nothing kept)
    // when any watch could not be added.
    bool addWatchPath(const CPath &path, bool recursive);
    // Drops the root and all its watches; false when it is not watched.
    bool removeWatchPath(const CPath &path);
    // Watches the folder below the root and all folders below it; the kernel
    // descriptor of the folder, or -1. Every descriptor this call added to
    // the map is appended to `added`.
    int addWatch(const CPath &relativePath, const CRoot &root, QList<int> *added = nullptr);
    // Drops the watches of the folder and every folder below it (names
    // compared case-sensitively); the empty path drops the whole root.
    bool removeWatch(const CPath &relativePath, const CRoot &root);
    const CRoot &getRootById(int id) const;

    // For tests and diagnostics: descriptor -> (root ID, folder below root).
    const QMap<int, QPair<int, CPath>> &getPaths() const { return m_Paths; }
    const QList<CRoot> &getRoots() const { return m_Roots; }
    bool hasInstance() const { return m_Descriptor > 0; }

public slots:
    void onReadyRead();

signals:
    // An entry changed: the root's path and the entry's path below it.
    void notification(CPath root, CPath relativePath, int mask);
    void overflow();
    // A root's tree could no longer be watched whole; it was dropped.
    void watchFailed(CPath root);

private:
    Q_DISABLE_COPY(CLinuxWatcherImpl)

    // Takes back the watches of a failed root (or of the root's part given).
    void dropWatches(const QList<int> &descriptors);
    void dropRoot(const CRoot &root);

    CLinuxFileSystemWatcherEngine *m_Engine;
    std::unique_ptr<CLinuxInotifyKernel> m_OwnKernel;
    IInotifyKernel *m_Kernel;
    // The inotify instance; 0 or less: none.
    int m_Descriptor = -1;
    // The descriptor records are read from (the instance itself on Linux).
    int m_ReadDescriptor = -1;
    QMap<int, QPair<int, CPath>> m_Paths;
    QList<CRoot> m_Roots;
    QSocketNotifier *m_Notifier = nullptr;
    // The start of a record whose rest has not been read yet.
    QByteArray m_Partial;
};
