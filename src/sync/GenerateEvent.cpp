/*
 * Collects the events of one action into a group, guards the places they touch with path locks and
 * hands the group to the event queues of the Spaces concerned. appendEvent locks first and stamps
 * the event afterwards; a refused lock empties the group and blocks it until a completed
 * queueEvents starts the next one. The locks are held under the group's global ID, and the flags
 * m_HoldsLocks and m_HandedOver decide whether this object or a queue has to free them. Two free
 * functions at the end prepare target records for moves and the events that delete a file's
 * versions.
 */
#include "sync/GenerateEvent.h"

#include <QMutex>
#include <QMutexLocker>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FSDBOperations.h"

std::atomic<quint32> CGenerateEvent::m_Counter {0};

namespace {

QMutex &generateEventHookMutex()
{
    // A static local is built on first use, and C++ makes that initialization thread-safe.
    static QMutex mutex;
    return mutex;
}

std::function<void(unsigned int)> &generateEventHook()
{
    static std::function<void(unsigned int)> hook;
    return hook;
}

// The list split by Space, Spaces ascending, each in its given order.
QMap<unsigned int, QList<CGuiEvent>> generateEventBySpace(const QList<CGuiEvent> &events)
{
    // Events for Spaces 7, 3, 7 become 3 with the second event and 7 with the first and third;
    // QMap iterates its keys in ascending order.
    QMap<unsigned int, QList<CGuiEvent>> bySpace;
    for (const CGuiEvent &guiEvent : events)
        bySpace[guiEvent.spaceID].append(guiEvent);
    return bySpace;
}

// The Space, unlocked; null when there is none.
QSharedPointer<CSpace> generateEventSpace(unsigned int spaceID)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    return spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
}

} // namespace

CGenerateEvent::CGenerateEvent()
    : QObject(nullptr)
    , m_EventGroupGlobalID(CGlobalIDGenerator::instance()->createGlobalID())
{
}

CGenerateEvent::~CGenerateEvent()
{
    // A group never handed over would keep its places locked until the
    // process ends.
    releaseAbandonedLocks();
}

void CGenerateEvent::setHandOverHookForTesting(std::function<void(unsigned int)> hook)
{
    QMutexLocker locker(&generateEventHookMutex());
    generateEventHook() = std::move(hook);
}

void CGenerateEvent::releaseAbandonedLocks()
{
    // Once a queue has accepted an event, freeing the locks here would open places that queued
    // events still rely on.
    if (!m_HoldsLocks || m_HandedOver)
        return;
    if (CSpacePathLockManager *locks = sSpacePathLockManager())
        locks->releaseSpacePathLocks(m_EventGroupGlobalID);
    m_HoldsLocks = false;
}

bool CGenerateEvent::acquireSpacePathLock(
    CSpacePathKey key, CSpacePathLockManager::SpacePathLockType type)
{
    if (m_LockFailedKey != CSpacePathKey())
        return false;
    CSpacePathLockManager *locks = sSpacePathLockManager();
    if (!locks)
        return false;
    // Set before the attempt, so the flag means that a lock was asked for, not that one was
    // granted.
    m_HoldsLocks = true;
    if (locks->acquireSpacePathAndSubPathLocks(key, type, m_EventGroupGlobalID))
        return true;
    KM_INFO << "Refused path lock, action dropped."
            << "Key:" << key;
    // The whole action is dropped. Locks a queue already owns (a group
    // handed over in part) stay with it.
    if (!m_HandedOver) {
        // Releasing by group ID also frees what earlier events of this group had locked, not just
        // the refused key.
        locks->releaseSpacePathLocks(m_EventGroupGlobalID);
        m_HoldsLocks = false;
    }
    // The remembered key makes later calls fail at once, so an operation that goes on appending
    // cannot refill the emptied group.
    m_LockFailedKey = key;
    m_Events.clear();
    return false;
}

bool CGenerateEvent::appendEvent(CEvent &event, unsigned int spaceID, QSet<CSpacePathKey> keys)
{
    if (!CTask::isApplicationRunning())
        return false;
    const CRegServer *login = sRegServer();
    if (login && login->isDeviceWipedOut())
        return false;
    const QSharedPointer<CSpace> space = generateEventSpace(spaceID);
    if (!space || space->getPhase() == CSpace::P_PIT_RECOVERED
        || space->getPhase() == CSpace::P_CLEANUP_BLOBS)
        return false;
    // The keys come in no particular order. A refusal at the second key also gives up the first,
    // since the whole group is voided.
    for (const CSpacePathKey &key : qAsConst(keys)) {
        if (!acquireSpacePathLock(key, CSpacePathLockManager::ExclusivePathLock))
            return false;
    }
    // Stamping waits until every lock is granted, so a refused event uses up no event ID.
    event.m_Header.initHeader(spaceID);
    // fetch_add returns the value before the increment, so the first event gets 0, and generators
    // on different threads draw different numbers.
    event.m_Header.setEventID(m_Counter.fetch_add(1));
    event.m_Header.setEventOrigin(CEventType::EO_Gui);
    event.m_Header.setEventGroupGlobalID(m_EventGroupGlobalID);
    if (!event.isValid()) {
        // The locks stay with the group; an abandoned group releases them.
        kmPrintAssert("event.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    m_Events.append(CGuiEvent(spaceID, event));
    return true;
}

QMap<unsigned int, CGuiEvent> CGenerateEvent::queueEvents()
{
    QMap<unsigned int, CGuiEvent> queued;
    if (!CTask::isApplicationRunning())
        return queued;
    const QMap<unsigned int, QList<CGuiEvent>> bySpace = generateEventBySpace(m_Events);
    if (!CTask::isApplicationRunning())
        return queued;
    for (auto it = bySpace.cbegin(); it != bySpace.cend(); ++it) {
        // The Spaces served so far keep their events, and this generator
        // its group.
        if (!CTask::isApplicationRunning())
            return QMap<unsigned int, CGuiEvent>();
        // A Space that is gone by now is passed over, and its events are dropped with the group
        // below.
        const QSharedPointer<CSpace> space = generateEventSpace(it.key());
        const QSharedPointer<CGuiEventManager> queue
            = space ? space->getGuiEventManager() : nullptr;
        if (queue) {
            QList<CGuiEvent> events = it.value();
            const QMap<unsigned int, CGuiEvent> accepted = queue->add(events);
            // One accepted event is enough to move the ownership of all the group's locks to the
            // queue.
            if (!accepted.isEmpty())
                m_HandedOver = true;
            for (auto added = accepted.cbegin(); added != accepted.cend(); ++added)
                queued.insert(added.key(), added.value());
        }
        // The hook is copied under the mutex and called outside it, so it may replace itself
        // without a deadlock on the non-recursive QMutex.
        std::function<void(unsigned int)> hook;
        {
            QMutexLocker locker(&generateEventHookMutex());
            hook = generateEventHook();
        }
        if (hook)
            hook(it.key());
    }
    // Nothing of the group reached a queue: nobody else would free its places.
    releaseAbandonedLocks();
    // The reset must follow the release above, which still needs the old group ID to find the
    // locks.
    m_Events.clear();
    m_EventGroupGlobalID = CGlobalIDGenerator::instance()->createGlobalID();
    m_LockFailedKey = CSpacePathKey();
    m_HoldsLocks = false;
    m_HandedOver = false;
    return queued;
}

void CGenerateEvent::cancelQueuedEvents(const QList<CGuiEvent> &events)
{
    const QMap<unsigned int, QList<CGuiEvent>> bySpace = generateEventBySpace(events);
    for (auto it = bySpace.cbegin(); it != bySpace.cend(); ++it) {
        if (!CTask::isApplicationRunning())
            return;
        const QSharedPointer<CSpace> space = generateEventSpace(it.key());
        // Spaces without a queue are skipped; the false marks the events as failed.
        if (const QSharedPointer<CGuiEventManager> queue
            = space ? space->getGuiEventManager() : nullptr)
            queue->complete(it.value(), false);
    }
}

bool setSomeProperties(
    CDBFile &target, CGenerateEvent::Trash trash, const QDateTime &trashTime, CSpace *space)
{
    if (trash == CGenerateEvent::T_Trash) {
        if (!space) {
            kmPrintAssert("space", __FILE__, __LINE__, nullptr);
            return false;
        }
        // The record needs the Space only in this branch, for the ID of the local device as
        // trasher.
        target.setFlag(CDBFileFlag::Trashed, true);
        target.setFlag(CDBFileFlag::InvalidPathName, false);
        target.setTrasherID(space->getLocalDeviceID());
        target.setTrashTime(trashTime);
    } else if (trash == CGenerateEvent::T_Untrash) {
        // Only the flag goes; trasher and trash time stay in the record.
        target.setFlag(CDBFileFlag::Trashed, false);
    }
    target.setFlag(CDBFileFlag::Virtual, false);
    target.setFlag(CDBFileFlag::NameConflict, false);
    // The check comes last because it judges the flags in combination, after all changes.
    if (!CDBFileFlag().isValid(target.getFlags())) {
        kmPrintAssert("CDBFileFlag().isValid(target.getFlags())", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

QList<CEvent> makeDeleteFileEvents(
    unsigned int fileID, const QByteArray &eventGroupGlobalID, const QDateTime &time)
{
    QList<CEvent> events;
    if (!CTask::isApplicationRunning())
        return events;
    bool ok = false;
    // A failed query and a file without matching versions both give an empty list, but only the
    // failure is asserted.
    const QList<CDBVersion> versions
        = CDBVersion::getEntries(fileID, CDBVersionFlag::VersionsNotDeletedNotDeleting, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return events;
    }
    if (versions.isEmpty())
        return events;
    CFSDBOperations operations(nullptr, nullptr);
    for (const CDBVersion &version : versions) {
        // Returning an empty list instead of the events built so far keeps a file from losing only
        // some of its versions.
        if (!CTask::isApplicationRunning())
            return QList<CEvent>();
        events.append(operations.makeDeleteFileVersionEvent(version, eventGroupGlobalID, time));
    }
    return events;
}
