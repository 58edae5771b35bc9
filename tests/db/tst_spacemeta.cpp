/*
 * Checks how a name and value pair that belongs to a space behaves in memory and in tbl_spacemeta.
 * A typical test builds a record through newMeta(), writes it with commitDB(), then loads it again
 * by name, ID or space and compares, which shows what the database keeps and what lives just in
 * the object. init() gives each test its own fixture and one space, whose ID in m_Space goes into
 * the records newMeta() makes, so that helper depends on init() having run. Log captures and
 * statement recorders see only what happens after they are created, so their place within a test
 * matters.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBSpaceMeta.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestSpaceMeta : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;

    // Fills every field but the ID, so the first commitDB() adds a new row. An invalid value
    // raises an assert in here, so a test that expects it must open its log capture before this
    // call.
    CDBSpaceMeta newMeta(const QString &name, CDBSpaceMetaType::Type type, const QVariant &value)
    {
        CDBSpaceMeta meta;
        meta.setSpaceID(m_Space);
        meta.setMetaName(name);
        meta.setType(type);
        meta.setMetaValue(value);
        return meta;
    }

    // Keeps the order of the entries, so comparing the result also checks the order the query
    // returned.
    static QStringList names(const QList<CDBSpaceMeta> &entries)
    {
        QStringList list;
        for (const CDBSpaceMeta &entry : entries)
            list << entry.getMetaName();
        return list;
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    // Empties the pointer before the next init(). There the new fixture is constructed before
    // reset() frees an old one, so without this step two fixtures would exist at once.
    void cleanup() { m_Db.reset(); }

    // A default record fails both forms of isValid() silently, whereas a partly filled one logs
    // its failure.
    void emptyRecord()
    {
        CLogCapture log;
        const CDBSpaceMeta meta;
        QCOMPARE(meta.toString(), QStringLiteral("empty CDBSpaceMeta"));
        QVERIFY(!meta.isValid(false));
        QVERIFY(!meta.isValid(true));
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(meta.getType(), CDBSpaceMetaType::Undefined);
        QVERIFY(!meta.getMetaValue().isValid());
    }

    // With false a name is enough; with true the check asks for more than that and reports the
    // failure as one critical line.
    void onlyANameWithoutID()
    {
        CDBSpaceMeta meta;
        meta.setMetaName(QStringLiteral("n"));
        CLogCapture log;
        QVERIFY(meta.isValid(false));
        QVERIFY(log.entries().isEmpty());
        QVERIFY(!meta.isValid(true));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        // The log line drops the final blank of the text form.
        QCOMPARE(critical.first().text, meta.toString().trimmed());
    }

    void textForm()
    {
        CDBSpaceMeta meta;
        meta.setID(7);
        meta.setSpaceID(3);
        meta.setMetaName(QStringLiteral("n"));
        meta.setMetaValueString(QStringLiteral("v"));
        meta.setType(CDBSpaceMetaType::Global);
        // A blank follows each part, the last one included, and Global is shown as 1.
        QCOMPARE(meta.toString(), QStringLiteral("ID: 7 SID: 3 Name: n Value: v Type: 1 "));
        QString streamed;
        QDebug(&streamed) << meta;
        QCOMPARE(streamed, meta.toString());
    }

    // The type of the value survives just in the object. The Int 42 comes back from the table as
    // the QString "42", while the record that was saved still holds its Int.
    void integerValueReadsBackAsText()
    {
        CDBSpaceMeta meta = newMeta(QStringLiteral("count"), CDBSpaceMetaType::Local, 42);
        QCOMPARE(meta.getMetaValue().userType(), int(QMetaType::Int));
        QCOMPARE(meta.getMetaValue().toInt(), 42);
        QCOMPARE(meta.getMetaValueString(), QStringLiteral("42"));
        QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        // Still the integer in this run.
        QCOMPARE(meta.getMetaValue().userType(), int(QMetaType::Int));

        bool ok = false;
        const CDBSpaceMeta loaded = CDBSpaceMeta::getEntryByName(m_Space, QStringLiteral("count"), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getID(), meta.getID());
        QCOMPARE(loaded.getMetaValue().userType(), int(QMetaType::QString));
        QCOMPARE(loaded.getMetaValue(), QVariant(QStringLiteral("42")));
        QCOMPARE(loaded.getType(), CDBSpaceMetaType::Local);
        // Equality has to hold although one record carries an Int and the other a QString.
        QVERIFY(loaded == meta);
    }

    // Text equal to the current value leaves value and type alone: "42" on the Int 42 keeps the
    // Int, while "43" replaces it with a QString. A null string clears the value to an invalid
    // QVariant.
    void setMetaValueString()
    {
        CDBSpaceMeta meta = newMeta(QStringLiteral("n"), CDBSpaceMetaType::Global, 42);
        meta.setMetaValueString(QStringLiteral("42"));
        QCOMPARE(meta.getMetaValue().userType(), int(QMetaType::Int));
        meta.setMetaValueString(QStringLiteral("43"));
        QCOMPARE(meta.getMetaValue(), QVariant(QStringLiteral("43")));
        meta.setMetaValueString(QString());
        QVERIFY(!meta.getMetaValue().isValid());
    }

    void invalidValueIsStoredAsNull()
    {
        // The assert comes from setMetaValue() inside newMeta(). It doesn't stop the call, and the
        // record can still be committed.
        CLogCapture log;
        CDBSpaceMeta meta = newMeta(QStringLiteral("n"), CDBSpaceMetaType::Local, QVariant());
        QCOMPARE(log.assertConditions(), QStringList{"value.canConvert<QString>()"});
        QVERIFY(meta.getMetaValueString().isNull());
        QVERIFY(!meta.getMetaValue().isValid());
        QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        // No WHERE is needed because the fixture starts without meta rows. typeof() tells NULL
        // from an empty text, which toString() would show alike.
        QCOMPARE(sqlScalar("SELECT typeof(SpaceMetaValue) FROM tbl_spacemeta").toString(),
            QStringLiteral("null"));
        const CDBSpaceMeta loaded = CDBSpaceMeta::getEntryByID(meta.getID());
        QVERIFY(!loaded.getMetaValue().isValid());
    }

    void updateAndDelete()
    {
        CDBSpaceMeta meta = newMeta(QStringLiteral("n"), CDBSpaceMetaType::Local, QStringLiteral("a"));
        QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        // Started after the insert, so the list holds just the second commit. One changed field
        // must give an UPDATE of that one column.
        CDBStatementRecorder recorder;
        meta.setMetaValue(QStringLiteral("b"));
        QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        QCOMPARE(recorder.statements(),
            QStringList{"UPDATE tbl_spacemeta SET SpaceMetaValue = ? WHERE ID = ?"});
        QVERIFY(meta.deleteDB());
        // Deleting sets the ID back to 0, and a second delete on the same object then asserts on
        // idMember and returns false.
        QCOMPARE(meta.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_spacemeta"), 0);
        CLogCapture log;
        QVERIFY(!meta.deleteDB());
        QCOMPARE(log.assertConditions(), QStringList{"idMember"});
    }

    // The type is passed as an int so that -1 can stand for no filter. init() runs before each of
    // these rows, so the entries added by the test don't pile up.
    void entriesForSpace_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("every type") << -1 << QStringList{"a", "b", "c"};
        QTest::newRow("local") << 0 << QStringList{"a", "c"};
        QTest::newRow("global") << 1 << QStringList{"b"};
    }

    void entriesForSpace()
    {
        QFETCH(int, type);
        QFETCH(QStringList, expected);
        for (const auto &entry : {qMakePair(QStringLiteral("a"), CDBSpaceMetaType::Local),
                 qMakePair(QStringLiteral("b"), CDBSpaceMetaType::Global),
                 qMakePair(QStringLiteral("c"), CDBSpaceMetaType::Local)}) {
            CDBSpaceMeta meta = newMeta(entry.first, entry.second, QStringLiteral("v"));
            QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        }
        const unsigned int other = m_Db->addSpace();
        // newMeta() puts in m_Space, so the other space is set afterwards. This entry is Local and
        // would show up as x in the first two data rows if the space were ignored.
        CDBSpaceMeta foreign = newMeta(QStringLiteral("x"), CDBSpaceMetaType::Local, 1);
        foreign.setSpaceID(other);
        QVERIFY(foreign.commitDB(CDBSpaceMeta::CommitAuto));

        bool ok = false;
        const QList<CDBSpaceMeta> entries
            = CDBSpaceMeta::getAllEntriesForSpace(m_Space, CDBSpaceMetaType::Type(type), &ok);
        QVERIFY(ok);
        QCOMPARE(names(entries), expected);
    }

    void rowWithIDZeroEmptiesTheList()
    {
        CDBSpaceMeta meta = newMeta(QStringLiteral("a"), CDBSpaceMetaType::Local, QStringLiteral("v"));
        QVERIFY(meta.commitDB(CDBSpaceMeta::CommitAuto));
        // Plain SQL makes a row with ID 0, the number that a record without a row carries.
        QVERIFY(execSql(QStringLiteral("INSERT INTO tbl_spacemeta (ID, SpaceID, SpaceMetaName, "
                                       "SpaceMetaValue, Type) VALUES (0, %1, 'zero', 'v', 0)")
                            .arg(m_Space)));
        CLogCapture log;
        // Starts as true so that the call itself has to set it to false. The good entry is dropped
        // too: one row failing entry.isValid() empties the whole list, and only ok tells that from
        // a space without entries.
        bool ok = true;
        const QList<CDBSpaceMeta> entries
            = CDBSpaceMeta::getAllEntriesForSpace(m_Space, CDBSpaceMetaType::Undefined, &ok);
        QVERIFY(!ok);
        QVERIFY(entries.isEmpty());
        QVERIFY(log.assertConditions().contains(QStringLiteral("entry.isValid()")));
    }

    // A missing name is no error: ok says that the query ran, and the empty record says that
    // nothing was found.
    void unknownName()
    {
        bool ok = false;
        const CDBSpaceMeta meta = CDBSpaceMeta::getEntryByName(m_Space, QStringLiteral("none"), &ok);
        QVERIFY(ok);
        QVERIFY(meta.isEmpty());
    }
};

// The moc output is included after the class because a Q_OBJECT class defined in a .cpp file needs
// its meta object code compiled along with it.
KM_TEST_MAIN(TestSpaceMeta)
#include "tst_spacemeta.moc"
