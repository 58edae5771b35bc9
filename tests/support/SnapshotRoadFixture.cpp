#include "support/SnapshotRoadFixture.h"

#include <QDir>
#include <QFileInfo>

#include "core/Space.h"
#include "core/SpacePrivate.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "db/DBQuery.h"
#include "sync/SnapshotTask.h"
#include "support/ArchiveStandIn.h"
#include "support/DBFixture.h"
#include "support/FakeHostTransfer.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/WorkingCacheTestUtil.h"
#include "support/RecordingTransferManager.h"
#include "transfer/TransferManager.h"
#include "db/TransferTypes.h"

namespace {

// The recording transfer manager is reached through a static accessor and outlives the fixture, so
// it is reset both before and after a test; otherwise recorded uploads or a forced failure would
// carry over into the next one.
void snapshotRoadResetStandIns()
{
    CRecordingTransferManager::installed()->clearUploadCallsForTesting();
    CRecordingTransferManager::installed()->setUploadFailsForTesting(false);
}

} // namespace

CSnapshotRoadFixture::CSnapshotRoadFixture(const QString &url)
    : m_Clock(new CFakeClock)
    , m_Tasks(new CScopedTaskManager)
    , m_Spaces(new CSpaceFixture)
    , m_Archive(new CArchiveStandIn)
    , m_Host(new CFakeHostTransfer)
    , m_HostGuard(new CFakeHostTransferGuard(m_Host.get()))
    , m_Cache(new CScopedWorkingCache)
{
    (*m_Tasks)->resetQueues();
    resetTaskGates();
    snapshotRoadResetStandIns();
    // An early return leaves m_Valid false and m_Task null, so a test has to check isValid()
    // before runOnce(), which uses the task unchecked.
    if (!m_Spaces->isValid())
        return;
    if (url.isEmpty()) {
        m_Space = SnapshotFixture::build(*m_Spaces, QStringLiteral("Road"));
    } else {
        // With a URL given, only the Space, its ID, the local member and the local device are
        // filled in; the folder, file, comment and publication fields of m_Space stay empty or 0.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Road");
        options.url = url;
        m_Space.space = m_Spaces->addSpace(options);
        if (m_Space.space) {
            m_Space.spaceID = m_Space.space->getSpaceID();
            m_Space.local = m_Spaces->localMember(m_Space.spaceID);
            // value(0) gives 0 for an empty list, where first() would assert.
            m_Space.localDevice = m_Space.local.deviceIDs.value(0);
        }
    }
    if (!m_Space.space || !m_Space.spaceID)
        return;
    CSpace *space = m_Space.space.data();
    // Started as the agent starts its Spaces; statistics came from the server
    // once; the initial scan is done.
    space->setEnabled(true);
    CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(m_Clock->currentMSecsSinceEpoch());
    space->setInitialScanned(true);
    m_Task.reset(new CSnapshotTask(m_Space.spaceID));
    m_Valid = m_Task && space->isSnapshotRunnable()
        && space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
}

CSnapshotRoadFixture::~CSnapshotRoadFixture()
{
    // The task and the Space reference go before the manager in m_Spaces that owns the Space's
    // world, and the guard goes before the host whose raw pointer it was given.
    m_Task.reset();
    m_Space = CSnapshotFixtureSpace();
    m_Cache.reset();
    m_Archive.reset();
    m_HostGuard.reset();
    m_Host.reset();
    m_Spaces.reset();
    m_Tasks.reset();
    m_Clock.reset();
    snapshotRoadResetStandIns();
    CTask::setTasksMayStart(false);
}

int CSnapshotRoadFixture::logPasses() const
{
    return m_Host->calls(QStringLiteral("getLog")).size();
}

qint64 CSnapshotRoadFixture::runOnce()
{
    // Clears any earlier request, so that the schedule read at the end was made by this run.
    m_Task->unschedule();
    m_Task->prepareTask();
    {
        // Held until after exitPerform(); the inner block releases it before the schedule is read.
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        m_Task->performTask();
        m_Task->exitPerform();
    }
    const CScheduleInfo info = m_Task->getCurrentScheduleInfo();
    if (info.isNull())
        return -1;
    // A task in a queue other than the timed one counts as due at once, whatever its execution
    // time.
    if (info.getQueue() != (*m_Tasks)->terminQ())
        return 0;
    // With the clock at 1000 and an execution time of 301000 this gives 300000.
    return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
}

bool CSnapshotRoadFixture::setMessageLogPosition(const QString &text)
{
    // Succeeds only when the position read back prints exactly as the given text.
    return space()->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, text, true, nullptr)
        && space()->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)
        && space()->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE)->toString() == text;
}

quint32 CSnapshotRoadFixture::addSnapshot(const QByteArray &globalID, CSnapshot::Phase phase,
    const QString &position, unsigned int databaseVersion, qint64 size, const QVariantMap &columns)
{
    QVariantMap row {{"GlobalID", globalID}, {"SnapshotPhase", int(phase)}, {"SpaceLogPosition", position},
        {"DatabaseVersion", databaseVersion}, {"Size", size}, {"ResourceID", QByteArray("res-") + globalID},
        {"Fingerprint", QByteArray(16, '\x11')}};
    // insert() replaces existing keys, so an entry in columns wins over the defaults and the other
    // arguments: {"Size", 5} beats size.
    for (auto it = columns.cbegin(); it != columns.cend(); ++it)
        row.insert(it.key(), it.value());
    return m_Spaces->db().addSnapshot(m_Space.spaceID, row);
}

int CSnapshotRoadFixture::phaseOf(quint32 snapshotID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT SnapshotPhase FROM tbl_snapshot WHERE ID = ?"));
    query.bindValue(0, QVariant(snapshotID));
    // A failed query also gives -1, just like a missing row.
    if (!query.execute() || !query.next())
        return -1;
    return query.valueAsInt(QStringLiteral("SnapshotPhase"));
}

QStringList CSnapshotRoadFixture::snapshotFolderEntries() const
{
    const QString folder
        = CSnapshot::getTempSnapshotPathForSpace(space()->getGlobalSpaceID()).absolutePathAndName();
    // Hidden and system entries are listed too, so leftovers with a leading dot show up. A missing
    // folder gives an empty list as well; snapshotFolderExists() tells the two apart.
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
}

bool CSnapshotRoadFixture::snapshotFolderExists() const
{
    return QFileInfo(CSnapshot::getTempSnapshotPathForSpace(space()->getGlobalSpaceID()).absolutePathAndName())
        .isDir();
}

QByteArray CSnapshotRoadFixture::deviceID() const
{
    return space()->getLocalDeviceGlobalID().toLatin1();
}
