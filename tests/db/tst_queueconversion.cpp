/*
 * Stores transfer queue entries through CUploadResource and CDownloadResource and checks what
 * reaches tbl_transferout and tbl_transferload. A test builds a resource object, writes it with
 * commitDB in CommitAuto mode and then looks at the raw row with SQL, in several cases also
 * loading it again through getEntryByID. Each run starts on a fresh CDBFixture, so the queries can
 * do without a WHERE clause: they rely on the single row the test wrote. Where the statement
 * itself matters, a CDBStatementRecorder is created before commitDB so that it captures the
 * statement.
 */
#include <QtTest>

#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/TestMain.h"

namespace {

// The column names of the first recorded INSERT, sorted.
QStringList queueConversionInsertColumns(const CDBStatementRecorder &recorder)
{
    const QStringList inserts = recorder.statementsStartingWith(QStringLiteral("INSERT"));
    // Without a recorded INSERT the result is an empty list, so the caller's comparison fails
    // normally instead of first() being called on an empty list.
    if (inserts.isEmpty())
        return {};
    // Takes the text between the first '(' and the next ')'. "INSERT INTO t (B, A) VALUES (?, ?)"
    // is cut to "B, A) VALUES ", then to "B, A", and sorting gives A, B. This depends on the
    // column list being the first parenthesis and on ", " as separator.
    QStringList columns = inserts.first().section('(', 1, 1).section(')', 0, 0).split(QStringLiteral(", "));
    columns.sort();
    return columns;
}

// Callers join several columns into one value with '|', so one comparison covers them. In SQL a
// NULL operand makes the whole concatenation NULL, which would read here as an empty string.
QString queueConversionRow(const QString &select)
{
    return sqlScalar(select).toString();
}

} // namespace

class TestQueueConversion : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    // Destroys the fixture before the next init() constructs another one. With reset(new ...)
    // alone, the new fixture would be constructed while the old one still existed.
    void cleanup() { m_Db.reset(); }

    void typeRoundTrip_data()
    {
        QTest::addColumn<CTransferTypes::Type>("type");
        QTest::addColumn<int>("stored");
        QTest::newRow("blob") << CTransferTypes::DB_TRANSFEROUT_BLOB << 1;
        QTest::newRow("snapshot blob") << CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB << 3;
        QTest::newRow("publish meta") << CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA << 6;
        QTest::newRow("delete publish blob") << CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB << 9;
    }

    void typeRoundTrip()
    {
        QFETCH(CTransferTypes::Type, type);
        QFETCH(int, stored);
        // The ID 0 stands for an entry without a row, so commitDB inserts one and gives the object
        // the new ID that getEntryByID needs below.
        CUploadResource upload(0, "g", 2, {}, 10, type, CDBTransferOutFlag::None, "md5", "event");
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        // typeof is part of the comparison because the text '3' and the number 3 would look the
        // same once joined into a string.
        QCOMPARE(queueConversionRow("SELECT typeof(Type) || '|' || Type FROM tbl_transferout"),
            QStringLiteral("integer|%1").arg(stored));
        bool ok = false;
        const CUploadResource loaded = CUploadResource::getEntryByID(upload.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getType(), type);
        // The entry was built with an empty version list, which matches a loaded one: version IDs
        // are not read back from the database.
        QVERIFY(loaded == upload);
    }

    void flagsStoredAsNumbers_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<int>("flags");
        // The same number means different things in the two queues. Bit 1 is Delayed for an upload
        // but UserRequested for a download, while bit 2 is UserDelayed in both, so 3 is 1 + 2 in
        // either case.
        QTest::newRow("upload Delayed and UserDelayed") << true << 3;
        QTest::newRow("upload None") << true << 0;
        QTest::newRow("upload UserDelayed") << true << 2;
        QTest::newRow("download UserRequested and UserDelayed") << false << 3;
        QTest::newRow("download UserRequested") << false << 1;
    }

    void flagsStoredAsNumbers()
    {
        QFETCH(bool, upload);
        QFETCH(int, flags);
        // Starts as false and is checked once after both branches, so it has to be set by
        // whichever getEntryByID call ran.
        bool ok = false;
        if (upload) {
            CUploadResource r(0, "g", 2, {}, 10, CTransferTypes::DB_TRANSFEROUT_BLOB,
                CDBTransferOutFlag::Flags(flags), "md5", "event");
            QVERIFY(r.commitDB(CUploadResource::CommitAuto));
            QCOMPARE(queueConversionRow("SELECT typeof(Flags) || '|' || Flags FROM tbl_transferout"),
                QStringLiteral("integer|%1").arg(flags));
            QCOMPARE(int(CUploadResource::getEntryByID(r.getID(), &ok).getFlags()), flags);
        } else {
            // A download is filled through setters from a default record, whereas the upload above
            // receives its values in the constructor.
            CDownloadResource r;
            r.setSpaceID(2);
            r.setGlobalID("r");
            r.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
            r.setFlags(CDBTransferLoadFlag::Flags(flags));
            QVERIFY(r.commitDB(CDownloadResource::CommitAuto));
            QCOMPARE(queueConversionRow("SELECT typeof(Flags) || '|' || Flags FROM tbl_transferload"),
                QStringLiteral("integer|%1").arg(flags));
            QCOMPARE(int(CDownloadResource::getEntryByID(r.getID(), &ok).getFlags()), flags);
        }
        QVERIFY(ok);
    }

    // The byte-array columns never receive NULL: the tables declare them NOT
    // NULL (Event is nullable but still written empty).
    void byteArrayColumns_data()
    {
        QTest::addColumn<QByteArray>("globalID");
        QTest::addColumn<QByteArray>("blobMD5");
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("stored");
        // QByteArray() is null, QByteArray("") is empty but not null. The first two rows swap the
        // forms, so each of the three columns is tried with both and must end up as a blob of
        // length 0.
        QTest::newRow("empty global ID, null MD5 and event")
            << QByteArray("") << QByteArray() << QByteArray() << QStringLiteral("blob:0|blob:0|blob:0");
        QTest::newRow("null global ID, empty MD5 and event")
            << QByteArray() << QByteArray("") << QByteArray("") << QStringLiteral("blob:0|blob:0|blob:0");
        QTest::newRow("values") << QByteArray("gid") << QByteArray("m5") << QByteArray("ev")
                                << QStringLiteral("blob:3|blob:2|blob:2");
    }

    void byteArrayColumns()
    {
        QFETCH(QByteArray, globalID);
        QFETCH(QByteArray, blobMD5);
        QFETCH(QByteArray, event);
        QFETCH(QString, stored);
        CUploadResource upload(
            0, globalID, 2, {}, 10, CTransferTypes::DB_TRANSFEROUT_MESSAGE, CDBTransferOutFlag::None, blobMD5, event);
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        // Gives "type:length" for each column; the "values" row becomes blob:3|blob:2|blob:2 from
        // "gid", "m5" and "ev". A NULL in one column would make the whole string NULL and fail the
        // comparison.
        QCOMPARE(queueConversionRow("SELECT typeof(GlobalID) || ':' || length(GlobalID) || '|' || "
                                    "typeof(BlobMD5) || ':' || length(BlobMD5) || '|' || typeof(Event) || "
                                    "':' || length(Event) FROM tbl_transferout"),
            stored);
    }

    void emptyDownloadResourceID()
    {
        // setGlobalID is deliberately absent from the setup: the untouched ID must still be
        // written as an empty blob.
        CDownloadResource download;
        download.setSpaceID(2);
        download.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
        download.setFlags(CDBTransferLoadFlag::UserRequested);
        QVERIFY(download.commitDB(CDownloadResource::CommitAuto));
        QCOMPARE(queueConversionRow("SELECT typeof(ResourceID) || ':' || length(ResourceID) FROM tbl_transferload"),
            QStringLiteral("blob:0"));
    }

    void constructedUploadIsInserted()
    {
        CDBStatementRecorder recorder;
        CUploadResource upload(0, "blob-7", 4, {11, 12, 13}, 99, CTransferTypes::DB_TRANSFEROUT_BLOB,
            CDBTransferOutFlag::None, "md5", QByteArray());
        // The version IDs can be read from the object before the commit, in the order given.
        QCOMPARE(upload.getVersionIDs(), (QVector<unsigned int>{11, 12, 13}));
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        QVERIFY(upload.getID() != 0);
        QCOMPARE(sqlScalar("SELECT MAX(ID) FROM tbl_transferout").toUInt(), upload.getID());
        // Every column but the ID, and nothing of the version IDs.
        QCOMPARE(queueConversionInsertColumns(recorder),
            (QStringList{"BlobMD5", "Event", "Flags", "GlobalID", "Size", "SpaceID", "Type"}));
        QCOMPARE(queueConversionRow("SELECT SpaceID || '|' || Size || '|' || Type || '|' || Flags FROM "
                                    "tbl_transferout"),
            QStringLiteral("4|99|1|0"));
        QCOMPARE(sqlScalar("SELECT GlobalID FROM tbl_transferout").toByteArray(), QByteArray("blob-7"));
        QCOMPARE(sqlScalar("SELECT BlobMD5 FROM tbl_transferout").toByteArray(), QByteArray("md5"));
        bool ok = false;
        const CUploadResource loaded = CUploadResource::getEntryByID(upload.getID(), &ok);
        QVERIFY(ok);
        // The version IDs live in the object alone. They are neither part of the INSERT above nor
        // restored by loading.
        QVERIFY(loaded.getVersionIDs().isEmpty());
        QCOMPARE(loaded.getGlobalID(), QByteArray("blob-7"));
    }

    // The constructor's values are changes against a default record: with a
    // row ID already given, CommitAuto updates exactly the columns that
    // differ from the defaults.
    void constructedUploadKeepsDefaultsAsLoadedData()
    {
        // The row exists beforehand, so its ID can be passed to the constructor and the commit has
        // something to update.
        const unsigned int id = CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
            {{"SpaceID", 1u}, {"Type", 2}, {"BlobMD5", QByteArray("x")}, {"GlobalID", QByteArray("x")}});
        QVERIFY(id != 0);
        CDBStatementRecorder recorder;
        // Size 0 and the flag None equal the defaults of a new record and so must be missing from
        // the assignments below; the other five columns differ and must be present.
        CUploadResource upload(id, "g", 4, {1}, 0, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB,
            CDBTransferOutFlag::None, "m", "e");
        QVERIFY(upload.commitDB(CUploadResource::CommitAuto));
        QCOMPARE(recorder.statements().size(), 1);
        QString statement = recorder.statements().first();
        QVERIFY2(statement.startsWith(QStringLiteral("UPDATE tbl_transferout SET ")), qPrintable(statement));
        // Cuts out the part between SET and WHERE: "UPDATE t SET B = ?, A = ? WHERE ..." gives "B
        // = ?" and "A = ?". The list is sorted because the order of the assignments is not part of
        // the check.
        QStringList assigned = statement.section(QStringLiteral(" SET "), 1, 1)
                                   .section(QStringLiteral(" WHERE "), 0, 0)
                                   .split(QStringLiteral(", "));
        assigned.sort();
        QCOMPARE(assigned, (QStringList{"BlobMD5 = ?", "Event = ?", "GlobalID = ?", "SpaceID = ?", "Type = ?"}));
        QCOMPARE(upload.getID(), id);
    }

    void downloadMapping()
    {
        CDBStatementRecorder recorder;
        CDownloadResource download;
        download.setSpaceID(2);
        download.setGlobalID("res");
        download.setType(CTransferTypes::DB_TRANSFEROUT_BLOB);
        download.setFlags(CDBTransferLoadFlag::UserRequested);
        download.setSize(5);
        QVERIFY(download.commitDB(CDownloadResource::CommitAuto));
        // What the object calls its global ID is stored in the column ResourceID here, while the
        // upload queue has a GlobalID column.
        QCOMPARE(queueConversionInsertColumns(recorder),
            (QStringList{"Flags", "ResourceID", "Size", "SpaceID", "Type"}));
        QCOMPARE(queueConversionRow("SELECT typeof(Type) || '|' || Type FROM tbl_transferload"),
            QStringLiteral("integer|1"));
        QCOMPARE(sqlScalar("SELECT ResourceID FROM tbl_transferload").toByteArray(), QByteArray("res"));
    }
};

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included after
// it.
KM_TEST_MAIN(TestQueueConversion)
#include "tst_queueconversion.moc"
