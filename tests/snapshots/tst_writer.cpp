/*
 * Stores snapshots of fixture Spaces with CSnapshot::store(), reads the files back as records and
 * checks their order, content, permissions and encryption. The order is judged by helpers that
 * give each record a position and walk the whole list, remembering the current member and file.
 * Other tests break the store off by a task that stops being runnable, a failing block write or a
 * killed process, and check that the place holds the old file, the whole new one or nothing.
 * Settings are set up once under a temporary root. The database fixture and the process-wide
 * CSuperPIN state are renewed around every test, so encryption turned on by one does not reach the
 * next.
 */
#include <QtTest>

#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBTransactionGuard.h"
#include "fs/Dir.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "sync/Snapshot.h"
#include "db/DBAPI.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SnapshotFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

using Type = CSnapshotDataType::SnapshotDataType;

// The twelve positions of a snapshot file, read from the record itself.
int writerTestPosition(const CSnapshotData &record)
{
    switch (record.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_AddressData:
        return 1;
    // Members and devices share a position because they are interleaved: a member, its devices,
    // the next member. The same holds for files and their versions at position 4.
    case CSnapshotDataType::SDT_UserData:
    case CSnapshotDataType::SDT_DeviceData:
        return 2;
    case CSnapshotDataType::SDT_FileData:
        // Folders and files have the same record type; only the directory flag tells position 3
        // from position 4.
        return record.m_FileData.isDirectory() ? 3 : 4;
    case CSnapshotDataType::SDT_VersionData:
        return 4;
    case CSnapshotDataType::SDT_CommentData:
        return 5;
    case CSnapshotDataType::SDT_PublishedVersionData:
        return 6;
    case CSnapshotDataType::SDT_SpaceData:
        return 7;
    case CSnapshotDataType::SDT_SpaceMetaData:
        return 8;
    case CSnapshotDataType::SDT_InboxData:
        return 9;
    case CSnapshotDataType::SDT_LogDetailData:
        return 10;
    case CSnapshotDataType::SDT_LogData:
        return 11;
    case CSnapshotDataType::SDT_LogMetaData:
        return 12;
    default:
        // A type that belongs to no position gets a number above all real ones, which the order
        // check reports as an error.
        return 100;
    }
}

QList<quint32> writerTestIDs(const QList<CSnapshotData> &records, Type type, int position = 0)
{
    // Position 0 stands for "any", which works because real positions start at 1. SDT_FileData
    // with position 3 gives the folders, with 4 the plain files, and without a position both. The
    // IDs stay in file order.
    QList<quint32> ids;
    for (const CSnapshotData &r : records) {
        if (r.getSnapshotDataType() == type && (!position || writerTestPosition(r) == position))
            ids << SnapshotFixture::recordID(r);
    }
    return ids;
}

// Checks the order of a whole file: positions never go back, every device
// directly follows its member (or a sibling), every version its file.
// Returns an empty text when it holds, else what broke.
QString writerTestOrderProblem(const QList<CSnapshotData> &records)
{
    // The zeros mean "no member" and "no file" yet, so a device or version that comes before its
    // parent is reported too.
    int position = 0;
    quint32 member = 0;
    quint32 file = 0;
    for (int i = 0; i < records.size(); ++i) {
        const CSnapshotData &r = records.at(i);
        const int p = writerTestPosition(r);
        // Equal positions are fine, since many records share one: 1, 2, 2, 3, 4, 4, 5 passes,
        // while a file (4) after a comment (5) is a step back. The value 100 needs its own test,
        // because it is higher than everything before it and would otherwise pass.
        if (p < position || p == 100)
            return QStringLiteral("record %1 goes back to position %2").arg(i).arg(p);
        position = p;
        switch (r.getSnapshotDataType()) {
        case CSnapshotDataType::SDT_UserData:
            member = r.m_UserData.getID();
            file = 0;
            break;
        case CSnapshotDataType::SDT_DeviceData:
            // The current member is left as it is, so several devices may follow the same member.
            if (r.m_DeviceData.getUserID() != member)
                return QStringLiteral("device %1 not after its member").arg(i);
            break;
        case CSnapshotDataType::SDT_FileData:
            // The first folder or file ends the run of members; a device after it no longer has a
            // member to belong to.
            member = 0;
            // A folder sets the current file to 0, so a version directly after a folder is an
            // error even if it names that folder as its parent.
            file = r.m_FileData.isDirectory() ? 0 : r.m_FileData.getID();
            break;
        case CSnapshotDataType::SDT_VersionData:
            // The test for 0 comes first, so a version whose own file ID is 0 cannot slip through
            // when no file is open.
            if (!file || r.m_VersionData.getFileID() != file)
                return QStringLiteral("version %1 not after its file").arg(i);
            break;
        default:
            // Any other record closes both groups, so nothing may be attached to a member or file
            // from before it.
            member = 0;
            file = 0;
            break;
        }
    }
    return QString();
}

} // namespace

class TestSnapshotWriter : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, because the settings made in initTestCase() point into it
    // for all tests.
    QTemporaryDir m_Root;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    bool storeSnapshot(CSpace *space, QList<CSnapshotData> &records, CPath *file = nullptr)
    {
        // Declared before the snapshot, which keeps a pointer to it, so the task is destroyed
        // last.
        CSnapshotTestTask task;
        CSnapshot snapshot(space, &task);
        if (!snapshot.store())
            return false;
        if (file)
            *file = snapshot.getSnapshotFileName();
        bool complete = false;
        // The file is read back from disk, not taken from memory. The result is false both when
        // the store fails and when the file lacks its proper end, so callers need only one check.
        records = SnapshotFixture::readRecords(snapshot.getSnapshotFileName(), &complete);
        return complete;
    }

private slots:
    void initTestCase()
    {
        // Settings set up as at start-up, so that the encrypted area exists.
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // Program directory and home both lie under the temporary root, and the first is set
        // before initSettings() runs.
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        // The report lines are debug lines.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void init()
    {
        // CSuperPIN is shared by the whole process. The plain state is set after the reset, so
        // each test starts unencrypted unless it installs a key itself.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        // Keys installed by a test are dropped here even if it ended early at a failed check.
        CSuperPIN::instance()->resetForTesting();
    }

    void writesTheTwelvePositionsInOrder()
    {
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        // The capture has to exist before the store starts, as the report lines are checked
        // further down.
        CLogCapture log;
        QList<CSnapshotData> records;
        CPath file;
        QVERIFY(storeSnapshot(s.space.data(), records, &file));
        QCOMPARE(writerTestOrderProblem(records), QString());

        // Addresses are expected in ascending order of their IDs, whichever member they belong to,
        // so the list is sorted before the comparison.
        QList<quint32> addresses {s.local.addressID, s.bob.addressID, s.carol.addressID};
        std::sort(addresses.begin(), addresses.end());
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_AddressData), addresses);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_UserData),
            (QList<quint32> {s.local.userID, s.bob.userID, s.carol.userID}));
        // carol adds nothing here, so the list is just the local devices followed by those of bob.
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_DeviceData),
            QList<quint32>() << s.local.deviceIDs << s.bob.deviceIDs);
        // carol (no devices) is directly followed by the first folder.
        int carolAt = -1;
        for (int i = 0; i < records.size(); ++i) {
            if (records.at(i).getSnapshotDataType() == CSnapshotDataType::SDT_UserData
                && records.at(i).m_UserData.getID() == s.carol.userID)
                carolAt = i;
        }
        // Position 1 is taken by addresses, so a valid index is above 0; -1 would mean that the
        // member was not written at all.
        QVERIFY(carolAt > 0);
        QCOMPARE(writerTestPosition(records.at(carolAt + 1)), 3);

        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_FileData, 3), s.folders);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_FileData, 4), s.files);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_VersionData), s.versions);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_CommentData), s.comments);
        // The publication that is not active must not appear.
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_PublishedVersionData),
            QList<quint32> {s.activePublication});
        QCOMPARE(SnapshotFixture::types(records).count(CSnapshotDataType::SDT_SpaceData), 1);
        // Folders are written as ordinary file records; the separate type for them must not turn
        // up in a new file.
        QVERIFY(!SnapshotFixture::types(records).contains(CSnapshotDataType::SDT_FileDataDirs));
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_InboxData), s.inboxes);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_LogDetailData), s.logDetails);
        // Only the shared log entry belongs in the file, together with its own metadata, so a
        // local one must stay out.
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_LogData), QList<quint32> {s.sharedLog});
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_LogMetaData), s.sharedLogMetas);

        QStringList metaNames;
        for (const CSnapshotData &r : records) {
            if (r.getSnapshotDataType() == CSnapshotDataType::SDT_SpaceMetaData)
                metaNames << r.m_SpaceMetaData.getMetaName();
        }
        QCOMPARE(metaNames, (QStringList {QStringLiteral("g1"), QStringLiteral("g2")}));

        for (const CSnapshotData &r : records) {
            if (r.getSnapshotDataType() == CSnapshotDataType::SDT_PublishedVersionData) {
                // Key and path are compared as values, since the right ID alone would not show
                // that the published link still works after loading.
                QCOMPARE(r.m_PublishedVersionData.getEncryptionKey(), s.publicationKey);
                QCOMPARE(r.m_PublishedVersionData.getShortUrlPath(), s.publicationPath);
            }
        }

        QVERIFY(log.contains(QStringLiteral("start storing snapshot")));
        QVERIFY(log.contains(QStringLiteral("finished storing snapshot")));
        // The report has an order of its own, not that of the file: published versions are named
        // before comments, though they come later in the file, and inbox entries come last. The 7
        // file entries are folders and files together.
        const QStringList expectedReport {
            QStringLiteral("Stored 3 SDT_AddressData entries"),
            QStringLiteral("Stored 3 SDT_UserData entries"),
            QStringLiteral("Stored 3 SDT_DeviceData entries"),
            QStringLiteral("Stored 7 SDT_FileData entries"),
            QStringLiteral("Stored 7 SDT_VersionData entries"),
            QStringLiteral("Stored 1 SDT_PublishedVersionData entries"),
            QStringLiteral("Stored 2 SDT_CommentData entries"),
            QStringLiteral("Stored 1 SDT_SpaceData entries"),
            QStringLiteral("Stored 2 SDT_SpaceMetaData entries"),
            QStringLiteral("Stored 2 SDT_LogDetailData entries"),
            QStringLiteral("Stored 2 SDT_LogMetaData entries"),
            QStringLiteral("Stored 1 SDT_LogData entries"),
            QStringLiteral("Stored 2 SDT_InboxData entries"),
        };
        QStringList report;
        for (const CLogCapture::Entry &e : log.withTag(QStringLiteral("[Trace]"))) {
            if (e.text.contains(QStringLiteral("Stored ")))
                report << e.text.trimmed();
        }
        QCOMPARE(report, expectedReport);
        // The writer changes nothing and leaves no query open: a second run
        // writes the same records.
        QList<CSnapshotData> again;
        // Only the types of the second run are compared, which is enough to show that no record
        // was lost or added.
        QVERIFY(storeSnapshot(s.space.data(), again));
        QCOMPARE(SnapshotFixture::types(again), SnapshotFixture::types(records));
    }

    void spaceWithoutFiles()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Empty"));
        QVERIFY(space);
        QList<CSnapshotData> records;
        QVERIFY(storeSnapshot(space.data(), records));
        // Even a new Space has four records: the address, the member and the device of its own
        // user, and the Space itself.
        QCOMPARE(SnapshotFixture::types(records),
            (QList<Type> {CSnapshotDataType::SDT_AddressData, CSnapshotDataType::SDT_UserData,
                CSnapshotDataType::SDT_DeviceData, CSnapshotDataType::SDT_SpaceData}));
    }

    void fullBatches_data()
    {
        QTest::addColumn<int>("files");
        // Two counts that differ by one, so that one run can end on a full batch and the other has
        // a single row left over. A lost or doubled row at a batch border shows as a difference in
        // the ID lists.
        QTest::newRow("4000") << 4000;
        QTest::newRow("4001") << 4001;
    }

    void fullBatches()
    {
        QFETCH(int, files);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Big"));
        QVERIFY(space);
        const quint32 sid = space->getSpaceID();
        // Files and versions need a creator, so the Space's own device is used for all of them.
        const quint32 dev = m_Fixture->localMember(sid).deviceIDs.value(0);
        QList<quint32> fileIDs;
        QList<quint32> versionIDs;
        {
            // One transaction for all rows, since a separate commit for each of several thousand
            // inserts would be very slow. The inner block ends the guard before the store reads
            // the rows.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < files; ++i) {
                const QByteArray n = QByteArray::number(i);
                // The IDs are collected as they are inserted, so the comparison below covers order
                // as well as completeness.
                fileIDs << m_Fixture->db().addFile(sid, QStringLiteral("/"),
                    QStringLiteral("f%1").arg(i),
                    {{"CreatorID", dev}, {"VersionNo", 1}, {"GlobalID", "file-" + n}});
                versionIDs << m_Fixture->db().addVersion(sid, fileIDs.last(), 1,
                    {{"CreatorID", dev}, {"GlobalID", "ver-" + n}});
            }
            QVERIFY(guard.commit());
        }
        QList<CSnapshotData> records;
        QVERIFY(storeSnapshot(space.data(), records));
        QCOMPARE(writerTestOrderProblem(records), QString());
        // Each file has one version, so both lists must have the full length;
        // writerTestOrderProblem() has already shown that each version follows its own file.
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_FileData), fileIDs);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_VersionData), versionIDs);
    }

    void spaceMetaPagesByRowID()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Meta"));
        QVERIFY(space);
        const quint32 sid = space->getSpaceID();
        QStringList expected;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 4001; ++i) {
                const QString name = QStringLiteral("m%1").arg(i);
                QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                    {{"SpaceID", sid}, {"SpaceMetaName", name}, {"SpaceMetaValue", name},
                        {"Type", 1}}));
                expected << name;
                // At i = 0, 1000, 2000, 3000 and 4000 a row of type 0 is slipped in, which must
                // not be written. The wanted rows therefore have gaps in their row IDs, and paging
                // must neither stop at a gap nor count those rows.
                if (i % 1000 == 0) {
                    QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
                        {{"SpaceID", sid}, {"SpaceMetaName", QStringLiteral("local")},
                            {"SpaceMetaValue", name}, {"Type", 0}}));
                }
            }
            QVERIFY(guard.commit());
        }
        QList<CSnapshotData> records;
        QVERIFY(storeSnapshot(space.data(), records));
        QStringList names;
        for (const CSnapshotData &r : records) {
            if (r.getSnapshotDataType() == CSnapshotDataType::SDT_SpaceMetaData)
                names << r.m_SpaceMetaData.getMetaName();
        }
        // The count is compared first, because it gives a much clearer message than a difference
        // somewhere in two lists of 4001 names.
        QCOMPARE(names.size(), 4001);
        QCOMPARE(names, expected);
    }

    void orphanVersionsAreDroppedWithAWarning()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Orphans"));
        QVERIFY(space);
        const quint32 sid = space->getSpaceID();
        const quint32 dev = m_Fixture->localMember(sid).deviceIDs.value(0);
        CDBFixture &db = m_Fixture->db();
        // An entry whose version number is 0 is not written, nor is a folder's
        // version; both come before every written file.
        const quint32 unconfirmed = db.addFile(sid, QStringLiteral("/"), QStringLiteral("u"),
            {{"CreatorID", dev}, {"VersionNo", 0}, {"GlobalID", "u"}});
        // This version has a valid row but its file is not written, so it has no place in the
        // snapshot.
        const quint32 orphan1 = db.addVersion(sid, unconfirmed, 1, {{"CreatorID", dev}});
        const quint32 folder = db.addFolder(sid, QStringLiteral("/"), QStringLiteral("d"),
            {{"CreatorID", dev}, {"GlobalID", "d"}});
        const quint32 orphan2 = db.addVersion(sid, folder, 1, {{"CreatorID", dev}});
        QList<quint32> files;
        QList<quint32> versions;
        // Each written file gets two versions, so the expected order is file, version 1, version
        // 2, next file. The orphans before them must not shift that pairing.
        for (int i = 0; i < 3; ++i) {
            files << db.addFile(sid, QStringLiteral("/"), QStringLiteral("f%1").arg(i),
                {{"CreatorID", dev}, {"VersionNo", 2}, {"GlobalID", QByteArray::number(i)}});
            versions << db.addVersion(sid, files.last(), 1, {{"CreatorID", dev}});
            versions << db.addVersion(sid, files.last(), 2, {{"CreatorID", dev}});
        }
        CLogCapture log;
        QList<CSnapshotData> records;
        QVERIFY(storeSnapshot(space.data(), records));
        QCOMPARE(writerTestOrderProblem(records), QString());
        // Position 4 keeps the folder out of this list, so only the plain files are compared.
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_FileData, 4), files);
        QCOMPARE(writerTestIDs(records, CSnapshotDataType::SDT_VersionData), versions);
        QStringList warnings;
        for (const CLogCapture::Entry &e : log.withTag(QStringLiteral("[Warning]")))
            warnings << e.text;
        // One warning for each orphan and none for the good versions; the store as a whole still
        // succeeds.
        QCOMPARE(warnings.size(), 2);
        // The warning names both the version and its parent, so the damaged row can be found.
        // orphan1 was added first and is met first.
        QVERIFY2(warnings.at(0).contains(QStringLiteral("SDT_VersionData"))
                && warnings.at(0).contains(QStringLiteral("ID: %1").arg(orphan1))
                && warnings.at(0).contains(QStringLiteral("Parent: %1").arg(unconfirmed)),
            qPrintable(warnings.at(0)));
        QVERIFY2(warnings.at(1).contains(QStringLiteral("ID: %1").arg(orphan2))
                && warnings.at(1).contains(QStringLiteral("Parent: %1").arg(folder)),
            qPrintable(warnings.at(1)));
    }

    void notRunnableAtEachStep()
    {
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        // The folder is known before any store has run, as it depends only on the global ID of the
        // Space.
        const CPath folder = CSnapshot::getTempSnapshotPathForSpace(s.space->getGlobalSpaceID());
        bool stored = false;
        int n = 0;
        // Each round lets the store get one question further before the task answers that it is no
        // longer runnable, until a round runs to the end. The upper limit only keeps a store that
        // never finishes from looping for ever.
        for (; n < 10000 && !stored; ++n) {
            CSnapshotTestTask task(n);
            CSnapshot snapshot(s.space.data(), &task);
            stored = snapshot.store();
            // Leaving here skips the increment, so n keeps the number of questions that a whole
            // store needs.
            if (stored)
                break;
            const QString path = snapshot.getSnapshotFileName().absolutePathAndName();
            // Stopped at any step, even right after opening: nothing is left.
            if (n > 0)
                QVERIFY2(!QFileInfo::exists(path), qPrintable(QStringLiteral("step %1").arg(n)));
            // The listing covers round 0 as well, and it would also show a leftover temporary
            // under another name. A folder that does not exist yet simply gives an empty list.
            const QStringList left = QDir(folder.absolutePathAndName()).entryList(QDir::Files);
            QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
        }
        // Fails only when the limit was reached without a single whole store.
        QVERIFY(stored);
        // Every record is asked about at least once.
        QVERIFY2(n > 40, qPrintable(QString::number(n)));
    }

    void existingFileIsReplaced()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Existing"));
        QVERIFY(space);
        const QByteArray id("FIXEDSNAPSHOTIDFORTESTS000000000");
        const CPath folder = CSnapshot::getTempSnapshotPathForSpace(space->getGlobalSpaceID());
        // No store has made this folder yet, so it is created by hand to hold the planted file.
        QVERIFY(QDir().mkpath(folder.absolutePathAndName()));
        const QString path = folder.absolutePathAndName(true) + QString::fromLatin1(id);
        {
            // The inner block closes the file, so its content is on disk before the store meets
            // it.
            QFile junk(path);
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("junk that is no snapshot");
        }
        // Must be set before store() takes an ID. It makes the file name predictable, so that the
        // snapshot collides with the planted file.
        CSnapshot::setNextGlobalIDForTesting(id);
        CLogCapture log;
        CSnapshotTestTask task;
        CSnapshot snapshot(space.data(), &task);
        QVERIFY(snapshot.store());
        QCOMPARE(snapshot.getSnapshotGlobalID(), id);
        QCOMPARE(snapshot.getSnapshotFileName().absolutePathAndName(), path);
        // The collision is reported as a failed assertion, but the store carries on and replaces
        // the file.
        QVERIFY(log.assertConditions().contains(QStringLiteral("!file.exists()")));
        bool complete = false;
        const QList<CSnapshotData> records =
            SnapshotFixture::readRecords(snapshot.getSnapshotFileName(), &complete);
        QVERIFY(complete);
        // The same four records as for any new Space, so nothing of the old content is left in the
        // file.
        QCOMPARE(records.size(), 4);
    }

    // A store that fails at any block write, or stops, keeps the file that
    // was in its place and leaves no temporary beside it.
    void failedStoreKeepsTheOldFile_data()
    {
        QTest::addColumn<int>("failingBlock");
        // Block 0 fails while there is more to write, block 1 only when the file is closed. A
        // store that ignored the result of closing would pass the first row and fail the second.
        QTest::newRow("first block") << 0;
        QTest::newRow("last block, at close") << 1;
    }

    void failedStoreKeepsTheOldFile()
    {
        QFETCH(int, failingBlock);
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        // Encrypted, so that blocks are written back at flush and close.
        CSuperPIN *superPin = CSuperPIN::instance();
        superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, '\x5e')),
            CKeyAES::fromByteArray(QByteArray(32, '\x21')));
        const QByteArray id("KEPTSNAPSHOTIDFORTESTS0000000000");
        const CPath folder = CSnapshot::getTempSnapshotPathForSpace(s.space->getGlobalSpaceID());
        QVERIFY(QDir().mkpath(folder.absolutePathAndName()));
        const QString path = folder.absolutePathAndName(true) + QString::fromLatin1(id);
        const QByteArray old("the snapshot stored before");
        {
            // Closed at the end of this block, so the old bytes are complete on disk before the
            // store begins.
            QFile previous(path);
            QVERIFY(previous.open(QIODevice::WriteOnly));
            QCOMPARE(previous.write(old), qint64(old.size()));
        }
        // A file over one block, so that the last block is written at close.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
            {{"SpaceID", s.spaceID}, {"SpaceMetaName", QStringLiteral("big")},
                {"SpaceMetaValue", QString(1200000, QLatin1Char('b'))}, {"Type", 1}}));
        // Static, so the lambda below can read it without capturing anything.
        static int s_Failing = 0;
        // Assigned separately because the initialiser of a static variable runs only once;
        // otherwise the second data row would still use the block number of the first.
        s_Failing = failingBlock;
        CEncryptedFile::setBlockWriteFaultForTesting([](qint64 block) { return block == s_Failing; });
        CSnapshot::setNextGlobalIDForTesting(id);
        CLogCapture log;
        CSnapshotTestTask task;
        CSnapshot snapshot(s.space.data(), &task);
        const bool stored = snapshot.store();
        // Taken away before the first check that could leave the function, so a failure here does
        // not break the writes of later tests.
        CEncryptedFile::setBlockWriteFaultForTesting(nullptr);
        QVERIFY(!stored);
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The old file is compared byte for byte, which proves that the store wrote somewhere else
        // and never opened this file for writing.
        QCOMPARE(kept.readAll(), old);
        // Exactly one name may be left; a temporary beside it would show up as a second.
        QCOMPARE(QDir(folder.absolutePathAndName()).entryList(QDir::Files), QStringList {QString::fromLatin1(id)});

        // Without the fault the same store replaces it whole.
        CSnapshot::setNextGlobalIDForTesting(id);
        // A new CSnapshot with the same ID aims at the same path, so the earlier failure must not
        // have left anything that blocks it.
        CSnapshot again(s.space.data(), &task);
        QVERIFY(again.store());
        bool complete = false;
        SnapshotFixture::readRecords(again.getSnapshotFileName(), &complete);
        QVERIFY(complete);
        QCOMPARE(QDir(folder.absolutePathAndName()).entryList(QDir::Files), QStringList {QString::fromLatin1(id)});
    }

    // A store in a child process killed with SIGKILL: at its first
    // question, right after opening its temporary, midway, with everything
    // written but not yet committed, and after it returned. Before the
    // commit the old file is untouched, after it the new one is whole;
    // never a damaged file, and the next open leaves no temporary.
    void killedWhileStoring_data()
    {
        QTest::addColumn<QString>("point");
        QTest::newRow("first question") << "first";
        QTest::newRow("temporary just opened") << "opened";
        QTest::newRow("midway") << "midway";
        QTest::newRow("all written, not committed") << "last";
        QTest::newRow("after the store") << "after";
    }

    void killedWhileStoring()
    {
        QFETCH(QString, point);
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        bool ok = false;
        // The child process opens the database by its path. The checkpoint moves everything from
        // the write-ahead log into the main file first and empties the log.
        CDBAPI().pragma(QStringLiteral("wal_checkpoint(TRUNCATE)"), &ok);
        QVERIFY(ok);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The arguments are built in one place, so the counting run and the killed run differ only
        // in the snapshot ID and the stop. A stop of 0 lets the store run through.
        const auto args = [&](const QByteArray &id, int stopAt) {
            return QStringList {m_Fixture->db().filePath(), m_Fixture->dataPath().absolutePathAndName(),
                m_Fixture->userName(), QString::number(m_Fixture->registrationID()), QString::number(s.spaceID),
                QStringLiteral("store"), QString::fromLatin1(id), QString::number(stopAt)};
        };

        // A whole store first: how many questions, and where the files go.
        QProcess counting;
        counting.start(testHelperPath(QStringLiteral("snapshotloadprobe")), args("COUNTINGSNAPSHOT", 0));
        QVERIFY(counting.waitForFinished(300000));
        const QString output = QString::fromLocal8Bit(counting.readAllStandardOutput());
        // The output of the child is attached to the failure message, because its own checks are
        // not visible here otherwise.
        QVERIFY2(counting.exitCode() == 0, qPrintable(output));
        const QRegularExpressionMatch steps = QRegularExpression(QStringLiteral("STEPS (\\d+)")).match(output);
        const QRegularExpressionMatch where = QRegularExpression(QStringLiteral("FOLDER (.+)")).match(output);
        QVERIFY2(steps.hasMatch() && where.hasMatch(), qPrintable(output));
        const int n = steps.captured(1).toInt();
        // With too few questions the points "opened", "midway" and "last" would fall together and
        // the rows would no longer test different moments.
        QVERIFY2(n > 10, qPrintable(output));
        const QDir folder(where.captured(1));
        // Removed so that the listing after the kill shows only what the killed store left.
        QVERIFY(QFile::remove(folder.filePath(QStringLiteral("COUNTINGSNAPSHOT"))));

        const QByteArray id("KILLEDSNAPSHOTSTORE0000000000000");
        const QString path = folder.filePath(QString::fromLatin1(id));
        const QByteArray old("the snapshot stored before");
        {
            QFile previous(path);
            QVERIFY(previous.open(QIODevice::WriteOnly));
            QCOMPARE(previous.write(old), qint64(old.size()));
        }
        // The stop is the number of the question at which the child blocks: with n = 40, "midway"
        // is 20 and "last" is 40. The value -1 is for the child that blocks only after store() has
        // returned.
        const int stopAt = point == QLatin1String("first") ? 1
            : point == QLatin1String("opened")             ? 2
            : point == QLatin1String("midway")             ? n / 2
            : point == QLatin1String("last")               ? n
                                                           : -1;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Kills the child once it reports that it is blocked, so the moment of death is the chosen
        // question and not a matter of timing.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("snapshotloadprobe"), args(id, stopAt), temp.path(), facts,
                     &error, 300000),
            qPrintable(error));

        // Killed between opening its temporary and the commit, the store
        // left that temporary beside the file; the next open clears it.
        const bool midWrite = stopAt >= 2;
        QCOMPARE(QFileInfo::exists(path + QStringLiteral(".~km.~crypt")), midWrite);
        // The braces matter: with round brackets this line would declare a function that takes a
        // CPath named path.
        CEncryptedFile next {CPath(path)};
        QVERIFY(next.open(QIODevice::ReadOnly));
        // Content is read and the file closed before the folder is listed, so the listing shows
        // the state that a normal reader leaves behind.
        const QByteArray content = next.readAll();
        next.close();
        QCOMPARE(folder.entryList(QDir::Files), QStringList {QString::fromLatin1(id)});
        // For every stop before the commit the old bytes must come back unchanged; they are no
        // snapshot, so there are no records to read.
        if (stopAt != -1) {
            QCOMPARE(content, old);
            return;
        }
        bool complete = false;
        const QList<CSnapshotData> records = SnapshotFixture::readRecords(CPath(path), &complete);
        QVERIFY(complete);
        // The record count shows that the new file holds the whole fixture Space and not just a
        // valid but nearly empty file.
        QVERIFY(records.size() > 10);
    }

    void fileAndFolderModes()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Modes"));
        QVERIFY(space);
        CSnapshotTestTask task;
        CSnapshot snapshot(space.data(), &task);
        QVERIFY(snapshot.store());
        const QFileInfo file(snapshot.getSnapshotFileName().absolutePathAndName());
        // The full set of rights for group and others; none of them may be set on the file, its
        // folder or the root of all snapshots.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // The file must not be executable for its owner either. For the folders that bit is left
        // out of the check, because a folder needs it to be entered.
        QCOMPARE(file.permissions() & (others | QFile::ExeOwner),
            QFile::Permissions());
        QVERIFY(file.permissions().testFlag(QFile::ReadOwner));
        QVERIFY(file.permissions().testFlag(QFile::WriteOwner));
        const QFileInfo folder(file.absolutePath());
        QCOMPARE(folder.permissions() & others, QFile::Permissions());
        // The root is checked as well, since it is made by the same store and would otherwise
        // reveal the names of the folders in it.
        const QFileInfo root(CSnapshot::getSnapshotRootPath().absolutePathAndName());
        QCOMPARE(root.permissions() & others, QFile::Permissions());
    }

    void locallyEncryptedInstallation()
    {
        const CSnapshotFixtureSpace s = SnapshotFixture::build(*m_Fixture);
        QVERIFY(s.spaceID);
        QList<CSnapshotData> plain;
        // Stored before the keys are installed, to serve as the reference for the encrypted run.
        QVERIFY(storeSnapshot(s.space.data(), plain));

        CSuperPIN *superPin = CSuperPIN::instance();
        superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, '\x5e')),
            CKeyAES::fromByteArray(QByteArray(32, '\x21')));
        QCOMPARE(superPin->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        // Having a key is not enough: a file is encrypted only inside the encrypted area, so the
        // snapshot root has to belong to it.
        QVERIFY(CEncryptedFile::isInEncryptedArea(CSnapshot::getSnapshotRootPath()));

        QList<CSnapshotData> records;
        CPath file;
        QVERIFY(storeSnapshot(s.space.data(), records, &file));
        // Equal type lists also mean equal lengths, so the loop below may use the same index for
        // both.
        QCOMPARE(SnapshotFixture::types(records), SnapshotFixture::types(plain));
        for (int i = 0; i < records.size(); ++i) {
            CSnapshotData a = records.at(i);
            CSnapshotData b = plain.at(i);
            // Compared in stored form, so each field that is written has to survive encryption and
            // decryption unchanged.
            QCOMPARE(a.storeData(), b.storeData());
        }

        // Opened with a plain QFile, which shows the bytes as they are on disk; CEncryptedFile
        // would decrypt them. The file must start with the 16 bytes by which CSuperPIN marks its
        // files.
        QFile raw(file.absolutePathAndName());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QByteArray head = raw.read(16);
        unsigned char magic[16];
        superPin->getFileMagic(magic);
        QCOMPARE(head, QByteArray(reinterpret_cast<const char *>(magic), 16));
    }

    void cleanupSnapshotDir()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Clean"));
        QVERIFY(space);
        const QByteArray gid = space->getGlobalSpaceID();
        CSnapshotTestTask task;
        CSnapshot snapshot(space.data(), &task);
        QVERIFY(snapshot.store());
        // A second store on the same object takes a new ID and so makes a second file instead of
        // replacing the first.
        QVERIFY(snapshot.store());
        const QString folder = CSnapshot::getTempSnapshotPathForSpace(gid).absolutePathAndName();
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);

        // With false the folder is emptied but kept, with true it is removed too.
        QVERIFY(CSnapshot::cleanupSnapshotDir(gid, false));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

        // Filled again, so that removing the folder is tried with a file in it and not just on an
        // empty one.
        QVERIFY(snapshot.store());
        QVERIFY(CSnapshot::cleanupSnapshotDir(gid, true));
        QVERIFY(!QFileInfo::exists(folder));
    }

    void snapshotFolderCannotBeMade()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Blocked"));
        QVERIFY(space);
        // A file where the snapshots folder belongs.
        QFile blocker(CSnapshot::getSnapshotRootPath().absolutePathAndName());
        // Opening for writing creates an empty file, and no folder can be made at a path that a
        // file already holds.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        CLogCapture log;
        CSnapshotTestTask task;
        CSnapshot snapshot(space.data(), &task);
        // The missing folder shows up as a failed open of the snapshot file, so store() returns
        // false instead of going on without a file.
        QVERIFY(!snapshot.store());
        QVERIFY(log.contains(QStringLiteral("Failed to open")));
        // That the removal works also shows that the store left the blocking file in place.
        QVERIFY(blocker.remove());
    }
};

// The generated code is included below the class for the same reason as in any test whose Q_OBJECT
// class sits in a source file: without it the meta-object and its list of test slots would be
// missing at link time.
KM_TEST_MAIN(TestSnapshotWriter)
#include "tst_writer.moc"
