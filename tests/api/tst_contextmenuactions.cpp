/*
 * Drives the JSON API call "contextMenuAction" through a logged-in client and compares the
 * flattened reply, the Qt signals raised and the stored state with what a row or test expects.
 * Replies become short strings through contextMenuActionsOutcome, so data rows can state a result
 * or an error as plain text. The tests share one world built in initTestCase and run in
 * declaration order, so what one leaves behind is seen by the next. Signal spies and log captures
 * must exist before the request is posted. The unpublish rows come last because earlier tests read
 * the publications.
 */
#include <QSignalSpy>
#include <QtTest>

#include "api/HttpApiSignals.h"
#include "api/JsonApi.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "support/ContextMenuWorld.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/TestMain.h"
#include "transfer/TransferManager.h"

namespace {

// The mail link's encoding as the shell extension expects it: every byte of
// the UTF-8 text but letters, digits and "-._~" as %XX.
QString contextMenuActionsMailEncoded(const QString &text)
{
    // Works on the UTF-8 bytes, not on QChars, so a character outside ASCII yields several
    // escapes: "é" is the bytes C3 A9 and becomes "%C3%A9".
    QString out;
    for (const char c : text.toUtf8()) {
        // Plain char may be signed, in which case bytes from 0x80 up would be negative; uchar
        // keeps them in 128..255 for the range tests and the hex output. In the pattern "%%1" the
        // first percent sign stays literal and "%1" is filled with two hex digits, so ':' (0x3A)
        // gives "%3a", upper-cased to "%3A".
        const uchar u = uchar(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
            || u == '_' || u == '~')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// "true", "false" or "<error> <message>".
QString contextMenuActionsOutcome(const CApiTestReply &reply)
{
    // The error is looked at first, since a missing "result" converts to false and would otherwise
    // hide an error as a plain "false". Error 21 with its message reads "21 Unknown Space: 0".
    if (reply.error() != 0)
        return QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    return reply.map().value(QStringLiteral("result")).toBool() ? QStringLiteral("true") : QStringLiteral("false");
}

// Runs one writing statement under the database lock, binding values by position: values[0] goes
// to the first "?". There is no early return between lock and unlock, so a failing statement
// releases the lock too.
bool contextMenuActionsExec(const QString &statement, const QVariantList &values)
{
    CDBConnection::lockDatabase();
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    int rows = 0;
    // Success means that precisely one row was touched. An UPDATE whose WHERE matches nothing runs
    // without an SQL error but still returns false here, so a wrong ID makes the calling test
    // fail.
    const bool ok = query.execute(&rows) && rows == 1;
    CDBConnection::unlockDatabase();
    return ok;
}

} // namespace

// contextMenuAction over loopback with a real "api" session, on Spaces of
// the scenario fixture: the Space and new-Space actions, the file and
// folder actions with their signals, and the hub's "MenuAction" on the
// event stream of the virtual file system.
class TestContextMenuActions : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the class and built once, so a test that changes locks, flags or
    // settings has to put them back or work on an entry that later tests leave alone.
    CContextMenuWorld m_World;
    // A directory that belongs to no Space; rows name it "nowhere". QTemporaryDir deletes it with
    // the test object.
    QTemporaryDir m_Elsewhere;

    // The parameters go out as given, which lets a test leave out "id" or send a "selection"
    // instead of a path.
    CApiTestReply act(const QVariantMap &parameters) const
    {
        return m_World.client->postJson(QStringLiteral("contextMenuAction"), parameters);
    }
    CApiTestReply act(int id, const QString &path) const { return act({{"id", id}, {"path", path}}); }

    // The trailing underscore is needed because Qt defines "signals" as a macro.
    static CHttpApiSignals *signals_() { return CHttpApiSignals::instance(); }

    QString resolve(const QString &where) const
    {
        // Data rows are built before a test body runs and hold words instead of real paths; this
        // turns them into paths at run time. Three words are special, and anything else is a path
        // inside the Team Space, such as "/box".
        if (where == QLatin1String("nowhere"))
            return m_Elsewhere.path();
        if (where == QLatin1String("old x"))
            return m_World.local(m_World.old, QStringLiteral("/x.txt"));
        if (where == QLatin1String("root"))
            return m_World.local(m_World.team);
        return m_World.local(where);
    }

    static void setCreateSpaceEnabled(bool on)
    {
        // Creating Spaces counts as enabled as soon as ENABLE_KMPS is "true" here; the other three
        // settings are written as "false" in both cases. With on = false all four are "false",
        // which is what the "Create Space disabled" rows need. A failing QVERIFY leaves just this
        // helper, not the calling test.
        CSettings *settings = CKernel::sSettings();
        for (const CSetting::ID id : {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS,
                 CSetting::ENABLE_WEBDAV, CSetting::ENABLE_IMPORT_SERVER})
            QVERIFY(settings->setSetting(id, on && id == CSetting::ENABLE_KMPS ? QStringLiteral("true")
                                                                               : QStringLiteral("false")));
    }

    // A Space of its own that the lookup gap takes away: out of the
    // registry, and its row no longer the current registration's.
    quint32 vanishingSpace(const QString &name)
    {
        // The Space is still complete when this returns; the hook installed in
        // spaceThatGoesBetweenTheLookups does the removing. 0 means that no Space was made, and
        // the caller checks for it.
        const QSharedPointer<CSpace> made = m_World.scenario->spaces().addSpace(name);
        return made ? made->getSpaceID() : 0;
    }

private slots:
    // QtTest runs this once before the tests and skips them if it fails, so the tests may use
    // m_World without checking it again.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_World.setUp(&error), qPrintable(error));
        QVERIFY(QDir().mkpath(m_Elsewhere.path()));
        setCreateSpaceEnabled(true);
    }

    // QtTest calls this after each test function and each data row, also after a failed one. It
    // puts back the process-wide state that tests change, so a row that stops half-way does not
    // spoil the next.
    void cleanup()
    {
        setCreateSpaceEnabled(true);
        // A hook left in place would take away the Space of later requests as well.
        CJsonApi::setSpaceLookupGapForTesting(nullptr);
        CKernel::sSettings()->setSetting(CSetting::DOWNLOAD_NETWORK_CONNECTION, QStringLiteral("any"));
    }

    void withoutIdCreatesASpace()
    {
        // Leaving out "id" has the same effect as action 0: one createSpace signal whose second
        // argument is false.
        QSignalSpy create(signals_(), &CHttpApiSignals::createSpace);
        const CApiTestReply reply = act({{"path", m_Elsewhere.path()}});
        QCOMPARE(contextMenuActionsOutcome(reply), QStringLiteral("true"));
        QCOMPARE(create.count(), 1);
        // The expected path goes through CPath too, so both sides are compared in the same
        // normalized form.
        QCOMPARE(create.at(0).at(0).toString(), CPath(m_Elsewhere.path()).absolutePathAndName());
        QCOMPARE(create.at(0).at(1).toBool(), false);
    }

    void newSpaceActions_data()
    {
        // Action 0 creates a Space and action 1 converts a folder. The two refusals inside a Space
        // differ by one letter, "Spaces path" and "Space path", and the comparison is exact, so
        // the wording of each is pinned down.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("createSpaces");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("create") << 0 << "nowhere" << true << "true";
        QTest::newRow("convert") << 1 << "nowhere" << true << "true";
        QTest::newRow("create inside a Space") << 0 << "/box" << true << "21 Invalid Spaces path";
        QTest::newRow("convert a Space's folder") << 1 << "/box" << true << "21 Invalid Space path";
        QTest::newRow("create while disabled") << 0 << "nowhere" << false << "3 Create Space disabled";
        QTest::newRow("convert while disabled") << 1 << "nowhere" << false << "3 Create Space disabled";
    }

    void newSpaceActions()
    {
        QFETCH(int, action);
        QFETCH(QString, where);
        QFETCH(bool, createSpaces);
        QFETCH(QString, outcome);
        // Set before the request; cleanup switches it back on after the row.
        setCreateSpaceEnabled(createSpaces);
        QSignalSpy create(signals_(), &CHttpApiSignals::createSpace);
        const CApiTestReply reply = act(action, resolve(where));
        QCOMPARE(contextMenuActionsOutcome(reply), outcome);
        // A refused request must not raise the signal either, so the count is checked for the
        // error rows as well.
        QCOMPARE(create.count(), outcome == QLatin1String("true") ? 1 : 0);
        // The second argument tells the two actions apart: true for convert, false for create. The
        // guard keeps at(0) from reading an empty list in the error rows.
        if (!create.isEmpty())
            QCOMPARE(create.at(0).at(1).toBool(), action == 1);
    }

    void viewsAnywhere_data()
    {
        QTest::addColumn<int>("action");
        QTest::newRow("activities") << 13;
        QTest::newRow("invitations") << 15;
    }

    void viewsAnywhere()
    {
        QFETCH(int, action);
        // Both signals are watched in both rows, so raising the wrong view fails the test just as
        // raising none does. The path lies in no Space, which shows that these two actions need
        // none.
        QSignalSpy activities(signals_(), &CHttpApiSignals::showActivities);
        QSignalSpy invitations(signals_(), &CHttpApiSignals::showInvitations);
        QCOMPARE(contextMenuActionsOutcome(act(action, m_Elsewhere.path())), QStringLiteral("true"));
        QCOMPARE(activities.count(), action == 13 ? 1 : 0);
        QCOMPARE(invitations.count(), action == 15 ? 1 : 0);
    }

    void actionOutOfRange()
    {
        // The capture starts before the request so that the message is caught. The path is a
        // recorded file, which leaves the number 27 as the reason for the refusal; 26 is the
        // highest action these tests use with success.
        CLogCapture log;
        const CApiTestReply reply = act(27, m_World.local(QStringLiteral("/doc.txt")));
        QCOMPARE(contextMenuActionsOutcome(reply), QStringLiteral("1 Invalid action"));
        QVERIFY(log.contains(QStringLiteral("Action out of range: 27")));
    }

    void emptySelectionSucceeds()
    {
        // With nothing selected there is nothing to fail, so the answer is "true". The same action
        // 17 on a path outside the Spaces gives error 21 in spaceActions.
        QCOMPARE(contextMenuActionsOutcome(act({{"id", 17}, {"selection", QStringList()}})), QStringLiteral("true"));
    }

    void selectionStopsAtTheFirstFailure()
    {
        // The order of the selection matters: team succeeds, frozen is refused, and second must
        // not be reached.
        const QSharedPointer<CSpace> team = m_World.space(m_World.team);
        const QSharedPointer<CSpace> frozen = m_World.space(m_World.frozen);
        const QSharedPointer<CSpace> second = m_World.space(m_World.second);
        // Both flags are cleared first, so a flag found set afterwards can only have been set
        // since then.
        team->setForceLocalChanges(false, false);
        second->setForceLocalChanges(false, false);
        const CApiTestReply reply = act({{"id", 17},
            {"selection",
                QStringList {m_World.local(m_World.team), m_World.local(m_World.frozen),
                    m_World.local(m_World.second)}}});
        QCOMPARE(contextMenuActionsOutcome(reply), QStringLiteral("3 Scan Space now disabled"));
        // The work done before the failure stays: team keeps its flag although the reply as a
        // whole is an error.
        QVERIFY(team->forceLocalChanges());
        QVERIFY(!frozen->forceLocalChanges());
        QVERIFY(!second->forceLocalChanges());
        // The world is shared, so the flag set by the request is taken back.
        team->setForceLocalChanges(false, false);
    }

    void spaceActions_data()
    {
        // An empty "signal" means that none of the four watched signals may be raised. "info from
        // a file" passes a file path and still expects the ID of the Space that holds it.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("signal");
        QTest::newRow("invite") << 2 << "root" << "true" << "inviteMember";
        QTest::newRow("info") << 4 << "root" << "true" << "showSpaceInfo";
        QTest::newRow("info from a file") << 4 << "/box/inner.txt" << "true" << "showSpaceInfo";
        QTest::newRow("activities") << 14 << "root" << "true" << "showSpaceActivities";
        QTest::newRow("trash") << 16 << "root" << "true" << "showSpaceTrash";
        QTest::newRow("info of no Space") << 4 << "nowhere" << "21 Unknown Space: 0" << "";
        QTest::newRow("commit of no Space") << 17 << "nowhere" << "21 Unknown Space: 0" << "";
    }

    void spaceActions()
    {
        QFETCH(int, action);
        QFETCH(QString, where);
        QFETCH(QString, outcome);
        QFETCH(QString, signal);
        QSignalSpy invite(signals_(), &CHttpApiSignals::inviteMember);
        QSignalSpy info(signals_(), &CHttpApiSignals::showSpaceInfo);
        QSignalSpy activities(signals_(), &CHttpApiSignals::showSpaceActivities);
        QSignalSpy trash(signals_(), &CHttpApiSignals::showSpaceTrash);
        QCOMPARE(contextMenuActionsOutcome(act(action, resolve(where))), outcome);
        QCOMPARE(invite.count(), signal == QLatin1String("inviteMember") ? 1 : 0);
        QCOMPARE(info.count(), signal == QLatin1String("showSpaceInfo") ? 1 : 0);
        QCOMPARE(activities.count(), signal == QLatin1String("showSpaceActivities") ? 1 : 0);
        QCOMPARE(trash.count(), signal == QLatin1String("showSpaceTrash") ? 1 : 0);
        // Picks the spy that caught something, with invite as the fallback. For "trash" info and
        // activities are empty and trash is not, so trash is chosen. In the error rows the
        // fallback is empty too and the check below is skipped.
        QSignalSpy *raised = info.isEmpty() ? (activities.isEmpty() ? (trash.isEmpty() ? &invite : &trash) : &activities)
                                            : &info;
        if (!raised->isEmpty())
            QCOMPARE(raised->at(0).at(0).toUInt(), m_World.team);
        // showSpaceActivities also carries the name of the Space as its second argument.
        if (!activities.isEmpty())
            QCOMPARE(activities.at(0).at(1).toString(), QStringLiteral("Team"));
    }

    void spaceThatGoesBetweenTheLookups()
    {
        // Two Spaces are needed because the hook uses up the one that a request names.
        const quint32 goneForInfo = vanishingSpace(QStringLiteral("Gone for info"));
        const quint32 goneForActivities = vanishingSpace(QStringLiteral("Gone for activities"));
        QVERIFY(goneForInfo != 0 && goneForActivities != 0);
        // Both paths are taken while the Spaces still exist.
        const QString infoRoot = m_World.local(goneForInfo);
        const QString activitiesRoot = m_World.local(goneForActivities);
        // The hook gets the ID of the Space being looked up and makes it vanish in the middle of
        // the request. It leaves the registry in two steps, then its row is moved to another
        // RegistrationID instead of being deleted. The QVERIFY inside returns from the lambda
        // alone.
        CJsonApi::setSpaceLookupGapForTesting([](quint32 spaceID) {
            CSpaceManager *manager = CKernel::sSpaceManager();
            manager->removeSpace(spaceID);
            manager->removeDeletedSpace(spaceID);
            QVERIFY(contextMenuActionsExec(
                QStringLiteral("UPDATE tbl_space SET RegistrationID = RegistrationID + 1000 WHERE ID = ?"), {spaceID}));
        });
        QSignalSpy info(signals_(), &CHttpApiSignals::showSpaceInfo);
        QSignalSpy activities(signals_(), &CHttpApiSignals::showSpaceActivities);
        // The two actions answer the same loss differently. Info still succeeds and raises its
        // signal with the ID and false as second argument; activities fails with error 21 naming
        // the ID and raises nothing.
        QCOMPARE(contextMenuActionsOutcome(act(4, infoRoot)), QStringLiteral("true"));
        QCOMPARE(info.count(), 1);
        QCOMPARE(info.at(0).at(0).toUInt(), goneForInfo);
        QCOMPARE(info.at(0).at(1).toBool(), false);
        QCOMPARE(contextMenuActionsOutcome(act(14, activitiesRoot)),
            QStringLiteral("21 Unknown Space: %1").arg(goneForActivities));
        QCOMPARE(activities.count(), 0);
    }

    void linkLeadsToItsTarget()
    {
        // The reported ID is that of the Space the link points to, so the path is followed to its
        // target before the Space is looked up.
        QSignalSpy info(signals_(), &CHttpApiSignals::showSpaceInfo);
        QCOMPARE(contextMenuActionsOutcome(act(4, m_World.linkPath())), QStringLiteral("true"));
        QCOMPARE(info.count(), 1);
        QCOMPARE(info.at(0).at(0).toUInt(), m_World.outside);
    }

    void fileActions_data()
    {
        // The number at the start of a row name is the action ID. An empty "signal" means that
        // none of the six signals watched in fileActions is raised; the action may still have
        // other effects.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("outcome");
        // The CHttpApiSignals signal raised, if any.
        QTest::addColumn<QString>("signal");

        QTest::newRow("3 info") << 3 << "/doc.txt" << "true" << "showFileInfo";
        QTest::newRow("3 info on a folder") << 3 << "/box" << "true" << "showFileInfo";
        QTest::newRow("5 versions") << 5 << "/doc.txt" << "true" << "showFileVersions";
        QTest::newRow("6 activities") << 6 << "/doc.txt" << "true" << "showFileActivities";
        QTest::newRow("7 comments") << 7 << "/doc.txt" << "true" << "showFileVersionComment";
        QTest::newRow("8 publish") << 8 << "/plain.txt" << "true" << "publishRecentFileVersion";
        // Actions 22 and 23 are opposites: 22 fits a folder that has an inbox and 23 one that has
        // none. Where the folder is in the other state, the reply is still "true" but
        // showFolderInboxInformation is raised.
        QTest::newRow("22 folder with inbox") << 22 << "/box" << "true" << "";
        QTest::newRow("23 folder without inbox") << 23 << "/empty" << "true" << "";
        QTest::newRow("22 folder without inbox") << 22 << "/empty" << "true" << "showFolderInboxInformation";
        QTest::newRow("23 folder with inbox") << 23 << "/box" << "true" << "showFolderInboxInformation";
        QTest::newRow("22 on a file") << 22 << "/doc.txt" << "1 Invalid action" << "";
        // The reply is "true" although the lock belongs to someone else; fileActions checks
        // afterwards that it was left as it was. Action 21 on the same file answers "false".
        QTest::newRow("18 locked by another member") << 18 << "/locked.txt" << "true" << "";
        QTest::newRow("18 locked by me") << 18 << "/mine.txt" << "true" << "";
        QTest::newRow("21 without lock") << 21 << "/plain.txt" << "true" << "";
        QTest::newRow("21 another member's lock") << 21 << "/locked.txt" << "false" << "";
        // "old x" lies in another Space than the rest of the rows. There action 18 is an error,
        // while action 26 below answers a plain "false".
        QTest::newRow("18 on a Space without soft locks")
            << 18 << "old x" << "3 File locks are not supported on this Space" << "";
        QTest::newRow("18 on a folder") << 18 << "/box" << "1 Invalid action" << "";
        QTest::newRow("26 on a folder") << 26 << "/box" << "1 Invalid action" << "";
        QTest::newRow("26 without read confirmations") << 26 << "old x" << "false" << "";
        QTest::newRow("20 not offline-available") << 20 << "/plain.txt" << "true" << "";
        QTest::newRow("11 on a folder") << 11 << "/box" << "1 Invalid target for action" << "";
        QTest::newRow("11 without publication") << 11 << "/plain.txt" << "1 Invalid target for action" << "";
        QTest::newRow("24 on a file") << 24 << "/doc.txt" << "1 Invalid target for action" << "";
        QTest::newRow("25 folder without inbox") << 25 << "/empty" << "1 Invalid target for action" << "";
        QTest::newRow("9 version on disk not published") << 9 << "/plain.txt" << "true" << "";
        QTest::newRow("10 without publications") << 10 << "/plain.txt" << "true" << "";
        // A path inside the Space without a recorded entry gives error 43; a path in no Space
        // fails with 21.
        QTest::newRow("entry not recorded") << 3 << "/nothing-here.txt" << "43 File not found" << "";
        QTest::newRow("path in no Space") << 3 << "nowhere" << "21 Unknown Space: 0" << "";
    }

    void fileActions()
    {
        QFETCH(int, action);
        QFETCH(QString, where);
        QFETCH(QString, outcome);
        QFETCH(QString, signal);
        // Must keep the same order as the spies below, since names and spies are matched by index.
        const QStringList names {"showFileInfo", "showFileVersions", "showFileActivities", "showFileVersionComment",
            "publishRecentFileVersion", "showFolderInboxInformation"};
        // A QSignalSpy is a QObject and cannot be copied into a list, hence the shared pointers.
        QList<QSharedPointer<QSignalSpy>> spies {
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::showFileInfo),
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::showFileVersions),
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::showFileActivities),
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::showFileVersionComment),
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::publishRecentFileVersion),
            QSharedPointer<QSignalSpy>::create(signals_(), &CHttpApiSignals::showFolderInboxInformation)};
        const QSharedPointer<CSpace> team = m_World.space(m_World.team);
        // Taken before the request and compared again at the end of each row, so rows that act on
        // other files guard this lock too.
        const CSoftLock lockBefore = team->getFileLock(m_World.file(QStringLiteral("/locked.txt")).getGlobalID());

        const CApiTestReply reply = act(action, resolve(where));
        QVERIFY2(contextMenuActionsOutcome(reply) == outcome, reply.body.constData());
        // Checks the expected signal for one call and the other five for none, so an additional
        // signal also fails the row.
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(spies.at(i)->count(), names.at(i) == signal ? 1 : 0);
        if (!signal.isEmpty()) {
            // Every view names the Space and the entry.
            const QList<QVariant> arguments = spies.at(names.indexOf(signal))->at(0);
            QCOMPARE(arguments.at(0).toUInt(), m_World.team);
            // The entry's ID sits at a different place in the argument list: index 2 for
            // showFolderInboxInformation, index 3 for the other five.
            const int fileArgument = signal == QLatin1String("showFolderInboxInformation") ? 2 : 3;
            QCOMPARE(arguments.at(fileArgument).toUInt(), m_World.fileID(where));
        }
        // Another member's lock is never set or taken here.
        const CSoftLock lockAfter = team->getFileLock(m_World.file(QStringLiteral("/locked.txt")).getGlobalID());
        QCOMPARE(lockAfter.getUserName(), lockBefore.getUserName());
        // The same user name is not enough, as a released lock could still carry it; the lock must
        // also be neither own nor deleted.
        QVERIFY(!lockAfter.isOwn() && !lockAfter.isDeleted());
    }

    void pathComponents_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("names");
        // The path starts with the root, named "/", followed by one component per level, so
        // "/box/inner.txt" gives three names.
        QTest::newRow("directly below the root") << "/doc.txt" << QStringList {"/", "doc.txt"};
        QTest::newRow("below a folder") << "/box/inner.txt" << QStringList {"/", "box", "inner.txt"};
    }

    void pathComponents()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, names);
        QSignalSpy info(signals_(), &CHttpApiSignals::showFileInfo);
        QCOMPARE(contextMenuActionsOutcome(act(3, m_World.local(path))), QStringLiteral("true"));
        QCOMPARE(info.count(), 1);
        // Argument 4 of showFileInfo is a list of maps; the names are collected in order, so a
        // swapped or missing level shows up in the comparison.
        QStringList got;
        for (const QVariant &component : info.at(0).at(4).toList())
            got << component.toMap().value(QStringLiteral("Name")).toString();
        QCOMPARE(got, names);
        // The last component is the entry itself.
        QCOMPARE(info.at(0).at(4).toList().last().toMap().value(QStringLiteral("FileID")).toUInt(), m_World.fileID(path));
    }

    void ownLockAndUnlock()
    {
        // Uses a file that starts without a lock and ends without one, so the test leaves no lock
        // behind.
        const QSharedPointer<CSpace> team = m_World.space(m_World.team);
        const QByteArray globalID = m_World.file(QStringLiteral("/plain.txt")).getGlobalID();
        QCOMPARE(contextMenuActionsOutcome(act(18, m_World.local(QStringLiteral("/plain.txt")))), QStringLiteral("true"));
        QVERIFY(team->getFileLock(globalID).isOwn());
        QCOMPARE(contextMenuActionsOutcome(act(21, m_World.local(QStringLiteral("/plain.txt")))), QStringLiteral("true"));
        const CSoftLock after = team->getFileLock(globalID);
        // Both forms of "unlocked" are accepted: no lock record for the file, or one that is
        // marked as deleted.
        QVERIFY(after.getFileGlobalID().isEmpty() || after.isDeleted());
    }

    void publicUrls()
    {
        // Not the published version: the object with an empty URL.
        const CApiTestReply older = act(11, m_World.local(QStringLiteral("/old.txt")));
        // The whole map is compared, so a version without a publication is a success with an empty
        // URL and not an error.
        QCOMPARE(older.map(), (QVariantMap {{"result", true}, {"action", "copyUrl"}, {"publicUrl", ""}}));

        const CApiTestReply copy = act(11, m_World.local(QStringLiteral("/doc.txt")));
        const QString url = copy.map().value(QStringLiteral("publicUrl")).toString();
        QVERIFY2(url.startsWith(QLatin1String("http")) && url.contains(QLatin1String("://")), qPrintable(url));
        QCOMPARE(copy.map().value(QStringLiteral("action")).toString(), QStringLiteral("copyUrl"));

        const CApiTestReply mail = act(12, m_World.local(QStringLiteral("/doc.txt")));
        QCOMPARE(mail.map().value(QStringLiteral("action")).toString(), QStringLiteral("emailUrl"));
        // Copying and mailing must hand out the same URL.
        QCOMPARE(mail.map().value(QStringLiteral("publicUrl")).toString(), url);
        QCOMPARE(mail.map().value(QStringLiteral("emailSubject")).toString(), QStringLiteral("Published file: doc.txt"));
        const QString mailto = mail.map().value(QStringLiteral("emailMailtoURL")).toString();
        QVERIFY(mailto.startsWith(QLatin1String("mailto:?subject=Published%20file%3A%20")));
        // The URL becomes the body of the mail link, so it has to be encoded completely; an
        // unencoded "&" or "?" in it could cut the body short.
        QCOMPARE(mailto, QStringLiteral("mailto:?subject=Published%20file%3A%20doc.txt&body=")
                + contextMenuActionsMailEncoded(url));
        // mid(7) skips "mailto:", whose colon is the one allowed. Colons and slashes of the
        // subject and the URL must appear as %3A and %2F.
        QVERIFY(!mailto.mid(7).contains(QLatin1Char(':')) && !mailto.contains(QLatin1Char('/')));

        // The key of an encrypted publication rides in "k".
        const CApiTestReply secret = act(11, m_World.local(QStringLiteral("/secret.txt")));
        // Base64url without padding has no "+", "/" or "=", so the key can stand in the query
        // without escaping.
        const QUrlQuery query(QUrl(secret.map().value(QStringLiteral("publicUrl")).toString()));
        QCOMPARE(query.queryItemValue(QStringLiteral("k")).toLatin1(),
            m_World.encryptionKey.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }

    void inboxUrls()
    {
        const QString box = m_World.local(QStringLiteral("/box"));
        const CApiTestReply copy = act(24, box);
        const QString url = copy.map().value(QStringLiteral("publicUrl")).toString();
        // Read straight from the table, so the expected URL does not depend on the API under test.
        const QByteArray inboxGlobalID = sqlInboxGlobalID();
        QCOMPARE(url,
            QStringLiteral("https://inbox.example:8443/drop/inbox/%1/%2")
                .arg(QString::fromLatin1(m_World.space(m_World.team)->getGlobalSpaceID()),
                    QString::fromLatin1(inboxGlobalID)));
        // The mail form carries the same URL as the copy form, encoded in the body; the subject
        // "Inbox: box" becomes "Inbox%3A%20box".
        const CApiTestReply mail = act(25, box);
        QCOMPARE(mail.map().value(QStringLiteral("emailSubject")).toString(), QStringLiteral("Inbox: box"));
        QCOMPARE(mail.map().value(QStringLiteral("emailMailtoURL")).toString(),
            QStringLiteral("mailto:?subject=Inbox%3A%20box&body=") + contextMenuActionsMailEncoded(url));
    }

    void confirmRead()
    {
        const QString path = m_World.local(QStringLiteral("/box/inner.txt"));
        // The ID of the version in the file system, which is the one the action marks as read.
        const quint32 version = m_World.file(QStringLiteral("/box/inner.txt")).getCurrentVersionIDInFS();
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::versionEntryChanged);
        QCOMPARE(contextMenuActionsOutcome(act(26, path)), QStringLiteral("true"));
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("ID = %1 AND OpenTime > 0").arg(version))
            == 1);
        // The signal may arrive before or after this line. wait() notices only new emissions, so
        // the count is checked first; the 60000 ms are an upper limit.
        QVERIFY(changed.count() >= 1 || changed.wait(60000));
        // A second confirmation of the same version answers "false", so callers can tell the first
        // one from a repeat.
        QCOMPARE(contextMenuActionsOutcome(act(26, path)), QStringLiteral("false"));
    }

    // A version in the file system that is not stored: nothing is written.
    void confirmReadOfAMissingVersion()
    {
        // Both version columns of the file are pointed at 987654, an ID without a row in
        // tbl_version. The file stays like this, which is possible because no other test here uses
        // /bad.txt.
        const quint32 id = m_World.fileID(QStringLiteral("/bad.txt"));
        QVERIFY(CContextMenuWorld::setColumn(id, QStringLiteral("CurrentVersionIDInFS"), 987654));
        QVERIFY(CContextMenuWorld::setColumn(id, QStringLiteral("CurrentVersionID"), 987654));
        // The columns were written directly in the database, so the caches have to be refreshed
        // before the request can see them.
        m_World.refreshCaches();
        const int versions = CDBFixture::count(QStringLiteral("tbl_version"));
        QCOMPARE(contextMenuActionsOutcome(act(26, m_World.local(QStringLiteral("/bad.txt")))), QStringLiteral("false"));
        // The total shows that no row was added or lost, and the next check that none appeared
        // under the missing ID.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), versions);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("ID = 987654")), 0);
    }

    void downloadAndRemoveLocally_data()
    {
        // "queued" is the value isDownloading must have after action 19. In both rows the offline
        // flag is switched on; they differ in whether a download is found waiting.
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("queued");
        QTest::newRow("any network: switched only") << "any" << false;
        QTest::newRow("no network: download queued") << "none" << true;
    }

    void downloadAndRemoveLocally()
    {
        QFETCH(QString, connection);
        QFETCH(bool, queued);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DOWNLOAD_NETWORK_CONNECTION, connection));
        const QString relative = QStringLiteral("/box/inner.txt");
        const QString path = m_World.local(relative);
        const CDBFile before = m_World.file(relative);
        // The starting point of both rows: the first row ends by switching the flag off again,
        // which lets the second begin in the same state.
        QVERIFY(!before.getFlags().testFlag(CDBFileFlag::OfflineAvailable));
        // Only blob names are ever downloaded.
        QVERIFY(contextMenuActionsExec(QStringLiteral("UPDATE tbl_version SET ResourceID = ? WHERE ID = ?"),
            {QByteArray("CTXMENUINNERBLOB").leftJustified(32, '0'), before.getCurrentVersionID()}));
        // The resource name just written has 16 characters and is filled up with '0' to 32. As it
        // went in by plain SQL, the caches are refreshed before the request.
        m_World.refreshCaches();
        QSignalSpy hub(CSwitchBoard::instance(), &CSwitchBoard::menuAction);

        QCOMPARE(contextMenuActionsOutcome(act(19, path)), QStringLiteral("true"));
        QVERIFY(hub.count() == 1 || hub.wait(60000));
        // Argument 2 of menuAction is the name of the action and argument 1 the ID of the file.
        QCOMPARE(hub.at(0).at(2).toString(), QStringLiteral("Download"));
        QCOMPARE(hub.at(0).at(1).toUInt(), before.getID());
        // Fetched again, because "before" is a copy that still shows the old flags.
        const CDBFile on = m_World.file(relative);
        QVERIFY(on.getFlags().testFlag(CDBFileFlag::OfflineAvailable));
        const CDBVersion version = CGuiItemCache::instance()->getVersion(on.getCurrentVersionID(), true);
        QCOMPARE(CTransferManager::instance()->isDownloading(m_World.team, version.getResourceID()), queued);

        // Already offline-available and current: nothing more.
        hub.clear();
        // Repeating the action still answers "true" but sends no further event. An absence can
        // only be watched for a limited time, here 200 ms.
        QCOMPARE(contextMenuActionsOutcome(act(19, path)), QStringLiteral("true"));
        QVERIFY(!hub.wait(200));

        QCOMPARE(contextMenuActionsOutcome(act(20, path)), QStringLiteral("true"));
        QVERIFY(hub.count() == 1 || hub.wait(60000));
        // The spy is not cleared after the repeated download, so a late second "Download" would
        // sit at index 0 and fail this line.
        QCOMPARE(hub.at(0).at(2).toString(), QStringLiteral("RemoveLocal"));
        QVERIFY(!m_World.file(relative).getFlags().testFlag(CDBFileFlag::OfflineAvailable));
    }

    // The hub's "MenuAction" reaches the event stream of the virtual file
    // system over loopback.
    void menuActionOnTheEventStream()
    {
        CRawHttpClient stream;
        // The stream writes nothing until its first event: a Space that
        // nobody has announces itself until the stream answers.
        CScenarioFixture::openEvents(
            &stream, CApiTestClient::port(), m_World.client->cookie(), QByteArrayLiteral("FuseFileSystem"), 0);
        // An event sent before the stream is connected would be lost, so each round sends it again
        // and then waits up to 100 ms for the first byte. Once that has arrived, the stream is
        // known to be listening.
        QVERIFY(CScenarioFixture::waitUntil([&stream] {
            emit CSwitchBoard::instance()->doSpaceDeleted(424242);
            return stream.waitForReceived(1, 100);
        }));
        const QString path = m_World.local(QStringLiteral("/doc.txt"));
        QCOMPARE(contextMenuActionsOutcome(act(19, path)), QStringLiteral("true"));
        QVERIFY(CScenarioFixture::waitForEvent(&stream, "MenuAction"));
        QVERIFY(stream.buffered().contains("Download"));
        // Undoes the download switch and gives a second event. It is recognized by "RemoveLocal",
        // since "MenuAction" was already received for the first.
        QCOMPARE(contextMenuActionsOutcome(act(20, path)), QStringLiteral("true"));
        QVERIFY(CScenarioFixture::waitForEvent(&stream, "RemoveLocal"));
    }

    // Last: the publications stay, but their withdrawal is on its way.
    void unpublishQueuesEvents_data()
    {
        // QtTest runs the slots in the order of their declaration, so these rows stand after
        // publicUrls and fileActions, which need the publications. /old.txt suits action 10
        // because its published version is not the one on disk, as the empty URL in publicUrls
        // shows.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("path");
        QTest::newRow("9 the published version on disk") << 9 << "/doc.txt";
        QTest::newRow("10 every published version") << 10 << "/old.txt";
    }

    void unpublishQueuesEvents()
    {
        QFETCH(int, action);
        QFETCH(QString, path);
        // Only the reply is checked; the withdrawal goes on after the answer.
        QCOMPARE(contextMenuActionsOutcome(act(action, m_World.local(path))), QStringLiteral("true"));
    }

private:
    // Declared under plain "private" and not "private slots", so QtTest does not run it as a test.
    QByteArray sqlInboxGlobalID() const
    {
        CDBConnection::lockDatabase();
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT GlobalID FROM tbl_inbox WHERE SpaceID = ?"));
        query.bindValue(0, m_World.team);
        QByteArray id;
        // next() moves to the first row and must succeed before value() is read. Without a row the
        // ID stays empty; the lock is released either way.
        if (query.execute() && query.next())
            id = query.value(0).toByteArray();
        CDBConnection::unlockDatabase();
        return id;
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the generated moc code has to be included below,
// after the class is defined.
KM_TEST_MAIN(TestContextMenuActions)
#include "tst_contextmenuactions.moc"
