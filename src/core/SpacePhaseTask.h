#pragma once

#include <atomic>

#include <QObject>
#include <QSharedPointer>

#include "core/Task.h"

class CSpace;
class CSpaceManager;

// The one process-wide task that moves Spaces through the phases needing
// work outside synchronisation: initialising joined or recovered Spaces,
// bringing files into a folder, archiving, leaving and deleting (locally and
// on the server), committing a point-in-time recovery, finishing a blob
// clean-up. Each run also checks the Space folders, refreshes the settings of
// archived Spaces and of received invitations, accepts invitations on a
// web-portal agent and runs the automatic exports.
//
// Owned by the space manager, which schedules it; runs on a task thread and
// reschedules itself: after 300000 ms, or 120000 ms after a failed step or on
// a web-portal agent. Every step returns false when it must be tried again,
// and every step is safe to repeat: a Space deleted on its server remembers
// how far it got (CSpace::DeleteState) and resumes there.
class CSpacePhaseTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpacePhaseTask)

public:
    explicit CSpacePhaseTask(CSpaceManager *manager);
    ~CSpacePhaseTask() override;

    void performTask() override;

    virtual bool performSpaceInit(QSharedPointer<CSpace> space);
    virtual bool performRecoverPointInTimeSnapshot(QSharedPointer<CSpace> space);
    virtual bool performUnPurgeSpaceInFS(QSharedPointer<CSpace> space);
    // The seven flags as named; reenter_space needs archive_space, and
    // backup_fs excludes del_in_fs.
    virtual bool performSpaceDelete(QSharedPointer<CSpace> space, bool archive_space, bool backup_fs, bool del_in_fs,
        bool reenter_space, bool del_cache, bool del_on_server, bool remove_key_parcel);
    // Resumes at the Space's delete step: 0 the server, 1 the members'
    // notices, 2 the local user's kick, 3 done.
    bool deleteSpaceOnServer(QSharedPointer<CSpace> space);
    virtual bool performCleanupBlobs(QSharedPointer<CSpace> space);
    bool performAutoExport(bool activities, bool readConfirmations);

    // Milliseconds since the epoch of the last settings check; 0 before it.
    qint64 getLastSettingsCheckForTesting() const { return m_LastSettingsCheck.load(); }
    // Archived Spaces are logged once per agent run.
    static void resetArchivedSpacesLoggedForTesting();

private:
    // The phase's action for one Space; false to try again.
    bool performPhaseAction(const QSharedPointer<CSpace> &space);

    CSpaceManager *const m_Manager;
    std::atomic<qint64> m_LastSettingsCheck {0};
};
