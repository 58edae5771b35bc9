/*
 * Publishes, unpublishes, locks and unlocks files through the JSON API while the sync engine runs,
 * and checks each reply against the database, the status cache and the requests that reached the
 * server double. The Spaces and files are built once in initTestCase() and shared by all tests, so
 * cleanup() has to withdraw publications and put settings and the remembered answer back. A change
 * is final once its event has gone to the server and returned; settle() brings that about, and
 * change() is a request followed by it. Server requests are counted as a difference, since the
 * double's list grows through the run.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include "core/GuiItemCache.h"
#include "core/IsAllowed.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "support/ApiTestClient.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LocalRoadRun.h"
#include "support/LogCapture.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "sync/GuiEventManager.h"

namespace {

// What a publishing row asks for and what it must get.
enum PublishlockTarget {
    PublishlockDoc, // a file with content
    PublishlockEmpty, // a 0-byte file
    PublishlockFolder, // a folder
    PublishlockBadName, // a file marked with an invalid path name
    PublishlockForeignVersion, // the file, with a version of another file
    PublishlockUnknown, // a file ID nobody has
};

// No answer remembered for the Space: the question stays open.
constexpr int kPublishlockNoAnswer = -1;
// The tests for an unknown file rely on no file in the database having this ID.
constexpr quint32 kPublishlockUnknownFile = 987654;

} // namespace

// Lets the enum travel through a QtTest data column. The macro specializes a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(PublishlockTarget)

// Publishing and soft locks through the JSON API over loopback with a real
// "api" session, on a Space the agent made on the Host Server double; the
// Space's own synchronizer applies the publish events.
class TestPublishLock : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;
    // A Space whose server keeps no soft locks, with one file.
    quint32 m_OldSpaceID = 0;
    quint32 m_OldFileID = 0;
    // A file there whose version is published (as a peer's event leaves it).
    quint32 m_OldPublishedFileID = 0;
    // A Space on a WebDAV server, with one file.
    quint32 m_DavSpaceID = 0;
    quint32 m_DavFileID = 0;
    // The values of the settings a row changed, put back after it.
    QMap<CSetting::ID, QString> m_SavedSettings;

    // Without an ID, or with 0, this is the main Space. Callers that pass another ID check the
    // pointer before they use it.
    QSharedPointer<CSpace> space(quint32 id = 0) const
    {
        return KM_GET_SPACE(m_Scenario->manager(), id ? id : m_SpaceID, CSpace::LK_None);
    }

    // The path starts at the Space's root with a slash, as in "/doc.txt". The lookup goes through
    // the item cache, so rows changed by direct SQL show up here just after that cache was
    // emptied.
    CDBFile file(const QString &path) const
    {
        return CGuiItemCache::instance()->getFile(CSpacePathKey(m_SpaceID, CPath(path), false));
    }

    quint32 fileID(const QString &path) const { return file(path).getID(); }

    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    // A reply without a "file" part gives an empty map. The value looked up in it is then invalid,
    // and the caller's comparison fails instead of the access.
    static QVariantMap fileView(const CApiTestReply &reply) { return reply.map().value(QStringLiteral("file")).toMap(); }

    // Empty for code 0, else code and message, such as "43 File not found". The data rows hold
    // this very text, so a changed message fails as well as a changed code.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The old value is saved on the first change alone. Saving it again on a second change of the
    // same setting would keep the test's own value, and cleanup() would restore the wrong one.
    void setSetting(CSetting::ID id, bool value)
    {
        CSettings *settings = CKernel::sSettings();
        if (!m_SavedSettings.contains(id))
            m_SavedSettings.insert(id, settings->getSettingAsString(id));
        QVERIFY(settings->setSetting(id, value ? QStringLiteral("true") : QStringLiteral("false")));
    }

    static void remember(quint32 spaceID, int answer)
    {
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        // AskUser forgets a stored answer.
        alerts->setFeatureUpgradeAction(CDontShowAgainAlerts::PublishEncryptionShortURL, spaceID,
            answer == kPublishlockNoAnswer ? CDontShowAgainAlerts::AskUser
                                           : CDontShowAgainAlerts::AlertAction(answer));
    }

    // The file's publication rows as text, to tell that none changed.
    static QString publicationRow(quint32 id)
    {
        // In SQL a text joined with NULL is NULL, so the flags need the IFNULL; without it a row
        // without flags would lose its other columns too. A file without publications gives an
        // empty text.
        return sqlColumn(QStringLiteral("SELECT VersionID || '|' || ExpiryTime || '|' || IFNULL(PublishFlags, '') || "
                                        "'|' || DeleteTime FROM tbl_publishedversion WHERE FileID = %1")
                             .arg(id))
            .join(QLatin1Char(';'));
    }

    // The file's publications not withdrawn, as the database holds them.
    static bool published(quint32 id)
    {
        // A withdrawn publication keeps its row and gets a DeleteTime, so counting rows without
        // that condition would still find it. The database is asked directly, not the cache the
        // API answers from.
        return CDBFixture::count(QStringLiteral("tbl_publishedversion"),
                   QStringLiteral("FileID = %1 AND DeleteTime = 0").arg(id))
            > 0;
    }

    // The Space's own events reach the server and come back with the next
    // read of its log; two polls (the first waits until nothing is left to
    // send) let that happen before the test looks at the state again.
    void settle()
    {
        // A failed QVERIFY2 leaves this function but not its caller: the test is marked as failed
        // and runs on.
        for (int poll = 0; poll < 2; ++poll)
            QVERIFY2(m_Scenario->pollAndSync(m_SpaceID), qPrintable(m_Scenario->lastError()));
    }

    // A change through the API, then settled.
    CApiTestReply change(const QString &function, const QVariantMap &parameters)
    {
        // The reply was made before settle() ran. Its file view shows the state at the time of the
        // answer, while later looks at the cache and the database see the settled one.
        const CApiTestReply reply = post(function, parameters);
        settle();
        return reply;
    }

    // Withdraws every publication of the files through the API.
    void unpublishAll(const QList<quint32> &ids)
    {
        // Files without a publication are skipped because the API answers those with an error. No
        // version is named in the request, so all published versions of a file go at once.
        for (const quint32 id : ids) {
            if (!published(id))
                continue;
            const CApiTestReply reply = change(QStringLiteral("unpublishFile"), {{"fileId", id}});
            QVERIFY2(reply.status == 200, reply.body.constData());
            QVERIFY(!published(id));
        }
    }

    // A file of `size` bytes written into the Space's folder, once it is
    // in the database with a version (a 0-byte file has no blob to upload).
    quint32 writeFile(const QString &relative, const QByteArray &content)
    {
        // Returns the file's ID, or 0 on failure. The name comes without a leading slash and gets
        // one for the lookup: "folder/inner.txt" is found as "/folder/inner.txt".
        if (!content.isEmpty()) {
            if (!m_Scenario->writeAndUpload(m_SpaceID, relative, content)) {
                qWarning("%s", qPrintable(m_Scenario->lastError()));
                return 0;
            }
            return fileID(QLatin1Char('/') + relative);
        }
        const QSharedPointer<CSpace> s = space();
        QFile out(QDir(s->getSpaceRoot().absolutePathAndName()).filePath(relative));
        if (!out.open(QIODevice::WriteOnly))
            return 0;
        // Opening and closing is enough to create the empty file; from here on it is up to the
        // running engine to find it.
        out.close();
        const QString path = QLatin1Char('/') + relative;
        // Three things have to hold together: the file is visible, it has a version, and the
        // engine has nothing left to do. The two lists run in parallel, so the index from one
        // serves the other; indexOf() gives -1 while the file is missing, which the first
        // condition catches.
        const bool archived = CScenarioFixture::waitUntil([&] {
            const CLocalRoadState state = CLocalRoadState::read(m_SpaceID);
            const int index = state.visibleFiles.indexOf(path);
            return index >= 0 && state.versions.value(index) > 0 && CLocalRoadRun::idle(*s);
        }, 180000);
        return archived ? fileID(path) : 0;
    }

    // Marks the file as one whose name cannot stand on this system, as a
    // peer's file with such a name is recorded.
    static bool markInvalidName(quint32 id)
    {
        // The flag is added with OR so that the file's other flags stay. The row count is part of
        // the result because an update that matches no file also succeeds. The statement goes past
        // the item cache, which is therefore emptied, or the file would still be seen without its
        // flag.
        CDBConnection::lockDatabase();
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_file SET Flags = Flags | ? WHERE ID = ?"));
        query.bindValue(0, int(CDBFileFlag::InvalidPathName));
        query.bindValue(1, id);
        int rows = 0;
        const bool ok = query.execute(&rows) && rows == 1;
        CDBConnection::unlockDatabase();
        CGuiItemCache::instance()->squeeze(0);
        return ok;
    }


private slots:
    // The order matters: the scenario comes first, then the API and the main Space with its old
    // member, then the engine, and just then the files, since writeFile() waits for the engine to
    // take them in. The two other Spaces are made of database rows alone.
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->addKmpv3Space(QStringLiteral("Team"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        // A member whose client predates encrypted and short links: the
        // feature question stays open until the user answers it.
        CSpaceFixture::MemberOptions peer;
        peer.userName = QStringLiteral("oldclient");
        peer.rights = 0x541;
        peer.minimumClientVersion = QStringLiteral("3.0.0.0");
        peer.devices << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Scenario->spaces().addMember(m_SpaceID, peer).userID != 0);
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        QVERIFY(writeFile(QStringLiteral("doc.txt"), "the document\n") != 0);
        // The rows with short links depend on this. On a Space that answers false they would be
        // refused for its server and not for the reason under test.
        QVERIFY(space()->isKMPv3Compatible());
        QVERIFY(writeFile(QStringLiteral("other.txt"), "another document\n") != 0);
        // Written twice with different content, so that the file has the two versions unpublish()
        // works with.
        QVERIFY(writeFile(QStringLiteral("two.txt"), "first\n") != 0);
        QVERIFY(writeFile(QStringLiteral("two.txt"), "second, longer\n") != 0);
        QVERIFY(writeFile(QStringLiteral("lock.txt"), "to be edited\n") != 0);
        QVERIFY(writeFile(QStringLiteral("folder/inner.txt"), "inside\n") != 0);
        QVERIFY(writeFile(QStringLiteral("bad.txt"), "badly named\n") != 0);
        QVERIFY(writeFile(QStringLiteral("empty.txt"), QByteArray()) != 0);
        // The name itself can be stored here, so the file is written in the ordinary way and
        // marked afterwards.
        QVERIFY(markInvalidName(fileID(QStringLiteral("/bad.txt"))));
        // A Space on a server that keeps no soft locks (before 3.5.4).
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Old server");
        options.hostServerVersion = QStringLiteral("3.5.3");
        const QSharedPointer<CSpace> old = m_Scenario->spaces().addSpace(options);
        QVERIFY(old);
        old->setEnabled(true);
        m_OldSpaceID = old->getSpaceID();
        // The file and its version are inserted as rows, because no server stands behind this
        // Space from which they could come.
        m_OldFileID = m_Scenario->spaces().db().addFile(
            m_OldSpaceID, QStringLiteral("/"), QStringLiteral("x.txt"), {{"GlobalID", QByteArray("old-server-file")}});
        QVERIFY(m_OldFileID != 0);
        QVERIFY(m_Scenario->spaces().db().addVersion(m_OldSpaceID, m_OldFileID, 1,
                    {{"Size", 12}, {"ResourceID", QByteArray("old-server-resource")}})
            != 0);
        m_OldPublishedFileID = m_Scenario->spaces().db().addFile(m_OldSpaceID, QStringLiteral("/"),
            QStringLiteral("shared.txt"), {{"GlobalID", QByteArray("old-server-shared")}});
        QVERIFY(m_OldPublishedFileID != 0);
        const unsigned int sharedVersion = m_Scenario->spaces().db().addVersion(m_OldSpaceID, m_OldPublishedFileID, 1,
            {{"Size", 20}, {"ResourceID", QByteArray("old-server-shared-resource")}});
        QVERIFY(sharedVersion != 0);
        // This publication is a row as well, with the local member's first device as publisher.
        // ExpiryTime starts at 0, and publicationOnAnOldServer() checks that requests leave it
        // that way.
        const QVariantMap publication {{"SpaceID", m_OldSpaceID}, {"FileID", m_OldPublishedFileID},
            {"VersionID", sharedVersion},
            {"PublisherID", m_Scenario->spaces().localMember(m_OldSpaceID).deviceIDs.value(0)}, {"PublishTime", 1000.0},
            {"ExpiryTime", 0.0}, {"PublishName", QStringLiteral("shared.txt")}};
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), publication) != 0);
        // The rows above went past both caches. The item cache is emptied first, then the
        // published state is loaded again for this Space; until that is done the API would take
        // the version for an unpublished one.
        CGuiItemCache::instance()->squeeze(0);
        CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({m_OldSpaceID});
        QVERIFY(CGuiVersionStatusCache::instance()->isVersionPublished(m_OldSpaceID, m_OldPublishedFileID, sharedVersion));
        // A Space on a WebDAV server, at a port nobody listens on.
        quint16 closedPort = 0;
        {
            // Takes a free port and gives it back at the end of the block, so that a connection to
            // the address built from it is refused at once.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        CSpaceFixture::SpaceOptions dav;
        dav.name = QStringLiteral("WebDAV server");
        dav.url = QStringLiteral("dav://127.0.0.1:%1/dav/").arg(closedPort);
        const QSharedPointer<CSpace> davSpace = m_Scenario->spaces().addSpace(dav);
        QVERIFY(davSpace);
        davSpace->setEnabled(true);
        m_DavSpaceID = davSpace->getSpaceID();
        // This file gets no version. The request for a short link has to be refused for the
        // server's sake, before the lack of a version matters.
        m_DavFileID = m_Scenario->spaces().db().addFile(
            m_DavSpaceID, QStringLiteral("/"), QStringLiteral("y.txt"), {{"GlobalID", QByteArray("dav-server-file")}});
        QVERIFY(m_DavFileID != 0);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // The client goes first, while the API it talks to still has its Spaces.
    void cleanupTestCase()
    {
        m_Client.reset();
        m_Scenario.reset();
    }

    // Runs after each row, also a failed one. Just these two files are published by the tests in
    // the main Space; the rows for the other files expect a refusal. The remembered answer is
    // reset as well, so the next test finds the question open.
    void cleanup()
    {
        unpublishAll({fileID(QStringLiteral("/doc.txt")), fileID(QStringLiteral("/two.txt"))});
        CSettings *settings = CKernel::sSettings();
        for (auto it = m_SavedSettings.constBegin(); it != m_SavedSettings.constEnd(); ++it)
            settings->setSetting(it.key(), it.value());
        // Emptied so that the next test saves the values it finds, not those of an earlier one.
        m_SavedSettings.clear();
        remember(m_SpaceID, kPublishlockNoAnswer);
    }

    void publish_data()
    {
        // The three switches and the answer are the state before the request. An empty error means
        // success, and just then do the last two columns count.
        QTest::addColumn<PublishlockTarget>("target");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<bool>("shortUrls");
        QTest::addColumn<bool>("encryption");
        QTest::addColumn<bool>("alerts");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("error");
        // For a success: whether the link carries a key, and whether it is
        // the one the server gave for a short link.
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("shortLink");

        const QVariantMap none;
        const QVariantMap shortUrl {{"createShortUrl", true}};
        const QVariantMap shortPlain {{"createShortUrl", true}, {"encrypted", false}};
        const QVariantMap encrypted {{"encrypted", true}};
        const QVariantMap both {{"createShortUrl", true}, {"encrypted", true}};
        const int ask = kPublishlockNoAnswer;
        const int yes = CDontShowAgainAlerts::Yes;
        const int no = CDontShowAgainAlerts::No;
        const PublishlockTarget doc = PublishlockDoc;

        // A plain link raises no question even with alerts on and the answer open, because it uses
        // neither of the newer features.
        QTest::newRow("no option: plain, no question")
            << doc << none << true << true << true << ask << QString() << false << false;
        // The answer is yes and the alerts are off, so nothing but the setting can be the cause of
        // the refusal. The rows up to the question use the same approach.
        QTest::newRow("short URL while short URLs are off")
            << doc << shortUrl << false << true << false << yes << "3 Short URLs for published files are disabled"
            << false << false;
        QTest::newRow("short URL, not encrypted, while short URLs are off")
            << doc << shortPlain << false << true << false << yes
            << "3 Short URLs for published files are disabled" << false << false;
        QTest::newRow("encrypted while encryption is off")
            << doc << encrypted << true << false << false << yes << "3 Encryption of published files is disabled"
            << false << false;
        QTest::newRow("short URL and encrypted while encryption is off")
            << doc << both << true << false << false << yes << "3 Encryption of published files is disabled"
            << false << false;
        QTest::newRow("encrypted, alerts on, question open")
            << doc << encrypted << true << true << true << ask << "70 Upgrade required" << false << false;
        // A short link alone raises the same question as an encrypted one. Both are newer than the
        // member's client.
        QTest::newRow("short URL, alerts on, question open")
            << doc << shortUrl << true << true << true << ask << "70 Upgrade required" << false << false;
        // A remembered no is not an error: the options are dropped and the file is published with
        // a plain link.
        QTest::newRow("encrypted, alerts on, answer no: plain")
            << doc << encrypted << true << true << true << no << QString() << false << false;
        QTest::newRow("both, alerts on, answer no: plain")
            << doc << both << true << true << true << no << QString() << false << false;
        QTest::newRow("encrypted, alerts on, answer yes")
            << doc << encrypted << true << true << true << yes << QString() << true << false;
        // A short link is not encrypted by itself, so no key is expected here; the next row asks
        // for both and gets both.
        QTest::newRow("short URL, alerts on, answer yes")
            << doc << shortUrl << true << true << true << yes << QString() << false << true;
        QTest::newRow("both, alerts off, nothing remembered")
            << doc << both << true << true << false << ask << QString() << true << true;
        // From here on the file is what is wrong. No option is set and the alerts are off, so no
        // question can come before the check under test.
        QTest::newRow("0-byte file")
            << PublishlockEmpty << none << true << true << false << ask << "21 0-byte files can't be published" << false
            << false;
        QTest::newRow("folder") << PublishlockFolder << none << true << true << false << ask << "1 Invalid version"
                                << false << false;
        QTest::newRow("invalid path name")
            << PublishlockBadName << none << true << true << false << ask << "21 File has invalid path/name" << false
            << false;
        QTest::newRow("version of another file")
            << PublishlockForeignVersion << none << true << true << false << ask << "1 Invalid version" << false
            << false;
        QTest::newRow("unknown file") << PublishlockUnknown << none << true << true << false << ask
                                      << "43 File not found" << false << false;
    }

    void publish()
    {
        QFETCH(PublishlockTarget, target);
        QFETCH(QVariantMap, options);
        QFETCH(bool, shortUrls);
        QFETCH(bool, encryption);
        QFETCH(bool, alerts);
        QFETCH(int, answer);
        QFETCH(QString, error);
        QFETCH(bool, keyed);
        QFETCH(bool, shortLink);

        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, shortUrls);
        setSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES, encryption);
        setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, alerts);
        remember(m_SpaceID, answer);

        // The rows start from doc.txt, and the switch replaces the ID or adds a version where the
        // target asks for it.
        quint32 id = fileID(QStringLiteral("/doc.txt"));
        QVariantMap parameters = options;
        switch (target) {
        case PublishlockDoc:
            break;
        case PublishlockEmpty:
            id = fileID(QStringLiteral("/empty.txt"));
            break;
        case PublishlockFolder:
            id = fileID(QStringLiteral("/folder"));
            break;
        case PublishlockBadName:
            id = fileID(QStringLiteral("/bad.txt"));
            break;
        case PublishlockForeignVersion:
            // The file ID stays that of doc.txt while the version belongs to other.txt. If just
            // the version were looked at, the wrong file would be published, which is why both are
            // checked below.
            parameters.insert(QStringLiteral("versionId"),
                CGuiItemCache::instance()->getRecentVersion(file(QStringLiteral("/other.txt")), true).getID());
            break;
        case PublishlockUnknown:
            id = kPublishlockUnknownFile;
            break;
        }
        QVERIFY(id != 0);
        parameters.insert(QStringLiteral("fileId"), id);
        const quint32 otherID = fileID(QStringLiteral("/other.txt"));
        // The double keeps its requests through the whole run, so this row's share is the size
        // afterwards minus the size now.
        const int requestsBefore = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size();

        const CApiTestReply reply = post(QStringLiteral("publishFile"), parameters);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        const int shortRequests = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size() - requestsBefore;
        if (!error.isEmpty()) {
            QVERIFY(!published(id));
            QVERIFY(!published(otherID));
            // Nobody asked the server for a link.
            QCOMPARE(shortRequests, 0);
            // Code 70 comes with two more fields that name the feature and the Space the open
            // question is about.
            if (reply.error() == 70) {
                QCOMPARE(reply.map().value(QStringLiteral("featureId")).toInt(), 103);
                QCOMPARE(reply.map().value(QStringLiteral("featureSpaceId")).toUInt(), m_SpaceID);
            }
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        const QString url = reply.map().value(QStringLiteral("publicUrl")).toString();
        QVERIFY(!url.isEmpty());
        // There is no settle() before this: the publication has to be in the database by the time
        // the reply arrives.
        QVERIFY(published(id));
        QCOMPARE(fileView(reply).value(QStringLiteral("id")).toUInt(), id);
        QCOMPARE(fileView(reply).value(QStringLiteral("hasPublishedVersions")), QVariant(true));
        // The key of an encrypted link travels in the link itself, as the query item "k"; an
        // unencrypted link must not have one.
        QCOMPARE(QUrlQuery(QUrl(url)).hasQueryItem(QStringLiteral("k")), keyed);
        QCOMPARE(shortRequests, shortLink ? 1 : 0);
        // A plain link is formed here and names the file.
        if (!shortLink)
            QVERIFY2(url.contains(QStringLiteral("/doc.txt")), qPrintable(url));
    }

    void shortUrlOnlyFromAKmpv3Server_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("error");
        // Both kinds of server without short links get the same text, so the rows share it.
        const QString notOffered = QStringLiteral("3 The Space's server does not offer short URLs for published files");
        QTest::newRow("KMPv3 server") << "kmpv3" << QString();
        QTest::newRow("KM2 server before KMPv3") << "old" << notOffered;
        QTest::newRow("WebDAV server") << "dav" << notOffered;
    }

    // A short link is asked of the Space's server; one that has none is
    // refused at once, before the server is asked or anything is queued,
    // and no assertion fires.
    void shortUrlOnlyFromAKmpv3Server()
    {
        QFETCH(QString, server);
        QFETCH(QString, error);
        // Short links are allowed and the alerts are off, so the server's kind is the one reason
        // left for a refusal.
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, true);
        setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false);
        quint32 spaceID = m_SpaceID;
        quint32 id = fileID(QStringLiteral("/doc.txt"));
        if (server == QLatin1String("old")) {
            spaceID = m_OldSpaceID;
            id = m_OldFileID;
        } else if (server == QLatin1String("dav")) {
            spaceID = m_DavSpaceID;
            id = m_DavFileID;
        }
        QVERIFY(space(spaceID));
        // Ties the row's expectation to what the Space says of itself: an empty error goes with a
        // server that offers short links. The checks at the end use the error in the same way.
        QCOMPARE(space(spaceID)->isKMPv3Compatible(), error.isEmpty());
        const int requestsBefore = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size();

        CLogCapture log;
        const CApiTestReply reply = post(QStringLiteral("publishFile"), {{"fileId", id}, {"createShortUrl", true}});
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        // Neither the link's server call nor the link's making found a
        // broken state (other threads' reports are not this request's).
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]"))) {
            QVERIFY2(!entry.text.contains(QLatin1String("HostTransfer")), qPrintable(entry.text));
            QVERIFY2(!entry.text.contains(QLatin1String("GenerateEvent_Publish")), qPrintable(entry.text));
        }
        const int asked = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size() - requestsBefore;
        // One request for the Space that can do it, none for the others: 3 requests before and 4
        // after give 1. The publication itself has to follow the same split.
        QCOMPARE(asked, error.isEmpty() ? 1 : 0);
        QCOMPARE(published(id), error.isEmpty());
        if (error.isEmpty())
            QVERIFY(!reply.map().value(QStringLiteral("publicUrl")).toString().isEmpty());
    }

    void expiry_data()
    {
        // The API reads the field under two spellings. The two dates differ, so the result shows
        // which of them was taken when both are sent.
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QDateTime>("expected");
        const QDateTime older(QDate(2031, 5, 1), QTime(8, 0), Qt::UTC);
        const QDateTime newer(QDate(2032, 6, 2), QTime(9, 30), Qt::UTC);
        QTest::newRow("expiraryDate alone") << QVariantMap {{"expiraryDate", older.toString(Qt::ISODate)}} << older;
        QTest::newRow("expiryDate wins")
            << QVariantMap {{"expiraryDate", older.toString(Qt::ISODate)}, {"expiryDate", newer.toString(Qt::ISODate)}}
            << newer;
    }

    void expiry()
    {
        QFETCH(QVariantMap, options);
        QFETCH(QDateTime, expected);
        const CDBFile doc = file(QStringLiteral("/doc.txt"));
        options.insert(QStringLiteral("fileId"), doc.getID());
        const CApiTestReply reply = post(QStringLiteral("publishFile"), options);
        QVERIFY2(reply.status == 200, reply.body.constData());
        // The request named no version, so it published the recent one; its ID is needed to find
        // the publication in the cache.
        const quint32 versionID = CGuiItemCache::instance()->getRecentVersion(doc, true).getID();
        const CDBPublishedVersion info
            = CGuiVersionStatusCache::instance()->getPublishedVersionInfo(m_SpaceID, doc.getID(), versionID);
        // The expiry is checked in the cache and in the reply. Both are turned to UTC, so that a
        // failure prints times that can be compared at a glance.
        QCOMPARE(info.getExpiryTime().toUTC(), expected);
        QCOMPARE(fileView(reply).value(QStringLiteral("publishExpiryTime")).toDateTime().toUTC(), expected);
    }

    // A date that cannot be read is refused before anything is queued: it
    // would otherwise take the publication's expiry away.
    void unreadableExpiryRefused_data()
    {
        QTest::addColumn<bool>("publishedBefore");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("expiryDate on a published version") << true << "expiryDate" << "not a date";
        // This date has the right form, but February has no 30th day, so checking the form alone
        // would let it through.
        QTest::newRow("expiraryDate on a published version") << true << "expiraryDate" << "2031-02-30";
        QTest::newRow("expiryDate on a new publication") << false << "expiryDate" << "tomorrow";
    }

    void unreadableExpiryRefused()
    {
        QFETCH(bool, publishedBefore);
        QFETCH(QString, name);
        QFETCH(QString, value);
        const CDBFile doc = file(QStringLiteral("/doc.txt"));
        const QDateTime expiry(QDate(2031, 6, 1), QTime(0, 0), Qt::UTC);
        if (publishedBefore) {
            // The first publication gets a known expiry. If the bad date were read as no date,
            // that expiry would be lost and the last check would notice.
            const CApiTestReply first = post(
                QStringLiteral("publishFile"), {{"fileId", doc.getID()}, {"expiryDate", expiry.toString(Qt::ISODate)}});
            QVERIFY2(first.status == 200, first.body.constData());
        }
        const quint32 versionID = CGuiItemCache::instance()->getRecentVersion(doc, true).getID();
        const CApiTestReply reply = post(QStringLiteral("publishFile"), {{"fileId", doc.getID()}, {name, value}});
        // The message repeats the field under the name the client used, with its value as sent, as
        // in "'expiryDate' = tomorrow".
        QCOMPARE(errorOf(reply), QStringLiteral("21 Invalid Parameter: '%1' = %2").arg(name, value));
        QCOMPARE(reply.status, 400);
        // Gives an event queued by mistake the time to go out and come back. Without it such a
        // change could still be on its way while the checks pass.
        settle();
        QCOMPARE(published(doc.getID()), publishedBefore);
        if (publishedBefore) {
            const CDBPublishedVersion info
                = CGuiVersionStatusCache::instance()->getPublishedVersionInfo(m_SpaceID, doc.getID(), versionID);
            QCOMPARE(info.getExpiryTime().toUTC(), expiry);
        }
    }

    // Publishing a published version again with nothing to change answers
    // the publication as it stands: nothing is queued, no server asked.
    void publishAgainAnswersThePublication_data()
    {
        QTest::addColumn<QVariantMap>("options");
        QTest::newRow("nothing to change") << QVariantMap();
        QTest::newRow("short URL asked again") << QVariantMap {{"createShortUrl", true}};
    }

    void publishAgainAnswersThePublication()
    {
        QFETCH(QVariantMap, options);
        // With short links allowed and no question possible, the row that asks for one gets as far
        // as the published version itself.
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, true);
        setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false);
        const CDBFile doc = file(QStringLiteral("/doc.txt"));
        const QDateTime expiry(QDate(2031, 6, 1), QTime(0, 0), Qt::UTC);
        const CApiTestReply first = post(
            QStringLiteral("publishFile"), {{"fileId", doc.getID()}, {"expiryDate", expiry.toString(Qt::ISODate)}});
        QVERIFY2(first.status == 200, first.body.constData());
        const QString url = first.map().value(QStringLiteral("publicUrl")).toString();
        QVERIFY(!url.isEmpty());
        // Taken after the first publication, so that just the second request is measured.
        const int requestsBefore = m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size();

        CLogCapture log;
        options.insert(QStringLiteral("fileId"), doc.getID());
        const CApiTestReply again = post(QStringLiteral("publishFile"), options);
        QCOMPARE(errorOf(again), QString());
        QCOMPARE(again.status, 200);
        // The outer link is given for a new publication, so it is empty here. The existing link is
        // found in the file view and has to be the same as before.
        QCOMPARE(again.map().value(QStringLiteral("publicUrl")), QVariant(QString()));
        QCOMPARE(fileView(again).value(QStringLiteral("publicUrl")).toString(), url);
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]")))
            QVERIFY2(!entry.text.contains(QLatin1String("GenerateEvent")), qPrintable(entry.text));
        QCOMPARE(m_Scenario->host().kmpv3Requests(QStringLiteral("puburl")).size(), requestsBefore);
        settle();
        const quint32 versionID = CGuiItemCache::instance()->getRecentVersion(doc, true).getID();
        const CDBPublishedVersion info
            = CGuiVersionStatusCache::instance()->getPublishedVersionInfo(m_SpaceID, doc.getID(), versionID);
        // Leaving the expiry out of the second request must not count as removing it.
        QCOMPARE(info.getExpiryTime().toUTC(), expiry);
    }

    // On a server before KMPv3 a publication cannot be changed: a new
    // password or expiry is refused at once with a text; a request that
    // changes nothing (a short URL included, which is not made for a
    // published version) answers the publication as it stands.
    void publicationOnAnOldServer_data()
    {
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QString>("error");
        const QString notOffered
            = QStringLiteral("3 The Space's server does not offer changing the expiry or password of a publication");
        QTest::newRow("nothing to change") << QVariantMap() << QString();
        QTest::newRow("short URL on a published version") << QVariantMap {{"createShortUrl", true}} << QString();
        QTest::newRow("new password") << QVariantMap {{"password", "secret"}} << notOffered;
        QTest::newRow("new expiry") << QVariantMap {{"expiryDate", "2032-01-01T00:00:00Z"}} << notOffered;
        // An empty date that is sent asks for a change, unlike a field left out. The short link
        // beside it does not turn the request into one that changes nothing.
        QTest::newRow("expiry removed, short URL asked")
            << QVariantMap {{"expiryDate", ""}, {"createShortUrl", true}} << notOffered;
    }

    void publicationOnAnOldServer()
    {
        QFETCH(QVariantMap, options);
        QFETCH(QString, error);
        // Neither setting may be the cause of a refusal, so that the error in each row comes from
        // the server's age.
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, true);
        setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false);
        QVERIFY(!space(m_OldSpaceID)->isKMPv3Compatible());
        // Nothing listens at the old Space's address: on a slow run the
        // engine's statistics may have found it offline by now, which would
        // refuse any publication. The server here is reachable and old.
        space(m_OldSpaceID)->unsetSpaceError(space(m_OldSpaceID)->getSpaceErrors(), false);
        // Checks the ground the rows stand on: if publishing were not allowed at all, the refusals
        // would carry another reason and the rows without an error would fail.
        QVERIFY(CIsAllowed::publish(CSpaceActionValidator(m_OldSpaceID)));
        // The text of the row is the measure for "nothing changed". It must not be empty, or two
        // missing rows would compare as equal at the end.
        const QString rowBefore = publicationRow(m_OldPublishedFileID);
        QVERIFY(!rowBefore.isEmpty());
        CLogCapture log;
        options.insert(QStringLiteral("fileId"), m_OldPublishedFileID);
        const CApiTestReply reply = post(QStringLiteral("publishFile"), options);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]")))
            QVERIFY2(!entry.text.contains(QLatin1String("GenerateEvent")), qPrintable(entry.text));
        if (error.isEmpty()) {
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map().value(QStringLiteral("publicUrl")), QVariant(QString()));
            QCOMPARE(fileView(reply).value(QStringLiteral("id")).toUInt(), m_OldPublishedFileID);
        } else {
            // The refusal has to show in the HTTP status too, not just in the error code of the
            // body.
            QVERIFY(reply.status >= 400);
        }
        // Looks at the queue besides the row: an event made by mistake could not be sent, as
        // nothing listens for this Space, and would sit here without having touched the row yet.
        QVERIFY(!space(m_OldSpaceID)->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting));
        QCOMPARE(publicationRow(m_OldPublishedFileID), rowBefore);
    }

    // A second request for a published version changes its meta data only.
    void publishedVersionGetsNewPassword()
    {
        // Encryption is allowed because the second request asks for it. It still has to keep the
        // link as it is, since the version is already published.
        setSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES, true);
        setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false);
        const quint32 id = fileID(QStringLiteral("/doc.txt"));
        const CApiTestReply first = post(QStringLiteral("publishFile"), {{"fileId", id}});
        QVERIFY2(first.status == 200, first.body.constData());
        const QString url = first.map().value(QStringLiteral("publicUrl")).toString();
        QVERIFY(!url.isEmpty());
        QCOMPARE(fileView(first).value(QStringLiteral("publishPasswordSet")), QVariant(false));

        const CApiTestReply second = post(QStringLiteral("publishFile"),
            {{"fileId", id}, {"password", "new secret"}, {"publishAs", "renamed.txt"}, {"encrypted", true}});
        QVERIFY2(second.status == 200, second.body.constData());
        QCOMPARE(second.map().value(QStringLiteral("publicUrl")), QVariant(QString()));
        QCOMPARE(fileView(second).value(QStringLiteral("publicUrl")).toString(), url);
        QCOMPARE(fileView(second).value(QStringLiteral("publishPasswordSet")), QVariant(true));
        // The view just says that a password is set. The text that was sent must not come back in
        // any part of the reply.
        QVERIFY(!second.body.contains("new secret"));
    }

    void unpublish()
    {
        const CDBFile two = file(QStringLiteral("/two.txt"));
        QList<CDBVersion> versions = CGuiItemCache::instance()->getVersions(two.getID(), CDBVersionFlag::AllVersions);
        // These are the two versions written in initTestCase(). The test uses the first and the
        // last entry and does not depend on which of them is newer.
        QCOMPARE(versions.size(), 2);
        // Not published yet: the two refusals.
        CApiTestReply reply
            = change(QStringLiteral("unpublishFile"), {{"fileId", two.getID()}, {"versionId", versions.first().getID()}});
        QCOMPARE(errorOf(reply), QStringLiteral("21 This file version is not published"));
        // Without a version the request is about the whole file and the refusal has a different
        // text from the one above.
        reply = post(QStringLiteral("unpublishFile"), {{"fileId", two.getID()}});
        QCOMPARE(errorOf(reply), QStringLiteral("21 This file is not published"));

        CGuiVersionStatusCache *status = CGuiVersionStatusCache::instance();
        // Each version needs a request that names it; without a version ID the recent one would be
        // taken.
        for (const CDBVersion &version : qAsConst(versions)) {
            reply = change(QStringLiteral("publishFile"), {{"fileId", two.getID()}, {"versionId", version.getID()}});
            QVERIFY2(reply.status == 200, reply.body.constData());
            QVERIFY(status->isVersionPublished(m_SpaceID, two.getID(), version.getID()));
        }
        QCOMPARE(status->getPublishedVersionCount(m_SpaceID, two.getID()), 2);

        // One version.
        reply = change(QStringLiteral("unpublishFile"), {{"fileId", two.getID()}, {"versionId", versions.first().getID()}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(fileView(reply).value(QStringLiteral("id")).toUInt(), two.getID());
        // Just the named version may be withdrawn, so both are looked at: the first is gone, the
        // last still published.
        QVERIFY(!status->isVersionPublished(m_SpaceID, two.getID(), versions.first().getID()));
        QVERIFY(status->isVersionPublished(m_SpaceID, two.getID(), versions.last().getID()));

        // Both again, then all of the file at once.
        reply = change(QStringLiteral("publishFile"), {{"fileId", two.getID()}, {"versionId", versions.first().getID()}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(status->getPublishedVersionCount(m_SpaceID, two.getID()), 2);
        // With no version named both go in one request, as the count of 2 just before shows that
        // both were there.
        reply = change(QStringLiteral("unpublishFile"), {{"fileId", two.getID()}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(fileView(reply).value(QStringLiteral("hasPublishedVersions")), QVariant(false));
        QVERIFY(!published(two.getID()));
    }

    void lockTwiceUnlockTwice()
    {
        const CDBFile f = file(QStringLiteral("/lock.txt"));
        // The result says whether the call changed anything, not whether the file is locked. For
        // the four steps it is true, false, true, false, while isLockedByMe is true, true, false,
        // false. The last steps also leave the file unlocked.
        const QList<QPair<QString, bool>> steps {
            {QStringLiteral("lockFile"), true}, {QStringLiteral("lockFile"), false},
            {QStringLiteral("unlockFile"), true}, {QStringLiteral("unlockFile"), false}};
        for (const auto &step : steps) {
            const CApiTestReply reply = post(step.first, {{"fileId", f.getID()}});
            QVERIFY2(reply.status == 200, reply.body.constData());
            QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(step.second));
            const bool locked = step.first == QLatin1String("lockFile");
            QCOMPARE(fileView(reply).value(QStringLiteral("isLockedByMe")), QVariant(locked));
        }
    }

    void lockRefusals_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        for (const QString &function : {QStringLiteral("lockFile"), QStringLiteral("unlockFile")}) {
            // Both functions have to refuse a target with the same text, so one loop makes the
            // rows for them.
            QTest::addRow("%s on a folder", qPrintable(function))
                << function << "folder" << QStringLiteral("21 Invalid parameter");
            QTest::addRow("%s on a Space without soft locks", qPrintable(function))
                << function << "unsupported" << QStringLiteral("3 File locks are not supported on this Space");
            QTest::addRow("%s of an unknown file", qPrintable(function))
                << function << "unknown" << QStringLiteral("43 File not found");
        }
    }

    void lockRefusals()
    {
        QFETCH(QString, function);
        QFETCH(QString, target);
        QFETCH(QString, error);
        // The unknown file is the starting value, so its row needs no branch of its own below.
        quint32 id = kPublishlockUnknownFile;
        QSharedPointer<CSpace> s = space();
        if (target == QLatin1String("folder")) {
            id = fileID(QStringLiteral("/folder"));
        } else if (target == QLatin1String("unsupported")) {
            s = space(m_OldSpaceID);
            QVERIFY(s);
            QVERIFY(!s->isKMPv3Compatible());
            id = m_OldFileID;
        }
        const CApiTestReply reply = post(function, {{"fileId", id}});
        QCOMPARE(errorOf(reply), error);
        if (target == QLatin1String("unsupported")) {
            // A refused request must leave no lock behind, neither in the Space's list nor among
            // the IDs of locked files.
            QVERIFY(s->getFileLockList(false).isEmpty());
            QVERIFY(s->getLockedFileGlobalIDs().isEmpty());
        } else if (target == QLatin1String("folder")) {
            const QByteArray folderID = file(QStringLiteral("/folder")).getGlobalID();
            // A folder may have no global ID. There is then nothing to look a lock up by and the
            // check is met.
            QVERIFY(folderID.isEmpty() || !s->isFileLocked(folderID, nullptr));
        }
    }

    // Another member holds the lock: neither a lock nor an unlock of ours
    // touches it.
    void lockOfAnotherMember()
    {
        const CDBFile f = file(QStringLiteral("/doc.txt"));
        const QSharedPointer<CSpace> s = space();
        // The lock is put straight into the Space's list, as if it had come from another member.
        // User name and device differ from the test's own, which is what makes it a foreign one.
        CSoftLock foreign;
        foreign.setType(CSoftLock::FileLock);
        foreign.setFileGlobalID(f.getGlobalID());
        foreign.setUserName(QStringLiteral("bob"));
        foreign.setDisplayName(QStringLiteral("Bob"));
        foreign.setDeviceID(99);
        // The ID is formed from the lock's type and the file's global ID, with no part for the
        // holder. A lock of ours on this file would have the same ID and could replace this one.
        const QString lockID = CSoftLocks::softLockID(CSoftLock::FileLock, f.getGlobalID());
        foreign.setID(lockID);
        s->updateSoftLocks({{lockID, foreign}});

        for (const QString &function : {QStringLiteral("lockFile"), QStringLiteral("unlockFile")}) {
            const CApiTestReply reply = post(function, {{"fileId", f.getID()}});
            QVERIFY2(reply.status == 200, reply.body.constData());
            // A lock held by someone else is not an error: the status is 200, the result is false
            // and the view names the state.
            QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(false));
            QCOMPARE(fileView(reply).value(QStringLiteral("isLockedByOther")), QVariant(true));
            // Read again after each call, so that it is clear which of the two functions touched
            // the lock.
            const CSoftLock held = s->getFileLock(f.getGlobalID());
            QCOMPARE(held.getUserName(), QStringLiteral("bob"));
            QVERIFY(!held.isDeleted());
        }
        // cleanup() does not deal with locks, so this one is taken away here; otherwise doc.txt
        // would stay locked for the rest of the run.
        s->removeSoftLock(lockID);
    }
};

KM_TEST_MAIN(TestPublishLock)

#include "tst_publishlock.moc"
