#include "transfer/LogPoller.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

using LogPollerKey = QPair<quint32, int>;

// The server logs and scripted outcomes of the stand-in.
struct LogPollerStandIn
{
    QMutex mutex;
    // Guarded by mutex:
    QHash<LogPollerKey, QList<QByteArray>> logs;
    QHash<LogPollerKey, int> readUpTo;
    QHash<LogPollerKey, QList<CLogPoller::Outcome>> outcomes;
    QList<CLogPoller::Call> calls;
};

LogPollerStandIn &logPollerStandIn()
{
    static LogPollerStandIn standIn;
    return standIn;
}

} // namespace

CLogPoller::CLogPoller(const QSharedPointer<CSpace> &space, CTask *task, CTransferTypes::Type type, bool storeEvents)
    : m_Space(space)
    , m_Task(task)
    , m_Type(type)
    , m_StoreEvents(storeEvents)
{
}

CLogPoller::~CLogPoller() = default;

bool CLogPoller::process(int rounds)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (m_Task && !m_Task->isRunnable(false, true))
        return false;
    const quint32 spaceID = m_Space->getSpaceID();
    const LogPollerKey key(spaceID, int(m_Type));
    LogPollerStandIn &standIn = logPollerStandIn();
    QList<QByteArray> fresh;
    std::function<void(CSpace *)> during;
    bool failed = false;
    int first = 0;
    {
        QMutexLocker locker(&standIn.mutex);
        standIn.calls << Call {spaceID, m_Type, rounds};
        QList<Outcome> &queued = standIn.outcomes[key];
        if (!queued.isEmpty()) {
            const Outcome outcome = queued.takeFirst();
            m_EndOfLog = outcome.endOfLog;
            m_NextPollDelay = outcome.nextPollDelay;
            m_LastTransfer = outcome.lastTransfer;
            during = outcome.during;
            failed = !outcome.success;
        } else {
            m_EndOfLog = true;
            m_NextPollDelay = m_Space->getPollInterval();
            m_LastTransfer = ATransfer();
        }
        if (!failed) {
            const QList<QByteArray> log = standIn.logs.value(key);
            int &done = standIn.readUpTo[key];
            fresh = log.mid(done);
            first = done;
            // Without storing, reading is all there is to do.
            if (!m_StoreEvents)
                done = log.size();
        }
    }
    if (during)
        during(m_Space.data());
    if (failed)
        return false;
    if (!m_StoreEvents)
        return true;
    CDBAPI api;
    for (int i = 0; i < fresh.size(); ++i) {
        // The read position passes an event only once it is stored: a refused
        // event is read again by the next round.
        if (!api.insertEventIn(spaceID, fresh.at(i), m_Type)) {
            KM_ERROR << "Failed to store polled event. Space:" << spaceID << "Type:" << int(m_Type);
            return false;
        }
        QMutexLocker locker(&standIn.mutex);
        standIn.readUpTo[key] = first + i + 1;
    }
    return true;
}

void CLogPoller::publishForTesting(quint32 spaceID, CTransferTypes::Type type, const QByteArray &event)
{
    LogPollerStandIn &standIn = logPollerStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.logs[LogPollerKey(spaceID, int(type))] << event;
}

void CLogPoller::queueOutcomeForTesting(quint32 spaceID, CTransferTypes::Type type, const Outcome &outcome)
{
    LogPollerStandIn &standIn = logPollerStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.outcomes[LogPollerKey(spaceID, int(type))] << outcome;
}

QList<CLogPoller::Call> CLogPoller::getCallsForTesting()
{
    LogPollerStandIn &standIn = logPollerStandIn();
    QMutexLocker locker(&standIn.mutex);
    return standIn.calls;
}

void CLogPoller::resetForTesting()
{
    LogPollerStandIn &standIn = logPollerStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.logs.clear();
    standIn.readUpTo.clear();
    standIn.outcomes.clear();
    standIn.calls.clear();
}
