/*
 * Each run of performTask() takes one step of a small state machine and then, unless the feature
 * is off, schedules the next. The idle start and the clean-up connection belong to the task, while
 * the clean-up time is shared by the whole process and outlives an idle period. Any sign of work
 * goes through notIdle(), which resets the first two but not the third. The web session check is a
 * callback installed from outside and guarded by its own mutex.
 */
#include "app/IdleShutdownTask.h"

#include <QCoreApplication>
#include <QMutex>
#include <QStringList>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "db/DBAPI.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/ArchiveManager.h"

std::atomic<qint64> CIdleShutdownTask::cleanupTriggeredTime {0};

namespace {

QMutex s_IdleWebSessionsMutex;
std::function<bool()> s_IdleWebSessionsCheck;

// The callback runs with the mutex held, so setWebSessionsCheck() cannot replace it in mid-call.
// For the same reason the callback must not call setWebSessionsCheck(), which would deadlock.
bool idleWebSessionsActive()
{
    QMutexLocker locker(&s_IdleWebSessionsMutex);
    return s_IdleWebSessionsCheck && s_IdleWebSessionsCheck();
}

void idleQueueQuit()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

} // namespace

void CIdleShutdownTask::setWebSessionsCheck(std::function<bool()> check)
{
    QMutexLocker locker(&s_IdleWebSessionsMutex);
    s_IdleWebSessionsCheck = std::move(check);
}

CIdleShutdownTask::CIdleShutdownTask()
    : CTask(TaskIdleShutdown, QStringLiteral("IdleShutdownTask"), QString(), 0)
{
}

// The connection's context object is the application, not this task, so without this it would
// outlive the task and could still quit the agent.
CIdleShutdownTask::~CIdleShutdownTask()
{
    dropCleanupConnection();
}

// The pointer stays set after the one-shot has fired, so the connection itself is asked too; it
// turns false once disconnected.
bool CIdleShutdownTask::isCleanupConnected() const
{
    return m_CleanupConnection && bool(*m_CleanupConnection);
}

void CIdleShutdownTask::dropCleanupConnection()
{
    if (m_CleanupConnection) {
        QObject::disconnect(*m_CleanupConnection);
        m_CleanupConnection.reset();
    }
}

bool CIdleShutdownTask::hasOutgoingWork(const QList<unsigned int> &spaceIDs)
{
    // A failed look-up counts as work: better awake than quitting on a guess.
    return !CDBAPI().isEventCountZero(spaceIDs, CDBAPI::TBL_EVENTOUT | CDBAPI::TBL_TRANSFEROUT);
}

void CIdleShutdownTask::notIdle()
{
    // An invalid time makes the next idle run begin a full new period.
    m_IdleStart = QDateTime();
    // The clean-up of this idle period must not end the agent any more.
    dropCleanupConnection();
    schedule(BusyRetryMs);
}

void CIdleShutdownTask::performTask()
{
    // This return is the one path without schedule(), so the task does not queue itself again.
    const qint64 timeout = CKernel::sSettings()->getSettingAsInt(CSetting::IDLE_SHUTDOWN_TIMEOUT);
    if (timeout == 0)
        return;

    // Outgoing work keeps the agent alive while synchronisation is on.
    if (CNetworkState::instance()->getSyncState() == 1) {
        QList<unsigned int> spaceIDs;
        CSpaceIterator spaces = CKernel::sSpaceManager()->getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(spaces, space, CSpace::LK_None)) {
            if (space->getSpaceStatus(CSpace::SST_All).testFlag(ATransfer::SpaceDeletedOnServer))
                continue;
            const CSpace::Phase phase = space->getPhase();
            if (space->isEnabled() && space->getTransferEnabled(false)
                && (phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS))
                spaceIDs.append(space->getSpaceID());
            else
                KM_WARNING << space->getSpaceID();
        }
        // Only enabled, active Spaces with transfer on count; rows waiting in a disabled Space do
        // not keep the agent awake.
        if (!spaceIDs.isEmpty() && hasOutgoingWork(spaceIDs)) {
            QStringList ids;
            for (unsigned int id : qAsConst(spaceIDs))
                ids << QString::number(id);
            KM_INFO << QStringLiteral("outgoing event/transfer count not zero (%1)")
                           .arg(ids.join(QStringLiteral(", ")));
            notIdle();
            return;
        }
    }

    if (idleWebSessionsActive()) {
        notIdle();
        return;
    }

    // A timeout of 10 is raised to 30: the first idle run schedules the next after 31000 ms, one
    // second past the limit so that it normally finds the period over. A run that comes too early
    // looks again after 30 / 5 = 6 s.
    const qint64 seconds = qMax(timeout, MinimumIdleSeconds);
    CClock *clock = CClock::instance();
    const QDateTime now = clock->now();
    if (!m_IdleStart.isValid()) {
        m_IdleStart = now;
        schedule(quint64(seconds + 1) * 1000);
        return;
    }
    if (now < m_IdleStart.addSecs(seconds)) {
        schedule(quint64(seconds / 5) * 1000);
        return;
    }

    bool shutDown = false;
    // Zero only until the first clean-up of the process. A later idle period starts no second one,
    // and its grace time still counts from the first.
    if (cleanupTriggeredTime.load() == 0) {
        // One shot: it removes itself when it fires.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(CSwitchBoard::instance(),
            &CSwitchBoard::userRequestedCleanupFinished, QCoreApplication::instance(),
            [connection] {
                QObject::disconnect(*connection);
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
        // Without the connection no completion could be noticed, so the clean-up is skipped and
        // the agent quits at once.
        if (!*connection) {
            shutDown = true;
        } else {
            // Connection and time are in place before the clean-up starts, so even a very quick
            // completion is noticed.
            m_CleanupConnection = connection;
            cleanupTriggeredTime.store(clock->currentMSecsSinceEpoch());
            CKernel::sArchiveManager()->cleanupArchive(true, true, true);
        }
    }
    // A clean-up begun at 1000000 ms still holds the agent at 1300000 ms; from 1300001 ms on it
    // quits.
    if (!shutDown && clock->currentMSecsSinceEpoch() - cleanupTriggeredTime.load() <= CleanupGraceMs) {
        schedule(BusyRetryMs);
        return;
    }
    KM_INFO << "shutting down kavrimond." << m_IdleStart.toString(Qt::ISODate)
            << now.toString(Qt::ISODate);
    idleQueueQuit();
    // The quit is only queued, so the task keeps running and asks again in a minute if the agent
    // is still there.
    schedule(BusyRetryMs);
}
