/*
 * Sets up and takes down a synchronizer on a real Space, and offers short helpers to read and
 * change the rows it works on. Set-up builds the fixture, the Space, the tree builder and a probe
 * task before the synchronizer that uses them, and can add a second member or put a recorder in
 * place of the transfer manager. Tear-down undoes this from the users to what they use.
 */
#include "support/SynchronizerTestUtil.h"

#include <QtTest>

#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/ExchangeThreadTestUtil.h"
#include "db/TransferTypes.h"

// Cancels nothing: the IDs pile up over all calls, without regard to the Space, until the recorder
// is destroyed.
void CRecordingTransfers::cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    Q_UNUSED(spaceID)
    uploads << resourceIDs;
}

void CRecordingTransfers::cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    Q_UNUSED(spaceID)
    downloads << resourceIDs;
}

namespace SynchronizerTestUtil {

// The lookup's ok flag is dropped here and in the next three helpers, so a test has to judge the
// returned entry itself.
CDBVersion version(quint32 id)
{
    bool ok = false;
    return CDBVersion::getEntryByID(id, &ok);
}

CDBVersion versionByGlobalID(const QByteArray &id)
{
    bool ok = false;
    return CDBVersion::getEntryByGlobalID(id, &ok);
}

CDBFile file(quint32 id)
{
    bool ok = false;
    return CDBFile::getEntryByID(id, &ok);
}

CDBFile fileByGlobalID(const QByteArray &id)
{
    bool ok = false;
    return CDBFile::getEntryByGlobalID(id, &ok);
}

// Table and column names cannot be bound in SQL and are put into the text; the value and the ID
// are bound.
bool setColumn(const QString &table, quint32 id, const QString &column, const QVariant &value)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("UPDATE %1 SET %2 = ? WHERE ID = ?").arg(table, column));
    query.bindValue(0, value);
    query.bindValue(1, QVariant(id));
    return query.execute();
}

int logEntries(CDBLogType::LogType type, const QString &extra)
{
    // The extra condition is joined with AND, so one that contains OR needs its own brackets.
    return CDBFixture::count(QStringLiteral("tbl_log"),
        QStringLiteral("Type = %1%2").arg(int(type)).arg(extra.isEmpty() ? QString() : QStringLiteral(" AND ") + extra));
}

CDBLog lastLogEntry()
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT ID FROM tbl_log ORDER BY ID DESC LIMIT 1"));
    if (!query.execute() || !query.next())
        return CDBLog();
    bool ok = false;
    return CDBLog::getEntryByID(query.value(0).toUInt(), true, &ok);
}

int blobDeletes(const QByteArray &resourceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT COUNT(*) FROM tbl_transferout WHERE Type = ? AND GlobalID = ?"));
    query.bindValue(0, QVariant(int(CTransferTypes::DB_TRANSFERDEL_BLOB)));
    query.bindValue(1, QVariant(resourceID));
    // -1 sets a failed query apart from a count of 0.
    if (!query.execute() || !query.next())
        return -1;
    return query.value(0).toInt();
}

} // namespace SynchronizerTestUtil

void CSynchronizerTestBase::setUpSynchronizer(qint64 now, const QString &spaceName, int parts)
{
    resetTaskGates();
    m_Clock.reset(new CFakeClock(now));
    m_Fixture.reset(new CSpaceFixture);
    // A failing QVERIFY leaves only this function, not the calling test, and the members below are
    // then not set up.
    QVERIFY(m_Fixture->isValid());
    CSpaceFixture::SpaceOptions space;
    space.name = spaceName;
    m_Space = m_Fixture->addSpace(space);
    QVERIFY(m_Space);
    m_Space->setEnabled(true);
    m_Me = m_Fixture->localMember(spaceID());
    if (parts & WithPeer) {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.rights = 0x7FF;
        bob.devices << CSpaceFixture::DeviceOptions();
        m_Peer = m_Fixture->addMember(spaceID(), bob);
    }
    m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
    m_Task.reset(new CProbeSpaceTask(CTask::TaskSynchronizer, spaceID(), QStringLiteral("CSyncProbe")));
    m_Task->setRunnable(true);
    // Receives plain pointers to the Space and the task, so both have to outlive it.
    m_Synchronizer.reset(new CSynchronizer(m_Space.data(), m_Task.get()));
    if (parts & RecordTransfers) {
        m_Transfers.reset(new CRecordingTransfers);
        CTransferManager::setInstanceForTesting(m_Transfers.get());
    }
}

void CSynchronizerTestBase::tearDownSynchronizer()
{
    // The recorder is uninstalled before it is destroyed, so the transfer manager's instance
    // pointer does not outlive it.
    if (m_Transfers) {
        CTransferManager::setInstanceForTesting(nullptr);
        m_Transfers.reset();
    }
    m_Synchronizer.reset();
    m_Task.reset();
    m_Tree.reset();
    // This reference to the Space is let go before the fixture takes down its manager and
    // database.
    m_Space.clear();
    m_Fixture.reset();
    // Work in the registration's line reads the clock: it ends first.
    ExchangeThreadTestUtil::settleLine();
    m_Clock.reset();
}

CEvent CSynchronizerTestBase::handlerEvent(CEventType::EventType type, const QByteArray &sender, CEventType::EventOrigin origin)
{
    CEvent ev(type);
    ev.setUserGlobalID(sender);
    ev.setUserName(QStringLiteral("someone"));
    // A fixed time in UTC keeps results independent of the clock and the local time zone.
    ev.setEventTimeStamp(QDateTime(QDate(2030, 4, 2), QTime(9, 30), Qt::UTC));
    ev.m_Header.setEventOrigin(origin);
    return ev;
}
