#pragma once

#include <QList>
#include <QtGlobal>

#include "transfer/TransferTypes.h"

class CSpace;
class CTask;

// Builds one message from a Space's queued outgoing events of one queue
// (messages 1, snapshot messages 2) and registers it with its blobs for
// upload. Made on the stack by the task that prepares the upload; runs on
// that task's thread.
// PENDING(transfer): the message itself (web form, encryption, blobs of the versions) and the
// builder's own wait rules; until then a message is one upload row carrying the queued events'
// database forms, and the test decides whether a message is due and whether building it fails
class CMessageBuilder
{
    Q_DISABLE_COPY(CMessageBuilder)

public:
    CMessageBuilder(CSpace *space, CTask *task, CTransferTypes::Type type);
    ~CMessageBuilder();

    // Whether a message should be built now; when not, the task is
    // rescheduled for the time it should.
    bool shouldPrepareTransfer();
    // Builds one message from the queued events and registers it for
    // upload; `more` tells whether events remain queued. Nothing queued
    // builds nothing and succeeds. False on failure.
    bool process(bool &more);

    // ---- Test hooks (process-wide, any thread) ----

    struct Counts
    {
        int shouldPrepareCalls = 0;
        int processCalls = 0;
        // Messages registered for upload.
        int built = 0;
    };
    // The answer of shouldPrepareTransfer() and the delay it reschedules
    // with when it says no.
    static void setShouldPrepareForTesting(bool prepare, quint64 retryMs = 10000);
    // Whether process() fails (nothing built).
    static void setProcessFailsForTesting(bool fails);
    static Counts getCountsForTesting();
    // Back to "prepare, succeed" with zero counts.
    static void resetForTesting();

private:
    CSpace *const m_Space;
    CTask *const m_Task;
    const CTransferTypes::Type m_Type;
};
