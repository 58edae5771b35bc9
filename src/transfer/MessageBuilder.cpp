#include "transfer/MessageBuilder.h"

#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/UploadResource.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/TransferManager.h"

namespace {

// The scripted answers and counts of the stand-in.
struct MessageBuilderStandIn
{
    QMutex mutex;
    // Guarded by mutex:
    bool prepare = true;
    quint64 retryMs = 10000;
    bool processFails = false;
    CMessageBuilder::Counts counts;
};

MessageBuilderStandIn &messageBuilderStandIn()
{
    static MessageBuilderStandIn standIn;
    return standIn;
}

} // namespace

CMessageBuilder::CMessageBuilder(CSpace *space, CTask *task, CTransferTypes::Type type)
    : m_Space(space)
    , m_Task(task)
    , m_Type(type)
{
}

CMessageBuilder::~CMessageBuilder() = default;

bool CMessageBuilder::shouldPrepareTransfer()
{
    bool prepare = true;
    quint64 retryMs = 0;
    {
        MessageBuilderStandIn &standIn = messageBuilderStandIn();
        QMutexLocker locker(&standIn.mutex);
        ++standIn.counts.shouldPrepareCalls;
        prepare = standIn.prepare;
        retryMs = standIn.retryMs;
    }
    if (!prepare && m_Task)
        m_Task->schedule(retryMs);
    return prepare;
}

bool CMessageBuilder::process(bool &more)
{
    more = false;
    {
        MessageBuilderStandIn &standIn = messageBuilderStandIn();
        QMutexLocker locker(&standIn.mutex);
        ++standIn.counts.processCalls;
        if (standIn.processFails)
            return false;
    }
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = m_Space->getSpaceID();
    // The queue of outgoing events and the kind of message made of them.
    const CTransferTypes::Type queueType = m_Type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE
        ? CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE
        : CTransferTypes::DB_TRANSFEROUT_MESSAGE;
    CDBAPI api;
    CDBQuery rows = api.getAllEventOutAsc(spaceID, queueType, 0);
    QByteArray events;
    unsigned int lastID = 0;
    int count = 0;
    while (rows.next()) {
        lastID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        events += rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true);
        ++count;
    }
    rows.clear();
    if (count == 0)
        return true;

    QList<CUploadResource> resources;
    resources << CUploadResource(0, CGlobalIDGenerator::instance()->createGlobalID(), spaceID,
        QVector<unsigned int>(), events.size(), queueType, CDBTransferOutFlag::Flags(), QByteArray(), events);

    bool built = false;
    {
        // The message carries exactly the events it read: a delete that took
        // fewer (sent twice) or more (never sent) rolls the message back.
        CDBTransactionGuard transaction;
        int deleted = 0;
        built = transaction.begin() && api.deleteEventOut(spaceID, queueType, lastID, &deleted);
        if (built && deleted != count) {
            KM_WARNING << "Outgoing events changed while a message was built. Space:" << spaceID
                       << "Read:" << count << "Deleted:" << deleted;
            built = false;
        }
        built = built && CTransferManager::instance()->uploadMessageAndBlobs(spaceID, resources)
            && transaction.commit();
    }
    if (!built) {
        KM_ERROR << "Failed to build message. Space:" << spaceID << "Events:" << count;
        return false;
    }
    {
        MessageBuilderStandIn &standIn = messageBuilderStandIn();
        QMutexLocker locker(&standIn.mutex);
        ++standIn.counts.built;
    }
    more = CDBAPI().getAllEventOutAsc(spaceID, queueType, lastID).next();
    return true;
}

void CMessageBuilder::setShouldPrepareForTesting(bool prepare, quint64 retryMs)
{
    MessageBuilderStandIn &standIn = messageBuilderStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.prepare = prepare;
    standIn.retryMs = retryMs;
}

void CMessageBuilder::setProcessFailsForTesting(bool fails)
{
    MessageBuilderStandIn &standIn = messageBuilderStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.processFails = fails;
}

CMessageBuilder::Counts CMessageBuilder::getCountsForTesting()
{
    MessageBuilderStandIn &standIn = messageBuilderStandIn();
    QMutexLocker locker(&standIn.mutex);
    return standIn.counts;
}

void CMessageBuilder::resetForTesting()
{
    MessageBuilderStandIn &standIn = messageBuilderStandIn();
    QMutexLocker locker(&standIn.mutex);
    standIn.prepare = true;
    standIn.retryMs = 10000;
    standIn.processFails = false;
    standIn.counts = CMessageBuilder::Counts();
}
