#pragma once

#include <QList>

#include "misc/Path.h"

// The folders the watcher reported changed for one Space, collected until the
// scanner takes them: Space-relative paths, no empty path, no two equal
// paths. Held in the Space's private data and guarded by the Space's lock.
// PENDING(sync): removing reported folders and the debug output
class CFSNotificationBuffer
{
public:
    CFSNotificationBuffer() = default;
    virtual ~CFSNotificationBuffer() = default;

    // Appends, in order, each path that is not empty and not yet buffered;
    // true when one was appended.
    bool add(const QList<CPath> &folders);
    // The buffered folders sorted ascending; emptied with clear.
    QList<CPath> getAll(bool clear);
    // The buffer's list, which may be emptied directly.
    QList<CPath> &list() { return m_Folders; }
    void clear() { m_Folders.clear(); }
    bool isEmpty() const { return m_Folders.isEmpty(); }

private:
    QList<CPath> m_Folders;
};
