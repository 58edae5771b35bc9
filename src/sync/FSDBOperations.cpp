#include "sync/FSDBOperations.h"

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/SwitchBoard.h"
#include "misc/EnumToString.h"

namespace {

// Connects a signal of the operations to the hub's signal of the same
// arguments: a direct slot copies the arguments on the emitting thread into
// a call queued to the hub, which emits them there.
template<typename... Args>
void fsdbRelayToHub(CFSDBOperations *operations, CSwitchBoard *hub, void (CFSDBOperations::*from)(Args...),
    void (CSwitchBoard::*to)(Args...))
{
    const bool connected = bool(QObject::connect(
        operations, from, hub,
        [hub, to](Args... args) {
            QMetaObject::invokeMethod(
                hub, [hub, to, args...]() { (hub->*to)(args...); }, Qt::QueuedConnection);
        },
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
    // copies of the arguments, in the order this thread emitted them. The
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
