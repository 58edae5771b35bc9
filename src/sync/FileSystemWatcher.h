#pragma once

#include <QtGlobal>

// Watches the folders of the Spaces and reports changed folders to their
// Spaces; runs its own thread ("WATCH"). Created and shut down by the space
// manager.
// PENDING(sync): the inotify watcher and its thread; never created until then

class CFileSystemWatcher
{
public:
    CFileSystemWatcher() = default;
    virtual ~CFileSystemWatcher() = default;

    // Adds or removes the watches of a Space whose watchability changed.
    virtual bool spaceRunnabilityChanged(quint32 spaceID)
    {
        Q_UNUSED(spaceID)
        return false;
    }
};
