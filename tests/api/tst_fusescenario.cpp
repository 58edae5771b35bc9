/*
 * Runs one long scenario against a fixture with a server double, an engine and an HTTP client with
 * a session. Requests go in through that client, and the effects are checked in the JSON replies,
 * the event stream, the local files, the database rows and the double's request log. initTestCase
 * finds the Space ID and file ID that the helpers and the test slot share. The steps of the slot
 * build on each other and cannot be reordered. Work done by tasks is polled with a deadline, since
 * a reply can come before its effect.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "api/HttpApi.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBQuery.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"
#include "sync/VersionCache.h"

namespace {

// A safety net only: transfers run on task threads of a loaded machine.
constexpr int kFuseScenarioWaitMs = 180000;
// Uploaded once and later compared byte for byte, so a partly written file does not pass for the
// finished one.
const QByteArray kFuseScenarioContent("far away, then back again\n");

} // namespace

// A virtual file system client's download, end to end: the logged-in agent
// runs its engine on a Space of the Host Server double; an uploaded file
// loses its local copy and its package leaves the version cache, so that
// only the double holds its content. The client asks whether the folder is in
// the file system, asks for the download and sees the file come back from
// the double.
class TestFuseScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    // Both IDs stay 0 until initTestCase has found them; 0 counts as failure there.
    quint32 m_SpaceID = 0;
    quint32 m_FileID = 0;

    // Looks the Space up by its ID on each call, so no member keeps a pointer to it when the
    // engine stops.
    QSharedPointer<CSpace> space() const { return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None); }
    QString local(const QString &relative) const
    {
        return QDir(space()->getSpaceRoot().absolutePathAndName()).filePath(relative);
    }

    // Works on a copy of the parameters. insert() replaces a spaceId the caller may have given, so
    // the request goes to the scenario's Space in any case.
    CApiTestReply action(const QVariantMap &parameters) const
    {
        QVariantMap withSpace = parameters;
        withSpace.insert(QStringLiteral("spaceId"), m_SpaceID);
        return m_Client->postJson(QStringLiteral("fuseFileSystemAction"), withSpace);
    }

    // Hands the value back as a QVariant; toBool() would turn a missing key into false.
    QVariant inFileSystem() const
    {
        return action({{"action", "isInFileSystem"}, {"filePath", "/Docs"}}).map().value(QStringLiteral("isInFileSystem"));
    }

    // An unreadable file gives the same empty result as an empty one. That suits polling: neither
    // equals the expected content, so the wait goes on.
    static QByteArray contentOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The condition goes into the SQL as it stands, so pass fixed text. A failed query gives false
    // just like a missing row, and a wait on it then runs to its deadline.
    static bool fileRowIs(quint32 id, const QString &where)
    {
        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_file WHERE ID = %1 AND %2").arg(id).arg(where));
        return row.execute() && row.next();
    }

private slots:
    void initTestCase()
    {
        // The fixture comes first, because the Space, the engine and the upload all go through it.
        // The client is made last, once the API has started.
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Far"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("Docs/far.txt"), kFuseScenarioContent),
            qPrintable(m_Scenario->lastError()));
        // The upload reports just success or failure, so the ID is read from the file's row. The
        // name identifies it, as the scenario uploads a single file.
        CDBQuery row = CDBQuery::mkQuery(
            QStringLiteral("SELECT ID FROM tbl_file WHERE SpaceID = %1 AND Name = 'far.txt'").arg(m_SpaceID));
        QVERIFY(row.execute() && row.next());
        m_FileID = row.value(0).toUInt();
        QVERIFY(m_FileID != 0);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void downloadBringsTheFileBack()
    {
        // The starting point: without it, the false expected after the removal would not show a
        // change.
        QCOMPARE(inFileSystem(), QVariant(true));

        // The local copy goes: the file becomes an entry without content here.
        const CApiTestReply removed = m_Client->postJson(QStringLiteral("removeLocallyFile"), {{"id", m_FileID}});
        QCOMPARE(removed.map(), (QVariantMap{{"result", true}}));
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return !QFileInfo::exists(local(QStringLiteral("Docs/far.txt"))); }, kFuseScenarioWaitMs));
        // The file vanishing from disk and the row saying so are two separate steps. The folder is
        // asked about again once both are done.
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return fileRowIs(m_FileID, QStringLiteral("CurrentVersionIDInFS = 0")); }, kFuseScenarioWaitMs));
        QCOMPARE(inFileSystem(), QVariant(false));

        // Empty the version cache: its packages count as held by the server only.
        const QSharedPointer<CVersionCache> cache = space()->getArchiveCache();
        QVERIFY(cache);
        CDBQuery packages = CDBQuery::mkQuery(
            QStringLiteral("SELECT ResourceID FROM tbl_package WHERE SpaceID = %1").arg(m_SpaceID));
        QVERIFY(packages.execute());
        // remove() returns false for a package that has no file in the cache. At least one must
        // go, or the download could be served locally and prove nothing.
        int removedPackages = 0;
        while (packages.next()) {
            const CPath package = cache->getPackageFile(packages.value(0).toByteArray(), false);
            if (QFile::remove(package.absolutePathAndName()))
                ++removedPackages;
        }
        QVERIFY(removedPackages > 0);
        // Brings the rows in line with the deleted files, for the whole Space at once.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_package SET Status = %1 WHERE SpaceID = %2")
                                      .arg(int(CVersionCache::S_ON_SERVER))
                                      .arg(m_SpaceID))
                    .execute());
        // Drops what the upload left in the log, so a getblob found further down belongs to the
        // download.
        QVERIFY(m_Scenario->host().clearRequests());

        CRawHttpClient events;
        bool routed = false;
        // The stream must be open before the download is requested, or the event could be missed.
        // It has no end to wait for, so the routed signal tells that the request has arrived.
        const QMetaObject::Connection connection = QObject::connect(
            CHttpApi::instance(), &CHttpApi::requestRouted, [&routed](QObject *) { routed = true; });
        QVERIFY(events.connectTcp(CApiTestClient::port()));
        events.send("GET /sse?events=FuseFileSystem HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie() + "\r\n\r\n");
        const bool opened = CScenarioFixture::waitUntil([&routed] { return routed; });
        // The lambda refers to a local variable. Disconnecting before QVERIFY matters, because a
        // failing QVERIFY returns from the slot at once.
        QObject::disconnect(connection);
        QVERIFY(opened);

        const CApiTestReply download = action({{"action", "download"}, {"filePath", "/Docs/far.txt"}});
        QCOMPARE(download.map(), (QVariantMap{{"result", true}}));
        // The request named the file by path, the event names it by ID, so this also checks that
        // the path was resolved to the right file.
        QVERIFY(CScenarioFixture::waitForEvent(&events,
            QStringLiteral("{ \"action\" : \"Download\", \"event\" : \"MenuAction\", \"fileId\" : %1, \"spaceId\" : %2 }")
                .arg(m_FileID)
                .arg(m_SpaceID)
                .toUtf8()));

        // The content comes from the double.
        QVERIFY2(CScenarioFixture::waitUntil(
                     [&] { return contentOf(local(QStringLiteral("Docs/far.txt"))) == kFuseScenarioContent; },
                     kFuseScenarioWaitMs),
            qPrintable(QString::fromUtf8(QtJson::serialize(m_Scenario->host().requests()))));
        // The right content alone does not tell where it came from; a getblob in the double's log
        // does.
        bool blobAsked = false;
        for (const QVariant &request : m_Scenario->host().requests())
            blobAsked = blobAsked || request.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("getblob");
        QVERIFY(blobAsked);
        // The file can be complete on disk before the agent has recorded it, so the question is
        // repeated until the answer turns true.
        QVERIFY(CScenarioFixture::waitUntil([&] { return inFileSystem() == QVariant(true); }, kFuseScenarioWaitMs));
    }
};

KM_TEST_MAIN(TestFuseScenario)
#include "tst_fusescenario.moc"
