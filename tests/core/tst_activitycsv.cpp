/*
 * Checks the CSV export of a Space's activity log, both into an open device and into a file path.
 * Before a test function runs, init builds a new environment and fixture with one Space and two
 * members, and cleanup takes them down in reverse. Tests write log rows through addEntry or
 * seedFixtureDay, then compare the exported bytes, the recorded database statements or the
 * captured assertions. The application state, the locale and the settings are process-wide, so
 * they have to be put back after a test.
 */
#include <QtTest>

#include <memory>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include "core/Activities.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBLogMeta.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "support/ActivityTextTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// 2026-03-01.
constexpr qint64 s_CsvDay = 2461101;

// The closing newline is part of the constant, so startsWith proves that the header line ends
// after the thirteenth column, and count finds complete header lines.
const QByteArray s_CsvHeader = "\"Date\",\"Time\",\"Type\",\"Username\",\"Devicename\",\"Target_Username\","
                               "\"Detail_1\",\"Detail_2\",\"Detail_3\",\"Detail_4\",\"Message\",\"Sub_Message\","
                               "\"Metas_JSON\"\n";

} // namespace

class TestActivityCsv : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // CDateTimeHelper is given a pointer to this member, so it must stay alive until cleanup
    // passes nullptr.
    QLocale m_Locale = QLocale::c();
    unsigned int m_Space = 0;
    CSpaceFixture::Member m_Ann;
    CSpaceFixture::Member m_Bob;

    static CActivities *service() { return CActivities::instance(); }

    // Returns the new log ID, or a value that fails QVERIFY when it is 0. The msecs count from
    // midnight, so 3600000 is one o'clock.
    unsigned int addEntry(int type, int msecs, const CSpaceFixture::Member &member, const QVariantMap &more = {})
    {
        QVariantMap columns {{QStringLiteral("Type"), type}, {QStringLiteral("Date"), s_CsvDay},
            {QStringLiteral("Time"), msecs}, {QStringLiteral("UserID"), member.userID},
            {QStringLiteral("AddressID"), member.addressID},
            {QStringLiteral("DeviceID"), member.deviceIDs.value(0)}};
        // QVariantMap::insert replaces an existing key, so a caller can override a default column
        // such as UserID as well as add new ones.
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            columns.insert(it.key(), it.value());
        return m_Fixture->db().addLog(m_Space, columns);
    }

    // Failures come back as marker texts instead of an empty array, because an empty array is the
    // valid result for a range without entries. Both ends of the range are the same day, which
    // selects that one day.
    QByteArray exportDay()
    {
        QBuffer buffer;
        if (!buffer.open(QIODevice::WriteOnly))
            return QByteArray("<no buffer>");
        if (!service()->exportSpaceActivities(m_Space, JulianDayRange(s_CsvDay, s_CsvDay), &buffer))
            return QByteArray("<failed>");
        return buffer.data();
    }

    // The fixture Space's day: a file added by Ann on her laptop with two
    // details (one holding double quotes) and metas, Bob joined, and Ann
    // changed Bob's rights.
    void seedFixtureDay()
    {
        const unsigned int folder = m_Fixture->db().addLogDetail(m_Space, QStringLiteral("/docs/"));
        const unsigned int name = m_Fixture->db().addLogDetail(m_Space, QStringLiteral("say \"hi\".txt"));
        // QVERIFY returns from this helper alone. The failure is recorded, but the calling test
        // carries on with whatever was seeded so far.
        QVERIFY(folder && name);
        const unsigned int added = addEntry(CDBLogType::LT_FileAdded, 10 * 3600000, m_Ann,
            {{QStringLiteral("DetailID1"), folder}, {QStringLiteral("DetailID2"), name}});
        QVERIFY(added);
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, added, CDBLogMetaType::LMT_FileID, 42));
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, added, CDBLogMetaType::LMT_VersionID, 7));
        QVERIFY(addEntry(CDBLogType::LT_UserJoined, 11 * 3600000, m_Bob));
        // 12 * 3600000 + 1500 is 43201500 ms, or 12:00:01.500, so this entry's time has a part
        // below one second.
        const unsigned int rights = addEntry(CDBLogType::LT_UserRightsChanged, 12 * 3600000 + 1500, m_Ann);
        QVERIFY(rights);
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, rights, CDBLogMetaType::LMT_UserID, m_Bob.userID));
    }

private slots:
    void init()
    {
        // stoppingMidBatchFails ends with the state set to stopping, and an export begun in that
        // state could not succeed.
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Environment.reset(new CActivityTextEnvironment);
        CDateTimeHelper::setLocaleForTesting(&m_Locale);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        m_Space = space->getSpaceID();
        CSpaceFixture::MemberOptions ann;
        ann.userName = QStringLiteral("Ann");
        CSpaceFixture::DeviceOptions laptop;
        laptop.name = QStringLiteral("Ann's laptop");
        ann.devices << laptop;
        m_Ann = m_Fixture->addMember(m_Space, ann);
        QVERIFY(m_Ann.userID);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        m_Bob = m_Fixture->addMember(m_Space, bob);
        QVERIFY(m_Bob.userID);
        // The separator is pinned because the default depends on the language, as
        // semicolonForGermanByDefault shows.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CSV_SEPARATOR, QStringLiteral("comma")));
    }

    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sSettings()->removeSetting(CSetting::CSV_SEPARATOR);
        CKernel::sSettings()->removeSetting(CSetting::LANGUAGE);
        // The fixture was created after the environment and goes first; the locale pointer is
        // cleared between the two.
        m_Fixture.reset();
        CDateTimeHelper::setLocaleForTesting(nullptr);
        m_Environment.reset();
    }

    void fixtureExportMatchesTheExpectedFile()
    {
        seedFixtureDay();
        const QByteArray written = exportDay();
        // The file is opened without QIODevice::Text, so line endings are compared byte for byte.
        // A change to the seeded day or to the export format needs the expected file changed with
        // it.
        QFile expected(QStringLiteral(KM_TEST_SOURCE_DIR "/core/activitycsv.expected.csv"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        QCOMPARE(written, expected.readAll());
        QVERIFY(written.startsWith(s_CsvHeader));
    }

    void rangeWithoutEntriesWritesNothing()
    {
        seedFixtureDay();
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        // The range starts one day after the seeded entries. The export still reports success, and
        // not even the header is written.
        QVERIFY(service()->exportSpaceActivities(m_Space, JulianDayRange(s_CsvDay + 1, s_CsvDay + 5), &buffer));
        QVERIFY(buffer.data().isEmpty());
    }

    void fullBatchThenAnEmptyOne()
    {
        {
            // One transaction around the 4000 inserts spares a commit per row, and it is committed
            // before the export reads them.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 4000; ++i)
                QVERIFY(addEntry(CDBLogType::LT_FileAdded, i * 1000, m_Ann));
            QVERIFY(guard.commit());
        }
        // Created after the inserts, so the statements counted below come from the export.
        CDBStatementRecorder recorder;
        const QByteArray written = exportDay();
        QVERIFY(written.startsWith(s_CsvHeader));
        // One header line plus 4000 entries give 4001 line ends; a header repeated for a second
        // page would show up in both counts.
        QCOMPARE(written.count('\n'), 4001);
        QCOMPARE(written.count(s_CsvHeader), 1);
        // Two pages read: the full one and the empty one after it.
        int pages = 0;
        for (const QString &statement : recorder.statements()) {
            // The space and alias after the table name keep statements on tbl_logmeta out of the
            // count.
            if (statement.contains(QStringLiteral("FROM tbl_log l")))
                ++pages;
        }
        QCOMPARE(pages, 2);
    }

    void targetOfAMemberEntryFromTheAddressBook()
    {
        const unsigned int joined = addEntry(CDBLogType::LT_UserInvited, 3600000, m_Ann);
        QVERIFY(joined);
        // With user ID 0 the target cannot be found as a user, which leaves the address ID in the
        // next meta to supply the name.
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, joined, CDBLogMetaType::LMT_UserID, 0));
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, joined, CDBLogMetaType::LMT_AddressID, m_Bob.addressID));
        const QList<QByteArray> lines = exportDay().split('\n');
        // Header, one entry and the empty piece after the last newline make three.
        QCOMPARE(lines.size(), 3);
        // Index 5 is Target_Username. The plain split works as long as none of the fields before
        // it contains a comma.
        QCOMPARE(lines.at(1).split(',').value(5), QByteArray("\"bob\""));
    }

    void semicolonForGermanByDefault()
    {
        seedFixtureDay();
        // Replaces the comma set in init, so that the language set next decides the separator.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CSV_SEPARATOR, QStringLiteral("default")));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LANGUAGE, QStringLiteral("de_DE")));
        QVERIFY(exportDay().startsWith("\"Date\";\"Time\";\"Type\";"));
    }

    void refusals_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("assertion");
        // The second column is the source text of the failed condition, so rewording a check in
        // the export means changing its row here.
        QTest::newRow("Space 0") << 0 << QStringLiteral("spaceID");
        QTest::newRow("no range") << 1 << QStringLiteral("(range != JulianDayRange(0, 0))");
        QTest::newRow("unknown Space") << 2 << QStringLiteral("!space.isNull()");
        QTest::newRow("no administrator") << 3 << QStringLiteral("CRightMap::isAdmin(space->getLocalUserRights())");
    }

    void refusals()
    {
        QFETCH(int, which);
        QFETCH(QString, assertion);
        seedFixtureDay();
        unsigned int spaceID = m_Space;
        if (which == 0)
            spaceID = 0;
        if (which == 2)
            spaceID = m_Space + 1000;
        if (which == 3) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Readers");
            options.localRights = 0x541;
            const QSharedPointer<CSpace> readers = m_Fixture->addSpace(options);
            QVERIFY(readers);
            // The owner would count as administrator.
            QVERIFY(readers->setSpaceOwnerInDB(0, false));
            spaceID = readers->getSpaceID();
            // Gives this Space a log entry of its own, so it is not refused for having an empty
            // log.
            QVERIFY(m_Fixture->db().addLog(spaceID));
        }
        const JulianDayRange range = which == 1 ? JulianDayRange(0, 0) : JulianDayRange(s_CsvDay, s_CsvDay);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("a.csv"));
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        QVERIFY(existing.write("keep") == 4);
        existing.close();
        // Starts after all the setup, so the list compared below holds just what the two export
        // calls report.
        CLogCapture capture;
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(!service()->exportSpaceActivities(spaceID, range, &buffer));
        QVERIFY(buffer.data().isEmpty());
        // The file form leaves the target alone.
        QVERIFY(!service()->exportSpaceActivities(spaceID, range, path));
        // One assertion comes from the device form and one from the file form, in that order.
        QCOMPARE(capture.assertConditions(), (QStringList{assertion, assertion}));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("keep"));
    }

    void fileFormTruncates()
    {
        seedFixtureDay();
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("a.csv"));
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        // The old content is far longer than the export, so without truncation a tail of x
        // characters would remain behind the new rows.
        existing.write(QByteArray(100000, 'x'));
        existing.close();
        QVERIFY(service()->exportSpaceActivities(m_Space, JulianDayRange(s_CsvDay, s_CsvDay), path));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        const QByteArray written = existing.readAll();
        QCOMPARE(written, exportDay());
        QVERIFY(!written.contains("xxx"));
    }

    void stoppingMidBatchFails()
    {
        seedFixtureDay();
        // Installed after seeding, so that the writes of the seeded metas cannot trigger the stop
        // before the export has begun.
        CDBStatementRecorder recorder;
        // The metas are read between the two passes over the page.
        recorder.setOnStatement([](const QString &statement) {
            if (statement.contains(QStringLiteral("tbl_logmeta")))
                CTask::setApplicationState(CTask::AppStateStopping);
        });
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(!service()->exportSpaceActivities(m_Space, JulianDayRange(s_CsvDay, s_CsvDay), &buffer));
        // The stop arrives after the page has been read, yet neither the header nor a first row
        // may have reached the device.
        QVERIFY(buffer.data().isEmpty());
    }
};

KM_TEST_MAIN(TestActivityCsv)
#include "tst_activitycsv.moc"
