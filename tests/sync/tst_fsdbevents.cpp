/*
 * Checks how CFSDBOperations builds events for changes to files, folders and versions, queues
 * them, and commits a new version together with its log entry and optional comment. Builder tests
 * compare single attributes of the returned event, or the assertion logged when an argument is
 * refused. Commit tests read back the log, event, file and version rows, and provoke failures with
 * SQL triggers, an unknown creator and a killed process to show that no partial commit stays
 * behind. Each test gets a new fixture and Space from init, and adds the files it needs through
 * the tree builder. Outcomes of an operation also show in its status and scheduling flags, which
 * are checked next to the rows.
 */
#include <QtTest>

#include <memory>

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "db/DBVersion.h"
#include "transfer/UploadResource.h"
#include "events/Event.h"
#include "events/EventAttributeBase.h"
#include "kernel/Log.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "sync/FSDBOperations.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

using CFsdbEventsKey = CEventAttributeBase::EventAttributeKey;

// A transfer manager whose upload registration fails.
class CFsdbEventsFailingTransfers : public CTransferManager
{
public:
    // Refuses the registration without writing a row, and counts the attempt so that a test can
    // tell this failure from one that happened before the transfer manager was asked.
    bool uploadMessageAndBlobs(quint32, QList<CUploadResource> &) override
    {
        ++calls;
        return false;
    }
    int calls = 0;
};

// One value of a statement; empty on failure.
QByteArray fsdbEventsScalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (query.exec(statement) && query.next())
        return query.value(0).toByteArray();
    // Also reached when the statement ran but gave no row; the error text is then blank. The empty
    // result stays distinct from a stored zero, which comes back as "0".
    qWarning("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
    return QByteArray();
}

} // namespace

class TestFsdbEvents : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;

    // Reads the row from the database on every call, so a second call after an operation shows the
    // stored state and not the object handed to that operation.
    CDBFile file(const QString &path) const
    {
        return CDBFile::getEntryByID(m_Tree->fileID(path));
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
    }

    void cleanup()
    {
        // The shared user manager outlives a single test, so its state is cleared here. The tree
        // builder, made from the fixture's database, is then released ahead of the fixture.
        CKernel::sUserManager()->clearForTesting();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    void createDirectory()
    {
        CSpaceTreeBuilder::Options open;
        // Every hex digit is set so that the one removed for sending becomes visible: 0x7777
        // without 0x0700 is 0x7077.
        open.permissions = 0x7777;
        QVERIFY(m_Tree->folder(QStringLiteral("/a"), open));
        CFSDBOperations ops(m_Space.data(), nullptr);
        const QByteArray group = ops.getEventGroupGlobalID();
        const CDBFile dir = file(QStringLiteral("/a"));
        CEvent event = ops.makeCreateDirectoryEvent(dir, m_Space.data(), group);
        QCOMPARE(int(event.getEventType()), int(CEventType::ET_CreateDirectory));
        QCOMPARE(event.m_Header.getEventGroupGlobalID(), group);
        // A folder is described by its parent and its own name, so /a is sent as path "/" and name
        // "a".
        QCOMPARE(event.value(CEventAttributeBase::AK_FilePath).toString(), QStringLiteral("/"));
        QCOMPARE(event.value(CEventAttributeBase::AK_FileName).toString(), QStringLiteral("a"));
        // 0x7777 is sent as 0x7077.
        QCOMPARE(event.value(CEventAttributeBase::AK_FilePermissions).toUInt(), 0x7077u);
        QVERIFY(!event.value(CEventAttributeBase::AK_TargetTrashed).toBool());
        // The trash time is part of this event even for a folder that is not trashed, while the
        // trasher is left out. Move events differ: there both depend on the target being trashed.
        QVERIFY(event.contains(CEventAttributeBase::AK_FileTrashTime));
        QVERIFY(!event.contains(CEventAttributeBase::AK_FileTrasherID));
    }

    // The first column picks the call in the test body. The second is the source text of the
    // expected assertion, so rewording a condition in a builder also means changing its row here.
    void checksGiveTheInvalidEvent_data()
    {
        QTest::addColumn<QString>("builder");
        QTest::addColumn<QString>("condition");
        QTest::newRow("directory without group") << "createDirectory" << "!eventGroupGlobalID.isEmpty()";
        QTest::newRow("version without group") << "createFileVersion" << "!eventGroupGlobalID.isEmpty()";
        QTest::newRow("current without group") << "setCurrent" << "!eventGroupGlobalID.isEmpty()";
        QTest::newRow("move of an invalid source") << "moveInvalid" << "source.isValid() && target.isValid()";
        QTest::newRow("move without group") << "moveNoGroup" << "!eventGroupGlobalID.isEmpty()";
        QTest::newRow("delete of an invalid version") << "deleteVersionInvalid" << "version.isValid()";
        QTest::newRow("delete without time") << "deleteVersionNoTime" << "deleteTime.isValid()";
        QTest::newRow("delete version without group") << "deleteVersionNoGroup" << "!eventGroupGlobalID.isEmpty()";
        QTest::newRow("delete of an invalid folder") << "deleteDirInvalid" << "file.isValid()";
        // The file is a valid row, so it passes the validity check of the preceding case and is
        // stopped by the folder check alone.
        QTest::newRow("delete of a file as folder") << "deleteDirFile" << "file.isDirectory()";
        QTest::newRow("delete folder without group") << "deleteDirNoGroup" << "!eventGroupGlobalID.isEmpty()";
    }

    void checksGiveTheInvalidEvent()
    {
        QFETCH(QString, builder);
        QFETCH(QString, condition);
        // Creates the parent folder /a as well, which supplies the valid folder used by the
        // directory builders.
        QVERIFY(m_Tree->file(QStringLiteral("/a/x.txt"), "x"));
        CDBFile dir = file(QStringLiteral("/a"));
        CDBFile f = file(QStringLiteral("/a/x.txt"));
        const CDBVersion v = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        const QByteArray group = ops.getEventGroupGlobalID();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Set up after the objects are loaded, so the captured list contains only what the builder
        // under test asserts.
        CLogCapture capture;
        CEvent event;
        CDBFile invalid;
        // Each branch breaks a single precondition and keeps the other arguments valid. The last
        // else serves deleteDirNoGroup, and a misspelled builder name would end up there too.
        if (builder == "createDirectory")
            event = ops.makeCreateDirectoryEvent(dir, m_Space.data(), QByteArray());
        else if (builder == "createFileVersion")
            event = ops.makeCreateFileVersionEvent(true, f, v, CDBVersion(), m_Space.data(), QByteArray());
        else if (builder == "setCurrent")
            event = ops.makeSetCurrentFileVersionEvent(v, QByteArray(), {});
        else if (builder == "moveInvalid")
            event = ops.makeMoveFileOrDirEvent(invalid, f, QString(), 0, m_Space.data(), group);
        else if (builder == "moveNoGroup")
            event = ops.makeMoveFileOrDirEvent(f, f, QString(), 0, m_Space.data(), QByteArray());
        else if (builder == "deleteVersionInvalid")
            event = ops.makeDeleteFileVersionEvent(CDBVersion(), group, now);
        else if (builder == "deleteVersionNoTime")
            event = ops.makeDeleteFileVersionEvent(v, group, QDateTime());
        else if (builder == "deleteVersionNoGroup")
            event = ops.makeDeleteFileVersionEvent(v, QByteArray(), now);
        else if (builder == "deleteDirInvalid")
            event = ops.makeDeleteDirectoryEvent(CDBFile(), group);
        else if (builder == "deleteDirFile")
            event = ops.makeDeleteDirectoryEvent(f, group);
        else
            event = ops.makeDeleteDirectoryEvent(dir, QByteArray());
        // A refused call still returns an event object, recognisable by the type ET_EndOfStream
        // and by isValid() being false. Callers have to test for it before queueing.
        QCOMPARE(int(event.getEventType()), int(CEventType::ET_EndOfStream));
        QVERIFY(!event.isValid());
        // Comparing the whole list also proves that the builder stops at the first broken
        // condition and logs nothing further.
        QCOMPARE(capture.assertConditions(), QStringList{condition});
    }

    void moves_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("dir");
        QTest::addColumn<bool>("trash");
        QTest::newRow("rename inside a folder") << "/a/x.txt" << "/a/y.txt" << false << false;
        QTest::newRow("move under the same name") << "/a/x.txt" << "/b/x.txt" << false << false;
        // The trash rows keep path and name unchanged, so the move consists of the flag, time and
        // trasher only, and neither a new name nor a new path may be sent.
        QTest::newRow("folder into the trash") << "/a/d" << "/a/d" << true << true;
        QTest::newRow("file into the trash") << "/a/x.txt" << "/a/x.txt" << false << true;
        QTest::newRow("folder renamed") << "/a/d" << "/a/e" << true << false;
    }

    void moves()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, dir);
        QFETCH(bool, trash);
        CSpaceTreeBuilder::Options open;
        open.permissions = 0x7777;
        if (dir)
            QVERIFY(m_Tree->folder(from, open));
        else
            QVERIFY(m_Tree->file(from, "x", open));
        CDBFile source = file(from);
        // The target is a copy changed in memory and never saved. The builder works from the
        // difference between the two objects, so the database row can stay as it is.
        CDBFile target = source;
        const CPath toPath(to);
        // The new location is split the way file rows store it. For /b/x.txt only the path part
        // differs from the source /a/x.txt; for /a/y.txt only the name does.
        target.setPath(toPath.dbPath());
        target.setName(toPath.dbName());
        CSpaceFixture::MemberOptions trasherMember;
        trasherMember.userName = QStringLiteral("trasher");
        CSpaceFixture::DeviceOptions trasherDevice;
        trasherDevice.globalID = QStringLiteral("TRASHER");
        trasherMember.devices << trasherDevice;
        // The file row refers to the trasher by numeric device ID, but the event carries the
        // global ID. A real device is needed for that translation, and the fixed name TRASHER
        // makes the result predictable.
        const quint32 trasher = m_Fixture->addMember(m_Space->getSpaceID(), trasherMember).deviceIDs.value(0);
        QVERIFY(trasher);
        if (trash) {
            target.setFlag(CDBFileFlag::Trashed, true);
            target.setTrashTimeDouble(5000);
            target.setTrasherID(trasher);
        }
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The delete path "/a/" and the count 2 are handed over by the caller and must come out of
        // the event unchanged, whatever kind of move it is.
        CEvent event = ops.makeMoveFileOrDirEvent(
            source, target, QStringLiteral("/a/"), 2, m_Space.data(), ops.getEventGroupGlobalID());
        QCOMPARE(int(event.getEventType()), int(dir ? CEventType::ET_MoveDirectory : CEventType::ET_MoveFile));
        QCOMPARE(event.value(CEventAttributeBase::AK_FilePath).toString(), source.getPath());
        QCOMPARE(event.value(CEventAttributeBase::AK_FileName).toString(), source.getName());
        // New name and new path are independent: each attribute is present only if that part
        // changed. A receiver has to read a missing one as "same as before".
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileNewName), target.getName() != source.getName());
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileNewPath), target.getPath() != source.getPath());
        if (event.contains(CEventAttributeBase::AK_FileNewName))
            QCOMPARE(event.value(CEventAttributeBase::AK_FileNewName).toString(), target.getName());
        if (event.contains(CEventAttributeBase::AK_FileNewPath))
            QCOMPARE(event.value(CEventAttributeBase::AK_FileNewPath).toString(), target.getPath());
        // A moved file is identified by its global ID. A moved folder carries none and brings
        // creation time, creator, attributes and permissions instead, as the loop below checks.
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileGlobalID), !dir);
        for (int key : {CEventAttributeBase::AK_FileCreateTime, CEventAttributeBase::AK_FileCreatorID,
                 CEventAttributeBase::AK_FileAttributes, CEventAttributeBase::AK_FilePermissions})
            QCOMPARE(event.contains(key), dir);
        if (dir)
            QCOMPARE(event.value(CEventAttributeBase::AK_FilePermissions).toUInt(), 0x7077u);
        // The two trash flags come from different objects. The source is untrashed in every row,
        // so only the target flag follows the row's value.
        QVERIFY(!event.value(CEventAttributeBase::AK_SourceTrashed).toBool());
        QCOMPARE(event.value(CEventAttributeBase::AK_TargetTrashed).toBool(), trash);
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileTrashTime), trash);
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileTrasherID), trash);
        if (trash) {
            QCOMPARE(event.value(CEventAttributeBase::AK_FileTrasherID).toByteArray(), QByteArray("TRASHER"));
        }
        QCOMPARE(event.value(CEventAttributeBase::AK_FileDeletePath).toString(), QStringLiteral("/a/"));
        QCOMPARE(event.value(CEventAttributeBase::AK_FileDeletePathCount).toUInt(), 2u);
    }

    void setCurrentVersion()
    {
        CSpaceTreeBuilder::Options three;
        three.versions = 3;
        QVERIFY(m_Tree->file(QStringLiteral("/x.txt"), "x", three));
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/x.txt"));
        const CDBVersion current = CDBVersion::getEntryByID(ids.at(2));
        CFSDBOperations ops(m_Space.data(), nullptr);
        CEvent plain = ops.makeSetCurrentFileVersionEvent(current, ops.getEventGroupGlobalID(), {});
        QCOMPARE(int(plain.getEventType()), int(CEventType::ET_SetCurrentFileVersion));
        QCOMPARE(plain.value(CEventAttributeBase::AK_VersionGlobalID).toByteArray(), current.getGlobalID());
        // Without conflicts the attribute is missing altogether, not present with an empty list.
        QVERIFY(!plain.contains(CEventAttributeBase::AK_ConflictedVersionGlobalIDs));
        // The versions are passed in the reverse of their order in ids, so the comparison below
        // would notice if the builder sorted them.
        const QList<CDBVersion> conflicted{CDBVersion::getEntryByID(ids.at(1)), CDBVersion::getEntryByID(ids.at(0))};
        CEvent withConflicts = ops.makeSetCurrentFileVersionEvent(current, ops.getEventGroupGlobalID(), conflicted);
        QVERIFY(withConflicts.contains(CEventAttributeBase::AK_ConflictedVersionGlobalIDs));
        // The extra parentheses keep the commas of the initialiser list from being taken as
        // separate arguments of the macro.
        QCOMPARE(withConflicts.m_SetCurrentFileVersionEvent.getConflictedVersionGlobalIDs(),
            (QList<QByteArray>{conflicted.at(0).getGlobalID(), conflicted.at(1).getGlobalID()}));
    }

    void deleteEvents()
    {
        QVERIFY(m_Tree->file(QStringLiteral("/a/x.txt"), "x"));
        const CDBVersion v = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        const QDateTime when(QDate(2030, 2, 3), QTime(4, 5, 6), Qt::UTC);
        CEvent event = ops.makeDeleteFileVersionEvent(v, ops.getEventGroupGlobalID(), when);
        QCOMPARE(int(event.getEventType()), int(CEventType::ET_DeleteFileVersion));
        QCOMPARE(event.value(CEventAttributeBase::AK_VersionGlobalID).toByteArray(), v.getGlobalID());
        // Converted to UTC first, so the check does not depend on the time zone in which the event
        // hands the value back.
        QCOMPARE(event.value(CEventAttributeBase::AK_VersionDeleteTime).toDateTime().toUTC(), when);
        // The deleter is not an argument of the builder. It has to equal the user the event itself
        // is issued by.
        QCOMPARE(event.value(CEventAttributeBase::AK_VersionDeleterID).toByteArray(), event.getUserGlobalID());

        CEvent dir = ops.makeDeleteDirectoryEvent(file(QStringLiteral("/a")), ops.getEventGroupGlobalID());
        QCOMPARE(int(dir.getEventType()), int(CEventType::ET_DeleteDirectory));
        QCOMPARE(dir.value(CEventAttributeBase::AK_FilePath).toString(), QStringLiteral("/"));
        QCOMPARE(dir.value(CEventAttributeBase::AK_FileName).toString(), QStringLiteral("a"));
    }

    void eventsAreQueued()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/a")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        CEvent event = ops.makeCreateDirectoryEvent(file(QStringLiteral("/a")), m_Space.data(), ops.getEventGroupGlobalID());
        QVERIFY(ops.insertEventOut(event));
        QVERIFY(ops.m_EventsSent);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout"),
                     QStringLiteral("SpaceID = %1").arg(m_Space->getSpaceID())),
            1);
        // The same valid event is used again, so the missing Space is the only reason for the
        // refusal. m_EventsSent must stay false, since nothing was queued.
        CFSDBOperations noSpace(nullptr, nullptr);
        CLogCapture capture;
        QVERIFY(!noSpace.insertEventOut(event));
        QCOMPARE(noSpace.m_Status, CFSDBOperations::Error);
        QVERIFY(!noSpace.m_EventsSent);
        QCOMPARE(capture.assertConditions(), QStringList{"m_Space"});
    }

    void transferDelete()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        QVERIFY(ops.insertTransferDelete(CTransferTypes::DB_TRANSFERDEL_BLOB, "resource-1", "event-bytes"));
        // Registering a row and sending it are separate steps: the operation only notes here that
        // the outgoing transfers need scheduling.
        QVERIFY(ops.m_ScheduleTransferOut);
        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_transferout"));
        QVERIFY(row.execute() && row.next());
        QCOMPARE(row.value(QStringLiteral("SpaceID")).toUInt(), m_Space->getSpaceID());
        // 7 is the stored value of DB_TRANSFERDEL_BLOB. A deletion has no content to transfer,
        // hence the size of 0 below.
        QCOMPARE(row.value(QStringLiteral("Type")).toUInt(), 7u);
        QCOMPARE(row.value(QStringLiteral("Size")).toLongLong(), 0);
        QCOMPARE(row.value(QStringLiteral("Flags")).toUInt(), 0u);
        QCOMPARE(row.value(QStringLiteral("GlobalID")).toByteArray(), QByteArray("resource-1"));
        QCOMPARE(row.value(QStringLiteral("Event")).toByteArray(), QByteArray("event-bytes"));
        QVERIFY(!row.next());

        // A failed registration is an Error in the status as well.
        CFsdbEventsFailingTransfers failing;
        CTransferManager *previous = CTransferManager::setInstanceForTesting(&failing);
        CFSDBOperations other(m_Space.data(), nullptr);
        const bool queued = other.insertTransferDelete(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB, "r2", "e");
        // Put back before the checks, because a failing one returns at once and would leave the
        // shared instance pointing to the local object.
        CTransferManager::setInstanceForTesting(previous);
        QVERIFY(!queued);
        QCOMPARE(failing.calls, 1);
        QCOMPARE(other.m_Status, CFSDBOperations::Error);
        // The scheduling flag may be raised only after a successful registration; otherwise a
        // transfer run would be requested for a row that does not exist.
        QVERIFY(!other.m_ScheduleTransferOut);
    }

    void uploadRegistration()
    {
        CLogCapture capture;
        QList<CUploadResource> none;
        QVERIFY(!CTransferManager::instance()->uploadMessageAndBlobs(m_Space->getSpaceID(), none));
        QCOMPARE(capture.assertConditions(), QStringList{"!list.isEmpty()"});
        // A failing row leaves nothing behind.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER fsdbEventsRefuse BEFORE INSERT ON tbl_transferout "
                                                 "WHEN NEW.Type = 9 BEGIN SELECT RAISE(ABORT, 'refused'); END"))
                    .execute());
        // The acceptable row comes first on purpose. It is inserted before the trigger rejects the
        // second, of type 9, and RAISE(ABORT) undoes only the failing statement. A count of 0
        // therefore requires uploadMessageAndBlobs to roll back the whole list.
        QList<CUploadResource> rows{
            CUploadResource(0, "good", m_Space->getSpaceID(), {}, 0, CTransferTypes::DB_TRANSFERDEL_BLOB,
                CDBTransferOutFlag::Flags(), QByteArray(), "e"),
            CUploadResource(0, "bad", m_Space->getSpaceID(), {}, 0, CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB,
                CDBTransferOutFlag::Flags(), QByteArray(), "e")};
        QVERIFY(!CTransferManager::instance()->uploadMessageAndBlobs(m_Space->getSpaceID(), rows));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 0);
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER fsdbEventsRefuse")).execute());
    }

    void newVersionCommit_data()
    {
        QTest::addColumn<bool>("trashed");
        QTest::addColumn<bool>("retention");
        QTest::addColumn<bool>("readConfirmations");
        QTest::addColumn<bool>("isNewFile");
        // Every further row switches on one condition, so a difference from this one can be traced
        // to that condition alone.
        QTest::newRow("plain") << false << false << false << false;
        QTest::newRow("new file") << false << false << false << true;
        QTest::newRow("trashed file") << true << false << false << false;
        QTest::newRow("retention") << false << true << false << false;
        QTest::newRow("read confirmations") << false << false << true << false;
    }

    void newVersionCommit()
    {
        QFETCH(bool, trashed);
        QFETCH(bool, retention);
        QFETCH(bool, readConfirmations);
        QFETCH(bool, isNewFile);
        // Fixes the time the commit sees, which is compared with the document month and year and
        // with the version's open time. The date lies far enough from a month's end that any local
        // time zone still gives July 2031.
        CFakeClock clock(QDateTime(QDate(2031, 7, 9), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch());
        // Two members: the local one creates, another trashes.
        const CSpaceFixture::Member local = m_Fixture->localMember(m_Space->getSpaceID());
        // A second member makes it visible whom the log entry names: with one member, creator and
        // trasher would be the same device.
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member other = m_Fixture->addMember(m_Space->getSpaceID(), bob);
        QVERIFY(local.userID && other.userID);
        const quint32 localDevice = local.deviceIDs.first();
        const quint32 otherDevice = other.deviceIDs.first();
        if (retention)
            CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = 12;
        if (readConfirmations)
            QVERIFY(m_Space->setSpaceFlags(m_Space->getSpaceFlags() | CSpace::SF_ReadConfirmations));
        CSpaceTreeBuilder::Options o;
        o.fileColumns = {{"CreatorID", localDevice}};
        o.versionColumns = {{"CreatorID", localDevice}};
        // The file keeps the local device as its creator and gets the other member's device as
        // trasher, so the two candidates for the log entry differ.
        if (trashed) {
            o.extraFlags = 0x2;
            o.fileColumns.insert("TrasherID", otherDevice);
        }
        QVERIFY(m_Tree->file(QStringLiteral("/d/x.txt"), "x", o));
        CDBFile f = file(QStringLiteral("/d/x.txt"));
        CDBVersion v = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/d/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        // Lives only around the commit. The tree builder's writes come before it and the checks
        // after it, so the recorded statements are those of the commit.
        std::unique_ptr<CDBStatementRecorder> recorder(new CDBStatementRecorder);
        QVERIFY(ops.sendCreateFileVersionEvent(isNewFile, f, v, CDBVersion(), CDBLog(), QString(), {}));
        const QStringList fileUpdates = recorder->statementsStartingWith(QStringLiteral("UPDATE tbl_file"));
        recorder.reset();
        QCOMPARE(ops.m_Status, CFSDBOperations::Success);
        QVERIFY(ops.m_EventsSent);
        QCOMPARE(ops.m_ScheduleReadConfirmation, readConfirmations);
        // The file row is written only to store the document month and year. Without a retention
        // period the commit must not touch tbl_file at all.
        QCOMPARE(fileUpdates.isEmpty(), !retention);
        const CDBFile stored = file(QStringLiteral("/d/x.txt"));
        // With retention the values come from the fake clock, giving 7 and 2031. Otherwise both
        // stay at 0, which means no document date is set.
        QCOMPARE(stored.getDocumentMonth(), retention ? 7u : 0u);
        QCOMPARE(stored.getDocumentYear(), retention ? 2031u : 0u);

        CDBQuery log = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_log"));
        QVERIFY(log.execute() && log.next());
        QCOMPARE(log.value(QStringLiteral("Type")).toUInt(), isNewFile ? 31u : 50u);
        // For a trashed file the entry is attributed to the member who trashed it, otherwise to
        // the creator. Address and device must belong to the same member, so both follow the same
        // condition.
        QCOMPARE(log.value(QStringLiteral("AddressID")).toUInt(), trashed ? other.addressID : local.addressID);
        QCOMPARE(log.value(QStringLiteral("DeviceID")).toUInt(), trashed ? otherDevice : localDevice);
        const quint32 logID = log.value(QStringLiteral("ID")).toUInt();
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"), QStringLiteral("LogID = %1").arg(logID)), 3);
        const CDBLog storedLog = CDBLog::getEntryByID(logID, true);
        // The location is logged in two parts: detail 0 is the folder with its closing slash,
        // detail 1 the file name. /d/x.txt gives "/d/" and "x.txt".
        QCOMPARE(storedLog.getDetail(0).getDetail(), QStringLiteral("/d/"));
        QCOMPARE(storedLog.getDetail(1).getDetail(), QStringLiteral("x.txt"));
        QCOMPARE(storedLog.getMetas().value(CDBLogMetaType::LMT_FileID).getValue(), (unsigned long long)f.getID());
        QCOMPARE(storedLog.getMetas().value(CDBLogMetaType::LMT_VersionID).getValue(), (unsigned long long)v.getID());

        CDBQuery out = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventout"));
        QVERIFY(out.execute() && out.next());
        CEvent event;
        QVERIFY(event.loadEvent(out.value(0).toByteArray()));
        QCOMPARE(int(event.getEventType()),
            int(isNewFile ? CEventType::ET_CreateFileVersion : CEventType::ET_NewFileVersion));
        // The stored event carries the ID of the log entry, which ties the two rows of a commit
        // together.
        QCOMPARE(event.m_Header.getLogID(), logID);
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileTrasherID), trashed);
        // The commit also sets the open time of the version, in milliseconds since the epoch. A
        // double holds a value of this size exactly, as it is far below 2 to the power of 53.
        QCOMPARE(CDBVersion::getEntryByID(v.getID()).getOpenTimeDouble(), double(clock.currentMSecsSinceEpoch()));
    }

    void failingStepLeavesNothing_data()
    {
        QTest::addColumn<QString>("trigger");
        // The rows cover the separate writes of one commit. Whichever of them fails, the writes
        // made before it have to disappear as well.
        QTest::newRow("file row") << "BEFORE UPDATE ON tbl_file";
        QTest::newRow("version row") << "BEFORE UPDATE ON tbl_version";
        QTest::newRow("log entry") << "BEFORE INSERT ON tbl_log";
        QTest::newRow("event row") << "BEFORE INSERT ON tbl_eventout";
        QTest::newRow("comment row") << "BEFORE INSERT ON tbl_comment";
    }

    // Each trigger makes its step's statement fail outright (an integer
    // overflow), so the step reports an error.
    void failingStepLeavesNothing()
    {
        QFETCH(QString, trigger);
        const quint32 device = m_Fixture->localMember(m_Space->getSpaceID()).deviceIDs.value(0);
        QVERIFY(device);
        // Needed for the "file row" case: without a retention period the commit does not update
        // tbl_file, and that trigger would never fire.
        CSpaceTestAccess::data(*m_Space).m_DataRetentionPeriod = 12;
        CSpaceTreeBuilder::Options o;
        o.fileColumns = {{"CreatorID", device}};
        o.versionColumns = {{"CreatorID", device}};
        QVERIFY(m_Tree->file(QStringLiteral("/x.txt"), "x", o));
        CDBFile f = file(QStringLiteral("/x.txt"));
        CDBVersion v = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/x.txt")));
        // The largest 64-bit integer is 9223372036854775807, one less than the absolute value
        // asked for, so SQLite's abs() raises an error. As the triggers run BEFORE the write, the
        // row itself is never changed.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER fsdbEventsStep %1 BEGIN SELECT abs(-9223372036854775808); END")
                                      .arg(trigger))
                    .execute());
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The comment text is not empty so that the commit also inserts into tbl_comment; the
        // "comment row" case depends on it.
        const bool sent =
            ops.sendCreateFileVersionEvent(true, f, v, CDBVersion(), CDBLog(), QStringLiteral("note"), {});
        // Removed before the checks, so that a failing one does not leave the trigger in place.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DROP TRIGGER fsdbEventsStep")).execute());
        QVERIFY(!sent);
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment")), 0);
        // Zero is the value the version had before the commit. This and the document month below
        // cover updates of existing rows, which the row counts above cannot show.
        QCOMPARE(CDBVersion::getEntryByID(v.getID()).getOpenTimeDouble(), 0.0);
        QCOMPARE(file(QStringLiteral("/x.txt")).getDocumentMonth(), 0u);
    }

    void unknownMemberStopsTheCommit()
    {
        // A creator device no member of the Space has.
        CSpaceTreeBuilder::Options o;
        // The log entry has to name a member and a device. With no member behind device 999 it
        // cannot be written, and the commit must fail instead of storing an entry without an
        // author.
        o.fileColumns = {{"CreatorID", 999u}};
        o.versionColumns = {{"CreatorID", 999u}};
        QVERIFY(m_Tree->file(QStringLiteral("/x.txt"), "x", o));
        CDBFile f = file(QStringLiteral("/x.txt"));
        CDBVersion v = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        QVERIFY(!ops.sendCreateFileVersionEvent(true, f, v, CDBVersion(), CDBLog(), QString(), {}));
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout")), 0);
    }

    // A process killed in the middle of the commit leaves an intact database
    // without any row of that commit.
    void killedWhileCommitting()
    {
        // Holds the files of the probe process. It is declared first so that the directory is
        // removed only after the connection below is gone.
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The probe performs the commit in a process of its own, since a kill must also take away
        // the database connection. It reports the database path as DB and the version's ID as
        // VERSION.
        QVERIFY2(
            killProbeWhenBlocked(QStringLiteral("fsdbcommitprobe"), {}, temp.path(), facts, &error),
            qPrintable(error));

        // A connection of its own, with the collations the schema uses.
        QByteArray integrity, logs, events, comments, opened;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fsdbEventsCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // The first access lets SQLite recover from whatever journal the killed process left,
            // so the counts that follow describe the recovered database.
            integrity = fsdbEventsScalar(db, QStringLiteral("PRAGMA integrity_check"));
            logs = fsdbEventsScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_log"));
            events = fsdbEventsScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_eventout"));
            comments = fsdbEventsScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_comment"));
            opened = fsdbEventsScalar(db,
                QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(QString::fromLatin1(facts.value("VERSION"))));
            db.close();
        }
        // Qt requires that no QSqlDatabase or query object still uses a connection when it is
        // removed. The block above ends their lifetime for that reason.
        QSqlDatabase::removeDatabase(QStringLiteral("fsdbEventsCrash"));
        QCOMPARE(integrity, QByteArray("ok"));
        // The comparison is with the text "0" and not with a number, because a failed query
        // returns an empty array, which would convert to zero and pass.
        QCOMPARE(logs, QByteArray("0"));
        QCOMPARE(events, QByteArray("0"));
        QCOMPARE(comments, QByteArray("0"));
        QCOMPARE(opened.toDouble(), 0.0);
        // An empty array converts to 0.0 as well, so this check shows that the version row was
        // really found and its open time read.
        QVERIFY(!opened.isEmpty());
    }

    void cleanupOfFileChangeRows()
    {
        CSpaceFixture::SpaceOptions other;
        other.name = QStringLiteral("Other");
        const QSharedPointer<CSpace> second = m_Fixture->addSpace(other);
        QVERIFY(second);
        QVERIFY(m_Fixture->db().addEventFs(m_Space->getSpaceID(), "md5-1", "e1"));
        QVERIFY(m_Fixture->db().addEventFs(m_Space->getSpaceID(), "md5-2", "e2"));
        QVERIFY(m_Fixture->db().addEventFs(second->getSpaceID(), "md5-3", "e3"));
        CFSDBOperations ops(m_Space.data(), nullptr);
        QList<QPair<quint32, int>> released;
        // Sender and receiver live in the same thread, so the slot runs directly and the list is
        // complete as soon as cleanupFSEvents returns. The type is kept as int to allow a plain
        // comparison.
        connect(&ops, &CFSDBOperations::fileAllUndelayed, this,
            [&](quint32 id, CDelayedEventManager::FileDelayType type) { released << qMakePair(id, int(type)); });

        CLogCapture capture;
        {
            // A Space ID of 0 must be refused before any SQL runs, so the recorder has to stay
            // empty. Its scope ends before the real cleanup starts.
            CDBStatementRecorder recorder;
            QVERIFY(!ops.cleanupFSEvents(0));
            QVERIFY(recorder.statements().isEmpty());
        }
        QCOMPARE(capture.assertConditions(), QStringList{"(spaceID != 0)"});
        QVERIFY(released.isEmpty());

        QVERIFY(ops.cleanupFSEvents(m_Space->getSpaceID()));
        // Three rows were added, two of them for the cleaned Space. The remaining total of 1,
        // together with the count for the second Space, proves that the deletion was limited to
        // one Space.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventfs")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventfs"), QStringLiteral("SpaceID = %1").arg(second->getSpaceID())),
            1);
        // The signal is expected once for the Space, not once for each deleted row: two rows were
        // removed, but the list holds a single entry.
        QCOMPARE(released, (QList<QPair<quint32, int>>{qMakePair(m_Space->getSpaceID(), int(CDelayedEventManager::FDT_Locked))}));
    }
};

// As the Q_OBJECT class is defined in this source file, its generated meta-object code has to be
// included after it, which the last line does.
KM_TEST_MAIN(TestFsdbEvents)
#include "tst_fsdbevents.moc"
