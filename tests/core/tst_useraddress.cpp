/*
 * Tests address book entries: their names, flags, icons and public secrets, the profile text
 * stored in the database, and the loading of profiles and pictures from a registration server. A
 * local double plays that server; serveBob prepares its answer, loadUserProfile asks for it, and
 * the tests then compare the object in memory, the row read afresh, the activity log and the
 * requests in the double's journal. The double is started once, but init resets its content and
 * builds a new database fixture for each test. The kernel's registration server and settings are
 * shared by the whole process, so values left there have to be cleared between tests.
 */
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "IniFile/IniFile.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "misc/UserProfile.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// It is 19 characters long, the size the redaction test expects in the log. The four letters at
// either end are searched for separately, to catch a log line that shows only the edges.
const char *const s_Secret = "abcdSECRETvaluewxyz";

// The elements are joined as they are, without escaping, so callers pass finished XML such as
// <phone>111</phone>.
QString userAddressPublicData(const QStringList &elements)
{
    return QStringLiteral("<?xml version=\"1.0\"?><publicdata>") + elements.join(QString())
        + QStringLiteral("</publicdata>");
}

// Reads an entry afresh, which lets a test tell what was saved from what changed only in memory.
// If no row has the ID, a default address comes back, so a missing row shows up as a failed
// comparison in the caller.
CUserAddress userAddressFromRow(unsigned int id)
{
    CDBQuery row = CDBAPI().getAllAddresses(CKernel::sRegServer()->getRegistrationID());
    while (row.next()) {
        if (row.valueAsUInt(QStringLiteral("ID"), nullptr, true) == id) {
            CUserAddress address;
            address.setAddressDetails(row);
            return address;
        }
    }
    return CUserAddress();
}

// The raw column, not passed through CUserAddress. Tests use it to see that the secret is not
// stored in the open and whether the text changed at all.
QString userAddressStoredProfile(unsigned int id)
{
    return sqlScalar(QStringLiteral("SELECT UserProfile FROM tbl_addressbook WHERE ID = %1").arg(id))
        .toString();
}

// The registration server of bob's entries, served by the double.
const char *const s_UserAddressServer = "reg.example";
const char *const s_UserAddressAuthCode = "auth-useraddress-42";

// The public data as the server keeps it: encrypted with the public-data
// pass phrase, base64.
QString userAddressEncryptedData(const QString &data)
{
    CStaticPasswordCrypter crypter(CRegistration::publicUserDataPassPhrase());
    QByteArray encrypted;
    // A failed encryption gives an empty string, which serveBob reports as its own failure instead
    // of serving an empty document.
    if (!crypter.encrypt([] { return true; }, data.toUtf8(), encrypted))
        return QString();
    return QString::fromLatin1(encrypted.toBase64());
}

// Finds the first pair of tags with plain text between them; an element with children does not
// match. Without a match captured(1) is empty, so an absent element and an empty one look the same
// to the caller.
QString userAddressElement(const QString &document, const QString &tag)
{
    const QRegularExpression pattern(
        QStringLiteral("<%1>([^<]*)</%1>").arg(QRegularExpression::escape(tag)));
    return pattern.match(document).captured(1);
}

} // namespace

class TestUserAddress : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fix;
    // Replaces the clock, so the timestamp of a log entry can be compared exactly.
    std::unique_ptr<CFakeClock> m_Clock;
    // Runs on across the tests and is not reset, which gives each Space its own name: Space1,
    // Space2 and so on.
    int m_SpaceSerial = 0;
    CRegServerDouble m_Reg;

    // What the double answers for bob (user ID 77, the secret): his public
    // data encrypted as the server keeps it (code 0), data that cannot be
    // decrypted (-1004), or a failure of the request (any other code).
    bool serveBob(int code, quint64 counter, const QString &email, const QString &data)
    {
        // The counter is what makes an answer count as new. A test that serves 3 and then 4 gets a
        // second update, while a repeated load with the counter still at 4 reports no change.
        QVariantMap bob{{"name", "bob"}, {"userid", 77}, {"pubdatasecret", QLatin1String(s_Secret)},
            {"pubmod", counter}, {"email", email}};
        if (code == 0) {
            const QString encrypted = userAddressEncryptedData(data);
            if (encrypted.isEmpty())
                return false;
            bob.insert(QStringLiteral("pubuserdata"), encrypted);
        } else if (code == -1004) {
            // Valid base64 of a text that was never encrypted, so decoding works and decryption
            // cannot.
            bob.insert(QStringLiteral("pubuserdata"), QString::fromLatin1(QByteArray("no data blob").toBase64()));
        }
        // Clearing the faults keeps one armed by an earlier call from hitting the next request.
        if (!m_Reg.addUser(bob) || !m_Reg.clearFaults())
            return false;
        // Only the other codes arm a fault, here -1010 for example; a negative result means that
        // it could not be armed. For 0 and -1004 the request itself succeeds and the data decides.
        return code == 0 || code == -1004 || m_Reg.failNext(QStringLiteral("getPublicUserData"), code) >= 0;
    }

    // The getPublicUserData requests the double received: their decrypted
    // documents.
    QStringList publicDataRequests()
    {
        QStringList documents;
        // The journal was emptied at the end of setUpRegServer, so the list starts with the
        // requests of the current test.
        for (const QVariant &entry : m_Reg.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString() == QLatin1String("getPublicUserData"))
                documents.append(map.value(QStringLiteral("request")).toString());
        }
        return documents;
    }

    // The picture IDs of the getUserBlob requests the double received.
    QStringList pictureRequests()
    {
        // Repeated requests stay in the list, in their order. That is how tests tell a picture
        // read from disk from one asked for again.
        QStringList ids;
        for (const QVariant &entry : m_Reg.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString() == QLatin1String("getUserBlob"))
                ids.append(userAddressElement(map.value(QStringLiteral("request")).toString(),
                    QStringLiteral("globalid")));
        }
        return ids;
    }

    // The double as "reg.example" in the server list, its key installed,
    // and this device known there as one of the own server's (device 42,
    // authorized by its code).
    void setUpRegServer()
    {
        // The double keeps running between tests, so users, pictures and faults of the previous
        // one have to go first.
        QVERIFY2(m_Reg.reset(), qPrintable(m_Reg.lastError()));
        CRegServer *regServer = CKernel::sRegServer();
        const QString server = QLatin1String(s_UserAddressServer);
        // Builds a server list in memory with one section, [reg.example], whose reg-server-url is
        // the address of the double. Requests for bob's entries are thereby sent to the double.
        CIniFile list(("[" + server + "]\nreg-server-url=" + m_Reg.baseUrl() + "\n").toUtf8(),
            CPath(QStringLiteral("[Reg Server List]")), true, false);
        QVERIFY(regServer->loadRegServerListFromIniFile(list, server, true));
        QVERIFY(regServer->getRegServerUrlByName(server).isValid());
        regServer->setSentPublicKey(server, true);
        // The same constant is given to the double in addDevice below. Both sides have to hold the
        // same code for the device to be accepted.
        regServer->setAuthenticationCode(QLatin1String(s_UserAddressAuthCode));
        HVPG hvpg;
        const QString serverKeyID = QStringLiteral("regserver::") + server;
        // Both public keys of the double go in under one key ID, "regserver::reg.example".
        QVERIFY(hvpg.importKey([] { return true; }, serverKeyID, m_Reg.publicKey().toUtf8()));
        QVERIFY(hvpg.importKey([] { return true; }, serverKeyID, m_Reg.publicKey2().toUtf8()));
        const QString ownServer = regServer->getRegServerName();
        QString publicKey;
        QString publicKey2;
        // The key ID joins device 42 and the own server, not reg.example, because the device is at
        // home on the own server. The 42 has to agree with setRegServerDeviceID in initTestCase
        // and with the "id" given to addDevice.
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("42::") + ownServer, publicKey, publicKey2));
        QVERIFY2(m_Reg.addDevice({{"id", 42}, {"home", ownServer}, {"authcode", QLatin1String(s_UserAddressAuthCode)},
                     {"publickey", publicKey}, {"publickey2", publicKey2}}),
            qPrintable(m_Reg.lastError()));
        // Must stay last: tests count requests from here on.
        QVERIFY(m_Reg.clearJournal());
    }

    // A stored entry of "bob" with user ID 77 and the secret, never loaded.
    unsigned int addBob(const QString &profile = QString())
    {
        // Inserts the row first and adds the secret in a second step, by packing it as the class
        // itself would, so the database holds the sealed form. The result is 0 when either step
        // fails, which is why callers check the ID before they rely on it.
        unsigned int id = 0;
        if (!CDBAPI().insertAddress(m_Fix->registrationID(), QStringLiteral("bob"), QStringLiteral("reg.example"),
                QStringLiteral("bob@example.org"), QString(), CUserAddress::A_CheckForModification,
                profile, id))
            return 0;
        CUserAddress bob = userAddressFromRow(id);
        // The text is counter, user ID and secret: counter 5, user 77. The profile counter stays
        // 0, which marks the entry as never loaded.
        bob.setUserPublicSecret(QStringLiteral("5:77:") + QLatin1String(s_Secret));
        QString packed = bob.packUserProfileForDB();
        // Handed back unchanged, so A_CheckForModification from the insert is still set when a
        // test starts.
        const CUserAddress::AFlags flags = bob.getFlags();
        return CDBAPI().updateAddress(id, bob.getUserRegName(), bob.getRegServerName(),
                   bob.getRegEmail(), QString(), &flags, &packed)
            ? id
            : 0;
    }

    // A Space whose members belong to the addresses, with the statuses.
    void addSpace(const QList<QPair<unsigned int, int>> &members)
    {
        // In each pair the first number is the address ID and the second the member's status. The
        // member rows have to be written before the manager is asked for the Space, as it is
        // loaded together with them.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Space%1").arg(++m_SpaceSerial);
        options.folderOnDisk = false;
        const quint32 spaceID = m_Fix->addSpaceRow(options);
        QVERIFY(spaceID);
        for (const auto &member : members)
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_user"),
                {{"UserSpaceID", spaceID}, {"AddressID", member.first}, {"UserStatus", member.second},
                    {"UserRights", 1}}));
        // Loaded by the manager with its members.
        QVERIFY(KM_GET_SPACE(m_Fix->manager(), spaceID, CSpace::LK_None));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Set before the first use of the kernel below, so that paths taken from HOME lead into
        // the temporary directory.
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CKernel::sRegServer()->setRegServerDeviceID(42);
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        QVERIFY2(m_Reg.start(QLatin1String(s_UserAddressServer)), qPrintable(m_Reg.lastError()));
    }

    void cleanupTestCase()
    {
        m_Reg.stop();
    }

    void init()
    {
        // The fixture comes first because addBob and addSpace work through it. cleanup releases
        // the two objects in the opposite order.
        m_Fix.reset(new CSpaceFixture);
        QVERIFY(m_Fix->isValid());
        m_Clock.reset(new CFakeClock);
        setUpRegServer();
        // Pictures are files, so a new database does not remove them. A p1 left by an earlier test
        // would be read from disk and the expected request would not be made. A directory that
        // does not exist counts as removed.
        QVERIFY(QDir(CKernel::sSettings()->profilePicturePath(false).absolutePathAndName()).removeRecursively());
        CRegServer *own = CKernel::sRegServer();
        // These values live in the process-wide registration server and outlast a test.
        // ownEntryShowsLoginData sets some of them and relies on an empty profile e-mail for its
        // fallback.
        own->setFullName(QString(), true);
        own->setProfileEmail(QString(), true);
        own->setPhone(QString(), true);
        own->setMobile(QString(), true);
        own->setProfilePictureID(QString(), true);
    }

    void cleanup()
    {
        // Done here and not in the tests, because a failed comparison returns early and would
        // leave full names switched on for the next one.
        CKernel::sSettings()->setSetting(CSetting::DISPLAY_FULL_NAME, false);
        m_Clock.reset();
        m_Fix.reset();
    }

    // ---- Names -------------------------------------------------------------

    void magicName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("magic");
        // The rows describe a dollar sign, at least four capitals or digits, a hyphen and at least
        // four digits, with nothing before or after. This is the shortest form, with ten
        // characters.
        QTest::newRow("four capitals, four digits") << "$ABCD-1234" << true;
        QTest::newRow("six and seven") << "$A1B2C3-1234567" << true;
        // Ten characters as well, so it is turned down for the three before the hyphen and not for
        // its length.
        QTest::newRow("three before the hyphen") << "$ABC-12345" << false;
        QTest::newRow("lower case") << "$abcd-1234" << false;
        QTest::newRow("three digits") << "$ABCDE-123" << false;
        QTest::newRow("letter among the digits") << "$ABCD-12A4" << false;
        QTest::newRow("no dollar") << "XABCD-1234" << false;
        QTest::newRow("text around") << " $ABCD-1234" << false;
        QTest::newRow("nine characters") << "$ABC-1234" << false;
        QTest::newRow("empty") << "" << false;
    }

    void magicName()
    {
        QFETCH(QString, name);
        QFETCH(bool, magic);
        QCOMPARE(CUserAddress::isMagicName(name), magic);
    }

    void qualifiedName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("qualified");
        QTest::newRow("name and e-mail") << "bob" << "bob@example.org" << "bob <bob@example.org>";
        QTest::newRow("no e-mail") << "bob" << "" << "bob";
        QTest::newRow("no name") << "" << "bob@example.org" << "bob@example.org";
        // The comparison ignores case, and the spelling of the e-mail wins over that of the name.
        QTest::newRow("name is the e-mail") << "Bob@Example.org" << "bob@example.org" << "bob@example.org";
        // A magic name means nothing to a reader, so it is dropped even though it differs from the
        // e-mail.
        QTest::newRow("magic name") << "$ABCD-1234" << "bob@example.org" << "bob@example.org";
    }

    void qualifiedName()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, qualified);
        QCOMPARE(CUserAddress::getQualifiedName(name, email), qualified);
    }

    void displayName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("fullNames");
        QTest::addColumn<QString>("shown");
        // -1: the e-mail flag is left as it was.
        QTest::addColumn<int>("isEmail");
        QTest::newRow("magic name") << "$ABCD-1234" << 0 << false << "x@example.org" << 1;
        QTest::newRow("magic name, shared e-mail")
            << "$ABCD-1234" << int(CUserAddress::A_DupEmail) << false << "ABCD <x@example.org>" << 1;
        // An ordinary name hides the e-mail, so the flag has to be written as false.
        QTest::newRow("plain name") << "bob" << 0 << false << "bob" << 0;
        QTest::newRow("no name") << "" << 0 << false << "x@example.org" << 1;
        // With full names switched on, the name from the profile comes before the user name, and
        // the flag is not written at all.
        QTest::newRow("full names shown") << "bob" << 0 << true << "Bob Builder" << -1;
        QTest::newRow("full name before the magic name")
            << "$ABCD-1234" << 0 << true << "Bob Builder" << -1;
    }

    void displayName()
    {
        QFETCH(QString, name);
        QFETCH(int, flags);
        QFETCH(bool, fullNames);
        QFETCH(QString, shown);
        QFETCH(int, isEmail);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DISPLAY_FULL_NAME, fullNames));
        CUserAddress address;
        const CUserAddress::AFlags f(flags);
        address.setAddressDetails(3, name, QStringLiteral("reg"), QStringLiteral("x@example.org"),
            QString(), &f);
        CUserProfile profile;
        profile.m_Name = QStringLiteral("Bob Builder");
        // Joins the entry with a profile; this is how the full name gets in without a server or a
        // database.
        const CUserAddress withName(address, profile);
        // Both starting values are needed to tell an untouched flag from one set to false. With
        // isEmail at -1, true has to stay true and false has to stay false.
        for (bool before : {false, true}) {
            bool email = before;
            QCOMPARE(withName.getDisplayName(&email), shown);
            QCOMPARE(email, isEmail < 0 ? before : isEmail == 1);
        }
    }

    void ownEntryShowsLoginData()
    {
        // This profile is not attached to the entry. Its values go to the registration server
        // object, and the getters of the own entry have to fetch them from there.
        CUserProfile own;
        own.m_Name = QStringLiteral("Me Myself");
        own.m_Phone = QStringLiteral("555");
        CKernel::sRegServer()->setFullName(own.m_Name, true);
        CKernel::sRegServer()->setPhone(own.m_Phone, true);
        CKernel::sRegServer()->setProfilePictureID(QStringLiteral("pic-me"), true);
        CUserAddress me;
        me.setAddressDetails(1, m_Fix->userName(), QString(), QStringLiteral("me@example.org"),
            QString(), nullptr);
        // The entry counts as the own one because its name is the user name of the fixture. The
        // server name was left empty, and the next line expects the own server in its place.
        QVERIFY(me.isSelf());
        QCOMPARE(me.getRegServerName(), QStringLiteral("KavrimondMaster"));
        QCOMPARE(me.getFullName(), QStringLiteral("Me Myself"));
        QCOMPARE(me.getPhone(), QStringLiteral("555"));
        QCOMPARE(me.getProfilePicureID(), QStringLiteral("pic-me"));
        // No profile e-mail: the registration e-mail.
        QCOMPARE(me.getProfileEmail(), QStringLiteral("me@example.org"));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DISPLAY_FULL_NAME, true));
        // The flag is optional: a null pointer is accepted.
        QCOMPARE(me.getDisplayName(nullptr), QStringLiteral("Me Myself"));
        QCOMPARE(me.getIcon(), CUserAddress::AI_Self);
    }

    void masterAndInboxUser()
    {
        CUserAddress bob;
        bob.setAddressDetails(2, QStringLiteral("bob"), QStringLiteral("r"), QString(), QString(), nullptr);
        // Checked before the setting is made, so the later true can only come from MASTER_USER.
        // The match goes by user name.
        QVERIFY(!bob.isMasterUser());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::MASTER_USER, QStringLiteral("bob")));
        QVERIFY(bob.isMasterUser());
        QVERIFY(!bob.isInboxUser());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_USER, QStringLiteral("bob")));
        QVERIFY(bob.isInboxUser());
        // INBOX_USER still holds "bob" here, and an entry without a name must not match it.
        QVERIFY(!CUserAddress().isInboxUser());
        // cleanup resets only DISPLAY_FULL_NAME, so these two are emptied here.
        CKernel::sSettings()->setSetting(CSetting::MASTER_USER, QString());
        CKernel::sSettings()->setSetting(CSetting::INBOX_USER, QString());
    }

    void emailAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("email");
        QTest::newRow("plain") << "a@b.c" << true;
        QTest::newRow("upper case") << "A@B.C" << true;
        // There is a dot, but it stands before the at sign; only one after it counts.
        QTest::newRow("no dot after the at") << "a.b@c" << false;
        QTest::newRow("no at") << "ab.c" << false;
        QTest::newRow("nothing before the at") << "@b.c" << false;
    }

    void emailAddress()
    {
        QFETCH(QString, text);
        QFETCH(bool, email);
        QCOMPARE(CUserAddress::isEmailAddress(text), email);
    }

    void iconTexts()
    {
        QCOMPARE(CUserAddress::iconToString(CUserAddress::AI_Default), QStringLiteral("default"));
        QCOMPARE(CUserAddress::iconToString(CUserAddress::AI_Self), QStringLiteral("self"));
        QCOMPARE(CUserAddress::iconToString(CUserAddress::AI_EmailInvited), QStringLiteral("email_invited"));
        QCOMPARE(CUserAddress::iconToString(CUserAddress::AI_Invited), QStringLiteral("invited"));
    }

    void flagKeysKnown()
    {
        const QMetaObject &meta = CUserAddress::staticMetaObject;
        const QMetaEnum flags = meta.enumerator(meta.indexOfEnumerator("AFlags"));
        QVERIFY(flags.isValid());
        QVERIFY(flags.isFlag());
        // 5 is 1 + 4, two single bits. The text pins both values to their names and shows that the
        // flags are registered with the meta object.
        QCOMPARE(QByteArray(flags.valueToKeys(5)), QByteArray("A_Invisible|A_CheckForModification"));
    }

    // ---- Public secrets ----------------------------------------------------

    void publicSecret()
    {
        CUserAddress address;
        // User ID 0 stands for one not yet known. This start lets the next step show that an equal
        // counter may fill in the ID.
        QVERIFY(address.setUserPublicSecret(QStringLiteral("5:0:old")));
        QCOMPARE(address.getSecretCounter(), quint64(5));
        QCOMPARE(address.getUserID(), quint64(0));

        // The same counter: the user ID is taken, the secret kept.
        QVERIFY(address.setUserPublicSecret(QStringLiteral("5:77:new")));
        QCOMPARE(address.getUserID(), quint64(77));
        QCOMPARE(address.getUserPublicDataSecret(), QStringLiteral("old"));
        QCOMPARE(address.getSecretCounter(), quint64(5));

        // A higher counter together with a different secret replaces both.
        QVERIFY(address.setUserPublicSecret(QStringLiteral("6:77:new")));
        QCOMPARE(address.getSecretCounter(), quint64(6));
        QCOMPARE(address.getUserPublicDataSecret(), QStringLiteral("new"));

        // Three refusals with different causes: "9" lacks the other two parts, 7 is newer but
        // brings the secret already held, and 4 is older than the current 6. None may leave a
        // trace, so the counter has to be 6 afterwards and not 7.
        QVERIFY(!address.setUserPublicSecret(QStringLiteral("9")));
        QVERIFY(!address.setUserPublicSecret(QStringLiteral("7:77:new")));
        QVERIFY(!address.setUserPublicSecret(QStringLiteral("4:77:older")));
        QCOMPARE(address.getUserPublicDataSecret(), QStringLiteral("new"));
        QCOMPARE(address.getSecretCounter(), quint64(6));
    }

    void packPublicSecret_data()
    {
        QTest::addColumn<quint64>("counter");
        QTest::addColumn<quint64>("userID");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("text");
        QTest::newRow("all set") << quint64(5) << quint64(77) << "s" << "5:77:s";
        // A counter of 0 or an empty secret gives an empty text, meaning that there is nothing to
        // pass on. A missing user ID does not: it is written as 0, and setUserPublicSecret accepts
        // that form.
        QTest::newRow("counter 0") << quint64(0) << quint64(77) << "s" << "";
        QTest::newRow("no secret") << quint64(5) << quint64(77) << "" << "";
        QTest::newRow("no user ID") << quint64(5) << quint64(0) << "s" << "5:0:s";
    }

    void packPublicSecret()
    {
        QFETCH(quint64, counter);
        QFETCH(quint64, userID);
        QFETCH(QString, secret);
        QFETCH(QString, text);
        QCOMPARE(CUserAddress::packUserPublicSecret(counter, userID, secret), text);
    }

    // ---- Versions and flags ------------------------------------------------

    void fetchMinimumClientVersion_data()
    {
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("fetch");
        // Fetching is worthwhile only if no minimum is known yet and the server is known to be at
        // least 4.0.0.
        QTest::newRow("known minimum") << "4.1.2.300" << "4.0.0" << false;
        QTest::newRow("server 3.9.9") << "" << "3.9.9" << false;
        QTest::newRow("server 4.0.0") << "" << "4.0.0" << true;
        // Guards against comparing versions as text, where "10" would sort before "4".
        QTest::newRow("server 10.0.1") << "" << "10.0.1" << true;
        QTest::newRow("server unknown") << "" << "" << false;
    }

    void fetchMinimumClientVersion()
    {
        QFETCH(QString, minimum);
        QFETCH(QString, server);
        QFETCH(bool, fetch);
        // Versions are stored under the server name and outlast the row. A name per row keeps the
        // 10.0.1 set just before from reaching the row with the unknown version.
        const QString serverName = QStringLiteral("reg-%1").arg(QTest::currentDataTag());
        // Versions are kept for listed servers only.
        CKernel::sRegServer()->setListedRegServerForTesting(serverName);
        if (!server.isEmpty())
            CKernel::sRegServer()->setRegServerVersion(serverName, server);
        CUserAddress address;
        address.setAddressDetails(4, QStringLiteral("bob"), serverName, QString(), minimum, nullptr);
        QCOMPARE(address.hasToFetchMinimumClientVersionNumber(), fetch);
    }

    void regServerVersionWithoutServer()
    {
        CLogCapture capture;
        // Asking an entry without a server reports an assertion but still returns a version, with
        // major number 0, so the caller has a value to work with.
        const CVersionNumber version = CUserAddress().getRegServerVersionNumber();
        QCOMPARE(version.getMajorNo(), 0u);
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!m_RegServerName.isEmpty()")});
    }

    void applyPolicy_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("policy");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<int>("result");
        const int inv = CUserAddress::A_Invisible;
        const int dup = CUserAddress::A_DupEmail;
        // Policies 0 and 1 apply to all entries, 2 and 3 to new ones alone. With policy 2, for
        // example, inv | dup becomes dup for a new entry and stays inv | dup for an existing one.
        // The dup bit is carried along to show that only visibility is touched.
        for (bool existing : {true, false}) {
            const char *which = existing ? "existing" : "new";
            QTest::addRow("make visible, %s", which) << (inv | dup) << 0 << existing << dup;
            QTest::addRow("make invisible, %s", which) << dup << 1 << existing << (inv | dup);
            QTest::addRow("keep new visible, %s", which)
                << (inv | dup) << 2 << existing << (existing ? inv | dup : dup);
            QTest::addRow("keep new invisible, %s", which)
                << dup << 3 << existing << (existing ? dup : inv | dup);
        }
        // A number outside the known policies leaves the flags as they are, even for a new entry.
        QTest::newRow("unknown policy") << inv << 9 << false << inv;
    }

    void applyPolicy()
    {
        QFETCH(int, flags);
        QFETCH(int, policy);
        QFETCH(bool, existing);
        QFETCH(int, result);
        QCOMPARE(int(CUserAddress::applyPolicy(CUserAddress::AFlags(flags),
                     CUserAddress::VisibilityChangePolicy(policy), existing)),
            result);
    }

    void updateAddressFlag()
    {
        const unsigned int id = addBob();
        QVERIFY(id);
        CUserAddress bob = userAddressFromRow(id);
        const CUserAddress::AFlags flags = bob.getFlags();
        // Flags equal to the current ones are no update, so the result is false without any
        // failure.
        QVERIFY(!bob.updateAddressFlag(flags, true));

        // In SQLite abs() of the smallest 64-bit integer overflows and raises an error, so each
        // UPDATE of a row in this table fails. The trigger is created after addBob, which needs an
        // update itself.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER useraddress_refuse BEFORE UPDATE ON tbl_addressbook "
                                       "BEGIN SELECT abs(-9223372036854775808); END")));
        CLogCapture capture;
        QVERIFY(!bob.updateAddressFlag(CUserAddress::A_Invisible, true));
        QVERIFY(capture.contains(QStringLiteral("Unabled to set user flags")));
        // The flags in memory may change only once the database has taken them; otherwise the
        // object and its row would drift apart.
        QCOMPARE(bob.getFlags(), flags);
        // In memory only, the database plays no part.
        QVERIFY(bob.updateAddressFlag(CUserAddress::A_Invisible, false));
        // The new flags replace the old ones and are not added to them: A_CheckForModification
        // from addBob is gone.
        QCOMPARE(bob.getFlags(), CUserAddress::AFlags(CUserAddress::A_Invisible));
    }

    void scheduleCheck()
    {
        CRegServer *regServer = CKernel::sRegServer();
        // The counter belongs to the process-wide object and may already be above 0, so only its
        // growth is compared.
        const int before = regServer->downloadSetUserInfoAsapCountForTesting();
        CUserAddress address;
        const CUserAddress::AFlags check = CUserAddress::A_CheckForModification;
        address.setAddressDetails(5, QStringLiteral("bob"), QStringLiteral("r"), QString(), QString(), &check);
        address.scheduleCheckForRemoteUpdates();
        QCOMPARE(regServer->downloadSetUserInfoAsapCountForTesting(), before + 1);
        // Taken out in memory only, as this entry has no row. The second call must then leave the
        // counter alone.
        address.updateAddressFlag(CUserAddress::A_None, false);
        address.scheduleCheckForRemoteUpdates();
        QCOMPARE(regServer->downloadSetUserInfoAsapCountForTesting(), before + 1);
    }

    // ---- Icons -------------------------------------------------------------

    void icon_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("icon");
        // In the rows 0 is an active member, 1 one invited by e-mail and 2 an invited one. An
        // invitation icon needs the same kind of invitation in all Spaces that count; 1 and 2
        // together fall back to the default.
        QTest::newRow("no Space") << QList<int>{} << int(CUserAddress::AI_Default);
        QTest::newRow("active") << QList<int>{0, 0} << int(CUserAddress::AI_Default);
        QTest::newRow("invited everywhere") << QList<int>{2, 2} << int(CUserAddress::AI_Invited);
        QTest::newRow("invited by e-mail") << QList<int>{1} << int(CUserAddress::AI_EmailInvited);
        QTest::newRow("mixed") << QList<int>{1, 2} << int(CUserAddress::AI_Default);
        // Statuses 4, 5 and 6 are left out of the decision, so the single 2 settles it.
        QTest::newRow("gone members skipped") << QList<int>{2, 4, 5, 6} << int(CUserAddress::AI_Invited);
    }

    void icon()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, icon);
        const unsigned int id = addBob();
        QVERIFY(id);
        for (int status : statuses)
            addSpace({{id, status}});
        // Another person in a Space of its own plays no part.
        addSpace({{id + 100, 2}});
        // Read afresh after the Spaces exist, so the icon comes from the members the manager has
        // loaded.
        QCOMPARE(int(userAddressFromRow(id).getIcon()), icon);
    }

    void iconWithoutUserName()
    {
        CUserAddress address;
        address.setAddressDetails(9, QString(), QString(), QStringLiteral("x@example.org"), QString(), nullptr);
        // Without a user name the e-mail is all that is known of the person, and that alone gives
        // this icon; no Space is involved.
        QCOMPARE(address.getIcon(), CUserAddress::AI_EmailInvited);
    }

    // ---- Stored profile ----------------------------------------------------

    void profileRoundTrip()
    {
        CUserAddress address;
        QVERIFY(address.setUserPublicSecret(QStringLiteral("5:77:") + QLatin1String(s_Secret)));
        // The secret stands here without the enc attribute and is still read. Packing then writes
        // it sealed, so an entry with an open secret changes its form at the next save.
        const QString stored = QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><UserID>77</UserID><PrivMod>5</PrivMod>"
            "<PubDataSecret>%1</PubDataSecret><PubMod>3</PubMod><Initials>BB</Initials>"
            "<ProfilePic>p1</ProfilePic><FullName>Bob B</FullName><ProfileEmail>b@x.org</ProfileEmail>"
            "<Phone>1</Phone><Mobile>2</Mobile></Profile>").arg(QLatin1String(s_Secret));
        address.loadUserProfileFromDB(stored);
        const QString packed = address.packUserProfileForDB();
        QVERIFY(!packed.contains(QLatin1String(s_Secret)));
        QVERIFY(packed.contains(QLatin1String("<PubDataSecret enc=\"local\">")));
        // The ten elements in their order.
        int at = 0;
        // Each search starts where the previous tag was found, so a tag out of order is missed and
        // gives -1, which fails the check as well. The closing bracket is left out because
        // PubDataSecret carries an attribute.
        for (const char *tag : {"UserID", "PrivMod", "PubDataSecret", "PubMod", "Initials",
                 "ProfilePic", "FullName", "ProfileEmail", "Phone", "Mobile"}) {
            const int next = packed.indexOf(QLatin1Char('<') + QLatin1String(tag), at);
            QVERIFY2(next > at, tag);
            at = next;
        }

        // A second object, so the values can only come from the packed text.
        CUserAddress read;
        read.loadUserProfileFromDB(packed);
        QCOMPARE(read.getUserID(), quint64(77));
        QCOMPARE(read.getSecretCounter(), quint64(5));
        QCOMPARE(read.getUserPublicDataSecret(), QLatin1String(s_Secret));
        QCOMPARE(read.getProfileCounter(), quint64(3));
        QCOMPARE(read.getInitials(), QStringLiteral("BB"));
        QCOMPARE(read.getProfilePicureID(), QStringLiteral("p1"));
        QCOMPARE(read.getFullName(), QStringLiteral("Bob B"));
        QCOMPARE(read.getProfileEmail(), QStringLiteral("b@x.org"));
        QCOMPARE(read.getPhone(), QStringLiteral("1"));
        QCOMPARE(read.getMobile(), QStringLiteral("2"));
    }

    void emptyAndBrokenProfile()
    {
        CUserAddress address;
        // Filled first, because on a new object the check could not tell clearing from doing
        // nothing. An empty text has to wipe the old profile.
        address.setUserPublicSecret(QStringLiteral("5:77:s"));
        address.loadUserProfileFromDB(QString());
        QCOMPARE(address.getUserID(), quint64(0));
        QVERIFY(address.getUserPublicDataSecret().isEmpty());

        address.setUserPublicSecret(QStringLiteral("5:77:s"));
        CLogCapture capture;
        // Broken XML clears the entry just like an empty text, but is reported in the log as well.
        address.loadUserProfileFromDB(QStringLiteral("<Profile><UserID>"));
        QVERIFY(capture.contains(QStringLiteral("Cannot load user profile data.")));
        QCOMPARE(address.getUserID(), quint64(0));
        QVERIFY(address.getUserPublicDataSecret().isEmpty());
    }

    void sealedSecretThatCannotBeOpenedIsKept()
    {
        const QString sealed = QStringLiteral("AAECAwQFBgcICQ==");
        CUserAddress address;
        address.loadUserProfileFromDB(QStringLiteral(
            "<?xml version=\"1.0\"?><Profile><UserID>77</UserID><PrivMod>5</PrivMod>"
            "<PubDataSecret enc=\"local\">%1</PubDataSecret><PubMod>3</PubMod></Profile>").arg(sealed));
        // Counts as no secret: nothing is asked.
        QVERIFY(address.getUserPublicDataSecret().isEmpty());
        // Written back as it came, so saving the entry for another reason does not destroy a
        // secret that could not be opened this time.
        QVERIFY(address.packUserProfileForDB().contains(
            QStringLiteral("<PubDataSecret enc=\"local\">%1</PubDataSecret>").arg(sealed)));
        // A new secret replaces it.
        QVERIFY(address.setUserPublicSecret(QStringLiteral("6:77:fresh")));
        QVERIFY(!address.packUserProfileForDB().contains(sealed));
    }

    void conversionProfile()
    {
        CUserAddress address;
        address.setAddressDetails(6, QStringLiteral("bob"), QStringLiteral("r"), QString(), QString(), nullptr);
        CUserProfile profile {QStringLiteral("N"), QStringLiteral("E"), QStringLiteral("P"),
            QStringLiteral("M"), QStringLiteral("notes")};
        // This entry has never been loaded, its profile counter being 0, so it takes over the four
        // contact values.
        const CUserAddress taken(address, profile);
        QCOMPARE(taken.getFullName(), QStringLiteral("N"));
        QCOMPARE(taken.getProfileEmail(), QStringLiteral("E"));
        QCOMPARE(taken.getPhone(), QStringLiteral("P"));
        QCOMPARE(taken.getMobile(), QStringLiteral("M"));

        CUserAddress loaded;
        // PubMod 2 marks data that already came from a server. The phone "0" differs from the "P"
        // of the profile, so the result shows which side won.
        loaded.loadUserProfileFromDB(QStringLiteral("<Profile><PubMod>2</PubMod><Phone>0</Phone></Profile>"));
        CLogCapture capture;
        const CUserAddress kept(loaded, profile);
        QCOMPARE(kept.getPhone(), QStringLiteral("0"));
        // Offering a profile to a loaded entry is reported as an assertion and changes nothing.
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("!m_PubModCount")});
    }

    // ---- Loading public profiles -------------------------------------------

    void loadNeedsSecretAndIDs()
    {
        CUserAddress address;
        // Starts as true, so that false afterwards proves the method writes it even when it gives
        // up early.
        bool changed = true;
        QVERIFY(!address.loadUserProfile(changed));
        QVERIFY(!changed);
        QVERIFY(publicDataRequests().isEmpty());
    }

    void firstAndSecondLoad()
    {
        const unsigned int id = addBob();
        QVERIFY(id);
        CUserAddress bob = userAddressFromRow(id);
        // Shows that the sealed secret in the row can be opened again; without it no request would
        // be made.
        QCOMPARE(bob.getUserPublicDataSecret(), QLatin1String(s_Secret));

        QVERIFY(serveBob(0, 3, QStringLiteral("bob@example.org"),
            userAddressPublicData({"<initials>BB</initials>", "<fullname>Bob B</fullname>",
                "<phone>111</phone>", "<mobile>222</mobile>"})));
        bool changed = false;
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(changed);
        // One request, to the server of the entry, with bob's user ID and secret.
        const QStringList calls = publicDataRequests();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(m_Reg.state().value(QStringLiteral("name")).toString(), QStringLiteral("reg.example"));
        QCOMPARE(userAddressElement(calls.at(0), QStringLiteral("userid")), QStringLiteral("77"));
        QCOMPARE(userAddressElement(calls.at(0), QStringLiteral("pubdatasecret")), QLatin1String(s_Secret));
        // A first load records nothing in the activity log.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QCOMPARE(bob.getProfileCounter(), quint64(3));
        QCOMPARE(bob.getPhone(), QStringLiteral("111"));
        // A successful load takes the check mark away, so the entry is not looked up again without
        // cause.
        QVERIFY(!bob.getFlags().testFlag(CUserAddress::A_CheckForModification));
        const QString stored = userAddressStoredProfile(id);
        QVERIFY(!stored.contains(QLatin1String(s_Secret)));
        QCOMPARE(userAddressFromRow(id).getPhone(), QStringLiteral("111"));
        QCOMPARE(userAddressFromRow(id).getUserPublicDataSecret(), QLatin1String(s_Secret));

        // Only the phone changes; the public data has no e-mail element.
        QVERIFY(serveBob(0, 4, QStringLiteral("bob@example.org"),
            userAddressPublicData({"<initials>BB</initials>", "<fullname>Bob B</fullname>",
                "<phone>333</phone>", "<mobile>222</mobile>"})));
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(changed);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 1);
        // Works without a condition because the count before it ensured a single row.
        const unsigned int logID = sqlScalar(QStringLiteral("SELECT ID FROM tbl_log")).toUInt();
        const CDBLog entry = CDBLog::getEntryByID(logID, true);
        QCOMPARE(int(entry.getType()), 8);
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_UserProfilePhoneChanged));
        QCOMPARE(entry.getAddressID(), id);
        QVERIFY(entry.getFlags().testFlag(CDBLogFlags::LF_Local));
        // Detail 0 holds the old value and detail 1 the new one, here 111 and then 333.
        QCOMPARE(entry.getDetail(0).getDetail(), QStringLiteral("111"));
        QCOMPARE(entry.getDetail(1).getDetail(), QStringLiteral("333"));
        QCOMPARE(entry.getMetas().value(CDBLogMetaType::LMT_AddressID).getValue(), quint64(id));
        QCOMPARE(entry.getTimestamp(), m_Clock->now());
        QCOMPARE(userAddressFromRow(id).getPhone(), QStringLiteral("333"));

        // Nothing new: only the check mark goes.
        bob.updateAddressFlag(CUserAddress::A_CheckForModification, true);
        // The double still serves counter 4, the one bob already has. The load succeeds without
        // reporting a change and adds no log entry.
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(!changed);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 1);
        // Read from the row, so the mark is gone from the database too and would not return after
        // a restart.
        QCOMPARE(userAddressFromRow(id).getFlags(), CUserAddress::AFlags(CUserAddress::A_None));
    }

    void absentPhoneKeepsStoredOne()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(0, 3, QString(),
            userAddressPublicData({"<phone>111</phone>"})));
        bool changed = false;
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(serveBob(0, 4, QString(),
            userAddressPublicData({"<mobile>9</mobile>"})));
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(changed);
        // An element missing from the public data means "not stated" and not "deleted", so the
        // phone of the first load stays.
        QCOMPARE(bob.getPhone(), QStringLiteral("111"));
        QCOMPARE(bob.getMobile(), QStringLiteral("9"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1").arg(int(CDBLogType::LT_UserProfileMobileChanged))),
            1);
        // Together with the count before it, this shows that the missing phone was not logged as a
        // change.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 1);
    }

    void undecodableDataUpdatesEmail()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(-1004, 3, QStringLiteral("new@example.org"), QString()));
        bool changed = false;
        QVERIFY(bob.loadUserProfile(changed));
        // The profile itself cannot be read, but the answer carries the e-mail outside the
        // encrypted part. Taking that over is enough for a success.
        QVERIFY(changed);
        QCOMPARE(bob.getRegEmail(), QStringLiteral("new@example.org"));
        QCOMPARE(userAddressFromRow(id).getRegEmail(), QStringLiteral("new@example.org"));

        // Without a usable e-mail the answer is a failure.
        QVERIFY(serveBob(-1004, 3, QStringLiteral("nomail"), QString()));
        QVERIFY(!bob.loadUserProfile(changed));
        QVERIFY(!changed);
    }

    void failedRequestLogsRedactedSecret()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(-1010, 0, QString(), QString()));
        CLogCapture capture;
        bool changed = true;
        QVERIFY(!bob.loadUserProfile(changed));
        QVERIFY(!changed);
        QStringList lines;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Critical]")))
            lines.append(entry.text);
        // value(0) gives an empty text when no line matches, and the check below then prints all
        // critical lines to help find the cause.
        const QString line = lines.filter(QStringLiteral("Load user profile failed:")).value(0);
        QVERIFY2(!line.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
        // Its size only: not even a part of the secret.
        QVERIFY2(line.contains(QStringLiteral("Secret: <redacted 19 bytes>")), qPrintable(line));
        // Looks through everything captured, not only the critical lines, since a debug line could
        // give the secret away just as well.
        for (const QString &text : capture.texts()) {
            QVERIFY(!text.contains(QLatin1String(s_Secret)));
            QVERIFY(!text.contains(QLatin1String("abcd")));
            QVERIFY(!text.contains(QLatin1String("wxyz")));
        }
        // A failed request must leave the flags in step with the row, so that the check can be
        // repeated later.
        QCOMPARE(userAddressFromRow(id).getFlags(), bob.getFlags());
    }

    void newPictureReplacesOld()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(0, 3, QString(),
            userAddressPublicData({"<profilepic>p1</profilepic>"})));
        // Both pictures are on the server from the start; which one is fetched depends only on the
        // profilepic element served.
        QVERIFY(m_Reg.addUserBlob(QStringLiteral("bob"), QStringLiteral("p1"), QByteArray("one")));
        QVERIFY(m_Reg.addUserBlob(QStringLiteral("bob"), QStringLiteral("p2"), QByteArray("two")));
        bool changed = false;
        QVERIFY(bob.loadUserProfile(changed));
        QVERIFY(CPublicUserData::profilePictureExists(QStringLiteral("p1")));
        QVERIFY(serveBob(0, 4, QString(),
            userAddressPublicData({"<profilepic>p2</profilepic>"})));
        QVERIFY(bob.loadUserProfile(changed));
        // The old file is removed once the profile names another picture, or the directory would
        // gather files that no entry refers to.
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("p1")));
        QVERIFY(CPublicUserData::profilePictureExists(QStringLiteral("p2")));
        // A stored picture is read without another request.
        QCOMPARE(bob.getProfilePicture(), QByteArray("two"));
        QCOMPARE(pictureRequests(), (QStringList{QStringLiteral("p1"), QStringLiteral("p2")}));
        QVERIFY(bob.getProfilePictureUrl().isLocalFile());
        // The picture entry carries no details.
        const CDBLog entry = CDBLog::getEntryByID(sqlScalar(QStringLiteral("SELECT ID FROM tbl_log")).toUInt(), true);
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_UserProfilePictureChanged));
        QVERIFY(entry.getDetail(0).getDetail().isEmpty());
    }

    void refusedPictureForgetsSecretInMemory()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        const QString stored = userAddressStoredProfile(id);
        QVERIFY(serveBob(0, 3, QString(),
            userAddressPublicData({"<profilepic>p1</profilepic>"})));
        // The picture is carol's: bob's secret does not open it.
        QVERIFY(m_Reg.addUser({{"name", "carol"}, {"pubdatasecret", "carol-secret"}}));
        QVERIFY(m_Reg.addUserBlob(QStringLiteral("carol"), QStringLiteral("p1"), QByteArray("one")));
        bool changed = false;
        // The picture is refused, but the profile itself was read, so the load counts as a
        // success.
        QVERIFY(bob.loadUserProfile(changed));
        // Only the object forgets the secret, which keeps it from asking again in vain. The row
        // keeps it, so an entry read afresh can make another attempt.
        QVERIFY(bob.getUserPublicDataSecret().isEmpty());
        QCOMPARE(userAddressFromRow(id).getUserPublicDataSecret(), QLatin1String(s_Secret));
        // The text differs because the newly loaded profile was saved despite the refused picture.
        QVERIFY(userAddressStoredProfile(id) != stored);
        QVERIFY(!CPublicUserData::profilePictureExists(QStringLiteral("p1")));

        CUserAddress again = userAddressFromRow(id);
        // No file exists, so the getter asks the server, is refused as well and drops the secret
        // of this object.
        QVERIFY(again.getProfilePicture().isEmpty());
        QVERIFY(again.getUserPublicDataSecret().isEmpty());
        QCOMPARE(userAddressFromRow(id).getUserPublicDataSecret(), QLatin1String(s_Secret));
        // One request came from the load and one from the getter. The object that had forgotten
        // its secret sent none.
        QCOMPARE(pictureRequests(), (QStringList{QStringLiteral("p1"), QStringLiteral("p1")}));
    }

    void refusedUpdateChangesNothing()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(0, 3, QStringLiteral("new@example.org"),
            userAddressPublicData({"<phone>111</phone>"})));
        // Taken after addBob and before the trigger, so it holds the row as the refused update has
        // to leave it.
        const QString stored = userAddressStoredProfile(id);
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER useraddress_refuse BEFORE UPDATE ON tbl_addressbook "
                                       "BEGIN SELECT abs(-9223372036854775808); END")));
        bool changed = true;
        QVERIFY(!bob.loadUserProfile(changed));
        QVERIFY(!changed);
        // The served e-mail, phone and counter must not reach the object, because the row did not
        // take them. The check mark stays as well, so a later load can try again.
        QCOMPARE(bob.getRegEmail(), QStringLiteral("bob@example.org"));
        QVERIFY(bob.getPhone().isEmpty());
        QCOMPARE(bob.getProfileCounter(), quint64(0));
        QVERIFY(bob.getFlags().testFlag(CUserAddress::A_CheckForModification));
        QCOMPARE(userAddressStoredProfile(id), stored);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void refusedActivityInsertRollsBack()
    {
        const unsigned int id = addBob();
        CUserAddress bob = userAddressFromRow(id);
        QVERIFY(serveBob(0, 3, QString(),
            userAddressPublicData({"<phone>111</phone>"})));
        bool changed = false;
        QVERIFY(bob.loadUserProfile(changed));
        const QString stored = userAddressStoredProfile(id);
        // Refuses inserts into the log but lets the update of the entry pass, so the failure comes
        // in the middle of the work. It is created after the first load, whose 111 is the state to
        // return to.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER useraddress_refuse_log BEFORE INSERT ON tbl_log "
                                       "BEGIN SELECT abs(-9223372036854775808); END")));
        QVERIFY(serveBob(0, 4, QString(),
            userAddressPublicData({"<phone>222</phone>"})));
        QVERIFY(!bob.loadUserProfile(changed));
        QVERIFY(!changed);
        // The profile and its log entry stand or fall together: once the log refuses, the phone
        // 222 may remain neither in the object nor in the row.
        QCOMPARE(bob.getPhone(), QStringLiteral("111"));
        QCOMPARE(userAddressStoredProfile(id), stored);
    }
};

KM_TEST_MAIN(TestUserAddress)
#include "tst_useraddress.moc"
