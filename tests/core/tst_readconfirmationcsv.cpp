/*
 * Checks the CSV export of read confirmations by comparing the written file, byte for byte, with
 * text the tests build themselves. For each test a new Space with three active members is set up;
 * the tests add files, versions and confirmation rows to the test database, call the export and
 * read the target file back. The separator and the date locale are pinned beforehand, since the
 * expected bytes depend on both. Refused exports are checked by their return value and by the
 * assert conditions that a log capture collects.
 */
#include <QtTest>

#include <memory>

#include <QFile>
#include <QTemporaryDir>

#include "core/ReadConfirmations.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "support/ActivityTextTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// 2026-03-01 12:00 UTC in milliseconds.
constexpr double s_ReadConfirmationTime = 1772366400000.0;

// A file that cannot be opened gives a marker text instead of an empty array, so a comparison can
// tell a missing file from an empty one.
QByteArray readConfirmationCsvRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestReadConfirmationCsv : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<QTemporaryDir> m_Folder;
    // The date helper gets the address of this object, so it must live as long as the helper may
    // use it; cleanup sets the helper back to null. A fixed locale keeps the expected date text
    // the same on each machine.
    QLocale m_Locale = QLocale::c();
    unsigned int m_Space = 0;
    CSpaceFixture::Member m_Ann;
    CSpaceFixture::Member m_Bob;
    // The last RemoteID used. It is raised before each insert and not reset by init, so no two
    // confirmation rows share a number.
    unsigned int m_Remote = 0;

    QString target() const { return m_Folder->filePath(QStringLiteral("rc.csv")); }

    CSpaceFixture::Member addMember(const QString &name, CSpaceUser::UStatus status = CSpaceUser::U_ACTIVE)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.status = status;
        return m_Fixture->addMember(m_Space, options);
    }

    // Returns false when the insert yields no row ID. The VersionGlobalID and UserRegName written
    // here match neither addVersion nor the member names: version 5 gives "rc-version-5", while
    // addVersion writes two numbers. The times can therefore be found only through VersionID and
    // UserID.
    bool confirm(unsigned int versionID, unsigned int fileID, unsigned int userID, double time)
    {
        ++m_Remote;
        return CDBFixture::insertRow(QStringLiteral("tbl_readconfirmation"),
                   {{"SpaceID", m_Space}, {"VersionID", versionID}, {"FileID", fileID}, {"UserID", userID},
                       {"RemoteID", m_Remote}, {"ConfirmationTime", time},
                       {"VersionGlobalID", QStringLiteral("rc-version-%1").arg(versionID)},
                       {"UserRegName", QStringLiteral("name-%1").arg(m_Remote)}})
            != 0;
    }

    // The GlobalID joins file ID and version number, so version 2 of file 3 becomes
    // "rc-version-3-2" and stays distinct from version 2 of another file.
    unsigned int addVersion(unsigned int fileID, unsigned int versionNo, unsigned int flags = 0)
    {
        return m_Fixture->db().addVersion(m_Space, fileID, versionNo,
            {{QStringLiteral("Flags"), flags},
                {QStringLiteral("GlobalID"), QStringLiteral("rc-version-%1-%2").arg(fileID).arg(versionNo)}});
    }

    // The header names of the active members: the local user, Ann and bob.
    QStringList memberNames() const
    {
        QStringList names {m_Fixture->userName(), QStringLiteral("Ann"), QStringLiteral("bob")};
        // The place of the local user depends on the name the fixture chose, so the list is sorted
        // as the export is expected to do it, instead of being written down in a fixed order.
        names.sort(Qt::CaseSensitive);
        return names;
    }

    // Builds one expected line: each value in quotes, empty ones too, joined by commas and ended
    // by a line feed. Quotes inside a value are not doubled, so callers must pass values without
    // them.
    static QByteArray line(const QStringList &values)
    {
        QStringList quoted;
        for (const QString &value : values)
            quoted << QLatin1Char('"') + value + QLatin1Char('"');
        return (quoted.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8();
    }

private slots:
    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Environment.reset(new CActivityTextEnvironment);
        CDateTimeHelper::setLocaleForTesting(&m_Locale);
        m_Folder.reset(new QTemporaryDir);
        QVERIFY(m_Folder->isValid());
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        m_Space = space->getSpaceID();
        // addMember works on m_Fixture and m_Space, so both have to be set before the first member
        // is added.
        m_Ann = addMember(QStringLiteral("Ann"));
        m_Bob = addMember(QStringLiteral("bob"));
        QVERIFY(m_Ann.userID && m_Bob.userID);
        // The helper line() joins with commas, so the export must be told to use the same
        // separator.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::CSV_SEPARATOR, QStringLiteral("comma")));
    }

    // Undoes init in reverse: the fixture goes before the folder and the environment goes last.
    // The application state, the setting and the locale reach beyond this object and would
    // otherwise carry over into the next test.
    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sSettings()->removeSetting(CSetting::CSV_SEPARATOR);
        m_Fixture.reset();
        m_Folder.reset();
        CDateTimeHelper::setLocaleForTesting(nullptr);
        m_Environment.reset();
    }

    void oneLinePerVersionWithTheMembersTimes()
    {
        // Members who left get no column, and their confirmations no place.
        const CSpaceFixture::Member carl = addMember(QStringLiteral("Carl"), CSpaceUser::U_INACTIVE);
        QVERIFY(carl.userID);
        const unsigned int file = m_Fixture->db().addFile(m_Space, QStringLiteral("/"), QStringLiteral("a.txt"));
        const unsigned int v1 = addVersion(file, 1);
        const unsigned int v2 = addVersion(file, 2);
        QVERIFY(file && v1 && v2);
        QVERIFY(confirm(v2, file, m_Ann.userID, s_ReadConfirmationTime));
        // Carl confirms the same version as Ann, so a stray column or time for him would show up
        // in the very line that holds hers.
        QVERIFY(confirm(v2, file, carl.userID, s_ReadConfirmationTime));
        // A file whose versions are all deleted gets no line.
        const unsigned int gone = m_Fixture->db().addFile(m_Space, QStringLiteral("/"), QStringLiteral("gone.txt"));
        QVERIFY(addVersion(gone, 1, 1));
        QVERIFY(addVersion(gone, 2, 128));

        QVERIFY(CReadConfirmations::exportReadConfirmations(m_Space, target()));
        const QStringList names = memberNames();
        QStringList second {QStringLiteral("/a.txt"), QStringLiteral("2")};
        // Ann's column gets the time and the other two stay empty, wherever the sort has put them.
        // The time is converted to local time here as well, so the check does not depend on the
        // time zone of the machine.
        for (const QString &name : names) {
            second << (name == QStringLiteral("Ann")
                    ? QDateTime::fromMSecsSinceEpoch(qint64(s_ReadConfirmationTime), Qt::UTC)
                          .toLocalTime()
                          .toString(CDateTimeHelper::getDateTimeFormatString(QLocale::ShortFormat, true, false))
                    : QString());
        }
        const QByteArray expected = line(QStringList {QStringLiteral("File"), QStringLiteral("Version")} + names)
            + line(QStringList {QStringLiteral("/a.txt"), QStringLiteral("1")} + QStringList {"", "", ""})
            + line(second);
        QCOMPARE(readConfirmationCsvRead(target()), expected);
        // Capitals sort first.
        QVERIFY(names.indexOf(QStringLiteral("Ann")) < names.indexOf(QStringLiteral("bob")));
    }

    void versionCutByTheBatchBoundary()
    {
        // Three members: 1334 versions give 4002 rows, so the last version
        // starts in the first batch and ends in the second.
        const unsigned int file = m_Fixture->db().addFile(m_Space, QStringLiteral("/"), QStringLiteral("big.txt"));
        QVERIFY(file);
        {
            // One transaction around the loop spares a commit of its own for each of the 1334
            // inserts.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (unsigned int no = 1; no <= 1334; ++no)
                QVERIFY(addVersion(file, no));
            QVERIFY(guard.commit());
        }
        QVERIFY(CReadConfirmations::exportReadConfirmations(m_Space, target()));
        const QList<QByteArray> lines = readConfirmationCsvRead(target()).split('\n');
        // The header, 1334 lines and the empty rest after the last feed.
        QCOMPARE(lines.size(), 1336);
        // Version 1333 ends with row 3999, so version 1334 holds rows 4000 to 4002 and is cut
        // after its first row. The header has index 0, so version n stands at index n. Four commas
        // mean five fields: file, version and three members, with none lost at the cut.
        QVERIFY(lines.at(1334).startsWith("\"/big.txt\",\"1334\","));
        QCOMPARE(lines.at(1334).count(','), 4);
        QCOMPARE(lines.at(1333), QByteArray("\"/big.txt\",\"1333\",\"\",\"\",\"\""));
    }

    void sameDisplayNameTwiceFails()
    {
        // A second active member shown as Ann: known only by that e-mail
        // text.
        CSpaceFixture::MemberOptions twin;
        twin.email = QStringLiteral("Ann");
        const CSpaceFixture::Member second = m_Fixture->addMember(m_Space, twin);
        QVERIFY(second.userID);
        const unsigned int file = m_Fixture->db().addFile(m_Space, QStringLiteral("/"), QStringLiteral("a.txt"));
        QVERIFY(addVersion(file, 1));
        // The capture has to exist before the export runs, or the assert would be missed. The
        // condition is matched as a whole string, so renaming either variable in the export breaks
        // this test.
        CLogCapture capture;
        QVERIFY(!CReadConfirmations::exportReadConfirmations(m_Space, target()));
        QVERIFY(capture.assertConditions().contains(
            QStringLiteral("userConfirmationTimes.size() == userDisplayNameLookup.size()")));
    }

    void spaceWithoutVersionsLeavesTheFile()
    {
        QFile existing(target());
        QVERIFY(existing.open(QIODevice::WriteOnly));
        // The four bytes show whether the export opens its target too early: with no version to
        // write it must succeed without truncating an existing file and, further down, without
        // creating a new one.
        QCOMPARE(existing.write("keep"), qint64(4));
        existing.close();
        QVERIFY(CReadConfirmations::exportReadConfirmations(m_Space, target()));
        QCOMPARE(readConfirmationCsvRead(target()), QByteArray("keep"));
        QVERIFY(CReadConfirmations::exportReadConfirmations(m_Space, m_Folder->filePath(QStringLiteral("new.csv"))));
        QVERIFY(!QFile::exists(m_Folder->filePath(QStringLiteral("new.csv"))));
    }

    void unknownSpaceFails()
    {
        CLogCapture capture;
        // An ID beyond the known Space and the ID 0 must both be refused in the same way, each
        // adding one entry to the captured conditions.
        QVERIFY(!CReadConfirmations::exportReadConfirmations(m_Space + 1000, target()));
        QVERIFY(!CReadConfirmations::exportReadConfirmations(0, target()));
        QCOMPARE(capture.assertConditions(), (QStringList {"!space.isNull()", "!space.isNull()"}));
        QVERIFY(!QFile::exists(target()));
    }
};

KM_TEST_MAIN(TestReadConfirmationCsv)
#include "tst_readconfirmationcsv.moc"
