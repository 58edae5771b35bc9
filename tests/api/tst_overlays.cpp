/*
 * Sends getFileOverlay, getOverlayHoverText, openLocalFile and showInFileSystem requests to a
 * running API and compares the replies with state planted beforehand. initTestCase() writes files,
 * versions, an inbox, a published version and a foreign lock once, and the test functions share
 * those rows, so a request that may change a row has a file set aside for it. init() and cleanup()
 * renew the launcher, its record and PATH around each run. What was opened is read back from the
 * record file, because the launcher runs as a separate process.
 */
#include <memory>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "api/HttpApi.h"
#include "app/FileBrowser.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"
#include "transfer/TransferManager.h"

namespace {

// The downloads the overlay asks about, by the version's resource ID.
class OverlaysDownloads : public CTransferManager
{
public:
    QSet<QByteArray> downloading;
    // The number argument is ignored, so a version counts as downloading whenever its resource ID
    // is in the set.
    bool isDownloading(quint32, const QByteArray &resourceID) override { return downloading.contains(resourceID); }
};

// Table and column names are put into the SQL text because placeholders can only stand for values;
// the value and the ID are bound. Success means exactly one row changed, so an ID that matches
// nothing makes the caller's QVERIFY fail.
bool overlaysUpdate(const QString &table, quint32 id, const QString &column, const QVariant &value)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("UPDATE %1 SET %2 = ? WHERE ID = ?").arg(table, column));
    query.bindValue(0, value);
    query.bindValue(1, QVariant(id));
    return query.execute() && query.numRowsAffected() == 1;
}

// A failed query or a missing row gives -1.0, which passes neither the "still 0.0" checks nor the
// "greater than 0.0" check of the callers.
double overlaysOpenTime(quint32 versionID)
{
    CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(versionID));
    return row.execute() && row.next() ? row.value(0).toDouble() : -1.0;
}

} // namespace

// The shell extension's overlay functions and the two desktop requests over
// loopback with a real "api" session, on a KMPv3 Space with read
// confirmations ("Desk") and a plain one ("Other") of the scenario fixture.
// The desktop launcher is a recording script, the only program on PATH while
// a test function runs: it appends its arguments, one per line between < >,
// to a record file. The launcher is found once per process, so every test
// function starts from CFileBrowser::resetForTesting().
class TestOverlays : public QObject
{
    Q_OBJECT

private:
    // The client and both tree builders are set up on top of the scenario, so it is created before
    // them and released after them.
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CSpaceTreeBuilder> m_OtherTree;
    quint32 m_SpaceID = 0;
    quint32 m_OtherID = 0;
    // The first device of the local member; it owns the inbox and is the publisher of the
    // published version.
    quint32 m_Device = 0;
    QTemporaryDir m_Temp;
    QString m_Bin;
    QString m_Record;
    // PATH as it was before the first init() replaced it.
    QByteArray m_SavedPath;

    // Looks the Space up on each call, so the class keeps no shared pointer that could outlive the
    // scenario.
    QSharedPointer<CSpace> space(quint32 id) const { return KM_GET_SPACE(m_Scenario->manager(), id, CSpace::LK_None); }
    // The two parts are joined as they are, so callers pass the leading slash, as in
    // "/A/probe.txt".
    QString local(const QString &relative) const
    {
        return space(m_SpaceID)->getSpaceRoot().absolutePathAndName() + relative;
    }

    // Turns a reply into one comparable text: error 43 with its message becomes "43 Invalid file
    // key", and error 0 becomes an empty string, which the data rows use for success.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // Returns void because QVERIFY leaves the function with a bare return.
    void addLauncher()
    {
        const QString path = m_Bin + QStringLiteral("/xdg-open");
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write("#!/bin/sh\n"
                     "{ for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                     "  printf 'end\\n'; } >> \"$KM_TEST_LAUNCH_RECORD\"\n");
        script.close();
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // The arguments of each launch so far.
    QList<QStringList> launches() const
    {
        // init() deletes the record, so a file that cannot be opened simply means that nothing has
        // been launched yet.
        QFile in(m_Record);
        QList<QStringList> result;
        if (!in.open(QIODevice::ReadOnly))
            return result;
        // Arguments join the result only when their "end" line is reached, so a launch that is
        // still being written is not counted.
        QStringList current;
        for (const QString &line : QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("end")) {
                result << current;
                current.clear();
            } else if (!line.isEmpty()) {
                // Cuts the bracket at each end: "<abc>" has 5 characters, and mid(1, 3) leaves
                // "abc".
                current << line.mid(1, line.size() - 2);
            }
        }
        return result;
    }
    // Detached launches finish on their own time.
    bool waitForLaunches(int count) const
    {
        // Accepts more launches than asked for, so a surplus one ends the wait and is then caught
        // by the caller's exact comparison.
        return CScenarioFixture::waitUntil([&] { return launches().size() >= count; }, 30000);
    }
    // The launcher is handed a URL and not a path, so expected values go through the same full
    // encoding.
    static QString fileUrl(const QString &path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

    // Opens /A/open.txt, which must be the one launch on record: whatever a
    // refused request might have started went before it.
    void onlyTheProbeWasLaunched()
    {
        // The probe's version already has an OpenTime of 1000.0, so this request does not disturb
        // the files whose unread state is under test.
        const CApiTestReply probe = m_Client->postJson(QStringLiteral("openLocalFile"),
            {{"spaceId", m_SpaceID}, {"fileId", m_Tree->fileID(QStringLiteral("/A/probe.txt"))}});
        QCOMPARE(probe.map(), (QVariantMap{{"result", true}}));
        QVERIFY(waitForLaunches(1));
        // Compares the whole list: a launch left by an earlier request would be a second entry or
        // a different URL, and either one fails here.
        QCOMPARE(launches(), (QList<QStringList>{{fileUrl(local(QStringLiteral("/A/probe.txt")))}}));
    }

    // Only a null QByteArray means a folder. An empty but non-null content, such as "", would
    // still create a file.
    quint32 add(CSpaceTreeBuilder &tree, const QString &path, const QByteArray &content,
        const CSpaceTreeOptions &options = CSpaceTreeOptions())
    {
        return content.isNull() ? tree.folder(path, options) : tree.file(path, content, options);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Temp.isValid());
        m_Bin = m_Temp.filePath(QStringLiteral("bin"));
        m_Record = m_Temp.filePath(QStringLiteral("record"));
        QVERIFY(QDir().mkpath(m_Bin));
        // The launcher script inherits this variable and takes the record's path from it. The path
        // stays the same for the whole run, so setting it once is enough.
        qputenv("KM_TEST_LAUNCH_RECORD", QFile::encodeName(m_Record));
        m_SavedPath = qgetenv("PATH");

        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->addKmpv3Space(QStringLiteral("Desk"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        m_OtherID = m_Scenario->createSpace(QStringLiteral("Other"));
        QVERIFY2(m_OtherID != 0, qPrintable(m_Scenario->lastError()));
        // The error rows use 9 as the ID of an unknown Space, which holds only while no Space of
        // the scenario has that ID.
        QVERIFY(!m_Scenario->manager()->getAllSpaceIDs().contains(9));
        // Read confirmations, confirmed automatically.
        CSpacePrivate &data = CSpaceTestAccess::data(*space(m_SpaceID));
        // The bit is added to a copy of the current flags and the result written back, so the
        // Space's other flags stay set.
        QFlags<CSpace::SpaceFlag> flags = data.m_Flags;
        flags |= CSpace::SF_ReadConfirmations;
        data.m_Flags = flags;
        // Checks through the public getters that the flag written into the private data took
        // effect. openLocalFileMarksTheVersionRead() needs both: it expects OpenTime to change
        // without a separate confirmation.
        QVERIFY(space(m_SpaceID)->isReadConfirmationEnabled());
        QCOMPARE(space(m_SpaceID)->getReadConfirmationMode(), CSpace::RM_Automatic);
        // value(0) gives 0 when there is no such entry, which the next check rejects.
        m_Device = m_Scenario->spaces().localMember(m_SpaceID).deviceIDs.value(0);
        QVERIFY(m_Device != 0);

        m_Tree.reset(new CSpaceTreeBuilder(m_Scenario->spaces().db(), m_SpaceID, space(m_SpaceID)->getSpaceRoot()));
        m_OtherTree.reset(
            new CSpaceTreeBuilder(m_Scenario->spaces().db(), m_OtherID, space(m_OtherID)->getSpaceRoot()));
        // With read confirmations on, a version whose OpenTime is 0.0 shows as unread. Files meant
        // to show another overlay therefore start from these options, with a time above zero.
        CSpaceTreeOptions opened;
        opened.versionColumns.insert(QStringLiteral("OpenTime"), 1000.0);
        CSpaceTreeOptions unread;
        unread.versionColumns.insert(QStringLiteral("OpenTime"), 0.0);
        CSpaceTreeOptions trashed = opened;
        trashed.extraFlags = CDBFileFlag::Trashed;
        CSpaceTreeOptions conflicted = opened;
        conflicted.extraFlags = CDBFileFlag::VersionConflict;
        // Two versions and the offline flag are half of the "being downloaded" case. The other
        // half is the older version on disk, set further down, and the download that overlay()
        // reports.
        CSpaceTreeOptions stale = opened;
        stale.versions = 2;
        stale.extraFlags = CDBFileFlag::OfflineAvailable;
        // The null content makes this a folder, which the inbox is then attached to.
        QVERIFY(add(*m_Tree, QStringLiteral("/Box"), QByteArray()));
        QVERIFY(m_Scenario->spaces().db().addInbox(m_SpaceID, m_Device, QStringLiteral("/Box/")) != 0);
        for (const char *name : {"/A/synced.txt", "/A/published.txt", "/A/locked.txt", "/A/probe.txt"})
            QVERIFY(add(*m_Tree, QString::fromLatin1(name), "same", opened));
        QVERIFY(add(*m_Tree, QStringLiteral("/A/trashed.txt"), "gone", trashed));
        QVERIFY(add(*m_Tree, QStringLiteral("/A/conflict.txt"), "two", conflicted));
        QVERIFY(add(*m_Tree, QStringLiteral("/A/unread.txt"), "new", unread));
        QVERIFY(add(*m_Tree, QStringLiteral("/A/coming.txt"), "old", stale));
        // A record where a lock file stands: the filter answers, not the record.
        QVERIFY(add(*m_Tree, QStringLiteral("/A/~$report.docx"), "lock", opened));
        // unopened.txt has to stay at 0.0 through all refused opens, and elsewhere.txt through an
        // open without a launcher. Neither may be replaced by unread.txt, which a later test
        // really opens.
        QVERIFY(add(*m_Tree, QStringLiteral("/A/unopened.txt"), "unopened", unread));
        QVERIFY(add(*m_Tree, QStringLiteral("/A/elsewhere.txt"), "no launcher", unread));
        QVERIFY(add(*m_OtherTree, QStringLiteral("/theirs.txt"), "theirs", opened));

        // The stale file's disk holds its first version.
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/A/coming.txt"));
        // The file's current version remains the last one while the version on disk becomes the
        // first, so the two differ and a download is due.
        QVERIFY(overlaysUpdate(QStringLiteral("tbl_file"), m_Tree->fileID(QStringLiteral("/A/coming.txt")),
            QStringLiteral("CurrentVersionIDInFS"), versions.first()));
        // The row has an ExpiryTime of 0.0 and overlay() still expects the file to show as
        // published, so zero does not count as expired.
        const QVariantMap published{{"SpaceID", m_SpaceID}, {"FileID", m_Tree->fileID(QStringLiteral("/A/published.txt"))},
            {"VersionID", m_Tree->versionID(QStringLiteral("/A/published.txt"))}, {"PublisherID", m_Device},
            {"PublishTime", 1000.0}, {"ExpiryTime", 0.0}, {"PublishName", QStringLiteral("published.txt")}};
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), published) != 0);
        // The rows above were written straight to the database, so the caches are squeezed and
        // refreshed afterwards. Requests would otherwise risk being answered from what was cached
        // earlier.
        CGuiItemCache::instance()->squeeze(0);
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({m_SpaceID});

        CSoftLock lock;
        const QByteArray lockedID = CGuiItemCache::instance()
                                        ->getFile(m_Tree->fileID(QStringLiteral("/A/locked.txt")), true)
                                        .getGlobalID();
        QVERIFY(!lockedID.isEmpty());
        // The lock's ID is derived from its type and the file's global ID, so that global ID must
        // be known first.
        lock.setID(CSoftLocks::softLockID(CSoftLock::FileLock, lockedID));
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID(lockedID);
        lock.setUserName(QStringLiteral("bob"));
        lock.setDeviceID(9);
        lock.setTimeStamp(QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
        // Marks the lock as belonging to somebody else, the case that the "file locked by another"
        // row is about.
        lock.setOwn(false);
        lock.setSynced(true);
        bool added = false;
        QMap<QString, CSoftLock> locks;
        // The map is keyed by the lock's own ID, so setID() has to come before this.
        locks.insert(lock.getID(), lock);
        space(m_SpaceID)->getSoftLocks()->updateLocks(locks, added);

        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // Releases in the reverse order of creation: the client first, then the tree builders, and the
    // scenario they were built on last.
    void cleanupTestCase()
    {
        qputenv("PATH", m_SavedPath);
        m_Client.reset();
        m_Tree.reset();
        m_OtherTree.reset();
        m_Scenario.reset();
    }

    // Runs before every data row as well as every plain test function, so each row starts with an
    // empty record.
    void init()
    {
        // Empties the program directory and writes the launcher anew, since
        // openLocalFileWithoutLauncher() removes it.
        QDir bin(m_Bin);
        for (const QString &name : bin.entryList(QDir::Files))
            QVERIFY(bin.remove(name));
        addLauncher();
        QFile::remove(m_Record);
        // With only the test directory on PATH, the machine's own xdg-open cannot be picked up and
        // open real windows.
        qputenv("PATH", QFile::encodeName(m_Bin));
        // Clears the variables that describe the running desktop, so the result does not depend on
        // where the tests are run.
        for (const char *name : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION"})
            qunsetenv(name);
        // Comes last, so that the next search for a launcher sees the new PATH and environment.
        CFileBrowser::resetForTesting();
    }

    void cleanup()
    {
        qputenv("PATH", m_SavedPath);
        // Forgets the launcher that was found in the test directory, now that PATH is back to its
        // old value.
        CFileBrowser::resetForTesting();
    }

    // The inbox folder and the published file share overlay 5; the other rows have a value each.
    // The files apart from unread.txt have been opened, so being unread cannot explain their
    // result.
    void overlay_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("overlay");
        QTest::newRow("synced file") << "/A/synced.txt" << 2;
        QTest::newRow("folder with an inbox") << "/Box" << 5;
        QTest::newRow("conflicted file") << "/A/conflict.txt" << 3;
        QTest::newRow("file being downloaded") << "/A/coming.txt" << 8;
        QTest::newRow("file locked by another") << "/A/locked.txt" << 6;
        QTest::newRow("unread version") << "/A/unread.txt" << 9;
        QTest::newRow("published version") << "/A/published.txt" << 5;
    }
    void overlay()
    {
        QFETCH(QString, path);
        QFETCH(int, overlay);
        // Declared before the scoped instance that points to it, so it is destroyed after that
        // instance.
        OverlaysDownloads downloads;
        CTransferManager::CScopedInstanceForTesting transfers(&downloads);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/A/coming.txt"));
        // The last version of coming.txt is reported as downloading in every row, so the other
        // rows also show that a download elsewhere leaves their overlay alone.
        downloads.downloading.insert(CGuiItemCache::instance()->getVersion(versions.last(), true).getResourceID());

        // The path travels in a query string, so it is percent-encoded.
        const CApiTestReply reply = m_Client->get(QStringLiteral("getFileOverlay"),
            QStringLiteral("spaceId=%1&filePath=%2").arg(m_SpaceID).arg(QString::fromUtf8(QUrl::toPercentEncoding(path))).toUtf8());
        QCOMPARE(reply.status, 200);
        const quint32 id = m_Tree->fileID(path);
        // Splits the path the way the reply does: "/A/synced.txt" has 13 characters and its name
        // 10, which leaves the first 3, "/A/", as the folder. For "/Box" the name is "Box" and the
        // folder "/".
        const QString name = path.section(QLatin1Char('/'), -1);
        const QString folder = path.left(path.size() - name.size());
        QCOMPARE(reply.map(), (QVariantMap{{"fileId", id}, {"isDir", path == QLatin1String("/Box")}, {"name", name},
                                  {"overlay", overlay}, {"path", folder}, {"spaceId", m_SpaceID}}));
    }

    // The request sets "trashed", which the other overlay requests leave out. The file ID is
    // compared too, so the overlay must come from the trashed record itself.
    void overlayOfTrashedFile()
    {
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("getFileOverlay"),
            {{"spaceId", m_SpaceID}, {"filePath", "/A/trashed.txt"}, {"trashed", true}});
        QCOMPARE(reply.map().value(QStringLiteral("overlay")).toInt(), 4);
        QCOMPARE(reply.map().value(QStringLiteral("fileId")).toUInt(), m_Tree->fileID(QStringLiteral("/A/trashed.txt")));
    }

    void overlayNeutralAndEmpty_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QVariantMap>("expected");
        // The neutral answer carries fileId 0 even for ~$report.docx, which does have a record.
        // The second lock file has none and gets the same answer, so the name alone decides.
        const QVariantMap neutral{
            {"fileId", 0}, {"isDir", false}, {"name", ""}, {"overlay", 0}, {"path", ""}, {"spaceId", 0}};
        QTest::newRow("office lock file with a record") << "/A/~$report.docx" << neutral;
        QTest::newRow("lock file of another office program") << "/A/.~lock.report.odt#" << neutral;
        // An ordinary name without a record gives an empty object, not the neutral answer with its
        // zeros.
        QTest::newRow("no record") << "/A/none.txt" << QVariantMap();
    }
    void overlayNeutralAndEmpty()
    {
        QFETCH(QString, path);
        QFETCH(QVariantMap, expected);
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("getFileOverlay"), {{"spaceId", m_SpaceID}, {"filePath", path}});
        QCOMPARE(reply.status, 200);
        // Compares the JSON value itself, so the empty case must really be an object and not
        // something that merely converts to an empty map.
        QCOMPARE(reply.json, QVariant(expected));
    }

    // An incomplete key gives error 43. A complete key whose Space does not exist gives error 40,
    // which names the parameter and its value.
    void overlayKeyErrors_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("error");
        QTest::newRow("no key") << QVariantMap() << "43 Invalid file key";
        QTest::newRow("no path") << QVariantMap{{"spaceId", 1}} << "43 Invalid file key";
        QTest::newRow("unknown Space") << QVariantMap{{"spaceId", 9}, {"filePath", "/A/synced.txt"}}
                                       << "40 Invalid Parameter: 'spaceId' = 9";
    }
    void overlayKeyErrors()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, error);
        QCOMPARE(errorOf(m_Client->postJson(QStringLiteral("getFileOverlay"), parameters)), error);
    }

    // Compares the whole map, so an added, missing or reworded text fails.
    void hoverTexts()
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getOverlayHoverText"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap{{"unsynced", "Syncing File(s)"}, {"warning", "User Action Required"},
                                  {"synced", "All Synced"}, {"published", "File is Published"},
                                  {"locked", "File is Locked"}, {"old", "File is Not Current Version"}}));
    }

    // Text values starting with "@" are placeholders that the test body replaces with IDs of the
    // planted Spaces and files.
    void openLocalFileRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("web");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("error");
        // These parameters are complete and correct, so in the rows using them only the method,
        // the sender's address or the API root can cause the refusal.
        const QVariantMap good{{"spaceId", "@space"}, {"fileId", "@id:/A/unopened.txt"}};
        QTest::newRow("GET") << QByteArray("GET") << false << false << good << "2 HTTP method not allowed";
        QTest::newRow("from another machine") << QByteArray("POST") << false << true << good << "3 Unknown function";
        QTest::newRow("web API") << QByteArray("POST") << true << false << good << "3 Unknown function";
        QTest::newRow("no spaceId") << QByteArray("POST") << false << false
                                    << QVariantMap{{"fileId", "@id:/A/unopened.txt"}} << "20 Missing Space id";
        // With both parameters missing the Space is the one reported, so it is checked before the
        // file.
        QTest::newRow("neither spaceId nor fileId") << QByteArray("POST") << false << false << QVariantMap()
                                                    << "20 Missing Space id";
        QTest::newRow("no fileId") << QByteArray("POST") << false << false << QVariantMap{{"spaceId", "@space"}}
                                   << "20 Missing file id";
        // The file ID belongs to a real file, so the error has to come from the Space.
        QTest::newRow("unknown Space") << QByteArray("POST") << false << false
                                       << QVariantMap{{"spaceId", 9}, {"fileId", "@id:/A/unopened.txt"}}
                                       << "40 Unknown Space: 9";
        QTest::newRow("unknown file") << QByteArray("POST") << false << false
                                      << QVariantMap{{"spaceId", "@space"}, {"fileId", 987654}} << "43 File not found";
        // Sound form: a record of another Space is not opened below this one.
        QTest::newRow("file of another Space") << QByteArray("POST") << false << false
                                               << QVariantMap{{"spaceId", "@space"}, {"fileId", "@other:/theirs.txt"}}
                                               << "43 File not found";
    }
    void openLocalFileRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(bool, web);
        QFETCH(bool, remote);
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, error);
        QVariantMap resolved;
        // The prefix is cut off and the rest looked up as a path: "@id:" is 4 characters long, so
        // "@id:/A/unopened.txt" gives "/A/unopened.txt". Plain values such as 9 match no prefix
        // and pass unchanged.
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
            const QString text = it.value().toString();
            QVariant value = it.value();
            if (text == QLatin1String("@space"))
                value = m_SpaceID;
            else if (text.startsWith(QLatin1String("@id:")))
                value = m_Tree->fileID(text.mid(4));
            else if (text.startsWith(QLatin1String("@other:")))
                value = m_OtherTree->fileID(text.mid(7));
            resolved.insert(it.key(), value);
        }
        CApiTestReply reply;
        {
            // The fake address lasts only to the end of this block. The probe sent later must come
            // from loopback again, or it would be refused like the request under test.
            std::unique_ptr<CHttpFakeRemoteAddress> fake;
            if (remote)
                fake.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(), QStringLiteral("203.0.113.7")));
            if (method == "GET") {
                QByteArray query;
                // Writes the parameters in key order, for example "fileId=7&spaceId=3". The values
                // are numeric IDs, so they need no escaping.
                for (auto it = resolved.constBegin(); it != resolved.constEnd(); ++it)
                    query += (query.isEmpty() ? "" : "&") + it.key().toUtf8() + '=' + it.value().toString().toUtf8();
                reply = m_Client->get(QStringLiteral("openLocalFile"), query);
            } else {
                reply = m_Client->postJson(QStringLiteral("openLocalFile"), resolved,
                    web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
            }
        }
        // Makes sure that a reply arrived before its error is read, so a broken connection is not
        // mistaken for an API answer.
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        // A refused request must not mark the version as read either.
        QCOMPARE(overlaysOpenTime(m_Tree->versionID(QStringLiteral("/A/unopened.txt"))), 0.0);
        onlyTheProbeWasLaunched();
    }

    // Test functions run in the order they are declared, so overlay() has already seen unread.txt
    // as unread. This test changes that for good, and a test that needs the file unread has to
    // stand above it.
    void openLocalFileMarksTheVersionRead()
    {
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/A/unread.txt"));
        QCOMPARE(overlaysOpenTime(versionID), 0.0);
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("openLocalFile"), {{"spaceId", m_SpaceID}, {"fileId", m_Tree->fileID(QStringLiteral("/A/unread.txt"))}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap{{"result", true}}));
        QVERIFY(waitForLaunches(1));
        QCOMPARE(launches(), (QList<QStringList>{{fileUrl(local(QStringLiteral("/A/unread.txt")))}}));
        QVERIFY(overlaysOpenTime(versionID) > 0.0);
    }

    void openLocalFileWithoutLauncher()
    {
        // init() has already reset the launcher search, so the request looks for a launcher and
        // finds the directory empty.
        QVERIFY(QFile::remove(m_Bin + QStringLiteral("/xdg-open")));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/A/elsewhere.txt"));
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("openLocalFile"),
            {{"spaceId", m_SpaceID}, {"fileId", m_Tree->fileID(QStringLiteral("/A/elsewhere.txt"))}});
        QCOMPARE(reply.status, 200);
        // No launcher is an ordinary result of false with status 200, not an API error, and the
        // version stays unread because nothing was opened.
        QCOMPARE(reply.map(), (QVariantMap{{"result", false}}));
        QCOMPARE(overlaysOpenTime(versionID), 0.0);
    }

    // Rows without a spaceId get the "Desk" Space from the test body. Only the rows about the
    // Space itself name one, and there 0 counts as missing.
    void showInFileSystem_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("error");
        // The local path the reveal was asked for, when it does not exist.
        QTest::addColumn<QString>("missing");
        QTest::newRow("Space root") << QVariantMap{{"path", ""}} << QString() << QString();
        QTest::newRow("a file") << QVariantMap{{"path", "/A/synced.txt"}} << QString() << QString();
        QTest::newRow("nothing there") << QVariantMap{{"path", "/A/nothing"}} << QString() << "/A/nothing";
        // Sound form: the path must stay inside the Space.
        QTest::newRow("leaving the Space") << QVariantMap{{"path", "../Other"}} << "21 Invalid Parameter: 'path'"
                                           << QString();
        // "A" goes one level down, the first ".." returns to the root and the second leaves it, so
        // the path is refused although it begins inside the Space.
        QTest::newRow("leaving it deeper down") << QVariantMap{{"path", "A/../../x"}} << "21 Invalid Parameter: 'path'"
                                                << QString();
        QTest::newRow("no path") << QVariantMap() << "20 Missing path" << QString();
        QTest::newRow("no Space") << QVariantMap{{"path", ""}, {"spaceId", 0}} << "20 Missing Space id" << QString();
        QTest::newRow("unknown Space") << QVariantMap{{"path", ""}, {"spaceId", 9}} << "40 Unknown Space: 9" << QString();
    }
    void showInFileSystem()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, error);
        QFETCH(QString, missing);
        if (!parameters.contains(QStringLiteral("spaceId")))
            parameters.insert(QStringLiteral("spaceId"), m_SpaceID);
        // Has to exist before the request, or messages logged while it is handled would be missed.
        CLogCapture log;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("showInFileSystem"), parameters);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        if (error.isEmpty()) {
            // Folders open only through the desktop's URL handler, which this
            // platform does not offer: the reveal reaches the path and fails.
            QCOMPARE(reply.map(), (QVariantMap{{"result", false}}));
        }
        // Checks both directions: the message must appear for the missing path and must not appear
        // for existing paths or refused requests.
        QCOMPARE(log.contains(QStringLiteral("does not exist")), !missing.isEmpty());
        if (!missing.isEmpty())
            QVERIFY(log.contains(local(missing)));
        // The reveal must not have started the launcher in any row, including those answered
        // without an error.
        onlyTheProbeWasLaunched();
    }
};

KM_TEST_MAIN(TestOverlays)
#include "tst_overlays.moc"
