/*
 * Checks the log records CDBLog, CDBLogDetail and CDBLogMeta, both as values in memory (validity,
 * equality, text form, cached time, hash) and as read from the database. The in-memory tests build
 * values with setters; the others write rows through a fixture made anew for each test function
 * and read them back through static getters. An entry ties the types together: it has four detail
 * slots and a map of metas, and passes its own space ID and ID on to them. The getters report
 * success through an ok flag, which many tests preset to the opposite of what they expect.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogDetail.h"
#include "db/DBLogMeta.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// The instant that a millisecond count of 0 stands for.
const QDateTime logRecordEpoch(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);

// The record readers are handed a query that has already been run, so the helper executes it
// before returning it.
CDBQuery logRecordSelect(const QString &statement)
{
    CDBQuery query = CDBQuery::mkQuery(statement);
    query.execute();
    return query;
}

} // namespace

class TestLogRecord : public QObject
{
    Q_OBJECT

private:
    // Made before and dropped after each test function, also for those that only work on values in
    // memory.
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        // On failure this returns before a space is added, and the test function is skipped.
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    void cleanup() { m_Db.reset(); }

    void newEntryReadsAsEpoch()
    {
        const CDBLog entry;
        QVERIFY(entry.isEmpty());
        QCOMPARE(entry.getTimestampDouble(), 0.0);
        const QDateTime timestamp = entry.getTimestamp();
        // An entry whose time was not set reads as a real instant and not as a null QDateTime, so
        // isEmpty() and not the time tells that nothing was set.
        QVERIFY(!timestamp.isNull());
        QCOMPARE(timestamp, logRecordEpoch);
        QCOMPARE(timestamp.timeSpec(), Qt::UTC);
        // Reading the shared empty value's timestamp leaves it as it was.
        const CDBLog copyOfEmpty = CDBLog::s_Empty;
        QCOMPARE(copyOfEmpty.getTimestamp(), logRecordEpoch);
        // A filled time cache counts in the comparison, as timestampCache shows, so this would
        // fail if the read above had written into the shared value.
        QVERIFY(CDBLog::s_Empty == CDBLog());
    }

    void nullTimestampMakesTheEntryInvalid()
    {
        CDBLog entry;
        entry.setType(CDBLogType::LT_FileAdded);
        entry.setTimestamp(QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
        QVERIFY(entry.isValid(false));
        // A null time is stored as 0.0, the same number as the epoch, and yet it makes the entry
        // invalid.
        entry.setTimestamp(QDateTime());
        QCOMPARE(entry.getTimestampDouble(), 0.0);
        // Created only now, so that the count below covers just the isValid() call that follows.
        CLogCapture capture;
        QVERIFY(!entry.isValid(false));
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
        // The empty value is invalid without a line.
        capture.clear();
        QVERIFY(!CDBLog().isValid(false));
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void timestampCache()
    {
        CDBLog entry;
        // Milliseconds since the epoch, so 1000.0 is one second after it.
        entry.setTimestampDouble(1000.0);
        const CDBLog uncached = entry;
        // The first read converts the number to a QDateTime and keeps it in the entry.
        QCOMPARE(entry.getTimestamp(), logRecordEpoch.addMSecs(1000));
        // The filled cache is part of the content.
        CDBLog other;
        other.setTimestampDouble(1000.0);
        QVERIFY(other != entry);
        // Called for its side effect: it fills the cache, after which the two entries hold the
        // same content.
        other.getTimestamp();
        QVERIFY(other == entry);
        // The same value keeps the cache, another drops it.
        entry.setTimestampDouble(1000.0);
        // The other entry still has its cache, so being equal proves that this one kept its own.
        QVERIFY(entry == other);
        entry.setTimestampDouble(2000.0);
        // Had the cache for 1000.0 survived the change, this would still read as one second.
        QCOMPARE(entry.getTimestamp(), logRecordEpoch.addMSecs(2000));
        Q_UNUSED(uncached)
    }

    void hashAndText()
    {
        CDBLogDetail detail;
        detail.setDetail(QStringLiteral("abc"));
        // Setting the text is enough to get its hash.
        QCOMPARE(detail.getHash(), 0x1a47e90bu);
        // Setting the hash that the text already has leaves the text in place.
        detail.setHash(0x1a47e90bu);
        QCOMPARE(detail.getDetail(), QStringLiteral("abc"));
        // 5 is not the hash of the text, so the text is dropped rather than left beside a hash it
        // does not match.
        detail.setHash(5);
        QVERIFY(detail.getDetail().isNull());
        QCOMPARE(detail.getHash(), 5u);

        CDBLogDetail unhashed;
        // set() stores the hash it is given, here 0, without working it out from the text.
        unhashed.set(0, 0, 0, QStringLiteral("abc"));
        QCOMPARE(unhashed.getHash(), 0x1a47e90bu);
        // Computed on the spot: the detail still holds 0.
        CDBLogDetail stillZero;
        stillZero.set(0, 0, 0, QStringLiteral("abc"));
        // If getHash() had stored its result above, this comparison would fail, since the second
        // detail was not asked for its hash.
        QVERIFY(unhashed == stillZero);
        CDBLogDetail hashed;
        hashed.set(0, 0, 0x1a47e90bu, QStringLiteral("abc"));
        // The comparison goes by the stored hash: both have the same text and would return the
        // same getHash().
        QVERIFY(unhashed != hashed);
    }

    void detailFromQueryRecomputesTheHash()
    {
        // The row gets 77 as its hash, which does not belong to the text. The detail read from it
        // must have the hash of the text instead.
        const unsigned int id = m_Db->addLogDetail(m_Space, QStringLiteral("abc"), 77);
        bool ok = false;
        const CDBLogDetail detail = CDBLogDetail::getEntryByID(id, &ok);
        QVERIFY(ok);
        QCOMPARE(detail.getID(), id);
        QCOMPARE(detail.getSpaceID(), m_Space);
        QCOMPARE(detail.getDetail(), QStringLiteral("abc"));
        QCOMPARE(detail.getHash(), 0x1a47e90bu);
        QVERIFY(detail.isValid(true));
        // 440920331 is 0x1a47e90b in decimal.
        QCOMPARE(detail.toString(),
            QStringLiteral("ID: %1 SpaceID: %2 Hash: 440920331 Detail: abc").arg(id).arg(m_Space));
    }

    void detailValidity()
    {
        QVERIFY(!CDBLogDetail().isValid(false));
        QCOMPARE(CDBLogDetail().toString(), QStringLiteral("empty CDBLogDetail"));
        CDBLogDetail detail;
        detail.setDetail(QStringLiteral("x"));
        // Text alone is enough here. Passing true also demands an ID, so a detail not yet stored
        // passes one check and fails the other.
        QVERIFY(detail.isValid(false));
        QVERIFY(!detail.isValid(true));
        detail.setID(3);
        QVERIFY(detail.isValid(true));
        CDBLogDetail noText;
        noText.setID(3);
        // Without text even an ID does not help.
        QVERIFY(!noText.isValid(false));
    }

    void getEntryRowCounts()
    {
        m_Db->addLog(m_Space);
        m_Db->addLog(m_Space);
        bool ok = false;
        CLogCapture capture;
        // No matching row is not an error: ok is true and the entry is empty, so callers must
        // check both to know that an entry was found.
        const CDBLog none = CDBLog::getEntry(
            logRecordSelect(QStringLiteral("SELECT * FROM tbl_log WHERE ID = 99")), false, &ok);
        QVERIFY(ok);
        QVERIFY(none == CDBLog());
        // More than one row is an error, as a single entry was asked for. Neither row is picked:
        // ok turns false and the entry stays empty.
        const CDBLog two
            = CDBLog::getEntry(logRecordSelect(QStringLiteral("SELECT * FROM tbl_log")), false, &ok);
        QVERIFY(!ok);
        QVERIFY(two.isEmpty());
        QVERIFY(capture.assertConditions().contains(QStringLiteral("(*ok)")));
    }

    void getListWithAnInvalidRowFails()
    {
        m_Db->addLog(m_Space);
        // Type 0 makes the row invalid. The good rows on both sides show that one bad row costs
        // the whole list.
        m_Db->addLog(m_Space, {{"Type", 0}});
        m_Db->addLog(m_Space);
        // Starts as true, so the call itself has to write the failure.
        bool ok = true;
        CLogCapture capture;
        const QList<CDBLog> list = CDBLog::getList(
            logRecordSelect(QStringLiteral("SELECT * FROM tbl_log ORDER BY ID")), false, &ok);
        QVERIFY(list.isEmpty());
        // A broken page must not look like an empty one.
        QVERIFY(!ok);
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("entry.isValid()")});
    }

    void getListOfValidRows()
    {
        const unsigned int a = m_Db->addLog(m_Space);
        // Found through its parent column, while the first entry is found through its own ID.
        const unsigned int b = m_Db->addLog(m_Space, {{"Type", 32}, {"ParentLogID", a}});
        bool ok = false;
        const QList<CDBLog> list = CDBLog::getEntriesByIDOrParentID(a, &ok);
        QVERIFY(ok);
        QCOMPARE(list.size(), 2);
        QList<unsigned int> ids {list.at(0).getID(), list.at(1).getID()};
        // The row order is left open, so the IDs are sorted before the comparison.
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<unsigned int> {a, b}));
    }

    void metaListWithAnInvalidRowFails()
    {
        const unsigned int log = m_Db->addLog(m_Space);
        m_Db->addLogMeta(m_Space, log, 1, 10);
        // Type 0 again makes an invalid row, next to a valid meta of the same entry.
        m_Db->addLogMeta(m_Space, log, 0, 11);
        bool ok = true;
        CLogCapture capture;
        QVERIFY(CDBLogMeta::getEntriesByLogID(log, &ok).isEmpty());
        QVERIFY(!ok);
        // The reader for a set of log IDs has to refuse the list just as the one for a single ID
        // does, which is why the assertion is expected twice.
        QVERIFY(CDBLogMeta::getEntriesByLogIDs({log}, &ok).isEmpty());
        QVERIFY(!ok);
        QCOMPARE(capture.assertConditions(),
            (QStringList {QStringLiteral("entry.isValid()"), QStringLiteral("entry.isValid()")}));
    }

    void metaMultiMapNewestFirst()
    {
        const unsigned int log = m_Db->addLog(m_Space);
        const unsigned int first = m_Db->addLogMeta(m_Space, log, 1, 10);
        const unsigned int second = m_Db->addLogMeta(m_Space, log, 1, 11);
        const unsigned int other = m_Db->addLogMeta(m_Space, log, 4, 12);
        bool ok = false;
        const CDBLogMetaMap metas = CDBLogMeta::getEntriesByLogID(log, &ok);
        QVERIFY(ok);
        QCOMPARE(metas.size(), 3);
        // One type can occur several times in an entry. values() gives those metas with the one
        // added last in front, and value() gives only that one.
        const QList<CDBLogMeta> files = metas.values(CDBLogMetaType::LMT_FileID);
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(0).getID(), second);
        QCOMPARE(files.at(1).getID(), first);
        // The row was written with type 4, the number of LMT_UserID; the two before it have type
        // 1, LMT_FileID.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_UserID).getID(), other);
        const CDBLogMeta meta = CDBLogMeta::getEntryByID(second, &ok);
        QVERIFY(ok);
        QCOMPARE(meta.toString(),
            QStringLiteral("ID: %1 SpaceID: %2 LogID: %3 Type: 1 Value: 11 ").arg(second).arg(m_Space).arg(log));
    }

    void metaValidity()
    {
        CLogCapture capture;
        QVERIFY(!CDBLogMeta().isValid(false));
        QCOMPARE(CDBLogMeta().toString(), QStringLiteral("empty CDBLogMeta"));
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
        // A value of 0 is accepted. The same meta fails the next check because it has no ID yet.
        QVERIFY(CDBLogMeta(1, 2, CDBLogMetaType::LMT_FileID, 0).isValid(false));
        QVERIFY(!CDBLogMeta(1, 2, CDBLogMetaType::LMT_FileID, 0).isValid(true));
        QVERIFY(!CDBLogMeta(1, 0, CDBLogMetaType::LMT_FileID, 0).isValid(false));
        // One line for each of the two filled metas that failed. The empty one was refused without
        // a line, as checked above.
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 2);
    }

    void textFormWithOneDetail()
    {
        CDBLog entry;
        entry.setID(5);
        entry.setSpaceID(2);
        entry.setUserID(3);
        entry.setDeviceID(4);
        entry.setAddressID(6);
        entry.setType(CDBLogType::LT_FileAdded);
        // The two bits are 1 and 32, which give the 33 in the text.
        entry.setFlags(CDBLogFlags::LF_Synchronized | CDBLogFlags::LF_Remote);
        entry.setTimestamp(QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0, 250), Qt::UTC));
        QCOMPARE(entry.toString(),
            QStringLiteral("ID: 5 SpaceID: 2 UserID: 3 DeviceID: 4 AddressID: 6 Type: 31 Flags: 33 "
                           "Timestamp: 01.03.2026 10:00:00:250 ID1: 0 ID2: 0 ID3: 0 ID4: 0"));
        // Slots count from 0 while the text counts from 1, so slot 1 appears as Hash2 and Detail2.
        // One filled slot is enough to add the hashes and texts of all four.
        entry.setDetailString(1, QStringLiteral("abc"));
        // The slot took over the space ID that the entry already had.
        QCOMPARE(entry.getDetail(1).getSpaceID(), 2u);
        QCOMPARE(entry.toString(),
            QStringLiteral("ID: 5 SpaceID: 2 UserID: 3 DeviceID: 4 AddressID: 6 Type: 31 Flags: 33 "
                           "Timestamp: 01.03.2026 10:00:00:250 ID1: 0 ID2: 0 ID3: 0 ID4: 0 "
                           "Hash1: 0 Hash2: 440920331 Hash3: 0 Hash4: 0 "
                           "Detail1:  Detail2: abc Detail3:  Detail4: "));
        QCOMPARE(CDBLog().toString(), QStringLiteral("empty CDBLog"));
        QString streamed;
        // The temporary QDebug is gone at the end of this statement, so the string is complete on
        // the next line. QDebug normally puts quotes around a QString; the comparison demands the
        // plain text.
        QDebug(&streamed) << entry;
        QCOMPARE(streamed, entry.toString());
    }

    void setDetailStringBeyondTheSlotsIsRefused()
    {
        CDBLog entry;
        entry.setDetailString(0, QStringLiteral("kept"));
        // Copied before the refused call, to show that it changes nothing in the entry.
        const CDBLog before = entry;
        CLogCapture capture;
        // The slots are 0 to 3, so 4 is the first index past them.
        entry.setDetailString(4, QStringLiteral("past the end"));
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("index < 4")});
        QVERIFY(entry == before);
    }

    void spaceIDReachesFilledSlotsOnly()
    {
        CDBLog entry;
        entry.setDetailString(2, QStringLiteral("x"));
        // Set after the detail this time: the ID has to reach a slot that is already filled.
        entry.setSpaceID(9);
        QCOMPARE(entry.getDetail(2).getSpaceID(), 9u);
        // Giving an untouched slot a space ID would make it look filled, so it must stay empty.
        QCOMPARE(entry.getDetail(0).getSpaceID(), 0u);
        QVERIFY(entry.getDetail(0).isEmpty());
    }

    void metasFollowTheEntryID()
    {
        CDBLog entry;
        // Set before the metas are added, so they take the space ID as they are created.
        entry.setSpaceID(4);
        entry.addMeta(CDBLogMetaType::LMT_FileID, 10);
        entry.addMeta(CDBLogMetaType::LMT_FileID, 11);
        bool loaded = true;
        QVERIFY(entry.hasMetas(&loaded));
        // Metas are present, but they were added by hand and not read from the database, so they
        // do not count as loaded.
        QVERIFY(!loaded);
        // Both have the same type, and value() gives the one added last.
        QCOMPARE(entry.getMetas().value(CDBLogMetaType::LMT_FileID).getValue(), 11ull);
        for (const CDBLogMeta &meta : entry.getMetas()) {
            // The entry has no ID yet, so its metas cannot have one either.
            QCOMPARE(meta.getLogID(), 0u);
            QCOMPARE(meta.getSpaceID(), 4u);
        }
        // Metas can be added before the entry is stored: setting its ID afterwards reaches those
        // already there.
        entry.setID(12);
        for (const CDBLogMeta &meta : entry.getMetas())
            QCOMPARE(meta.getLogID(), 12u);
    }

    void setDetailsLoadedFlag()
    {
        CDBLogDetail stored;
        // Has an ID, as a detail read from the database would; the detail below has text only.
        stored.set(3, 1, 0, QStringLiteral("a"));
        CDBLogDetail unstored;
        unstored.setDetail(QStringLiteral("b"));
        CDBLog entry;
        bool loaded = true;
        // The flag is written even when the answer is false, so a preset true does not survive.
        QVERIFY(!entry.hasDetails(&loaded));
        QVERIFY(!loaded);
        entry.setDetails(stored, CDBLogDetail(), CDBLogDetail(), CDBLogDetail());
        QVERIFY(entry.hasDetails(&loaded));
        QVERIFY(loaded);
        // An empty argument leaves its slot alone, which is why slot 0 still has its text below.
        // The detail without an ID turns the loaded flag off.
        entry.setDetails(CDBLogDetail(), unstored, CDBLogDetail(), CDBLogDetail());
        entry.hasDetails(&loaded);
        QVERIFY(!loaded);
        QCOMPARE(entry.getDetail(0).getDetail(), QStringLiteral("a"));
        QCOMPARE(entry.getDetail(1).getDetail(), QStringLiteral("b"));
        // Four empty details change no slot but turn the flag on again, although slot 1 still
        // holds the detail without an ID. The flag follows the arguments of the latest call, not
        // the slots.
        entry.setDetails(CDBLogDetail(), CDBLogDetail(), CDBLogDetail(), CDBLogDetail());
        entry.hasDetails(&loaded);
        QVERIFY(loaded);
    }

    void emptyHashSetRunsNothing()
    {
        // Counts the statements run from here on. Both calls with an empty set must report success
        // without reaching the database.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        bool ok = false;
        QVERIFY(CDBLogDetail::getEntriesByHashes(m_Space, {}, &ok).isEmpty());
        QVERIFY(ok);
        ok = false;
        QVERIFY(CDBLogDetail::getEntriesByIDs({}, &ok).isEmpty());
        QVERIFY(ok);
        QCOMPARE(recorder.count(), 0);
    }

    void detailsByHashes()
    {
        const unsigned int a = m_Db->addLogDetail(m_Space, QStringLiteral("a"));
        // The same text, and so the same hash, in another space; it must not be returned.
        m_Db->addLogDetail(m_Db->addSpace(), QStringLiteral("a"));
        const unsigned int b = m_Db->addLogDetail(m_Space, QStringLiteral("b"));
        bool ok = false;
        const QList<CDBLogDetail> details = CDBLogDetail::getEntriesByHashes(
            m_Space, {CDBLogDetail::hashOf(QStringLiteral("a")), CDBLogDetail::hashOf(QStringLiteral("b"))}, &ok);
        QVERIFY(ok);
        QList<unsigned int> ids;
        for (const CDBLogDetail &detail : details)
            ids << detail.getID();
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<unsigned int> {a, b}));
        QCOMPARE(CDBLogDetail::getEntriesByIDs({b, a}, &ok).size(), 2);
        QVERIFY(ok);
    }

    // Qt Test calls this first and then runs julianDayRoundTrip once per row. The types must match
    // the columns exactly, hence the casts to qlonglong and the unsigned literals.
    void julianDayRoundTrip_data()
    {
        QTest::addColumn<qlonglong>("date");
        QTest::addColumn<uint>("time");
        QTest::addColumn<QDateTime>("expected");
        QTest::newRow("epoch") << qlonglong(2440588) << 0u << logRecordEpoch;
        // 86399999 is the last millisecond of a day. Together with the next two rows it surrounds
        // midnight, where a slip in the conversion would move the date by a day.
        QTest::newRow("just before midnight") << qlonglong(2461100) << 86399999u
                                              << QDateTime(QDate(2026, 2, 28), QTime(23, 59, 59, 999), Qt::UTC);
        QTest::newRow("midnight") << qlonglong(2461101) << 0u
                                  << QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::UTC);
        QTest::newRow("just after midnight") << qlonglong(2461101) << 1u
                                             << QDateTime(QDate(2026, 3, 1), QTime(0, 0, 0, 1), Qt::UTC);
    }

    void julianDayRoundTrip()
    {
        QFETCH(qlonglong, date);
        QFETCH(uint, time);
        QFETCH(QDateTime, expected);
        const unsigned int id = m_Db->addLog(m_Space, {{"Date", date}, {"Time", time}});
        bool ok = false;
        const CDBLog entry = CDBLog::getEntryByID(id, false, &ok);
        QVERIFY(ok);
        QCOMPARE(entry.getTimestamp(), expected);
        QCOMPARE(entry.getTimestampDouble(), double(expected.toMSecsSinceEpoch()));
        // And back again: the instant must give the very day number and time of day that were
        // written.
        QCOMPARE(entry.getTimestamp().date().toJulianDay(), date);
        QCOMPARE(uint(entry.getTimestamp().time().msecsSinceStartOfDay()), time);
        // The statements' own conversion agrees.
        CDBQuery query = logRecordSelect(
            QStringLiteral("SELECT ((Date - 2440588) * 86400000 + Time) FROM tbl_log WHERE ID = %1").arg(id));
        // For day 2461101 and time 1 this is 20513 * 86400000 + 1 = 1772323200001.
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toLongLong(), expected.toMSecsSinceEpoch());
    }

    void entryWithDetailsAndMetas()
    {
        const unsigned int d1 = m_Db->addLogDetail(m_Space, QStringLiteral("/a/"));
        const unsigned int d2 = m_Db->addLogDetail(m_Space, QStringLiteral("x.txt"));
        // Only the first two detail slots are filled. The remote ID is too large for 32 bits, so
        // narrowing it anywhere between row and getter would show.
        const unsigned int log = m_Db->addLog(m_Space,
            {{"DetailID1", d1}, {"DetailID2", d2}, {"RemoteID", qulonglong(1) << 40},
                {"Flags", 33u}, {"ParentLogID", 4u}});
        m_Db->addLogMeta(m_Space, log, 1, 99);
        bool ok = false;
        const CDBLog full = CDBLog::getEntryByID(log, true, &ok);
        QVERIFY(ok);
        QCOMPARE(full.getDetail(0).getDetail(), QStringLiteral("/a/"));
        // Column DetailID1 belongs to slot 0, DetailID2 to slot 1.
        QCOMPARE(full.getDetail(0).getID(), d1);
        QCOMPARE(full.getDetail(0).getSpaceID(), m_Space);
        QCOMPARE(full.getDetail(1).getDetail(), QStringLiteral("x.txt"));
        QCOMPARE(full.getDetail(1).getHash(), CDBLogDetail::hashOf(QStringLiteral("x.txt")));
        // A slot without a detail has ID 0.
        QCOMPARE(full.getDetail(2).getID(), 0u);
        QCOMPARE(full.getRemoteID(), qulonglong(1) << 40);
        QCOMPARE(int(full.getFlags()), 33);
        QCOMPARE(full.getParentLogID(), 4u);
        QCOMPARE(full.getMetas().value(CDBLogMetaType::LMT_FileID).getValue(), 99ull);
        bool loaded = false;
        QVERIFY(full.hasDetails(&loaded));
        QVERIFY(loaded);
        QVERIFY(full.hasMetas(&loaded));
        QVERIFY(loaded);

        // Read without details, the entry knows the IDs of its details but has neither their texts
        // nor its metas.
        CDBLog bare = CDBLog::getEntryByID(log, false, &ok);
        QVERIFY(ok);
        QCOMPARE(bare.getDetail(0).getID(), d1);
        QVERIFY(bare.getDetail(0).getDetail().isNull());
        QVERIFY(!bare.hasMetas());
        // Fills in what the short read left out, so the entry then holds the same texts and metas
        // as one read in full.
        QVERIFY(bare.fetchFullDetails());
        QCOMPARE(bare.getDetail(1).getDetail(), QStringLiteral("x.txt"));
        QVERIFY(bare.hasMetas());
        // Holding both, it reads nothing.
        CDBStatementRecorder recorder;
        // The recorder was created after the first fetch, so it counts the statements of this
        // second one alone.
        QVERIFY(bare.fetchFullDetails());
        QCOMPARE(recorder.count(), 0);
    }
};

KM_TEST_MAIN(TestLogRecord)
#include "tst_logrecord.moc"
