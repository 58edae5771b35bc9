/*
 * Checks the CDBObject template with a small record type, CTestRecord, whose table has a column
 * for each kind of conversion. A record holds its current values in m_Data and the last stored
 * ones in m_LoadedData; a commit writes a new row or, for a loaded record, the columns that
 * differ. The tests change members with the setters, commit, and then compare the statements
 * caught by CDBStatementRecorder, the assertion texts caught by CLogCapture and the rows read back
 * with plain SQL. Recorder and capture are created after the preparation, so that they hold just
 * what the step under test causes. Each test gets a new database with an empty table.
 */
#include <cmath>
#include <limits>

#include <QtTest>

#include "core/Task.h"
#include "db/DBFlags.h"
#include "db/DBObject.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "sync/VersionCache.h"
#include "support/TestMain.h"

namespace {

// One column of every kind the template knows: the four string and byte-array
// markers, an enumeration, a flags set, a double and a unique text.
const char *const s_CreateTable
    = "CREATE TABLE tbl_testrecord (ID INTEGER PRIMARY KEY AUTOINCREMENT, NullText TEXT, "
      "EmptyText TEXT, NullBlob BLOB, EmptyBlob BLOB, Kind INTEGER, Flags INTEGER, "
      "Amount REAL, Code TEXT UNIQUE)";

// The values of one record, kept apart from it and derived from QSharedData so that copies of a
// record can share them. The defaults describe a record that has not been stored: ID 0 means that
// there is no row yet.
class CTestRecordData : public QSharedData
{
public:
    unsigned int ID = 0;
    QString NullText;
    QString EmptyText;
    QByteArray NullBlob;
    QByteArray EmptyBlob;
    CVersionCache::Status Kind = CVersionCache::S_UNUSED;
    CDBFileFlag::Flags Flags;
    double Amount = 0;
    QString Code;

    // Compares contents, so two separate objects with the same values are equal. For QString and
    // QByteArray null and empty are equal as well, hence a switch between the two is no change. A
    // NaN in Amount makes the result false even against the same object.
    bool operator==(const CTestRecordData &o) const
    {
        return ID == o.ID && NullText == o.NullText && EmptyText == o.EmptyText
            && NullBlob == o.NullBlob && EmptyBlob == o.EmptyBlob && Kind == o.Kind
            && Flags == o.Flags && Amount == o.Amount && Code == o.Code;
    }
};

// Gives the template what it needs for a concrete table: table name, ID column, field list and the
// ID member. The SQL itself is left to CDBObject.
class CTestRecord : public CDBObject<CTestRecord, CTestRecordData>
{
public:
    static QString getTableName() { return QStringLiteral("tbl_testrecord"); }
    static QString getIDColumnName() { return QStringLiteral("ID"); }

    // Declares the Code column a second time, over the NullText member.
    static bool s_DeclareTwice;

    // The template works on the ID member itself: after an insert the new ID is found there, after
    // a delete it is 0. Detaching first keeps that write out of data which another copy of the
    // record still shares.
    bool commitDB(CommitMode mode) override
    {
        m_Data.detach();
        return CDBObject::commitDB<unsigned int>(m_Data->ID, mode);
    }
    bool deleteDB() override
    {
        m_Data.detach();
        return CDBObject::deleteDB<unsigned int>(m_Data->ID);
    }
    // With withID set, a record counts as valid only if it has an ID other than 0. A filled record
    // that has not been inserted yet passes with false and fails with true.
    bool isValid(bool withID) const override
    {
        return !isEmptyRecord() && (!withID || m_Data->ID != 0);
    }
    QString toString() const override
    {
        return isEmptyRecord() ? QStringLiteral("empty CTestRecord")
                               : QStringLiteral("CTestRecord %1").arg(m_Data->ID);
    }

    unsigned int id() const { return m_Data->ID; }
    QString nullText() const { return m_Data->NullText; }
    QString emptyText() const { return m_Data->EmptyText; }
    QByteArray nullBlob() const { return m_Data->NullBlob; }
    QByteArray emptyBlob() const { return m_Data->EmptyBlob; }
    CVersionCache::Status kind() const { return m_Data->Kind; }
    CDBFileFlag::Flags flags() const { return m_Data->Flags; }
    double amount() const { return m_Data->Amount; }
    QString code() const { return m_Data->Code; }

    void setID(unsigned int v) { m_Data->ID = v; }
    void setNullText(QString v) { m_Data->NullText = v; }
    void setEmptyText(QString v) { m_Data->EmptyText = v; }
    void setNullBlob(QByteArray v) { m_Data->NullBlob = v; }
    void setEmptyBlob(QByteArray v) { m_Data->EmptyBlob = v; }
    void setKind(CVersionCache::Status v) { m_Data->Kind = v; }
    void setFlags(CDBFileFlag::Flags v) { m_Data->Flags = v; }
    void setAmount(double v) { m_Data->Amount = v; }
    void setCode(QString v) { m_Data->Code = v; }

    // True while a member differs from the stored baseline. A successful commit makes both sides
    // equal again, a failed one leaves them apart, which is how the tests see that a change is
    // still pending.
    bool hasChanges() const { return !(*m_Data == *m_LoadedData); }

protected:
    // Names each column with its member and setter, plus a marker where null, empty, enumeration
    // or flags values need a conversion. An empty NullText is stored as NULL, for example, and a
    // null EmptyText as an empty text. A member missing here would be neither loaded nor written.
    void copyFields() override
    {
        using namespace CDBObjectPrivate;
        copyField(QStringLiteral("ID"), &CTestRecordData::ID, &CTestRecord::setID);
        copyField(QStringLiteral("NullText"), &CTestRecordData::NullText,
            &CTestRecord::setNullText, columnType<NullStringIfEmpty>());
        copyField(QStringLiteral("EmptyText"), &CTestRecordData::EmptyText,
            &CTestRecord::setEmptyText, columnType<EmptyStringIfNull>());
        copyField(QStringLiteral("NullBlob"), &CTestRecordData::NullBlob,
            &CTestRecord::setNullBlob, columnType<NullByteArrayIfEmpty>());
        copyField(QStringLiteral("EmptyBlob"), &CTestRecordData::EmptyBlob,
            &CTestRecord::setEmptyBlob, columnType<EmptyByteArrayIfNull>());
        copyField(QStringLiteral("Kind"), &CTestRecordData::Kind, &CTestRecord::setKind,
            columnType<EnumAsIntPrivate>());
        copyField(QStringLiteral("Flags"), &CTestRecordData::Flags, &CTestRecord::setFlags,
            columnType<FlagsAsIntPrivate>());
        copyField(QStringLiteral("Amount"), &CTestRecordData::Amount, &CTestRecord::setAmount);
        copyField(QStringLiteral("Code"), &CTestRecordData::Code, &CTestRecord::setCode);
        // If both members have changed, two values compete for the Code column; the later
        // declaration wins and the template reports the duplicate.
        if (s_DeclareTwice)
            copyField(QStringLiteral("Code"), &CTestRecordData::NullText, &CTestRecord::setNullText);
    }
};

// Static and therefore shared by all records; cleanup() switches it off so that the tests that
// follow see the normal field list.
bool CTestRecord::s_DeclareTwice = false;

int rowCount()
{
    return sqlScalar(QStringLiteral("SELECT COUNT(*) FROM tbl_testrecord")).toInt();
}

// The name is put into the statement as text, so an SQL expression works as well as a column.
// sqlType() depends on this.
QVariant storedValue(unsigned int id, const QString &name)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_testrecord WHERE ID = %2").arg(name).arg(id));
}

// SQLite's typeof() gives the storage class of the value in this row and not the declared type of
// the column. That tells NULL from an empty text: "null" against "text".
QString sqlType(unsigned int id, const QString &name)
{
    return storedValue(id, QStringLiteral("typeof(%1)").arg(name)).toString();
}

// The query comes back executed but still in front of its first row. getEntry() and getList() take
// it like that, while fromQuery() needs a next() before it.
CDBQuery select(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    query.execute();
    return query;
}

// A stored row with every column filled, loaded back.
CTestRecord storedRecord(const QString &code = QStringLiteral("c1"))
{
    CTestRecord r;
    r.setNullText(QStringLiteral("n"));
    r.setEmptyText(QStringLiteral("e"));
    r.setNullBlob(QByteArray("nb"));
    r.setEmptyBlob(QByteArray("eb"));
    r.setKind(CVersionCache::S_NEW);
    r.setFlags(CDBFileFlag::Directory | CDBFileFlag::Visible);
    r.setAmount(1.5);
    // Code is UNIQUE, so a test that stores more than one record has to pass different codes.
    r.setCode(code);
    if (!r.commitDB(CTestRecord::CommitAuto))
        return CTestRecord();
    // The row is read again instead of returning r, so the caller gets a record whose baseline
    // comes from the database.
    bool ok = false;
    return CTestRecord::getEntryByID(r.id(), &ok);
}

} // namespace

class TestObject : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBTestDatabase> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        QVERIFY(execSql(QString::fromLatin1(s_CreateTable)));
    }

    void cleanup()
    {
        // A failing QVERIFY leaves the test function at once, so process-wide state is put back
        // here and not at the end of the test that changed it. If the application stayed in the
        // stopping state, the following tests would have their database calls refused.
        CTestRecord::s_DeclareTwice = false;
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void newRecordInsertsWithoutIdThenNothing()
    {
        CTestRecord r;
        QCOMPARE(r.id(), 0u);
        r.setCode(QStringLiteral("x"));
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QCOMPARE(recorder.count(), 1);
        const QString insert = recorder.statements().first();
        QVERIFY2(insert.startsWith("INSERT INTO tbl_testrecord ("), qPrintable(insert));
        // ID must appear neither inside the column list nor at its end, which leaves its
        // assignment to SQLite. Of the nine columns eight remain, one placeholder each, although
        // only Code was set: an insert writes unchanged members too.
        QVERIFY(!insert.contains(QLatin1String("ID,")) && !insert.contains(QLatin1String(" ID)")));
        QCOMPARE(insert.count(QLatin1Char('?')), 8);
        QVERIFY(r.id() > 0);
        QCOMPARE(rowCount(), 1);

        recorder.clear();
        CLogCapture capture;
        // The first commit turned the stored values into the baseline. Without a difference there
        // is no statement to run, and that counts as success.
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QCOMPARE(recorder.count(), 0);
        QVERIFY(capture.assertConditions().isEmpty());
    }

    void changedMemberUpdatesOnlyThatColumn_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("expanded");
        // The starting row has ID 1, Amount 1.5, Kind S_NEW, the flags Directory | Visible and
        // Code "c1", so each new value differs from it. Flags becomes 3, which is Directory (1)
        // with Trashed (2).
        QTest::newRow("double") << "Amount" << "UPDATE tbl_testrecord SET Amount = 2.5 WHERE ID = 1";
        QTest::newRow("enum") << "Kind" << "UPDATE tbl_testrecord SET Kind = 8 WHERE ID = 1";
        QTest::newRow("flags") << "Flags" << "UPDATE tbl_testrecord SET Flags = 3 WHERE ID = 1";
        QTest::newRow("text") << "Code" << "UPDATE tbl_testrecord SET Code = 'z' WHERE ID = 1";
    }

    void changedMemberUpdatesOnlyThatColumn()
    {
        QFETCH(QString, column);
        QFETCH(QString, expanded);
        CTestRecord r = storedRecord();
        QCOMPARE(r.id(), 1u);
        // A record just loaded must have nothing pending, or the update below would carry further
        // columns.
        QVERIFY(!r.hasChanges());
        if (column == "Amount")
            r.setAmount(2.5);
        else if (column == "Kind")
            r.setKind(CVersionCache::S_ON_SERVER);
        else if (column == "Flags")
            r.setFlags(CDBFileFlag::Directory | CDBFileFlag::Trashed);
        else
            r.setCode(QStringLiteral("z"));
        CDBStatementRecorder recorder;
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        // statements() keeps the placeholders and shows which columns were written; expanded() has
        // the values filled in and shows what was written to which ID.
        QCOMPARE(recorder.statements(),
            QStringList{QStringLiteral("UPDATE tbl_testrecord SET %1 = ? WHERE ID = ?").arg(column)});
        QCOMPARE(recorder.expanded().first(), expanded);
        QVERIFY(!r.hasChanges());
        bool ok = false;
        // Comparing the whole record proves that the columns left out of the update kept their
        // values.
        QVERIFY(CTestRecord::getEntryByID(1u, &ok) == r);
        QVERIFY(ok);
    }

    // Every failed write keeps the change pending: the next commit runs the
    // same statement again instead of dropping it.
    void failedCommitKeepsBaseline_data()
    {
        // The reports are the assertion texts in the order in which they are raised. idAfter is
        // the ID member after the failure: an ID that was there stays, and a failed insert leaves
        // 0 and no invented number.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<unsigned int>("idAfter");
        QTest::newRow("insert with an existing ID")
            << "existingId" << QStringList{"ok", "rowsAffected == 1", "!duplicateKeyError"} << 1u;
        QTest::newRow("insert clashing on a unique column")
            << "uniqueClash" << QStringList{"ok", "rowsAffected == 1", "!duplicateKeyError"} << 0u;
        QTest::newRow("explicit update of ID 0")
            << "updateIdZero" << QStringList{"rowsAffected == 1"} << 0u;
        QTest::newRow("update of a row another connection deleted")
            << "vanished" << QStringList{"rowsAffected == 1"} << 1u;
    }

    void failedCommitKeepsBaseline()
    {
        QFETCH(QString, situation);
        QFETCH(QStringList, reports);
        QFETCH(unsigned int, idAfter);

        CTestRecord first = storedRecord();
        QCOMPARE(first.id(), 1u);

        CTestRecord r;
        CTestRecord::CommitMode mode = CTestRecord::CommitAuto;
        // Row 1 exists already, so an explicit insert with that ID violates the primary key.
        if (situation == "existingId") {
            r.setID(1);
            r.setCode(QStringLiteral("other"));
            mode = CTestRecord::CommitInsert;
        } else if (situation == "uniqueClash") {
            // The ID stays 0 here; it is the UNIQUE constraint on Code that refuses the insert,
            // because the stored row already has "c1".
            r.setCode(QStringLiteral("c1"));
        } else if (situation == "updateIdZero") {
            // Valid SQL that matches no row. The statement itself succeeds, so the number of
            // affected rows is the only thing that gives the failure away, and just one report is
            // expected.
            r.setCode(QStringLiteral("other"));
            mode = CTestRecord::CommitUpdate;
        } else {
            r = first;
            // The row is removed behind the record's back from another thread. The record still
            // has ID 1 and its old baseline, so its commit becomes an update that finds nothing.
            QVERIFY(runOnThread([] { execSql(QStringLiteral("DELETE FROM tbl_testrecord")); }));
            r.setAmount(7.0);
        }
        // Counted after the preparation, since that has already emptied the table in the last
        // case: 0 there and 1 in the other three.
        const int rowsBefore = rowCount();

        CDBStatementRecorder recorder;
        CLogCapture capture;
        QVERIFY(!r.commitDB(mode));
        QCOMPARE(capture.assertConditions(), reports);
        QCOMPARE(recorder.count(), 1);
        QCOMPARE(r.id(), idAfter);
        QVERIFY(r.hasChanges());
        QCOMPARE(rowCount(), rowsBefore);

        // The next commit tries the same write again.
        const QString statement = recorder.statements().first();
        recorder.clear();
        QVERIFY(!r.commitDB(mode));
        QCOMPARE(recorder.statements(), QStringList{statement});

        // Once the obstacle is gone it is stored.
        if (situation == "existingId" || situation == "uniqueClash")
            QVERIFY(execSql(QStringLiteral("DELETE FROM tbl_testrecord")));
        // The row returns with ID 1, so the pending update of Amount finds it again. Code is
        // filled in because the final comparison reads it back, and the update does not write it.
        if (situation == "vanished")
            QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_testrecord (ID, Code) VALUES (1, 'c1')")));
        // No row has ID 0, so repeating this update would fail for the same reason; there is no
        // obstacle to remove.
        if (situation == "updateIdZero")
            return;
        QVERIFY(r.commitDB(mode));
        QVERIFY(!r.hasChanges());
        QVERIFY(r.id() != 0);
        bool ok = false;
        QCOMPARE(CTestRecord::getEntryByID(r.id(), &ok).code(), r.code());
    }

    void idConsistencyIsChecked()
    {
        CTestRecord r = storedRecord();
        // The ID member moved away from the loaded one: the map holds an ID
        // that no longer matches the member the commit was asked for.
        r.setID(5);
        CDBStatementRecorder recorder;
        CLogCapture capture;
        unsigned int other = 9;
        // CTestRecord passes its own ID member, which cannot disagree with the field list. The
        // probe calls the base template with a separate variable instead, so that 9 is passed in
        // while the fields say 5.
        struct CProbe : CTestRecord
        {
            bool commitWith(unsigned int &id) { return CDBObject::commitDB<unsigned int>(id, CommitInsert); }
        };
        CProbe probe;
        // r is not a CProbe, so its contents are assigned through the common base class.
        static_cast<CTestRecord &>(probe) = r;
        QVERIFY(!probe.commitWith(other));
        QCOMPARE(capture.assertConditions(),
            QStringList{"!idMember || !m_UpdatedFieldValues.contains(C::getIDColumnName()) || "
                        "(idMember == m_UpdatedFieldValues[C::getIDColumnName()].template value<T>())"});
        // The check comes before any SQL: a mismatch must not reach the table.
        QCOMPARE(recorder.count(), 0);
    }

    void deleteThenInsertAgain()
    {
        CLogCapture capture;
        CTestRecord empty;
        // An empty record has ID 0 and so names no row to delete; the call is refused with a
        // report.
        QVERIFY(!empty.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList{"idMember"});

        CTestRecord r = storedRecord();
        CDBStatementRecorder recorder;
        QVERIFY(r.deleteDB());
        QCOMPARE(recorder.statements(), QStringList{"DELETE FROM tbl_testrecord WHERE ID = ?"});
        // Deleting clears the ID and keeps the other members, which makes the record a new one
        // that can be inserted again.
        QCOMPARE(r.id(), 0u);
        QCOMPARE(r.code(), QStringLiteral("c1"));
        QCOMPARE(rowCount(), 0);
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        // The column is AUTOINCREMENT, so SQLite does not hand out ID 1 a second time, even though
        // the table is empty.
        QCOMPARE(r.id(), 2u);
        QCOMPARE(rowCount(), 1);
    }

    void getEntryRowCounts()
    {
        storedRecord(QStringLiteral("a"));
        storedRecord(QStringLiteral("b"));
        CLogCapture capture;
        bool ok = false;
        // No matching row is a proper answer: ok is true and the record is empty. The caller has
        // to look at the record as well as at ok.
        CTestRecord none = CTestRecord::getEntry(select("SELECT * FROM tbl_testrecord WHERE ID = 99"), &ok);
        QVERIFY(ok);
        QVERIFY(!none.isValid(false));
        QVERIFY(capture.assertConditions().isEmpty());

        // One entry is expected, so two rows are an error. None of them is picked; the empty
        // record is returned.
        CTestRecord two = CTestRecord::getEntry(select("SELECT * FROM tbl_testrecord"), &ok);
        QVERIFY(!ok);
        QVERIFY(two == CTestRecord::s_Empty);
        QCOMPARE(capture.assertConditions(), QStringList{"(*ok)"});

        capture.clear();
        // The ok pointer may be left out. The failure then shows in the empty record and the
        // report.
        CTestRecord notSelect = CTestRecord::getEntry(CDBQuery(), nullptr);
        QVERIFY(notSelect == CTestRecord::s_Empty);
        QCOMPARE(capture.assertConditions(), QStringList{"(*ok)"});

        CTestRecord one = CTestRecord::getEntryByID(2u, &ok);
        QVERIFY(ok);
        QCOMPARE(one.code(), QStringLiteral("b"));
        QCOMPARE(one.kind(), CVersionCache::S_NEW);
        QCOMPARE(one.flags(), CDBFileFlag::Directory | CDBFileFlag::Visible);
        QCOMPARE(one.amount(), 1.5);
        QCOMPARE(one.nullBlob(), QByteArray("nb"));
    }

    void getListResults()
    {
        bool ok = false;
        // An empty table gives an empty list with ok true, which separates it from the failures
        // below that also return an empty list.
        QList<CTestRecord> list = CTestRecord::getList(select("SELECT * FROM tbl_testrecord"), &ok);
        QVERIFY(ok);
        QVERIFY(list.isEmpty());

        storedRecord(QStringLiteral("a"));
        storedRecord(QStringLiteral("b"));
        storedRecord(QStringLiteral("c"));
        list = CTestRecord::getList(select("SELECT * FROM tbl_testrecord ORDER BY ID DESC"), &ok);
        QVERIFY(ok);
        QCOMPARE(list.size(), 3);
        QCOMPARE(list.at(0).code(), QStringLiteral("c"));
        QCOMPARE(list.at(1).code(), QStringLiteral("b"));
        QCOMPARE(list.at(2).code(), QStringLiteral("a"));

        // A row with ID 0 is not a valid record: the whole result goes.
        QVERIFY(execSql("INSERT INTO tbl_testrecord (ID, Code) VALUES (0, 'zero')"));
        CLogCapture capture;
        // ID 0 sorts last in descending order, so three good rows come before the bad one. They
        // are discarded too, and no partial list is returned.
        list = CTestRecord::getList(select("SELECT * FROM tbl_testrecord ORDER BY ID DESC"), &ok);
        QVERIFY(!ok);
        QVERIFY(list.isEmpty());
        QCOMPARE(capture.assertConditions(), QStringList{"entry.isValid()"});

        capture.clear();
        list = CTestRecord::getList(CDBQuery(), &ok);
        QVERIFY(!ok);
        QCOMPARE(capture.assertConditions(), QStringList{"(*ok)"});
    }

    void markersShapeStoredValues_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("storedType");
        QTest::addColumn<QVariant>("stored");
        // Where NULL is expected, stored is left invalid and the type "null" is the whole check;
        // the other rows compare the value too.
        QTest::newRow("empty text written as NULL") << "NullText" << QVariant(QString("")) << "null" << QVariant();
        QTest::newRow("text kept") << "NullText" << QVariant(QString("t")) << "text" << QVariant("t");
        QTest::newRow("null text written as empty") << "EmptyText" << QVariant(QString()) << "text" << QVariant("");
        QTest::newRow("empty blob written as NULL") << "NullBlob" << QVariant(QByteArray("")) << "null" << QVariant();
        QTest::newRow("null blob written as empty") << "EmptyBlob" << QVariant(QByteArray()) << "blob" << QVariant(QByteArray(""));
        QTest::newRow("enum as int") << "Kind" << QVariant(int(CVersionCache::S_DOWNLOADED)) << "integer" << QVariant(6);
        // OfflineAvailable is 128 and Directory 1, so the stored number is 129.
        QTest::newRow("flags as unsigned") << "Flags" << QVariant(int(CDBFileFlag::OfflineAvailable | CDBFileFlag::Directory)) << "integer" << QVariant(129);
        QTest::newRow("double unchanged") << "Amount" << QVariant(0.25) << "real" << QVariant(0.25);
        // Code has no marker, so a null text reaches the table as NULL without being reshaped.
        QTest::newRow("unmarked null text") << "Code" << QVariant(QString()) << "null" << QVariant();
    }

    void markersShapeStoredValues()
    {
        QFETCH(QString, column);
        QFETCH(QVariant, value);
        QFETCH(QString, storedType);
        QFETCH(QVariant, stored);
        CTestRecord r;
        // Texts and blobs start with an ordinary value, so that the column under test is the only
        // one of them that can be null or empty.
        r.setNullText(QStringLiteral("-"));
        r.setEmptyText(QStringLiteral("-"));
        r.setNullBlob(QByteArray("-"));
        r.setEmptyBlob(QByteArray("-"));
        r.setCode(QStringLiteral("-"));
        if (column == "NullText") r.setNullText(value.toString());
        if (column == "EmptyText") r.setEmptyText(value.toString());
        if (column == "NullBlob") r.setNullBlob(value.toByteArray());
        if (column == "EmptyBlob") r.setEmptyBlob(value.toByteArray());
        if (column == "Kind") r.setKind(CVersionCache::Status(value.toInt()));
        if (column == "Flags") r.setFlags(CDBFileFlag::Flags(value.toInt()));
        if (column == "Amount") r.setAmount(value.toDouble());
        if (column == "Code") r.setCode(value.toString());
        CLogCapture capture;
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QVERIFY(capture.assertConditions().isEmpty());
        QCOMPARE(sqlType(r.id(), column), storedType);
        if (stored.isValid())
            QCOMPARE(storedValue(r.id(), column), stored);

        // Read back and committed again: nothing to write.
        bool ok = false;
        CTestRecord loaded = CTestRecord::getEntryByID(r.id(), &ok);
        QVERIFY(ok);
        // A marker may turn empty into null on the way to the table and back. The records are
        // equal all the same, since the comparison does not tell the two apart, and for that
        // reason the commit below has nothing to write.
        QVERIFY(loaded == r);
        CDBStatementRecorder recorder;
        QVERIFY(loaded.commitDB(CTestRecord::CommitAuto));
        QCOMPARE(recorder.count(), 0);
    }

    void whatCountsAsChange_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("written");
        QTest::newRow("text empty to null") << "textNull" << false;
        QTest::newRow("text to another") << "textOther" << true;
        QTest::newRow("blob empty to null") << "blobNull" << false;
        QTest::newRow("blob same bytes") << "blobSame" << false;
        QTest::newRow("blob other bytes") << "blobOther" << true;
        QTest::newRow("double same") << "doubleSame" << false;
        QTest::newRow("double NaN") << "doubleNaN" << true;
        QTest::newRow("enum same") << "enumSame" << false;
        QTest::newRow("flags other") << "flagsOther" << true;
    }

    void whatCountsAsChange()
    {
        QFETCH(QString, change);
        QFETCH(bool, written);
        CTestRecord r = storedRecord();
        // Puts an empty text and an empty blob into the baseline, so that "textNull" and
        // "blobNull" really go from empty to null. This commit ends before the recorder exists and
        // is not counted.
        r.setEmptyText(QStringLiteral(""));
        r.setEmptyBlob(QByteArray(""));
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        if (change == "textNull") r.setEmptyText(QString());
        if (change == "textOther") r.setEmptyText(QStringLiteral("o"));
        if (change == "blobNull") r.setEmptyBlob(QByteArray());
        // A new array with the same bytes: the contents decide, not the identity of the buffer.
        if (change == "blobSame") r.setNullBlob(QByteArray("nb"));
        if (change == "blobOther") r.setNullBlob(QByteArray("nc"));
        if (change == "doubleSame") r.setAmount(1.5);
        if (change == "doubleNaN") r.setAmount(std::numeric_limits<double>::quiet_NaN());
        if (change == "enumSame") r.setKind(CVersionCache::S_NEW);
        if (change == "flagsOther") r.setFlags(CDBFileFlag::Trashed);
        CDBStatementRecorder recorder;
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QCOMPARE(recorder.count(), written ? 1 : 0);
        if (change == "doubleNaN") {
            // A NaN never equals its baseline, so it is written every time.
            QVERIFY(r.commitDB(CTestRecord::CommitAuto));
            // The recorder was not cleared in between, so it holds the statements of both commits.
            QCOMPARE(recorder.statements(),
                QStringList({"UPDATE tbl_testrecord SET Amount = ? WHERE ID = ?",
                    "UPDATE tbl_testrecord SET Amount = ? WHERE ID = ?"}));
        }
    }

    void missingColumnLoadsEmptyValue()
    {
        storedRecord();
        CLogCapture capture;
        // Amount is left out of the SELECT on purpose. The load still succeeds with 0.0 for that
        // member and the right values for the others, and the gap is reported by two different
        // checks.
        CDBQuery query = select("SELECT ID, NullText, EmptyText, NullBlob, EmptyBlob, Kind, Flags, Code FROM tbl_testrecord");
        QVERIFY(query.next());
        CTestRecord r;
        QVERIFY(r.fromQuery(query));
        QCOMPARE(r.amount(), 0.0);
        QCOMPARE(r.code(), QStringLiteral("c1"));
        QCOMPARE(capture.assertConditions(),
            QStringList({"canConvertFromDB<T>(m_UpdatedFieldValues[columnName])", "canConvertFromDB<T>(var)"}));
    }

    void fromQueryNeedsARow()
    {
        storedRecord();
        CLogCapture capture;
        CTestRecord r;
        // Two ways to have no row: this query was never executed, and the one below is active but
        // has not been moved to its first row. Each has its own report, and the record stays empty
        // both times.
        QVERIFY(!r.fromQuery(CDBQuery()));
        CDBQuery query = select("SELECT * FROM tbl_testrecord");
        QVERIFY(!r.fromQuery(query));
        QCOMPARE(capture.assertConditions(), QStringList({"query.isActive()", "query.isValid()"}));
        QVERIFY(r == CTestRecord::s_Empty);
    }

    void columnDeclaredTwiceWritesLaterValue()
    {
        CTestRecord r = storedRecord();
        // Switched on after the record was stored and loaded, so the duplicate affects the commits
        // below and not the preparation.
        CTestRecord::s_DeclareTwice = true;
        // Both members change, so both declarations deliver a value for Code. "first" is replaced
        // by "later", and that is what the row gets.
        r.setCode(QStringLiteral("first"));
        r.setNullText(QStringLiteral("later"));
        CLogCapture capture;
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QCOMPARE(capture.assertConditions(), QStringList{"!m_UpdatedFieldValues.contains(columnName)"});
        QCOMPARE(storedValue(r.id(), "Code").toString(), QStringLiteral("later"));

        // Only one declaration with a value: no report.
        capture.clear();
        r.setCode(QStringLiteral("alone"));
        QVERIFY(r.commitDB(CTestRecord::CommitAuto));
        QVERIFY(capture.assertConditions().isEmpty());
    }

    void copiesShareUntilChanged()
    {
        CTestRecord a = storedRecord();
        CTestRecord b = a;
        QVERIFY(a == b);
        // The setter gives b its own data before writing. Without that, a would change along with
        // it and no longer match its baseline.
        b.setCode(QStringLiteral("other"));
        QVERIFY(!(a == b));
        QCOMPARE(a.code(), QStringLiteral("c1"));
        QVERIFY(!a.hasChanges());
        QVERIFY(b.hasChanges());
        // Equal values in separate data objects are equal too.
        b.setCode(QStringLiteral("c1"));
        QVERIFY(a == b);
    }

    // Refused by the stop, not a fault of the caller: no assertion.
    void stoppingApplicationFailsEverything()
    {
        CTestRecord r = storedRecord();
        // Record and change are prepared before the stop, since storing would be refused
        // afterwards.
        r.setCode(QStringLiteral("late"));
        CLogCapture capture;
        CTask::setApplicationState(CTask::AppStateStopping);
        QVERIFY(!r.commitDB(CTestRecord::CommitAuto));
        QVERIFY(r.hasChanges());
        QVERIFY(!r.deleteDB());
        // Starts as true, so that the call has to set it to false itself.
        bool ok = true;
        CTestRecord none = CTestRecord::getEntryByID(1u, &ok);
        QVERIFY(!ok);
        QVERIFY(none == CTestRecord::s_Empty);
        CDBQuery all = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_testrecord"));
        // The refused query is then handed to getList(), which must fail as well, and without a
        // report.
        QVERIFY(!all.execute());
        ok = true;
        QVERIFY(CTestRecord::getList(all, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY2(capture.assertConditions().isEmpty(), qPrintable(capture.texts().join(QLatin1Char('\n'))));
    }
};

KM_TEST_MAIN(TestObject)
#include "tst_object.moc"
