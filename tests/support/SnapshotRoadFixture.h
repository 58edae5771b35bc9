#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "sync/Snapshot.h"
#include "support/SnapshotFixture.h"

class CArchiveStandIn;
class CFakeClock;
class CFakeHostTransfer;
class CFakeHostTransferGuard;
class CScopedTaskManager;
class CScopedWorkingCache;
class CSnapshotTask;
class CSpaceFixture;

// An active Space whose snapshot task may run, for the tests of the creation,
// upload and retention road: a fake clock, a task manager of the test's own,
// the rich snapshot fixture Space (a Host Server URL, statistics known, the
// initial scan done), the archive stand-in storing for real, and the transfer
// stand-ins (server logs, message builder, transfer manager) and the
// working-cache record reset. Make it in init(), drop it in cleanup().
//
//     CSnapshotRoadFixture f;
//     f.setMessageLogPosition("0_5000");
//     QCOMPARE(f.runOnce(), qint64(300000));
class CSnapshotRoadFixture
{
    Q_DISABLE_COPY(CSnapshotRoadFixture)

public:
    // url: empty for the fixture's Host Server URL.
    explicit CSnapshotRoadFixture(const QString &url = QString());
    ~CSnapshotRoadFixture();

    bool isValid() const { return m_Valid; }
    CSpaceFixture &spaces() const { return *m_Spaces; }
    const CSnapshotFixtureSpace &fixtureSpace() const { return m_Space; }
    CSpace *space() const { return m_Space.space.data(); }
    quint32 spaceID() const { return m_Space.spaceID; }
    // A snapshot task of the test's own for the Space: what it asks for is
    // its own, while the Space's re-toggling of its tasks (which schedules
    // the Space's snapshot task at once whenever the in-progress flag
    // changes) goes to the Space's task, which never runs here.
    CSnapshotTask *task() const { return m_Task.get(); }
    CFakeClock &clock() const { return *m_Clock; }
    CArchiveStandIn &archive() const { return *m_Archive; }
    // The servers behind the transfer facade: the Space's logs (empty until
    // a test publishes) and the journal of the log passes.
    CFakeHostTransfer &host() const { return *m_Host; }
    // The log passes made since the fixture was built.
    int logPasses() const;
    // The working-cache budget of the road (1 GiB, 25 %).
    CScopedWorkingCache &workingCache() const { return *m_Cache; }

    // One perform of the snapshot task on the calling thread, as a
    // task thread runs it, from an unscheduled task. Returns when it asked to
    // run next: -1 not at all, 0 as soon as possible, else the delay in ms
    // from the fake clock's now.
    qint64 runOnce();

    // The Space's message-log position, in database and memory.
    bool setMessageLogPosition(const QString &text);
    // A tbl_snapshot row of the Space with the log position text, the
    // phase, database version and size; resource ID "res-<global ID>".
    quint32 addSnapshot(const QByteArray &globalID, CSnapshot::Phase phase, const QString &position,
        unsigned int databaseVersion = 51, qint64 size = 1000, const QVariantMap &columns = QVariantMap());
    // The phase column of a row; -1 when there is none.
    static int phaseOf(quint32 snapshotID);
    // Names of the entries of the Space's snapshot folder.
    QStringList snapshotFolderEntries() const;
    bool snapshotFolderExists() const;
    // The local device's global ID in the Space, as the task sends it.
    QByteArray deviceID() const;

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Spaces;
    std::unique_ptr<CArchiveStandIn> m_Archive;
    std::unique_ptr<CFakeHostTransfer> m_Host;
    std::unique_ptr<CFakeHostTransferGuard> m_HostGuard;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    CSnapshotFixtureSpace m_Space;
    std::unique_ptr<CSnapshotTask> m_Task;
    bool m_Valid = false;
};
