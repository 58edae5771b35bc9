/*
 * Takes one file through upload, local removal and renewed download, and follows each step in the
 * database flag, on disk and in the event stream. The actions answer before their work is
 * finished, so the test polls for the results with generous time limits. Between the two actions
 * it empties both local stores of file content. A count of the blob requests at the Host Server
 * double then proves where the downloaded bytes came from.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QtTest>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "misc/SpacePathKey.h"
#include "support/ApiTestClient.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/SpaceFileCache.h"
#include "sync/SpaceFileCacheManager.h"

// The context menu's local-copy actions end to end: a file the agent
// uploaded to the Host Server double is removed locally through
// contextMenuAction, and after the local version cache is emptied, brought
// back by "Download Current Version" from the double. The event stream of
// the virtual file system hears both.
class TestContextMenuScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;

    // Squeezes the item cache to 0 before the lookup, so that a polling caller sees the present
    // state and not an item kept from its previous round.
    CDBFile file(const QString &path) const
    {
        CGuiItemCache::instance()->squeeze(0);
        return CGuiItemCache::instance()->getFile(CSpacePathKey(m_SpaceID, CPath(path), false));
    }

    // The argument is appended as it is and has to start with a slash.
    QString local(const QString &relative) const
    {
        return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None)->getSpaceRoot().absolutePathAndName()
            + relative;
    }

    // Counts over the whole list of recorded requests, the upload phase included, so only the
    // difference between two calls means something.
    int blobRequests()
    {
        int count = 0;
        for (const QVariant &entry : m_Scenario->host().requests()) {
            if (entry.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("getblob"))
                ++count;
        }
        return count;
    }

    // A file that is missing or cannot be opened reads as empty. While the download is still
    // running, the comparison with the content is simply false and the polling goes on.
    static QByteArray contentOf(const QString &path)
    {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

private slots:
    // The steps build on each other: the Space is created in the scenario before the engine
    // starts, and the client needs the running API for its session.
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Docs"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        // The client goes first, while the agent it talks to is still there.
        m_Client.reset();
        m_Scenario.reset();
    }

    void removeLocallyThenDownloadAgain()
    {
        const QByteArray content("the quarterly report, version one\n");
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("report.txt"), content),
            qPrintable(m_Scenario->lastError()));
        const QString path = local(QStringLiteral("/report.txt"));
        // The starting point: without this check, the flag being absent later would not show that
        // the removal cleared it.
        QVERIFY(file(QStringLiteral("/report.txt")).getFlags().testFlag(CDBFileFlag::OfflineAvailable));

        CRawHttpClient stream;
        CScenarioFixture::openEvents(
            &stream, CApiTestClient::port(), m_Client->cookie(), QByteArrayLiteral("FuseFileSystem"), 0);
        // The stream writes nothing before its first event.
        QVERIFY(CScenarioFixture::waitUntil([&stream] {
            // A signal sent before the server has attached the stream would be lost, so it is
            // repeated until the first byte arrives, at most 100 ms apart. Only then can the test
            // rely on hearing "RemoveLocal". The number is no Space of this test.
            emit CSwitchBoard::instance()->doSpaceDeleted(424242);
            return stream.waitForReceived(1, 100);
        }));

        const CApiTestReply removed
            = m_Client->postJson(QStringLiteral("contextMenuAction"), QVariantMap {{"id", 20}, {"path", path}});
        QCOMPARE(removed.map(), (QVariantMap {{"result", true}}));
        QVERIFY(CScenarioFixture::waitForEvent(&stream, "RemoveLocal"));
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return !file(QStringLiteral("/report.txt")).getFlags().testFlag(CDBFileFlag::OfflineAvailable); }));
        // The flag and the file on disk are awaited separately, since the reply promises neither;
        // the file gets up to two minutes.
        QVERIFY2(CScenarioFixture::waitUntil([&] { return !QFile::exists(path); }, 120000), qPrintable(path));

        // Nothing of the file is left on this device: neither the package
        // of the archive nor the copy the Space's file cache took in.
        const CDBFile removedFile = file(QStringLiteral("/report.txt"));
        const QByteArray versionGlobalID
            = CGuiItemCache::instance()->getVersion(removedFile.getCurrentVersionID(), true).getGlobalID();
        CSpaceFileCache *spaceCache = CKernel::sSpaceFileCacheManager()->getCache(m_SpaceID);
        QVERIFY(spaceCache);
        // The removal leaves this copy in place. Unless it is deleted as well, the download could
        // be served from it without asking the server.
        QVERIFY(spaceCache->exists(versionGlobalID));
        QVERIFY(spaceCache->remove(versionGlobalID));
        QDir cache(CKernel::sArchiveManager()->getVersionCacheFolder().absolutePathAndName());
        QVERIFY(!cache.path().isEmpty());
        QVERIFY(cache.removeRecursively());
        // removeRecursively deletes the folder itself too, so it has to be created again for the
        // download.
        QVERIFY(QDir().mkpath(cache.path()));
        // Taken directly before the download, so that any increase belongs to it.
        const int blobsBefore = blobRequests();

        const CApiTestReply download
            = m_Client->postJson(QStringLiteral("contextMenuAction"), QVariantMap {{"id", 19}, {"path", path}});
        QCOMPARE(download.map(), (QVariantMap {{"result", true}}));
        QVERIFY(CScenarioFixture::waitForEvent(&stream, "Download"));
        QVERIFY2(CScenarioFixture::waitUntil([&] { return contentOf(path) == content; }, 180000), qPrintable(path));
        QVERIFY(file(QStringLiteral("/report.txt")).getFlags().testFlag(CDBFileFlag::OfflineAvailable));
        // Asks for at least one new request and not for an exact number.
        QVERIFY(blobRequests() > blobsBefore);
    }
};

KM_TEST_MAIN(TestContextMenuScenario)
#include "tst_contextmenuscenario.moc"
