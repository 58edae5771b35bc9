#pragma once

#include <functional>

#include <QByteArray>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

class CEvent;
class CFakeHostTransfer;
class CSnapshotTask;
class CSpace;
class CTask;

// Helpers of the snapshot task tests: the Space's own task, runs of it on the
// test thread as a task thread performs it, the delay it asked for under the
// fake clock, and snapshot events as a member writes them into the log.
namespace SnapshotTaskTest {

// The task the Space owns.
CSnapshotTask *task(CSpace &space);
// What the snapshot task needs to run besides its phase: the Space enabled,
// transfers on, the server statistics retrieved, the initial scan done.
void makeRunnable(CSpace &space);
// Forgets the stand-ins' scripts and records (the server logs, the
// transfer manager's upload calls and download requests) and installs
// logServer() as the transfer facade's double.
void resetStandIns();
// The fake servers the Spaces' logs are read from (their "getLog" journal
// holds every log pass).
CFakeHostTransfer &logServer();
// The log passes of the kind made since resetStandIns().
int logPasses(int type);

// One perform: the schedule cleared first, then prepare, enter, perform, exit.
void perform(CTask *task);
// Runs `body` inside a perform of the task (the Space bound), in place of
// performTask(); the schedule is cleared first.
void withinPerform(CTask *task, const std::function<void()> &body);
// Milliseconds from the clock's now to the task's scheduled run; 0 for as
// soon as possible, -1 when not scheduled.
qint64 scheduledDelay(const CTask *task);

// A create-snapshot event stamped as `creator` (a device global ID; empty:
// this device) of the Space, for a snapshot at the log position.
CEvent createEvent(quint32 spaceID, const QByteArray &snapshotID, const QString &logPosition,
    const QByteArray &creator = QByteArray(), qint64 size = 4096);
CEvent deleteEvent(quint32 spaceID, const QByteArray &snapshotID, const QByteArray &deleter,
    qint64 deleteTimeMs);
// Writes the event into the Space's snapshot log as a message encrypted
// with the Space key, as the member that made it does.
void publish(quint32 spaceID, CEvent event);

} // namespace SnapshotTaskTest
