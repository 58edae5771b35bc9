/*
 * Runs CRegistration's messaging, key, user-data, mail, search and media calls against a server
 * double and checks what goes over the wire and what comes back. A typical test seeds or scripts
 * the double, makes a call, then compares the result code, the out parameters, the request bodies
 * the fixture recorded and the double's own state. One fixture is shared by the tests, and the
 * double is reset before each of them. Local keys are named by device number and server name, as
 * in 21::Alpha, so a test that depends on a key being absent deletes it first.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "cryptography/DBHVPGCacheEntry.h"
#include "cryptography/HVPG.h"
#include "db/DBTransactionGuard.h"
#include "misc/Path.h"
#include "support/DistributorTestUtil.h"
#include "support/HeldRequestProbe.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

QString deviceTestVersion()
{
    // The version element is taken from the code under test and spliced into the expected bodies,
    // so these comparisons keep working when the version number changes.
    return QString::fromUtf8(CRegistration::versionTag(QStringLiteral("clientversion")));
}

bool deviceTestGoOn()
{
    return true;
}

// The message as the key of keyID opens it; empty when it does not.
QByteArray deviceTestOpen(const QString &armour, const QString &keyID)
{
    HVPG hvpg;
    // The private key must be in the local store under the default pass phrase. Callers compare
    // the result with the expected text, so an empty result simply counts as not opened.
    return hvpg.decrypt(&deviceTestGoOn, armour.toUtf8(), keyID, HVPG::defaultKeyPassPhrase());
}

QStringList deviceTestEntries(const QString &folder)
{
    // Hidden entries and folders are listed too, so a stray file or sub-folder shows up in the
    // comparison. Sorting by name lets callers compare with a literal list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

// Qt Test calls initTestCase once, init before each test function and again before each data row,
// and cleanupTestCase at the end. A slot ending in _data supplies the rows for the slot of the
// same name without that ending. The device numbers differ from test to test, so a key left by one
// test does not stand in for a key another expects to be missing.
class TestDeviceRequests : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;

    CRegServerDouble &server() { return m_Fixture.server(); }

    // Sets the answer the double gives to one command, so that a test can feed CRegistration
    // replies the double would not build from its users and devices, such as a negative id or a
    // malformed key block.
    void script(const QString &command, const QString &markup)
    {
        bool ok = false;
        server().control(
            QStringLiteral("reply"), {{QStringLiteral("command"), command}, {QStringLiteral("markup"), markup}}, &ok);
        // A failed QVERIFY marks the running test as failed but returns from this helper only; the
        // calling test goes on with its next statement. The same holds for the other helpers.
        QVERIFY(ok);
    }

    // A device of the user whose key pair the agent's store holds under
    // keyID; the double knows its public blocks.
    void addDevice(quint64 id, const QString &user, const QString &keyID)
    {
        QString key;
        QString key2;
        // The pair stays in the store, so a later send to this device finds the key and needs no
        // getkey request. sendToThreeDevices depends on this when it expects one lookup and three
        // sends.
        QVERIFY(CRegRequestFixture::makeKey(keyID, key, key2));
        QVERIFY(server().addDevice(id, user, key, key2));
    }

    // A key pair made under keyID and forgotten again: only its public
    // blocks are left, for the double to hand out.
    void forgottenKey(const QString &keyID, QString &key, QString &key2)
    {
        HVPG hvpg;
        // The result is not checked because the key may not be there yet. Clearing the ID first
        // lets a test call this twice with the same keyID and get two different pairs.
        hvpg.deleteKey(keyID);
        QVERIFY(CRegRequestFixture::makeKey(keyID, key, key2));
        // This delete must succeed: the callers depend on the key being absent, so that
        // CRegistration has to install it from the server's answer.
        QVERIFY(hvpg.deleteKey(keyID));
    }

    QVariantList queueOf(quint64 device)
    {
        // The queues are keyed by the device number in decimal text. A number without an entry
        // gives an empty list, so an empty result covers both a device with no messages and a
        // device the double does not list.
        return server().state().value(QStringLiteral("queues")).toMap().value(QString::number(device)).toList();
    }

    QVariantMap userOf(const QString &name)
    {
        // An unknown name gives an empty map, whose values then read as empty strings or zero.
        return server().state().value(QStringLiteral("users")).toMap().value(name).toMap();
    }

private slots:
    void initTestCase()
    {
        // The fixture needs the maker key. A skip raised in initTestCase skips the test functions
        // of the whole class, not just this setup step.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
    }

    // Users, queues, scripted replies and the journal therefore do not carry over from one test or
    // data row to the next.
    void init() { QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError())); }

    void cleanupTestCase() { m_Fixture.tearDown(); }

    // One device lookup, then one message per device, each for its own key.
    void sendToThreeDevices()
    {
        QVERIFY(server().addUser({{"name", "bob"}, {"rver", "RVBO"}}));
        addDevice(21, QStringLiteral("bob"), QStringLiteral("21::Alpha"));
        addDevice(22, QStringLiteral("bob"), QStringLiteral("22::Alpha"));
        addDevice(23, QStringLiteral("bob"), QStringLiteral("23::Alpha"));
        // Adding the user and devices is preparation. Starting with an empty journal lets the
        // count of four below stand for the invite alone: one getdeviceid and three sends.
        QVERIFY(server().clearJournal());

        CRegistration registration(QStringLiteral("Alpha"));
        QString rver;
        QCOMPARE(int(registration.invite(QStringLiteral("bob"), QStringLiteral("hello bob"), QStringLiteral("ab12"),
                     QStringLiteral("invitation"), rver)),
            0);
        // The version text stored with the user comes back through the last argument, having been
        // read from the getdeviceid answer.
        QCOMPARE(rver, QStringLiteral("RVBO"));
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getdeviceid", "send", "send", "send"}));
        QCOMPARE(server().journal().size(), 4);

        const QList<quint64> devices = {21, 22, 23};
        for (quint64 device : devices) {
            const QVariantList queue = queueOf(device);
            QCOMPARE(queue.size(), 1);
            const QVariantMap message = queue.first().toMap();
            QCOMPARE(message.value(QStringLiteral("mtype")).toString(), QStringLiteral("invitation"));
            QCOMPARE(message.value(QStringLiteral("spacehash")).toString(), QStringLiteral("ab12"));
            const QString armour = message.value(QStringLiteral("message")).toString();
            for (quint64 key : devices) {
                // Each of the three messages is tried with all three keys, nine attempts in all,
                // and just three may give the text. All the private keys are in the same store, so
                // it is the key ID passed in that decides which one is used. A wrong key is only
                // required not to give the text; what else it returns is left open.
                const QByteArray plain = deviceTestOpen(armour, QStringLiteral("%1::Alpha").arg(key));
                if (key == device)
                    QCOMPARE(plain, QByteArray("hello bob"));
                else
                    QVERIFY2(plain != QByteArray("hello bob"), qPrintable(QString::number(key)));
            }
        }
        const QVariantList sent = m_Fixture.serviceRequests();
        QCOMPARE(CRegRequestFixture::bodyOf(sent.at(0).toMap()),
            "<enduser><username>bob</username>" + deviceTestVersion() + "</enduser><mtype>invitation</mtype>");
        // Index 0 is the lookup and indexes 1 to 3 are the sends in device order, so index 2
        // belongs to device 22. The encrypted block cannot be predicted, so only the text before
        // and after it is compared.
        const QString second = CRegRequestFixture::bodyOf(sent.at(2).toMap());
        QVERIFY(second.startsWith("<device><id>22</id>" + deviceTestVersion()
            + "</device><spacehash>ab12</spacehash><mtype>invitation</mtype><message>-----BEGIN "));
        QVERIFY(second.endsWith(QLatin1String("</message>")));
    }

    void sendToUserWithoutDevices()
    {
        QVERIFY(server().addUser({{"name", "nobody"}}));
        CRegistration registration(QStringLiteral("Alpha"));
        QString rver;
        // A user without devices is not an error: the lookup answers with none, the result is 0
        // and no send follows.
        QCOMPARE(int(registration.send(
                     QStringLiteral("nobody"), QStringLiteral("m"), "send", QString(), QStringLiteral("t"), rver)),
            0);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getdeviceid"}));
    }

    // The second device's key cannot be fetched: its code ends the call,
    // the first device keeps its message and nothing is retried.
    void failureAtSecondDevice()
    {
        QVERIFY(server().addUser({{"name", "carl"}}));
        addDevice(31, QStringLiteral("carl"), QStringLiteral("31::Alpha"));
        // This device is added without key blocks, unlike device 31, whose key is already in the
        // store. The expected course is getdeviceid, notify to 31, then getkey for 32, which gives
        // -10. The missing second notify shows that the call stopped there.
        QVERIFY(server().addDevice({{"id", 32}, {"user", "carl"}}));
        HVPG hvpg;
        // A key left in the store would let the call go on to encrypt for device 32, and no getkey
        // would be sent.
        hvpg.deleteKey(QStringLiteral("32::Alpha"));
        QVERIFY(server().clearJournal());

        CRegistration registration(QStringLiteral("Alpha"));
        QString rver;
        QCOMPARE(int(registration.notifyEMailChange(QStringLiteral("carl"), QStringLiteral("new mail"),
                     QStringLiteral("email-change"))),
            -10);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getdeviceid", "notify", "getkey"}));
        QCOMPARE(queueOf(31).size(), 1);
        QCOMPARE(queueOf(32).size(), 0);
        // notify goes with an empty space hash.
        QVERIFY(m_Fixture.lastBody(QStringLiteral("notify")).contains(QLatin1String("<spacehash></spacehash>")));
    }

    // A key missing from the store is fetched first.
    void sendToDeviceFetchesMissingKey()
    {
        // The device's pair is made here, its private blocks put aside and
        // the key forgotten: only the double knows the public blocks.
        QString key;
        QString key2;
        HVPG hvpg;
        hvpg.deleteKey(QStringLiteral("41::Alpha"));
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("41::Alpha"), key, key2));
        QByteArray private1;
        QByteArray private2;
        // The private blocks have to be exported before the delete below, since the store will not
        // have them afterwards and the message could then not be opened.
        QVERIFY(hvpg.exportPrivateKey(QStringLiteral("41::Alpha"), private1, private2));
        QVERIFY(hvpg.deleteKey(QStringLiteral("41::Alpha")));
        QVERIFY(server().addUser({{"name", "dora"}}));
        QVERIFY(server().addDevice(41, QStringLiteral("dora"), key, key2));
        QVERIFY(server().clearJournal());

        CRegistration registration(QStringLiteral("Alpha"));
        // A starting value that differs from the expected 0 shows that the call writes the
        // argument itself.
        quint64 next = 99;
        QCOMPARE(int(registration.sendToDevice(41, QStringLiteral("for dora"), "send", QStringLiteral("cd34"),
                     QStringLiteral("kick"), &next)),
            0);
        QCOMPARE(next, quint64(0));
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getkey", "send"}));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getkey")), QStringLiteral("<device><id>41</id></device>"));
        // The key fetched for the send stays installed, so the fetch serves later messages to the
        // device as well.
        QVERIFY(hvpg.keyExist(QStringLiteral("41::Alpha"), 0));
        const QVariantList queue = queueOf(41);
        QCOMPARE(queue.size(), 1);

        // Forgetting the key deletes it from the store.
        registration.removeMyKey(41);
        QVERIFY(!hvpg.keyExist(QStringLiteral("41::Alpha"), 0));
        // The device's own private key opens the message.
        for (const QByteArray &block : {private1, private2}) {
            // The second block can be empty, in which case there is nothing to import. The import
            // returns the ID of the key it read, which must be the device's again for the
            // decryption below to find it.
            if (!block.isEmpty())
                QCOMPARE(hvpg.importPrivateKey(&deviceTestGoOn, block, HVPG::defaultKeyPassPhrase()),
                    QStringLiteral("41::Alpha"));
        }
        QCOMPARE(deviceTestOpen(queue.first().toMap().value(QStringLiteral("message")).toString(),
                     QStringLiteral("41::Alpha")),
            QByteArray("for dora"));
    }

    void failingKeyFetchSendsNothing()
    {
        QVERIFY(server().addUser({{"name", "erin"}}));
        QVERIFY(server().addDevice({{"id", 42}, {"user", "erin"}}));
        HVPG hvpg;
        // With no key in the store and none at the double, getkey is the first and last request.
        // Its -10 is handed on unchanged, and as there is nothing to encrypt with, the queue stays
        // empty.
        hvpg.deleteKey(QStringLiteral("42::Alpha"));
        CRegistration registration(QStringLiteral("Alpha"));
        quint64 next = 0;
        QCOMPARE(int(registration.sendToDevice(42, QStringLiteral("m"), "send", QString(), QString(), &next)), -10);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getkey"}));
        QVERIFY(queueOf(42).isEmpty());
    }

    void secondKeyFailureOnlyLogged()
    {
        QString key;
        QString key2;
        forgottenKey(QStringLiteral("51::Alpha"), key, key2);
        HVPG hvpg;
        // The first block is valid and the second is not. The first is enough for a usable key, so
        // the install returns 0, the key exists and the failure appears only in the log.
        script(QStringLiteral("getkey"),
            "<publickey>" + key + "</publickey><publickey2>not a key block</publickey2>");
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.installUserKey(51)), 0);
        QVERIFY(hvpg.keyExist(QStringLiteral("51::Alpha"), 0));
        QVERIFY(capture.contains(QStringLiteral("ERROR (key2)")));

        script(QStringLiteral("getkey"), QStringLiteral("<publickey>not a key block</publickey>"));
        hvpg.deleteKey(QStringLiteral("52::Alpha"));
        // Here the first block itself is unusable, so the call fails with -1002 and leaves no key.
        // Deleting 52::Alpha beforehand makes its absence afterwards meaningful.
        QCOMPARE(int(registration.installUserKey(52)), -1002);
        QVERIFY(!hvpg.keyExist(QStringLiteral("52::Alpha"), 0));
    }

    // While the server keeps the fetch of a missing device key, another
    // thread's write transaction on the key store goes through: the fetch
    // holds no database lock. The key is installed and the message sent
    // once the server answers.
    void keyFetchLeavesTheDatabaseFree()
    {
        QString key;
        QString key2;
        forgottenKey(QStringLiteral("61::Alpha"), key, key2);
        QVERIFY(server().addUser({{"name", "hana"}}));
        QVERIFY(server().addDevice(61, QStringLiteral("hana"), key, key2));
        // The fault has to be in place before the call that sends getkey. From then on the double
        // keeps that request waiting, and this thread with it, while the probe does its work on
        // another thread.
        QVERIFY(server().addFault({{"command", "getkey"}, {"action", "hold"}}) >= 0);

        // The work opens a transaction on the key store, reads the server's key and commits. It
        // returns false as soon as one of these steps fails, and workOk reports that below.
        CHeldRequestProbe probe(server(), [] {
            CDBTransactionGuard guard;
            return guard.begin() && HVPG().keyExist(QStringLiteral("regserver::Alpha"), 0) && guard.commit();
        });
        // The probe must be running before sendToDevice, which blocks this thread until the held
        // request is answered.
        probe.start();
        CRegistration registration(QStringLiteral("Alpha"));
        quint64 next = 99;
        QCOMPARE(int(registration.sendToDevice(61, QStringLiteral("for hana"), "send", QStringLiteral("gh78"),
                     QStringLiteral("kick"), &next)),
            0);
        QVERIFY(probe.finish());
        // Success of the work alone would not prove the point, since it could also have waited
        // until the fetch was over. This check requires that it ended while the request was still
        // held.
        QVERIFY2(probe.workEndedWhileHeld(), qPrintable(probe.describe()));
        QVERIFY(probe.workOk());
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({"getkey", "send"}));
        QVERIFY(HVPG().keyExist(QStringLiteral("61::Alpha"), 0));
        QCOMPARE(queueOf(61).size(), 1);
    }

    // Another thread installs the device's key while its fetch is held: the
    // fetched key does not replace it, and the install still succeeds.
    void keyInstalledDuringTheFetchStays()
    {
        const QString keyID = QStringLiteral("63::Alpha");
        QString fetched;
        QString fetched2;
        QString other;
        QString other2;
        // Two calls with the same ID leave two unrelated key pairs in these strings and neither in
        // the store. One pair becomes the server's answer, the other is installed by the second
        // thread, and the check below makes sure they can be told apart.
        forgottenKey(keyID, fetched, fetched2);
        forgottenKey(keyID, other, other2);
        QVERIFY(other != fetched);
        QVERIFY(server().addUser({{"name", "ida"}}));
        QVERIFY(server().addDevice(63, QStringLiteral("ida"), fetched, fetched2));
        QVERIFY(server().addFault({{"command", "getkey"}, {"action", "hold"}}) >= 0);

        // The strings are captured by value, so the other thread works on its own copies. The
        // second block is imported only when makeKey supplied one.
        CHeldRequestProbe probe(server(), [keyID, other, other2] {
            HVPG installer;
            return installer.importKey(&deviceTestGoOn, keyID, other.toUtf8())
                && (other2.isEmpty() || installer.importKey(&deviceTestGoOn, keyID, other2.toUtf8()));
        });
        probe.start();
        CRegistration registration(QStringLiteral("Alpha"));
        // The fetch finds the ID already taken when its answer arrives. The result is still 0,
        // because the caller gets what it needs: a key for device 63 in the store.
        QCOMPARE(int(registration.installUserKey(63)), 0);
        QVERIFY(probe.finish());
        QVERIFY2(probe.workEndedWhileHeld(), qPrintable(probe.describe()));
        QVERIFY(probe.workOk());
        // The store keeps the blocks it was given: the other thread's.
        QCOMPARE(CDBHVPGCacheEntry::getEntryByDevice(keyID, 1000).getDecryptedData(), other.toUtf8());
        QCOMPARE(CDBHVPGCacheEntry::getMaxEntryByDevice(keyID).getDecryptedData(), other2.toUtf8());
    }

    // The server's own key is installed only by the transport: without it
    // nothing is sent.
    void storeAndForward()
    {
        HVPG hvpg;
        QVERIFY(hvpg.deleteKey(QStringLiteral("regserver::Alpha")));
        {
            CRegistration registration(QStringLiteral("Alpha"));
            // Without the server key, sendsf returns -1003 before the double has recorded a single
            // request.
            QCOMPARE(int(registration.sendsf(QString(), QStringLiteral("fred"), QStringLiteral("m"), QString())), -1003);
            QVERIFY(server().journal().isEmpty());
        }
        QVERIFY(m_Fixture.resetDouble());
        // A fresh object is used after the reset; the one above has already gone out of scope.
        // This time the call succeeds.
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.sendsf(QStringLiteral("fred@example.org"), QStringLiteral("fred"),
                     QStringLiteral("stored text"), QStringLiteral("ef56"))),
            0);
        const QVariantList stored = server().state().value(QStringLiteral("sfMessages")).toList();
        QCOMPARE(stored.size(), 1);
        const QVariantMap message = stored.first().toMap();
        // The double shows the readable text although the request body checked below carries an
        // encrypted block, so the message was encrypted with a key the double can open.
        QCOMPARE(message.value(QStringLiteral("message")).toString(), QStringLiteral("stored text"));
        QCOMPARE(message.value(QStringLiteral("origin")).toString(), QStringLiteral("7"));
        QCOMPARE(message.value(QStringLiteral("spacehash")).toString(), QStringLiteral("ef56"));
        const QString body = m_Fixture.lastBody(QStringLiteral("sendsf"));
        QVERIFY(body.startsWith("<enduser>" + deviceTestVersion()
            + "<origin>7</origin><email>fred@example.org</email><username>fred</username></enduser>"
              "<spacehash>ef56</spacehash><message>-----BEGIN "));
    }

    void getDeviceIdNegative()
    {
        // A negative id is an error code, not a device number: -7 becomes the result and the
        // device argument keeps its 5. The version text is still read from the same answer.
        script(QStringLiteral("getdeviceid"), QStringLiteral("<id>-7</id><rver>RVNE</rver>"));
        CRegistration registration(QStringLiteral("Alpha"));
        quint64 device = 5;
        QString rver;
        QCOMPARE(int(registration.getDeviceID(QStringLiteral("gus"), QStringLiteral("t"), &device, rver)), -7);
        QCOMPARE(device, quint64(5));
        QCOMPARE(rver, QStringLiteral("RVNE"));

        // With no id element at all the result is -2000 and a log line says what is missing. The
        // version text changes from RVNE to RVN2, so it is read in this case too.
        script(QStringLiteral("getdeviceid"), QStringLiteral("<rver>RVN2</rver>"));
        CLogCapture capture;
        QCOMPARE(int(registration.getDeviceID(QStringLiteral("gus"), QStringLiteral("t"), &device, rver)), -2000);
        QCOMPARE(rver, QStringLiteral("RVN2"));
        QVERIFY(capture.contains(QStringLiteral("ERROR in XML. Expected <id>-value is missing:")));
    }

    void messagesOfThisDevice()
    {
        QVERIFY(server().queueMessage(7, QStringLiteral("queued"), QStringLiteral("t1")));
        CRegistration registration(QStringLiteral("Alpha"));
        // Starting from Failed shows that a code of 0 was set by the call.
        CRegResult::Code code = CRegResult::Failed;
        const QString text
            = registration.recieve(QStringLiteral("acme"), QString(), QStringLiteral("LinU2"), 0, code);
        QCOMPARE(int(code), 0);
        QVERIFY(text.contains(QLatin1String("<mtype>t1</mtype>")));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getMessage")),
            deviceTestVersion()
                + "<distributor>acme</distributor><platform>LinU2</platform><lastmessageid>0</lastmessageid>"
                  "<offset>0</offset>");
        CXMLReader reader;
        QVERIFY(reader.loadInXMLByString(text));
        // The number given out by the double is taken from the answer and used for the deletion,
        // after which the queue of device 7 is empty. Receiving alone does not stand for deleting
        // here.
        const uint id = reader.getUIntValue(QStringLiteral("messageid"));
        QCOMPARE(int(registration.deleteMessage(id)), 0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("deleteMessage")),
            deviceTestVersion() + "<messageid>" + QString::number(id) + "</messageid>");
        QVERIFY(queueOf(7).isEmpty());
    }

    void publicUserData()
    {
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "PDS-1"}, {"minver", "1.2"}, {"rver", "RVAN"}}));
        const quint64 userid = userOf(QStringLiteral("anna")).value(QStringLiteral("userid")).toULongLong();
        // The name contains a character outside ASCII, so the round trip also fails if the text
        // encoding is lost on the way.
        const QString profile = QStringLiteral("<profile><name>Zo\u00eb</name></profile>");
        // The length is given because the data begins with a zero byte, at which a plain C string
        // would end. It adds up as 2 leading bytes, 13 for the words and 1 closing byte, 16 in
        // all.
        const QByteArray blob("\x00\x01picture bytes\xff", 16);
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.setinfo(QStringLiteral("de"), profile, QStringLiteral("pic"),
                     QStringLiteral("GID1"), blob)),
            0);
        // Nothing the double stores is the plain text.
        QVERIFY(!userOf(QStringLiteral("anna")).value(QStringLiteral("pubuserdata")).toString().contains(
            QLatin1String("profile")));

        quint64 pubmod = 0;
        QString email;
        QString data;
        QString rver;
        QString minver;
        QCOMPARE(int(registration.getPublicUserData(userid, QStringLiteral("PDS-1"), pubmod, email, data, rver,
                     minver)),
            0);
        QCOMPARE(data, profile);
        // The counter started at 0 in this test and comes back as 1 after the single setinfo
        // above.
        QCOMPARE(pubmod, quint64(1));
        QCOMPARE(email, QStringLiteral("anna@example.org"));
        QCOMPARE(rver, QStringLiteral("RVAN"));
        QCOMPARE(minver, QStringLiteral("1.2"));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getPublicUserData")),
            deviceTestVersion() + "<userid>" + QString::number(userid) + "</userid><pubdatasecret>PDS-1</pubdatasecret>");

        QByteArray content;
        QCOMPARE(int(registration.getUserBlob(QStringLiteral("PDS-1"), QStringLiteral("GID1"), content)), 0);
        QCOMPARE(content, blob);
    }

    void publicUserDataPartial_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<int>("result");
        // The two flags tell which out parameters change. For another user (999 instead of 55)
        // none do. With an empty counter only the two version texts are taken and the e-mail is
        // left alone. With data that cannot be decoded the versions, counter and e-mail are taken,
        // but the result is -1004 and the data stays as it was.
        QTest::addColumn<bool>("versions");
        QTest::addColumn<bool>("counter");
        QTest::newRow("another user") << "<userid>999</userid><minver>9</minver><rver>RVX</rver><pubmod>4</pubmod>"
                                      << 0 << false << false;
        QTest::newRow("no counter") << "<userid>55</userid><minver>9</minver><rver>RVX</rver><pubmod></pubmod>"
                                       "<email>e@example.org</email>"
                                    << 0 << true << false;
        QTest::newRow("undecodable data") << "<userid>55</userid><minver>9</minver><rver>RVX</rver><pubmod>4</pubmod>"
                                             "<email>e@example.org</email><pubuserdata>AAAA</pubuserdata>"
                                          << -1004 << true << true;
    }

    void publicUserDataPartial()
    {
        QFETCH(QString, markup);
        QFETCH(int, result);
        QFETCH(bool, versions);
        QFETCH(bool, counter);
        script(QStringLiteral("getPublicUserData"), markup);
        CRegistration registration(QStringLiteral("Alpha"));
        // Each out parameter starts with a value that is not in the markup, so an untouched one
        // can be told from one that was written.
        quint64 pubmod = 1;
        QString email = QStringLiteral("old");
        QString data = QStringLiteral("old");
        QString rver = QStringLiteral("old");
        QString minver = QStringLiteral("old");
        QCOMPARE(int(registration.getPublicUserData(55, QStringLiteral("s"), pubmod, email, data, rver, minver)),
            result);
        QCOMPARE(rver, versions ? QStringLiteral("RVX") : QStringLiteral("old"));
        QCOMPARE(minver, versions ? QStringLiteral("9") : QStringLiteral("old"));
        QCOMPARE(pubmod, counter ? quint64(4) : quint64(1));
        QCOMPARE(email, counter ? QStringLiteral("e@example.org") : QStringLiteral("old"));
        QCOMPARE(data, QStringLiteral("old"));
    }

    void userBlobType_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<int>("result");
        // An empty type and a missing type give different codes. A negative intresult takes
        // precedence although a type is present. A type without content is a success.
        QTest::newRow("empty type") << "<intresult>0</intresult><type></type>" << -2005;
        QTest::newRow("no type") << "<intresult>0</intresult>" << -1006;
        QTest::newRow("negative result") << "<intresult>-1013</intresult><type>pic</type>" << -1013;
        QTest::newRow("type without content") << "<intresult>0</intresult><type>pic</type>" << 0;
    }

    void userBlobType()
    {
        QFETCH(QString, markup);
        QFETCH(int, result);
        script(QStringLiteral("getUserBlob"), markup);
        CRegistration registration(QStringLiteral("Alpha"));
        QByteArray content("kept");
        QCOMPARE(int(registration.getUserBlob(QStringLiteral("s"), QStringLiteral("G"), content)), result);
        // In all four rows the caller's buffer keeps its old bytes, including the successful one,
        // as none of the answers carries content.
        QCOMPARE(content, QByteArray("kept"));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getUserBlob")),
            deviceTestVersion() + "<pubdatasecret>s</pubdatasecret><globalid>G</globalid>");
    }

    void setinfoWithoutData()
    {
        CRegistration registration(QStringLiteral("Alpha"));
        // A picture type and ID without picture bytes are left out, so the body is only the
        // version element. The second call shows the reverse: bytes without a type and ID are left
        // out as well, while the language is still sent.
        QCOMPARE(int(registration.setinfo(QString(), QString(), QStringLiteral("pic"), QStringLiteral("G"),
                     QByteArray())),
            0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("setinfo")), deviceTestVersion());
        QCOMPARE(int(registration.setinfo(QStringLiteral("fr"), QString(), QString(), QString(), QByteArray("x"))), 0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("setinfo")), deviceTestVersion() + "<language>fr</language>");
    }

    void mailAndMembership()
    {
        CRegistration registration(QStringLiteral("Alpha"));
        QCOMPARE(int(registration.revoke(QStringLiteral("hank"), QStringLiteral("hank@example.org"),
                     QStringLiteral("aa11"), true)),
            0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("revoke")),
            "<enduser>" + deviceTestVersion()
                + "</enduser><emailoruser>hank</emailoruser><username>hank</username><regservername>Alpha"
                  "</regservername><spacehash>aa11</spacehash><ownspace>true</ownspace>");
        // With a user name, emailoruser holds the name and a username element follows, as in the
        // call above. Without one, the e-mail address takes its place and an email element follows
        // instead.
        QCOMPARE(int(registration.revoke(QString(), QStringLiteral("hank@example.org"), QStringLiteral("aa11"), false)),
            0);
        QVERIFY(m_Fixture.lastBody(QStringLiteral("revoke"))
                    .contains(QLatin1String("<emailoruser>hank@example.org</emailoruser><email>hank@example.org</email>")));

        QCOMPARE(int(registration.sendEmail(QStringLiteral("hank"), QStringLiteral("hank@example.org"),
                     QStringLiteral("join"), QStringLiteral("Space 1"), QStringLiteral("acme"), IT_PasswordInvitation)),
            0);
        // The sender is the fixture's own account, anna, and its address is read from CRegServer
        // so that the test does not repeat it. IT_PasswordInvitation goes out as 101.
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("sendEmail")),
            deviceTestVersion()
                + "<emailoruser>hank</emailoruser><username>hank</username><text>join</text><space>Space 1</space>"
                  "<distributor>acme</distributor><sender>anna</sender><senderemail>"
                + CRegServer::instance()->getRegEmail() + "</senderemail><invitationtype>101</invitationtype>");

        // The old text must be gone afterwards: a call without failures clears the list instead of
        // leaving what the caller had in it.
        QString failures = QStringLiteral("old");
        QCOMPARE(int(registration.sendNotification(
                     QStringLiteral("acme"), 3, QStringList(), QStringLiteral("subj"), QStringLiteral("txt"), failures)),
            0);
        QCOMPARE(failures, QString());
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("sendNotification")),
            "<enduser>" + deviceTestVersion()
                + "<distributor>acme</distributor></enduser><message><type>3</type><recievers></recievers>"
                  "<subject>subj</subject><text>txt</text></message>");
        QCOMPARE(int(registration.sendNotification(QStringLiteral("acme"), 3,
                     {QStringLiteral("anna"), QStringLiteral("ghost")}, QStringLiteral("s"), QStringLiteral("t"),
                     failures)),
            0);
        // The double knows anna but not ghost. A receiver that cannot be reached is reported
        // through the list, while the call as a whole still returns 0.
        QCOMPARE(failures, QStringLiteral("ghost"));
        // The failure list is read also on a negative result.
        script(QStringLiteral("sendNotification"),
            QStringLiteral("<intresult>-29</intresult><failurelist>x,y</failurelist>"));
        QCOMPARE(int(registration.sendNotification(
                     QStringLiteral("acme"), 3, {QStringLiteral("x")}, QString(), QString(), failures)),
            -29);
        QCOMPARE(failures, QStringLiteral("x,y"));
    }

    void searchCommands_data()
    {
        QTest::addColumn<bool>("byEmail");
        QTest::addColumn<QString>("command");
        QTest::newRow("by e-mail") << true << "lookupemail";
        QTest::newRow("by name") << false << "search";
    }

    void searchCommands()
    {
        QFETCH(bool, byEmail);
        QFETCH(QString, command);
        CRegistration registration(QStringLiteral("Alpha"));
        CXMLReader reader;
        // The flag selects the command, lookupemail or search; the body has the same form for
        // both. The reader is filled with the answer, from which the found user is read below.
        QCOMPARE(int(registration.searchByPhrase(
                     byEmail, QStringLiteral("anna@example.org"), true, QStringLiteral("acme"), &reader)),
            0);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList({command}));
        QCOMPARE(m_Fixture.lastBody(command),
            deviceTestVersion()
                + "<askkmns>true</askkmns><searchphrase>anna@example.org</searchphrase><distributor>acme</distributor>");
        QCOMPARE(reader.getStringValue(QStringLiteral("username")), QStringLiteral("anna"));
    }

    void parcelsAndUserData()
    {
        CRegistration registration(QStringLiteral("Alpha"));
        CXMLReader reader;
        QCOMPARE(int(registration.setParcels(QByteArray("<parcel><id>1</id></parcel>"), &reader)), 0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("setparcels")),
            deviceTestVersion() + "<parcel><id>1</id></parcel>");
        // The parcel stored by the call before is expected back. The same reader is passed again
        // and holds the answer of the latest call.
        QCOMPARE(int(registration.getParcels(QByteArray(), &reader)), 0);
        QVERIFY(reader.hasValue(QStringLiteral("parcel")));

        // The double files user data under the global ID and the type joined by a slash, here
        // G7/t, as Base64 text. The call must return the decoded bytes.
        QVERIFY(server().setSettings({{"userdata", QVariantMap {{"G7/t", QString::fromLatin1(QByteArray("user data").toBase64())}}}}));
        CRegResult::Code code = CRegResult::Failed;
        QCOMPARE(registration.getUserData(code, QStringLiteral("G7"), QStringLiteral("t"), 0), QByteArray("user data"));
        QCOMPARE(int(code), 0);
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getUserData")),
            "<deviceid>7</deviceid>" + deviceTestVersion() + "<dataglobalid>G7</dataglobalid><datatype>t</datatype>");

        QVERIFY(server().setSettings({{"changelist", "CL-2"}}));
        QString changes;
        // CL-1 is the caller's list and CL-2 the one the double was given; the argument receives
        // the latter.
        QCOMPARE(int(registration.getUserDataChangeList(QStringLiteral("CL-1"), changes)), 0);
        QCOMPARE(changes, QStringLiteral("CL-2"));
    }

    void writeFileToDisk_data()
    {
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<bool>("written");
        // The digest is that of the decoded bytes, while writeFileToDisk is given them as Base64.
        // Upper and lower case are both accepted. Without a digest nothing is written, the same as
        // with a wrong one, which here has the proper 32 characters so that only its value
        // differs.
        const QByteArray md5 = QCryptographicHash::hash("banner bytes", QCryptographicHash::Md5).toHex();
        QTest::newRow("no digest") << QByteArray() << false;
        QTest::newRow("lower-case digest") << md5 << true;
        QTest::newRow("upper-case digest") << md5.toUpper() << true;
        QTest::newRow("other digest") << QByteArray(32, 'a') << false;
    }

    void writeFileToDisk()
    {
        QFETCH(QByteArray, digest);
        QFETCH(bool, written);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("banner.png"));
        CLogCapture capture;
        // The braces are needed: with round brackets this line would declare a function instead of
        // an object.
        CRegistration registration{QString()};
        QByteArray data = QByteArray("banner bytes").toBase64();
        registration.writeFileToDisk(data, CPath(path), digest);
        QCOMPARE(QFile::exists(path), written);
        if (written) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("banner bytes"));
        } else {
            // A refused file is not silent: the log has to give both the failure and the file
            // name.
            QVERIFY(capture.contains(QStringLiteral("Could not write banner")));
            QVERIFY(capture.contains(QStringLiteral("banner.png")));
        }
    }

    void mediaUpdate_data()
    {
        QTest::addColumn<QString>("wizardName");
        QTest::addColumn<QStringList>("files");
        // The picture is stored under the name as given, and the page under the part before the
        // first dot with .html added: a.b.png gives a.html, and wiz gives wiz.html. A wizard name
        // that contains a separator or is the parent folder drops both of its files, and the main
        // element's two remain.
        QTest::newRow("two plain names") << "wiz" << QStringList({"a.b.png", "a.html", "wiz", "wiz.html"});
        QTest::newRow("parent path") << "../x" << QStringList({"a.b.png", "a.html"});
        QTest::newRow("sub-folder") << "a/b" << QStringList({"a.b.png", "a.html"});
        QTest::newRow("dot dot") << ".." << QStringList({"a.b.png", "a.html"});
        QTest::newRow("backslash") << "..\\x" << QStringList({"a.b.png", "a.html"});
    }

    void mediaUpdate()
    {
        QFETCH(QString, wizardName);
        QFETCH(QStringList, files);
        QTemporaryDir outer;
        QVERIFY(outer.isValid());
        // The target is a sub-folder of the temporary one, so a file written to ../x would land in
        // the outer folder, where the listing below would show it next to media.
        const QString folder = outer.filePath(QStringLiteral("media"));
        QVERIFY(QDir().mkpath(folder));
        const QVariantMap main {{"name", "a.b.png"}, {"file", QString::fromLatin1(QByteArray("PNG").toBase64())},
            {"html", QString::fromLatin1(QByteArray("<p>main</p>").toBase64())}};
        const QVariantMap wizard {{"name", wizardName}, {"file", QString::fromLatin1(QByteArray("WIZ").toBase64())},
            {"html", QString::fromLatin1(QByteArray("<p>wizard</p>").toBase64())}};
        QVERIFY(server().setSettings({{"media", QVariantMap {{"main", main}, {"wizard", wizard}}}}));
        CLogCapture capture;
        CRegistration registration(QStringLiteral("Alpha"));
        // The result is 0 in every row, so a refused wizard name does not make the whole update
        // fail.
        QCOMPARE(int(registration.requestMediaUpdate(
                     7, CPath(folder), QStringLiteral("acme"), QStringLiteral("en"))),
            0);
        QCOMPARE(deviceTestEntries(folder), files);
        QCOMPARE(deviceTestEntries(outer.path()), QStringList({"media"}));
        QFile page(folder + QStringLiteral("/a.html"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        QCOMPARE(page.readAll(), QByteArray("<p>main</p>"));
        // Two files mean the wizard element was left out, and then the log must name that element.
        if (files.size() == 2)
            QVERIFY(capture.contains(QStringLiteral("Element: wizard")));
        QCOMPARE(m_Fixture.lastBody(QStringLiteral("getMediaUpdate")),
            "<enduser><deviceid>7</deviceid>" + deviceTestVersion()
                + "<distrib>acme</distrib><language>en</language></enduser>");
    }
};

// The class with Q_OBJECT is defined in a source file, so the moc output has to be included at the
// end, after the full class definition.
KM_TEST_MAIN(TestDeviceRequests)
#include "tst_devicerequests.moc"
