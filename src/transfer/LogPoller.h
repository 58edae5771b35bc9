#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QtGlobal>

#include "transfer/Transfer.h"
#include "transfer/TransferTypes.h"

class CSpace;
class CTask;

// Reads a Space's server log of one type (messages or snapshot messages) and
// stores every new event as an incoming event (tbl_eventin) of that type.
// Made on the stack by the task that polls; runs on that task's thread.
// Afterwards the poller offers its end-of-log flag, the delay after which to
// poll again and the result of its last server operation.
// PENDING(transfer): the log requests, message decryption and position updates; until then the
// server log is a per-Space list of event bytes that tests publish, and each process() can be given
// an outcome
class CLogPoller
{
    Q_DISABLE_COPY(CLogPoller)

public:
    // `storeEvents`: store what was read as incoming events.
    CLogPoller(const QSharedPointer<CSpace> &space, CTask *task, CTransferTypes::Type type, bool storeEvents);
    ~CLogPoller();

    // Polls `rounds` times, -1 until the end of the log; false on failure.
    bool process(int rounds);

    // True when the last fetch found no further messages.
    bool isEndOfLog() const { return m_EndOfLog; }
    // Milliseconds after which to poll again.
    quint64 getNextPollDelay() const { return m_NextPollDelay; }
    ATransfer getLastTransfer() const { return m_LastTransfer; }

    // ---- Test hooks (process-wide, any thread) ----

    // What one process() call answers instead of reading the log.
    struct Outcome
    {
        bool success = true;
        bool endOfLog = true;
        quint64 nextPollDelay = 60000;
        ATransfer lastTransfer;
        // Runs inside process(), as the poll's side effects on the Space
        // would (an offline error after a failed request, say).
        std::function<void(CSpace *)> during;
    };
    // One recorded process() call.
    struct Call
    {
        quint32 spaceID = 0;
        CTransferTypes::Type type = CTransferTypes::DB_TRANSFER_NONE;
        int rounds = 0;
    };
    // Appends event bytes to the Space's server log of the type, as a
    // member that writes them would.
    static void publishForTesting(quint32 spaceID, CTransferTypes::Type type, const QByteArray &event);
    // The next process() of the Space and type answers this instead of
    // reading the log (outcomes queue up, oldest first).
    static void queueOutcomeForTesting(quint32 spaceID, CTransferTypes::Type type, const Outcome &outcome);
    static QList<Call> getCallsForTesting();
    // Forgets the logs, the outcomes and the calls.
    static void resetForTesting();

private:
    const QSharedPointer<CSpace> m_Space;
    CTask *const m_Task;
    const CTransferTypes::Type m_Type;
    const bool m_StoreEvents;

    bool m_EndOfLog = false;
    quint64 m_NextPollDelay = 0;
    ATransfer m_LastTransfer;
};
