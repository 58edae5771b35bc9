#pragma once

#include <QList>

#include "misc/Path.h"

// The folders the watcher reported changed for one Space, collected until the
// scanner takes them. Held in the Space's private data and guarded by the
// Space's lock.
// PENDING(sync): merging reported folders into their buffered parents; until then a folder already
// buffered, or below one, is skipped and nothing else
class CFSNotificationBuffer
{
public:
    CFSNotificationBuffer() = default;

    // Adds the folders not covered by a buffered one; true when one was added.
    bool add(const QList<CPath> &folders);
    // The buffered folders; emptied with clear.
    QList<CPath> getAll(bool clear);
    // The buffer's list, which may be emptied directly.
    QList<CPath> &list() { return m_Folders; }
    void clear() { m_Folders.clear(); }
    bool isEmpty() const { return m_Folders.isEmpty(); }

private:
    QList<CPath> m_Folders;
};
