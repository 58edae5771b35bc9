#pragma once

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

#include <memory>

#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "core/Space.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "support/RecordingTransferManager.h"
#include "transfer/TransferManager.h"

// Records the cancelled transfers by resource instead of touching transfer
// lists; downloads and uploads asked for are recorded by the bases.
class CRecordingTransfers : public CRecordingTransferManager
{
public:
    void cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override;
    void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs) override;

    QList<QByteArray> uploads;
    QList<QByteArray> downloads;
};

// Readers and writers of the rows the synchronizer's handlers leave.
namespace SynchronizerTestUtil {

CDBVersion version(quint32 id);
CDBVersion versionByGlobalID(const QByteArray &id);
CDBFile file(quint32 id);
CDBFile fileByGlobalID(const QByteArray &id);

// Sets one column of a row by ID.
bool setColumn(const QString &table, quint32 id, const QString &column, const QVariant &value);

// The activity entries of a type, optionally narrowed by a further condition.
int logEntries(CDBLogType::LogType type, const QString &extra = QString());

// The newest activity entry with its metas; invalid when there is none.
CDBLog lastLogEntry();

// The blob deletions queued on the server for a resource; -1 on error.
int blobDeletes(const QByteArray &resourceID);

} // namespace SynchronizerTestUtil

// One Space of a fixture with a synchronizer on a probe task, for the
// handler tests: the test class derives from it next to QObject and calls
// setUpSynchronizer() from init() and tearDownSynchronizer() from cleanup().
class CSynchronizerTestBase
{
public:
    enum Part {
        // A second member "bob" with one device, in m_Peer.
        WithPeer = 1,
        // A CRecordingTransfers in m_Transfers stands in for the manager.
        RecordTransfers = 2,
    };

protected:
    // Fails the running test (QVERIFY) when the fixture cannot be built.
    void setUpSynchronizer(qint64 now, const QString &spaceName, int parts = 0);
    void tearDownSynchronizer();

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    QByteArray me() const { return m_Me.deviceGlobalIDs.value(0).toLatin1(); }
    QByteArray peer() const { return m_Peer.deviceGlobalIDs.value(0).toLatin1(); }

    // An event of the type from the sender with the origin, as the handler
    // tests send them.
    static CEvent handlerEvent(CEventType::EventType type, const QByteArray &sender,
        CEventType::EventOrigin origin = CEventType::EO_Log);

    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CProbeSpaceTask> m_Task;
    std::unique_ptr<CSynchronizer> m_Synchronizer;
    std::unique_ptr<CRecordingTransfers> m_Transfers;
    CSpaceFixture::Member m_Me;
    CSpaceFixture::Member m_Peer;
};
