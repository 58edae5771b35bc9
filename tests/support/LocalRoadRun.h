#pragma once

#include <functional>

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

class CFakeClock;
class CScopedTaskManager;
class CSpace;
class CSpaceFixture;

// The agent's local parts as they run after login, for end-to-end tests of
// the local road (watcher -> scanner task -> archiver task -> outgoing
// events) in the test process or in a child program: the task threads, the
// Spaces of the space manager, the watcher thread and every Space's tasks,
// all real. Time comes from the test's fake clock, which settle() moves on
// only while every task thread waits, so that the scanner's quiet time and
// the retries come due without a test sleeping and without a scan starting
// while the test itself is still writing files.
//
//     CLocalRoadRun run(fixture, clock, tasks);
//     run.start(false);
//     QVERIFY(run.waitForWatch(space->getSpaceID()));
//     ... write files ...
//     QVERIFY(run.settle([&] { return CLocalRoadRun::drained(*space) && ...; }));
//     run.stop();
//
// Used from the thread that made the fixture (its database connection).
class CLocalRoadRun
{
public:
    CLocalRoadRun(CSpaceFixture &fixture, CFakeClock &clock, CScopedTaskManager &tasks);
    // On real time, for runs that reach a server (its requests carry the
    // time): settle() then only waits.
    CLocalRoadRun(CSpaceFixture &fixture, CScopedTaskManager &tasks);
    ~CLocalRoadRun();

    // Starts the task threads, then what the start-up controller starts
    // after login: with loadFromDatabase the address book and the Spaces as
    // stored (a Space then counts as not scanned yet, and the waiting
    // file-change rows are dropped); then the watcher and each Space's tasks.
    // beforeToggle, when given, runs after the task threads and the watcher
    // started and before the Spaces' tasks are switched on.
    void start(bool loadFromDatabase, const std::function<void()> &beforeToggle = {});
    // Stops the watcher and the task threads, as the agent does when it
    // quits, notes the orderly stop while still stopping (as the agent
    // does), then opens the gates again so that the test can read the
    // database afterwards. Called by the destructor when still running.
    void stop();

    // Every started task thread waits for work.
    bool quiet() const;
    // Waits until the condition holds, moving a fake clock on by 250 ms
    // whenever the task threads are quiet; false when the time is up (a
    // safety net: a thousand files take minutes on a loaded machine).
    bool settle(const std::function<bool()> &condition, int timeoutMs = 300000);
    // Waits until the watcher watches the Space's folder.
    bool waitForWatch(quint32 spaceID, int timeoutMs = 60000);

    // Nothing of the Space waits on the road: no buffered watcher report,
    // no scan job, no file-change row.
    static bool drained(CSpace &space);
    // Nothing of the Space waits on either road: drained, and no outgoing
    // or incoming event, no upload and no download left.
    static bool idle(CSpace &space);

private:
    CSpaceFixture &m_Fixture;
    // Null on real time.
    CFakeClock *m_Clock;
    CScopedTaskManager &m_Tasks;
    bool m_Running = false;
};

// What the database holds of one Space's files, read through plain SQL
// (an independent look at the rows the road wrote).
struct CLocalRoadState
{
    // Space-relative path and name ("/d1/f0001.txt") of each visible file
    // row outside the trash; a name twice means two rows.
    QStringList visibleFiles;
    // Per visible file: its versions, and those with content in the archive
    // (a resource ID and the Archived flag).
    QList<int> versions;
    QList<int> archivedVersions;
    // Versions of the Space without resource ID (delayed versions).
    int delayedVersions = 0;
    // Outgoing create-file-version events per file global ID, and those of
    // files the table does not hold visibly.
    QList<int> createEvents;
    int strayCreateEvents = 0;
    // Global IDs of the visible files, in the order of visibleFiles.
    QStringList globalIDs;

    static CLocalRoadState read(quint32 spaceID);
};

// Waits until an inotify descriptor of this process watches the folder
// (the watcher of a Space whose root it is); false when the time is up.
bool localRoadWaitForWatch(const QString &folder, int timeoutMs = 60000);

// The files below a folder (recursively), as Space-relative paths, without
// the entries the agent ignores.
QStringList localRoadFilesOnDisk(const QString &root);
