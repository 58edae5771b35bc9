#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "support/ApacheDavHarness.h"
#include "support/DistributorTestUtil.h"
#include "support/E2eSpace.h"
#include "support/TestMain.h"
#include "support/TwoAgentRoad.h"

namespace {

const QString kTwoAgentsDavFile = QStringLiteral("plan.txt");
const QString kTwoAgentsDavUser = QStringLiteral("teamdav");
const QString kTwoAgentsDavPassword = QStringLiteral("Dav-Secret-5");

// Text that is easy to find in a file: a plain line repeated, so that no
// short run of bytes can stand in for it by chance.
QByteArray twoAgentsDavText(const char *marker, int lines)
{
    QByteArray text;
    for (int i = 0; i < lines; ++i)
        text += QByteArray(marker) + " line " + QByteArray::number(i) + " of the shared plan\n";
    return text;
}

} // namespace

// The two-agent road on a real WebDAV server: Alice adds the Apache
// harness's folder as a server through the API, creates the Space on it and
// invites Bob, and the two agents share nothing but that folder. Create,
// invite, join, upload, change and delete, and afterwards nothing on the
// server can be read in plain text.
class TestTwoAgentsWebDav : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CApacheDavHarness> m_Dav;
    std::unique_ptr<CTwoAgentRoad> m_Road;
    QElapsedTimer m_Wall;
    QByteArray m_First;
    QByteArray m_Second;

    CTwoAgentRoad &road() { return *m_Road; }

public:
    TestTwoAgentsWebDav()
    {
        // The steps are one road whose waits for the other agent add up to
        // minutes; QtTest's watchdog (read when the run starts) would end it
        // after five. Each wait has its own deadline.
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArrayLiteral("1500000"));
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2 is installed by scripts/install-deps");
        QVERIFY(m_Root.isValid());
        m_Wall.start();
        m_Dav.reset(new CApacheDavHarness(kTwoAgentsDavUser, kTwoAgentsDavPassword));
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
        m_Road.reset(new CTwoAgentRoad(m_Root.path()));
        // The registration server and the Space's log on the WebDAV server
        // are polled every few seconds instead of every 20 s.
        QVERIFY2(road().start(CTwoAgentRoad::testLauncherOptions()), qPrintable(road().lastError()));
    }

    // An agent that reports a nested event loop on its main thread (it
    // waited for a server inside another request) or a file's content moved
    // in bulk there fails the step that made it; the first step also
    // answers for the logins before it.
    void cleanup()
    {
        if (!m_Road)
            return;
        const QStringList reported = road().newMainThreadReports();
        QVERIFY2(reported.isEmpty(), qPrintable(reported.join(QLatin1Char('\n'))));
    }

    void cleanupTestCase()
    {
        m_Road.reset();
        m_Dav.reset();
        qInfo("Wall time: %lld ms", m_Wall.elapsed());
    }

    void createOnDavAndJoin()
    {
        const quint32 serverId = road().addDavServer(m_Dav->port(), kTwoAgentsDavUser, kTwoAgentsDavPassword);
        QVERIFY2(serverId != 0, qPrintable(road().lastError() + QLatin1Char('\n') + m_Dav->log()));
        QCOMPARE(road().aliceServerId([](const QJsonObject &server) {
            return server.value(QStringLiteral("type")).toString() == QLatin1String("WebDAV");
        }),
            serverId);
        QVERIFY2(road().createSpace(serverId), qPrintable(road().lastError()));
        QVERIFY2(road().inviteAndJoin(), qPrintable(road().lastError()));
        qInfo("Space created on WebDAV and joined after %lld ms", m_Wall.elapsed());
    }

    void uploadAndChange()
    {
        QVERIFY(road().bobSpace() != 0);
        m_First = twoAgentsDavText("ALICE-PLAIN-MARKER", 400);
        const CAgentApiReply put = road().alice().putFile(road().aliceSpace(), kTwoAgentsDavFile, m_First);
        QVERIFY2(put.ok(), qPrintable(put.describe()));
        QVERIFY2(road().waitForListing(road().bob(), road().bobSpace(), kTwoAgentsDavFile), qPrintable(road().lastError()));
        QVERIFY2(road().waitForDownload(road().bob(), road().bobSpace(), kTwoAgentsDavFile, e2eMd5(m_First)),
            qPrintable(road().lastError()));
        qInfo("Alice's file crossed after %lld ms", m_Wall.elapsed());

        const QString bobsFile = QDir(road().bobRoot()).filePath(kTwoAgentsDavFile);
        QVERIFY(e2eWaitFor([&] { return e2eFileMd5(bobsFile) == e2eMd5(m_First); }, CTwoAgentRoad::kStepMs));
        m_Second = twoAgentsDavText("BOB-PLAIN-MARKER", 300);
        QVERIFY(CTwoAgentRoad::writeInto(road().bobRoot(), kTwoAgentsDavFile, m_Second));
        const QString alicesFile = QDir(road().aliceRoot()).filePath(kTwoAgentsDavFile);
        if (!CAgentApiClient::spinUntil([&] { return e2eFileMd5(alicesFile) == e2eMd5(m_Second); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("Bob's change never reached Alice's folder"))));
        const qint64 fileId
            = qint64(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsDavFile)
                         .value(QStringLiteral("id"))
                         .toDouble());
        const QJsonArray versions
            = road().alice().call(QStringLiteral("getVersions"), {{QStringLiteral("fileId"), fileId}}).array();
        QCOMPARE(versions.size(), 2);
        qInfo("Bob's change crossed after %lld ms", m_Wall.elapsed());
    }

    void deleteReachesBob()
    {
        const qint64 fileId
            = qint64(CTwoAgentRoad::entryNamed(road().rootContent(road().alice(), road().aliceSpace()), kTwoAgentsDavFile)
                         .value(QStringLiteral("id"))
                         .toDouble());
        QVERIFY(fileId != 0);
        const CAgentApiReply trashed = road().alice().call(
            QStringLiteral("setTrashed"), {{QStringLiteral("fileId"), fileId}, {QStringLiteral("inTrash"), true}});
        QVERIFY2(trashed.ok(), qPrintable(trashed.describe()));
        const QString bobsFile = QDir(road().bobRoot()).filePath(kTwoAgentsDavFile);
        if (!CAgentApiClient::spinUntil([&] { return !QFileInfo::exists(bobsFile); }, CTwoAgentRoad::kStepMs))
            QFAIL(qPrintable(road().failure(QStringLiteral("the file stayed in Bob's folder"))));
        QVERIFY2(road().waitForListing(road().bob(), road().bobSpace(), kTwoAgentsDavFile, true, true),
            qPrintable(road().lastError()));
        QVERIFY2(road().waitUntilIdle(road().alice(), road().aliceSpace()), qPrintable(road().lastError()));
        QVERIFY2(road().waitUntilIdle(road().bob(), road().bobSpace()), qPrintable(road().lastError()));
        QMap<QString, QByteArray> alices;
        QMap<QString, QByteArray> bobs;
        QVERIFY2(road().waitForEqualFolders(alices, bobs), qPrintable(CTwoAgentRoad::treeDiff(alices, bobs)));
        for (CAgentApiClient *client : {&road().alice(), &road().bob()}) {
            const CAgentApiReply out = client->call(QStringLiteral("logout"));
            QVERIFY2(out.ok(), qPrintable(out.describe()));
        }
        qInfo("Deletion crossed after %lld ms", m_Wall.elapsed());
    }

    // Every blob and message on the server is encrypted: neither upload's
    // text, nor the file's name, is in any file the server holds.
    void nothingPlainOnTheServer()
    {
        QVERIFY(!m_First.isEmpty() && !m_Second.isEmpty());
        int files = 0;
        QDirIterator it(m_Dav->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            for (const QByteArray &plain : {QByteArrayLiteral("ALICE-PLAIN-MARKER"), QByteArrayLiteral("BOB-PLAIN-MARKER"),
                     QByteArrayLiteral("of the shared plan"), kTwoAgentsDavFile.toUtf8()})
                QVERIFY2(!bytes.contains(plain), qPrintable(file.fileName() + QStringLiteral(" holds ") + QString::fromUtf8(plain)));
            ++files;
        }
        // The server did receive the Space: its log and the blobs.
        QVERIFY2(files >= 3, qPrintable(QString::number(files)));
        qInfo("%d files on the WebDAV server, none readable", files);
    }
};

KM_TEST_MAIN(TestTwoAgentsWebDav)
#include "tst_twoagentswebdav.moc"
