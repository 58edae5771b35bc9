#include "sync/FSDBOperations.h"

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/SwitchBoard.h"
#include "misc/EnumToString.h"

CFSDBOperations::CFSDBOperations(CSpace *space, CTask *task)
    : QObject(nullptr)
    , m_Event(CEventType::ET_EndOfStream)
    , m_Space(space)
    , m_Task(task)
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    // Signal to signal, queued: the hub re-emits in the main event loop with
    // copies of the arguments, in the order this thread emitted them.
    const auto relay = [this, hub](const char *signal) {
        const bool connect_result = connect(this, signal, hub, signal, Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    };
    relay(SIGNAL(fileEntryChanged(CDBFile)));
    relay(SIGNAL(versionEntryChanged(CDBVersion)));
    relay(SIGNAL(versionArchivedChanged(CDBVersion)));
    relay(SIGNAL(newFileVersionReceived(CDBFile, CDBVersion)));
    relay(SIGNAL(fileVersionImported(quint32, QString, QString)));
    relay(SIGNAL(trashContentChanged(quint32)));
    relay(SIGNAL(fileUnpurged(CDBFile, CPath)));
    relay(SIGNAL(filePurged(CDBFile, CPath)));
    relay(SIGNAL(inboxEntryChanged(CDBInbox, CDBFile)));
    relay(SIGNAL(fileDelayed(quint32, QString, QString, bool, bool, CDelayedEventManager::FileDelayType)));
    relay(SIGNAL(fileUndelayed(quint32, QString, QString, bool, bool, CDelayedEventManager::FileDelayType)));
    relay(SIGNAL(fileAllUndelayed(quint32, CDelayedEventManager::FileDelayType)));
    relay(SIGNAL(fileVersionCommented(quint32, quint32, quint32, quint32)));
    relay(SIGNAL(fileVersionUncommented(quint32, quint32, quint32, quint32)));
    relay(SIGNAL(fileCommentsDeleted(quint32, quint32)));
    relay(SIGNAL(fileVersionPublished(CDBPublishedVersion)));
    relay(SIGNAL(fileVersionPublishMetaChanged(CDBPublishedVersion)));
    relay(SIGNAL(fileVersionUnpublished(quint32, quint32, quint32)));
    relay(SIGNAL(spaceCommented(quint32, quint32)));
    relay(SIGNAL(spaceUncommented(quint32, quint32)));
    relay(SIGNAL(spaceCommentsDeleted(quint32)));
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
