/*
 * Checks upload and download transfer records as plain values, as rows of tbl_transferout and
 * tbl_transferload, and as handles for aborting a running transfer. Two helpers build filled
 * records; a test commits one, then reads it back through getEntryByID() or inspects the raw row
 * with sqlScalar(), so storage types are checked apart from the loading code. Each test gets its
 * own database fixture from init(), which is why queries without a WHERE clause can expect a
 * single row. Statement recorders and log captures are created at the point from which a test
 * wants to count, so moving one changes its result.
 */
#include <QtTest>

#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "transfer/HostTransfer.h"
#include "support/TestMain.h"

namespace {

// A protocol object that only counts its aborts.
class CTransferQueueTestProtocol : public QObject
{
    Q_OBJECT

public:
    // Counts calls rather than noting that one happened, so a second delivery of the same abort
    // would show as 2.
    int aborts = 0;

public slots:
    void abort() { ++aborts; }
};

// Flags, transfer sizes and version IDs stay at their defaults, and tests rely on that:
// setterLeavesOtherCopyAlone() expects a copy with Size 42, no flags and 0 transferred bytes.
CUploadResource transferQueueUpload(const QByteArray &globalID)
{
    CUploadResource upload;
    upload.setSpaceID(3);
    upload.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
    upload.setGlobalID(globalID);
    upload.setSize(42);
    upload.setBlobMD5(QByteArray(16, 'm'));
    upload.setEvent("event");
    return upload;
}

// Size 7 reappears in the row text that downloadInsertWritesResourceID() expects, so the two have
// to change together.
CDownloadResource transferQueueDownload(const QByteArray &globalID)
{
    CDownloadResource download;
    download.setSpaceID(3);
    download.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
    download.setGlobalID(globalID);
    download.setSize(7);
    return download;
}

} // namespace

class TestTransferQueue : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        // The new fixture is built before reset() drops the old one. cleanup() has already emptied
        // the pointer by then, so two fixtures do not overlap between tests.
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void emptyRecords()
    {
        // Created before the records, so that a message logged while constructing, validating or
        // printing an empty record makes the last check fail.
        CLogCapture capture;
        const CUploadResource upload;
        QVERIFY(!upload.isValid(false));
        QVERIFY(!upload.isValid(true));
        QCOMPARE(upload.toString(), QStringLiteral("empty CUploadResource"));
        const CDownloadResource download;
        QVERIFY(!download.isValid(false));
        QVERIFY(!download.isValid(true));
        QCOMPARE(download.toString(), QStringLiteral("empty CDownloadResource"));
        QVERIFY(capture.entries().isEmpty());
    }

    void validityNeedsIDOnlyWhenAsked()
    {
        CUploadResource upload;
        upload.setSpaceID(3);
        upload.setType(CTransferTypes::DB_TRANSFEROUT_MESSAGE);
        // isValid(false) accepts a record that has no database ID yet, as before its first insert.
        // isValid(true) also wants an ID, and setID(9) is the one change that makes it pass.
        QVERIFY(upload.isValid(false));
        QVERIFY(!upload.isValid(true));
        upload.setID(9);
        QVERIFY(upload.isValid(true));

        CDownloadResource download;
        download.setSpaceID(3);
        download.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
        QVERIFY(download.isValid(false));
        QVERIFY(!download.isValid(true));
    }

    void textForm()
    {
        CUploadResource upload;
        upload.setID(12);
        upload.setSpaceID(3);
        upload.setGlobalID("abc");
        upload.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
        QCOMPARE(upload.toString(), QStringLiteral("ID: 12 SID: 3 GID: abc T: 1"));
        CDownloadResource download;
        download.setID(4);
        download.setSpaceID(2);
        // The single byte E9 has to come out as the character U+00E9, so the text form reads the
        // global ID as Latin-1. Read as UTF-8, the lone byte would be malformed and the comparison
        // would fail.
        download.setGlobalID("r\xe9");
        download.setType(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB);
        QCOMPARE(download.toString(), QStringLiteral("ID: 4 SID: 2 GID: r\u00e9 T: 3"));
    }

    void uploadInsertWritesTypedColumns()
    {
        CUploadResource upload;
        upload.setSpaceID(3);
        upload.setType(CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB);
        upload.setGlobalID("blob-1");
        // Delayed is 1 and UserDelayed is 2, so the Flags column holds 3 in the second query
        // below.
        upload.setFlags(CDBTransferOutFlag::Delayed | CDBTransferOutFlag::UserDelayed);
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        QVERIFY(upload.getID() != 0);
        // Null BlobMD5 and Event become empty blobs, never NULL; the new
        // record's Size of 0 wins over the column default.
        QCOMPARE(sqlScalar("SELECT typeof(Type) || '|' || typeof(Flags) || '|' || typeof(BlobMD5) "
                           "|| '|' || typeof(Event) || '|' || typeof(Size) FROM tbl_transferout")
                     .toString(),
            QStringLiteral("integer|integer|blob|blob|integer"));
        // The order is Type 5, Flags 3, two blob lengths of 0 and Size 0. In SQLite, joining with
        // || gives NULL as soon as one operand is NULL, so a NULL column would spoil the whole
        // string.
        QCOMPARE(sqlScalar("SELECT Type || '|' || Flags || '|' || length(BlobMD5) || '|' || "
                           "length(Event) || '|' || Size FROM tbl_transferout")
                     .toString(),
            QStringLiteral("5|3|0|0|0"));
        QCOMPARE(sqlScalar("SELECT GlobalID FROM tbl_transferout").toByteArray(), QByteArray("blob-1"));
    }

    void emptyGlobalIDIsStoredEmpty_data()
    {
        // A null QByteArray compares equal to an empty one but can be told apart by isNull(), so
        // each record type is tried with both forms.
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QByteArray>("globalID");
        QTest::newRow("upload, empty") << true << QByteArray("");
        QTest::newRow("upload, null") << true << QByteArray();
        QTest::newRow("download, empty") << false << QByteArray("");
        QTest::newRow("download, null") << false << QByteArray();
    }

    // The queue tables declare the global-ID columns NOT NULL: a record
    // without a global ID is stored with an empty one and reads back empty.
    void emptyGlobalIDIsStoredEmpty()
    {
        QFETCH(bool, upload);
        QFETCH(QByteArray, globalID);
        // Recording starts before the commit; a count of 1 shows that the insert takes one
        // statement, with no follow-up update or second attempt.
        CDBStatementRecorder recorder;
        const QString table = upload ? QStringLiteral("tbl_transferout") : QStringLiteral("tbl_transferload");
        const QString column = upload ? QStringLiteral("GlobalID") : QStringLiteral("ResourceID");
        // Kept outside the branches because the record that receives the ID lives only inside its
        // own branch.
        unsigned int id = 0;
        if (upload) {
            CUploadResource r = transferQueueUpload(globalID);
            QVERIFY(r.commitDB(CUploadResource::CommitAuto));
            id = r.getID();
        } else {
            CDownloadResource r = transferQueueDownload(globalID);
            QVERIFY(r.commitDB(CDownloadResource::CommitAuto));
            id = r.getID();
        }
        QVERIFY(id != 0);
        QCOMPARE(recorder.count(), 1);
        // The two-argument arg() fills both uses of %1 with the column and %2 with the table in
        // one pass. The text "blob|0" rules out NULL, for which typeof() would give "null".
        QCOMPARE(sqlScalar(QStringLiteral("SELECT typeof(%1) || '|' || length(%1) FROM %2").arg(column, table))
                     .toString(),
            QStringLiteral("blob|0"));
        bool ok = false;
        const QByteArray loaded = upload ? CUploadResource::getEntryByID(id, &ok).getGlobalID()
                                         : CDownloadResource::getEntryByID(id, &ok).getGlobalID();
        QVERIFY(ok);
        QVERIFY(loaded.isEmpty());
    }

    void downloadInsertWritesResourceID()
    {
        CDownloadResource download = transferQueueDownload("res-9");
        download.setType(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB);
        download.setFlags(CDBTransferLoadFlag::UserDelayed);
        QVERIFY(download.commitDB(CDownloadResource::CommitAuto));
        // Type 3 is the snapshot blob and Flags 2 is UserDelayed. Both must be stored as integers,
        // which the typeof() parts confirm, and 7 is the size set by the helper.
        QCOMPARE(sqlScalar("SELECT Type || '|' || Flags || '|' || typeof(Type) || '|' || "
                           "typeof(Flags) || '|' || Size FROM tbl_transferload")
                     .toString(),
            QStringLiteral("3|2|integer|integer|7"));
        QCOMPARE(sqlScalar("SELECT ResourceID FROM tbl_transferload").toByteArray(), QByteArray("res-9"));
        bool ok = false;
        const CDownloadResource loaded = CDownloadResource::getEntryByID(download.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getGlobalID(), QByteArray("res-9"));
        QCOMPARE(loaded.getType(), CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB);
        QCOMPARE(loaded.getFlags(), CDBTransferLoadFlag::Flags(CDBTransferLoadFlag::UserDelayed));
        // Equality holds because the download was committed with its memory-only members still at
        // their defaults, the same values a loaded record starts with.
        QVERIFY(loaded == download);
    }

    void memoryOnlyMembersAreNeitherWrittenNorLoaded()
    {
        CTransferQueueTestProtocol protocol;
        CHostTransfer transfer;
        CUploadResource upload = transferQueueUpload("blob-2");
        // The values from here to the commit differ from the defaults, so finding -1, 0, an empty
        // list and a null pointer after loading proves that they were not stored.
        upload.setVersionIDs({4, 5});
        upload.setTransferSize(100);
        upload.setTransferredBytes(50);
        upload.setHostTransfer(&transfer);
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));

        bool ok = false;
        CUploadResource loaded = CUploadResource::getEntryByID(upload.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getTransferSize(), qint64(-1));
        QCOMPARE(loaded.getTransferredBytes(), qint64(0));
        QVERIFY(loaded.getVersionIDs().isEmpty());
        QVERIFY(loaded.getHostTransfer().isNull());
        QCOMPARE(loaded.getBlobMD5(), QByteArray(16, 'm'));
        QCOMPARE(loaded.getEvent(), QByteArray("event"));
        // They take part in equality.
        QVERIFY(!(loaded == upload));

        // Changing a memory-only member marks no column as changed. The commit therefore still
        // succeeds but sends nothing, and the recorder, created after the load, stays at 0.
        loaded.setTransferredBytes(10);
        CDBStatementRecorder recorder;
        QVERIFY(loaded.commitDB(CUploadResource::CommitAuto));
        QCOMPARE(recorder.count(), 0);

        CDownloadResource download = transferQueueDownload("res-2");
        // Both counters are set to nonzero values, since a stored 0 could not be told from the
        // default 0 after loading.
        download.setFailureCount(3);
        download.setRetryCount(2);
        QVERIFY(download.commitDB(CDownloadResource::CommitAuto));
        CDownloadResource loadedDownload = CDownloadResource::getEntryByID(download.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loadedDownload.getFailureCount(), 0);
        QCOMPARE(loadedDownload.getRetryCount(), 0);
        QCOMPARE(loadedDownload.getTransferSize(), qint64(-1));
    }

    void updateWritesOnlyChangedColumns()
    {
        CUploadResource upload = transferQueueUpload("blob-3");
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        upload.setFlag(CDBTransferOutFlag::UserDelayed, true);
        // Must come after the first commit, or the INSERT would be in the list as well. The exact
        // comparison then fails if an unchanged column is added to the UPDATE.
        CDBStatementRecorder recorder;
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        QCOMPARE(recorder.statements(), QStringList{"UPDATE tbl_transferout SET Flags = ? WHERE ID = ?"});
        QCOMPARE(sqlScalar("SELECT Flags FROM tbl_transferout").toInt(), 2);
    }

    void setFlagKeepsOtherBits()
    {
        CUploadResource upload;
        upload.setFlags(CDBTransferOutFlag::Delayed);
        // Clearing a bit that is not set must leave the value at 1; an implementation that toggled
        // it would give 3.
        upload.setFlag(CDBTransferOutFlag::UserDelayed, false);
        QCOMPARE(upload.getFlags(), CDBTransferOutFlag::Flags(CDBTransferOutFlag::Delayed));
        upload.setFlag(CDBTransferOutFlag::UserDelayed, true);
        // 1 | 2 = 3: setting the second flag keeps the first. Clearing Delayed afterwards leaves
        // 2.
        QCOMPARE(int(upload.getFlags()), 3);
        upload.setFlag(CDBTransferOutFlag::Delayed, false);
        QCOMPARE(upload.getFlags(), CDBTransferOutFlag::Flags(CDBTransferOutFlag::UserDelayed));

        CDownloadResource download;
        download.setFlags(CDBTransferLoadFlag::UserRequested | CDBTransferLoadFlag::UserDelayed);
        download.setFlag(CDBTransferLoadFlag::UserDelayed, false);
        QCOMPARE(download.getFlags(), CDBTransferLoadFlag::Flags(CDBTransferLoadFlag::UserRequested));
    }

    void deleteRemovesTheRow()
    {
        CUploadResource upload = transferQueueUpload("blob-4");
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        QVERIFY(upload.deleteDB());
        // A successful delete also resets the ID to 0, so the record no longer points at a row.
        // That is what makes the second deleteDB() below return false and log the idMember
        // assertion instead of running against an old ID.
        QCOMPARE(upload.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_transferout"), 0);
        CLogCapture capture;
        QVERIFY(!upload.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList{"idMember"});
    }

    void abortReachesLiveProtocolsOnce()
    {
        CTransferQueueTestProtocol kmpv3;
        CTransferQueueTestProtocol transferProtocol;
        // Allocated on the heap because the test deletes it halfway, while the upload still refers
        // to it.
        auto *transfer = new CHostTransfer;
        transfer->setProtocols(&kmpv3, &transferProtocol);
        CUploadResource upload = transferQueueUpload("blob-5");
        upload.setHostTransfer(transfer);
        // Taken before the abort, to show that aborting changes nothing in the record that takes
        // part in equality.
        const CUploadResource copy = upload;

        upload.abortTransfer();
        // Queued: nothing has run before the event loop turns.
        QCOMPARE(kmpv3.aborts, 0);
        // QTRY_COMPARE runs the event loop until the value matches or its time is up, which lets
        // the queued abort reach the protocol object.
        QTRY_COMPARE(kmpv3.aborts, 1);
        QTRY_COMPARE(transferProtocol.aborts, 1);
        QVERIFY(upload == copy);

        // Once the transfer object is gone, abort does nothing.
        delete transfer;
        // The record does not own the transfer object; its pointer turns null by itself when that
        // object is deleted, so abortTransfer() has nothing left to call.
        QVERIFY(upload.getHostTransfer().isNull());
        CLogCapture capture;
        upload.abortTransfer();
        CDownloadResource download;
        download.abortTransfer();
        // Gives a wrongly queued abort the chance to arrive. Without it, counts that stay at 1
        // would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(kmpv3.aborts, 1);
        QCOMPARE(transferProtocol.aborts, 1);
        QVERIFY(capture.entries().isEmpty());
    }

    // Changes a stored column, a flag and a memory-only member after copying. None of them may
    // show in the copy, whether or not the two records share data internally.
    void setterLeavesOtherCopyAlone()
    {
        CUploadResource upload = transferQueueUpload("blob-6");
        const CUploadResource copy = upload;
        upload.setSize(99);
        upload.setFlag(CDBTransferOutFlag::Delayed, true);
        upload.setTransferredBytes(5);
        QCOMPARE(copy.getSize(), qint64(42));
        QCOMPARE(copy.getFlags(), CDBTransferOutFlag::Flags());
        QCOMPARE(copy.getTransferredBytes(), qint64(0));

        CDownloadResource download = transferQueueDownload("res-6");
        const CDownloadResource downloadCopy = download;
        download.setRetryCount(4);
        download.setGlobalID("other");
        QCOMPARE(downloadCopy.getRetryCount(), 0);
        QCOMPARE(downloadCopy.getGlobalID(), QByteArray("res-6"));
    }

    void flagsTypeNames()
    {
        // Records register their flags types on construction.
        const CUploadResource upload;
        // Looking up a type by name finds nothing until that name is registered, so both records
        // have to be constructed before the checks. The registered names differ from the C++ alias
        // Flags.
        const CDownloadResource download;
        QCOMPARE(QMetaType::type("CDBTransferOutFlag::TransferOutFlags"),
            qMetaTypeId<CDBTransferOutFlag::Flags>());
        QCOMPARE(QMetaType::type("CDBTransferLoadFlag::TransferLoadFlags"),
            qMetaTypeId<CDBTransferLoadFlag::Flags>());
    }
};

// The .moc include below supplies the meta-object code for the Q_OBJECT classes declared in this
// source; without it the program would not link.
KM_TEST_MAIN(TestTransferQueue)
#include "tst_transferqueue.moc"
