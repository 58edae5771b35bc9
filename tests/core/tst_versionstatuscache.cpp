/*
 * Checks a cache that answers which Spaces, files and versions carry comments or publications. Its
 * contents arrive in two ways, by a refresh that reads database rows for the named Spaces and by
 * signals emitted on the hub, and the tests drive both. init() gives every test a new fake clock
 * and a new database, and rows have to be inserted before the refresh that should find them.
 * Publications lapse by the clock, which the tests move with advance(). The last test turns to the
 * process-wide cache and the thread it belongs to.
 */
#include <QtTest>

#include <memory>

#include <QThread>

#include "core/GuiVersionStatusCache.h"
#include "core/Task.h"
#include "db/DBPublishedVersion.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

unsigned int versionStatusAddComment(
    unsigned int spaceID, unsigned int fileID, unsigned int versionID, unsigned int deleterID = 0)
{
    // The counter lives as long as the process, so no two rows share a GlobalID, even across
    // tests.
    static int serial = 0;
    ++serial;
    return CDBFixture::insertRow(QStringLiteral("tbl_comment"),
        {{"SpaceID", spaceID}, {"FileID", fileID}, {"VersionID", versionID}, {"CreatorID", 1},
            {"DeleterID", deleterID}, {"CreateTime", 1000.0},
            {"GlobalID", QStringLiteral("c%1").arg(serial)}, {"Comment", QStringLiteral("text")}});
}

// An expiryMs of 0 stands for a publication that does not lapse; expiredPublicationVanishes()
// relies on such a row outliving a dated one.
unsigned int versionStatusAddPublication(
    unsigned int spaceID, unsigned int fileID, unsigned int versionID, qint64 expiryMs)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
        {{"SpaceID", spaceID}, {"FileID", fileID}, {"VersionID", versionID}, {"PublisherID", 1},
            {"PublishTime", 1000.0}, {"ExpiryTime", double(expiryMs)},
            {"PublishName", QStringLiteral("p")}});
}

CDBPublishedVersion versionStatusPublication(
    unsigned int spaceID, unsigned int fileID, unsigned int versionID, qint64 expiryMs)
{
    CDBPublishedVersion published;
    published.setSpaceID(spaceID);
    published.setFileID(fileID);
    published.setVersionID(versionID);
    published.setPublishName(QStringLiteral("p"));
    // With 0 the expiry time stays unset. Converting it would give a date in 1970, which is long
    // past, instead of no expiry.
    if (expiryMs != 0)
        published.setExpiryTime(QDateTime::fromMSecsSinceEpoch(expiryMs, Qt::UTC));
    return published;
}

// A cache of the test's own, with the hub connections of the real one.
class CVersionStatusTestCache : public CGuiVersionStatusCacheSingleton
{
};

} // namespace

class TestVersionStatusCache : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CDBFixture> m_Db;

    // Expiry times are built as offsets from the fake clock, so a test's outcome does not depend
    // on how long it takes to run.
    qint64 now() const { return m_Clock->currentMSecsSinceEpoch(); }

private slots:
    void initTestCase() { resetTaskGates(); }

    void init()
    {
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // A refresh loads nothing unless the application is running, so a state left behind by one
        // test would empty the caches of the tests after it.
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
        m_Clock.reset();
    }

    void commentOnTheSpaceItself()
    {
        // File 0 and version 0 mark a comment on the Space itself. The row number is kept because
        // the hub names a comment by it when it is removed.
        const unsigned int comment = versionStatusAddComment(1, 0, 0);
        versionStatusAddComment(1, 0, 0, 9); // deleted: not counted
        CVersionStatusTestCache cache;
        cache.refreshPublishedAndCommentedInfos({1});
        QVERIFY(cache.hasSpaceComments(1));
        QVERIFY(cache.isVersionCommented(1, 0, 0));
        QVERIFY(!cache.hasCommentedVersion(1, 5));
        QVERIFY(!cache.isVersionCommented(1, 5, 0));
        QVERIFY(!cache.hasSpaceComments(2));

        // Only the undeleted row was counted, so removing this one comment is enough to leave the
        // Space without any.
        emit CSwitchBoard::instance()->spaceUncommented(1, comment);
        QVERIFY(!cache.hasSpaceComments(1));
        // No row has been inserted for comment 77: the signal alone makes the cache count it,
        // without a look at the database.
        emit CSwitchBoard::instance()->spaceCommented(1, 77);
        QVERIFY(cache.hasSpaceComments(1));
        emit CSwitchBoard::instance()->spaceCommentsDeleted(1);
        QVERIFY(!cache.hasSpaceComments(1));
    }

    void deletingAVersionsOnlyComment()
    {
        CVersionStatusTestCache cache;
        CSwitchBoard *hub = CSwitchBoard::instance();
        // Version 100 now has comment 5, and version 101 has comments 6 and 7. Taking 5 away
        // empties version 100 while the file still counts as commented through 101; version 101
        // stays commented until both 6 and 7 are gone.
        emit hub->fileVersionCommented(1, 10, 100, 5);
        emit hub->fileVersionCommented(1, 10, 101, 6);
        emit hub->fileVersionCommented(1, 10, 101, 7);
        QVERIFY(cache.isVersionCommented(1, 10, 100));
        emit hub->fileVersionUncommented(1, 10, 100, 5);
        QVERIFY(!cache.isVersionCommented(1, 10, 100));
        QVERIFY(cache.hasCommentedVersion(1, 10));
        emit hub->fileVersionUncommented(1, 10, 101, 6);
        QVERIFY(cache.isVersionCommented(1, 10, 101));
        emit hub->fileVersionUncommented(1, 10, 101, 7);
        QVERIFY(!cache.hasCommentedVersion(1, 10));
        // An unknown comment changes nothing.
        emit hub->fileVersionCommented(1, 11, 110, 8);
        emit hub->fileVersionUncommented(1, 11, 110, 9);
        QVERIFY(cache.isVersionCommented(1, 11, 110));
        emit hub->fileCommentsDeleted(1, 11);
        QVERIFY(!cache.hasCommentedVersion(1, 11));
    }

    void expiredPublicationVanishes()
    {
        versionStatusAddPublication(1, 10, 100, now() + 1000);
        versionStatusAddPublication(1, 10, 101, 0);
        CVersionStatusTestCache cache;
        cache.refreshPublishedAndCommentedInfos({1});
        QVERIFY(cache.hasPublishedVersions(1));
        QCOMPARE(cache.getPublishedVersionCount(1, 10), 2);
        QVERIFY(cache.isVersionPublished(1, 10, 100));
        // At 999 ms the publication has 1 ms left. The next step lands exactly on the expiry time,
        // which already counts as expired.
        m_Clock->advance(999);
        QVERIFY(cache.isVersionPublished(1, 10, 100));
        m_Clock->advance(1);
        QVERIFY(!cache.isVersionPublished(1, 10, 100));
        QVERIFY(cache.getPublishedVersionInfo(1, 10, 100).isEmpty());
        QCOMPARE(cache.getPublishedVersionCount(1, 10), 1);
        // Version 101 has no expiry time, so the file stays published through it.
        QVERIFY(cache.hasPublishedVersion(1, 10));
    }

    // Both publications lapse at the same millisecond. If expiry entries were told apart by time
    // alone, unpublishing version 100 would also drop the entry of version 110, which would then
    // never lapse.
    void twoPublicationsWithOneExpiryTime()
    {
        const qint64 expiry = now() + 5000;
        CVersionStatusTestCache cache;
        CSwitchBoard *hub = CSwitchBoard::instance();
        emit hub->fileVersionPublished(versionStatusPublication(1, 10, 100, expiry));
        emit hub->fileVersionPublished(versionStatusPublication(1, 11, 110, expiry));
        emit hub->fileVersionUnpublished(1, 10, 100);
        QVERIFY(!cache.isVersionPublished(1, 10, 100));
        QVERIFY(cache.isVersionPublished(1, 11, 110));
        m_Clock->advance(5000);
        QVERIFY(!cache.isVersionPublished(1, 11, 110));
        QVERIFY(!cache.hasPublishedVersions(1));
    }

    void changedExpiryTime()
    {
        const qint64 first = now() + 1000;
        const qint64 second = now() + 3000;
        CVersionStatusTestCache cache;
        CSwitchBoard *hub = CSwitchBoard::instance();
        emit hub->fileVersionPublished(versionStatusPublication(1, 10, 100, first));
        CDBPublishedVersion changed = versionStatusPublication(1, 10, 100, second);
        changed.setPublishName(QStringLiteral("renamed"));
        emit hub->fileVersionPublishMetaChanged(changed);
        // This reaches the first expiry time, which the change has replaced. An entry left over
        // from it would remove the publication here, 2000 ms too early.
        m_Clock->advance(1000);
        QVERIFY(cache.isVersionPublished(1, 10, 100));
        const CDBPublishedVersion info = cache.getPublishedVersionInfo(1, 10, 100);
        QCOMPARE(info.getPublishName(), QStringLiteral("renamed"));
        QCOMPARE(info.getExpiryTime(), QDateTime::fromMSecsSinceEpoch(second, Qt::UTC));
        m_Clock->advance(2000);
        QVERIFY(!cache.isVersionPublished(1, 10, 100));
    }

    void refreshOfOneSpaceLeavesOthers()
    {
        versionStatusAddComment(1, 10, 100);
        versionStatusAddComment(2, 20, 200);
        versionStatusAddPublication(1, 10, 100, now() + 1000);
        versionStatusAddPublication(2, 20, 200, now() + 1000);
        CVersionStatusTestCache cache;
        cache.refreshPublishedAndCommentedInfos({1, 2});
        QVERIFY(cache.isVersionCommented(2, 20, 200));
        // With both tables emptied, a reload finds nothing. What the cache still reports for Space
        // 2 can therefore only come from what it held before.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_comment")).execute());
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("DELETE FROM tbl_publishedversion")).execute());
        // A change of Space 1 reloads only Space 1.
        emit CSwitchBoard::instance()->doSpaceModified(1);
        QVERIFY(!cache.isVersionCommented(1, 10, 100));
        QVERIFY(!cache.isVersionPublished(1, 10, 100));
        QVERIFY(cache.isVersionCommented(2, 20, 200));
        QVERIFY(cache.isVersionPublished(2, 20, 200));
        // Space 2's expiry entry survived the refresh of Space 1.
        m_Clock->advance(1000);
        QVERIFY(!cache.isVersionPublished(2, 20, 200));
    }

    void nothingLoadedBeforeRunning()
    {
        versionStatusAddComment(1, 0, 0);
        versionStatusAddPublication(1, 10, 100, 0);
        CTask::setApplicationState(CTask::AppStateStopping);
        CVersionStatusTestCache cache;
        cache.refreshPublishedAndCommentedInfos({1});
        CTask::setApplicationState(CTask::AppStateRunning);
        // The state is running again by now, yet the skipped refresh is not made up for: the cache
        // stays empty until it is refreshed once more.
        QVERIFY(!cache.hasSpaceComments(1));
        QVERIFY(!cache.hasPublishedVersions(1));
        cache.refreshPublishedAndCommentedInfos({1});
        QVERIFY(cache.hasSpaceComments(1));
        QVERIFY(cache.hasPublishedVersions(1));
    }

    // The process-wide cache, first asked for by a thread without an event
    // loop, still follows the hub.
    void createdOnAWorkerThread()
    {
        // This holds only while no earlier test has asked for the process-wide cache; the others
        // build a CVersionStatusTestCache for that reason.
        QVERIFY(!CGuiVersionStatusCache::exists());
        CGuiVersionStatusCache *cache = nullptr;
        std::unique_ptr<QThread> worker(
            QThread::create([&cache] { cache = CGuiVersionStatusCache::instance(); }));
        worker->start();
        // The main thread handles no events while it waits, so instance() has to finish without
        // help from the main event loop. The wait also makes it correct to read the pointer the
        // worker wrote.
        QVERIFY(worker->wait(60000));
        QVERIFY(cache);
        // Queued signals are delivered by the event loop of the receiver's thread. Had the cache
        // stayed with the worker, which has ended, they would never arrive.
        QCOMPARE(cache->thread(), QCoreApplication::instance()->thread());
        emit CSwitchBoard::instance()->fileVersionCommented(3, 30, 300, 1);
        QTRY_VERIFY(cache->isVersionCommented(3, 30, 300));
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so its generated meta-object code has to be
// included after it.
KM_TEST_MAIN(TestVersionStatusCache)
#include "tst_versionstatuscache.moc"
