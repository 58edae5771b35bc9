/*
 * Checks the CDBAPI calls that write and look up spaces and servers by running them on a fixture
 * database and reading the rows back. Rows that must exist beforehand come from addSpace(), then
 * the API call runs, and plain SQL or a returned query shows what the table now holds. Much of the
 * space part turns on the Phase column, which packs a phase and its options into one number and
 * decides whether a row counts as deleted. init() leaves tbl_space empty, so each test adds the
 * rows it needs and can compare exact row counts.
 */
#include <QSqlRecord>
#include <QtTest>

#include "core/Server.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Takes the same epoch milliseconds that the tests later expect in CreationTime, so no time zone
// enters the comparison.
QDateTime spaceQueryAt(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// The column text goes into the statement as it is, so it may also be an expression such as
// typeof(LogPosition). It must not contain a % placeholder, since the second arg() would then fill
// that one as well.
QVariant spaceColumn(unsigned int id, const QString &column)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = %2").arg(column).arg(id));
}

// Every column of the row as one text, to prove a row unchanged.
QString spaceRowText(unsigned int id)
{
    // SELECT * picks up columns added to the table later without a change here.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_space WHERE ID = %1").arg(id));
    if (!query.execute() || !query.next())
        return QString();
    // Builds text of the form ID=1;Phase=5, in the column order of the table. A failed query or a
    // missing row gives a null string instead.
    QStringList parts;
    for (int i = 0; i < query.record().count(); ++i)
        parts << query.record().fieldName(i) + QLatin1Char('=') + query.value(i).toString();
    return parts.join(QLatin1Char(';'));
}

// Takes the query by value because next() moves it, which also lets a test pass the API's result
// straight in. It calls next() without execute(), so the query must already have been run. It
// reads just the column ID, which makes it work for servers too, and it keeps the row order.
QList<unsigned int> spaceIDs(CDBQuery query)
{
    QList<unsigned int> result;
    while (query.next())
        result << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    return result;
}

// insertSpace with fixed values except the ones a test varies.
struct SpaceInsert
{
    // These defaults are what the tests compare with, so changing one means changing the expected
    // values: P_ACTIVE is stored as 5, M_Archived as 4 and the two flags together as 0x201. Tests
    // that need an existing row with the same global ID use G1.
    unsigned int registrationID = 1;
    unsigned int hostID = 3;
    CSpace::Phase phase = CSpace::P_ACTIVE;
    CSpace::PhaseOptions options;
    CSpace::Mode mode = CSpace::M_Archived;
    CSpace::SpaceFlags flags = CSpace::SF_OfflineAvailable | CSpace::SF_Favorite;
    QString name = QStringLiteral("Reports");
    QByteArray url = "enc-url";
    QByteArray globalID = "G1";
    QString root = QStringLiteral("/home/u/Reports");
    QString backupRoot = QStringLiteral("/home/u/.backup/Reports");
    QByteArray key = "enc-key";
    unsigned int serverVersionCount = 9;
    QByteArray depot = "D1";
    unsigned int logPageSize = 500;
    qint64 created = 1700000000000;

    // Both arguments are references into the caller. The value of exists on entry says whether a
    // deleted row may be revived; on return it says whether the global ID was already there.
    // Several neighbouring parameters share a type, so a swapped pair would still compile and show
    // up only in the stored columns.
    bool run(unsigned int &id, bool &exists) const
    {
        CDBAPI api;
        return api.insertSpace(id, exists, registrationID, hostID, phase, options, mode, flags, name,
            url, globalID, root, backupRoot, key, serverVersionCount, depot, logPageSize,
            spaceQueryAt(created));
    }
};

} // namespace

class TestSpaceQuery : public QObject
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

    void cleanup() { m_Db.reset(); }

    // With no row for G1, exists comes back false and id holds the ID of the new row.
    void insertNewSpace()
    {
        SpaceInsert values;
        unsigned int id = 0;
        bool exists = false;
        QVERIFY(values.run(id, exists));
        QVERIFY(!exists);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space")), 1);
        QCOMPARE(id, sqlScalar(QStringLiteral("SELECT ID FROM tbl_space")).toUInt());
        // The type is checked as well because NULL and an empty text both read back as an empty
        // QString. A new space must start with the empty text.
        QCOMPARE(spaceColumn(id, QStringLiteral("typeof(LogPosition)")).toString(), QStringLiteral("text"));
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPosition")).toString(), QString());
        // TransferEnabled and RestoreID aren't among the values passed in; insertSpace() sets both
        // to 1 itself.
        QCOMPARE(spaceColumn(id, QStringLiteral("TransferEnabled")).toInt(), 1);
        QCOMPARE(spaceColumn(id, QStringLiteral("RestoreID")).toInt(), 1);
        QCOMPARE(spaceColumn(id, QStringLiteral("Phase")).toUInt(), 5u);
        QCOMPARE(spaceColumn(id, QStringLiteral("Mode")).toInt(), 4);
        QCOMPARE(spaceColumn(id, QStringLiteral("Flags")).toUInt(), 0x201u);
        QCOMPARE(spaceColumn(id, QStringLiteral("CreationTime")).toDouble(), 1700000000000.0);
        QCOMPARE(spaceColumn(id, QStringLiteral("HostID")).toUInt(), 3u);
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPageSize")).toUInt(), 500u);
        QCOMPARE(spaceColumn(id, QStringLiteral("DepotGlobalID")).toByteArray(), QByteArray("D1"));
    }

    // A deleted row with the same global ID is used again: it keeps its ID and the row count stays
    // at 2, while the other columns take the new values.
    void reviveDeletedSpace()
    {
        // A second row makes sure that the ID returned belongs to the matching row and not just to
        // the first one in the table.
        const unsigned int other = m_Db->addSpace();
        // The old values differ from the ones a revival must leave behind, so a column that is
        // forgotten in the update shows up below. For example, RestoreID has to go from 7 to 1 and
        // TransferEnabled from 0 to 1.
        const unsigned int deleted = m_Db->addSpace({{"GlobalID", QByteArray("G1")},
            {"Phase", 100}, {"LogPosition", QStringLiteral("old-position")}, {"RestoreID", 7},
            {"TransferEnabled", 0}, {"RegistrationID", 2}, {"HostID", 8}});
        SpaceInsert values;
        values.options = CSpace::PF_SkipLoadSnapshot;
        unsigned int id = 0;
        // True on entry allows the revival.
        bool exists = true;
        QVERIFY(values.run(id, exists));
        QVERIFY(exists);
        QCOMPARE(id, deleted);
        QVERIFY(id != other);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space")), 2);
        // The option has the value 2, so the number is 2 * 65536 + 5 = 131077.
        QCOMPARE(spaceColumn(id, QStringLiteral("Phase")).toUInt(), 131077u);
        QCOMPARE(spaceColumn(id, QStringLiteral("RegistrationID")).toUInt(), 1u);
        QCOMPARE(spaceColumn(id, QStringLiteral("HostID")).toUInt(), 3u);
        QCOMPARE(spaceColumn(id, QStringLiteral("Mode")).toInt(), 4);
        QCOMPARE(spaceColumn(id, QStringLiteral("Flags")).toUInt(), 0x201u);
        QCOMPARE(spaceColumn(id, QStringLiteral("OriginalName")).toString(), QStringLiteral("Reports"));
        QCOMPARE(spaceColumn(id, QStringLiteral("URL")).toByteArray(), QByteArray("enc-url"));
        QCOMPARE(spaceColumn(id, QStringLiteral("SpaceRoot")).toString(), QStringLiteral("/home/u/Reports"));
        QCOMPARE(spaceColumn(id, QStringLiteral("BackupSpaceRoot")).toString(),
            QStringLiteral("/home/u/.backup/Reports"));
        // The old position must not survive, or the revived space would go on from old-position
        // instead of the start. It becomes an empty text, as for a new space.
        QCOMPARE(spaceColumn(id, QStringLiteral("typeof(LogPosition)")).toString(), QStringLiteral("text"));
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPosition")).toString(), QString());
        QCOMPARE(spaceColumn(id, QStringLiteral("SpaceKey")).toByteArray(), QByteArray("enc-key"));
        QCOMPARE(spaceColumn(id, QStringLiteral("TransferEnabled")).toInt(), 1);
        QCOMPARE(spaceColumn(id, QStringLiteral("ServerVersionCount")).toUInt(), 9u);
        QCOMPARE(spaceColumn(id, QStringLiteral("RestoreID")).toInt(), 1);
        QCOMPARE(spaceColumn(id, QStringLiteral("DepotGlobalID")).toByteArray(), QByteArray("D1"));
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPageSize")).toUInt(), 500u);
        QCOMPARE(spaceColumn(id, QStringLiteral("CreationTime")).toDouble(), 1700000000000.0);
        QCOMPARE(spaceColumn(id, QStringLiteral("GlobalID")).toByteArray(), QByteArray("G1"));
    }

    void liveDuplicateStaysUntouched_data()
    {
        QTest::addColumn<bool>("revive");
        QTest::newRow("reviving not allowed") << false;
        QTest::newRow("reviving allowed") << true;
    }

    // A global ID held by a row that isn't deleted is no failure: insertSpace() returns true, sets
    // exists and writes nothing, whether or not reviving is allowed.
    void liveDuplicateStaysUntouched()
    {
        QFETCH(bool, revive);
        const unsigned int live = m_Db->addSpace({{"GlobalID", QByteArray("G1")}, {"Phase", 5},
            {"LogPosition", QStringLiteral("p-17")}, {"RestoreID", 7}});
        const QString before = spaceRowText(live);
        // A marker value: when reviving isn't allowed it must come back unchanged, which shows
        // that id wasn't written.
        unsigned int id = 4711;
        bool exists = revive;
        QVERIFY(SpaceInsert().run(id, exists));
        QVERIFY(exists);
        // Without reviving no ID comes back; with it, the live Space's own.
        QCOMPARE(id, revive ? live : 4711u);
        QCOMPARE(spaceRowText(live), before);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space")), 1);
    }

    // The phase sits in the low 16 bits and the options are shifted up by 16. In the last row the
    // two options make 0x18, so the result is 24 * 65536 + 310 = 1573174. Phase and options are
    // passed as int, which needs no metatype declaration for the enums.
    void encodePhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("options");
        QTest::addColumn<uint>("stored");
        QTest::newRow("active, skip snapshot") << int(CSpace::P_ACTIVE) << int(CSpace::PF_SkipLoadSnapshot) << 131077u;
        QTest::newRow("joining, skip snapshot") << int(CSpace::P_JOINING) << int(CSpace::PF_SkipLoadSnapshot) << 0x20002u;
        QTest::newRow("deleted") << int(CSpace::P_DELETED) << 0 << 100u;
        QTest::newRow("cleanup, export and pit")
            << int(CSpace::P_CLEANUP_BLOBS) << int(CSpace::PF_Export | CSpace::PF_ForceCreatePitSnapshot)
            << ((0x18u << 16) | 310u);
    }

    void encodePhase()
    {
        QFETCH(int, phase);
        QFETCH(int, options);
        QFETCH(uint, stored);
        // Starts with phase 1, which none of the data rows expects, so the update has to write the
        // number for the test to pass.
        const unsigned int id = m_Db->addSpace({{"Phase", 1}});
        CDBAPI api;
        QVERIFY(api.updateSpacePhase(id, CSpace::Phase(phase), CSpace::PhaseOptions(options)));
        QCOMPARE(spaceColumn(id, QStringLiteral("Phase")).toUInt(), stored);
    }

    // The filter compares the whole stored number with 100. 100 | (1 << 16) is 65636 and therefore
    // stays in the list, as does phase 200. The space of registration 2 is left out for its
    // registration.
    void allSpacesLeaveOutDeleted()
    {
        const unsigned int active = m_Db->addSpace({{"Phase", 5}});
        m_Db->addSpace({{"Phase", 100}});
        // A deleted phase with an option is not exactly 100.
        const unsigned int withOption = m_Db->addSpace({{"Phase", 100 | (1 << 16)}});
        const unsigned int wiping = m_Db->addSpace({{"Phase", 200}});
        m_Db->addSpace({{"Phase", 5}, {"RegistrationID", 2}});
        CDBAPI api;
        QCOMPARE(spaceIDs(api.getAllSpacesAsc(1)), (QList<unsigned int>{active, withOption, wiping}));
    }

    // Registration 0 matches a space of whatever registration, while another number must be the
    // space's own. Unlike the list of all spaces, this lookup also finds a row with phase 100.
    void oneSpace()
    {
        const unsigned int first = m_Db->addSpace({{"Phase", 100}, {"RegistrationID", 2}});
        CDBAPI api;
        QCOMPARE(spaceIDs(api.getOneSpace(first, 0)), QList<unsigned int>{first});
        QCOMPARE(spaceIDs(api.getOneSpace(first, 2)), QList<unsigned int>{first});
        QCOMPARE(spaceIDs(api.getOneSpace(first, 1)), QList<unsigned int>());
    }

    void removeDeletedSpaceOnly()
    {
        m_Db->addSpace({{"GlobalID", QByteArray("live")}, {"Phase", 5}});
        m_Db->addSpace({{"GlobalID", QByteArray("gone")}, {"Phase", 100}});
        CDBAPI api;
        // True means that the statement ran, not that a row went away: the live space stays and
        // the call still succeeds.
        QVERIFY(api.removeDeletedSpace("live"));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space")), 2);
        QVERIFY(api.removeDeletedSpace("gone"));
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space"), QStringLiteral("GlobalID = 'gone'")), 0);
        QCOMPARE(m_Db->count(QStringLiteral("tbl_space")), 1);
    }

    // Both lookups split the rows by the deleted phase. A false answer for gone comes with ok set
    // to true, so callers can tell "not there" from a failed query.
    void globalIDLookups()
    {
        m_Db->addSpace({{"GlobalID", QByteArray("live")}, {"Phase", 5}});
        m_Db->addSpace({{"GlobalID", QByteArray("gone")}, {"Phase", 100}});
        m_Db->addSpace({{"GlobalID", QByteArray("gone2")}, {"Phase", 100}});
        m_Db->addSpace({{"GlobalID", QByteArray("other")}, {"Phase", 100}, {"RegistrationID", 2}});
        CDBAPI api;
        bool ok = false;
        QVERIFY(api.nonDeletedSpaceGlobalIDExists("live", &ok));
        QVERIFY(ok);
        QVERIFY(!api.nonDeletedSpaceGlobalIDExists("gone", &ok));
        QVERIFY(ok);
        // The ok pointer may be left out, and an empty ID is reported as not existing.
        QVERIFY(!api.nonDeletedSpaceGlobalIDExists(QByteArray()));
        // The ID "other" is deleted too but belongs to registration 2, so it must be missing here.
        // The result is a set and says nothing about order.
        QCOMPARE(api.getDeletedSpaceGlobalIDs(1), (QSet<QByteArray>{"gone", "gone2"}));
        QCOMPARE(api.getDeletedSpaceGlobalIDs(3), QSet<QByteArray>());
    }

    // SQLite's changes() gives the number of rows touched by the last INSERT, UPDATE or DELETE on
    // the connection, so it has to be read right after the call. The insert by addSpace() would
    // have left 1; reading 0 shows that an UPDATE ran and matched no row because the value was
    // already the same.
    void unchangedValueChangesNoRow()
    {
        const unsigned int id = m_Db->addSpace({{"LogPosition", QStringLiteral("p-1")}});
        CDBAPI api;
        QVERIFY(api.updateSpaceValueString(id, QStringLiteral("LogPosition"), QStringLiteral("p-1")));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT changes()")).toInt(), 0);
        QVERIFY(api.updateLogPosition(id, QStringLiteral("p-2"), CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT changes()")).toInt(), 1);
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPosition")).toString(), QStringLiteral("p-2"));
        // The transfer type picks the column: a snapshot message moves SnapshotLogPosition and
        // must leave LogPosition at p-2.
        QVERIFY(api.updateLogPosition(
            id, QStringLiteral("s-1"), CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE));
        QCOMPARE(spaceColumn(id, QStringLiteral("SnapshotLogPosition")).toString(), QStringLiteral("s-1"));
        QCOMPARE(spaceColumn(id, QStringLiteral("LogPosition")).toString(), QStringLiteral("p-2"));
    }

    // A type that is neither of the two known ones is refused before a statement reaches the
    // database.
    void logPositionOfOtherTypeAsserts()
    {
        const unsigned int id = m_Db->addSpace();
        // Created after addSpace(), whose insert would otherwise be counted.
        CDBStatementRecorder recorder;
        CLogCapture capture;
        CDBAPI api;
        QVERIFY(!api.updateLogPosition(id, QStringLiteral("p"), CTransferTypes::Type(3)));
        QCOMPARE(recorder.count(), 0);
        // The comparison is with the source text of the condition, so rewording the assert in the
        // code breaks this test even when its meaning stays the same.
        QCOMPARE(capture.assertConditions(),
            QStringList{"(type == CTransferTypes::DB_TRANSFERIN_MESSAGE) || (type == "
                        "CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)"});
    }

    // The setters take the column by name, and each value has to come back unchanged in its own
    // type.
    void valuesByName()
    {
        const unsigned int id = m_Db->addSpace();
        CDBAPI api;
        QVERIFY(api.updateSpaceValueInt(id, QStringLiteral("TrashExpiry"), -3));
        QVERIFY(api.updateSpaceValueUInt(id, QStringLiteral("ScanMode"), 1u));
        // This number and the restore ID below need more than 32 bits, so a cut to unsigned int on
        // the way would show.
        QVERIFY(api.updateSpaceValueUInt(id, QStringLiteral("ScanInterval"), 0x1234567890ULL));
        QVERIFY(api.updateSpaceValueDouble(id, QStringLiteral("LastViewTime"), 1234.5));
        QVERIFY(api.updateRestoreID(id, 0xFFFFFFFFFULL));
        QVERIFY(api.updateSpaceValueByteArray(id, QStringLiteral("DepotGlobalID"), "D9"));
        QCOMPARE(spaceColumn(id, QStringLiteral("TrashExpiry")).toInt(), -3);
        QCOMPARE(spaceColumn(id, QStringLiteral("ScanMode")).toUInt(), 1u);
        QCOMPARE(spaceColumn(id, QStringLiteral("ScanInterval")).toULongLong(), 0x1234567890ULL);
        QCOMPARE(spaceColumn(id, QStringLiteral("LastViewTime")).toDouble(), 1234.5);
        QCOMPARE(spaceColumn(id, QStringLiteral("RestoreID")).toULongLong(), 0xFFFFFFFFFULL);
        QCOMPARE(spaceColumn(id, QStringLiteral("DepotGlobalID")).toByteArray(), QByteArray("D9"));
        // A null QByteArray is stored as NULL and not as an empty value.
        QVERIFY(api.updateSpaceValueByteArray(id, QStringLiteral("DepotGlobalID"), QByteArray()));
        QVERIFY(spaceColumn(id, QStringLiteral("DepotGlobalID")).isNull());
        // A column that does not exist makes the statement fail.
        QVERIFY(!api.updateSpaceValueUInt(id, QStringLiteral("NoSuchColumn"), 1u));
    }

    // Follows one server through insert, read, update and delete, with a second server of
    // registration 2 as a control that must stay out of the lists and survive the delete.
    void serverRoundTrip()
    {
        CDBAPI api;
        unsigned int id = 0;
        const CServer::Flags flags = CServer::IsMyCloudServer | CServer::IsDefaultDepot | CServer::IsAccountDepot;
        QVERIFY(api.insertServer(id, 1, QStringLiteral("Depot"), "SG1", QStringLiteral("owner"),
            "enc-server-url", spaceQueryAt(1700000000123), 4, QStringLiteral("C-1"),
            QStringLiteral("K-1"), flags, 250));
        QVERIFY(id != 0);
        unsigned int other = 0;
        QVERIFY(api.insertServer(other, 2, QStringLiteral("Else"), "SG2", QString(), "u",
            spaceQueryAt(0), 0, QString(), QString(), CServer::Flags(), 1));

        CDBQuery query = api.getOneServer(id);
        QVERIFY(query.next());
        QCOMPARE(query.valueAsUInt(QStringLiteral("RegistrationID"), nullptr, true), 1u);
        QCOMPARE(query.value(QStringLiteral("ServerName")).toString(), QStringLiteral("Depot"));
        QCOMPARE(query.value(QStringLiteral("ServerGlobalID")).toByteArray(), QByteArray("SG1"));
        QCOMPARE(query.value(QStringLiteral("ServerOwnerName")).toString(), QStringLiteral("owner"));
        QCOMPARE(query.value(QStringLiteral("ServerURL")).toByteArray(), QByteArray("enc-server-url"));
        // The 123 milliseconds must not be rounded away. A double holds the number exactly, as it
        // is far below 2^53.
        QCOMPARE(query.value(QStringLiteral("CreationTime")).toDouble(), 1700000000123.0);
        QCOMPARE(query.valueAsUInt(QStringLiteral("RepositoryID"), nullptr, true), 4u);
        QCOMPARE(query.value(QStringLiteral("ContractNumber")).toString(), QStringLiteral("C-1"));
        QCOMPARE(query.value(QStringLiteral("PublicKeyID")).toString(), QStringLiteral("K-1"));
        QCOMPARE(CServer::Flags(query.valueAsInt(QStringLiteral("ServerFlags"), nullptr, true)), flags);
        QCOMPARE(query.valueAsUInt(QStringLiteral("LogPageSize"), nullptr, true), 250u);

        QCOMPARE(spaceIDs(api.getAllServers(1)), QList<unsigned int>{id});
        QVERIFY(api.updateServerValueString(id, QStringLiteral("ServerName"), QStringLiteral("Renamed")));
        QVERIFY(api.updateServerValueByteArray(id, QStringLiteral("ServerURL"), "new-url"));
        // Asks again, because the query from before the updates holds the old row.
        query = api.getOneServer(id);
        QVERIFY(query.next());
        QCOMPARE(query.value(QStringLiteral("ServerName")).toString(), QStringLiteral("Renamed"));
        QCOMPARE(query.value(QStringLiteral("ServerURL")).toByteArray(), QByteArray("new-url"));

        // The global ID is unique.
        unsigned int duplicate = 0;
        QVERIFY(!api.insertServer(duplicate, 1, QStringLiteral("Again"), "SG1", QString(), "u",
            spaceQueryAt(0), 0, QString(), QString(), CServer::Flags(), 1));

        QVERIFY(api.deleteServer(id));
        QCOMPARE(spaceIDs(api.getAllServers(1)), QList<unsigned int>());
        // Only the server of registration 2 is left, which also shows that the refused duplicate
        // added no row.
        QCOMPARE(m_Db->count(QStringLiteral("tbl_server")), 1);
    }
};

KM_TEST_MAIN(TestSpaceQuery)
#include "tst_spacequery.moc"
