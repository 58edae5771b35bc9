#pragma once

#include <QList>

#include "misc/Path.h"

class QDebug;

// The folders the watcher reported changed for one Space, collected until a
// scan takes them: Space-relative paths ("/a/b"), no empty path, no two
// equal paths. A folder below a buffered one keeps its own entry: the
// partial scan lists only a folder and one level below it, so a changed
// sub-folder deeper down would otherwise go unseen.
//
// Two live per Space: the Space's own (written by the watcher thread,
// guarded by the Space's lock) and the scanner task's (used by the task's
// perform only, no lock).
class CFSNotificationBuffer
{
public:
    CFSNotificationBuffer() = default;
    virtual ~CFSNotificationBuffer() = default;

    // Appends, in order, each path that is not empty and not yet buffered;
    // true when one was appended.
    bool add(const QList<CPath> &folders);
    // Removes every entry equal to a given non-empty path; true when one was
    // removed.
    bool remove(const QList<CPath> &folders);
    // The buffered folders sorted ascending by their text; emptied with clear.
    QList<CPath> getAll(bool clear);
    // The buffer's list, which may be emptied directly.
    QList<CPath> &list() { return m_Folders; }
    const QList<CPath> &list() const { return m_Folders; }
    void clear() { m_Folders.clear(); }
    bool isEmpty() const { return m_Folders.isEmpty(); }

private:
    QList<CPath> m_Folders;
};

// "(/a, /b)"
QDebug operator<<(QDebug stream, const CFSNotificationBuffer &buffer);
