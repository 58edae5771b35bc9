#include "sync/FSDBOperations.h"

#include <functional>
#include <vector>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/EnumToString.h"

namespace {

// The hub calls of this thread's running transaction, oldest first: they go
// out together after its commit, and are dropped with its rollback.
thread_local std::vector<std::function<void()>> t_FsdbHubBatch;

// Hands one hub call to the main thread. Inside a transaction the call waits
// for the outermost commit, so that nobody is told of rows that may still be
// rolled back, and all calls of a transaction travel in one queued call (a
// group of the archiver reports hundreds of versions at once; one event per
// signal would pile up while the main thread waits for the database lock).
void fsdbPostToHub(CSwitchBoard *hub, std::function<void()> call)
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection) {
        QMetaObject::invokeMethod(hub, std::move(call), Qt::QueuedConnection);
        return;
    }
    const bool pending = !t_FsdbHubBatch.empty();
    t_FsdbHubBatch.push_back(std::move(call));
    if (pending)
        return;
    connection->onRollback([] { t_FsdbHubBatch.clear(); });
    connection->onCommit([hub] {
        std::vector<std::function<void()>> calls;
        calls.swap(t_FsdbHubBatch);
        QMetaObject::invokeMethod(
            hub,
            [calls = std::move(calls)]() {
                for (const std::function<void()> &c : calls)
                    c();
            },
            Qt::QueuedConnection);
    });
    // Without a transaction the call went out at once, or was dropped as
    // part of work an inner level rolled back.
    if (!connection->isTransactionRunning())
        t_FsdbHubBatch.clear();
}

// Connects a signal of the operations to the hub's signal of the same
// arguments: a direct slot copies the arguments on the emitting thread into
// a call handed to the hub, which emits them there. The hub's signal may be
// one CSwitchBoard inherits from CSignalHub.
template<typename HubClass, typename... Args>
void fsdbRelayToHub(CFSDBOperations *operations, CSwitchBoard *hub, void (CFSDBOperations::*from)(Args...),
    void (HubClass::*to)(Args...))
{
    const bool connected = bool(QObject::connect(
        operations, from, hub,
        [hub, to](Args... args) { fsdbPostToHub(hub, [hub, to, args...]() { (hub->*to)(args...); }); },
        Qt::DirectConnection));
    KM_ASSERT(connected);
}

} // namespace

CFSDBOperations::CFSDBOperations(CSpace *space, CTask *task)
    : QObject(nullptr)
    , m_Event(CEventType::ET_EndOfStream)
    , m_Space(space)
    , m_Task(task)
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    // Each signal is re-emitted by the hub in the main event loop with
    // copies of the arguments, in the order this thread emitted them, once
    // the transaction it was emitted in has committed. The
    // copies are made here, on the emitting thread, into the queued call
    // (rather than by a queued signal-to-signal connection, which copies
    // inside Qt): records travel between threads as values made before the
    // hand-off, which the thread sanitizer build can see.
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileEntryChanged, &CSwitchBoard::fileEntryChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::versionEntryChanged, &CSwitchBoard::versionEntryChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::versionArchivedChanged, &CSwitchBoard::versionArchivedChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::newFileVersionReceived, &CSwitchBoard::newFileVersionReceived);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileVersionImported, &CSwitchBoard::fileVersionImported);
    fsdbRelayToHub(this, hub, &CFSDBOperations::trashContentChanged, &CSwitchBoard::trashContentChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileUnpurged, &CSwitchBoard::fileUnpurged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::filePurged, &CSwitchBoard::filePurged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::inboxEntryChanged, &CSwitchBoard::inboxEntryChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileDelayed, &CSwitchBoard::fileDelayed);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileUndelayed, &CSwitchBoard::fileUndelayed);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileAllUndelayed, &CSwitchBoard::fileAllUndelayed);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileVersionCommented, &CSwitchBoard::fileVersionCommented);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileVersionUncommented, &CSwitchBoard::fileVersionUncommented);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileCommentsDeleted, &CSwitchBoard::fileCommentsDeleted);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileVersionPublished, &CSwitchBoard::fileVersionPublished);
    fsdbRelayToHub(
        this, hub, &CFSDBOperations::fileVersionPublishMetaChanged, &CSwitchBoard::fileVersionPublishMetaChanged);
    fsdbRelayToHub(this, hub, &CFSDBOperations::fileVersionUnpublished, &CSwitchBoard::fileVersionUnpublished);
    fsdbRelayToHub(this, hub, &CFSDBOperations::spaceCommented, &CSwitchBoard::spaceCommented);
    fsdbRelayToHub(this, hub, &CFSDBOperations::spaceUncommented, &CSwitchBoard::spaceUncommented);
    fsdbRelayToHub(this, hub, &CFSDBOperations::spaceCommentsDeleted, &CSwitchBoard::spaceCommentsDeleted);
}

CFSDBOperations::~CFSDBOperations() = default;

bool CFSDBOperations::isRunnable()
{
    // The task's own test, with the thread-interruption check and without
    // the time-slice check.
    if (m_Task)
        return m_Task->isRunnable(false, true);
    if (m_Space)
        return m_Space->isOfflineAvailableSpaceTaskRunnable();
    kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
    return false;
}

bool CFSDBOperations::exitProcessing(Status status, const CContext &context)
{
    // The context's effect is its pushed frame, which the log writer appends.
    Q_UNUSED(context)
    const bool succeeded = status == Success || status == Skip;
    if (status == m_Status)
        return succeeded;
    if (!succeeded && status != WaitForDownload) {
        KM_LOG << qPrintable(QStringLiteral("Status changed from %1 to %2")
                                 .arg(statusToString(m_Status), statusToString(status)));
        if (m_Event.isValid())
            KM_LOG << m_Event;
    }
    m_Status = status;
    return succeeded;
}

QByteArray CFSDBOperations::getEventGroupGlobalID()
{
    if (m_EventGroupGlobalID.isEmpty()) {
        if (CGlobalIDGenerator *generator = CGlobalIDGenerator::instance())
            m_EventGroupGlobalID = generator->createGlobalID();
    }
    return m_EventGroupGlobalID;
}

QString CFSDBOperations::statusToString(Status status)
{
    return enumToString<CFSDBOperations, Status>(status, "Status", false, true);
}
