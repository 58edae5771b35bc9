#pragma once

#include <atomic>

#include <QtGlobal>

// Watches the folders of the Spaces and reports changed folders to their
// Spaces; runs its own thread ("WATCH"). Created and shut down by the space
// manager.
// PENDING(sync): the inotify watcher and its thread; created and started, but watches nothing

class CFileSystemWatcher
{
public:
    CFileSystemWatcher() = default;
    virtual ~CFileSystemWatcher() = default;

    // Starts the watcher thread / asks it to stop (`wait`: until it ended).
    virtual void startUp() { m_Running = true; }
    virtual void shutdown(bool wait)
    {
        Q_UNUSED(wait)
        m_Running = false;
    }
    virtual bool isRunning() const { return m_Running; }
    virtual bool isFinished() const { return !m_Running; }

    // Adds or removes the watches of a Space whose watchability changed.
    virtual bool spaceRunnabilityChanged(quint32 spaceID)
    {
        Q_UNUSED(spaceID)
        return false;
    }

private:
    std::atomic<bool> m_Running {false};
};
