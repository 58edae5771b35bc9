/*
 * Posts file system client requests to the HTTP API and compares the JSON reply, the HTTP status,
 * the events left in the Space queues and the records on the event stream. initTestCase builds the
 * two Spaces and their entries once, and the tests share them, so a test must leave the entries
 * usable for those after it. Requests sent through action() and the data rows may name Spaces and
 * entries by placeholders, which resolved() replaces with real IDs and local paths. After each
 * test or data row, cleanup() requires both queues to be empty, so a test that queues something
 * has to drain it itself.
 */
#include <memory>

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"

namespace {

// What a row changes before its request, undone afterwards.
enum FuseRequestsSetup {
    FuseRequestsPlain,
    FuseRequestsUserDisabled,
    FuseRequestsDeviceWiped,
    FuseRequestsAutoDelete, // auto-delete enabled, 240 minutes
    FuseRequestsAutoDeleteValueOnly, // a value, but auto-delete disabled
    FuseRequestsTransfersOff, // the Space's transfers off: no right to change anything
    FuseRequestsPathLocked, // another action holds /V/virt.txt
};

// The errno object a client must test.
QVariantMap fuseRequestsErrno(int number, const QString &text)
{
    // A refusal still carries result true; the error is in errno. internalError is derived from
    // the number: -1 gives true, while 1 and 13 give false. The HTTP status that goes with this
    // object is 200, see the end of checks().
    return QVariantMap{{"result", true}, {"errno", number}, {"internalError", number == -1}, {"error_message", text}};
}

// The texts belong to the POSIX numbers the rows pair them with: EPERM is 1, EACCES is 13.
const QString kFuseRequestsNotPermitted = QStringLiteral("Operation not permitted");
const QString kFuseRequestsDenied = QStringLiteral("Permission denied");

} // namespace

// Lets QTest::addColumn and QFETCH carry the enum in a QVariant. The macro specialises a Qt
// template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(FuseRequestsSetup)

// The requests of a virtual file system client over loopback with a real
// "api" session, on two Spaces of the Host Server double made by the
// scenario fixture. The engine does not run, so whatever a request queues
// stays in the Space's queue, where the test counts and removes it.
//
//   Fuse:      /Real/here.txt (on disk)  /V/virt.txt /V/virt2.txt /V/virt3.txt
//              (virtual)  /Target/  /Off/a.txt (offline-available)
//              /Mixed/a.txt (offline-available) /Mixed/b.txt
//              /s_%*[/in.txt (offline-available)  /sQ%*[/out.txt
//              /s_%zz*[/out.txt
//   Elsewhere: /e.txt
class TestFuseRequests : public QObject
{
    Q_OBJECT

private:
    // Created first and released last: the Spaces, and the database handed to the tree builders,
    // come from it.
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CSpaceTreeBuilder> m_OtherTree;
    // Both IDs are 0 until initTestCase has created the Spaces; 0 from createSpace() means
    // failure.
    quint32 m_SpaceID = 0;
    quint32 m_OtherID = 0;

    // Looks the Space up anew on each call. Callers use the result without a null check, so the ID
    // must be one of the two that initTestCase has verified.
    QSharedPointer<CSpace> space(quint32 id) const { return KM_GET_SPACE(m_Scenario->manager(), id, CSpace::LK_None); }

    QString local(const QString &relative) const
    {
        // Nothing is inserted between root and path, so the argument has to bring its own leading
        // slash, as "/Real/here.txt" does.
        return space(m_SpaceID)->getSpaceRoot().absolutePathAndName() + relative;
    }

    // "@space" and "@other" become the Spaces' IDs, "@id:/p" the ID of that
    // entry of Fuse and "@otherid:/p" of Elsewhere; in texts "@local:/p"
    // becomes the entry's local path.
    QVariant resolved(const QVariant &value) const
    {
        // Numbers and booleans pass through unchanged, so a row can send a literal spaceId of 0 or
        // 9.
        if (value.type() != QVariant::String)
            return value;
        const QString text = value.toString();
        // These two must be the whole text; a placeholder inside a longer text is left as it is.
        if (text == QLatin1String("@space"))
            return m_SpaceID;
        if (text == QLatin1String("@other"))
            return m_OtherID;
        // Cuts the four characters of the prefix: "@id:/Off/a.txt" looks up "/Off/a.txt". The
        // lookup happens at the time of the request, not when the row is written.
        if (text.startsWith(QLatin1String("@id:")))
            return m_Tree->fileID(text.mid(4));
        if (text.startsWith(QLatin1String("@otherid:")))
            return m_OtherTree->fileID(text.mid(9));
        // May stand anywhere in the text, but all that follows its seven characters is taken as
        // the path, so it has to come last. "... @local:/Real/here.txt" keeps the words before it
        // and ends with the root plus "/Real/here.txt".
        const int at = text.indexOf(QLatin1String("@local:"));
        if (at >= 0)
            return text.left(at) + local(text.mid(at + 7));
        return value;
    }
    // Replaces values at the top level; keys stay as they are, and a nested map or list is
    // returned unchanged because it is not a string.
    QVariantMap resolved(const QVariantMap &map) const
    {
        QVariantMap result;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            result.insert(it.key(), resolved(it.value()));
        return result;
    }

    CApiTestReply action(const QVariantMap &parameters) const
    {
        // Tests that call m_Client->postJson directly bypass this replacement and have to pass
        // real IDs or call resolved() themselves.
        return m_Client->postJson(QStringLiteral("fuseFileSystemAction"), resolved(parameters));
    }

    // Takes every queued event out of both Spaces' queues; their number.
    int drainQueued(QList<CEvent> *events = nullptr)
    {
        int count = 0;
        // Fuse is drained before Elsewhere, so the collected events are in that order.
        for (const quint32 id : {m_SpaceID, m_OtherID}) {
            QSharedPointer<CGuiEventManager> queue = space(id)->getGuiEventManager();
            // An empty queue answers with an ET_EndOfStream event instead of blocking, which ends
            // the loop; that marker is neither counted nor collected.
            for (CEvent ev = queue->getNext(); ev.getEventType() != CEventType::ET_EndOfStream;
                 ev = queue->getNext()) {
                if (events)
                    *events << ev;
                // Each event taken is also completed before the next one is fetched, so none stays
                // behind as being in progress.
                queue->complete(ev, false);
                ++count;
            }
        }
        return count;
    }

    // A file of one version, or a folder for a null content.
    quint32 add(CSpaceTreeBuilder &tree, const QString &path, const QByteArray &content, quint32 flags = 0,
        bool onDisk = true)
    {
        CSpaceTreeOptions options;
        options.extraFlags = flags;
        options.inFS = onDisk;
        // The test is for null, not for empty: QByteArray() makes a folder, whereas "" would make
        // a file of zero bytes. The returned ID goes straight into QVERIFY, so 0 counts as
        // failure.
        return content.isNull() ? tree.folder(path, options) : tree.file(path, content, options);
    }

    // Renames tbl_file away while it lives, so that every query on it fails.
    struct TableAway
    {
        // Tells whether the first rename worked. Tests verify it before relying on failing
        // queries, and the destructor renames back only if it is set.
        bool moved = false;
        TableAway() { moved = CDBQuery::mkQuery(QStringLiteral("ALTER TABLE tbl_file RENAME TO tbl_file_away")).execute(); }
        ~TableAway()
        {
            if (moved)
                CDBQuery::mkQuery(QStringLiteral("ALTER TABLE tbl_file_away RENAME TO tbl_file")).execute();
            // Runs even if no rename took place, so that later tests do not go on with items
            // cached while the table was away.
            CGuiItemCache::instance()->squeeze(0);
        }
    };

private slots:
    void initTestCase()
    {
        // The order matters: the Spaces need the fixture, the tree builders need the Spaces' IDs
        // and roots, and the client comes last because its session needs the started API.
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Fuse"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        m_OtherID = m_Scenario->createSpace(QStringLiteral("Elsewhere"));
        QVERIFY2(m_OtherID != 0, qPrintable(m_Scenario->lastError()));
        // The rows' unknown Space.
        QVERIFY(!m_Scenario->manager()->getAllSpaceIDs().contains(9));

        m_Tree.reset(new CSpaceTreeBuilder(m_Scenario->spaces().db(), m_SpaceID, space(m_SpaceID)->getSpaceRoot()));
        m_OtherTree.reset(
            new CSpaceTreeBuilder(m_Scenario->spaces().db(), m_OtherID, space(m_OtherID)->getSpaceRoot()));
        // The flags go into add() as a plain quint32. Virtual entries are also added with onDisk
        // false, so they have a database entry but no file below the Space root.
        const quint32 virt = CDBFileFlag::Virtual;
        const quint32 offline = CDBFileFlag::OfflineAvailable;
        QVERIFY(add(*m_Tree, QStringLiteral("/Real/here.txt"), "here"));
        QVERIFY(add(*m_Tree, QStringLiteral("/V"), QByteArray()));
        for (const char *name : {"/V/virt.txt", "/V/virt2.txt", "/V/virt3.txt"})
            QVERIFY(add(*m_Tree, QString::fromLatin1(name), "virtual", virt, false));
        QVERIFY(add(*m_Tree, QStringLiteral("/Target"), QByteArray()));
        QVERIFY(add(*m_Tree, QStringLiteral("/Off/a.txt"), "a", offline));
        QVERIFY(add(*m_Tree, QStringLiteral("/Mixed/a.txt"), "a", offline));
        QVERIFY(add(*m_Tree, QStringLiteral("/Mixed/b.txt"), "b"));
        // Names that are patterns to LIKE or GLOB: each must match itself only.
        QVERIFY(add(*m_Tree, QStringLiteral("/s_%*[/in.txt"), "in", offline));
        // As a LIKE pattern, "/s_%*[" would also match this folder, because "_" stands for any one
        // character, here "Q". In the next one "%" would cover "%zz". Both hold a file that is not
        // offline-available, so a false match would turn the isInFileSystem answer for "/s_%*["
        // from true to false.
        QVERIFY(add(*m_Tree, QStringLiteral("/sQ%*[/out.txt"), "out"));
        QVERIFY(add(*m_Tree, QStringLiteral("/s_%zz*[/out.txt"), "out"));
        QVERIFY(add(*m_OtherTree, QStringLiteral("/e.txt"), "e"));
        // Makes the requests start from the stored entries rather than from items cached while the
        // trees were being built.
        CGuiItemCache::instance()->squeeze(0);

        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        // Reverse of the dependencies: the client and the tree builders go before the fixture they
        // work on.
        m_Client.reset();
        m_Tree.reset();
        m_OtherTree.reset();
        m_Scenario.reset();
    }

    // QtTest calls this after each test function and each data row, also after a failed one.
    // Draining here keeps leftovers from being counted by the next test, and the comparison
    // reports the test that left them.
    void cleanup() { QCOMPARE(drainQueued(), 0); }

    // The checks in their order, and the refusals of the three changes.
    void checks_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<FuseRequestsSetup>("setup");
        QTest::addColumn<QVariantMap>("expected");

        // Base of the change requests: a virtual entry that may be changed. The rows below derive
        // from it and replace or add just what they are about, so the expected refusal has one
        // cause.
        const QVariantMap virt{{"spaceId", "@space"}, {"filePath", "/V/virt.txt"}};
        // Works on its own copy of the first map, and insert() replaces existing keys, so the
        // second map wins: with(ping, {{"spaceId", 0}}) sends 0 in place of "@space".
        auto with = [](QVariantMap map, const QVariantMap &more) {
            for (auto it = more.constBegin(); it != more.constEnd(); ++it)
                map.insert(it.key(), it.value());
            return map;
        };
        const QVariantMap ping = with(virt, {{"action", "ping"}});
        const QVariantMap remove = with(virt, {{"action", "remove"}});
        const QVariantMap rename = with(virt, {{"action", "rename"}, {"newfilePath", "/Target/n.txt"}, {"newSpaceId", "@space"}});
        const QVariantMap download = with(virt, {{"action", "download"}});
        // Shared by remove and rename: an entry that is present on disk is refused with -1 and its
        // local path in the text.
        const QVariantMap exists = fuseRequestsErrno(-1, QStringLiteral("File exists in file systyem: @local:/Real/here.txt"));

        QTest::newRow("user disabled") << ping << FuseRequestsUserDisabled << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        // getSettings needs neither Space nor path, so this shows that the refusal comes before
        // any check of the parameters.
        QTest::newRow("device wiped out") << QVariantMap{{"action", "getSettings"}} << FuseRequestsDeviceWiped
                                          << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        QTest::newRow("no action") << QVariantMap{{"spaceId", "@space"}} << FuseRequestsPlain
                                   << fuseRequestsErrno(-1, QStringLiteral("Missing action identifier"));
        QTest::newRow("fuseStarted needs no Space") << QVariantMap{{"action", "fuseStarted"}} << FuseRequestsPlain
                                                    << QVariantMap{{"result", true}};
        // Disabled auto-delete is reported as 0, although the stored value is 240 minutes.
        QTest::newRow("getSettings, defaults")
            << QVariantMap{{"action", "getSettings"}} << FuseRequestsPlain
            << QVariantMap{{"autoDelete", 0}, {"downloadTimeout", 4}, {"loggingLevel", 0}, {"result", true}};
        // The setup switches auto-delete on without touching the value, so the 240 in the reply is
        // the stored default.
        QTest::newRow("getSettings, auto-delete enabled")
            << QVariantMap{{"action", "getSettings"}} << FuseRequestsAutoDelete
            << QVariantMap{{"autoDelete", 240}, {"downloadTimeout", 4}, {"loggingLevel", 0}, {"result", true}};
        // The setup stores 30, but the switch stays off, so the reply must be 0 and not 30.
        QTest::newRow("getSettings, auto-delete disabled")
            << QVariantMap{{"action", "getSettings"}} << FuseRequestsAutoDeleteValueOnly
            << QVariantMap{{"autoDelete", 0}, {"downloadTimeout", 4}, {"loggingLevel", 0}, {"result", true}};
        QTest::newRow("no spaceId") << QVariantMap{{"action", "ping"}, {"filePath", "/V/virt.txt"}} << FuseRequestsPlain
                                    << fuseRequestsErrno(-1, QStringLiteral("Missing Space id"));
        // 0 is no valid Space ID and gets the same answer as a missing one, not "Unknown Space:
        // 0".
        QTest::newRow("spaceId 0") << with(ping, {{"spaceId", 0}}) << FuseRequestsPlain
                                   << fuseRequestsErrno(-1, QStringLiteral("Missing Space id"));
        QTest::newRow("unknown Space") << with(ping, {{"spaceId", 9}}) << FuseRequestsPlain
                                       << fuseRequestsErrno(-1, QStringLiteral("Unknown Space: 9"));
        QTest::newRow("no filePath") << QVariantMap{{"action", "ping"}, {"spaceId", "@space"}} << FuseRequestsPlain
                                     << fuseRequestsErrno(-1, QStringLiteral("Missing filePath"));
        QTest::newRow("empty filePath") << with(ping, {{"filePath", ""}}) << FuseRequestsPlain
                                        << fuseRequestsErrno(-1, QStringLiteral("Missing filePath"));
        QTest::newRow("ping") << ping << FuseRequestsPlain << QVariantMap{{"result", true}};
        // Carries a valid Space and path; without them the reply would be about the missing
        // parameter instead.
        QTest::newRow("unknown action") << with(ping, {{"action", "jump"}}) << FuseRequestsPlain
                                        << fuseRequestsErrno(-1, QStringLiteral("Unknown fuseFileSystem action: jump"));

        // remove
        QTest::newRow("remove of an unknown path") << with(remove, {{"filePath", "/V/none.txt"}}) << FuseRequestsPlain
                                                   << QVariantMap{{"result", true}};
        // Removing through this request is meant for entries without a file on disk; here.txt was
        // added with one.
        QTest::newRow("remove of an entry on disk") << with(remove, {{"filePath", "/Real/here.txt"}})
                                                    << FuseRequestsPlain << exists;
        QTest::newRow("remove without the right") << remove << FuseRequestsTransfersOff
                                                  << fuseRequestsErrno(13, kFuseRequestsDenied);
        // The one row whose reply is no errno object: the change was permitted but could not be
        // queued while the path is locked, so it comes as an API error with HTTP status 503.
        QTest::newRow("remove that queues nothing")
            << remove << FuseRequestsPathLocked
            << QVariantMap{{"result", false}, {"error", 60},
                   {"error_message", "Requested resource temporarily unavailable"}, {"status_code", 503}};
        // Sound form: the ID must be the entry at the path, the path must
        // stay in the Space.
        QTest::newRow("remove with the ID of another entry") << with(remove, {{"fileId", "@id:/Off/a.txt"}})
                                                             << FuseRequestsPlain
                                                             << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        QTest::newRow("remove with the ID of another Space's file") << with(remove, {{"fileId", "@otherid:/e.txt"}})
                                                                    << FuseRequestsPlain
                                                                    << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        QTest::newRow("remove of a path leaving the Space")
            << with(remove, {{"filePath", "../Elsewhere/e.txt"}}) << FuseRequestsPlain
            << fuseRequestsErrno(1, kFuseRequestsNotPermitted);

        // rename
        QTest::newRow("rename without newfilePath") << with(rename, {{"newfilePath", ""}}) << FuseRequestsPlain
                                                    << fuseRequestsErrno(-1, QStringLiteral("Missing new filePath"));
        QTest::newRow("rename without newSpaceId") << with(rename, {{"newSpaceId", 0}}) << FuseRequestsPlain
                                                   << fuseRequestsErrno(-1, QStringLiteral("Missing New Space id"));
        // Uses an existing second Space, so the refusal is about the move between Spaces and not
        // about an unknown ID.
        QTest::newRow("rename to another Space")
            << with(rename, {{"newSpaceId", "@other"}}) << FuseRequestsPlain
            << fuseRequestsErrno(-1, QStringLiteral("Moving files/folders between Spaces is not supported yet."));
        // No entry exists at this path, so its ID is 0. Unlike remove, which reports success for
        // an unknown path, rename has nothing to move and fails.
        QTest::newRow("rename with file ID 0") << with(rename, {{"filePath", "/V/none.txt"}}) << FuseRequestsPlain
                                               << fuseRequestsErrno(-1, QStringLiteral("Rename failed: missing file id"));
        QTest::newRow("rename of an entry on disk") << with(rename, {{"filePath", "/Real/here.txt"}})
                                                    << FuseRequestsPlain << exists;
        QTest::newRow("rename without the right") << rename << FuseRequestsTransfersOff
                                                  << fuseRequestsErrno(13, kFuseRequestsDenied);
        // The target's parent folder has to exist already; it is not created on the way.
        QTest::newRow("rename to a missing folder") << with(rename, {{"newfilePath", "/Nowhere/n.txt"}})
                                                    << FuseRequestsPlain
                                                    << fuseRequestsErrno(-1, QStringLiteral("No such target path"));
        QTest::newRow("rename to a target leaving the Space")
            << with(rename, {{"newfilePath", "../Elsewhere/n.txt"}}) << FuseRequestsPlain
            << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        QTest::newRow("rename with the ID of another entry") << with(rename, {{"fileId", "@id:/Mixed/b.txt"}})
                                                             << FuseRequestsPlain
                                                             << fuseRequestsErrno(1, kFuseRequestsNotPermitted);

        // download
        QTest::newRow("download without the right") << download << FuseRequestsTransfersOff
                                                    << fuseRequestsErrno(13, kFuseRequestsDenied);
        QTest::newRow("download with the ID of another Space's file")
            << with(download, {{"fileId", "@otherid:/e.txt"}}) << FuseRequestsPlain
            << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
        // Path and ID name the same existing file of the other Space, so they agree with each
        // other; the request must still be refused because the path leaves the Space.
        QTest::newRow("download of a path leaving the Space")
            << with(download, {{"filePath", "../Elsewhere/e.txt"}, {"fileId", "@otherid:/e.txt"}})
            << FuseRequestsPlain << fuseRequestsErrno(1, kFuseRequestsNotPermitted);
    }

    void checks()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(FuseRequestsSetup, setup);
        QFETCH(QVariantMap, expected);

        CRegServer *registration = CRegServer::instance();
        // Kept for the whole test, since transfers have to be switched on again after the request.
        const QSharedPointer<CSpace> fuse = space(m_SpaceID);
        // Declared outside the switch so that the lock is still held while the request runs; it is
        // released by the reset() after the reply.
        std::unique_ptr<CGenerateEvent> holder;
        switch (setup) {
        case FuseRequestsUserDisabled:
            registration->setUserDisabled(true);
            break;
        case FuseRequestsDeviceWiped:
            registration->setDeviceWipedOut(true);
            break;
        case FuseRequestsAutoDelete:
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED, true));
            break;
        case FuseRequestsAutoDeleteValueOnly:
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE, 30));
            break;
        case FuseRequestsTransfersOff:
            fuse->setTransferEnabled(false);
            break;
        case FuseRequestsPathLocked:
            holder.reset(new CGenerateEvent);
            // Locks the same Space and path that the remove row names, under an owner other than
            // the request.
            QVERIFY(holder->acquireSpacePathLock(CSpacePathKey(m_SpaceID, CPath("/V/virt.txt"), false),
                CSpacePathLockManager::ExclusivePathLock));
            break;
        case FuseRequestsPlain:
            break;
        }
        const CApiTestReply reply = action(parameters);
        // All setups are undone whatever the row used, and before the first comparison: a failing
        // QCOMPARE returns from the function at once and would otherwise leave the changed state
        // to the next rows.
        registration->setUserDisabled(false);
        registration->setDeviceWipedOut(false);
        fuse->setTransferEnabled(true);
        holder.reset();
        CKernel::sSettings()->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE_ENABLED, false);
        // 240 is the value that the getSettings row with auto-delete enabled expects to find.
        CKernel::sSettings()->setSetting(CSetting::FUSE_FILESYSTEM_AUTO_DELETE, 240);

        QVERIFY(reply.received);
        // The expected map is resolved too, because its error text may contain "@local:".
        QCOMPARE(reply.map(), resolved(expected));
        // Refusals given as an errno object are HTTP successes; the row that expects a status_code
        // is the exception.
        QCOMPARE(reply.status, expected.contains(QStringLiteral("status_code")) ? 503 : 200);
        // Nothing of a refused or empty change reached a queue.
        QCOMPARE(drainQueued(), 0);
    }

    void fuseStartedReachesTheOverlayStream()
    {
        // Spy and stream are both set up before the request, so that neither the signal nor the
        // record can be missed.
        QSignalSpy started(CSwitchBoard::instance(), &CSwitchBoard::fuseStarted);
        CRawHttpClient events;
        QVERIFY(CScenarioFixture::openEvents(&events, CApiTestClient::port(), m_Client->cookie(), "overlay"));
        QCOMPARE(action({{"action", "fuseStarted"}}).map(), (QVariantMap{{"result", true}}));
        QVERIFY2(CScenarioFixture::waitForEvent(&events, "{ \"event\" : \"FuseStarted\", \"result\" : true }"),
            events.buffered().constData());
        // One request must give exactly one signal, even though the reply and the stream record
        // would look the same with two.
        QCOMPARE(started.count(), 1);
    }

    void isInFileSystem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("present");
        QTest::newRow("folder, all offline-available") << "/Off" << true;
        QTest::newRow("folder with a file that is not") << "/Mixed" << false;
        QTest::newRow("folder name of pattern characters") << "/s_%*[" << true;
        // /Mixed/b.txt is the file that makes its folder answer false in the row above, yet asked
        // for by its own path it counts as present. The offline-available flag decides for the
        // files below a folder, not for a file named directly.
        QTest::newRow("a file that is not, named itself") << "/Mixed/b.txt" << true;
        QTest::newRow("Space root") << "/" << false;
    }
    void isInFileSystem()
    {
        QFETCH(QString, path);
        QFETCH(bool, present);
        const CApiTestReply reply
            = action({{"action", "isInFileSystem"}, {"spaceId", "@space"}, {"filePath", path}});
        QCOMPARE(reply.map(), (QVariantMap{{"isInFileSystem", present}, {"result", true}}));
    }

    void isInFileSystemWhenTheQueryFails()
    {
        CLogCapture log;
        {
            TableAway away;
            QVERIFY(away.moved);
            const CApiTestReply reply
                = action({{"action", "isInFileSystem"}, {"spaceId", "@space"}, {"filePath", "/Off"}});
            // A failing query must not be taken for "all files are there": the answer is false,
            // while the request itself still succeeds.
            QCOMPARE(reply.map(), (QVariantMap{{"isInFileSystem", false}, {"result", true}}));
        }
        // The failure is not visible in the reply, so the captured log has to show the assertion
        // on "ok".
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        // Back to normal once the table is.
        QCOMPARE(action({{"action", "isInFileSystem"}, {"spaceId", "@space"}, {"filePath", "/Off"}}).map(),
            (QVariantMap{{"isInFileSystem", true}, {"result", true}}));
    }

    void removeQueuesTheTrashMove()
    {
        const quint32 id = m_Tree->fileID(QStringLiteral("/V/virt.txt"));
        // First without a fileId, then with the entry's own ID; both must be accepted. The same
        // path works twice because the queued move is drained and not carried out, so the entry
        // stays where it is.
        for (const QVariantMap &byId : {QVariantMap(), QVariantMap{{"fileId", id}}}) {
            QVariantMap parameters{{"action", "remove"}, {"spaceId", "@space"}, {"filePath", "/V/virt.txt"}};
            parameters.insert(byId);
            QCOMPARE(action(parameters).map(), (QVariantMap{{"result", true}}));
            QList<CEvent> queued;
            QCOMPARE(drainQueued(&queued), 1);
            // A remove is queued as a move, not as a deletion.
            QCOMPARE(queued.first().getEventType(), CEventType::ET_MoveFile);
        }
    }

    void renameQueuesTheMove()
    {
        // Sends no fileId, so the entry is found by its path. /Target has to exist, and the entry
        // itself stays at /V/virt3.txt because the queued move is not carried out.
        const CApiTestReply reply = action({{"action", "rename"}, {"spaceId", "@space"}, {"filePath", "/V/virt3.txt"},
            {"newfilePath", "/Target/moved.txt"}, {"newSpaceId", "@space"}});
        QCOMPARE(reply.map(), (QVariantMap{{"result", true}}));
        QList<CEvent> queued;
        QCOMPARE(drainQueued(&queued), 1);
        QCOMPARE(queued.first().getEventType(), CEventType::ET_MoveFile);
    }

    void downloadMakesTheEntryOfflineAvailable()
    {
        // No other test uses virt2.txt: the offline-available flag set here is not taken back.
        const quint32 id = m_Tree->fileID(QStringLiteral("/V/virt2.txt"));
        // Watches from before the request, since the change may be signalled before the reply has
        // been read.
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::fileEntryChanged);
        CRawHttpClient events;
        // Nothing is written on this stream before its first record: wait
        // until the router has made the stream's object.
        bool routed = false;
        const QMetaObject::Connection connection = QObject::connect(
            CHttpApi::instance(), &CHttpApi::requestRouted, [&routed](QObject *) { routed = true; });
        QVERIFY(events.connectTcp(CApiTestClient::port()));
        // Written by hand as a raw request; the cookie carries the session, and the empty line at
        // the end completes the headers.
        events.send("GET /sse?events=FuseFileSystem HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie() + "\r\n\r\n");
        const bool opened = CScenarioFixture::waitUntil([&routed] { return routed; });
        // Disconnects before the check: the lambda refers to the local variable "routed", and a
        // failing QVERIFY would leave the function with the connection still in place.
        QObject::disconnect(connection);
        QVERIFY(opened);
        const CApiTestReply reply = action({{"action", "download"}, {"spaceId", "@space"}, {"filePath", "/V/virt2.txt"}});
        QCOMPARE(reply.map(), (QVariantMap{{"result", true}}));
        QVERIFY(CScenarioFixture::waitForEvent(&events,
            QStringLiteral("{ \"action\" : \"Download\", \"event\" : \"MenuAction\", \"fileId\" : %1, \"spaceId\" : %2 }")
                .arg(id)
                .arg(m_SpaceID)
                .toUtf8()));
        // The change may arrive after the reply, and other entries may be signalled as well, so
        // this waits for a signal with the ID of virt2.txt. No event is drained here; cleanup()
        // therefore also proves that the download put nothing into the queues.
        QVERIFY(CScenarioFixture::waitUntil([&] {
            for (const QList<QVariant> &arguments : qAsConst(changed)) {
                if (arguments.first().value<CDBFile>().getID() == id)
                    return true;
            }
            return false;
        }));
        // Drops the cached item, so that the flag is checked on a freshly loaded entry.
        CGuiItemCache::instance()->squeeze(0);
        QVERIFY(CGuiItemCache::instance()->getFile(id, true).getFlags().testFlag(CDBFileFlag::OfflineAvailable));
    }

    void statAndLoad()
    {
        const CApiTestReply stat = m_Client->postJson(
            QStringLiteral("fuseFileSystemStat"), {{"spaceId", m_SpaceID}, {"filePath", "/V/virt.txt"}});
        QCOMPARE(stat.status, 200);
        QCOMPARE(stat.map().value(QStringLiteral("fileId")).toUInt(), m_Tree->fileID(QStringLiteral("/V/virt.txt")));
        QCOMPARE(stat.map().value(QStringLiteral("isVirtual")), QVariant(true));
        // The path in the reply is that of the parent folder, with a trailing slash and without
        // the file name.
        QCOMPARE(stat.map().value(QStringLiteral("path")).toString(), QStringLiteral("/V/"));

        const CApiTestReply none = m_Client->postJson(
            QStringLiteral("fuseFileSystemStat"), {{"spaceId", m_SpaceID}, {"filePath", "/V/none.txt"}});
        QCOMPARE(none.status, 200);
        // A path without an entry is no error for stat: the reply is an empty object with status
        // 200.
        QCOMPARE(none.json, QVariant(QVariantMap()));

        const CApiTestReply load
            = m_Client->postJson(QStringLiteral("fuseFileSystemLoad"), {{"spaceId", m_SpaceID}, {"filePath", "/Mixed"}});
        QCOMPARE(load.status, 200);
        QStringList names;
        for (const QVariant &entry : load.json.toList())
            names << entry.toMap().value(QStringLiteral("name")).toString();
        // Compares the order too: the listing has to give a.txt before b.txt.
        QCOMPARE(names, (QStringList{"a.txt", "b.txt"}));
    }

    void loadWhenTheListingFails()
    {
        // Lives to the end of the function, so the table is back before the next test runs.
        TableAway away;
        QVERIFY(away.moved);
        const CApiTestReply load
            = m_Client->postJson(QStringLiteral("fuseFileSystemLoad"), {{"spaceId", m_SpaceID}, {"filePath", "/Mixed"}});
        QCOMPARE(load.status, 200);
        // A failed listing is an object with ok false instead of an empty list, so a client can
        // tell it from an empty folder.
        QCOMPARE(load.map(), (QVariantMap{{"ok", false}}));
    }

    void keyErrors_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("error");
        // Both functions have to answer the same way; addRow() puts the function's name into the
        // row's name to keep the rows apart.
        for (const char *function : {"fuseFileSystemLoad", "fuseFileSystemStat"}) {
            QTest::addRow("%s without a key", function) << function << QVariantMap() << "43 Invalid file key";
            QTest::addRow("%s without a path", function)
                << function << QVariantMap{{"spaceId", "@space"}} << "43 Invalid file key";
            // 9 is the ID that initTestCase has verified to be unused.
            QTest::addRow("%s of an unknown Space", function)
                << function << QVariantMap{{"spaceId", 9}, {"filePath", "/x"}}
                << "40 Invalid Parameter: 'spaceId' = 9";
        }
    }
    void keyErrors()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, error);
        const CApiTestReply reply = m_Client->postJson(function, resolved(parameters));
        // Joins number and message for a single comparison: error 43 with "Invalid file key"
        // becomes "43 Invalid file key".
        QCOMPARE(QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage()), error);
        // Unlike fuseFileSystemAction, which reports a missing or unknown Space as an errno object
        // with status 200, these two functions use the HTTP status.
        QCOMPARE(reply.status, 404);
    }

    void hiddenOnTheWebApi_data()
    {
        QTest::addColumn<QString>("function");
        for (const char *function : {"fuseFileSystemLoad", "fuseFileSystemStat", "fuseFileSystemAction"})
            QTest::newRow(function) << function;
    }
    void hiddenOnTheWebApi()
    {
        QFETCH(QString, function);
        QSignalSpy started(CSwitchBoard::instance(), &CSwitchBoard::fuseStarted);
        // The parameters would be valid on the client's default root, where fuseStarted succeeds,
        // so the refusal can only come from the web root. The action is chosen because it would
        // leave a visible trace, the fuseStarted signal.
        const CApiTestReply reply = m_Client->postJson(function,
            QVariantMap{{"action", "fuseStarted"}, {"spaceId", m_SpaceID}, {"filePath", "/V/virt.txt"}},
            CApiTestClient::WebRoot);
        QCOMPARE(reply.error(), 3);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Unknown function"));
        // Delivers signals still waiting in the event loop; without it a late one would be missed
        // and the count of 0 would prove less.
        QCoreApplication::processEvents();
        QCOMPARE(started.count(), 0);
    }
};

// The class has Q_OBJECT and is defined in a source file, so the moc output has to be included
// after it, as the next line does.
KM_TEST_MAIN(TestFuseRequests)
#include "tst_fuserequests.moc"
