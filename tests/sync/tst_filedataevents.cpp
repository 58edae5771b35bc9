/*
 * Runs file data events through the synchronizer and checks what each one leaves behind in the
 * file row, the log and the outgoing events. One group of tests changes permissions, the other the
 * document date and the delete blocker, which depend on the data retention of the Space. The usual
 * path is to create a file, build an event for its global ID, call process(), and then compare
 * status, row and last log entry. Who sent the event matters: changes by a peer are logged, while
 * the user's own events are logged and forwarded only when they come from the GUI.
 */
#include <QtTest>

#include <memory>

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "sync/Synchronizer.h"
#include "support/TestMain.h"

namespace {

// 2030-04-02 10:00 UTC.
const qint64 s_FileDataEventsNow = 1901354400000;

// Meta type -> value, for QCOMPARE.
QMap<int, qulonglong> fileDataEventsMetas(const CDBLog &entry)
{
    QMap<int, qulonglong> metas;
    const CDBLogMetaMap map = entry.getMetas();
    // A QMap holds one value per key and iterates in ascending key order. Expected lists compared
    // with its keys() must therefore name the types in ascending numeric order.
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        metas.insert(int(it.key()), it.value().getValue());
    return metas;
}

} // namespace

// QObject has to be the first base class for moc. The second base supplies the synchronizer, the
// tree, the Space and the IDs that the tests use.
class TestFileDataEvents : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT


    CEvent fileData(quint32 fileID, int permissions, int attributes)
    {
        CEvent ev = handlerEvent(CEventType::ET_SetFileData, peer());
        // The event names the file by its global ID, which is read from the row, so the file must
        // already exist when this is called.
        ev.m_SetFileDataEvent.setFileGlobalID(SynchronizerTestUtil::file(fileID).getGlobalID());
        ev.m_SetFileDataEvent.setPermissions(QFileDevice::Permissions(permissions));
        ev.m_SetFileDataEvent.setAttributes(CFSInfo::Attributes(attributes));
        return ev;
    }

    CEvent lifeCycle(quint32 fileID)
    {
        // Date and blocker stay unset, so a test sets only the fields it wants to send. That makes
        // a month without a year possible.
        CEvent ev = handlerEvent(CEventType::ET_SetFileLifeCycleData, peer());
        ev.m_SetFileLifeCycleDataEvent.setFileGlobalID(SynchronizerTestUtil::file(fileID).getGlobalID());
        return ev;
    }

    void retention(quint32 months)
    {
        // Writes straight into the data of the Space, so no event or log entry for the setting
        // gets in the way of the checks. The period decides whether a month is accepted: 6 allows
        // one, 12 does not.
        CSpaceTestAccess::data(*m_Space).m_DataRetentionType = CSpace::DR_Legal;
        CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = months;
    }

    // A file with a stored document date of 2029-05 and no delete blocker.
    quint32 datedFile()
    {
        // The date columns are written together with the row. Tests can thus tell a value that was
        // kept (5, 2029) from one that was applied.
        CSpaceTreeBuilder::Options o;
        o.fileColumns.insert(QStringLiteral("DocumentMonth"), 5);
        o.fileColumns.insert(QStringLiteral("DocumentYear"), 2029);
        return m_Tree->file(QStringLiteral("/d.txt"), "dated", o);
    }

private slots:
    void init()
    {
        setUpSynchronizer(s_FileDataEventsNow, QStringLiteral("Data"), WithPeer);
    }

    void cleanup()
    {
        tearDownSynchronizer();
    }

    // ---- Attributes and permissions -----------------------------------------------

    // What the entry names: only what changed besides the entry itself.
    void fileDataEntry_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<int>("attributes");
        QTest::addColumn<QList<int>>("metas");
        QTest::newRow("permissions only") << 0x6640 << 0
                                          << (QList<int>() << CDBLogMetaType::LMT_FileID << CDBLogMetaType::LMT_FilePermissions);
        // The file already has 0x6644, so nothing changes. An entry is written all the same, but
        // it names only the file.
        QTest::newRow("equal values") << 0x6644 << 0 << (QList<int>() << CDBLogMetaType::LMT_FileID);
    }

    void fileDataEntry()
    {
        QFETCH(int, permissions);
        QFETCH(int, attributes);
        QFETCH(QList<int>, metas);
        const quint32 fileID = m_Tree->file(QStringLiteral("/f.txt"), "content");
        CEvent ev = fileData(fileID, permissions, attributes);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBLog entry = SynchronizerTestUtil::lastLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_FileChanged));
        const QMap<int, qulonglong> stored = fileDataEventsMetas(entry);
        QCOMPARE(stored.keys(), metas);
        QCOMPARE(stored.value(CDBLogMetaType::LMT_FileID), qulonglong(fileID));
        // The user digit is not taken from the event but copied from the owner digit. For 0x6640
        // the mask leaves 0x6040, and the shift gives 0x0664, of which 0x0600 remains; together
        // that is 0x6640.
        const QFileDevice::Permissions expected = QFileDevice::Permissions((permissions & 0x7077) | ((permissions >> 4) & 0x700));
        QCOMPARE(int(SynchronizerTestUtil::file(fileID).getPermissions()), int(expected));
        // The log holds the masked value without the user digit, here 0x6040, and not the 0x6640
        // of the row.
        if (stored.contains(CDBLogMetaType::LMT_FilePermissions))
            QCOMPARE(stored.value(CDBLogMetaType::LMT_FilePermissions), qulonglong(permissions & 0x7077));
        // The folder copy follows.
        QCOMPARE(int(QFile(m_Tree->diskPath(QStringLiteral("/f.txt")).absolutePathAndName()).permissions()) & 0x7077,
            permissions & 0x7077);
    }

    // The copy on disk changed since its version: the row keeps its values
    // and the event comes again.
    void fileDataCopyCannotTakeValues()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/f.txt"), "content");
        QFile changed(m_Tree->diskPath(QStringLiteral("/f.txt")).absolutePathAndName());
        // Appending four bytes makes the copy on disk differ from the stored version, which is
        // what holds the event back.
        QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(changed.write("more") == 4);
        changed.close();
        const CDBFile before = SynchronizerTestUtil::file(fileID);
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        CEvent ev = fileData(fileID, 0x6600, 0);
        // Delay goes with a false return. Neither the row nor the number of log entries may have
        // changed by then, or the repeated event would meet a half-applied state.
        QVERIFY(!m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Delay);
        QCOMPARE(int(SynchronizerTestUtil::file(fileID).getPermissions()), int(before.getPermissions()));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
    }

    void fileDataOwnReadBackLogsNothing()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/f.txt"), "content");
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        CEvent ev = fileData(fileID, 0x6600, 0);
        // With the user's own ID and no GUI origin, the event only brings the row up to date: no
        // log entry and no outgoing event.
        ev.setUserGlobalID(me());
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The user digit is masked out before comparing, so 0x6600 leaves 0x6000.
        QCOMPARE(int(SynchronizerTestUtil::file(fileID).getPermissions()) & 0x7077, 0x6000);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
    }

    void fileDataGuiForwarded()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/f.txt"), "content");
        CEvent ev = fileData(fileID, 0x6600, 0);
        ev.setUserGlobalID(me());
        // The origin is the only difference from the test before, and it is enough to get the
        // change logged and sent.
        ev.m_Header.setEventOrigin(CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        // The outgoing event carries the ID of the log entry written for the same change, which
        // ties the two together.
        QCOMPARE(out.first().m_Header.getLogID(), SynchronizerTestUtil::lastLogEntry().getID());
    }

    // ---- Life cycle -----------------------------------------------------------------

    void lifeCycleWithoutRetention()
    {
        const quint32 fileID = datedFile();
        CEvent ev = lifeCycle(fileID);
        ev.m_SetFileLifeCycleDataEvent.setDocumentYear(2030);
        CLogCapture log;
        // retention() was not called, so the event is skipped: process() returns true, yet the row
        // keeps its year 2029.
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QVERIFY(log.assertConditions().contains(QStringLiteral("m_Space->isDataRetentionEnabled()")));
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentYear(), 2029u);
    }

    void lifeCycleRefused_data()
    {
        QTest::addColumn<quint32>("period");
        QTest::addColumn<bool>("withYear");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("assertion");
        // A month alone is an error even with a short period that allows months, because it needs
        // a year to go with it.
        QTest::newRow("month without year") << 6u << false << int(CFSDBOperations::Error)
                                            << QStringLiteral("ev.hasDocumentYear()");
        // The limit is strict: a period of exactly 12 already refuses a month. The event is
        // skipped as a whole, so the valid year 2030 is not stored either.
        QTest::newRow("month with a long period") << 12u << true << int(CFSDBOperations::Skip)
                                                  << QStringLiteral("m_Space->getDataRetentionPeriod() < 12");
    }

    void lifeCycleRefused()
    {
        QFETCH(quint32, period);
        QFETCH(bool, withYear);
        QFETCH(int, status);
        QFETCH(QString, assertion);
        retention(period);
        const quint32 fileID = datedFile();
        CEvent ev = lifeCycle(fileID);
        ev.m_SetFileLifeCycleDataEvent.setDocumentMonth(7);
        if (withYear)
            ev.m_SetFileLifeCycleDataEvent.setDocumentYear(2030);
        CLogCapture log;
        // Skip returns true and Error returns false, so the expected return value can be derived
        // from the expected status.
        QCOMPARE(m_Synchronizer->process(ev), status == int(CFSDBOperations::Skip));
        QCOMPARE(int(m_Synchronizer->m_Status), status);
        QVERIFY(log.assertConditions().contains(assertion));
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentMonth(), 5u);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentYear(), 2029u);
    }

    // A month above 12 is not stored but is logged as given.
    void lifeCycleMonthThirteen()
    {
        // A period below 12 is needed here, otherwise the month would be refused before its range
        // mattered.
        retention(6);
        const quint32 fileID = datedFile();
        CEvent ev = lifeCycle(fileID);
        ev.m_SetFileLifeCycleDataEvent.setDocumentMonth(13);
        ev.m_SetFileLifeCycleDataEvent.setDocumentYear(2030);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentMonth(), 5u);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentYear(), 2030u);
        const CDBLog entry = SynchronizerTestUtil::lastLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_FileDocumentDateChanged));
        const QMap<int, qulonglong> metas = fileDataEventsMetas(entry);
        // Old and new values are logged side by side: the month goes from 5 to 13 although the row
        // stays at 5, and the year from 2029 to 2030 as in the row.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_FileDocumentMonth), 5ull);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_NewFileDocumentMonth), 13ull);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_FileDocumentYear), 2029ull);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_NewFileDocumentYear), 2030ull);
    }

    // Both applied, only the blocker logged.
    void lifeCycleBlockerWithYear()
    {
        // With 24 months only a year may be sent, so the event leaves the month out.
        retention(24);
        const quint32 fileID = datedFile();
        CEvent ev = lifeCycle(fileID);
        ev.m_SetFileLifeCycleDataEvent.setDeleteBlocker(true);
        ev.m_SetFileLifeCycleDataEvent.setDocumentYear(2031);
        // Counted beforehand so that the last check can show that no date entry was added, even
        // though the year in the row changes to 2031.
        const int dateEntries = CDBFixture::count(
            QStringLiteral("tbl_log"), QStringLiteral("Type = %1").arg(int(CDBLogType::LT_FileDocumentDateChanged)));
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBFile after = SynchronizerTestUtil::file(fileID);
        QVERIFY(after.testFlag(CDBFileFlag::DeleteBlocker));
        QCOMPARE(after.getDocumentYear(), 2031u);
        const CDBLog entry = SynchronizerTestUtil::lastLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_FileDeleteBlockerChanged));
        const QMap<int, qulonglong> metas = fileDataEventsMetas(entry);
        // The blocker is logged as numbers, from 0 for not set to 1 for set.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_FileDeleteBlocker), 0ull);
        QCOMPARE(metas.value(CDBLogMetaType::LMT_NewFileDeleteBlocker), 1ull);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1").arg(int(CDBLogType::LT_FileDocumentDateChanged))),
            dateEntries);
    }

    void lifeCycleOwnReadBack()
    {
        retention(6);
        const quint32 fileID = datedFile();
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        CEvent ev = lifeCycle(fileID);
        // As with permissions, the user's own event without GUI origin updates the row to 2032 but
        // adds no log entry.
        ev.setUserGlobalID(me());
        ev.m_SetFileLifeCycleDataEvent.setDocumentYear(2032);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(SynchronizerTestUtil::file(fileID).getDocumentYear(), 2032u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
    }
};

KM_TEST_MAIN(TestFileDataEvents)
#include "tst_filedataevents.moc"
