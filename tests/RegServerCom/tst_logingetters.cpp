/*
 * Tests what the login data answers for a given state: defaults of a new object, fallbacks to
 * configured values, the names shown to the user, device validity, change bits, and the roles of
 * master and inbox user. A case fills a record or calls setters, then compares the getters, in
 * most cases row by row from a table. The settings are shared by the whole process: initTestCase
 * builds them from files in a temporary directory, single cases add values, and cleanup removes
 * these again. The later cases cover entries of the user list, which hold their login data through
 * a shared pointer, and the rule that decides whether the user picker is offered.
 */
#include <atomic>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/LoginUser.h"
#include "RegServerCom/RegistrationData.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/TestMain.h"

namespace {

// A login data whose record the row fills.
CLoginSharedData loginGettersRecord()
{
    CLoginSharedData record;
    // The name is part of what loginRequired expects in its message, so changing it here means
    // changing those rows too.
    record.m_RegUserName = QStringLiteral("ann");
    return record;
}

// Answers as the registration-server client does, through the base.
class CLoginGettersBooted : public CLoginData
{
public:
    bool isRegistrationBooted() const override { return true; }
};

} // namespace

class TestLoginGetters : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

    CSettings *settings() { return CKernel::sSettings(); }

    // A null name removes the setting, while an empty one is stored as an empty value. The rows
    // can thus tell "not set" from "set to nothing".
    void setNamedUsers(const QString &master, const QString &inbox)
    {
        // A failed QVERIFY returns from this helper only. The case is then marked as failed, but
        // the lines after the call still run.
        if (master.isNull())
            settings()->removeSetting(CSetting::MASTER_USER);
        else
            QVERIFY(settings()->setSetting(CSetting::MASTER_USER, master));
        if (inbox.isNull())
            settings()->removeSetting(CSetting::INBOX_USER);
        else
            QVERIFY(settings()->setSetting(CSetting::INBOX_USER, inbox));
    }

private slots:
    // The order matters: the DISTRIBUTOR file must be complete and the program directory set
    // before initSettings runs, because the settings take code and server name from there.
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        const QString program = m_Root.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(home));
        QVERIFY(QDir().mkpath(program));
        // HOME points into the temporary directory, so that anything looked up below the home
        // directory stays away from the real one.
        qputenv("HOME", QFile::encodeName(home));
        QFile distributor(program + QStringLiteral("/DISTRIBUTOR"));
        QVERIFY(distributor.open(QIODevice::WriteOnly));
        // The code is written in lower case and expected back as ACME, while the server name keeps
        // its spelling. The fallback rows rely on both values.
        QVERIFY(distributor.write("code=acme\nreg-server-name=AcmeServer\n") > 0);
        // Closing writes out the buffered text. Before that, a reader of the file might find it
        // empty.
        distributor.close();
        CSettings::setProgramDirectoryForTesting(CPath(program));
        settings()->initSettings(
            QStringList{QStringLiteral("--ini-file=") + m_Root.filePath(QStringLiteral("kavrimond.ini"))});
        QCOMPARE(settings()->getDistributorCode(), QStringLiteral("ACME"));
        QCOMPARE(settings()->getRegServerName(), QStringLiteral("AcmeServer"));
    }

    // The override names a directory that is deleted with m_Root, so it is replaced by an empty
    // path at the end.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Qt Test calls this after each row, also after a failed one, so a setting made by one row
    // cannot change the result of the next.
    void cleanup()
    {
        for (CSetting::ID id : {CSetting::DISPLAY_FULL_NAME, CSetting::MASTER_USER, CSetting::INBOX_USER})
            settings()->removeSetting(id);
    }

    void newLoginData()
    {
        // The object is const, so this case also pins down that the getters can be called on a
        // const login data.
        const CLoginData login;
        QVERIFY(login.isDefaultToLogin());
        QVERIFY(!login.isAccountActive() && !login.isPasswordWrong() && !login.isLoginExpired());
        QVERIFY(!login.isUserDisabled() && !login.isDeviceWipedOut() && !login.isUseAuthService());
        QCOMPARE(login.getRegServerUserID(), quint64(0));
        QCOMPARE(login.getRegServerDeviceID(), quint64(0));
        QCOMPARE(login.getSecureDataLen(), 0);
        QVERIFY(login.getUserSharedSecret().isEmpty());
        QCOMPARE(login.getDataChanged(), 0);
        // The plain class answers false. The derived class at the top of the file exists to answer
        // true.
        QVERIFY(!login.isRegistrationBooted());
        // A login data with nothing to publish has no public secret.
        QVERIFY(login.getUserPublicSecret().isEmpty());
    }

    void registrationBootedIsVirtual()
    {
        const CLoginGettersBooted booted;
        // The call goes through a reference to the base class. Without a virtual method it would
        // give the base's false here.
        const CLoginData &base = booted;
        QVERIFY(base.isRegistrationBooted());
    }

    void fallbacks_data()
    {
        QTest::addColumn<QString>("distributor");
        QTest::addColumn<QString>("serverName");
        QTest::addColumn<QString>("expDistributor");
        QTest::addColumn<QString>("expRegDistributor");
        QTest::addColumn<QString>("expServerName");
        QTest::addColumn<QString>("expHvpgID");

        // With nothing of its own, the login data shows the configured ACME and AcmeServer.
        // getRegDistributor and getRegServerHvpgID do not fall back and stay empty.
        QTest::newRow("configured") << "" << "" << "ACME" << "" << "AcmeServer" << "";
        // The ID is the text regserver:: followed by the login data's own server name, here reg1.
        QTest::newRow("own") << "KVX" << "reg1" << "KVX" << "KVX" << "reg1" << "regserver::reg1";
        // Each value falls back by itself: the own server name is used while the distributor still
        // comes from the settings.
        QTest::newRow("own server only") << "" << "reg2" << "ACME" << "" << "reg2" << "regserver::reg2";
    }

    void fallbacks()
    {
        QFETCH(QString, distributor);
        QFETCH(QString, serverName);
        QFETCH(QString, expDistributor);
        QFETCH(QString, expRegDistributor);
        QFETCH(QString, expServerName);
        QFETCH(QString, expHvpgID);

        CLoginData login;
        login.setDistributor(distributor);
        login.setRegServerName(serverName);
        QCOMPARE(login.getDistributor(), expDistributor);
        QCOMPARE(login.getRegDistributor(), expRegDistributor);
        QCOMPARE(login.getRegServerName(), expServerName);
        QCOMPARE(login.getRegServerHvpgID(), expHvpgID);
    }

    void regEmail_data()
    {
        QTest::addColumn<QString>("confirmed");
        QTest::addColumn<QString>("pending");
        QTest::addColumn<QString>("current");

        QTest::newRow("no change") << "old@example.org" << "" << "old@example.org";
        // A pending address takes precedence over the confirmed one, which remains available
        // through the pointer.
        QTest::newRow("change pending") << "old@example.org" << "new@example.org" << "new@example.org";
        QTest::newRow("first address pending") << "" << "new@example.org" << "new@example.org";
    }

    void regEmail()
    {
        QFETCH(QString, confirmed);
        QFETCH(QString, pending);
        QFETCH(QString, current);

        CLoginSharedData record = loginGettersRecord();
        record.m_RegEmail = confirmed;
        record.m_NewRegEmail = pending;
        CLoginData login;
        login.setRecordForTesting(record);
        QCOMPARE(login.getRegEmail(), current);
        // The starting text shows that the pointer is written in every row. In the last one,
        // without a confirmed address, the text must have been replaced by an empty one.
        QString handed = QStringLiteral("untouched");
        QCOMPARE(login.getRegEmail(&handed), current);
        QCOMPARE(handed, confirmed);
    }

    // A confirmed change replaces both addresses at once: a reader never
    // sees one address of the old pair and one of the new.
    void regEmailPairStaysTogether()
    {
        CLoginData login;
        std::atomic<bool> stop {false};
        // Counts the records handed over, so that the reading loop can tell whether the writer has
        // really been at work.
        std::atomic<int> published {0};
        QThread *writer = QThread::create([&] {
            CLoginSharedData record = loginGettersRecord();
            // The number runs from 0 to 49 and starts again, and both addresses of a record carry
            // the same number, for example a7 and b7. Two numbers in one reading would mean a
            // mixed pair.
            for (int n = 0; !stop.load(); n = (n + 1) % 50) {
                record.m_RegEmail = QStringLiteral("a%1@example.org").arg(n);
                record.m_NewRegEmail = QStringLiteral("b%1@example.org").arg(n);
                // The record is handed over whole. Two separate setter calls would allow a reader
                // in between them.
                login.setRecordForTesting(record);
                published.fetch_add(1);
            }
        });
        writer->start();
        int torn = 0;
        // Reads while the writer is known to be publishing.
        for (int checks = 0; checks < 2000 || published.load() < 200; ++checks) {
            QString confirmed;
            const QString current = login.getRegEmail(&confirmed);
            // Dropping the first letter leaves the number and the domain, which must match. Before
            // the first record arrives, both addresses have to be empty.
            if (current.isEmpty() ? !confirmed.isEmpty() : confirmed.mid(1) != current.mid(1))
                ++torn;
        }
        stop.store(true);
        // The thread uses the local variables by reference, so it must have ended before the slot
        // returns.
        QVERIFY(writer->wait(60000));
        delete writer;
        QCOMPARE(torn, 0);
        // The last pair, read after the writer ended (through the record's lock).
        QString confirmed;
        // The prefixes also show that the two addresses are not swapped: the pending one is
        // returned, the confirmed one handed out.
        QVERIFY(login.getRegEmail(&confirmed).startsWith(QLatin1Char('b')));
        QVERIFY(confirmed.startsWith(QLatin1Char('a')));
    }

    void loginName_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("loginName");

        // A name such as $ABCD-1234 counts as generated and gives way to the e-mail address, if
        // there is one. A name chosen by the user is shown as it is.
        QTest::newRow("generated name with e-mail") << "$ABCD-1234" << "ann@example.org" << "ann@example.org";
        QTest::newRow("generated name without e-mail") << "$ABCD-1234" << "" << "$ABCD-1234";
        QTest::newRow("chosen name with e-mail") << "ann" << "ann@example.org" << "ann";
        // Lower-case letters do not fit the pattern of generated names, so this one is treated as
        // chosen and the address is not used.
        QTest::newRow("almost generated") << "$abcd-1234" << "ann@example.org" << "$abcd-1234";
    }

    void loginName()
    {
        QFETCH(QString, userName);
        QFETCH(QString, email);
        QFETCH(QString, loginName);

        CLoginData login;
        login.setRegUserName(userName);
        login.setRegEmail(email);
        QCOMPARE(login.getLoginName(), loginName);
        // Without a full name the display name is the login name either way.
        QCOMPARE(login.getDisplayName(true), loginName);
    }

    void displayName_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("useFullName");
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("displayName");

        // The setting and the argument each suffice to ask for the full name. Only when both are
        // off does the login name appear although a full name is stored.
        QTest::newRow("setting off, name stored") << false << false << "Ann Bell" << "$ABCD-1234";
        QTest::newRow("setting off, asked for") << false << true << "Ann Bell" << "Ann Bell";
        QTest::newRow("setting on") << true << false << "Ann Bell" << "Ann Bell";
        // Asking for the full name is no guarantee: when it is empty, the login name takes its
        // place.
        QTest::newRow("setting on, no full name") << true << false << "" << "$ABCD-1234";
        QTest::newRow("asked for, no full name") << false << true << "" << "$ABCD-1234";
    }

    void displayName()
    {
        QFETCH(bool, setting);
        QFETCH(bool, useFullName);
        QFETCH(QString, fullName);
        QFETCH(QString, displayName);

        QVERIFY(settings()->setSetting(CSetting::DISPLAY_FULL_NAME, setting));
        CLoginData login;
        // No e-mail is set, so the login name is this generated name itself and the rows can
        // expect it unchanged.
        login.setRegUserName(QStringLiteral("$ABCD-1234"));
        login.setFullName(fullName, true);
        QCOMPARE(login.getDisplayName(useFullName), displayName);
    }

    void profile()
    {
        CLoginData login;
        login.setRegEmail(QStringLiteral("reg@example.org"));
        // The profile's m_Email is left unset at first, so that the registration address can show
        // up as its replacement.
        CUserProfile profile;
        profile.m_Name = QStringLiteral("Ann Bell");
        profile.m_Phone = QStringLiteral("12");
        profile.m_Mobile = QStringLiteral("34");
        profile.m_Notes = QStringLiteral("notes");
        login.setProfile(profile);
        login.setProfilePictureID(QStringLiteral("pic-1"), true);
        // No profile e-mail: the registration e-mail stands in.
        QCOMPARE(login.getProfileEmail(), QStringLiteral("reg@example.org"));
        QCOMPARE(login.getUserProfile(), profile);
        // The profile is not kept apart from the login data: its name, phone and mobile are the
        // values that the single getters return.
        QCOMPARE(login.getFullName(), QStringLiteral("Ann Bell"));
        QCOMPARE(login.getPhone(), QStringLiteral("12"));
        QCOMPARE(login.getMobile(), QStringLiteral("34"));
        QCOMPARE(login.getProfilePicureID(), QStringLiteral("pic-1"));

        // Once the profile has an address of its own, it wins over the registration address.
        profile.m_Email = QStringLiteral("shown@example.org");
        login.setProfile(profile);
        QCOMPARE(login.getProfileEmail(), QStringLiteral("shown@example.org"));
        QCOMPARE(login.getUserProfile().m_Email, QStringLiteral("shown@example.org"));
    }

    void deviceValidity_data()
    {
        QTest::addColumn<quint64>("deviceID");
        QTest::addColumn<bool>("secureData");
        QTest::addColumn<bool>("passwordHash");
        QTest::addColumn<bool>("valid");

        // A device is valid when its ID is not 0 and at least one of secure data and password hash
        // is present. Without an ID even both of them do not help.
        QTest::newRow("no device, both") << quint64(0) << true << true << false;
        QTest::newRow("device, neither") << quint64(9) << false << false << false;
        // Either of the two is enough by itself, as this row and the next show.
        QTest::newRow("device, secure data") << quint64(9) << true << false << true;
        QTest::newRow("device, password hash") << quint64(9) << false << true << true;
        QTest::newRow("device, both") << quint64(9) << true << true << true;
    }

    void deviceValidity()
    {
        QFETCH(quint64, deviceID);
        QFETCH(bool, secureData);
        QFETCH(bool, passwordHash);
        QFETCH(bool, valid);

        CLoginSharedData record = loginGettersRecord();
        record.m_RegServerDeviceID = deviceID;
        // The length getter reports the size of the key in bytes, so the 48 bytes put in here are
        // expected back as 48, and a record without them as 0.
        if (secureData)
            record.m_SecureData = CKeyAES::fromByteArray(QByteArray(48, 's'));
        if (passwordHash)
            record.m_LocalUserPasswordMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
        CRegistrationData registration;
        registration.setRecordForTesting(record);
        QCOMPARE(registration.isDeviceValid(), valid);
        QCOMPARE(registration.getSecureDataLen(), secureData ? 48 : 0);
    }

    void secretsAreCopies()
    {
        CLoginSharedData record = loginGettersRecord();
        record.m_UserSharedSecret = CKeyAES::fromByteArray(QByteArray(32, 'u'));
        record.m_AltUserSecret = CKeyAES::fromByteArray(QByteArray(32, 'a'));
        record.m_ShadowKey = QStringLiteral("shadow");
        record.m_AuthenticationCode = QStringLiteral("code");
        record.m_UserKeyGlobalID = QStringLiteral("KEYGID");
        record.m_UserPublicKeyID = 41;
        CLoginData login;
        login.setRecordForTesting(record);
        // Secrets are compared without being printed.
        CKeyAES shared = login.getUserSharedSecret();
        QVERIFY(shared.equals(CKeyAES::fromByteArray(QByteArray(32, 'u'))));
        // The getter returns a copy, so overwriting it must not reach the record. The next line
        // reads the secret again and still expects the bytes of u.
        shared = CKeyAES::fromByteArray(QByteArray(32, 'x'));
        QVERIFY(login.getUserSharedSecret().equals(CKeyAES::fromByteArray(QByteArray(32, 'u'))));
        QVERIFY(login.getAltUserSecret().equals(CKeyAES::fromByteArray(QByteArray(32, 'a'))));
        QVERIFY(login.getShadowKey() == QStringLiteral("shadow"));
        QVERIFY(login.getAuthenticationCode() == QStringLiteral("code"));
        // The key's IDs are no secrets, so QCOMPARE, which prints both values on failure, is fine
        // for them.
        QCOMPARE(login.getUserKeyGlobalID(), QStringLiteral("KEYGID"));
        QCOMPARE(login.getUserPublicKeyID(), quint64(41));
    }

    void isChanged_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("changed");

        QTest::newRow("one bit set") << int(CLoginData::CH_FullName) << int(CLoginData::CH_FullName) << true;
        QTest::newRow("one bit clear") << int(CLoginData::CH_Phone) << int(CLoginData::CH_FullName) << false;
        // All bits asked for must be set, and further ones do no harm: the flags are 16 + 32 + 2 =
        // 50, and 50 & 48 gives the full 48.
        QTest::newRow("two bits, both set") << int(CLoginData::CH_Phone | CLoginData::CH_Mobile | CLoginData::CH_Initials)
                                            << int(CLoginData::CH_Phone | CLoginData::CH_Mobile) << true;
        // One of two is not enough: 16 & 48 gives 16, which is not the 48 asked for.
        QTest::newRow("two bits, one set") << int(CLoginData::CH_Phone)
                                           << int(CLoginData::CH_Phone | CLoginData::CH_Mobile) << false;
    }

    void isChanged()
    {
        QFETCH(int, flags);
        QFETCH(int, asked);
        QFETCH(bool, changed);

        CLoginSharedData record = loginGettersRecord();
        record.m_DataChanged = flags;
        CLoginData login;
        login.setRecordForTesting(record);
        QCOMPARE(login.isChanged(asked), changed);
        QCOMPARE(login.getDataChanged(), flags);
    }

    void changedBitsAndLengths()
    {
        const QList<int> bits{CLoginData::CH_ProfilePictureID, CLoginData::CH_Initials, CLoginData::CH_FullName,
            CLoginData::CH_ProfileEmail, CLoginData::CH_Phone, CLoginData::CH_Mobile};
        // The numbers are pinned on purpose. Each part has a bit of its own, so parts can be
        // combined with | and asked for together, and a new part has to take a free bit.
        QCOMPARE(bits, (QList<int>{1, 2, 4, 8, 16, 32}));
        // The limits follow the same order as the bits above, from the picture ID to the mobile
        // number.
        const QList<int> lengths{CLoginData::MaxProfilePictureIDLength, CLoginData::MaxInitialsLength,
            CLoginData::MaxFullNameLength, CLoginData::MaxProfileEmailLength, CLoginData::MaxPhoneLength,
            CLoginData::MaxMobileLength};
        QCOMPARE(lengths, (QList<int>{100, 20, 200, 200, 100, 100}));
    }

    void masterAndInboxUser_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("master");
        QTest::addColumn<QString>("inbox");
        QTest::addColumn<bool>("isMaster");
        QTest::addColumn<bool>("isInbox");
        QTest::addColumn<bool>("iAmInbox");

        QTest::newRow("neither") << "ann" << "bob" << "carl" << false << false << false;
        QTest::newRow("master") << "ann" << "ann" << "carl" << true << false << false;
        QTest::newRow("inbox") << "ann" << "bob" << "ann" << false << true << true;
        // The two inbox checks differ here: isInboxUser only compares the names, while
        // iAmInboxUser is false for a user who is also the master user.
        QTest::newRow("both: no inbox user") << "ann" << "ann" << "ann" << true << true << false;
        // The names are compared with their case, so Ann is not ann.
        QTest::newRow("exact case only") << "ann" << "Ann" << "ANN" << false << false << false;
        // A login data without a user name must not match a missing or empty setting. A plain
        // comparison would find both empty and make it master and inbox user at once.
        QTest::newRow("nothing set, no user") << "" << QString() << QString() << false << false << false;
        QTest::newRow("empty names, no user") << "" << "" << "" << false << false << false;
    }

    void masterAndInboxUser()
    {
        QFETCH(QString, userName);
        QFETCH(QString, master);
        QFETCH(QString, inbox);
        QFETCH(bool, isMaster);
        QFETCH(bool, isInbox);
        QFETCH(bool, iAmInbox);

        setNamedUsers(master, inbox);
        CLoginData login;
        login.setRegUserName(userName);
        QCOMPARE(login.isMasterUser(), isMaster);
        // The two master checks agree in all rows, unlike the two for the inbox user.
        QCOMPARE(login.iAmMasterUser(), isMaster);
        QCOMPARE(login.isInboxUser(), isInbox);
        QCOMPARE(login.iAmInboxUser(), iAmInbox);
    }

    void publicSecret()
    {
        CLoginData login;
        login.setRegServerUserID(77);
        login.setPrivModCount(5);
        login.setPubDataSecret(QStringLiteral("pds"));
        // The public secret joins the modification count, the user ID and the secret with colons,
        // in this order: 5, 77 and pds.
        QCOMPARE(login.getUserPublicSecret(), QStringLiteral("5:77:pds"));
        QCOMPARE(login.getPrivModCount(), quint64(5));
        QCOMPARE(login.getPubDataSecret(), QStringLiteral("pds"));
    }

    void loginRequired_data()
    {
        QTest::addColumn<bool>("authService");
        QTest::addColumn<bool>("fullNameSetting");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<QString>("argument");

        // Phrase 60 belongs to a login through an external service and phrase 61 to one with its
        // own password. The last check of the case ties both numbers to their texts.
        QTest::newRow("external service") << true << false << 60 << "ann";
        QTest::newRow("own password") << false << false << 61 << "ann";
        // The login's own display name, full name or not by the setting.
        QTest::newRow("own password, full names") << false << true << 61 << "Ann Bell";
    }

    void loginRequired()
    {
        QFETCH(bool, authService);
        QFETCH(bool, fullNameSetting);
        QFETCH(int, phrase);
        QFETCH(QString, argument);

        QVERIFY(settings()->setSetting(CSetting::DISPLAY_FULL_NAME, fullNameSetting));
        CLoginSharedData record = loginGettersRecord();
        record.m_UseAuthService = authService;
        // The full name is stored in all rows, so it is the setting alone that decides between ann
        // and Ann Bell in the message.
        record.m_FullName = QStringLiteral("Ann Bell");
        CRegistrationData registration;
        registration.setRecordForTesting(record);
        CPhrase reason;
        // The call returns false in all three rows. What differs is the reason it fills in, a
        // phrase number and the name to put into the text.
        QVERIFY(!registration.loginRequired(reason));
        QCOMPARE(int(reason.phraseID), phrase);
        QCOMPARE(reason.argument, argument);
        // Only the beginning is compared, with the name put in for %1, so the phrase may go on
        // after it.
        QVERIFY(reason.toString().startsWith((phrase == 60 ? QStringLiteral("Please login as user: %1")
                                                           : QStringLiteral("Already registered as user: %1"))
                                                 .arg(argument)));
    }

    void preLoginDistributorCode()
    {
        CRegistrationData registration;
        // A new registration has no such code, and the value set is returned as it is, with no
        // fallback to the configured distributor.
        QVERIFY(registration.getPreLoginDistCode().isEmpty());
        registration.setPreLoginDistCode(QStringLiteral("KVX"));
        QCOMPARE(registration.getPreLoginDistCode(), QStringLiteral("KVX"));
    }

    void loginUserEquality()
    {
        QSharedPointer<CLoginData> data(new CLoginData);
        data->setRegUserName(QStringLiteral("ann"));
        data->setExternalCookie(QStringLiteral("cookie"));
        // Both entries share one login data object. Entries are equal when the ID and the object
        // itself are the same.
        const CLoginUser user(3, data);
        const CLoginUser same(3, data);
        QVERIFY(user == same);
        // The hash is the ID, so equal entries have equal hashes, as a hash container requires.
        // Different entries may share one.
        QCOMPARE(qHash(user), 3u);
        // A copied login data object is another object.
        const CLoginUser copied(3, QSharedPointer<CLoginData>(new CLoginData(*data)));
        // The copy has the same ID and the same name but is an object of its own, which is enough
        // to make the entries differ.
        QCOMPARE(copied.getRegUserName(), QStringLiteral("ann"));
        QVERIFY(!(user == copied));
        QVERIFY(user != CLoginUser(4, data));
        // Copies of an entry see the same data.
        CLoginUser copy = user;
        // Copying an entry copies the shared pointer only, so a change made through data
        // afterwards shows up in the copy.
        data->setRegUserName(QStringLiteral("anna"));
        QCOMPARE(copy.getRegUserName(), QStringLiteral("anna"));
        QCOMPARE(copy.getDisplayName(), QStringLiteral("anna"));
        QCOMPARE(copy.getLoginName(), QStringLiteral("anna"));
        QVERIFY(copy.getExtCookie() == QStringLiteral("cookie"));
        // This login data has no server or distributor of its own, so the entry passes on the
        // values from the settings.
        QCOMPARE(copy.getRegServerName(), QStringLiteral("AcmeServer"));
        QCOMPARE(copy.getDistributor(), QStringLiteral("ACME"));
        // A new entry has a login data of its own.
        const CLoginUser fresh;
        QCOMPARE(fresh.getRegID(), 0u);
        QVERIFY(fresh.getLoginData());
        // Two default entries must not share one object, or a change to one of them would show in
        // the other.
        QVERIFY(fresh.getLoginData() != CLoginUser().getLoginData());
    }

    void userPicker_data()
    {
        QTest::addColumn<QList<bool>>("external");
        QTest::addColumn<int>("internal");
        QTest::addColumn<bool>("picker");

        // The picker is offered with two or more entries, or as soon as one entry uses the
        // external service. A single internal user has nothing to choose.
        QTest::newRow("none") << QList<bool>() << 0 << false;
        QTest::newRow("one internal") << QList<bool>{false} << 1 << false;
        QTest::newRow("one external, one internal") << QList<bool>{true, false} << 1 << true;
        QTest::newRow("one external") << QList<bool>{true} << 0 << true;
        QTest::newRow("two internal") << QList<bool>{false, false} << 2 << true;
    }

    void userPicker()
    {
        QFETCH(QList<bool>, external);
        QFETCH(int, internal);
        QFETCH(bool, picker);

        CLoginUserList list;
        quint32 row = 0;
        for (bool viaService : external) {
            CLoginSharedData record = loginGettersRecord();
            record.m_UseAuthService = viaService;
            // Every entry needs a login data of its own. With a shared one, the last record would
            // decide the kind of all entries.
            QSharedPointer<CLoginData> data(new CLoginData);
            data->setRecordForTesting(record);
            // The counter is raised before use, so the IDs start at 1 and differ within the list.
            list.append(CLoginUser(++row, data));
        }
        QCOMPARE(list.entries().size(), external.size());
        QCOMPARE(list.internalCount(), internal);
        // Each entry is either internal or external, so the two counts add up to the size: for one
        // of each, 2 - 1 = 1 external.
        QCOMPARE(list.externalCount(), external.size() - internal);
        QCOMPARE(list.enableUserPicker(), picker);
    }
};

KM_TEST_MAIN(TestLoginGetters)
#include "tst_logingetters.moc"
