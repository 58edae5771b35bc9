/*
 * Tests the version functions of the JSON API end to end: files are written through the engine,
 * requests go out over HTTP, and each reply is compared with the database rows and with the number
 * of event groups processed meanwhile. One scenario, one Space and one client session, made in
 * initTestCase(), serve all tests, so a test that alters shared state has to put it back. init()
 * starts the engine again before each test. The tests stay apart by writing files of different
 * names through fileWithVersions(), which hands back the file ID and the version IDs that the
 * requests then use.
 */
#include <functional>
#include <memory>

#include <QSignalSpy>
#include <QtTest>

#include "core/GuiItemCache.h"
#include "db/RightMap.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TestMain.h"

namespace {

// A lookup answers at once: a reply missing after this long never comes.
constexpr int kVersionsShortDeadlineMs = 20000;

} // namespace

// The version functions over loopback with a real "api" session, on a
// Space of the Host Server double whose files got their versions through
// the engine (watcher, archiver, upload); the changing functions' events
// are applied by the Space's own synchronizer task.
class TestVersions : public QObject
{
    Q_OBJECT

private:
    // Declared before the client, so that it is also destroyed after it if cleanupTestCase() did
    // not get to reset both.
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    // 0 until initTestCase() has created the Space; createSpace() returning 0 counts as a failure
    // there.
    quint32 m_SpaceID = 0;

    // Asks for no lock. Code that needs the Space lock takes it itself, as deleteVersionRefused()
    // does around the owner and the user's rights.
    QSharedPointer<CSpace> space() const { return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None); }

    // Empty for error code 0, otherwise code and message in one string, so that a test compares
    // both at once: code 20 with "versionId missing" becomes "20 versionId missing".
    static QString errorOf(const CApiTestReply &reply)
    {
        // The message is filled in last, so a percent sign in it is not taken for a placeholder.
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The request; `groups` receives how many event groups were processed
    // while it was answered.
    CApiTestReply post(const QString &function, const QVariantMap &parameters, int *groups = nullptr) const
    {
        // The spy has to exist before the request goes out, or groups finished while postJson()
        // waits would be missed. The signature is matched as text at run time: if the signal
        // changes and this string does not, the count stays 0.
        QSignalSpy spy(CSwitchBoard::instance(), SIGNAL(doGuiEventGroupProcessingFinished(QByteArray,bool)));
        const CApiTestReply reply = m_Client->postJson(function, parameters);
        // Set, not added to: a caller may pass the same variable to several requests and reads the
        // count of the last one.
        if (groups)
            *groups = spy.count();
        return reply;
    }

    // `name` written `count` times with new content each time, every
    // version archived and uploaded; its file ID and version IDs ascending.
    bool fileWithVersions(const QString &name, int count, quint32 *fileID, QList<quint32> *versions)
    {
        // The number makes the contents differ: for "list.txt" and a count of 3 they run from
        // "list.txt edition 1" to "list.txt edition 3".
        for (int i = 1; i <= count; ++i) {
            if (!m_Scenario->writeVersion(m_SpaceID, name, name.toUtf8() + " edition " + QByteArray::number(i))) {
                qWarning("%s", qPrintable(m_Scenario->lastError()));
                return false;
            }
        }
        // Path and Name are joined and compared with "/" plus the name, so only a file directly in
        // the root of the Space matches. The mask looks at the lowest three flag bits alone: 4 and
        // 12 pass, 5 does not.
        CDBQuery file = CDBQuery::mkPrepared(
            QStringLiteral("SELECT ID FROM tbl_file WHERE SpaceID = ? AND Path || Name = ? AND (Flags & 7) = 4"));
        file.bindValue(0, m_SpaceID);
        file.bindValue(1, QLatin1Char('/') + name);
        if (!file.execute() || !file.next())
            return false;
        *fileID = file.value(0).toUInt();
        // Emptied first, so that a list used before does not add to the count checked at the end.
        versions->clear();
        // The order by ID is what lets the tests take first() as the oldest version and last() as
        // the newest.
        CDBQuery rows = CDBQuery::mkPrepared(QStringLiteral("SELECT ID FROM tbl_version WHERE FileID = ? ORDER BY ID"));
        rows.bindValue(0, *fileID);
        if (!rows.execute())
            return false;
        // The size is compared before anything is waited for: a wrong number of versions fails at
        // once, and for a count of at least 1 it also makes sure that last() has an element to
        // return.
        while (rows.next())
            versions->append(rows.value(0).toUInt());
        // The file names its newest version current once the engine went
        // through all of it.
        return versions->size() == count
            && CScenarioFixture::waitUntil([&] { return currentVersionOf(*fileID) == versions->last(); });
    }

    // Reads the row directly and not through the item cache, so it shows what has really been
    // stored. A failed query and a missing row both give 0.
    static quint32 currentVersionOf(quint32 fileID)
    {
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT CurrentVersionID FROM tbl_file WHERE ID = ?"));
        row.bindValue(0, fileID);
        return row.execute() && row.next() ? row.value(0).toUInt() : 0;
    }

    // Gives -1 for a failed query or a missing row. That value has each bit set, so a check that a
    // flag is clear fails on it instead of passing by accident.
    static int versionFlagsOf(quint32 versionID)
    {
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT Flags FROM tbl_version WHERE ID = ?"));
        row.bindValue(0, versionID);
        return row.execute() && row.next() ? row.value(0).toInt() : -1;
    }

    // Rows written behind the item cache's back: it reads them again.
    static bool setColumn(const QString &table, quint32 id, const QString &column, const QVariant &value)
    {
        const bool done = SynchronizerTestUtil::setColumn(table, id, column, value);
        // Emptied even if the write failed; the caller learns of the failure from the returned
        // value.
        CGuiItemCache::instance()->squeeze(0);
        return done;
    }

    // Gives an empty map if no view has this ID. A missing "deleted" then reads as false, so the
    // list of IDs should be compared before a version is checked for not being deleted.
    static QVariantMap viewOf(const QVariantList &views, quint32 versionID)
    {
        for (const QVariant &view : views) {
            if (view.toMap().value(QStringLiteral("versionId")).toUInt() == versionID)
                return view.toMap();
        }
        return QVariantMap();
    }

private slots:
    void initTestCase()
    {
        // The order matters: the fixture is set up before the API starts, the Space exists before
        // the engine runs, and the client comes last because it needs the running API for its
        // session. If a check fails here, Qt Test runs none of the test functions.
        m_Scenario.reset(new CScenarioFixture(QStringLiteral("versions")));
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Versions"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // Runs before each data row too. The "infs" row of deleteVersionRefused() leaves the engine
    // stopped, and this starts it for whatever follows; mostly it is called with the engine
    // already running.
    void init() { QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError())); }

    void cleanupTestCase()
    {
        // The client goes first, while the scenario it was created on top of is still there.
        m_Client.reset();
        m_Scenario.reset();
    }

    // ---- Lookups ------------------------------------------------------------

    void getVersionsOfUnknownFile_data()
    {
        QTest::addColumn<QVariant>("fileId");
        QTest::addColumn<QString>("error");
        // The expected texts show how the parameter is read: a missing value and one that is not a
        // number both count as 0, and the message names the number that was looked up, not the
        // text sent.
        QTest::newRow("9") << QVariant(9) << QStringLiteral("20 Unknown fileId=9");
        QTest::newRow("absent") << QVariant() << QStringLiteral("20 Unknown fileId=0");
        QTest::newRow("not a number") << QVariant(QStringLiteral("x")) << QStringLiteral("20 Unknown fileId=0");
    }

    // Runs before any file is written: no file row has ID 9 yet.
    void getVersionsOfUnknownFile()
    {
        QFETCH(QVariant, fileId);
        QFETCH(QString, error);
        // Makes sure of the precondition for the row "9". Qt Test runs the slots in the order of
        // their declaration, so a test that writes files must not be moved above this one.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"), QStringLiteral("FileID = 9")), 0);
        QVariantMap parameters;
        // An invalid variant stands for a parameter that is left out entirely, not for one sent
        // with an empty value.
        if (fileId.isValid())
            parameters.insert(QStringLiteral("fileId"), fileId);
        const CApiTestReply reply = post(QStringLiteral("getVersions"), parameters);
        // Checked on its own, so that a request without an answer is not mistaken for a wrong
        // error text.
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(reply.status >= 400);
    }

    void versionIdChecked_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("error");
        // Four functions with three rows each give twelve cases. An ID of 0 is expected to be
        // answered like a missing one, while 4711 gets as far as the lookup and is named in the
        // message.
        for (const char *function : {"getVersion", "deleteVersion", "setCurrentVersion", "resolveVersionConflict"}) {
            QTest::addRow("%s absent", function)
                << QString::fromLatin1(function) << QByteArray() << QStringLiteral("20 versionId missing");
            QTest::addRow("%s zero", function)
                << QString::fromLatin1(function) << QByteArray("versionId=0") << QStringLiteral("20 versionId missing");
            QTest::addRow("%s unknown", function) << QString::fromLatin1(function) << QByteArray("versionId=4711")
                                                  << QStringLiteral("20 Unknown versionId=4711");
        }
    }

    // Answered at once, within a short deadline, and nothing is generated.
    void versionIdChecked()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, query);
        QFETCH(QString, error);
        // Created before the connection, so that no group set off by the request can escape the
        // count checked at the end.
        QSignalSpy groups(CSwitchBoard::instance(), SIGNAL(doGuiEventGroupProcessingFinished(QByteArray,bool)));
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        // The changes take their parameters from the JSON body.
        const bool get = function == QLatin1String("getVersion");
        QByteArray body;
        if (!get) {
            // Turns the query form of the data rows into JSON: "versionId=4711" becomes
            // {"versionId":4711}, with the value unquoted and so a number. An empty query splits
            // into a single empty part, and the body is then {}.
            const QList<QByteArray> pair = query.split('=');
            body = pair.size() == 2 ? "{\"" + pair.first() + "\":" + pair.last() + "}" : QByteArray("{}");
        }
        // Written by hand, because this connection bypasses the client: the cookie has to be added
        // for the request to belong to its session, and Content-Length has to match the body,
        // which is empty for GET. The request line reads for example "GET
        // /api/getVersion?versionId=0 HTTP/1.1".
        connection.send((get ? "GET" : "POST") + QByteArray(" /api/") + function.toUtf8()
            + (get && !query.isEmpty() ? "?" + query : QByteArray()) + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\nCookie: " + m_Client->cookie() + "\r\n\r\n" + body);
        CRawHttpReply raw;
        QVERIFY(connection.readReply(&raw, kVersionsShortDeadlineMs));
        bool parsed = false;
        const QVariantMap reply = QtJson::parse(raw.body, parsed).toMap();
        // A body that is no JSON is printed as it came, which tells more than a failed comparison
        // of empty values.
        QVERIFY2(parsed, raw.body.constData());
        // Same form as errorOf(), built from the parsed body because a raw reply has no error
        // accessors.
        QCOMPARE(QStringLiteral("%1 %2")
                     .arg(reply.value(QStringLiteral("error")).toInt())
                     .arg(reply.value(QStringLiteral("error_message")).toString()),
            error);
        QCOMPARE(raw.status, 400);
        QCOMPARE(groups.count(), 0);
    }

    // ---- Reading ------------------------------------------------------------

    void getVersionAndVersionList()
    {
        quint32 fileID = 0;
        QList<quint32> versions;
        // Three versions, so that after the oldest is deleted there is both a middle one and a
        // current one to be found unmarked.
        QVERIFY(fileWithVersions(QStringLiteral("list.txt"), 3, &fileID, &versions));

        // One version, bare.
        const CApiTestReply one
            = m_Client->get(QStringLiteral("getVersion"), "versionId=" + QByteArray::number(versions.at(1)));
        QCOMPARE(one.status, 200);
        QCOMPARE(one.map().value(QStringLiteral("versionId")).toUInt(), versions.at(1));
        QCOMPARE(one.map().value(QStringLiteral("fileId")).toUInt(), fileID);
        QCOMPARE(one.map().value(QStringLiteral("spaceId")).toUInt(), m_SpaceID);
        // The functions that change something wrap the version in a map with "result"; this one
        // must not.
        QVERIFY(!one.map().contains(QStringLiteral("result")));

        // The oldest deleted through the API: the list keeps it, marked.
        int groups = 0;
        // Has to be in place before the deletion, as it is there to catch what is logged during
        // the request.
        CLogCapture log;
        const CApiTestReply deleted
            = post(QStringLiteral("deleteVersion"), {{QStringLiteral("versionId"), versions.first()}}, &groups);
        // A deletion under way is a successful one: nothing is reported.
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join(QStringLiteral("; "))));
        // Messages of lower severity are let through; only critical and fatal ones fail the test.
        for (const CLogCapture::Entry &entry : log.entries())
            QVERIFY2(entry.type != QtCriticalMsg && entry.type != QtFatalMsg, qPrintable(entry.text));
        QVERIFY2(deleted.status == 200, deleted.body.constData());
        QCOMPARE(groups, 1);
        QCOMPARE(deleted.map().value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(deleted.map().value(QStringLiteral("version")).toMap().value(QStringLiteral("deleted")), QVariant(true));
        // Marked at once; the Deleted flag itself comes with the server's copy of the event.
        QVERIFY(versionFlagsOf(versions.first()) & (CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress));

        const CApiTestReply list
            = m_Client->get(QStringLiteral("getVersions"), "fileId=" + QByteArray::number(fileID));
        QCOMPARE(list.status, 200);
        const QVariantList views = list.json.toList();
        QCOMPARE(views.size(), 3);
        QList<quint32> listed;
        for (const QVariant &view : views) {
            listed << view.toMap().value(QStringLiteral("versionId")).toUInt();
            QCOMPARE(view.toMap().value(QStringLiteral("fileId")).toUInt(), fileID);
        }
        // Compares the number, the IDs and the order in one go: the list must run from the oldest
        // version to the newest, with the deleted one still in its place.
        QCOMPARE(listed, versions);
        QCOMPARE(viewOf(views, versions.at(0)).value(QStringLiteral("deleted")), QVariant(true));
        QVERIFY(!viewOf(views, versions.at(1)).value(QStringLiteral("deleted")).toBool());
        QVERIFY(!viewOf(views, versions.at(2)).value(QStringLiteral("deleted")).toBool());

        // Deleted already (as the server's copy of the event leaves it):
        // success at once with the unchanged view.
        QVERIFY(setColumn(QStringLiteral("tbl_version"), versions.first(), QStringLiteral("Flags"),
            versionFlagsOf(versions.first()) | CDBVersionFlag::Deleted));
        // The flag was added to the bits already set, not written over them, so the row differs
        // from the listed state by Deleted at most. The count in groups goes from 1 back to 0,
        // which shows that no second event was processed.
        const CApiTestReply again
            = post(QStringLiteral("deleteVersion"), {{QStringLiteral("versionId"), versions.first()}}, &groups);
        QCOMPARE(again.status, 200);
        QCOMPARE(groups, 0);
        QCOMPARE(again.map().value(QStringLiteral("result")), QVariant(true));
        // Compares the whole view with the one listed before: whether the deletion is under way or
        // complete must make no difference to the client.
        QCOMPARE(again.map().value(QStringLiteral("version")).toMap(), viewOf(views, versions.first()));
    }

    // ---- Deleting -----------------------------------------------------------

    void deleteVersionRefused_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("error");
        // The first two rows expect the same message for different reasons: in one the version is
        // the file's current one, in the other it is only the one recorded as being on disk.
        QTest::newRow("current version") << "current" << "30 This version is the current version.";
        QTest::newRow("version in the file system") << "infs" << "30 This version is the current version.";
        QTest::newRow("retention guard")
            << "guard" << "30 File can't be deleted due to data retention settings";
        QTest::newRow("without the right") << "rights" << "30 Insufficient rights";
    }

    void deleteVersionRefused()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, error);
        quint32 fileID = 0;
        QList<quint32> versions;
        // The scenario is part of the name, as in "keep-guard.txt", so that each row starts with a
        // file and two versions of its own.
        QVERIFY(fileWithVersions(QStringLiteral("keep-%1.txt").arg(scenario), 2, &fileID, &versions));
        QCOMPARE(currentVersionOf(fileID), versions.last());
        const QSharedPointer<CSpace> target = space();
        QVERIFY(target);
        // The settings are changed directly in the Space object that the API works on. All tests
        // share it, so the values read below are kept to be written back after the request.
        CSpacePrivate &data = CSpaceTestAccess::data(*target);
        const QFlags<CSpace::SpaceFlag> flags = data.m_Flags;
        const quint32 period = data.m_DataRetentionPeriod;
        const quint32 type = data.m_DataRetentionType;
        const quint32 owner = data.m_SpaceOwner;
        const QSharedPointer<CSpaceUser> me = target->getUser(target->getLocalUser());
        QVERIFY(me);
        const quint32 rights = me->getUserRights();

        // The older version could normally be deleted, so in the other scenarios the refusal comes
        // from the one condition set up for it. Only "current" aims at the newest version.
        quint32 victim = versions.first();
        if (scenario == QLatin1String("current")) {
            victim = versions.last();
        } else if (scenario == QLatin1String("infs")) {
            // The older content still on disk; the engine stands still, so
            // that no task writes the file record meanwhile.
            m_Scenario->stopEngine();
            QVERIFY(setColumn(QStringLiteral("tbl_file"), fileID, QStringLiteral("CurrentVersionIDInFS"), victim));
        } else if (scenario == QLatin1String("guard")) {
            // Six months of legal retention: files of this month are kept.
            data.m_DataRetentionPeriod = 6;
            data.m_DataRetentionType = quint32(CSpace::DR_Legal);
            data.m_Flags = flags | CSpace::SF_DataRetentionDeleteGuard;
        } else if (scenario == QLatin1String("rights")) {
            // Read/Write, and no longer the owner (who counts as administrator).
            KM_SPACE_LOCKER(locker, target.data(), CSpace::LK_Write);
            data.m_SpaceOwner = 0;
            // The call takes the whole user record, so everything except the rights is passed back
            // as it was. Owner and rights change under the same write lock.
            me->setUserDetails(me->getUserID(), me->getSpaceID(), me->getAddressID(), me->getUserRegName(),
                me->getStatus(), CRightMap::ERightFlags(0x541), me->getJoinTime());
        }

        int groups = 0;
        const CApiTestReply reply = post(QStringLiteral("deleteVersion"), {{QStringLiteral("versionId"), victim}}, &groups);

        // Written back while the engine is still stopped; init() starts it before the next test.
        if (scenario == QLatin1String("infs"))
            QVERIFY(setColumn(QStringLiteral("tbl_file"), fileID, QStringLiteral("CurrentVersionIDInFS"), versions.last()));
        // The restoring is done for each scenario, whether it changed these values or not, and
        // before the reply is checked: a failing check leaves the function at once and would pass
        // the altered Space on to later tests.
        data.m_Flags = flags;
        data.m_DataRetentionPeriod = period;
        data.m_DataRetentionType = type;
        {
            // The block ends the lock before the checks below, which query the database.
            KM_SPACE_LOCKER(locker, target.data(), CSpace::LK_Write);
            data.m_SpaceOwner = owner;
            me->setUserDetails(me->getUserID(), me->getSpaceID(), me->getAddressID(), me->getUserRegName(),
                me->getStatus(), CRightMap::ERightFlags(int(rights)), me->getJoinTime());
        }
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(reply.status, 400);
        // A refusal has to come before an event is generated, not from an event that fails later.
        QCOMPARE(groups, 0);
        QVERIFY(!(versionFlagsOf(victim) & CDBVersionFlag::Deleted));
    }

    // ---- Current version ----------------------------------------------------

    void currentVersionAgain_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("groups");
        // Both functions get the version that is current already. One has nothing to do and
        // answers without an event; the other has to generate one even so, since the event is what
        // ends the conflict.
        QTest::newRow("setCurrentVersion: at once") << "setCurrentVersion" << 0;
        QTest::newRow("resolveVersionConflict: generated") << "resolveVersionConflict" << 1;
    }

    void currentVersionAgain()
    {
        QFETCH(QString, function);
        QFETCH(int, groups);
        quint32 fileID = 0;
        QList<quint32> versions;
        QVERIFY(fileWithVersions(function + QStringLiteral(".txt"), 2, &fileID, &versions));
        const quint32 current = versions.last();
        const quint32 conflicted = versions.first();
        // The older version conflicts with the current one.
        QVERIFY(setColumn(QStringLiteral("tbl_version"), conflicted, QStringLiteral("Flags"),
            versionFlagsOf(conflicted) | CDBVersionFlag::Conflicted));
        // The log keeps entries from earlier tests, so only the difference counts. The resolving
        // row, for example, expects exactly one more than this number.
        const int resolvedBefore = SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionConflictResolved);

        int processed = 0;
        const CApiTestReply reply = post(function, {{QStringLiteral("versionId"), current}}, &processed);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(processed, groups);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.map().value(QStringLiteral("version")).toMap().value(QStringLiteral("versionId")).toUInt(), current);
        const QVariantMap file = reply.map().value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("id")).toUInt(), fileID);
        QCOMPARE(file.value(QStringLiteral("currentVersionId")).toUInt(), current);
        QCOMPARE(currentVersionOf(fileID), current);
        // The event named the conflicted version: applying it ended the conflict.
        const bool resolved = !(versionFlagsOf(conflicted) & CDBVersionFlag::Conflicted);
        // Works in both directions: with no group the older version must still be marked as
        // conflicted, with one group the mark must be gone.
        QCOMPARE(resolved, groups == 1);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionConflictResolved) - resolvedBefore, groups);
    }

    void olderVersionMadeCurrent()
    {
        quint32 fileID = 0;
        QList<quint32> versions;
        QVERIFY(fileWithVersions(QStringLiteral("older.txt"), 2, &fileID, &versions));
        int groups = 0;
        const CApiTestReply reply
            = post(QStringLiteral("setCurrentVersion"), {{QStringLiteral("versionId"), versions.first()}}, &groups);
        QVERIFY2(reply.status == 200, reply.body.constData());
        // The counterpart of currentVersionAgain(): for a version that is not current yet,
        // setCurrentVersion does generate an event.
        QCOMPARE(groups, 1);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.map().value(QStringLiteral("version")).toMap().value(QStringLiteral("versionId")).toUInt(),
            versions.first());
        const QVariantMap file = reply.map().value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("id")).toUInt(), fileID);
        QCOMPARE(file.value(QStringLiteral("currentVersionId")).toUInt(), versions.first());
        // Read without waiting, so the change must have been applied by the time the reply arrives
        // and not merely queued.
        QCOMPARE(currentVersionOf(fileID), versions.first());
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc file has to be included after
// it; without that the meta-object code would be missing when linking.
KM_TEST_MAIN(TestVersions)

#include "tst_versions.moc"
