/*
 * Sends read-only file queries to the local API and compares the answers with a small file tree
 * written straight into a test database. The agent is started once, but init() builds a new
 * fixture, Space, tree and client session for every data row and cleanup() takes them down again,
 * so no row sees what another one left. Data tables name entries by path, expand() turns these
 * paths into IDs for the request, and paths() turns the IDs of an answer back into paths through
 * m_Paths. The last test swaps the application state from inside a request handler, to reach the
 * listings while the agent counts as stopping.
 */
#include <memory>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBFlags.h"
#include "misc/Cont.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TestMain.h"

namespace {

// Shared by emptyWhileStopping(), which registers a function under this name, and cleanup(), which
// removes it, so both must use the same text.
const QString kFilequeriesProbe = QStringLiteral("fileQueriesWhileStopping");

// Every function of this file with a query that names a real folder.
const char *const kFilequeriesFunctions[] = {"getFile", "getFiles", "getFolderContent", "getFullFolderContent",
    "getFolderContentState", "getFolderInfo", "getFilesWithUnconfirmedVersionsOrDelayedUploads", "findFiles"};

} // namespace

// The read-only file and folder functions over loopback with a real "api"
// session, on one Space of a real database:
//
//   /A/a1.txt (10 bytes)  /A/a2.txt (20, two versions)  /A/gone.txt (trashed)
//   /A/hidden.txt (not visible)  /A/sub/b1.txt (30)  /A/sub/deep/c1.txt (40)
//   /Empty/  /top.txt (5)  /pending.txt (6, two unconfirmed versions)
//   /A/sub/late.txt (8, one unconfirmed version)
class TestFileQueries : public QObject
{
    Q_OBJECT

private:
    // One directory serves the whole run, whereas the pointers below are replaced for each row. As
    // the first member it is destroyed last.
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<CApiTestClient> m_Client;
    // Tree path by file ID.
    QHash<quint32, QString> m_Paths;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Null content makes a folder and any other content a file. The test is isNull(), not
    // isEmpty(), so an empty file would need a QByteArray that is empty but not null, such as
    // QByteArray(""). The ID is recorded in m_Paths, without which paths() could not name the
    // entry.
    quint32 add(const QString &path, const QByteArray &content, const CSpaceTreeOptions &options = CSpaceTreeOptions())
    {
        const quint32 id = content.isNull() ? m_Tree->folder(path, options) : m_Tree->file(path, content, options);
        m_Paths.insert(id, path);
        return id;
    }

    // "{space}" becomes the Space ID, "{/a/b}" the ID of that entry.
    QByteArray expand(QByteArray query) const
    {
        query.replace("{space}", QByteArray::number(spaceID()));
        // The slash after the brace is required, so only tree paths match, and the match ends at
        // the first closing brace. With an ID of 6 for /A/sub, "id={/A/sub}" becomes "id=6".
        const QRegularExpression entry(QStringLiteral("\\{(/[^}]*)\\}"));
        QString text = QString::fromUtf8(query);
        QRegularExpressionMatch match;
        // The search starts from the beginning each time because a replacement shifts the
        // positions behind it. The loop ends because the inserted digits hold no brace.
        while ((match = entry.match(text)).hasMatch())
            text.replace(match.capturedStart(), match.capturedLength(),
                QString::number(m_Tree->fileID(match.captured(1))));
        return text.toUtf8();
    }

    // The tree paths of a list answer: numbers, or objects with "id" or
    // "fileId".
    QStringList paths(const QVariant &answer) const
    {
        QStringList result;
        for (const QVariant &element : answer.toList()) {
            const QVariantMap map = element.toMap();
            // A plain number converts directly. For an object this gives 0, which the value of
            // "id" or "fileId" then replaces; "id" wins if both are present.
            quint32 id = element.toUInt();
            if (map.contains(QStringLiteral("id")))
                id = map.value(QStringLiteral("id")).toUInt();
            else if (map.contains(QStringLiteral("fileId")))
                id = map.value(QStringLiteral("fileId")).toUInt();
            // An ID outside the tree shows up as "?" and the number, for example "?17", so a
            // failed comparison names the unexpected entry instead of dropping it.
            result << m_Paths.value(id, QStringLiteral("?%1").arg(id));
        }
        return result;
    }

    // Joins code and message, as in "43 File not found", so that one table column can hold both.
    // Success gives an empty string, which the tables write as QString().
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // Qt Test calls this before every data row, but runs a _data function before the first init()
    // of its test. The tables therefore cannot ask m_Tree for IDs and use placeholders that the
    // test bodies expand.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot()));
        m_Paths.clear();
        CSpaceTreeOptions two;
        // Both versions of /A/a2.txt have 20 bytes, so a folder size that counted the older one
        // too would be 20 too high.
        two.versions = 2;
        CSpaceTreeOptions trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        CSpaceTreeOptions invisible;
        // Clearing the Flags column is what makes /A/hidden.txt invisible to the listings.
        invisible.fileColumns.insert(QStringLiteral("Flags"), 0u);
        CSpaceTreeOptions unconfirmedTwice;
        unconfirmedTwice.versions = 2;
        // Version number 0 stands for a version that is not confirmed yet. Having two of them on
        // /pending.txt shows whether a file is listed once or once per version.
        unconfirmedTwice.versionColumns.insert(QStringLiteral("VersionNo"), 0u);
        CSpaceTreeOptions unconfirmed;
        unconfirmed.versionColumns.insert(QStringLiteral("VersionNo"), 0u);
        // Each folder is added before the entries in it. add() returns the new ID, so an ID of 0
        // fails the setup here.
        QVERIFY(add(QStringLiteral("/A"), QByteArray()));
        QVERIFY(add(QStringLiteral("/A/a1.txt"), QByteArray(10, 'a')));
        QVERIFY(add(QStringLiteral("/A/a2.txt"), QByteArray(20, 'b'), two));
        QVERIFY(add(QStringLiteral("/A/gone.txt"), QByteArray(7, 'g'), trashed));
        QVERIFY(add(QStringLiteral("/A/hidden.txt"), QByteArray(9, 'h'), invisible));
        QVERIFY(add(QStringLiteral("/A/sub"), QByteArray()));
        QVERIFY(add(QStringLiteral("/A/sub/b1.txt"), QByteArray(30, 'c')));
        QVERIFY(add(QStringLiteral("/A/sub/deep"), QByteArray()));
        QVERIFY(add(QStringLiteral("/A/sub/deep/c1.txt"), QByteArray(40, 'd')));
        QVERIFY(add(QStringLiteral("/A/sub/late.txt"), QByteArray(8, 'l'), unconfirmed));
        QVERIFY(add(QStringLiteral("/Empty"), QByteArray()));
        QVERIFY(add(QStringLiteral("/top.txt"), QByteArray(5, 't')));
        QVERIFY(add(QStringLiteral("/pending.txt"), QByteArray(6, 'p'), unconfirmedTwice));
        // The fixture's user logged in, so that the session check passes.
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // The item cache is reached through a global instance and outlives the fixture, so it is
        // squeezed before the test and again in cleanup(), after the database it was filled from
        // is gone.
        CGuiItemCache::instance()->squeeze(0);
    }

    // Runs after each row, also when a check has failed and left the test early. That is why the
    // application state and the probe function are reset here for every test. The rest goes in
    // reverse order of init(): the client first, then the login, then the tree builder and the
    // Space, and last the fixture whose database the builder was given.
    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        CJsonApi::removeFunctionForTesting(kFilequeriesProbe);
        m_Client.reset();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    // A file in the trash is still found by its ID. An ID that is 0, absent or not a number gives
    // the same error as an unknown one, so callers cannot tell these cases apart.
    void getFile_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("path");

        QTest::newRow("file") << QByteArray("id={/A/a2.txt}") << QString() << "/A/a2.txt";
        QTest::newRow("folder") << QByteArray("id={/A/sub}") << QString() << "/A/sub";
        QTest::newRow("trashed") << QByteArray("id={/A/gone.txt}") << QString() << "/A/gone.txt";
        QTest::newRow("unknown") << QByteArray("id=987654") << "43 File not found" << QString();
        QTest::newRow("zero") << QByteArray("id=0") << "43 File not found" << QString();
        QTest::newRow("missing") << QByteArray() << "43 File not found" << QString();
        QTest::newRow("not a number") << QByteArray("id=abc") << "43 File not found" << QString();
    }

    void getFile()
    {
        QFETCH(QByteArray, query);
        QFETCH(QString, error);
        QFETCH(QString, path);
        const CApiTestReply reply = m_Client->get(QStringLiteral("getFile"), expand(query));
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        if (error.isEmpty()) {
            QCOMPARE(reply.status, 200);
            // paths() expects a list, so the single file object is wrapped in one. The next check
            // takes the part after the last slash, "a2.txt" for "/A/a2.txt".
            QCOMPARE(paths(QVariantList{reply.json}), QStringList{path});
            QCOMPARE(reply.map().value(QStringLiteral("name")).toString(), path.section(QLatin1Char('/'), -1));
            // The local API's three extra keys.
            QVERIFY(reply.map().contains(QStringLiteral("isInFileSystem")));
        }
    }

    // One table for the functions that take a file key: request -> the
    // entries answered (as tree paths, in order) or the error.
    void fileKeys_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("entries");

        const QString invalidKey = QStringLiteral("43 Invalid file key");
        const QString unknownSpace = QStringLiteral("40 Invalid Parameter: 'spaceId' = 99");
        const QStringList keyed{QStringLiteral("getFiles"), QStringLiteral("getFolderContent"),
            QStringLiteral("getFullFolderContent"), QStringLiteral("getFolderContentState"),
            QStringLiteral("getFolderInfo"), QStringLiteral("getFilesWithUnconfirmedVersionsOrDelayedUploads")};
        // Six functions with four bad keys each give 24 rows. A key without a Space ID or without
        // a path is invalid as such, while a complete key with an unknown Space is reported with
        // the offending value. The number 99 must not be the ID of the fixture's Space.
        for (const QString &function : keyed) {
            const QByteArray name = function.toUtf8();
            QTest::newRow(name + ": spaceId 0") << function << QByteArray("spaceId=0&filePath=/A") << invalidKey
                                                << QStringList();
            QTest::newRow(name + ": no spaceId") << function << QByteArray("filePath=/A") << invalidKey << QStringList();
            QTest::newRow(name + ": no filePath") << function << QByteArray("spaceId={space}") << invalidKey
                                                  << QStringList();
            QTest::newRow(name + ": unknown Space") << function << QByteArray("spaceId=99&filePath=/A") << unknownSpace
                                                    << QStringList();
        }

        QTest::newRow("getFiles: a file") << "getFiles" << QByteArray("spaceId={space}&filePath=/A/a1.txt") << QString()
                                          << QStringList{"/A/a1.txt"};
        QTest::newRow("getFiles: a folder") << "getFiles" << QByteArray("spaceId={space}&filePath=/A/sub") << QString()
                                            << QStringList{"/A/sub"};
        QTest::newRow("getFiles: in the trash")
            << "getFiles" << QByteArray("spaceId={space}&filePath=/A/gone.txt&trashed=true") << QString()
            << QStringList{"/A/gone.txt"};
        // Without "trashed" the key means the live entry, so a trashed file is not found by its
        // path alone. The answer is an empty list, not an error.
        QTest::newRow("getFiles: trashed, live key")
            << "getFiles" << QByteArray("spaceId={space}&filePath=/A/gone.txt") << QString() << QStringList();
        QTest::newRow("getFiles: nothing there")
            << "getFiles" << QByteArray("spaceId={space}&filePath=/A/none.txt") << QString() << QStringList();
        QTest::newRow("getFiles: not visible")
            << "getFiles" << QByteArray("spaceId={space}&filePath=/A/hidden.txt") << QString() << QStringList();

        // Only direct children are listed, which is why nothing below /A appears. The expected
        // order is part of the check, since QStringList compares element by element.
        QTest::newRow("getFolderContent: root")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/") << QString()
            << QStringList{"/A", "/Empty", "/pending.txt", "/top.txt"};
        QTest::newRow("getFolderContent: folder")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/A") << QString()
            << QStringList{"/A/a1.txt", "/A/a2.txt", "/A/sub"};
        QTest::newRow("getFolderContent: trash of the folder")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/A&trashed=true") << QString()
            << QStringList{"/A/gone.txt"};
        QTest::newRow("getFolderContent: empty folder")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/Empty") << QString() << QStringList();
        // The path exists but is no folder. Like a path that names nothing, it gives an empty list
        // and no error.
        QTest::newRow("getFolderContent: a file's path")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/top.txt") << QString() << QStringList();
        QTest::newRow("getFolderContent: nothing there")
            << "getFolderContent" << QByteArray("spaceId={space}&filePath=/nowhere") << QString() << QStringList();

        QTest::newRow("getFullFolderContent: folder")
            << "getFullFolderContent" << QByteArray("spaceId={space}&filePath=/A/sub") << QString()
            << QStringList{"/A/sub/b1.txt", "/A/sub/deep", "/A/sub/late.txt"};
        QTest::newRow("getFullFolderContent: trash")
            << "getFullFolderContent" << QByteArray("spaceId={space}&filePath=/A&trashed=1") << QString()
            << QStringList{"/A/gone.txt"};

        QTest::newRow("getFolderContentState: folder")
            << "getFolderContentState" << QByteArray("spaceId={space}&filePath=/A") << QString()
            << QStringList{"/A/a1.txt", "/A/a2.txt", "/A/sub"};

        // Unlike the folder listings, this one goes down the tree: /A/sub/late.txt is found from
        // the root and also from /A. /pending.txt has two unconfirmed versions and still appears
        // once.
        QTest::newRow("unconfirmed: whole Space, each file once")
            << "getFilesWithUnconfirmedVersionsOrDelayedUploads" << QByteArray("spaceId={space}&filePath=/")
            << QString() << QStringList{"/pending.txt", "/A/sub/late.txt"};
        QTest::newRow("unconfirmed: below a folder")
            << "getFilesWithUnconfirmedVersionsOrDelayedUploads" << QByteArray("spaceId={space}&filePath=/A")
            << QString() << QStringList{"/A/sub/late.txt"};
        QTest::newRow("unconfirmed: none")
            << "getFilesWithUnconfirmedVersionsOrDelayedUploads" << QByteArray("spaceId={space}&filePath=/Empty")
            << QString() << QStringList();
    }

    // Sends each key twice, as a query string and as a JSON body, and expects the same outcome
    // from both.
    void fileKeys()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, query);
        QFETCH(QString, error);
        QFETCH(QStringList, entries);
        // The same parameters as a JSON body and as a query.
        QUrlQuery pairs(QString::fromUtf8(expand(query)));
        QVariantMap body;
        for (const auto &pair : pairs.queryItems(QUrl::FullyDecoded)) {
            // Values that parse as unsigned numbers go into the body as numbers, the others as
            // strings. So "trashed=1" is sent as 1, while "trashed=true" is sent as the string
            // "true" and not as a JSON boolean.
            bool number = false;
            const uint value = pair.second.toUInt(&number);
            body.insert(pair.first, number ? QVariant(value) : QVariant(pair.second));
        }
        const CApiTestReply viaQuery = m_Client->get(function, expand(query));
        const CApiTestReply viaJson = m_Client->postJson(function, body);
        for (const CApiTestReply &reply : {viaQuery, viaJson}) {
            QVERIFY(reply.received);
            QCOMPARE(errorOf(reply), error);
            // An error row is finished once code and message match; it has no entries to compare.
            if (!error.isEmpty())
                continue;
            QCOMPARE(reply.status, 200);
            // The answer of getFolderInfo is an object with totals, not a list, so its values are
            // checked in getFolderInfo() below.
            if (function == QLatin1String("getFolderInfo"))
                continue;
            QCOMPARE(reply.json.type(), QVariant::List);
            QCOMPARE(paths(reply.json), entries);
        }
    }

    void folderContentMatchesFullContent_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("three entries") << QByteArray("spaceId={space}&filePath=/A");
        QTest::newRow("root") << QByteArray("spaceId={space}&filePath=/");
        QTest::newRow("trash") << QByteArray("spaceId={space}&filePath=/A&trashed=true");
    }

    // Both functions must list the same entries in the same order, one as bare IDs and the other
    // as file objects. The names of the full objects are checked against m_Paths on the way.
    void folderContentMatchesFullContent()
    {
        QFETCH(QByteArray, query);
        const CApiTestReply ids = m_Client->get(QStringLiteral("getFolderContent"), expand(query));
        const CApiTestReply full = m_Client->get(QStringLiteral("getFullFolderContent"), expand(query));
        // Two empty lists would match without proving anything, so each row has to name a folder
        // with content.
        QVERIFY(!ids.json.toList().isEmpty());
        QVariantList fullIds;
        for (const QVariant &file : full.json.toList()) {
            QCOMPARE(file.toMap().value(QStringLiteral("name")).toString(),
                m_Paths.value(file.toMap().value(QStringLiteral("id")).toUInt()).section(QLatin1Char('/'), -1));
            fullIds << file.toMap().value(QStringLiteral("id"));
        }
        // Equal sizes are required before the loop, which indexes both lists with the same
        // counter.
        QCOMPARE(ids.json.toList().size(), fullIds.size());
        for (int i = 0; i < fullIds.size(); ++i) {
            // Plain unsigned numbers, not objects.
            QVERIFY(ids.body.contains(fullIds.at(i).toByteArray()));
            QCOMPARE(ids.json.toList().at(i).toUInt(), fullIds.at(i).toUInt());
        }
    }

    void folderContentState()
    {
        const CApiTestReply reply
            = m_Client->get(QStringLiteral("getFolderContentState"), expand("spaceId={space}&filePath=/A/sub"));
        const QVariantList states = reply.json.toList();
        QCOMPARE(paths(reply.json), (QStringList{"/A/sub/b1.txt", "/A/sub/deep", "/A/sub/late.txt"}));
        // QVariantMap keeps its keys sorted, so this list has to stay in alphabetical order. The
        // comparison is exact: a new key in the answer fails it until it is added here.
        const QStringList keys{"fileId", "hasConflict", "isDir", "isLockedByMe", "isLockedByOther", "isPublished",
            "isTrashed", "name", "synced"};
        QCOMPARE(states.at(0).toMap().keys(), keys);
        // The path comparison above has already made sure that there are three entries, with the
        // folder /A/sub/deep at index 1 and the file b1.txt at index 0.
        QCOMPARE(states.at(1).toMap().value(QStringLiteral("isDir")).toBool(), true);
        QCOMPARE(states.at(0).toMap().value(QStringLiteral("isDir")).toBool(), false);

        const CApiTestReply pending = m_Client->get(
            QStringLiteral("getFilesWithUnconfirmedVersionsOrDelayedUploads"), expand("spaceId={space}&filePath=/A"));
        // value(0) gives an invalid QVariant for an empty list, where at(0) would assert, so a
        // missing entry shows as a failed comparison below.
        const QVariantMap late = pending.json.toList().value(0).toMap();
        // The folder the file is in, in native form.
        QCOMPARE(late.value(QStringLiteral("path")).toString(), QStringLiteral("/A/sub"));
        QCOMPARE(late.value(QStringLiteral("name")).toString(), QStringLiteral("late.txt"));
    }

    // The file sizes are chosen so that a wrong total points to its cause. For /A the sum is 10 +
    // 20 + 30 + 40 + 8 = 108; counting the trashed file would give 115, the invisible one 117 and
    // both versions of a2.txt 128.
    void getFolderInfo_data()
    {
        QTest::addColumn<QByteArray>("query");
        // The column types must be the ones that QFETCH names in the test, hence the explicit
        // qint64 around each size.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("files");

        // a1 10, a2 20 (its current version), b1 30, c1 40, late 8; the
        // trashed and the invisible file do not count, nor do folders.
        QTest::newRow("nested tree") << QByteArray("spaceId={space}&filePath=/A") << qint64(108) << 5;
        QTest::newRow("deepest folder") << QByteArray("spaceId={space}&filePath=/A/sub/deep") << qint64(40) << 1;
        QTest::newRow("empty folder") << QByteArray("spaceId={space}&filePath=/Empty") << qint64(0) << 0;
        QTest::newRow("single file") << QByteArray("spaceId={space}&filePath=/A/sub/b1.txt") << qint64(30) << 1;
        QTest::newRow("trashed file") << QByteArray("spaceId={space}&filePath=/A/gone.txt&trashed=true") << qint64(7)
                                      << 1;
        QTest::newRow("names nothing") << QByteArray("spaceId={space}&filePath=/A/none") << qint64(0) << 1;
    }

    void getFolderInfo()
    {
        QFETCH(QByteArray, query);
        QFETCH(qint64, size);
        QFETCH(int, files);
        const CApiTestReply reply = m_Client->get(QStringLiteral("getFolderInfo"), expand(query));
        QCOMPARE(errorOf(reply), QString());
        // The keys come out sorted, so "files" stands before "size" whatever their order in the
        // reply.
        QCOMPARE(reply.map().keys(), (QStringList{"files", "size"}));
        QCOMPARE(reply.map().value(QStringLiteral("size")).toLongLong(), size);
        QCOMPARE(reply.map().value(QStringLiteral("files")).toInt(), files);
    }

    // The column holds the error expected under the web root: 3 for a function that is not offered
    // there, 0 for one that answers in both places.
    void nativePathFunctionsHiddenOnTheWebApi_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("webError");
        QTest::newRow("getFolderContentState") << "getFolderContentState" << 3;
        QTest::newRow("getFilesWithUnconfirmedVersionsOrDelayedUploads")
            << "getFilesWithUnconfirmedVersionsOrDelayedUploads" << 3;
        QTest::newRow("getFolderInfo") << "getFolderInfo" << 0;
        QTest::newRow("getFullFolderContent") << "getFullFolderContent" << 0;
    }

    // The same query goes to both roots. The local call must succeed for every row, so a web error
    // cannot come from a bad key.
    void nativePathFunctionsHiddenOnTheWebApi()
    {
        QFETCH(QString, function);
        QFETCH(int, webError);
        const QByteArray query = expand("spaceId={space}&filePath=/A");
        const CApiTestReply web = m_Client->get(function, query, CApiTestClient::WebRoot);
        QCOMPARE(web.error(), webError);
        const CApiTestReply local = m_Client->get(function, query);
        QCOMPARE(local.error(), 0);
        QCOMPARE(local.status, 200);
    }

    // The web file object lacks the local keys.
    void webFileObject()
    {
        const QByteArray query = expand("spaceId={space}&filePath=/A");
        const QVariantList web
            = m_Client->get(QStringLiteral("getFullFolderContent"), query, CApiTestClient::WebRoot).json.toList();
        const QVariantList local = m_Client->get(QStringLiteral("getFullFolderContent"), query).json.toList();
        // The sizes are checked first because first() needs a list that is not empty. The three
        // entries are a1.txt, a2.txt and sub; the trashed and the invisible file are left out.
        QCOMPARE(web.size(), 3);
        QCOMPARE(local.size(), 3);
        for (const char *key : {"isOfflineAvailable", "isInFileSystem", "hasInvalidPathOrName"}) {
            QVERIFY(!web.first().toMap().contains(QLatin1String(key)));
            QVERIFY(local.first().toMap().contains(QLatin1String(key)));
        }
    }

    void sessionRequired_data()
    {
        QTest::addColumn<QString>("function");
        for (const char *function : kFilequeriesFunctions)
            QTest::newRow(function) << QString::fromLatin1(function);
    }

    // Sends one request without and then with the session, so the session is the only difference
    // between error 50 and success. The switch stays set on the client, but init() makes a new
    // client for the next row.
    void sessionRequired()
    {
        QFETCH(QString, function);
        m_Client->setSendSession(false);
        // The query carries a file key and an ID at once, so the same text suits getFile, which
        // looks up by ID, and the functions that take a path.
        const CApiTestReply reply = m_Client->get(function, expand("spaceId={space}&filePath=/A&id={/A/a1.txt}"));
        QCOMPARE(reply.error(), 50);
        m_Client->setSendSession(true);
        QCOMPARE(m_Client->get(function, expand("spaceId={space}&filePath=/A&id={/A/a1.txt}")).error(), 0);
    }

    // While the agent stops, the listings answer empty arrays; the request
    // itself is already past the server's own refusal then.
    void emptyWhileStopping_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("getFiles") << "getFiles" << QByteArray("[]");
        QTest::newRow("getFolderContent") << "getFolderContent" << QByteArray("[]");
        QTest::newRow("getFullFolderContent") << "getFullFolderContent" << QByteArray("[]");
        QTest::newRow("getFolderContentState") << "getFolderContentState" << QByteArray("[]");
        QTest::newRow("getFilesWithUnconfirmedVersionsOrDelayedUploads")
            << "getFilesWithUnconfirmedVersionsOrDelayedUploads" << QByteArray("[]");
        // findFiles answers an object with a total instead of a bare array, so its empty form
        // differs from the others.
        QTest::newRow("findFiles") << "findFiles" << QByteArray("{\"files\":[],\"totalFiles\":0}");
    }

    // A probe function is registered with the API and calls the listing itself after it has set
    // the state to stopping. The request thus gets through while the agent is still running, and
    // only the listing sees the other state.
    void emptyWhileStopping()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, answer);
        // The same request while running lists something.
        const QByteArray query = expand("spaceId={space}&filePath=/A&recursive=true");
        const CApiTestReply running = m_Client->get(function, query);
        QCOMPARE(running.error(), 0);
        bool parsedAnswer = false;
        // The normal answer must differ from the empty one, or the comparison at the end would
        // hold without the state having any effect.
        QVERIFY(running.json != QtJson::parse(answer, parsedAnswer));

        const QByteArray fn = function.toLatin1();
        // The function name is captured by value, so the handler keeps its own copy. It calls the
        // listing on the CJsonApi object it is handed, which gives the listing the parameters of
        // the probe request.
        CJsonApi::setFunctionForTesting(kFilequeriesProbe, CJsonApi::FA_Session, [fn](CJsonApi *api) {
            CTask::setApplicationState(CTask::AppStateStopping);
            QVariant value;
            if (fn == "getFiles")
                value = api->getFiles();
            else if (fn == "getFolderContent")
                value = api->getFolderContent();
            else if (fn == "getFullFolderContent")
                value = api->getFullFolderContent();
            else if (fn == "getFolderContentState")
                value = api->getFolderContentState();
            else if (fn == "getFilesWithUnconfirmedVersionsOrDelayedUploads")
                value = api->getFilesWithUnconfirmedVersionsOrDelayedUploads();
            else
                value = api->findFiles();
            // The state goes back to running before the handler returns, so that it covers the
            // listing alone and not the sending of the reply.
            CTask::setApplicationState(CTask::AppStateRunning);
            return pure(value);
        });
        const QByteArray fileQuery = function == QLatin1String("getFiles")
            ? expand("spaceId={space}&filePath=/A/a1.txt")
            : query;
        const CApiTestReply stopping = m_Client->get(kFilequeriesProbe, fileQuery);
        QCOMPARE(stopping.error(), 0);
        bool parsed = false;
        // Parsed values are compared rather than text, so spacing and key order in the reply do
        // not matter.
        QCOMPARE(stopping.json, QtJson::parse(answer, parsed));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output is included after it, where
// the full definition is known.
KM_TEST_MAIN(TestFileQueries)
#include "tst_filequeries.moc"
