/*
 * Checks the yes/no rules that decide which actions a Space, a file or a list of file versions
 * permits. A test function builds a Space through the shared fixture, pushes its in-memory phase,
 * status, errors or rights into the state under test, and asks a validator or CIsAllowed for an
 * answer. Expected answers mostly come from data tables, where a row names a state and the helpers
 * turn that name into settings, database rows or direct writes to the Space's data. Settings and
 * the network state are process-wide, so init() puts them back to a permissive baseline before
 * each row, while Spaces and files pile up in one database for the whole run.
 */
#include <memory>

#include <QSharedPointer>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/FileActionValidator.h"
#include "core/IsAllowed.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SpaceActionValidator.h"
#include "core/VersionActionValidator.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using Rights = QFlags<CRightMap::ERightFlag>;

// The rules of one Space as one row of flags, for table comparisons.
struct ActionRules
{
    // The fields stand in the order of the ten digits that rulesFrom() reads. A field added here
    // also has to be handled in rulesFrom(), rulesOf(), operator== and QTest::toString(): one that
    // is never assigned stays false on both sides and compares equal whatever the rule answers.
    bool fileRename = false;
    bool createFolder = false;
    bool editFile = false;
    bool fileDeleteOrRecoverFromTrash = false;
    bool purgeUnpurge = false;
    bool fileDeleteFinally = false;
    bool fileFileAddComment = false;
    bool publish = false;
    bool setInbox = false;
    bool downloadBlob = false;

    // QCOMPARE needs this operator to compare two rows as a whole. A difference in a field left
    // out of the expression would pass unnoticed.
    bool operator==(const ActionRules &o) const
    {
        return fileRename == o.fileRename && createFolder == o.createFolder
            && editFile == o.editFile && fileDeleteOrRecoverFromTrash == o.fileDeleteOrRecoverFromTrash
            && purgeUnpurge == o.purgeUnpurge && fileDeleteFinally == o.fileDeleteFinally
            && fileFileAddComment == o.fileFileAddComment && publish == o.publish
            && setInbox == o.setInbox && downloadBlob == o.downloadBlob;
    }
};

// "rename createFolder edit deleteOrRecover purge deleteFinally comment
// publish setInbox download" as ten 0/1 digits.
ActionRules rulesFrom(const char *digits)
{
    const QByteArray d(digits);
    // The string must hold exactly ten characters, because the digits are read by fixed position
    // and Q_ASSERT checks the length only in builds where assertions are active. For example
    // "1001110001" permits rename, deleteOrRecover, purge, deleteFinally and download, and forbids
    // the other five.
    Q_ASSERT(d.size() == 10);
    ActionRules r;
    // Only the character '1' permits an action. Any other character counts as a refusal, so a
    // typing error in a table row shows up as a false expectation, not as a parse error.
    r.fileRename = d[0] == '1';
    r.createFolder = d[1] == '1';
    r.editFile = d[2] == '1';
    r.fileDeleteOrRecoverFromTrash = d[3] == '1';
    r.purgeUnpurge = d[4] == '1';
    r.fileDeleteFinally = d[5] == '1';
    r.fileFileAddComment = d[6] == '1';
    r.publish = d[7] == '1';
    r.setInbox = d[8] == '1';
    r.downloadBlob = d[9] == '1';
    return r;
}

// Collects the actual answers in the same shape that rulesFrom() gives the expected ones. Only the
// final deletion also depends on a file; the other nine rules look at the Space validator alone.
ActionRules rulesOf(const CSpaceActionValidator &space, const CFileActionValidator &file)
{
    ActionRules r;
    r.fileRename = CIsAllowed::fileRename(space);
    r.createFolder = CIsAllowed::createFolder(space);
    r.editFile = CIsAllowed::editFile(space);
    r.fileDeleteOrRecoverFromTrash = CIsAllowed::fileDeleteOrRecoverFromTrash(space);
    r.purgeUnpurge = CIsAllowed::purgeUnpurge(space);
    r.fileDeleteFinally = CIsAllowed::fileDeleteFinally(space, file);
    r.fileFileAddComment = CIsAllowed::fileFileAddComment(space);
    r.publish = CIsAllowed::publish(space);
    // No reason text is asked for here, so the null pointer is passed on purpose. The texts have
    // their own test in setInboxReasons().
    r.setInbox = CIsAllowed::setInbox(space, nullptr);
    r.downloadBlob = CIsAllowed::downloadBlob(space);
    return r;
}

// How the local user belongs to a test Space.
struct Setup
{
    // Stored rights of the local member.
    quint32 localRights = 0x7FF;
    // The local member owns the Space; otherwise another member does.
    bool owner = true;
    // These two flags are handed to the fixture as options of the local member. They are
    // independent of localRights, so a test that wants matching stored rights has to set those as
    // well.
    bool inbox = false;
    bool master = false;
    QString url;
};

} // namespace

namespace QTest {
// QCOMPARE calls this to print both rows when they differ. Without the specialisation a failure
// would not say which of the ten rules deviates. It has to be declared before the first QCOMPARE
// of two ActionRules, since a template may not be specialised after it has been instantiated.
template<>
char *toString(const ActionRules &r)
{
    // Adding a bool to '0' gives the character '0' or '1', and the cast to char keeps the sum from
    // being treated as an int.
    const QByteArray text = QByteArray("rename ") + char('0' + r.fileRename) + " createFolder "
        + char('0' + r.createFolder) + " edit " + char('0' + r.editFile) + " deleteOrRecover "
        + char('0' + r.fileDeleteOrRecoverFromTrash) + " purge " + char('0' + r.purgeUnpurge)
        + " deleteFinally " + char('0' + r.fileDeleteFinally) + " comment "
        + char('0' + r.fileFileAddComment) + " publish " + char('0' + r.publish) + " setInbox "
        + char('0' + r.setInbox) + " download " + char('0' + r.downloadBlob);
    // QtTest releases the returned text with delete[], so it must be a heap copy made by qstrdup()
    // and not a pointer into the local byte array.
    return qstrdup(text.constData());
}
} // namespace QTest

// QtTest runs the private slots in the order of their declaration and pairs a function with the
// one of the same name plus "_data". The helpers above the slots section are ordinary private
// methods, so they are not run as tests.
class TestActionValidators : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase() and destroyed in cleanupTestCase(). What a test adds stays there
    // for the tests after it, which is why names have to be unique.
    std::unique_ptr<CSpaceFixture> m_F;
    // Grows for the whole run and is not reset between rows. Space names, file names and global
    // IDs take a new number from it, while member names reuse the current one to match the Space
    // they were just added to.
    int m_Serial = 0;


    // A fresh Space whose local user is a member with the rights asked for,
    // transfers on and a healthy server.
    QSharedPointer<CSpace> addSpace(const Setup &setup = Setup())
    {
        // The order of the steps matters. Options such as the URL and the roles must be set before
        // the Space exists, another owner is added next, and transfers and server status come last
        // so that nothing done in between can leave the Space in a different starting state.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Space%1").arg(++m_Serial);
        if (!setup.url.isEmpty())
            options.url = setup.url;
        options.localRights = setup.localRights;
        options.localInboxUser = setup.inbox;
        options.localMasterUser = setup.master;
        QSharedPointer<CSpace> space = m_F->addSpace(options);
        // A null pointer tells the caller that the set-up failed. Most tests check it with QVERIFY
        // before they use the Space.
        if (!space)
            return space;
        if (!setup.owner) {
            // The Space needs another owner, so a second member is added and ownership is handed
            // over. This is what makes localRights count as stored: an owner is treated as holding
            // 0x7FF regardless of them. A failure of either step is reported as a null pointer,
            // because a Space still owned by the local user would give misleading answers.
            const quint32 boss = addMember(space, QStringLiteral("boss%1").arg(m_Serial), 0x541);
            if (!boss || !space->setSpaceOwnerInDB(boss, false))
                return QSharedPointer<CSpace>();
        }
        space->setTransferEnabled(true);
        // Entry 1 holds the host server status that the validator answers from, as
        // hostServerStatus() shows. An empty flag set means a healthy server.
        CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>();
        return space;
    }

    // Short form for tests that only vary rights and ownership. localRights has no default value,
    // so a call without arguments still picks the overload that takes a Setup.
    QSharedPointer<CSpace> addSpace(quint32 localRights, bool owner = true)
    {
        Setup setup;
        setup.localRights = localRights;
        setup.owner = owner;
        return addSpace(setup);
    }

    // Another member; the Space keeps transfers on and its status.
    quint32 addMember(const QSharedPointer<CSpace> &space, const QString &name, quint32 rights)
    {
        // Both values are read before the member is added and written back afterwards, so adding a
        // member does not alter the state a test has prepared. The returned user ID is checked
        // against 0 by the callers, which take 0 as a failure.
        const bool transfers = space->getTransferEnabled(false);
        const int status = int(space->getSpaceStatus(CSpace::SST_HostServer));
        CSpaceFixture::MemberOptions member;
        member.userName = name;
        member.rights = rights;
        const quint32 userID = m_F->addMember(space->getSpaceID(), member).userID;
        space->setTransferEnabled(transfers);
        CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>(int(status));
        return userID;
    }

    quint32 localUser(const QSharedPointer<CSpace> &space) const
    {
        return m_F->localMember(space->getSpaceID()).userID;
    }

    // A file record's columns: a global ID, and who trashed it when.
    QVariantMap fileColumns(int flags)
    {
        // A call uses up one serial number. Callers that write ++m_Serial in the same argument
        // list get a second number for the file name; which of the two is taken first is
        // unspecified in C++, so no test may rely on the name and the global ID carrying
        // particular numbers.
        QVariantMap columns {{QStringLiteral("Flags"), flags},
            {QStringLiteral("GlobalID"), QStringLiteral("file-%1").arg(++m_Serial)}};
        // Bit 2 marks a file in the trash, and only such a file gets a trasher and a time. Flags
        // of 4 | 2 = 6 add both columns, while 4 | 32 = 36 does not contain the bit and adds
        // neither.
        if (flags & 2) {
            columns.insert(QStringLiteral("TrasherID"), 1);
            columns.insert(QStringLiteral("TrashTime"), 2000.0);
        }
        return columns;
    }

    // A trashed file of the Space.
    quint32 addTrashedFile(const QSharedPointer<CSpace> &space)
    {
        return m_F->db().addFile(space->getSpaceID(), QStringLiteral("/"),
            QStringLiteral("old%1.txt").arg(++m_Serial), fileColumns(4 | 2));
    }

    // Numbers only: an UPDATE of the rows whose key column has that value.
    static bool setColumns(const QString &table, const QString &key, quint32 value, const QString &assignments)
    {
        // The first arg() call fills %1 to %3 in one go, so text inside one argument is not taken
        // for a marker of another. The second call then fills the remaining %4. Assignments must
        // therefore arrive with their own markers already replaced. With table tbl_file, key ID,
        // value 7 and "CurrentVersionID = 9" the statement reads UPDATE tbl_file SET
        // CurrentVersionID = 9 WHERE ID = 7.
        return CDBTestDatabase::exec(
            QStringLiteral("UPDATE %1 SET %2 WHERE %3 = %4").arg(table, assignments, key).arg(value));
    }

    // QVERIFY leaves only the function it stands in. If storing fails, this helper returns and the
    // failure is recorded, but the calling test goes on to its next line.
    static void setSetting(CSetting::ID id, const QString &value)
    {
        QVERIFY(CKernel::sSettings()->setSetting(id, value));
    }

    // The login data and the own address-book entry both read "inbox-user".
    void setInboxUser(bool on)
    {
        // Turning it on stores the fixture's own user name, which replaces an inbox user that a
        // test has set before. The rules then see the local user as the inbox user.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_USER, on ? m_F->userName() : QString()));
    }

private slots:
    // Runs once before the first test. If a check fails here, QtTest skips the test functions, so
    // they can use the fixture, the item cache and the user manager without testing for null
    // again.
    void initTestCase()
    {
        m_F.reset(new CSpaceFixture);
        QVERIFY(m_F->isValid());
        QVERIFY(CGuiItemCache::instance());
        QVERIFY(CKernel::sUserManager());
    }

    // Destroys the fixture at a defined point at the end of the run instead of leaving it to the
    // destructor of the test object.
    void cleanupTestCase() { m_F.reset(); }

    // QtTest calls this before each test function and, for functions with a table, before each
    // row. Tests may rely on this baseline: synchronisation on, no inbox or Master-User, no inbox
    // URL, publishing on and all four kinds of server enabled. A test then switches off just the
    // one thing it is about.
    void init()
    {
        resetTaskGates();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        setInboxUser(false);
        setSetting(CSetting::INBOX_USER, QString());
        setSetting(CSetting::MASTER_USER, QString());
        setSetting(CSetting::INBOX_URL, QString());
        setSetting(CSetting::ENABLE_PUBLISH, QStringLiteral("true"));
        for (CSetting::ID id : {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS,
                 CSetting::ENABLE_WEBDAV, CSetting::ENABLE_IMPORT_SERVER})
            setSetting(id, QStringLiteral("true"));
    }

    // Runs after a row even when the row has failed, so an inbox user or a network state of SS_Off
    // set halfway through a test does not survive it.
    void cleanup()
    {
        setInboxUser(false);
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
    }

    // ---- Space predicates ------------------------------------------------------

    void phases_data()
    {
        // The answers are not mutually exclusive. Phases 5 and 23 are active and therefore also
        // count as active or unpurging, whereas 24 and 26 satisfy only the wider question. Phase 2
        // is the counter-example for which all five predicates are false.
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("serverGone");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("activeOrUnpurging");
        QTest::addColumn<bool>("pitRecovered");

        QTest::newRow("active") << 5 << false << false << true << true << false;
        QTest::newRow("archived") << 16 << true << false << false << false << false;
        QTest::newRow("server gone") << 22 << false << true << false << false << false;
        QTest::newRow("active import") << 23 << false << false << true << true << false;
        QTest::newRow("unpurging in fs") << 24 << false << false << false << true << false;
        QTest::newRow("unpurging from backup") << 26 << false << false << false << true << false;
        QTest::newRow("pit recovered") << 300 << false << false << false << false << true;
        QTest::newRow("joining") << 2 << false << false << false << false << false;
    }

    void phases()
    {
        QFETCH(int, phase);
        QFETCH(bool, archived);
        QFETCH(bool, serverGone);
        QFETCH(bool, active);
        QFETCH(bool, activeOrUnpurging);
        QFETCH(bool, pitRecovered);

        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        // The phase is changed in memory only, and the validator below is built from the Space ID.
        // The comparisons can succeed only if its lookup leads to this same object.
        CSpaceTestAccess::data(*space).m_Phase = CSpace::Phase(phase);
        const CSpaceActionValidator v(space->getSpaceID());
        QVERIFY(v.hasSpace());
        QCOMPARE(v.spacePhaseArchived(), archived);
        QCOMPARE(v.spacePhaseServerGone(), serverGone);
        QCOMPARE(v.spacePhaseActive(), active);
        QCOMPARE(v.spacePhaseActiveOrUnpurging(), activeOrUnpurging);
        QCOMPARE(v.spacePhasePitRecovered(), pitRecovered);
    }

    void hostServerStatus_data()
    {
        // OK demands that no bit is set at all. Full is satisfied by 0x008 or 0x010, and deleted
        // by 0x004 or 0x400, no matter which other bits accompany them.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("okOrFull");
        QTest::addColumn<bool>("deleted");

        QTest::newRow("0") << 0 << true << true << false;
        QTest::newRow("deleted on server") << 0x004 << false << false << true;
        QTest::newRow("physical disk full") << 0x008 << false << true << false;
        QTest::newRow("disk full") << 0x010 << false << true << false;
        QTest::newRow("host missing") << 0x400 << false << false << true;
        // The combined rows show that the answers are independent. 0x014 is 0x004 plus 0x010, so
        // the Space counts as deleted and as full at once, and 0x030 still counts as full although
        // 0x020 alone does not.
        QTest::newRow("deleted and full") << 0x014 << false << true << true;
        QTest::newRow("host missing and physically full") << 0x408 << false << true << true;
        QTest::newRow("traffic limit") << 0x020 << false << false << false;
        QTest::newRow("traffic limit and full") << 0x030 << false << true << false;
    }

    void hostServerStatus()
    {
        QFETCH(int, status);
        QFETCH(bool, ok);
        QFETCH(bool, okOrFull);
        QFETCH(bool, deleted);

        QSharedPointer<CSpace> space = addSpace();
        CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>(int(status));
        const CSpaceActionValidator v(space);
        QCOMPARE(v.hostServerStatusOK(), ok);
        QCOMPARE(v.hostServerStatusOkOrFull(), okOrFull);
        QCOMPARE(v.hostServerStatusDeleted(), deleted);
    }

    void errors_data()
    {
        // No error and online are expected only when no bit is set; even 0x1, which is not one of
        // the offline bits, makes online false. The combined question is true with no error or
        // with any of 0x20, 0x400 and 0x800.
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("noError");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("noErrorOrOffline");
        QTest::addColumn<bool>("rootMissing");

        QTest::newRow("none") << 0 << true << true << true << false;
        QTest::newRow("root missing") << 0x1 << false << false << false << true;
        QTest::newRow("poll offline") << 0x20 << false << false << true << false;
        QTest::newRow("upload offline") << 0x400 << false << false << true << false;
        QTest::newRow("statistics offline") << 0x800 << false << false << true << false;
        // 0x21 is 0x20 plus 0x1. An offline bit is enough for the combined answer even though
        // another error is present, and the missing root is still reported beside it.
        QTest::newRow("offline, root missing") << 0x21 << false << false << true << true;
        QTest::newRow("key unreadable") << 0x8 << false << false << false << false;
    }

    void errors()
    {
        QFETCH(int, errors);
        QFETCH(bool, noError);
        QFETCH(bool, online);
        QFETCH(bool, noErrorOrOffline);
        QFETCH(bool, rootMissing);

        QSharedPointer<CSpace> space = addSpace();
        // Splits the mask into single errors, because setSpaceError() is given one error at a
        // time. 0x21 leads to two calls, with 0x1 and 0x20, and both errors must remain set. The
        // loop ends at 0x800, so a table row with a higher bit would need a higher limit.
        for (int bit = 1; bit <= 0x800; bit <<= 1) {
            if (errors & bit)
                space->setSpaceError(CSpace::Error(bit), false);
        }
        const CSpaceActionValidator v(space);
        QCOMPARE(v.spaceErrorNoError(), noError);
        QCOMPARE(v.spaceErrorOnline(), online);
        QCOMPARE(v.spaceNoErrorOrOffline(), noErrorOrOffline);
        QCOMPARE(v.spaceErrorRootMissing(), rootMissing);
    }

    void rights_data()
    {
        // Column seeOthers covers both ways of asking about another member, by user ID and by
        // device. A member sees itself in each role, which rights() checks without a column.
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("fileChange");
        QTest::addColumn<bool>("invite");
        QTest::addColumn<bool>("seeOthers");
        QTest::addColumn<bool>("deleteFinally");
        QTest::addColumn<bool>("spaceDeleteFinally");
        QTest::addColumn<bool>("publish");

        // Inbox members read and write only (0x541).
        QTest::newRow("inbox member") << "inbox" << true << false << true << false << false << true;
        QTest::newRow("Master-User") << "master" << true << true << true << true << true << true;
        // The owner administers (0x7FF) whatever is stored.
        QTest::newRow("owner") << "owner" << true << true << true << true << true << true;
        // Stored 0x0A6: invite, remove, delete the Space and files finally.
        QTest::newRow("plain member") << "plain" << false << true << false << true << true << false;
    }

    void rights()
    {
        QFETCH(QString, role);
        QFETCH(bool, fileChange);
        QFETCH(bool, invite);
        QFETCH(bool, seeOthers);
        QFETCH(bool, deleteFinally);
        QFETCH(bool, spaceDeleteFinally);
        QFETCH(bool, publish);

        Setup setup;
        // The low value is the starting point for every role, and the owner keeps it. That the
        // owner is nevertheless expected to have all the rights in the table proves that ownership
        // overrides what is stored. The two other roles that need a different value replace it
        // below.
        setup.localRights = 0x541;
        setup.owner = role == QLatin1String("owner");
        setup.inbox = role == QLatin1String("inbox");
        setup.master = role == QLatin1String("master");
        if (setup.master)
            setup.localRights = 0xFFF;
        if (role == QLatin1String("plain"))
            setup.localRights = 0x0A6;
        QSharedPointer<CSpace> space = addSpace(setup);
        QVERIFY(space);
        // A member who is neither the local user nor the owner, so that the visibility check is
        // about somebody else.
        const quint32 other = addMember(space, QStringLiteral("olga%1").arg(m_Serial), 0x541);
        QVERIFY(other);

        const CSpaceActionValidator v(space);
        QCOMPARE(v.rightFileChange(), fileChange);
        QCOMPARE(v.rightMemberInvite(), invite);
        QVERIFY(v.rightMemberVisible(localUser(space)));
        QCOMPARE(v.rightMemberVisible(other), seeOthers);
        QVERIFY(v.rightMemberVisibleByDevice(space->getLocalDeviceID()));
        // An ID 1000 above the local one is a device other than the local device, so the answer
        // depends on the right to see other members.
        QCOMPARE(v.rightMemberVisibleByDevice(space->getLocalDeviceID() + 1000), seeOthers);
        QCOMPARE(v.rightFileDeleteFinally(), deleteFinally);
        QCOMPARE(v.rightSpaceDeleteFinally(), spaceDeleteFinally);
        QCOMPARE(v.rightFilePublishVersion(), publish);
        QCOMPARE(v.thisSpaceInviteMembersAllowed(), invite);

        // The data-retention delete guard forbids deleting the Space finally.
        QVERIFY(space->setSpaceFlags(space->getSpaceFlags() | CSpace::SF_DataRetentionDeleteGuard));
        QVERIFY(!v.rightSpaceDeleteFinally());
    }

    void memberRemove_data()
    {
        // Removal needs right 0x004: 0x404 contains it, and 0x4FB is 0x4FF without it. An owner
        // can be removed unless stored with 0xFFF, and neither the local user nor a Master-User
        // member can be removed even by a local user with 0x7FF.
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<bool>("localIsOwner");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("myself with every right") << 0x7FFu << true << "self" << false;
        QTest::newRow("plain member, right 0x004") << 0x404u << false << "plain" << true;
        QTest::newRow("plain member, no right 0x004") << 0x4FBu << false << "plain" << false;
        QTest::newRow("owner stored as Master-User") << 0x404u << false << "owner-master" << false;
        QTest::newRow("owner stored otherwise") << 0x404u << false << "owner" << true;
        QTest::newRow("Master-User member") << 0x7FFu << true << "master" << false;
        QTest::newRow("unknown member") << 0x7FFu << true << "unknown" << false;
    }

    void memberRemove()
    {
        QFETCH(quint32, localRights);
        QFETCH(bool, localIsOwner);
        QFETCH(QString, target);
        QFETCH(bool, allowed);

        QSharedPointer<CSpace> space = addSpace(localRights, localIsOwner);
        QVERIFY(space);
        // The target's name selects its role by both ends. "owner-master" and "master" end in
        // "master" and are stored with 0xFFF, the others with 0x541; names that begin with "owner"
        // receive the ownership further down. The number 987654 must not belong to an existing
        // user.
        quint32 userID = 0;
        if (target == QLatin1String("self"))
            userID = localUser(space);
        else if (target == QLatin1String("unknown"))
            userID = 987654;
        else
            userID = addMember(space, QStringLiteral("%1%2").arg(target).arg(m_Serial),
                target.endsWith(QLatin1String("master")) ? 0xFFF : 0x541);
        QVERIFY(userID);
        if (target.startsWith(QLatin1String("owner")))
            QVERIFY(space->setSpaceOwnerInDB(userID, false));

        // The capture begins after the set-up, directly before the validator is used, so that the
        // message about an unknown user can be attributed to the call below.
        CLogCapture log;
        const CSpaceActionValidator v(space);
        QCOMPARE(v.rightMemberRemove(userID), allowed);
        QCOMPARE(log.contains(QStringLiteral("user not found")), target == QLatin1String("unknown"));

        // Outside the active phases nobody is removed.
        CSpaceTestAccess::data(*space).m_Phase = CSpace::P_ARCHIVED;
        QVERIFY(!v.rightMemberRemove(userID));
    }

    void memberChangeRights_data()
    {
        // Two things are tested: whether a member's rights may be changed at all, and whether the
        // new set stays within the local user's own. 0x4E3 contains 0x020, which 0x4CB lacks, so
        // that change is refused. 0xFFF is refused in the same way because 0x7FF lacks 0x800.
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("newRights"); // -1: none given
        QTest::addColumn<bool>("allowed");

        QTest::newRow("plain, no new rights") << 0x7FFu << "plain" << -1 << true;
        QTest::newRow("plain, within own rights") << 0x7FFu << "plain" << 0x543 << true;
        QTest::newRow("plain, to Master-User") << 0x7FFu << "plain" << 0xFFF << false;
        QTest::newRow("plain, a bit the local user lacks") << 0x4CBu << "plain" << 0x4E3 << false;
        // 0x4C3 lies within 0x4CB and is accepted, although the member currently holds 0x541 and
        // thus the bit 0x100 that the local user lacks. Only the new rights are measured against
        // the local user's, not those being replaced.
        QTest::newRow("plain, within a smaller set") << 0x4CBu << "plain" << 0x4C3 << true;
        // 0x4C7 lacks 0x008, the right to change rights. No new set is given, so the refusal
        // cannot come from comparing sets.
        QTest::newRow("local user lacks 0x008") << 0x4C7u << "plain" << -1 << false;
        QTest::newRow("myself") << 0x7FFu << "self" << -1 << false;
        QTest::newRow("Master-User member") << 0x7FFu << "master" << -1 << false;
        QTest::newRow("inbox member") << 0x7FFu << "inbox" << -1 << false;
        QTest::newRow("unknown member") << 0x7FFu << "unknown" << -1 << false;
    }

    void memberChangeRights()
    {
        QFETCH(quint32, localRights);
        QFETCH(QString, target);
        QFETCH(int, newRights);
        QFETCH(bool, allowed);

        // Someone else owns the Space, so the local rights count as stored.
        QSharedPointer<CSpace> space = addSpace(localRights, false);
        QVERIFY(space);
        quint32 userID = 0;
        if (target == QLatin1String("self")) {
            userID = localUser(space);
        } else if (target == QLatin1String("unknown")) {
            userID = 987654;
        } else if (target == QLatin1String("inbox")) {
            // The member is stored with 0x541 just like the plain one. What makes it the inbox
            // member is that its name matches the INBOX_USER setting, so the name must be the same
            // in both places.
            const QString name = QStringLiteral("inbox%1").arg(m_Serial);
            setSetting(CSetting::INBOX_USER, name);
            userID = addMember(space, name, 0x541);
        } else {
            userID = addMember(space, QStringLiteral("%1%2").arg(target).arg(m_Serial),
                target == QLatin1String("master") ? 0xFFF : 0x541);
        }
        QVERIFY(userID);

        // An empty optional asks whether the rights may be changed in general. The table uses -1
        // for it because 0 would be a valid set of rights.
        COptional<Rights> rights;
        if (newRights >= 0)
            rights.reset(Rights(newRights));
        CLogCapture log;
        const CSpaceActionValidator v(space);
        QCOMPARE(v.rightMemberChangeRights(userID, rights), allowed);
        QCOMPARE(log.contains(QStringLiteral("user not found")), target == QLatin1String("unknown"));
    }

    // What an invitation may grant: the inviter's own rights at most, the
    // owner counting as administrator, and never Master-User.
    void memberInviteWithRights_data()
    {
        // The requested set must be contained in the inviter's. 0x753 lacks 0x0AC of 0x7FF, and
        // 0x543 lacks 0x210 of 0x753, so both are refused. 0xFFF is refused even to an inviter who
        // holds 0xFFF, which separates the Master-User ban from the comparison of sets.
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<int>("rights");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("readWrite by an administrator") << 0x7FFu << false << 0x541 << true;
        QTest::newRow("administrator by an administrator") << 0x7FFu << false << 0x7FF << true;
        QTest::newRow("administrator by a superuser") << 0x753u << false << 0x7FF << false;
        QTest::newRow("superuser by readWrite") << 0x543u << false << 0x753 << false;
        QTest::newRow("Master-User by an administrator") << 0x7FFu << false << 0xFFF << false;
        QTest::newRow("Master-User by a Master-User") << 0xFFFu << false << 0xFFF << false;
        // The stored 0x001 would not cover 0x7FF. The invitation passes because the owner is
        // measured as 0x7FF.
        QTest::newRow("administrator by the owner with read") << 0x001u << true << 0x7FF << true;
    }

    void memberInviteWithRights()
    {
        QFETCH(quint32, localRights);
        QFETCH(bool, owner);
        QFETCH(int, rights);
        QFETCH(bool, allowed);
        QSharedPointer<CSpace> space = addSpace(localRights, owner);
        QVERIFY(space);
        QCOMPARE(CSpaceActionValidator(space).rightMemberInviteWithRights(Rights(rights)), allowed);
        // Without a Space there is no inviter to compare with, so even the small set 0x001 is
        // refused.
        QVERIFY(!CSpaceActionValidator(987654u).rightMemberInviteWithRights(Rights(0x001)));
    }

    // ---- Rules -----------------------------------------------------------------

    void rules_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");

        // rename createFolder edit deleteOrRecover purge deleteFinally comment
        // publish setInbox download
        QTest::newRow("healthy") << "healthy" << "1111111111";
        // The last digit is 1 in each row of this table: none of these states blocks a download,
        // not even a missing Space. What does block it is being the inbox user, which
        // noSpaceAnswersFalse() covers.
        QTest::newRow("space ID 0") << "id0" << "0000000001";
        QTest::newRow("unknown space") << "unknown" << "0000000001";
        QTest::newRow("unpurging in fs") << "phase24" << "0001110001";
        // A full server still permits rename, deleteOrRecover, purge and deleteFinally, but not
        // creating a folder, editing or commenting. Compare the offline row, where those three
        // remain possible and deleteFinally is refused.
        QTest::newRow("out of disk space") << "full" << "1001110001";
        QTest::newRow("offline") << "offline" << "1111101001";
        QTest::newRow("root missing") << "rootMissing" << "0000001001";
        QTest::newRow("archived") << "archived" << "0000000001";
        QTest::newRow("transfers off") << "transfersOff" << "0000000001";
        QTest::newRow("synchronisation off") << "syncOff" << "0000000001";
        QTest::newRow("WebDAV server") << "webdav" << "1111111011";
        QTest::newRow("publishing off") << "publishOff" << "1111111011";
        // Without the right to change files, even recovering from the trash is refused, while
        // purging and final deletion rest on other rights and remain permitted.
        QTest::newRow("no right to change files") << "noFileChange" << "0000110001";
    }

    void rules()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);

        // setInbox is refused when no inbox user or URL is configured, so both are set here;
        // otherwise the ninth digit could not be 1 in the healthy row. The name is not the local
        // user's, which is why importing into the inbox is expected to be refused in each row.
        setSetting(CSetting::INBOX_USER, QStringLiteral("inbox-keeper"));
        setSetting(CSetting::INBOX_URL, QStringLiteral("https://127.0.0.1/inbox"));
        Setup spaceSetup;
        // The server type follows from the URL, so it has to be known before the Space is created.
        // The serial number in the user part keeps the URL different from that of an earlier
        // Space.
        if (setup == QLatin1String("webdav"))
            spaceSetup.url = QStringLiteral("dav://%1@127.0.0.1:8080/space").arg(700000 + m_Serial);
        if (setup == QLatin1String("noFileChange")) {
            // 0x0A0 lacks the right to change files. The local user must not be the owner here,
            // because an owner's stored rights are ignored.
            spaceSetup.localRights = 0x0A0;
            spaceSetup.owner = false;
        }
        QSharedPointer<CSpace> space = addSpace(spaceSetup);
        QVERIFY(space);
        // The file is in the trash in each row, which is verified below, so the digit for final
        // deletion varies with the Space alone.
        const quint32 fileID = addTrashedFile(space);
        QVERIFY(fileID);

        // The state is applied after addSpace(), which would otherwise replace it with transfers
        // on and a clean status. The first two cases leave the Space alone and change only the ID
        // that is looked up. "healthy", "webdav" and "noFileChange" need nothing more and match no
        // branch; a misspelt name would do the same and run as healthy.
        quint32 spaceID = space->getSpaceID();
        if (setup == QLatin1String("id0"))
            spaceID = 0;
        else if (setup == QLatin1String("unknown"))
            spaceID = 987654;
        else if (setup == QLatin1String("phase24"))
            CSpaceTestAccess::data(*space).m_Phase = CSpace::P_UNPURGING_SPACE_IN_FS;
        else if (setup == QLatin1String("full"))
            CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>(int(0x010));
        else if (setup == QLatin1String("offline"))
            space->setSpaceError(CSpace::Error(0x20), false);
        else if (setup == QLatin1String("rootMissing"))
            space->setSpaceError(CSpace::Error(0x1), false);
        else if (setup == QLatin1String("archived"))
            CSpaceTestAccess::data(*space).m_Phase = CSpace::P_ARCHIVED;
        else if (setup == QLatin1String("transfersOff"))
            space->setTransferEnabled(false);
        else if (setup == QLatin1String("syncOff"))
            CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        else if (setup == QLatin1String("publishOff"))
            setSetting(CSetting::ENABLE_PUBLISH, QStringLiteral("false"));

        const CSpaceActionValidator v(spaceID);
        QCOMPARE(v.hasSpace(), spaceID == space->getSpaceID());
        const CFileActionValidator file(fileID);
        QVERIFY(file.fileInTrash());
        // The temporary byte array lives until the comparison has finished, and rulesFrom() copies
        // the text, so the pointer stays valid for as long as it is needed.
        QCOMPARE(rulesOf(v, file), rulesFrom(expected.toLatin1().constData()));
        QCOMPARE(CIsAllowed::importToInbox(v), false);
    }

    void noSpaceAnswersFalse()
    {
        // A validator for ID 0 can be built and questioned like any other. The answers have to be
        // false and not a crash, including the negative ones: no Space is neither active nor
        // archived nor deleted.
        const CSpaceActionValidator v(0u);
        QVERIFY(!v.hasSpace());
        QVERIFY(!v.spacePhaseActive() && !v.spacePhaseActiveOrUnpurging() && !v.spacePhaseArchived());
        QVERIFY(!v.spacePhaseServerGone() && !v.spacePhasePitRecovered());
        QVERIFY(!v.hostServerStatusOK() && !v.hostServerStatusOkOrFull() && !v.hostServerStatusDeleted());
        QVERIFY(!v.spaceErrorNoError() && !v.spaceErrorOnline() && !v.spaceNoErrorOrOffline());
        QVERIFY(!v.spaceErrorRootMissing());
        QVERIFY(!v.rightFileChange() && !v.rightMemberInvite() && !v.rightMemberVisible(0));
        QVERIFY(!v.rightMemberVisibleByDevice(0) && !v.rightFileDeleteFinally());
        QVERIFY(!v.rightSpaceDeleteFinally() && !v.rightFilePublishVersion());
        QVERIFY(!v.rightMemberRemove(1) && !v.rightMemberChangeRights(1, COptional<Rights>()));
        QVERIFY(!v.isScannerRunnable() && !v.isArchiverRunnable() && !v.isDownloaderRunnable());
        QVERIFY(!v.transferEnabled() && !v.thisSpaceInviteMembersAllowed());
        QVERIFY(!v.commitLocalChangesAllowed() && !v.isDataRetentionEnabled());
        QVERIFY(!v.hostServerIsWebDAV());
        // These two need no Space.
        QVERIFY(!v.iAmInboxUser());
        // True because init() has enabled the kinds of server, and this question does not depend
        // on a Space.
        QVERIFY(v.isCreateSpaceEnabled());
        QVERIFY(CIsAllowed::downloadBlob(v));
        // The validator is not rebuilt. Both answers flip on the same object, so the inbox user is
        // looked up at the time of the question.
        setInboxUser(true);
        QVERIFY(v.iAmInboxUser());
        QVERIFY(!CIsAllowed::downloadBlob(v));
    }

    void setInboxReasons_data()
    {
        // The rows fix the precedence of the reasons. A missing inbox user or URL is reported
        // first, even for an archived Space or none at all; with the configuration complete, an
        // unsuitable Space gives the second text, and a healthy one without the necessary right
        // gives the third.
        QTest::addColumn<QString>("inboxUser");
        QTest::addColumn<QString>("inboxUrl");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("reason");

        const QString notConfigured
            = QStringLiteral("Inbox user/url not configured, contact your system administrator");
        const QString url = QStringLiteral("https://127.0.0.1/inbox");
        QTest::newRow("no inbox user") << "" << url << "healthy" << notConfigured;
        QTest::newRow("no inbox url, healthy") << "keeper" << "" << "healthy" << notConfigured;
        QTest::newRow("no inbox url, archived") << "keeper" << "" << "archived" << notConfigured;
        QTest::newRow("no inbox url, no Space") << "keeper" << "" << "none" << notConfigured;
        QTest::newRow("archived") << "keeper" << url << "archived" << "Invalid Space status";
        QTest::newRow("status not ok") << "keeper" << url << "full" << "Invalid Space status";
        QTest::newRow("offline") << "keeper" << url << "offline" << "Invalid Space status";
        QTest::newRow("no Space") << "keeper" << url << "none" << "Invalid Space status";
        QTest::newRow("no right") << "keeper" << url << "noFileChange" << "Insufficient rights";
        QTest::newRow("allowed") << "keeper" << url << "healthy" << "";
    }

    void setInboxReasons()
    {
        QFETCH(QString, inboxUser);
        QFETCH(QString, inboxUrl);
        QFETCH(QString, state);
        QFETCH(QString, reason);

        setSetting(CSetting::INBOX_USER, inboxUser);
        setSetting(CSetting::INBOX_URL, inboxUrl);
        const bool noRight = state == QLatin1String("noFileChange");
        // To lack the right, the local user needs both the smaller set 0x0A0 and another owner. In
        // the other rows the user owns the Space.
        QSharedPointer<CSpace> space = addSpace(noRight ? 0x0A0u : 0x7FFu, !noRight);
        QVERIFY(space);
        if (state == QLatin1String("archived"))
            CSpaceTestAccess::data(*space).m_Phase = CSpace::P_ARCHIVED;
        if (state == QLatin1String("full"))
            CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>(int(0x010));
        if (state == QLatin1String("offline"))
            space->setSpaceError(CSpace::Error(0x400), false);

        const CSpaceActionValidator v(state == QLatin1String("none") ? 0u : space->getSpaceID());
        // The starting text makes it visible whether setInbox() writes its answer. When the action
        // is allowed, the text must be overwritten with an empty one and not left as it was.
        QString text = QStringLiteral("untouched");
        QCOMPARE(CIsAllowed::setInbox(v, &text), reason.isEmpty());
        QCOMPARE(text, reason);
        QCOMPARE(CIsAllowed::setInbox(v, nullptr), reason.isEmpty());

        // Importing into the inbox is for the inbox user only, who holds the
        // inbox rights whatever the stored ones.
        QVERIFY(!CIsAllowed::importToInbox(v));
        if (inboxUser.isEmpty()) {
            // Nobody is the inbox user, the login data agrees.
            QVERIFY(!CKernel::sRegServer()->iAmInboxUser());
            QVERIFY(!CIsAllowed::importToInbox(v));
        } else {
            setInboxUser(true);
            // setInboxUser() has replaced the configured name with the local user's, so the inbox
            // is still configured. Importing then succeeds where setInbox did, and also in the "no
            // right" row, because the inbox user's rights take the place of the stored 0x0A0. A
            // missing URL or an unsuitable Space still prevents it.
            QCOMPARE(CIsAllowed::importToInbox(v), reason.isEmpty() || noRight);
        }
    }

    void isCreateSpaceEnabled_data()
    {
        // One enabled kind of server is enough to create a Space, and for the inbox user even all
        // four are not. The four digits are read in the order given by the ids array in
        // isCreateSpaceEnabled().
        QTest::addColumn<bool>("inboxUser");
        QTest::addColumn<QString>("enabled"); // enterprise, kmps, webdav, import
        QTest::addColumn<bool>("allowed");

        QTest::newRow("all on") << false << "1111" << true;
        QTest::newRow("all off") << false << "0000" << false;
        QTest::newRow("enterprise only") << false << "1000" << true;
        QTest::newRow("kmps only") << false << "0100" << true;
        QTest::newRow("webdav only") << false << "0010" << true;
        QTest::newRow("import only") << false << "0001" << true;
        QTest::newRow("inbox user, all on") << true << "1111" << false;
        QTest::newRow("inbox user, all off") << true << "0000" << false;
    }

    void isCreateSpaceEnabled()
    {
        QFETCH(bool, inboxUser);
        QFETCH(QString, enabled);
        QFETCH(bool, allowed);

        const CSetting::ID ids[] = {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS,
            CSetting::ENABLE_WEBDAV, CSetting::ENABLE_IMPORT_SERVER};
        for (int i = 0; i < 4; ++i)
            setSetting(ids[i], enabled.at(i) == QLatin1Char('1') ? QStringLiteral("true") : QStringLiteral("false"));
        setInboxUser(inboxUser);
        // The same answer is expected without a Space and with one, since the question is about
        // settings and the user, not about the Space.
        QCOMPARE(CSpaceActionValidator(0u).isCreateSpaceEnabled(), allowed);
        QSharedPointer<CSpace> space = addSpace();
        QCOMPARE(CSpaceActionValidator(space).isCreateSpaceEnabled(), allowed);
    }

    void transferFollowsNetworkState()
    {
        QSharedPointer<CSpace> space = addSpace();
        const CSpaceActionValidator v(space);
        QVERIFY(v.transferEnabled());
        // Nothing is cached: the same validator follows the state.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        QVERIFY(!v.transferEnabled());
        QVERIFY(!v.thisSpaceInviteMembersAllowed());
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        QVERIFY(v.transferEnabled());
        // The network is on again at this point, so the refusal can come only from the Space's own
        // switch. Transfers need both to be on.
        space->setTransferEnabled(false);
        QVERIFY(!v.transferEnabled());
    }

    void spaceTaskAnswers()
    {
        QSharedPointer<CSpace> space = addSpace();
        const CSpaceActionValidator v(space);
        // The expected values are taken from the Space itself, because its task state is not set
        // up here. What is tested is that the validator passes the answers on, and that committing
        // local changes needs the scanner and the archiver together.
        QCOMPARE(v.isScannerRunnable(), space->isScannerRunnable());
        QCOMPARE(v.isArchiverRunnable(), space->isArchiverRunnable());
        QCOMPARE(v.isDownloaderRunnable(), space->isDownloaderRunnable());
        QCOMPARE(v.commitLocalChangesAllowed(), space->isScannerRunnable() && space->isArchiverRunnable());
        QCOMPARE(v.isDataRetentionEnabled(), space->isDataRetentionEnabled());
        QVERIFY(!v.hostServerIsWebDAV());
    }

    // ---- File validator -------------------------------------------------------

    void fileInArchive_data()
    {
        // The three answers are independent of each other. A virtual entry is in the file system
        // but not in the archive, and a trashed file without a current version still counts as
        // archived through its newest undeleted version.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("inArchive");
        QTest::addColumn<bool>("inFS");
        QTest::addColumn<bool>("inTrash");

        QTest::newRow("virtual entry") << "virtual" << false << true << false;
        QTest::newRow("folder") << "folder" << true << false << false;
        QTest::newRow("newest archived") << "archived" << true << true << false;
        QTest::newRow("newest not archived") << "plain" << false << false << false;
        QTest::newRow("no current, newest undeleted archived") << "undeleted" << true << false << true;
        QTest::newRow("only deleted versions") << "deleted" << false << false << false;
    }

    void fileInArchive()
    {
        QFETCH(QString, kind);
        QFETCH(bool, inArchive);
        QFETCH(bool, inFS);
        QFETCH(bool, inTrash);

        QSharedPointer<CSpace> space = addSpace();
        const quint32 s = space->getSpaceID();
        CDBFixture &db = m_F->db();
        const QString name = QStringLiteral("%1%2").arg(kind).arg(++m_Serial);
        quint32 fileID = 0;
        if (kind == QLatin1String("folder")) {
            fileID = db.addFolder(s, QStringLiteral("/"), name);
        } else {
            // Flags of a file and flags of a version are separate sets. 4 | 2 puts the file itself
            // in the trash, while 1 on a version further down marks that version as deleted.
            const int flags = kind == QLatin1String("virtual") ? 4 | 32
                : kind == QLatin1String("undeleted")            ? 4 | 2
                                                                : 4;
            fileID = db.addFile(s, QStringLiteral("/"), name, fileColumns(flags));
            QVERIFY(fileID);
            // The older version has bit 4 in each case. In the "plain" row the newest has 0, so an
            // expected false there shows that an older archived version does not make up for a
            // newest one that is not.
            const quint32 older = db.addVersion(s, fileID, 1, {{QStringLiteral("Flags"), 4}});
            const int newestFlags = kind == QLatin1String("plain") ? 0
                : kind == QLatin1String("deleted")                 ? 1 | 4
                : kind == QLatin1String("undeleted")               ? 4
                                                                   : 4;
            const quint32 newest = db.addVersion(s, fileID, 2, {{QStringLiteral("Flags"), newestFlags}});
            QVERIFY(older && newest);
            // The update goes by FileID and so reaches both versions. The newest already has 1 | 4
            // = 5, and the older changes from 4 to 5, which leaves no undeleted version.
            if (kind == QLatin1String("deleted"))
                QVERIFY(setColumns(QStringLiteral("tbl_version"), QStringLiteral("FileID"), fileID,
                    QStringLiteral("Flags = 5")));
            // "undeleted" and "deleted" are left out so that the file has no current version and
            // the validator has to fall back on the version list.
            if (kind == QLatin1String("virtual") || kind == QLatin1String("archived")
                || kind == QLatin1String("plain"))
                QVERIFY(setColumns(QStringLiteral("tbl_file"), QStringLiteral("ID"), fileID,
                    QStringLiteral("CurrentVersionID = %1").arg(newest)));
            // "plain" has a current version but none in the file system, which is why its inFS
            // answer is false.
            if (kind == QLatin1String("virtual") || kind == QLatin1String("archived"))
                QVERIFY(setColumns(QStringLiteral("tbl_file"), QStringLiteral("ID"), fileID,
                    QStringLiteral("CurrentVersionIDInFS = %1").arg(newest)));
        }
        QVERIFY(fileID);
        // The columns were changed by SQL directly, past the item cache. The entry has to be
        // dropped after the last update and before the validator is built, or the validator could
        // see outdated values.
        CGuiItemCache::instance()->invalidateFile(fileID);

        const CFileActionValidator v(fileID);
        QCOMPARE(v.getID(), fileID);
        QCOMPARE(v.fileInArchive(), inArchive);
        QCOMPARE(v.fileInFS(), inFS);
        QCOMPARE(v.fileInTrash(), inTrash);
    }

    void emptyFileValidator()
    {
        // An unknown file gives false for all three questions, just like ID 0. A false
        // fileInTrash() therefore does not imply that the file exists.
        const CFileActionValidator none(0);
        QVERIFY(!none.fileInArchive() && !none.fileInFS() && !none.fileInTrash());
        const CFileActionValidator unknown(987654);
        QVERIFY(!unknown.fileInArchive() && !unknown.fileInFS() && !unknown.fileInTrash());
    }

    // ---- Version validator ----------------------------------------------------

    void versions_data()
    {
        // Column undeletable means that the selection contains a version that must not be deleted:
        // the current one or the one in the file system. Deletion is allowed when something
        // undeleted is selected and the selection has neither a conflicted nor an undeletable
        // version. "od" passes, as an already deleted version does no harm beside an undeleted
        // one.
        QTest::addColumn<QString>("versions"); // c current, i current in fs, o older, d older deleted, x conflicted
        QTest::addColumn<bool>("undeleted");
        QTest::addColumn<bool>("conflicted");
        QTest::addColumn<bool>("undeletable");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("current, older deleted") << "cd" << true << false << true << false;
        QTest::newRow("older") << "o" << true << false << false << true;
        QTest::newRow("older deleted") << "d" << false << false << false << false;
        QTest::newRow("older and older deleted") << "od" << true << false << false << true;
        QTest::newRow("current in file system") << "i" << true << false << true << false;
        QTest::newRow("conflicted") << "ox" << true << true << false << false;
        QTest::newRow("none") << "" << false << false << false << false;
    }

    void versions()
    {
        QFETCH(QString, versions);
        QFETCH(bool, undeleted);
        QFETCH(bool, conflicted);
        QFETCH(bool, undeletable);
        QFETCH(bool, allowed);

        QSharedPointer<CSpace> space = addSpace();
        const quint32 s = space->getSpaceID();
        CDBFixture &db = m_F->db();
        const quint32 fileID = db.addFile(s, QStringLiteral("/"), QStringLiteral("v%1.txt").arg(++m_Serial), fileColumns(4));
        const quint32 older = db.addVersion(s, fileID, 1);
        const quint32 olderDeleted = db.addVersion(s, fileID, 2, {{QStringLiteral("Flags"), 1}});
        const quint32 conflict = db.addVersion(s, fileID, 3, {{QStringLiteral("Flags"), 8}});
        const quint32 inFS = db.addVersion(s, fileID, 4);
        const quint32 current = db.addVersion(s, fileID, 5);
        // The two columns point to different versions so that "c" and "i" each test one of them.
        // If both named the same version, one check could be missing without a failure.
        QVERIFY(setColumns(QStringLiteral("tbl_file"), QStringLiteral("ID"), fileID,
            QStringLiteral("CurrentVersionID = %1, CurrentVersionIDInFS = %2").arg(current).arg(inFS)));
        CGuiItemCache::instance()->invalidateFile(fileID);
        QList<unsigned int> ids;
        // Translates the letters of the row into version IDs. An empty string gives an empty list,
        // and a letter other than c, i, o and d selects the conflicted version.
        for (const QChar c : versions) {
            ids << (c == QLatin1Char('c') ? current
                    : c == QLatin1Char('i') ? inFS
                    : c == QLatin1Char('o') ? older
                    : c == QLatin1Char('d') ? olderDeleted
                                            : conflict);
        }

        CLogCapture log;
        const CVersionActionValidator v(fileID, ids);
        QCOMPARE(v.hasUndeletedVersions(), undeleted);
        QCOMPARE(v.hasConflictedVersions(), conflicted);
        QCOMPARE(v.hasUndeletableVersion(), undeletable);
        QCOMPARE(v.actnDeleteVersionAllowed(CSpaceActionValidator(space)), allowed);
        QVERIFY(log.assertConditions().isEmpty());

        // The Space's part: without the right to delete finally, never.
        if (allowed) {
            // The error 0x20 puts the Space offline, which rules out final deletion. The version
            // validator is kept and only the Space validator is new, so the refusal comes from the
            // Space's part. Rows that were not allowed are skipped because they would be refused
            // anyway.
            space->setSpaceError(CSpace::Error(0x20), false);
            QVERIFY(!v.actnDeleteVersionAllowed(CSpaceActionValidator(space)));
            QVERIFY(!v.actnDeleteVersionAllowed(CSpaceActionValidator(0u)));
        }
    }

    void versionValidatorStopsAtUnknownVersion()
    {
        QSharedPointer<CSpace> space = addSpace();
        const quint32 s = space->getSpaceID();
        CDBFixture &db = m_F->db();
        const quint32 fileID = db.addFile(s, QStringLiteral("/"), QStringLiteral("w%1.txt").arg(++m_Serial), fileColumns(4));
        const quint32 older = db.addVersion(s, fileID, 1);
        const quint32 conflict = db.addVersion(s, fileID, 2, {{QStringLiteral("Flags"), 8}});
        const quint32 current = db.addVersion(s, fileID, 3);
        QVERIFY(setColumns(QStringLiteral("tbl_file"), QStringLiteral("ID"), fileID,
            QStringLiteral("CurrentVersionID = %1").arg(current)));
        CGuiItemCache::instance()->invalidateFile(fileID);

        CLogCapture log;
        // The unknown ID stands before the conflicted and the current version on purpose. If the
        // validator went on after it, the last two checks would find a conflict and an undeletable
        // version.
        const CVersionActionValidator v(fileID, {older, 987654, conflict, current});
        // Comparing the whole list proves that exactly one assertion was reported. The text is the
        // condition as written in the validator, so rewording it there means changing it here.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("version.isValid()")});
        // Only the first version counted.
        QVERIFY(v.hasUndeletedVersions());
        QVERIFY(!v.hasConflictedVersions());
        QVERIFY(!v.hasUndeletableVersion());
    }

    void versionValidatorWithoutFile()
    {
        CLogCapture log;
        const CVersionActionValidator v(987654, {1, 2});
        // One assertion for two version IDs: the file is rejected once, before the versions are
        // looked at.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("file.isValid()")});
        QVERIFY(!v.hasUndeletedVersions() && !v.hasConflictedVersions() && !v.hasUndeletableVersion());
        // The earlier assertion would still be in the capture and make the next check fail.
        log.clear();
        // The file is just as unknown as before, yet nothing is reported. With an empty list the
        // validator has no reason to look the file up.
        const CVersionActionValidator empty(987654, {});
        QVERIFY(log.assertConditions().isEmpty());
        QVERIFY(!empty.hasUndeletedVersions());
    }
};

// The class is declared in a .cpp file and uses Q_OBJECT, so the code generated by moc has to be
// included at the end, after the class definition. Without it the meta-object would be missing and
// the program would not link.
KM_TEST_MAIN(TestActionValidators)
#include "tst_actionvalidators.moc"
