/*
 * Runs a Space's own snapshot task on the test thread against one shared fake log server. Call
 * resetStandIns() first, since it empties that server and installs it behind the transfer facade.
 * publish() then puts events made by createEvent() or deleteEvent() into the Space's snapshot log,
 * and perform() runs the task. logPasses() and scheduledDelay() show afterwards which logs were
 * read and when the task wants to run again.
 */
#include "support/SnapshotTaskTestUtil.h"

#include <QDateTime>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "misc/Clock.h"
#include "sync/SnapshotTask.h"
#include "support/SpaceTestAccess.h"
#include "support/FakeHostTransfer.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceTestAccess.h"
#include "transfer/HostTransfer.h"
#include "transfer/MessageBuilder.h"
#include "transfer/TransferManager.h"
#include "db/TransferTypes.h"

namespace SnapshotTaskTest {

CSnapshotTask *task(CSpace &space)
{
    // The cast is unchecked and relies on the TaskSnapshot slot holding a CSnapshotTask.
    return static_cast<CSnapshotTask *>(CSpaceTestAccess::task(space, CTask::TaskSnapshot));
}

void makeRunnable(CSpace &space)
{
    space.setEnabled(true);
    space.setTransferEnabled(true);
    space.setInitialScanned(true);
    CSpaceTestAccess::data(space).m_ServerStatistics.setSetTime(1);
}

CFakeHostTransfer &logServer()
{
    // Made on the first call and kept until the process ends, so the pointer given to
    // CHostTransfer stays valid between tests; its contents stay too, until clear().
    static CFakeHostTransfer server;
    return server;
}

int logPasses(int type)
{
    int passes = 0;
    for (const CFakeHostTransfer::Call &call : logServer().calls(QStringLiteral("getLog"))) {
        // The second recorded argument is the log type. A call recorded without one would read as
        // 0.
        if (call.arguments.value(1).toInt() == type)
            ++passes;
    }
    return passes;
}

void resetStandIns()
{
    logServer().clear();
    CHostTransfer::setDoubleForTesting(&logServer());
    CRecordingTransferManager::installed()->clearUploadCallsForTesting();
    CRecordingTransferManager::installed()->setUploadFailsForTesting(false);
    CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
    CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
}

void withinPerform(CTask *task, const std::function<void()> &body)
{
    task->unschedule();
    task->prepareTask();
    {
        // The reference lives until the block closes, after exitPerform().
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        body();
        task->exitPerform();
    }
}

void perform(CTask *task)
{
    withinPerform(task, [task]() { task->performTask(); });
}

qint64 scheduledDelay(const CTask *task)
{
    const CScheduleInfo info = task->getCurrentScheduleInfo();
    if (info.isNull())
        return -1;
    // 0 stands for as soon as possible and is no real time; subtracting the clock from it would
    // give a large negative delay.
    if (info.getExecTime() == 0)
        return 0;
    return qint64(info.getExecTime()) - CClock::instance()->currentMSecsSinceEpoch();
}

CEvent createEvent(quint32 spaceID, const QByteArray &snapshotID, const QString &logPosition,
    const QByteArray &creator, qint64 size)
{
    CEvent event(CEventType::ET_CreateSnapshot);
    event.m_Header.initHeader(spaceID);
    // Without a creator the event keeps the user ID it already has. The creator field below is
    // read back from the event, so the two agree in both cases.
    if (!creator.isEmpty())
        event.setUserGlobalID(creator);
    CCreateSnapshotEvent &view = event.m_CreateSnapshotEvent;
    view.setSnapshotGlobalID(snapshotID);
    // Derived from the snapshot ID, so a test can predict it: "S1" gives "RES-S1".
    view.setResourceGlobalID("RES-" + snapshotID);
    view.setCreatorID(event.getUserGlobalID());
    view.setCreateTime(CClock::instance()->now());
    view.setSpaceLogPosition(logPosition.toUtf8());
    view.setKernelVersion(QStringLiteral("5.1.0.100"));
    view.setDatabaseVersion(51);
    view.setSize(size);
    view.setFingerPrint(QByteArray(16, '\x5a'));
    return event;
}

CEvent deleteEvent(quint32 spaceID, const QByteArray &snapshotID, const QByteArray &deleter, qint64 deleteTimeMs)
{
    CEvent event(CEventType::ET_DeleteSnapshot);
    event.m_Header.initHeader(spaceID);
    event.setUserGlobalID(deleter);
    CDeleteSnapshotEvent &view = event.m_DeleteSnapshotEvent;
    view.setSnapshotGlobalID(snapshotID);
    view.setDeleterID(deleter);
    view.setDeleteTime(QDateTime::fromMSecsSinceEpoch(deleteTimeMs, Qt::UTC));
    return event;
}

void publish(quint32 spaceID, CEvent event)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    // A missing manager gives a null Space and a null Space gives an empty message, so the one
    // check below covers both of these and a failed encryption. The caller gets only the warning,
    // as nothing is returned.
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    const QByteArray message = space ? CFakeHostTransfer::encryptMessage(*space, event.storeForWeb()) : QByteArray();
    if (message.isEmpty()) {
        qWarning("Failed to build a snapshot-log message for Space %u", spaceID);
        return;
    }
    logServer().publishMessage(spaceID, CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, message);
}

} // namespace SnapshotTaskTest
