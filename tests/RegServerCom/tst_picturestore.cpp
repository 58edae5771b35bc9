/*
 * Checks the store of profile pictures on disk and the download that fills it from the
 * registration server. A picture is looked up by its ID in one folder; only when it is not there,
 * and ID, server name and secret are given, is a request sent to the server double. Before each
 * test, init empties the folder, the double's journal, the encryption state and the user's own
 * picture data, since these outlast a single test. The tests then compare three things: what the
 * calls return, what lies on disk, and which requests the double received.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

// The secret the double holds for bob. A download of his picture has to present it, and any other
// value is refused.
const char s_PictureStoreBobSecret[] = "bob-Secret-4711";

// Reads the bytes as they lie on disk, without the decryption of loadProfilePicture. A file that
// cannot be opened gives a marker text, so it is not mistaken for an empty picture.
QByteArray pictureStoreRawFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Every entry below the folder, links included, as relative paths.
QStringList pictureStoreEntries(const QString &folder)
{
    QStringList found;
    // The flags also bring up hidden files and dangling links, so leftovers of a save or a delete
    // do not go unnoticed. A missing folder gives an empty list.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(folder).relativeFilePath(it.next()));
    // The iterator promises no order, so the list is sorted to be comparable with a fixed one.
    found.sort();
    return found;
}

} // namespace

class TestPictureStore : public QObject
{
    Q_OBJECT

private:
    // Owns the server double and what is needed to talk to it. It is set up once for the whole
    // class, and resetDouble gives each test a fresh start.
    CRegRequestFixture m_Fixture;

    CRegServerDouble &server() { return m_Fixture.server(); }
    static QString pictureFolder()
    {
        // absolutePath returns the folder without a slash at the end. pictureFile relies on that,
        // and so does refusedIDs, which takes the parent with QFileInfo::path and would otherwise
        // get the folder itself.
        return QDir(CKernel::sSettings()->profilePicturePath(false).absolutePathAndName())
            .absolutePath();
    }
    static QString pictureFile(const QString &id)
    {
        // The ID is the file name as it stands, with no suffix. That is why an ID such as "../x"
        // would lead out of the folder.
        return pictureFolder() + QLatin1Char('/') + id;
    }

    // The picture IDs the double was asked for, in order.
    QStringList pictureRequests()
    {
        QStringList ids;
        for (const QVariant &entry : m_Fixture.serviceRequests()) {
            const QVariantMap map = entry.toMap();
            // Other commands may be among the service requests, so only the picture requests are
            // kept.
            if (map.value(QStringLiteral("command")).toString() != QLatin1String("getUserBlob"))
                continue;
            const QString body = CRegRequestFixture::bodyOf(map);
            const int from = body.indexOf(QLatin1String("<globalid>"));
            const int to = body.indexOf(QLatin1String("</globalid>"));
            // The opening tag is 10 characters long. For a body "<globalid>RE1</globalid>" from is
            // 0 and to is 13, so three characters are taken from position 10. A body without a
            // proper pair of tags gives "?", so the request still counts.
            ids.append(
                from < 0 || to < from ? QStringLiteral("?") : body.mid(from + 10, to - from - 10));
        }
        return ids;
    }

private slots:
    void initTestCase()
    {
        // The fixture depends on this key. A skip in initTestCase skips the tests of the whole
        // class.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
    }

    void cleanupTestCase() { m_Fixture.tearDown(); }

    void init()
    {
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        // Bob is added again for each test, after the double has been reset.
        QVERIFY(server().addUser(
            {{"name", "bob"}, {"pubdatasecret", QLatin1String(s_PictureStoreBobSecret)}}));
        // Comes after the user is added, so that an empty journal at the end of a test means that
        // the client sent nothing.
        QVERIFY(server().clearJournal());
        // Also succeeds when there is no folder. Tests therefore start without one, which
        // loadWithoutID relies on.
        QVERIFY(QDir(pictureFolder()).removeRecursively());
        CSuperPIN::instance()->resetForTesting();
        // Pictures are stored as plain bytes unless a test installs a key, so most tests can
        // compare the file with the picture directly.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CRegServer *own = CRegServer::instance();
        // The own picture ID and secret live in the shared CRegServer object and would otherwise
        // carry over from the test before.
        own->setProfilePictureID(QString(), true);
        own->setPubDataSecret(QString());
    }

    // No row could download anything by itself: either the secret is wrong or empty, or the server
    // name is missing as well. The picture on disk has to be enough.
    void storedPictureNeedsNoRequest_data()
    {
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("secret");
        QTest::newRow("wrong secret") << "Alpha"
                                      << "wrong secret";
        // The own picture set on this device while the server handed out no
        // secret, or after a refusal emptied it.
        QTest::newRow("empty secret") << "Alpha"
                                      << "";
        QTest::newRow("no server") << ""
                                   << "";
    }

    void storedPictureNeedsNoRequest()
    {
        QFETCH(QString, serverName);
        QFETCH(QString, secret);
        QVERIFY(CPublicUserData::saveProfilePicture(
            QStringLiteral("STORED_1"), QByteArray("kept bytes")));
        // Starts as true so that the call has to set it to false itself. The other tests that
        // expect no refusal do the same.
        bool refused = true;
        QVERIFY(CPublicUserData::downloadProfilePicture(QStringLiteral("STORED_1"), serverName, secret, refused));
        QVERIFY(!refused);
        QCOMPARE(CPublicUserData::getProfilePicture(QStringLiteral("STORED_1"), serverName, secret, refused),
            QByteArray("kept bytes"));
        QVERIFY(m_Fixture.serviceRequests().isEmpty());
        // Wider than the check before it: the journal must not show traffic of any kind, not just
        // no service request.
        QVERIFY(server().journal().isEmpty());
    }

    void downloadStoresOnce()
    {
        // The length is given because the bytes contain a NUL, at which the constructor without a
        // length would stop after eight bytes. The 19 bytes include the NUL that ends the literal.
        const QByteArray picture("\x89PNG\r\n\x1a\n\x00\x01 picture", 19);
        QVERIFY(server().addUserBlob(QStringLiteral("bob"), QStringLiteral("BOB-pic_2"), picture));
        bool refused = true;
        const QString secret = QLatin1String(s_PictureStoreBobSecret);
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("BOB-pic_2")));
        QVERIFY(CPublicUserData::getProfilePictureUrl(QStringLiteral("BOB-pic_2")).isEmpty());
        // Nothing is stored yet, so this call downloads the picture, saves it and returns it in
        // one go.
        QCOMPARE(CPublicUserData::getProfilePicture(
                     QStringLiteral("BOB-pic_2"), QStringLiteral("Alpha"), secret, refused),
            picture);
        QVERIFY(!refused);
        QVERIFY(CPublicUserData::profilePictureExists(QStringLiteral("BOB-pic_2")));
        QCOMPARE(pictureStoreRawFile(pictureFile(QStringLiteral("BOB-pic_2"))), picture);
        QCOMPARE(CPublicUserData::getProfilePictureUrl(QStringLiteral("BOB-pic_2")),
            QUrl::fromLocalFile(pictureFile(QStringLiteral("BOB-pic_2"))));
        // The second call finds the file on disk. That is why the list of requests below holds the
        // ID once and not twice.
        QVERIFY(CPublicUserData::downloadProfilePicture(
            QStringLiteral("BOB-pic_2"), QStringLiteral("Alpha"), secret, refused));
        QCOMPARE(pictureRequests(), QStringList {QStringLiteral("BOB-pic_2")});
        // The secret travels only inside the encrypted request.
        QVERIFY(m_Fixture.lastBody(QStringLiteral("getUserBlob")).contains(secret));

        CPublicUserData::deleteProfilePicture(QStringLiteral("BOB-pic_2"));
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("BOB-pic_2")));
        // Deleting must leave nothing behind, not even a helper file beside the picture.
        QVERIFY(pictureStoreEntries(pictureFolder()).isEmpty());
    }

    // Each row leaves out one of the three values. With no picture on disk, unlike in
    // storedPictureNeedsNoRequest, a missing value stops the download before a request is sent.
    void downloadNeedsAllThree_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("secret");
        QTest::newRow("no ID") << ""
                               << "Alpha"
                               << "s";
        QTest::newRow("no server") << "BOBPIC"
                                   << ""
                                   << "s";
        QTest::newRow("no secret") << "BOBPIC"
                                   << "Alpha"
                                   << "";
    }

    void downloadNeedsAllThree()
    {
        QFETCH(QString, id);
        QFETCH(QString, serverName);
        QFETCH(QString, secret);
        // The picture does exist on the double, so the failure can only come from the missing
        // value.
        QVERIFY(
            server().addUserBlob(QStringLiteral("bob"), QStringLiteral("BOBPIC"), QByteArray("b")));
        bool refused = true;
        QVERIFY(!CPublicUserData::downloadProfilePicture(id, serverName, secret, refused));
        // A missing value is not a refusal. Callers may drop the secret on a refusal, as
        // ownPictureRefusedClearsSecret shows, so the two cases have to stay apart.
        QVERIFY(!refused);
        QVERIFY(server().journal().isEmpty());
        QVERIFY(pictureStoreEntries(pictureFolder()).isEmpty());
    }

    void refusedSecret()
    {
        QVERIFY(server().addUserBlob(
            QStringLiteral("bob"), QStringLiteral("BOBPIC"), QByteArray("bob's")));
        CLogCapture capture;
        // Starts as false here, because this time the call is expected to set it to true.
        bool refused = false;
        QVERIFY(CPublicUserData::getProfilePicture(
            QStringLiteral("BOBPIC"), QStringLiteral("Alpha"), QStringLiteral("not bob's"), refused)
                    .isEmpty());
        QVERIFY(refused);
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("BOBPIC")));
        QVERIFY(pictureStoreEntries(pictureFolder()).isEmpty());
        QStringList critical;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Critical]")))
            critical.append(entry.text);
        // value(0) gives an empty string when no line matches, so the check then fails with the
        // collected lines as its message instead of reading past the end of the list.
        QVERIFY2(critical.filter(QStringLiteral("Cannot get profile picture"))
                     .value(0)
                     .contains(QLatin1String("-1013")),
            qPrintable(critical.join(QLatin1Char('\n'))));
        // The secret must not turn up in the log at any level, so the loop goes through the
        // captured texts and not just the critical ones.
        for (const QString &text : capture.texts())
            QVERIFY(!text.contains(QLatin1String("not bob's")));
    }

    // A refused secret is out of date, so the client empties it and does not keep presenting it.
    // Once a new secret is set, the picture can be fetched again.
    void ownPictureRefusedClearsSecret()
    {
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "anna-now"}}));
        QVERIFY(server().addUserBlob(
            QStringLiteral("anna"), QStringLiteral("ANNAPIC"), QByteArray("anna")));
        CRegServer *own = CRegServer::instance();
        own->setProfilePictureID(QStringLiteral("ANNAPIC"), true);
        // Differs from the secret the double holds for anna, which makes the first request fail.
        own->setPubDataSecret(QStringLiteral("anna-stale"));
        QVERIFY(own->getProfilePicture().isEmpty());
        QVERIFY(own->getPubDataSecret().isEmpty());

        own->setPubDataSecret(QStringLiteral("anna-now"));
        QCOMPARE(own->getProfilePicture(), QByteArray("anna"));
        QCOMPARE(own->getPubDataSecret(), QStringLiteral("anna-now"));
        // Two requests, since the refused attempt stored nothing that the second call could have
        // used.
        QCOMPARE(pictureRequests(),
            (QStringList {QStringLiteral("ANNAPIC"), QStringLiteral("ANNAPIC")}));
    }

    void emptyContentIsNoPicture()
    {
        QVariantList elements;
        // The reply has a type but no content. The download has to count this as a failure and
        // must not store an empty file, which would later pass for a picture and prevent a new
        // request.
        elements.append(QVariant(QVariantList {QStringLiteral("type"), QStringLiteral("pic")}));
        QVERIFY(server().setReply(QStringLiteral("getUserBlob"), elements));
        bool refused = true;
        QVERIFY(!CPublicUserData::downloadProfilePicture(
            QStringLiteral("EMPTYPIC"), QStringLiteral("Alpha"), QStringLiteral("s"), refused));
        // The server did answer and did not reject the secret, so this failure is not reported as
        // a refusal.
        QVERIFY(!refused);
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("EMPTYPIC")));
        QCOMPARE(pictureRequests(), QStringList {QStringLiteral("EMPTYPIC")});
    }

    void loadWithoutID()
    {
        CLogCapture capture;
        // Neither the call nor the object has an ID. That is an ordinary case, a user without a
        // picture, so it must not leave a line in the log.
        QVERIFY(CPublicUserData().loadProfilePicture(QString()).isEmpty());
        QVERIFY(capture.entries().isEmpty());
        QVERIFY(!CPublicUserData::profilePictureExists(QString()));
        CPublicUserData::deleteProfilePicture(QString());
        // Neither asking about nor deleting an empty ID may create the folder, which init removed.
        QVERIFY(!QFileInfo::exists(pictureFolder()));

        // The object's own picture ID stands in for an empty one.
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("MINE"), QByteArray("mine")));
        CPublicUserData data;
        data.setProfilePic(QStringLiteral("MINE"));
        QCOMPARE(data.loadProfilePicture(QString()), QByteArray("mine"));
        // Unlike an empty ID, a real ID without a file is logged as a read error.
        QVERIFY(CPublicUserData().loadProfilePicture(QStringLiteral("MISSING")).isEmpty());
        QVERIFY(capture.contains(QStringLiteral("Error reading profile picture:")));
    }

    void encryptedWhileInstallationIs()
    {
        // Installing the key also has to turn encryption on: init declared the store unencrypted,
        // and the status is not set again here.
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'P')),
            CKeyAES::fromByteArray(QByteArray(16, 'q')));
        // The phrase is repeated to 480 bytes, so any stretch left in plain text would show up in
        // the search of the raw file below.
        const QByteArray picture = QByteArray("secret face ").repeated(40);
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("ENC1"), picture));
        const QByteArray raw = pictureStoreRawFile(pictureFile(QStringLiteral("ENC1")));
        QVERIFY(raw != picture);
        QVERIFY(!raw.contains("secret face"));
        QCOMPARE(CPublicUserData().loadProfilePicture(QStringLiteral("ENC1")), picture);
        // Only the encrypted file may remain, with no plain copy next to it.
        QCOMPARE(pictureStoreEntries(pictureFolder()), QStringList {QStringLiteral("ENC1")});
    }

    // Goes from plain to encrypted and back. Two pictures are used to show that the whole folder
    // is converted and not just one file.
    void reencryptBothWays()
    {
        const QByteArray first("first picture bytes, plain at first");
        const QByteArray second("second picture");
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("RE1"), first));
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("RE2"), second));
        QCOMPARE(pictureStoreRawFile(pictureFile(QStringLiteral("RE1"))), first);

        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'R')),
            CKeyAES::fromByteArray(QByteArray(16, 'r')));
        // The key has to be installed before this call. Files saved earlier are still plain at
        // this point, as saving encrypts only what is written while encryption is on.
        QVERIFY(CPublicUserData::reencryptProfilePictures(true));
        QVERIFY(!pictureStoreRawFile(pictureFile(QStringLiteral("RE1"))).contains("first picture"));
        QVERIFY(
            !pictureStoreRawFile(pictureFile(QStringLiteral("RE2"))).contains("second picture"));
        QCOMPARE(CPublicUserData().loadProfilePicture(QStringLiteral("RE1")), first);
        QCOMPARE(CPublicUserData().loadProfilePicture(QStringLiteral("RE2")), second);

        // Only the status is changed and the key is not reset, because the files on disk are still
        // encrypted with it and have to be read once more.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY(CPublicUserData::reencryptProfilePictures(false));
        QCOMPARE(pictureStoreRawFile(pictureFile(QStringLiteral("RE1"))), first);
        QCOMPARE(pictureStoreRawFile(pictureFile(QStringLiteral("RE2"))), second);
        // The conversion must leave the same two names, without temporary files.
        QCOMPARE(pictureStoreEntries(pictureFolder()),
            (QStringList {QStringLiteral("RE1"), QStringLiteral("RE2")}));
    }

    void refusedIDs_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("link");
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("sub-folder") << "a/b" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("101 characters") << QString(101, QLatin1Char('A')) << false;
        QTest::newRow("blank") << "a b" << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("caf\u00e9") << false;
        // The ID itself is well formed. It is refused because the file of that name is a link to a
        // place outside the picture folder.
        QTest::newRow("link leading out") << "LINKED" << true;
    }

    void refusedIDs()
    {
        QFETCH(QString, id);
        QFETCH(bool, link);
        // The data folder holds the picture folder; "x" is where "../x" leads.
        QVERIFY(QDir().mkpath(pictureFolder()));
        const QString dataFolder = QFileInfo(pictureFolder()).path();
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString target = outside.filePath(QStringLiteral("victim"));
        {
            // The inner block closes the file, so its seven bytes are on disk before a link points
            // to it.
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("outside") == 7);
        }
        if (link)
            QVERIFY(QFile::link(target, pictureFile(id)));
        // The double offers a picture under the very ID and the right secret is used below, so
        // nothing but the check of the ID can stop the download. An empty ID cannot name a
        // picture, so "E" takes its place.
        QVERIFY(server().addUserBlob(
            QStringLiteral("bob"), id.isEmpty() ? QStringLiteral("E") : id, QByteArray("served")));
        // Taken after the link was made, so the later comparison also shows that
        // deleteProfilePicture left the link alone.
        const QStringList before = pictureStoreEntries(pictureFolder());

        CLogCapture capture;
        bool refused = true;
        QVERIFY(!CPublicUserData::saveProfilePicture(id, QByteArray("written")));
        QVERIFY(!CPublicUserData::profilePictureExists(id));
        QVERIFY(CPublicUserData().loadProfilePicture(id).isEmpty());
        QVERIFY(CPublicUserData::getProfilePictureUrl(id).isEmpty());
        QVERIFY(!CPublicUserData::downloadProfilePicture(
            id, QStringLiteral("Alpha"), QLatin1String(s_PictureStoreBobSecret), refused));
        // A bad ID is turned down on this side, so it must not look as if the server had refused
        // the secret.
        QVERIFY(!refused);
        QVERIFY(CPublicUserData::getProfilePicture(
            id, QStringLiteral("Alpha"), QLatin1String(s_PictureStoreBobSecret), refused)
                    .isEmpty());
        CPublicUserData::deleteProfilePicture(id);

        QVERIFY(server().journal().isEmpty());
        QCOMPARE(pictureStoreEntries(pictureFolder()), before);
        // Saving through the link would have replaced these bytes, and deleting through it would
        // have removed the file.
        QCOMPARE(pictureStoreRawFile(target), QByteArray("outside"));
        QVERIFY(!QFileInfo::exists(dataFolder + QStringLiteral("/x")));
        // An empty ID just means that there is no picture, so no warning is demanded for it.
        if (!id.isEmpty()) {
            QStringList warnings;
            for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Warning]")))
                warnings.append(entry.text);
            QVERIFY2(!warnings.filter(QStringLiteral("Refused a profile picture ID.")).isEmpty(),
                qPrintable(warnings.join(QLatin1Char('\n'))));
        }
        // Removes the link and not its target, so no link into the temporary folder stays behind
        // when that folder is deleted.
        if (link)
            QVERIFY(QFile::remove(pictureFile(id)));
    }
};

KM_TEST_MAIN(TestPictureStore)
#include "tst_picturestore.moc"
