/*
 * Checks how parcels are built, written as XML and read back, using the one CRegServer and
 * CSuperPIN instance of the process. The tests set up a CParcel, send it through parcelsToXML or a
 * hand-written reply, read it with xmlToParcels and compare the fields, the contents and the log.
 * Ids and coding depend on the user name, the user secrets and the super PIN held in those
 * instances, so init puts them back before a test runs. The key pair made in initTestCase is
 * shared by the later tests, because contents are coded to the key named by m_KeyName. The last
 * test uses a second thread to show that the public-key export holds the database lock.
 */
#include <QtTest>

#include <atomic>

#include <QDomDocument>
#include <QScopedPointer>
#include <QThread>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/XmlStreamWriter.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// The callback handed to the parcel calls: true means carry on, false makes them stop, as
// abortStopsLists shows.
bool parcelsGoOn()
{
    return true;
}

// False if the statement cannot be prepared or if it fails to run; execute is not reached unless
// mkQuery reported success. The lock tests also call this from their own threads.
bool parcelsExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

// A reply document holding the given `parcel` elements.
QString parcelsReply(const QStringList &parcels)
{
    // xmlToParcels is given the list inside this root element. parcelsToXML returns the list
    // alone, so tests that feed its output back add the root themselves.
    return QStringLiteral("<kavrimond><list>") + parcels.join(QString()) + QStringLiteral("</list></kavrimond>");
}

// The `parcel` element the parcel writes, as text.
QString parcelsElement(const CParcel &parcel, const QString &keyName, bool *ok)
{
    QString text;
    CXmlStreamWriter writer(&text);
    // The parcel element is opened and closed here, around toXML. The text is returned even if
    // toXML fails, so a caller has to look at ok before using it.
    writer.writeStartElement(QStringLiteral("parcel"));
    *ok = parcel.toXML(&parcelsGoOn, writer, keyName);
    writer.writeEndElement();
    return text;
}

// The parcel read back from one written element.
CParcel parcelsReadBack(const QString &element, const QString &keyName, bool *ok)
{
    QDomDocument document;
    // If the text is not well-formed XML, fromXML is not called and the parcel comes back clear,
    // with ok set to false.
    CParcel parcel;
    *ok = document.setContent(element) && parcel.fromXML(&parcelsGoOn, document.documentElement(), keyName);
    return parcel;
}

// A `parcel` element written by hand (the texts as given, no content coding).
QString parcelsRawElement(const QString &type, const QString &globalID, const QByteArray &content)
{
    // A null argument leaves its element out, while an empty one that is not null still writes the
    // element. With a null type, a null id and null content, only id 17, status 1 and public key
    // id 5 remain.
    QString text = QStringLiteral("<parcel><id>17</id>");
    if (!type.isNull())
        text += QStringLiteral("<type>") + type + QStringLiteral("</type>");
    text += QStringLiteral("<status>1</status><publickeyid>5</publickeyid>");
    if (!globalID.isNull())
        text += QStringLiteral("<globalid>") + globalID + QStringLiteral("</globalid>");
    // Escaping turns markup inside the content into text: "<Space/>" becomes "&lt;Space/&gt;",
    // which the XML reader turns back. Unescaped, it would be parsed as a child element.
    if (!content.isNull())
        text += QStringLiteral("<content>") + QString::fromUtf8(content).toHtmlEscaped() + QStringLiteral("</content>");
    return text + QStringLiteral("</parcel>");
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. Helpers therefore stay in the plain private sections, where they are not
// taken for tests.
class TestParcels : public QObject
{
    Q_OBJECT

private:
    // Supplies the user name, the Space manager and new Spaces. It lives from initTestCase to
    // cleanupTestCase, so it is shared by the tests in between.
    QScopedPointer<CSpaceFixture> m_Fixture;
    // The user key name of the tests: the shared-secret id, so that the key
    // pair made for the public-key parcel also codes the Space keys.
    QString m_KeyName;

    // One instance for the whole process: a secret, user name or public key id set here stays
    // until something sets it again.
    CRegServer *regServer() { return CRegServer::instance(); }

    // An empty array stands for a missing secret, and getUserSecretGlobalID then gives no id for
    // it. m_KeyName is not recomputed here: it keeps the id of the first shared secret, which is
    // the name the key pair was stored under.
    void setSecrets(const QByteArray &shared, const QByteArray &alt)
    {
        regServer()->setUserSharedSecret(CKeyAES::fromByteArray(shared));
        regServer()->setAltUserSecret(CKeyAES::fromByteArray(alt));
    }

    // A parcel read from a hand-written element of a reply.
    CParcel rawParcel(const QString &type, const QString &globalID, const QByteArray &content)
    {
        // Goes through the same reader as a server reply, so the content is decoded by type. If a
        // step fails the result is a clear parcel, so a caller should check a field such as the
        // global id before trusting empty contents.
        CXMLReader reply;
        CParcelList list;
        if (!reply.loadInXMLByString(parcelsReply({parcelsRawElement(type, globalID, content)}))
            || !regServer()->xmlToParcels(&parcelsGoOn, reply, list, m_KeyName, false) || list.size() != 1)
            return CParcel();
        return list.first();
    }

    // The armour of an HVPG message to the tests' user key.
    QByteArray toUserKey(const QByteArray &plain)
    {
        // Encrypts to the key whose id getUserKeyHvpgID builds from m_KeyName, so the key pair
        // from initTestCase must exist. rawParcel can then decrypt the result with the same
        // m_KeyName.
        HVPG hvpg;
        QByteArray pass = HVPG::defaultKeyPassPhrase();
        return hvpg.encrypt(&parcelsGoOn, plain, QString::fromLatin1(CParcel::getUserKeyHvpgID(m_KeyName)), pass);
    }

private slots:
    // The order matters: the secrets come before m_KeyName, which is computed from them, and
    // m_KeyName comes before the key check that uses it. If a check fails here, Qt Test does not
    // run the tests at all.
    void initTestCase()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        setSecrets(QByteArray(32, 's'), QByteArray(32, 'a'));
        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, '1')));
        // An empty table for the writes that the lock tests make from other threads.
        QVERIFY(parcelsExec(QStringLiteral("CREATE TABLE parcels_lock (v INTEGER)")));
        m_KeyName = regServer()->getUserSecretGlobalID(ST_UserSharedSecret);
        // SHA-256 gives 32 bytes, which is 44 Base64 characters including one "=", so 43 without
        // it. A null id, from a missing secret or user name, also fails here.
        QCOMPARE(m_KeyName.size(), 43);
        // The one key pair of this run, made by the first public-key parcel.
        CParcel parcel;
        // The parcel itself is thrown away; what counts is that making it leaves the key pair in
        // the key store.
        QVERIFY(parcel.initWithPublicKey(&parcelsGoOn, ST_UserSharedSecret));
        QVERIFY(HVPG().keyExist(QString::fromLatin1(CParcel::getUserKeyHvpgID(m_KeyName)), 2));
    }

    // Runs before each test and each data row. Tests may therefore end with changed state:
    // superPinGlobalID leaves another user name and no super PIN, sharedSecretGlobalID leaves no
    // shared secret.
    void init()
    {
        setSecrets(QByteArray(32, 's'), QByteArray(32, 'a'));
        regServer()->setRegUserName(m_Fixture->userName());
        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, '1')));
    }

    void cleanupTestCase()
    {
        m_Fixture.reset();
    }

    // These are also the values rawParcel returns after a failed read.
    void newParcelIsClear()
    {
        CParcel parcel;
        QVERIFY(parcel.getAction().isEmpty());
        QVERIFY(!parcel.foundInRepo());
        QCOMPARE(parcel.getID(), quint64(0));
        QVERIFY(parcel.getType().isEmpty());
        QVERIFY(parcel.getStatusText().isEmpty());
        QCOMPARE(parcel.getPublicKeyID(), quint64(0));
        QVERIFY(parcel.getGlobalID().isEmpty());
        QVERIFY(parcel.getContents().isEmpty());
    }

    // The status number is the first non-empty entry of the comma list: ",3,1" gives 3. If that
    // entry is not a number the result is 0, and the search does not go on, so "x,1" is 0 and not
    // 1.
    void status_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("expected");
        QTest::newRow("two values") << "2,1" << 2;
        QTest::newRow("none") << "" << 0;
        QTest::newRow("leading comma") << ",3,1" << 3;
        QTest::newRow("not a number") << "x,1" << 0;
    }

    void status()
    {
        QFETCH(QString, status);
        QFETCH(int, expected);
        CXMLReader reply;
        QVERIFY(reply.loadInXMLByString(
            parcelsReply({QStringLiteral("<parcel><status>%1</status></parcel>").arg(status)})));
        CParcelList list;
        QVERIFY(regServer()->xmlToParcels(&parcelsGoOn, reply, list, m_KeyName, false));
        QCOMPARE(list.size(), 1);
        // The text is kept exactly as received, leading comma included; the number is worked out
        // from it separately.
        QCOMPARE(list.first().getStatusText(), status);
        QCOMPARE(list.first().getStatus(), expected);
    }

    // Pins the id byte for byte, since a parcel stored under one id can be found again only if the
    // same id is computed later.
    void sharedSecretGlobalID()
    {
        const QString id = regServer()->getUserSecretGlobalID(ST_UserSharedSecret);
        QCOMPARE(id.size(), 43);
        QVERIFY(!id.contains(QLatin1Char('+')));
        QVERIFY(!id.contains(QLatin1Char('/')));
        QVERIFY(!id.contains(QLatin1Char('=')));
        // Our own reading: SHA-256 over secret, salt and user name, Base64
        // without its fill, "+" to "_" and "/" to "-".
        const QByteArray salt = CKernel::sSettings()->getSettingAsString(CSetting::KEY_REPOSITORY_SECRET_GID_SALT).toUtf8();
        // Without this check an unset salt would go unnoticed, because the expected value below is
        // computed from the same setting.
        QCOMPARE(salt.size(), 55);
        const QByteArray digest = QCryptographicHash::hash(
            QByteArray(32, 's') + salt + m_Fixture->userName().toUtf8(), QCryptographicHash::Sha256);
        QString expected = QString::fromLatin1(digest.toBase64());
        // 32 bytes leave exactly one fill character, so chopping one is enough. The replacements
        // are the reverse of the usual URL-safe Base64, where "+" becomes "-" and "/" becomes "_",
        // so Qt's Base64UrlEncoding option would give other ids.
        QVERIFY(expected.endsWith(QLatin1Char('=')));
        expected.chop(1);
        expected.replace(QLatin1Char('+'), QLatin1Char('_')).replace(QLatin1Char('/'), QLatin1Char('-'));
        QCOMPARE(id, expected);

        const QString alt = regServer()->getUserSecretGlobalID(ST_AltUserSecret);
        QCOMPARE(alt.size(), 43);
        QVERIFY(alt != id);

        // The user name is part of the hash, so two users with the same secret get different ids,
        // and without a name there is no id.
        regServer()->setRegUserName(QStringLiteral("someone-else"));
        QVERIFY(regServer()->getUserSecretGlobalID(ST_UserSharedSecret) != id);
        regServer()->setRegUserName(QString());
        QVERIFY(regServer()->getUserSecretGlobalID(ST_UserSharedSecret).isNull());
        // The name is put back first, so that the null id below can come only from the missing
        // secret.
        regServer()->setRegUserName(m_Fixture->userName());
        setSecrets(QByteArray(), QByteArray(32, 'a'));
        QVERIFY(regServer()->getUserSecretGlobalID(ST_UserSharedSecret).isNull());

        CLogCapture log;
        // A value outside the known secret types gives a null id and a log entry.
        QVERIFY(regServer()->getUserSecretGlobalID(SecretType(9)).isNull());
        QVERIFY(log.contains(QStringLiteral("getUserSecretGlobalID with unknown key type!")));
    }

    void superPinGlobalID()
    {
        const QString id = regServer()->getUserSecretGlobalID(ST_SuperPin);
        QVERIFY(id.startsWith(QLatin1String("spin~")));
        // Five characters of prefix plus an MD5 digest of 16 bytes written as 32 hex digits make
        // 37.
        QCOMPARE(id.size(), 37);
        const QByteArray salt = CKernel::sSettings()->getSettingAsString(CSetting::KEY_REPOSITORY_PIN_GID_SALT).toUtf8();
        QCOMPARE(salt.size(), 5);
        // Here the user name comes before the salt; in the SHA-256 id the salt comes before the
        // user name. Swapping either order would change the ids.
        QCOMPARE(id.mid(5),
            QString::fromLatin1(
                QCryptographicHash::hash(m_Fixture->userName().toUtf8() + salt, QCryptographicHash::Md5).toHex()));

        // Another device of the same user: other secrets, no super PIN yet.
        setSecrets(QByteArray(32, 'x'), QByteArray());
        CSuperPIN::instance()->resetForTesting();
        QCOMPARE(regServer()->getUserSecretGlobalID(ST_SuperPin), id);
        regServer()->setRegUserName(QStringLiteral("someone-else"));
        QVERIFY(regServer()->getUserSecretGlobalID(ST_SuperPin) != id);
    }

    // The salts are shared with every device: settings that only a
    // DISTRIBUTOR file may set, and never shown.
    void saltSettings()
    {
        // Both salts go into global ids, so a device with a different value would compute
        // different ids and not find the parcels of the others.
        for (CSetting::ID id : {CSetting::KEY_REPOSITORY_PIN_GID_SALT, CSetting::KEY_REPOSITORY_SECRET_GID_SALT}) {
            QVERIFY(CSetting::isSecret(id));
            QVERIFY(CSettings::isAcceptedFrom(id, CSetting::DistributorFile));
            QVERIFY(!CSettings::isAcceptedFrom(id, CSetting::SettingsFile));
            QVERIFY(!CSettings::isAcceptedFrom(id, CSetting::RegistrationServer));
        }
    }

    void userSecrets()
    {
        QVERIFY(CParcel::getUserSecret(ST_UserSharedSecret).equals(CKeyAES::fromByteArray(QByteArray(32, 's'))));
        QVERIFY(CParcel::getUserSecret(ST_AltUserSecret).equals(CKeyAES::fromByteArray(QByteArray(32, 'a'))));
        QVERIFY(CParcel::getUserSecret(ST_SuperPin).equals(CKeyAES::fromByteArray(QByteArray(32, '1'))));
        // Without an installed super PIN the secret is empty and the log says so. That differs
        // from the global id, which superPinGlobalID still gets in this state.
        CSuperPIN::instance()->resetForTesting();
        CLogCapture log;
        QVERIFY(CParcel::getUserSecret(ST_SuperPin).isEmpty());
        QVERIFY(log.contains(QStringLiteral("getUserSecretGlobalID super pin not available!")));
        QVERIFY(CParcel::getUserSecret(SecretType(0)).isEmpty());
        QVERIFY(log.contains(QStringLiteral("getUserSecret with secret type!")));
        // The key-store id is the key name, "::" and the registration server's name, so the same
        // secret has a different key id for a differently named server.
        QCOMPARE(CParcel::getUserKeyHvpgID(QStringLiteral("name")),
            QByteArray("name::") + regServer()->getRegServerName().toLatin1());
    }

    void constructors()
    {
        bool changed = false;
        // initSpaceSearch takes its public key id from the registration server, so the 77 set here
        // is expected in that parcel further down.
        regServer()->setUserPublicKeyID(77, changed);
        CParcel parcel;
        parcel.initPublicKeyIDSearch(12);
        QCOMPARE(parcel.getPublicKeyID(), quint64(12));
        QVERIFY(parcel.getGlobalID().isEmpty());

        // One parcel is used for all these calls so that leftovers show up: the public key id 12
        // must be gone here, and the type "space-key" must be gone after initDeleteSpaces.
        parcel.initSharedSecretSearch(ST_SuperPin);
        QCOMPARE(parcel.getStatusText(), QStringLiteral("1"));
        QCOMPARE(parcel.getGlobalID(), regServer()->getUserSecretGlobalID(ST_SuperPin));
        QCOMPARE(parcel.getPublicKeyID(), quint64(0));

        parcel.initSpaceSearch({PS_Active, PS_Archived});
        QCOMPARE(parcel.getType(), QStringLiteral("space-key"));
        // The statuses are joined by commas in the order given, active as 1 and archived as 2.
        QCOMPARE(parcel.getStatusText(), QStringLiteral("1,2"));
        QCOMPARE(parcel.getPublicKeyID(), quint64(77));

        parcel.initDeleteSpaces(9);
        QCOMPARE(parcel.getAction(), QStringLiteral("delete"));
        QCOMPARE(parcel.getPublicKeyID(), quint64(9));
        QVERIFY(parcel.getType().isEmpty());

        parcel.initDeleteKey(ST_AltUserSecret, QStringLiteral("user-private-key"));
        QCOMPARE(parcel.getAction(), QStringLiteral("delete"));
        QCOMPARE(parcel.getType(), QStringLiteral("user-private-key"));
        QCOMPARE(parcel.getGlobalID(), regServer()->getUserSecretGlobalID(ST_AltUserSecret));

        // A secret search carries only status and global id.
        parcel.initSharedSecretSearch(ST_UserSharedSecret);
        CParcelList list;
        list << parcel;
        // Fields that are empty or 0 are not written, so no action, id, type, public key id or
        // content appears in the search.
        QCOMPARE(QString::fromUtf8(regServer()->parcelsToXML(&parcelsGoOn, list, m_KeyName)),
            QStringLiteral("<list><parcel><status>1</status><globalid>%1</globalid></parcel></list>").arg(m_KeyName));
        // An empty list still gives an element. An empty byte array means failure or abort
        // instead, as abortStopsLists checks.
        QCOMPARE(regServer()->parcelsToXML(&parcelsGoOn, CParcelList(), m_KeyName), QByteArray("<list/>"));
        // init does not reset the public key id, so it is put back here for the tests that follow.
        regServer()->setUserPublicKeyID(0, changed);
    }

    // The entry is split at the first colon only, so "space-key:ABC:D" keeps "ABC:D" as its id.
    // Without a colon the whole entry is the type; with a leading one the type is empty.
    void notificationSearch_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("globalID");
        QTest::newRow("type and id") << "space-key:ABC:D" << "space-key" << "ABC:D";
        QTest::newRow("without colon") << "space-key" << "space-key" << "";
        QTest::newRow("leading colon") << ":ABC" << "" << "ABC";
    }

    void notificationSearch()
    {
        QFETCH(QString, entry);
        QFETCH(QString, type);
        QFETCH(QString, globalID);
        CParcel parcel;
        parcel.initFromNotificationSearch(entry);
        QCOMPARE(parcel.getType(), type);
        QCOMPARE(parcel.getGlobalID(), globalID);
    }

    // Empty content writes no content element and reads back empty, for
    // every type.
    void emptyContent_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("public key") << "user-public-key";
        QTest::newRow("private key") << "user-private-key";
        QTest::newRow("space key") << "space-key";
        QTest::newRow("no type") << "";
    }

    void emptyContent()
    {
        QFETCH(QString, type);
        // The null content makes parcelsRawElement leave the content element out, while id 17 and
        // the other fields are there.
        const CParcel parcel = rawParcel(type, m_KeyName, QByteArray());
        QCOMPARE(parcel.getType(), type);
        bool ok = false;
        const QString element = parcelsElement(parcel, m_KeyName, &ok);
        QVERIFY(ok);
        QVERIFY(!element.contains(QLatin1String("content")));
        // Shows that the parcel was really written, so the missing content is not just the result
        // of an empty element.
        QVERIFY(element.contains(QLatin1String("<id>17</id>")));
        const CParcel back = parcelsReadBack(element, m_KeyName, &ok);
        QVERIFY(ok);
        QVERIFY(back.getContents().isEmpty());
        QCOMPARE(back.getGlobalID(), m_KeyName);
    }

    // One round trip per parcel type through a request body and a reply.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("secret");
        QTest::newRow("public key") << "user-public-key" << int(ST_UserSharedSecret);
        QTest::newRow("private key, shared secret") << "user-private-key" << int(ST_UserSharedSecret);
        QTest::newRow("private key, second secret") << "user-private-key" << int(ST_AltUserSecret);
        QTest::newRow("private key, super PIN") << "user-private-key" << int(ST_SuperPin);
        // The 0 is a filler: a Space key is coded to the user key, and the branch for it does not
        // read the secret.
        QTest::newRow("space key") << "space-key" << 0;
    }

    // Builds a parcel of the row's type, writes it, checks that secret contents are not readable
    // in the body, then reads it back and compares field by field.
    void roundTrip()
    {
        QFETCH(QString, type);
        QFETCH(int, secret);
        CParcel parcel;
        if (type == QLatin1String("user-public-key")) {
            QVERIFY(parcel.initWithPublicKey(&parcelsGoOn, SecretType(secret)));
        } else if (type == QLatin1String("user-private-key")) {
            // The secret type picks both the global id and the secret that codes the private key;
            // m_KeyName says which key to export. 4711 is just a public key id that must come
            // through unchanged.
            QVERIFY(parcel.initWithPrivateKey(&parcelsGoOn, m_KeyName, SecretType(secret), 4711));
            QCOMPARE(parcel.getPublicKeyID(), quint64(4711));
        } else {
            const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Trip"));
            QVERIFY(space);
            parcel.initFromSpace(space, QStringLiteral("insert"));
            QCOMPARE(parcel.getStatusText(), QStringLiteral("1"));
            QCOMPARE(parcel.getGlobalID(), QString::fromLatin1(space->getGlobalSpaceID()));
            QVERIFY(parcel.getContents().startsWith("<Space>"));
            QVERIFY(parcel.getContents().contains(space->getGlobalSpaceID()));
        }
        QVERIFY(!parcel.getContents().isEmpty());
        QCOMPARE(parcel.getType(), type);
        parcel.setID(99);
        CParcelList list;
        list << parcel;
        const QByteArray body = regServer()->parcelsToXML(&parcelsGoOn, list, m_KeyName);
        QVERIFY(body.startsWith("<list><parcel><action>insert</action><id>99</id>"));
        // Keys travel coded: only the public key is readable in the body (a
        // line of the armour; of a Space, its key).
        const QByteArray contents = parcel.getContents();
        // "<SpaceKey>" has 10 characters, so the probe is the first 24 characters of the key after
        // the tag. For the armoured keys it is the fourth line of the text.
        const QByteArray probe = type == QLatin1String("space-key")
            ? contents.mid(contents.indexOf("<SpaceKey>") + 10, 24)
            : contents.split('\n').value(3).trimmed();
        // Guards the next check, since an empty probe would be found in any body. A missing tag
        // would give -1 + 10 = 9 as the start, and markup picked up there is refused by the test
        // for "<".
        QVERIFY2(probe.size() >= 24 && !probe.contains('<'), probe.constData());
        QCOMPARE(body.contains(probe), type == QLatin1String("user-public-key"));

        CXMLReader reply;
        QVERIFY(reply.loadInXMLByByteArray("<kavrimond>" + body + "</kavrimond>"));
        CParcelList back;
        QVERIFY(regServer()->xmlToParcels(&parcelsGoOn, reply, back, m_KeyName, false));
        QCOMPARE(back.size(), 1);
        QCOMPARE(back.first().getAction(), parcel.getAction());
        QCOMPARE(back.first().getID(), quint64(99));
        QCOMPARE(back.first().getType(), type);
        QCOMPARE(back.first().getStatusText(), parcel.getStatusText());
        QCOMPARE(back.first().getPublicKeyID(), parcel.getPublicKeyID());
        QCOMPARE(back.first().getGlobalID(), parcel.getGlobalID());
        QCOMPARE(back.first().getContents(), parcel.getContents());
        // The flag is set from a found element in a reply, and a parcel written here carries none.
        QVERIFY(!back.first().foundInRepo());
    }

    // The comparison is exact: "true" sets the flag and "True" does not.
    void foundFlagIsRead()
    {
        CXMLReader reply;
        QVERIFY(reply.loadInXMLByString(parcelsReply({QStringLiteral("<parcel><found>true</found></parcel>"),
            QStringLiteral("<parcel><found>True</found></parcel>")})));
        CParcelList list;
        QVERIFY(regServer()->xmlToParcels(&parcelsGoOn, reply, list, m_KeyName, false));
        QCOMPARE(list.size(), 2);
        QVERIFY(list.at(0).foundInRepo());
        QVERIFY(!list.at(1).foundInRepo());
    }

    // The list lookups ignore the case of a type; the XML coding does not,
    // so a capitalised public-key type is coded like a Space key.
    void capitalisedType()
    {
        const QByteArray plain("public key text");
        // The content has to be encrypted: a type in capitals is not recognised as a public key,
        // so the reader tries to decrypt it.
        const CParcel parcel = rawParcel(QStringLiteral("USER-PUBLIC-KEY"), QStringLiteral("G"), toUserKey(plain));
        QCOMPARE(parcel.getContents(), plain);
        CParcelList list;
        list << rawParcel(QStringLiteral("space-key"), QStringLiteral("S"), QByteArray()) << parcel;
        QVERIFY(list.hasParcelByType(QStringLiteral("user-public-key")));
        QVERIFY(!list.hasParcelByType(QStringLiteral("user-private-key")));
        CParcel found;
        // The number counts matching parcels from 0 and is not a list position: the parcel stands
        // at position 1 and is found with 0, and asking for 1 finds nothing.
        QVERIFY(list.findParcelByType(QStringLiteral("user-public-key"), 0, found));
        QCOMPARE(found.getGlobalID(), QStringLiteral("G"));
        // Starts with another parcel's values to show that a failed lookup leaves the output
        // argument alone.
        CParcel untouched = list.first();
        QVERIFY(!list.findParcelByType(QStringLiteral("user-public-key"), 1, untouched));
        QCOMPARE(untouched.getGlobalID(), QStringLiteral("S"));
        QVERIFY(list.existsParcelByGlobalID(QStringLiteral("G")));
        // Global ids are compared with case, unlike types. They are Base64 text, where "G" and "g"
        // are different values.
        QVERIFY(!list.existsParcelByGlobalID(QStringLiteral("g")));

        bool ok = false;
        const QString element = parcelsElement(parcel, m_KeyName, &ok);
        QVERIFY(ok);
        QVERIFY(!element.contains(QString::fromLatin1(plain)));
        QVERIFY(element.contains(QLatin1String("BEGIN")));
        QCOMPARE(parcelsReadBack(element, m_KeyName, &ok).getContents(), plain);
        QVERIFY(ok);
    }

    void undecryptableSpaceKey_data()
    {
        QTest::addColumn<bool>("continueOnError");
        QTest::newRow("stop") << false;
        QTest::newRow("continue") << true;
    }

    // The bad parcel stands between two good ones, so the test sees both what was read before the
    // failure and whether reading goes on after it.
    void undecryptableSpaceKey()
    {
        QFETCH(bool, continueOnError);
        CXMLReader reply;
        QVERIFY(reply.loadInXMLByString(parcelsReply({
            parcelsRawElement(QStringLiteral("user-public-key"), QStringLiteral("P"), "key one"),
            parcelsRawElement(QStringLiteral("space-key"), QStringLiteral("BAD"), "not an HVPG message"),
            parcelsRawElement(QStringLiteral("space-key"), QStringLiteral("GOOD"), toUserKey("<Space/>")),
        })));
        CParcelList list;
        QStringList skipped;
        CLogCapture log;
        // The same input gives false when stopping and true when continuing. A caller that
        // continues learns of the loss only through the skipped types and the log.
        QCOMPARE(regServer()->xmlToParcels(&parcelsGoOn, reply, list, m_KeyName, continueOnError, &skipped),
            continueOnError);
        QVERIFY(log.contains(QStringLiteral("ERROR (")));
        if (continueOnError) {
            QCOMPARE(list.size(), 2);
            QCOMPARE(list.at(1).getGlobalID(), QStringLiteral("GOOD"));
            QCOMPARE(list.at(1).getContents(), QByteArray("<Space/>"));
            QCOMPARE(skipped, QStringList {QStringLiteral("space-key")});
        } else {
            // Stopping does not clear the list: the parcel read before the bad one stays in it, so
            // on false the list may be partly filled.
            QCOMPARE(list.size(), 1);
            QCOMPARE(list.first().getGlobalID(), QStringLiteral("P"));
        }
    }

    void abortStopsLists()
    {
        CParcel parcel;
        parcel.initSharedSecretSearch(ST_SuperPin);
        CParcelList list;
        list << parcel;
        QVERIFY(regServer()->parcelsToXML([] { return false; }, list, m_KeyName).isEmpty());
        CXMLReader reply;
        QVERIFY(reply.loadInXMLByString(parcelsReply({QStringLiteral("<parcel/>")})));
        CParcelList back;
        // The last argument asks to continue on errors, but that does not cover an abort: the call
        // still fails and adds nothing.
        QVERIFY(!regServer()->xmlToParcels([] { return false; }, reply, back, m_KeyName, true));
        QVERIFY(back.isEmpty());
    }

    // A private key with no secret of its global id is not written at all:
    // an empty content would replace the key kept in the repository.
    void privateKeyWithoutSecret()
    {
        setSecrets(QByteArray(32, 's'), QByteArray());
        CParcel parcel;
        // Building succeeds although the second secret is missing; the parcel just has no global
        // id. The failure comes later, when the content has to be coded.
        QVERIFY(parcel.initWithPrivateKey(&parcelsGoOn, m_KeyName, ST_AltUserSecret, 1));
        QVERIFY(parcel.getGlobalID().isEmpty());
        QVERIFY(!parcel.getContents().isEmpty());
        CParcelList list;
        list << parcel;
        CLogCapture log;
        // One parcel that cannot be written empties the whole result, so no partial list can be
        // sent.
        QVERIFY(regServer()->parcelsToXML(&parcelsGoOn, list, m_KeyName).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Unabled to encrypt private key, secret key not specified!")));

        // Read, such a parcel has no content, and that is no failure.
        const CParcel read = rawParcel(QStringLiteral("user-private-key"), QStringLiteral("unknown"), "c29tZQ==");
        // Checked before the contents, because a clear parcel from a failed rawParcel would have
        // empty contents too.
        QCOMPARE(read.getGlobalID(), QStringLiteral("unknown"));
        QVERIFY(read.getContents().isEmpty());
    }

    // The super-PIN id is the same under any super PIN: a key written under
    // another one does not decrypt, and the reader reports it skipped.
    void privateKeyUnderOtherSuperPin()
    {
        CParcel parcel;
        QVERIFY(parcel.initWithPrivateKey(&parcelsGoOn, m_KeyName, ST_SuperPin, 1));
        CParcelList list;
        list << parcel;
        const QByteArray body = regServer()->parcelsToXML(&parcelsGoOn, list, m_KeyName);
        QVERIFY(!body.isEmpty());

        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, '2')));
        // With an unchanged id the reader still takes the super PIN as the secret for this parcel,
        // so it is the decryption that fails and not the search for a secret.
        QCOMPARE(regServer()->getUserSecretGlobalID(ST_SuperPin), parcel.getGlobalID());
        CXMLReader reply;
        QVERIFY(reply.loadInXMLByByteArray("<kavrimond>" + body + "</kavrimond>"));
        CParcelList back;
        QStringList skipped;
        CLogCapture log;
        // The same reply is read twice, first stopping on the error and then continuing. Both
        // calls use one list, which must still be empty afterwards.
        QVERIFY(!regServer()->xmlToParcels(&parcelsGoOn, reply, back, m_KeyName, false));
        QVERIFY(regServer()->xmlToParcels(&parcelsGoOn, reply, back, m_KeyName, true, &skipped));
        QVERIFY(back.isEmpty());
        QCOMPARE(skipped, QStringList {QStringLiteral("user-private-key")});
        // The private key's text must not reach the log, not even when reading it fails.
        QVERIFY(!log.contains(QString::fromLatin1(parcel.getContents())));
    }

    // Covers how a recorded change becomes a parcel: whether the Space is looked up, which actions
    // result and where the status comes from.
    void changeParcels()
    {
        // A Space being deleted: its phase is set, the manager still lists it.
        const QSharedPointer<CSpace> gone = m_Fixture->addSpace(QStringLiteral("Gone"));
        QVERIFY(gone);
        bool toggle = false;
        QVERIFY(gone->setPhase(CSpace::P_DELETED, toggle));
        const QString goneGlobalID = QString::fromLatin1(gone->getGlobalSpaceID());
        QVERIFY(m_Fixture->manager()->getSpaceByGlobalID(goneGlobalID));

        CLogCapture log;
        CParcel parcel;
        // Finding the Space is not enough here: its phase counts as well, so a deleted Space is
        // refused although the manager returns it.
        QVERIFY(!parcel.initFromChange(CParcelChange {goneGlobalID, PA_Insert, PS_None, false}));
        QVERIFY(log.contains(QStringLiteral("Space is deleted")));
        QVERIFY(!parcel.initFromChange(CParcelChange {QStringLiteral("NOSUCHSPACE"), PA_UpdateContent, PS_None, false}));
        QVERIFY(log.contains(QStringLiteral("Space not found")));

        // A delete looks at no Space.
        log.clear();
        QVERIFY(parcel.initFromChange(CParcelChange {QStringLiteral("NOSUCHSPACE"), PA_Delete, PS_Removed, true}));
        QCOMPARE(parcel.getAction(), QStringLiteral("delete"));
        QVERIFY(parcel.getStatusText().isEmpty());
        QCOMPARE(parcel.getGlobalID(), QStringLiteral("NOSUCHSPACE"));
        QVERIFY(!log.contains(QStringLiteral("Space not found")));

        // A status update takes its status from the change, here 3 for removed, and carries no
        // content, so it works for a deleted Space as well.
        QVERIFY(parcel.initFromChange(CParcelChange {goneGlobalID, PA_UpdateStatus, PS_Removed, false}));
        QCOMPARE(parcel.getAction(), QStringLiteral("update-status"));
        QCOMPARE(parcel.getStatusText(), QStringLiteral("3"));
        QVERIFY(parcel.getContents().isEmpty());

        CSpaceFixture::SpaceOptions archived;
        archived.name = QStringLiteral("Old");
        archived.phase = CSpace::P_ARCHIVED;
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(archived);
        QVERIFY(space);
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        // The change names no status. The 2 comes from the Space's archived phase, and
        // "update-status" is added to the insert so that the status goes along.
        QVERIFY(parcel.initFromChange(CParcelChange {globalID, PA_Insert, PS_None, false}));
        QCOMPARE(parcel.getAction(), QStringLiteral("insert,update-status"));
        QCOMPARE(parcel.getType(), QStringLiteral("space-key"));
        QCOMPARE(parcel.getStatusText(), QStringLiteral("2"));
        QVERIFY(parcel.getContents().startsWith("<Space>"));

        // For a content update without a status the text is 0 and the phase is not used, although
        // the Space is archived. The type left by the insert above must be gone.
        QVERIFY(parcel.initFromChange(CParcelChange {globalID, PA_UpdateContent, PS_None, false}));
        QCOMPARE(parcel.getAction(), QStringLiteral("update-content"));
        QVERIFY(parcel.getType().isEmpty());
        QCOMPARE(parcel.getStatusText(), QStringLiteral("0"));
        QVERIFY(parcel.getContents().startsWith("<Space>"));
        // A status given with a content update adds a second action, and "update-status" is
        // written before "update-content".
        QVERIFY(parcel.initFromChange(CParcelChange {globalID, PA_UpdateContent, PS_Active, false}));
        QCOMPARE(parcel.getAction(), QStringLiteral("update-status,update-content"));
    }

    // Tries each phase number from 0 to 400 and compares the full list, so a phase that becomes
    // publishable or stops being so fails the test. Among the gaps are 4, 17 to 22 and 27.
    void publishablePhases()
    {
        QList<int> publishable;
        for (int phase = 0; phase <= 400; ++phase) {
            if (CParcel::isPublishablePhase(phase))
                publishable << phase;
        }
        QCOMPARE(publishable,
            (QList<int> {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 23, 24, 25, 26, 28, 29, 300, 310}));
        QVERIFY(!CParcel::isPublishablePhase(-1));
    }

    // The key-store work runs under the database lock: a write transaction
    // of another thread, started while the key is exported, commits only
    // after the export.
    void publicKeyHoldsDatabaseLock()
    {
        // Written by one thread and read by another, so plain bools would be a data race.
        std::atomic<bool> committed {false};
        std::atomic<bool> committedDuringExport {false};
        std::atomic<bool> writerStarted {false};
        QScopedPointer<QThread> writer;
        // Despite its name this callback returns true, which means go on. initWithPublicKey calls
        // it during its work: the first call starts the writer, and each call notes whether the
        // writer has already committed.
        auto abort = [&] {
            if (!writer) {
                writer.reset(QThread::create([&] {
                    writerStarted = true;
                    CDBTransactionGuard guard;
                    // The three steps must all succeed before committed is set, so it stays false
                    // while the export keeps the transaction waiting.
                    if (guard.begin() && parcelsExec(QStringLiteral("INSERT INTO parcels_lock (v) VALUES (1)"))
                        && guard.commit())
                        committed = true;
                    CDBConnection::release();
                }));
                writer->start();
                // Waits up to 10 seconds until the writer runs, so that it really competes with
                // the export. The result is checked after the call, because QVERIFY returns
                // without a value and cannot stand in a lambda that returns bool.
                const bool started = QTest::qWaitFor([&] { return writerStarted.load(); }, 10000);
                Q_UNUSED(started)
            }
            if (committed.load())
                committedDuringExport = true;
            return true;
        };
        CParcel parcel;
        QVERIFY(parcel.initWithPublicKey(abort, ST_UserSharedSecret));
        // No writer would mean that the callback was never called, and the lock check below would
        // then prove nothing.
        QVERIFY(writer);
        QVERIFY(writerStarted.load());
        // The lambda refers to local variables of this test, so the thread has to end before they
        // go out of scope. With the lock released, its commit goes through.
        QVERIFY(writer->wait(60000));
        QVERIFY(committed.load());
        QVERIFY(!committedDuringExport.load());
        QVERIFY(parcel.getContents().contains("BEGIN"));
        QCOMPARE(parcel.getAction(), QStringLiteral("insert"));
        QCOMPARE(parcel.getStatusText(), QStringLiteral("1"));
        QCOMPARE(parcel.getGlobalID(), m_KeyName);

        // A failed export releases the lock as well.
        CLogCapture log;
        // The callback refuses at once, so the export fails; the write from another thread
        // afterwards shows that this path gives the lock back too.
        QVERIFY(!parcel.initWithPublicKey([] { return false; }, ST_UserSharedSecret));
        QVERIFY(log.contains(QStringLiteral("ERROR")));
        QVERIFY(runOnThreadForParcels());
    }

private:
    // A write on another thread goes through once no lock is left behind.
    bool runOnThreadForParcels()
    {
        std::atomic<bool> done {false};
        QScopedPointer<QThread> thread(QThread::create([&] {
            done = parcelsExec(QStringLiteral("INSERT INTO parcels_lock (v) VALUES (2)"));
            CDBConnection::release();
        }));
        thread->start();
        // A write that is still blocked after 60 seconds counts as failure. The result is read
        // only once the thread has ended.
        return thread->wait(60000) && done.load();
    }
};

// The moc include after this is needed because a class with Q_OBJECT is declared in a .cpp file;
// it has to come after the class it describes.
KM_TEST_MAIN(TestParcels)
#include "tst_parcels.moc"
