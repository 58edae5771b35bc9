/*
 * Checks how a device gets hold of its account's user key pair: making one, importing it, wrapping
 * it under another secret, merging two pairs, or refusing to go on. A test arranges the login
 * data, the secrets and the parcels on the server double, calls createRepository() through run(),
 * and compares the outcome with what stored() and commands() report. The double keeps its parcels
 * when newDevice() swaps the device, which is how one test can play two devices of an account.
 * CRegServer, CSuperPIN and the clock are process-wide, so a value set in them lasts until
 * something sets it again.
 */
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/StaticKeyCrypter.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "misc/Clock.h"
#include "support/LogCapture.h"
#include "support/RegRepoFixture.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/TestPaths.h"

namespace {

// Handed over as the go-on callback. It answers true each time, so a pass that fails in these
// tests was not told to stop.
bool userKeySetupGoOn()
{
    return true;
}

} // namespace

class TestUserKeySetup : public QObject
{
    Q_OBJECT

private:
    // One double serves the whole class: initTestCase() starts it and init() resets it, so parcels
    // of one test do not reach the next.
    CRegServerDouble m_Double;
    QScopedPointer<CFakeClock> m_Clock;
    CClock *m_PreviousClock = nullptr;
    // Holds the device folders of a test, such as device7 and device8. It has to outlive m_Device,
    // so cleanup() resets the device first.
    QScopedPointer<QTemporaryDir> m_Root;
    QScopedPointer<CRegRepoFixture> m_Device;

    CRegServer *regServer() { return CRegServer::instance(); }

    // A device of the account with an empty to-do state (a new one has its
    // own key store and database).
    bool newDevice(quint64 deviceID)
    {
        // Destroys the old fixture before the new one is built. With reset(new ...) alone the new
        // device would be constructed first, and two fixtures would exist side by side in one
        // process.
        m_Device.reset();
        m_Device.reset(new CRegRepoFixture(m_Root->filePath(QStringLiteral("device%1").arg(deviceID)), CRegRepoFixture::describe(m_Double), deviceID));
        if (!m_Device->setUp()) {
            qWarning() << m_Device->lastError();
            return false;
        }
        regServer()->loadToDo("<Repository/>");
        return regServer()->saveToDo();
    }

    // One pass of the key setup. The flags are cleared first, so a true value afterwards comes
    // from this pass, even when a test reuses its variables.
    bool run(bool &notEnabled, bool &needsLogin)
    {
        notEnabled = false;
        needsLogin = false;
        return regServer()->createRepository(&userKeySetupGoOn, notEnabled, needsLogin);
    }

    bool run()
    {
        bool notEnabled = false;
        bool needsLogin = false;
        return run(notEnabled, needsLogin);
    }

    // With a global ID the result covers one secret or one Space; without it, the tests count a
    // parcel type as a whole.
    QList<QVariantMap> stored(const QString &type, const QString &globalID = QString())
    {
        return m_Device->storedParcels(type, globalID);
    }

    // The service commands recorded since the journal was last cleared, in journal order. Entries
    // for other pages are left out, so an empty list does not mean that there was no traffic.
    QStringList commands()
    {
        QStringList names;
        for (const QVariant &entry : m_Double.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
                names << map.value(QStringLiteral("command")).toString();
        }
        return names;
    }

    // The ID follows the secret, not the slot that holds it: the old shared secret keeps its ID
    // when it moves to the alternative slot. Read the ID before changing a secret if the old one
    // is needed later.
    QString gid(SecretType secret) { return regServer()->getUserSecretGlobalID(secret); }

    // An empty alt becomes an empty key, the state in which getAltUserSecret().isEmpty() holds.
    void setSecrets(const QByteArray &shared, const QByteArray &alt)
    {
        regServer()->setUserSharedSecret(CKeyAES::fromByteArray(shared));
        regServer()->setAltUserSecret(alt.isEmpty() ? CKeyAES() : CKeyAES::fromByteArray(alt));
    }

    // Forgets the device's user key in the login data (the key store keeps it).
    void forgetUserKey()
    {
        bool changed = false;
        QVERIFY(regServer()->setUserKeyData(QString(), 0, changed));
    }

    // A private-key parcel under the super PIN's global id whose content was
    // wrapped with another super PIN.
    void placeForeignSuperPinParcel()
    {
        // This key is 32 bytes of '9' while useSuperPin() installs 32 bytes of '1', so the
        // installed super PIN cannot open a parcel that carries its own global ID. Call
        // useSuperPin() first, since gid(ST_SuperPin) is asked for below.
        CStaticKeyCrypter crypter(CKeyAES::fromByteArray(QByteArray(32, '9')));
        QByteArray wrapped;
        QVERIFY(crypter.encrypt(&userKeySetupGoOn, QByteArray("a private key block"), wrapped));
        QVERIFY(m_Device->placeParcel({{"type", "user-private-key"}, {"status", 1}, {"publickeyid", 9999},
            {"globalid", gid(ST_SuperPin)}, {"content", QString::fromLatin1(wrapped.toBase64())}}));
    }

    // Makes the super PIN usable with fixed keys and no user input. With 3 from the setup hook the
    // pass goes on to the keys; loginRequestAskedOncePerPeriod() returns 1 there and gets a
    // request for login instead.
    void useSuperPin()
    {
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, '1')), CKeyAES::fromByteArray(QByteArray(16, 'h')));
        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, '1')));
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CRegRepository::setSuperPinSetupForTesting([]() { return 3; });
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        // Time moves when a test calls advance(), so a limit can be checked to the millisecond.
        m_Clock.reset(new CFakeClock);
        m_PreviousClock = CClock::setInstanceForTesting(m_Clock.data());
    }

    void cleanupTestCase()
    {
        // The previous clock goes back in before the fake one is deleted, so CClock is not left
        // pointing at a dead object.
        CClock::setInstanceForTesting(m_PreviousClock);
        m_Double.stop();
    }

    void init()
    {
        // The double is reset before the device is set up against it, and the journal is cleared
        // last, so commands() shows what the test caused and not the set-up.
        QVERIFY(m_Double.reset());
        m_Root.reset(new QTemporaryDir);
        QVERIFY(m_Root->isValid());
        QVERIFY(newDevice(7));
        QVERIFY(m_Double.clearJournal());
    }

    void cleanup()
    {
        // The hook is process-wide; left in place it would also steer the next test's pass.
        CRegRepository::setSuperPinSetupForTesting(nullptr);
        m_Device.reset();
        m_Root.reset();
    }

    // On an empty account the pass uploads a pair. Both parcels lie under the shared secret's
    // global ID and carry the same public key ID, which the login data takes over.
    void newAccountCreatesKeyPair()
    {
        QVERIFY(run());
        const QList<QVariantMap> publicKeys = stored(QStringLiteral("user-public-key"), gid(ST_UserSharedSecret));
        const QList<QVariantMap> privateKeys = stored(QStringLiteral("user-private-key"), gid(ST_UserSharedSecret));
        QCOMPARE(publicKeys.size(), 1);
        QCOMPARE(privateKeys.size(), 1);
        const quint64 publicKeyID = publicKeys.first().value(QStringLiteral("publickeyid")).toULongLong();
        // Zero means that there is no key, so the equal IDs below prove something only once zero
        // is ruled out.
        QVERIFY(publicKeyID != 0);
        QCOMPARE(privateKeys.first().value(QStringLiteral("publickeyid")).toULongLong(), publicKeyID);
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        QCOMPARE(regServer()->getUserKeyGlobalID(), gid(ST_UserSharedSecret));
        QVERIFY(regServer()->isSynchronizePending());
        // The stored private key is wrapped, not plain.
        QVERIFY(!privateKeys.first().value(QStringLiteral("content")).toString().contains(QLatin1String("BEGIN")));
    }

    void newDeviceImportsKey()
    {
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        QVERIFY(newDevice(8));
        // Checked before the pass too, so that the same check afterwards shows the key was
        // imported and did not lie in the new device's store from the start.
        QVERIFY(!HVPG().keyExist(QString::fromLatin1(CParcel::getUserKeyHvpgID(gid(ST_UserSharedSecret))), 2));
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        QCOMPARE(regServer()->getUserKeyGlobalID(), gid(ST_UserSharedSecret));
        QVERIFY(HVPG().keyExist(QString::fromLatin1(CParcel::getUserKeyHvpgID(gid(ST_UserSharedSecret))), 2));
        // Still one parcel of either type: device 8 took over the pair and uploaded none of its
        // own.
        QCOMPARE(stored(QStringLiteral("user-public-key")).size(), 1);
        QCOMPARE(stored(QStringLiteral("user-private-key")).size(), 1);
    }

    // The account has no wrapping for the super PIN of device 8. The pass gets the key through the
    // shared secret and then adds a private-key parcel under the super PIN's global ID, with the
    // public key ID unchanged.
    void newDeviceAddsSuperPinWrapping()
    {
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        QVERIFY(newDevice(8));
        useSuperPin();
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        const QList<QVariantMap> wrapped = stored(QStringLiteral("user-private-key"), gid(ST_SuperPin));
        QCOMPARE(wrapped.size(), 1);
        QCOMPARE(wrapped.first().value(QStringLiteral("publickeyid")).toULongLong(), publicKeyID);
    }

    // The old shared secret becomes the alternative one. The pass opens the key with it and wraps
    // the same key with the new secret, so the public key ID must not change.
    void secretChangedRewrapsKey()
    {
        const QByteArray oldSecret = CRegRepoFixture::sharedSecret();
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        const QString oldGid = gid(ST_UserSharedSecret);
        QVERIFY(newDevice(8));
        setSecrets(QByteArray(32, 'n'), oldSecret);
        QCOMPARE(gid(ST_AltUserSecret), oldGid);
        const QString newGid = gid(ST_UserSharedSecret);
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        // The key goes on being named by the global ID it was made under, although its private
        // parcel now lies under newGid.
        QCOMPARE(regServer()->getUserKeyGlobalID(), oldGid);
        QVERIFY(regServer()->getAltUserSecret().isEmpty());
        QVERIFY(!regServer()->isSecretChanged());
        QCOMPARE(stored(QStringLiteral("user-private-key"), newGid).size(), 1);
        QVERIFY(stored(QStringLiteral("user-private-key"), oldGid).isEmpty());
        // The public key stays where it was made.
        QCOMPARE(stored(QStringLiteral("user-public-key"), oldGid).size(), 1);
    }

    void twoKeysMergeIntoCurrent()
    {
        const QByteArray first = CRegRepoFixture::sharedSecret();
        QVERIFY(run());
        const quint64 oldKeyID = regServer()->getUserPublicKeyID();
        const QString oldGid = gid(ST_UserSharedSecret);
        // The Space gives the first key something to protect: its space-key parcel is made for
        // oldKeyID and must be available to the new key after the merge.
        const QString docs = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Docs"))->getGlobalSpaceID());
        regServer()->syncRepoData();
        bool didWork = false;
        bool notEnabled = false;
        QVERIFY(regServer()->syncronizeParcels(&userKeySetupGoOn, didWork, notEnabled));
        QCOMPARE(stored(QStringLiteral("space-key"), docs).size(), 1);

        // A second key pair under a new secret, as a device that lost the
        // first one would make it.
        setSecrets(QByteArray(32, 'n'), QByteArray());
        // With the old secret in neither slot and the login data emptied, the pass has no way to
        // the first key and makes a second pair.
        forgetUserKey();
        QVERIFY(run());
        const quint64 newKeyID = regServer()->getUserPublicKeyID();
        QVERIFY(newKeyID != oldKeyID);

        // The old secret returns as the alternative one, so one pass can reach both pairs. The
        // pair of the current shared secret wins, and the alternative slot is emptied.
        setSecrets(QByteArray(32, 'n'), first);
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), newKeyID);
        QVERIFY(regServer()->getAltUserSecret().isEmpty());
        // The Space has parcels for more than one public key by now, so the loop asks whether one
        // of them carries the new ID.
        bool moved = false;
        for (const QVariantMap &parcel : stored(QStringLiteral("space-key"), docs))
            moved = moved || parcel.value(QStringLiteral("publickeyid")).toULongLong() == newKeyID;
        QVERIFY(moved);
        // An ordinary account: only the private key of the old secret goes.
        QVERIFY(stored(QStringLiteral("user-private-key"), oldGid).isEmpty());
        bool oldPublicKeyKept = false;
        for (const QVariantMap &parcel : stored(QStringLiteral("user-public-key"), oldGid))
            oldPublicKeyKept = oldPublicKeyKept || parcel.value(QStringLiteral("publickeyid")).toULongLong() == oldKeyID;
        QVERIFY(oldPublicKeyKept);
        bool oldSpaceKept = false;
        for (const QVariantMap &parcel : stored(QStringLiteral("space-key"), docs))
            oldSpaceKept = oldSpaceKept || parcel.value(QStringLiteral("publickeyid")).toULongLong() == oldKeyID;
        QVERIFY(oldSpaceKept);
    }

    void lostPrivateKeyUploadedAgain_data()
    {
        QTest::addColumn<bool>("badPublicKey");
        QTest::newRow("accepted") << false;
        // Here the upload is refused with -1021. The pass still returns true and keeps the public
        // key ID, but the private key stays absent from the server.
        QTest::newRow("answered -1021") << true;
    }

    void lostPrivateKeyUploadedAgain()
    {
        QFETCH(bool, badPublicKey);
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        // Deletes the private key on the server alone; the device keeps its key store and the
        // public key ID in its login data.
        CParcelList list;
        CParcel remove;
        remove.initDeleteKey(ST_UserSharedSecret, QLatin1String(CParcel::TypeUserPrivateKey));
        list.append(remove);
        bool notEnabled = false;
        QVERIFY(regServer()->setParcels(&userKeySetupGoOn, list, QString(), notEnabled));
        QVERIFY(stored(QStringLiteral("user-private-key")).isEmpty());
        if (badPublicKey)
            QVERIFY(m_Double.failNext(QStringLiteral("setparcels"), -1021) > 0);
        // The delete above went out through setParcels(), so the journal is cleared to let the
        // last check see the upload made by the pass.
        QVERIFY(m_Double.clearJournal());
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        QCOMPARE(stored(QStringLiteral("user-private-key")).size(), badPublicKey ? 0 : 1);
        QCOMPARE(stored(QStringLiteral("user-public-key")).size(), 1);
        QVERIFY(commands().contains(QStringLiteral("setparcels")));
    }

    void changedPublicKeyIDMovesParcels()
    {
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        const QString docs = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Docs"))->getGlobalSpaceID());
        // Parcels of an earlier public key id of the same key.
        HVPG hvpg;
        // Encrypted with the device's real user key, so the pass can open the parcel and provide
        // it again under the right ID; 4242 is just an outdated label.
        const QByteArray coded = hvpg.encrypt(&userKeySetupGoOn, QByteArray("<Space/>"),
            QString::fromLatin1(CParcel::getUserKeyHvpgID(gid(ST_UserSharedSecret))), HVPG::defaultKeyPassPhrase());
        QVERIFY(!coded.isEmpty());
        QVERIFY(m_Device->placeParcel({{"type", "space-key"}, {"status", 1}, {"publickeyid", 4242},
            {"globalid", docs}, {"content", QString::fromLatin1(coded)}}));
        bool changed = false;
        // Set after the first run(), which would otherwise replace 4242 with the real ID.
        QVERIFY(regServer()->setUserKeyData(gid(ST_UserSharedSecret), 4242, changed));
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        bool moved = false;
        for (const QVariantMap &parcel : stored(QStringLiteral("space-key"), docs))
            moved = moved || parcel.value(QStringLiteral("publickeyid")).toULongLong() == publicKeyID;
        QVERIFY(moved);
    }

    void lockedOrUndetermined_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("undetermined") << int(CSuperPIN::ES_Undetermined);
        QTest::newRow("locked") << int(CSuperPIN::ES_EncryptedLocked);
    }

    // In both states the pass returns false before it sends a service command, and it raises
    // neither flag, so the caller is not told to disable the repository or to ask for a login.
    void lockedOrUndetermined()
    {
        QFETCH(int, status);
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::EncryptionStatus(status));
        bool notEnabled = false;
        bool needsLogin = false;
        QVERIFY(!run(notEnabled, needsLogin));
        QVERIFY(!notEnabled);
        QVERIFY(!needsLogin);
        QVERIFY(commands().isEmpty());
        QCOMPARE(regServer()->getUserPublicKeyID(), quint64(0));
    }

    void noUserName()
    {
        regServer()->setRegUserName(QString());
        bool notEnabled = false;
        bool needsLogin = false;
        QVERIFY(!run(notEnabled, needsLogin));
        QVERIFY(notEnabled);
        QVERIFY(commands().isEmpty());
        // The pass turns it into the reset of the repository state.
        bool didWork = false;
        QVERIFY(regServer()->performRegRepoWork(&userKeySetupGoOn, didWork, needsLogin));
        QVERIFY(!regServer()->isEnabledFlagForTesting());
        QVERIFY(regServer()->isSynchronizePending());
    }

    // needsLogin is reported by all three passes, but bit 16 of the once-off login is raised once
    // per 7200000 ms, that is two hours. At 0 ms the bit is set and the test clears it, at 7199999
    // ms it stays clear, and at 7200000 ms it is set again.
    void loginRequestAskedOncePerPeriod()
    {
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        CRegRepository::setSuperPinSetupForTesting([]() { return 1; });
        regServer()->setForcedLoginTime(0);
        regServer()->setOnceOffLogin(0);
        bool notEnabled = false;
        bool needsLogin = false;
        QVERIFY(!run(notEnabled, needsLogin));
        QVERIFY(needsLogin);
        QVERIFY(regServer()->getOnceOffLogin() & 16);
        regServer()->setOnceOffLogin(0);

        m_Clock->advance(7200000 - 1);
        QVERIFY(!run(notEnabled, needsLogin));
        QVERIFY(needsLogin);
        QCOMPARE(regServer()->getOnceOffLogin() & 16, 0);

        m_Clock->advance(1);
        QVERIFY(!run(notEnabled, needsLogin));
        QVERIFY(regServer()->getOnceOffLogin() & 16);
        regServer()->setOnceOffLogin(0);
        QVERIFY(commands().isEmpty());
    }

    // Both slots share one global ID here. Handling this like a changed secret would delete the
    // private key under the old ID, which is also the current one, so the pass just empties the
    // alternative slot after a single getparcels.
    void altSecretEqualToSharedSecret()
    {
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        setSecrets(CRegRepoFixture::sharedSecret(), CRegRepoFixture::sharedSecret());
        QVERIFY(m_Double.clearJournal());
        QVERIFY(run());
        QCOMPARE(commands(), QStringList {QStringLiteral("getparcels")});
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        QCOMPARE(stored(QStringLiteral("user-private-key")).size(), 1);
        QVERIFY(regServer()->getAltUserSecret().isEmpty());
    }

    // A reply that confirms the public key alone counts as a failure. The login data keeps ID 0
    // and an empty global ID; the 77 is not taken over.
    void createReplyWithoutPrivateKey()
    {
        // [["list", [["parcel", [["type", ...], ["publickeyid", 77]]]]]]
        QVariantList fields;
        // Appending a QVariantList directly would add its elements one by one. The explicit
        // QVariant keeps it as one nested element.
        fields << QVariant(QVariantList {QStringLiteral("type"), QStringLiteral("user-public-key")});
        fields << QVariant(QVariantList {QStringLiteral("publickeyid"), 77});
        QVariantList parcels;
        parcels << QVariant(QVariantList {QStringLiteral("parcel"), QVariant(fields)});
        QVariantList elements;
        elements << QVariant(QVariantList {QStringLiteral("list"), QVariant(parcels)});
        QVERIFY(m_Double.setReply(QStringLiteral("setparcels"), elements));
        CLogCapture log;
        QVERIFY(!run());
        QVERIFY(log.contains(QStringLiteral("Failed to create parcels")));
        QCOMPARE(regServer()->getUserPublicKeyID(), quint64(0));
        QVERIFY(regServer()->getUserKeyGlobalID().isEmpty());
    }

    // The unreadable super PIN parcel must not stop the import, because the parcel under the
    // shared secret still opens.
    void foreignSuperPinParcelWithReadableSharedParcel()
    {
        QVERIFY(run());
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        QVERIFY(newDevice(8));
        useSuperPin();
        placeForeignSuperPinParcel();
        QVERIFY(run());
        QCOMPARE(regServer()->getUserPublicKeyID(), publicKeyID);
        QVERIFY(HVPG().keyExist(QString::fromLatin1(CParcel::getUserKeyHvpgID(gid(ST_UserSharedSecret))), 2));
        QCOMPARE(stored(QStringLiteral("user-public-key")).size(), 1);
    }

    // A private key exists but cannot be opened. The pass fails instead of making a second pair;
    // the one private-key parcel counted below is the one placed here.
    void foreignSuperPinParcelAloneCreatesNoKey()
    {
        useSuperPin();
        placeForeignSuperPinParcel();
        CLogCapture log;
        QVERIFY(!run());
        QVERIFY(log.contains(QStringLiteral("Failed to create user key")));
        QVERIFY(stored(QStringLiteral("user-public-key")).isEmpty());
        QCOMPARE(stored(QStringLiteral("user-private-key")).size(), 1);
        QCOMPARE(regServer()->getUserPublicKeyID(), quint64(0));
    }

    // Runs two processes one after the other against the same double. The second must report the
    // key ID of the first and list the Space that the first one made.
    void twoDevicesShareKeyAndSpaces()
    {
        // The in-process device of init() is not one of the two.
        m_Device.reset();
        QVERIFY(m_Double.reset());
        const QString info = m_Root->filePath(QStringLiteral("double.json"));
        QFile file(info);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const CRegRepoFixture::Double server = CRegRepoFixture::describe(m_Double);
        file.write(QJsonDocument(QJsonObject {{"url", server.baseUrl}, {"port", int(server.controlPort)},
                                     {"publickey", server.publicKey}, {"publickey2", server.publicKey2}})
                       .toJson());
        // Closed before the children start, so that the buffered text is in the file when they
        // read it.
        file.close();

        QMap<QByteArray, QByteArray> first;
        QMap<QByteArray, QByteArray> second;
        QVERIFY(runDevice(info, m_Root->filePath(QStringLiteral("childA")), 21, QStringLiteral("Shared"), first));
        QVERIFY(runDevice(info, m_Root->filePath(QStringLiteral("childB")), 22, QString(), second));
        QVERIFY(first.value("PKID").toULongLong() != 0);
        QCOMPARE(second.value("PKID"), first.value("PKID"));
        const QByteArray shared = first.value("CREATED");
        QVERIFY(!shared.isEmpty());
        // Splitting at the commas compares whole IDs; a substring search would also accept part of
        // one.
        QVERIFY2(second.value("SPACES").split(',').contains(shared), second.value("SPACES").constData());
        // One key pair for the account.
        int publicKeys = 0;
        for (const QVariant &parcel : m_Double.state().value(QStringLiteral("users")).toMap()
                                          .value(QStringLiteral("anna")).toMap().value(QStringLiteral("store")).toList())
            publicKeys += parcel.toMap().value(QStringLiteral("type")).toString() == QLatin1String("user-public-key");
        QCOMPARE(publicKeys, 1);
    }

private:
    bool runDevice(const QString &info, const QString &folder, int deviceID, const QString &spaceName,
        QMap<QByteArray, QByteArray> &facts)
    {
        QProcess child;
        QStringList arguments {info, folder, QString::number(deviceID)};
        if (!spaceName.isEmpty())
            arguments << spaceName;
        child.start(testHelperPath(QStringLiteral("regrepoprobe")), arguments);
        // This is also false when the program could not be started. The second wait lets a killed
        // process end before QProcess is destroyed.
        if (!child.waitForFinished(240000)) {
            child.kill();
            child.waitForFinished();
            qWarning() << "regrepoprobe did not end";
            return false;
        }
        const QByteArray output = child.readAllStandardOutput();
        if (child.exitCode() != 0) {
            qWarning() << output << child.readAllStandardError();
            return false;
        }
        // A line is a name, a space and a value: "PKID 77" gives PKID the value 77. Lines without
        // a space, or with one at the start, are skipped, and a repeated name keeps its last
        // value.
        for (const QByteArray &line : output.split('\n')) {
            const int space = line.indexOf(' ');
            if (space > 0)
                facts.insert(line.left(space), line.mid(space + 1).trimmed());
        }
        return true;
    }
};

KM_TEST_MAIN(TestUserKeySetup)
#include "tst_userkeysetup.moc"
