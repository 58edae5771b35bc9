/*
 * Exercises CDBFile, the record of one tbl_file row, both in memory and through commit, load and
 * delete. Many tests start from plainFile() or rootEntry(), change a few fields and look at the
 * verdict of isValid(), the stored row or the log. An ID of 0 marks a record without a row:
 * commitDB() inserts it and fills in the ID, later commits update that row, and deleteDB() sets
 * the ID back to 0. Recorders and log captures are created after the preparation, so that they see
 * just the calls under test.
 */
#include <QtTest>

#include <atomic>
#include <thread>

#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "misc/SpacePathKey.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// A stored-looking file: Space 3, creator 2, in /docs/.
CDBFile plainFile()
{
    // Carries what isValid(false) asks of a file: Space, creator, name, allowed flags and global
    // ID. The ID stays 0, so the first commit inserts a row.
    CDBFile f;
    f.setSpaceID(3);
    f.setCreatorID(2);
    f.setFlags(CDBFileFlag::Visible);
    f.setPath(QStringLiteral("/docs/"));
    f.setName(QStringLiteral("a.txt"));
    f.setGlobalID(QByteArray("gid-1"));
    f.setCreateTimeDouble(1000);
    return f;
}

CDBFile rootEntry()
{
    CDBFile f;
    f.setSpaceID(3);
    f.setCreatorID(2);
    f.setFlags(CDBFileFlag::Directory | CDBFileFlag::Visible);
    f.setPath(QString());
    f.setName(QStringLiteral("/"));
    return f;
}

int criticalLines(const CLogCapture &capture)
{
    return capture.withTag(QStringLiteral("[Critical]")).size();
}

} // namespace

class TestFileRecord : public QObject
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

    // The change column names the one departure from plainFile(); empty means none. The same
    // unchanged record is valid without the ID check and invalid with it, because its ID is 0. A
    // missing global ID is accepted for folders, the root among them, but not for files.
    void validity_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("withID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain file") << "" << false << true;
        QTest::newRow("root entry without global ID") << "root" << false << true;
        QTest::newRow("file without global ID") << "noGlobalID" << false << false;
        QTest::newRow("folder without global ID") << "folderNoGlobalID" << false << true;
        QTest::newRow("trashed with trasher and time") << "trashed" << false << true;
        QTest::newRow("trashed without trasher") << "trashedNoTrasher" << false << false;
        QTest::newRow("trashed without trash time") << "trashedNoTime" << false << false;
        QTest::newRow("ID 0 asked with ID") << "" << true << false;
        QTest::newRow("stored ID asked with ID") << "withID" << true << true;
        QTest::newRow("no Space") << "noSpace" << false << false;
        QTest::newRow("no creator") << "noCreator" << false << false;
        QTest::newRow("empty name") << "noName" << false << false;
        QTest::newRow("flags not allowed") << "badFlags" << false << false;
    }

    void validity()
    {
        QFETCH(QString, change);
        QFETCH(bool, withID);
        QFETCH(bool, valid);
        CDBFile f = change == "root" ? rootEntry() : plainFile();
        if (change == "noGlobalID" || change == "folderNoGlobalID")
            f.setGlobalID(QByteArray());
        if (change == "folderNoGlobalID")
            f.setFlag(CDBFileFlag::Directory, true);
        // The prefix covers three rows of the table; the two longer names each leave one value at
        // 0, which counts as missing.
        if (change.startsWith("trashed")) {
            f.setFlag(CDBFileFlag::Trashed, true);
            f.setTrasherID(change == "trashedNoTrasher" ? 0 : 5);
            f.setTrashTimeDouble(change == "trashedNoTime" ? 0 : 2000);
        }
        if (change == "withID")
            f.setID(9);
        if (change == "noSpace")
            f.setSpaceID(0);
        if (change == "noCreator")
            f.setCreatorID(0);
        if (change == "noName")
            f.setName(QString());
        if (change == "badFlags")
            f.setFlags(CDBFileFlag::Flags());
        // Started after the setters, so the single critical line expected for an invalid record
        // comes from isValid().
        CLogCapture capture;
        QCOMPARE(f.isValid(withID), valid);
        QCOMPARE(criticalLines(capture), valid ? 0 : 1);
        if (!valid)
            QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).first().text, f.toString());
    }

    // A record in which nothing was set is invalid like other incomplete ones, but isValid()
    // writes no log line for it, whereas a partly filled record is reported with its text.
    void emptyRecordIsSilentlyInvalid()
    {
        CLogCapture capture;
        CDBFile f;
        QVERIFY(!f.isValid(false));
        QVERIFY(!f.isValid(true));
        QCOMPARE(f.toString(), QStringLiteral("empty CDBFile"));
        // Filled caches do not make it a different record.
        f.getCreateTime();
        QVERIFY(!f.isValid(false));
        QCOMPARE(f.toString(), QStringLiteral("empty CDBFile"));
        QVERIFY(capture.entries().isEmpty());
    }

    // The report column is the source text of the failed condition, quotes and backslashes as
    // written in the code. The name "a/" shows that the exception for the root covers the exact
    // name "/" and not a slash at the end.
    void namesCheckedBeforeAnyStatement_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("report");
        QTest::newRow("slash inside") << "a/b"
                                      << "((m_Data->m_Name == \"/\") || !m_Data->m_Name.contains(\"/\"))";
        QTest::newRow("trailing slash") << "a/"
                                        << "((m_Data->m_Name == \"/\") || !m_Data->m_Name.contains(\"/\"))";
        QTest::newRow("backslash") << "x\\y" << "!m_Data->m_Name.contains(\"\\\\\")";
    }

    void namesCheckedBeforeAnyStatement()
    {
        QFETCH(QString, name);
        QFETCH(QString, report);
        CDBFile f = plainFile();
        f.setName(name);
        // Counted before the recorder starts, since the count is a statement of its own and would
        // spoil the expected 0.
        const int before = CDBFixture::count("tbl_file");
        CDBStatementRecorder recorder;
        CLogCapture capture;
        QVERIFY(!f.commitDB(CDBFile::CommitAuto));
        QCOMPARE(capture.assertConditions(), QStringList{report});
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(f.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_file"), before);
    }

    void rootNameIsAccepted()
    {
        CDBFile root = rootEntry();
        QVERIFY(root.commitDB(CDBFile::CommitAuto));
        QVERIFY(root.getID() > 0);
        bool ok = false;
        const CDBFile loaded = CDBFile::getEntryByID(root.getID(), &ok);
        QVERIFY(ok);
        QCOMPARE(loaded.getName(), QStringLiteral("/"));
        QCOMPARE(loaded.getPath(), QString(""));
        QVERIFY(loaded.isValid(true));
    }

    // The owner bits decide and the user bits follow them. User bits given alone are dropped, so
    // the first row ends at 0. In the last row WriteUser goes and ExeUser is added because
    // ExeOwner is set; group and other bits pass unchanged.
    void permissions_data()
    {
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("stored");
        QTest::newRow("user bits alone") << int(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser) << 0;
        QTest::newRow("owner read and write")
            << int(QFile::ReadOwner | QFile::WriteOwner)
            << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QTest::newRow("owner exe, group and other kept")
            << int(QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther | QFile::WriteUser)
            << int(QFile::ExeOwner | QFile::ExeUser | QFile::ReadGroup | QFile::ReadOther);
    }

    void permissions()
    {
        QFETCH(int, given);
        QFETCH(int, stored);
        CDBFile f;
        f.setPermissions(QFile::Permissions(given));
        QCOMPARE(int(f.getPermissions()), stored);
    }

    void documentMonth_data()
    {
        QTest::addColumn<unsigned int>("month");
        QTest::addColumn<unsigned int>("stored");
        QTest::addColumn<bool>("refused");
        QTest::newRow("13") << 13u << 5u << true;
        QTest::newRow("12") << 12u << 12u << false;
        QTest::newRow("0") << 0u << 0u << false;
    }

    void documentMonth()
    {
        QFETCH(unsigned int, month);
        QFETCH(unsigned int, stored);
        QFETCH(bool, refused);
        CDBFile f;
        // A known month to start from: after the refused 13 it must still be there, while 12 and 0
        // replace it.
        f.setDocumentMonth(5);
        CLogCapture capture;
        f.setDocumentMonth(month);
        QCOMPARE(f.getDocumentMonth(), stored);
        QCOMPARE(capture.assertConditions(), refused ? QStringList{"(month <= 12)"} : QStringList());
    }

    // Times are kept as milliseconds since 1970 in UTC, with a QDateTime made from them on
    // request. A value of 0 means different things: the creation time becomes the first instant of
    // 1970, the trash time becomes a null QDateTime.
    void times()
    {
        CDBFile f;
        QCOMPARE(f.getCreateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        // QDateTime compares instants, so the line above would also pass for an equal local time.
        QCOMPARE(f.getCreateTime().timeSpec(), Qt::UTC);
        QVERIFY(f.getTrashTime().isNull());

        // The fraction of a millisecond is cut off, not rounded: 1500.75 reads as 1500.
        f.setCreateTimeDouble(1500.75);
        QCOMPARE(f.getCreateTime(), QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC));
        // A filled cache is dropped by the double setter.
        f.setCreateTimeDouble(86400000.0);
        QCOMPARE(f.getCreateTime(), QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::UTC));

        const QDateTime when(QDate(2030, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
        f.setTrashTime(when);
        QCOMPARE(f.getTrashTime(), when);
        QCOMPARE(f.getTrashTimeDouble(), double(when.toMSecsSinceEpoch()));
        f.setTrashTime(QDateTime());
        QCOMPARE(f.getTrashTimeDouble(), 0.0);
        QVERIFY(f.getTrashTime().isNull());
        f.setTrashTimeDouble(2000);
        QCOMPARE(f.getTrashTime(), QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC));
    }

    // A loaded record knows which fields were set since loading. A commit without changes runs no
    // statement, and one changed field gives an UPDATE of that column alone. The recorder covers
    // both commits, so its single entry also confirms that the first one added nothing.
    void loadedRecordWritesOnlyChanges()
    {
        CDBFile f = plainFile();
        QVERIFY(f.commitDB(CDBFile::CommitAuto));
        bool ok = false;
        CDBFile loaded = CDBFile::getEntryByID(f.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded == f);
        CDBStatementRecorder recorder;
        QVERIFY(loaded.commitDB(CDBFile::CommitAuto));
        QCOMPARE(recorder.count(), 0);

        loaded.setVersionNo(4);
        QVERIFY(loaded.commitDB(CDBFile::CommitAuto));
        QCOMPARE(recorder.statements(), QStringList{"UPDATE tbl_file SET VersionNo = ? WHERE ID = ?"});
        QCOMPARE(sqlScalar(QStringLiteral("SELECT VersionNo FROM tbl_file WHERE ID = %1").arg(f.getID())).toInt(), 4);
    }

    // The two version IDs differ, 11 and 12, so that swapped columns would show. The negative FSID
    // checks that the sign survives, and ReadOwner comes back together with ReadUser, as the
    // setter pairs them.
    void columnsRoundTrip()
    {
        CDBFile f = plainFile();
        f.setCurrentVersionID(11);
        f.setCurrentVersionIDInFS(12);
        f.setDocumentMonth(7);
        f.setDocumentYear(2029);
        f.setFSID(-42);
        f.setAttributes(CFSInfo::Hidden | CFSInfo::System);
        f.setPermissions(QFile::ReadOwner);
        f.setFlag(CDBFileFlag::Trashed, true);
        f.setTrasherID(4);
        f.setTrashTimeDouble(3000);
        QVERIFY(f.commitDB(CDBFile::CommitAuto));
        bool ok = false;
        const CDBFile loaded = CDBFile::getEntryByID(f.getID(), &ok);
        QVERIFY(ok);
        QVERIFY(loaded == f);
        QCOMPARE(loaded.getAttributes(), CFSInfo::Hidden | CFSInfo::System);
        QCOMPARE(loaded.getFSID(), qint64(-42));
        QCOMPARE(loaded.getFlags(), CDBFileFlag::Visible | CDBFileFlag::Trashed);
        QCOMPARE(int(loaded.getPermissions()), int(QFile::ReadOwner | QFile::ReadUser));
        QVERIFY(loaded.isValid(true));
    }

    // With the ID back at 0, the same object can be committed again and becomes a new row. Its ID
    // must be larger than the old one, although the table was empty in between. Deleting a record
    // that has no ID is refused with an assertion.
    void deleteThenInsertsNewRow()
    {
        CDBFile f = plainFile();
        QVERIFY(f.commitDB(CDBFile::CommitAuto));
        const unsigned int first = f.getID();
        QVERIFY(f.deleteDB());
        QCOMPARE(f.getID(), 0u);
        QCOMPARE(CDBFixture::count("tbl_file"), 0);
        QVERIFY(f.commitDB(CDBFile::CommitAuto));
        QVERIFY(f.getID() > first);
        QCOMPARE(CDBFixture::count("tbl_file"), 1);

        CLogCapture capture;
        CDBFile fresh;
        QVERIFY(!fresh.deleteDB());
        QCOMPARE(capture.assertConditions(), QStringList{"idMember"});
    }

    void textForm()
    {
        CDBFile f;
        f.setID(9);
        f.setSpaceID(3);
        f.setCurrentVersionID(11);
        f.setCurrentVersionIDInFS(10);
        f.setCreatorID(2);
        f.setTrasherID(4);
        f.setCreateTime(QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5, 6), Qt::UTC));
        f.setTrashTimeDouble(0);
        f.setFlags(CDBFileFlag::Visible | CDBFileFlag::Directory);
        f.setFSID(77);
        f.setVersionNo(5);
        f.setAttributes(CFSInfo::ReadOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        // The length is given because the text holds a zero byte, at which a plain C string would
        // end.
        f.setGlobalID(QByteArray("ab\0cd", 5));
        f.setPath(QStringLiteral("/docs/"));
        f.setName(QStringLiteral("x"));
        // Flags 5 is Directory 1 plus Visible 4. P 24580 is 16384 + 8192 + 4 for owner read, owner
        // write and other read; the matching user bits are not in the number. A trash time of 0
        // prints as nothing, leaving two blanks after "TT:", and the global ID stops at its zero
        // byte, so "cd" is missing.
        QCOMPARE(f.toString(),
            QStringLiteral("Path: \"/docs/\" Name: \"x\" Flags: 5 FSID: 77 CT: 02.01.2030 03:04:05:006 "
                           "VNO: 5 A: 2 P: 24580 ID: 9 SID: 3 CVID: 11 CVIDFS: 10 TT:  TID: 4 CID: 2 GID: \"ab\""));
        QString streamed;
        QDebug(&streamed) << f;
        QCOMPARE(streamed, f.toString());
    }

    void hashFollowsData()
    {
        CDBFile a = plainFile();
        CDBFile b = plainFile();
        QCOMPARE(qHash(a), qHash(b));
        b.setName(QStringLiteral("b.txt"));
        // Different records may share a hash by chance, so the check fails just when the two also
        // compare equal.
        QVERIFY(qHash(a) != qHash(b) || !(a == b));
        // The 3 is the Space ID of plainFile(). Path and name enter with seed 0, which keeps the
        // value reproducible; creator and global ID add nothing to it.
        QCOMPARE(qHash(a), 3u ^ 0u ^ qHash(QStringLiteral("/docs/"), 0) ^ qHash(QStringLiteral("a.txt"), 0));
    }

    // A copy read on another thread and dropped there, then the original
    // written in place: the writer sees the copy's end with acquire order
    // (the ThreadSanitizer build reports a race otherwise).
    void copyDroppedOnAnotherThreadBeforeAWriteInPlace()
    {
        for (int round = 0; round < 50; ++round) {
            CDBFile file;
            file.setName(QStringLiteral("before"));
            file.setCurrentVersionIDInFS(1);
            QString seenName;
            unsigned int seenVersion = 0;
            std::atomic<bool> dropped {false};
            // The copy is captured by value, so it shares its data with the original until the
            // thread replaces it.
            std::thread reader([copy = file, &seenName, &seenVersion, &dropped]() mutable {
                seenName = copy.getName();
                seenVersion = copy.getCurrentVersionIDInFS();
                copy = CDBFile();
                // Relaxed on purpose: only the share count may order the
                // read above before the owner's write.
                dropped.store(true, std::memory_order_relaxed);
            });
            // Waiting with join() instead would order the two threads by itself and hide a missing
            // acquire in the share count.
            while (!dropped.load(std::memory_order_relaxed))
                std::this_thread::yield();
            file.setCurrentVersionIDInFS(2);
            file.setName(QStringLiteral("after"));
            // Comes before the comparisons: it makes seenName and seenVersion readable here, and a
            // failing QCOMPARE returns at once, which would destroy a thread still joinable and
            // end the program.
            reader.join();
            QCOMPARE(seenName, QStringLiteral("before"));
            QCOMPARE(seenVersion, 1u);
            QCOMPARE(file.getName(), QStringLiteral("after"));
            QCOMPARE(file.getCurrentVersionIDInFS(), 2u);
        }
    }

    // The key joins Path and Name, "/docs/" and "a.txt", and takes the trashed state from the
    // flags. The root, with its empty Path, must come out as "/".
    void pathKeyFromRecord()
    {
        CDBFile f = plainFile();
        f.setFlag(CDBFileFlag::Trashed, true);
        const CSpacePathKey key(f);
        QVERIFY(key.isTrashed());
        QVERIFY(key.isValid());
        QCOMPARE(key.getSpaceID(), 3u);
        QCOMPARE(key.getPath(), CPath(QStringLiteral("/docs/a.txt")));

        const CSpacePathKey root(rootEntry());
        QVERIFY(!root.isTrashed());
        QVERIFY(root.isValid());
        QCOMPARE(root.getPath().absolutePathAndName(false, false), QStringLiteral("/"));
    }
};

KM_TEST_MAIN(TestFileRecord)
#include "tst_filerecord.moc"
