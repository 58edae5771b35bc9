/*
 * Drives CFSDBOperations through storing, announcing and mailing a comment on a file version or on
 * a whole Space, then reads the outcome back from the database. The tests begin with one Space,
 * Docs, holding /a/x.txt and /top.txt, and take file and version IDs from the tree builder that
 * init fills. createAndSendComment is checked as a unit: with a receiver, the comment, log, event
 * and mail rows appear together, and after a failure the comment, log and event rows are absent.
 * The mail and event steps it relies on are also called directly, to pin their texts, attributes
 * and refused arguments.
 */
#include <QtTest>

#include <memory>

#include "RegServerCom/SendMessage.h"
#include "core/Space.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventAttributeBase.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

// A mail queue that refuses every e-mail.
class CFsdbCommentsFailingMail : public CSendMessage
{
public:
    // Returning false stands for a mail that could not be queued. The counter lets a test prove
    // that the mail step was reached, so that a failure is not mistaken for an earlier stop.
    bool sendEmail(NotificationType, quint32, quint32, quint32, quint32, const QString &, const QString &,
        const QStringList &, bool) override
    {
        ++calls;
        return false;
    }
    int calls = 0;
};

} // namespace

class TestFsdbComments : public QObject
{
    Q_OBJECT

private:
    // Owns the test database. The Space and the tree builder below are obtained from it or built
    // on it, so cleanup releases it last.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    // Numeric ID of the local member's first device, as stored in CreatorID columns. Events name
    // the same device by the global ID kept below.
    quint32 m_DeviceID = 0;
    QByteArray m_DeviceGlobalID;

    // Counts only rows of the test's Space. Tables that are counted without this filter go through
    // CDBFixture::count directly.
    int rows(const char *table) const
    {
        return CDBFixture::count(QString::fromLatin1(table), QStringLiteral("SpaceID = %1").arg(m_Space->getSpaceID()));
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        // The local member the fixture made: its device comments.
        const CSpaceFixture::Member local = m_Fixture->localMember(m_Space->getSpaceID());
        // value(0) gives 0 for an empty list instead of asserting, so a fixture without a device
        // fails at the next check with a readable message.
        m_DeviceID = local.deviceIDs.value(0);
        QVERIFY(m_DeviceID);
        m_DeviceGlobalID = local.deviceGlobalIDs.value(0).toLatin1();
        QCOMPARE(m_Space->getLocalDeviceGlobalID(), QString::fromLatin1(m_DeviceGlobalID));
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        CSpaceTreeBuilder::Options mine;
        // The creator has to be a device of a real member, because committing a version looks up
        // the member behind it. commentAndVersionShareTheGroup commits this very version.
        mine.fileColumns = {{"CreatorID", m_DeviceID}};
        mine.versionColumns = {{"CreatorID", m_DeviceID}};
        QVERIFY(m_Tree->file(QStringLiteral("/a/x.txt"), "x", mine));
        QVERIFY(m_Tree->file(QStringLiteral("/top.txt"), "t", mine));
    }

    void cleanup()
    {
        CKernel::sUserManager()->clearForTesting();
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    void commentOnAVersion()
    {
        const CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")));
        const CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        const QDateTime when(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
        QVERIFY(ops.createAndSendComment(file, version, CDBLog(), when, QStringLiteral("Looks good"),
            {QStringLiteral("bob@example.org")}));
        QVERIFY(ops.m_EventsSent);
        QCOMPARE(rows("tbl_comment"), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("Type = 27")), 1);
        QCOMPARE(rows("tbl_eventout"), 1);
        // Subject and body are matched inside the query, so a count of 1 proves both texts
        // exactly. The tabs and line breaks are real characters by the time SQLite sees them,
        // since C++ resolves the escapes.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_notificationmessage"),
                     QStringLiteral("Subject = 'Kavrimond notification for file x.txt in Space Docs' AND "
                                    "MessageText = 'Space:\tDocs\nFile:\t/a/x.txt\n\nLooks good'")),
            1);
    }

    void mailTexts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("onSpace");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::newRow("file in a folder") << "/a/x.txt" << false << "Kavrimond notification for file x.txt in Space Docs"
                                          << "Space:\tDocs\nFile:\t/a/x.txt\n\nHello";
        // A file in the root is named without its leading slash: /top.txt becomes top.txt in the
        // body, while /a/x.txt keeps its full path.
        QTest::newRow("file in the Space root") << "/top.txt" << false
                                                << "Kavrimond notification for file top.txt in Space Docs"
                                                << "Space:\tDocs\nFile:\ttop.txt\n\nHello";
        // The path is empty because this row never looks up a file. Both the file part of the
        // subject and the File line of the body are dropped.
        QTest::newRow("the Space") << "" << true << "Kavrimond notification in Space Docs" << "Space:\tDocs\n\nHello";
    }

    void mailTexts()
    {
        QFETCH(QString, path);
        QFETCH(bool, onSpace);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        CDBFile file;
        CDBVersion version;
        // For a comment on the Space, the file stays default-constructed and the version carries
        // nothing but the Space ID. The file rows replace both objects.
        version.setSpaceID(m_Space->getSpaceID());
        if (!onSpace) {
            file = CDBFile::getEntryByID(m_Tree->fileID(path));
            version = CDBVersion::getEntryByID(m_Tree->versionID(path));
        }
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The 9 is a comment ID chosen by the test. No such comment is stored here; the number
        // only has to arrive in the CommentID column.
        QVERIFY(ops.sendCommentAsEmail(file, version, 9, QStringLiteral("Hello"), {QStringLiteral("a@b.c")}));
        CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT * FROM tbl_notificationmessage"));
        QVERIFY(query.execute() && query.next());
        QCOMPARE(query.value(QStringLiteral("Subject")).toString(), subject);
        QCOMPARE(query.value(QStringLiteral("MessageText")).toString(), body);
        QCOMPARE(query.value(QStringLiteral("CommentID")).toUInt(), 9u);
        QCOMPARE(query.value(QStringLiteral("NotificationType")).toUInt(), 1u);
    }

    void commentOnTheSpaceHasNoVersion()
    {
        CDBVersion none;
        // A version with a Space ID and no global ID is how a comment on the Space itself is
        // expressed, which is why the event must lack the version attribute.
        none.setSpaceID(m_Space->getSpaceID());
        CFSDBOperations ops(m_Space.data(), nullptr);
        CEvent event = ops.makeCreateCommentEvent(none, ops.getEventGroupGlobalID(),
            QDateTime::currentDateTimeUtc(), QStringLiteral("hi"), {});
        QCOMPARE(int(event.getEventType()), int(CEventType::ET_SetCommentData));
        QVERIFY(!event.contains(CEventAttributeBase::AK_VersionGlobalID));
        QCOMPARE(event.value(CEventAttributeBase::AK_Comment).toString(), QStringLiteral("hi"));
        QCOMPARE(event.value(CEventAttributeBase::AK_CommenterID).toByteArray(), m_DeviceGlobalID);
        QVERIFY(event.value(CEventAttributeBase::AK_Commented).toBool());
        // The caller passes no ID for the comment, so the builder has to supply one; its length
        // must be 32 bytes.
        QCOMPARE(event.value(CEventAttributeBase::AK_CommentGlobalID).toByteArray().size(), 32);

        // Capturing starts after the successful call, so the list holds just the two refusals, in
        // call order: first the invalid time, then the empty group.
        CLogCapture capture;
        QVERIFY(!ops.makeCreateCommentEvent(none, ops.getEventGroupGlobalID(), QDateTime(), "x", {}).isValid());
        QVERIFY(!ops.makeCreateCommentEvent(none, QByteArray(), QDateTime::currentDateTimeUtc(), "x", {}).isValid());
        QCOMPARE(capture.assertConditions(), (QStringList{"createTime.isValid()", "!eventGroupGlobalID.isEmpty()"}));
    }

    void receiversAreRequired()
    {
        const CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")));
        const CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        // Without receivers the comment is stored and announced, not mailed.
        QVERIFY(ops.createAndSendComment(file, version, CDBLog(), QDateTime::currentDateTimeUtc(), "c", {}));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_notificationmessage")), 0);
        CLogCapture capture;
        // An empty receiver list is acceptable to createAndSendComment, which then leaves out the
        // mail, but it breaks a precondition of the mail step itself. Callers must therefore test
        // the list first.
        QVERIFY(!ops.sendCommentAsEmail(file, version, 3, QStringLiteral("c"), {}));
        QCOMPARE(capture.assertConditions(), QStringList{"!users.isEmpty()"});
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_notificationmessage")), 0);
    }

    void unknownDeviceStopsBeforeAnyWrite()
    {
        // Clears the local user and device of the Space, so there is no device left to name as the
        // commenter.
        QVERIFY(m_Space->setSpaceLocalUserInDB(0, 0));
        const CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")));
        const CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        QVERIFY(!ops.createAndSendComment(file, version, CDBLog(), QDateTime::currentDateTimeUtc(), "c", {"a@b.c"}));
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
        QCOMPARE(rows("tbl_comment"), 0);
        QCOMPARE(rows("tbl_eventout"), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void failingMailRollsEverythingBack()
    {
        const CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")));
        const CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFsdbCommentsFailingMail failing;
        CSendMessage *previous = CSendMessage::setInstanceForTesting(&failing);
        CFSDBOperations ops(m_Space.data(), nullptr);
        const bool sent = ops.createAndSendComment(file, version, CDBLog(), QDateTime::currentDateTimeUtc(), "c",
            {QStringLiteral("a@b.c")});
        // Restored before any check, because a failing QVERIFY returns from the function and would
        // leave the global instance pointing at a destroyed stack object.
        CSendMessage::setInstanceForTesting(previous);
        QVERIFY(!sent);
        // One call shows that the operation got as far as the mail, so the missing rows below
        // belong to a mail failure.
        QCOMPARE(failing.calls, 1);
        QCOMPARE(ops.m_Status, CFSDBOperations::Error);
        QCOMPARE(rows("tbl_comment"), 0);
        QCOMPARE(rows("tbl_eventout"), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void commentAndVersionShareTheGroup()
    {
        CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")));
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/a/x.txt")));
        CFSDBOperations ops(m_Space.data(), nullptr);
        // The non-empty comment text adds a second event to the commit. The first argument, false,
        // selects ET_NewFileVersion for the first one.
        QVERIFY(ops.sendCreateFileVersionEvent(false, file, version, CDBVersion(), CDBLog(), QStringLiteral("note"), {}));
        // Ordering by ID gives the order of insertion, which matters here: the version has to be
        // announced before the comment that refers to it.
        CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventout ORDER BY ID"));
        QVERIFY(query.execute());
        QList<CEvent> events;
        while (query.next()) {
            CEvent event;
            QVERIFY(event.loadEvent(query.value(0).toByteArray()));
            events << event;
        }
        QCOMPARE(events.size(), 2);
        QCOMPARE(int(events.at(0).getEventType()), int(CEventType::ET_NewFileVersion));
        QCOMPARE(int(events.at(1).getEventType()), int(CEventType::ET_SetCommentData));
        // Checked before the comparisons, since three empty group IDs would compare equal and
        // prove nothing.
        QVERIFY(!ops.m_EventGroupGlobalID.isEmpty());
        QCOMPARE(events.at(0).m_Header.getEventGroupGlobalID(), ops.m_EventGroupGlobalID);
        QCOMPARE(events.at(1).m_Header.getEventGroupGlobalID(), ops.m_EventGroupGlobalID);
        QVERIFY(events.at(0).m_Header.getLogID() != 0);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a source file
// and not in a header.
KM_TEST_MAIN(TestFsdbComments)
#include "tst_fsdbcomments.moc"
