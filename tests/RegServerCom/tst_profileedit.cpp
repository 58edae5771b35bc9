/*
 * Checks how the user's own profile is saved: the text fields through saveProfileData() and the
 * picture through setProfilePicture(). Each test gets a new database, a stored registration and an
 * own user, created in that order because the later ones are stored in or refer to the earlier
 * ones. A change is followed through the record in memory, the stored login data, the changed
 * bits, the activity entries and, for pictures, the files on disk. Two cases make the database
 * refuse the activity entry and expect all of these to stay as they were.
 */
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "misc/UserProfile.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

// All five parameters are strings, so the compiler cannot catch a mix-up: the order is name,
// e-mail, phone, mobile, notes. In an edit an empty text means "leave the stored value".
CUserProfile profileEditMake(const QString &name, const QString &email, const QString &phone,
    const QString &mobile, const QString &notes)
{
    CUserProfile profile;
    profile.m_Name = name;
    profile.m_Email = email;
    profile.m_Phone = phone;
    profile.m_Mobile = mobile;
    profile.m_Notes = notes;
    return profile;
}

// The activity entries in insertion order, with details and metas.
QList<CDBLog> profileEditEntries()
{
    QList<CDBLog> entries;
    // Gives the IDs as one text such as "1,2,3". On an empty table the result is NULL, which
    // becomes an empty string, and skipping empty parts then yields no entries instead of an entry
    // with ID 0.
    const QString ids = sqlScalar(
        QStringLiteral("SELECT group_concat(ID) FROM (SELECT ID FROM tbl_log ORDER BY ID)"))
                            .toString();
    for (const QString &id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts))
        entries.append(CDBLog::getEntryByID(id.toUInt(), true));
    return entries;
}

// Without a condition all entries are counted.
int profileEditCount(const QString &where = QString())
{
    return CDBFixture::count(QStringLiteral("tbl_log"), where);
}

} // namespace

// Lets the profile be used as a column type in the data tables. It has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(CUserProfile)

class TestProfileEdit : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    // Replaced for every test, so entry counts start at zero.
    QScopedPointer<CDBFixture> m_Db;
    // The row ID of the current test's registration, needed to read the stored bytes and to load
    // the registration again.
    unsigned int m_Registration = 0;

    static CRegServer *regServer() { return CRegServer::instance(); }
    // Asked anew every time, because init() creates the own user again for each test.
    static quint32 ownAddressID() { return CKernel::sUserManager()->getSelf().getAddressID(); }
    static QString pictureFolder()
    {
        return QDir(CKernel::sSettings()->profilePicturePath(false).absolutePathAndName())
            .absolutePath();
    }
    static QStringList pictureFiles()
    {
        // Hidden and system entries are included, so a leftover temporary file would also make the
        // comparisons fail.
        return QDir(pictureFolder())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QByteArray storedLoginData()
    {
        // Reads the column straight from the database and not from the record in memory. Two
        // results can be compared byte for byte to show that nothing was written.
        CDBQuery row = CDBAPI().getRegistration(m_Registration);
        return row.next() ? row.value(QStringLiteral("LoginData")).toByteArray() : QByteArray();
    }

    // Stores a profile as the server's values (no changed bits).
    static void storeProfile(const CUserProfile &profile)
    {
        CRegServer *rs = regServer();
        rs->setFullName(profile.m_Name, true);
        rs->setProfileEmail(profile.m_Email, true);
        rs->setPhone(profile.m_Phone, true);
        rs->setMobile(profile.m_Mobile, true);
        // Carries the notes only. The fields left empty here do not overwrite the values set just
        // before.
        rs->setProfile(
            profileEditMake(QString(), QString(), QString(), QString(), profile.m_Notes));
        QVERIFY(rs->saveRegistrationData(false));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        CTask::setApplicationState(CTask::AppStateRunning);
        CSAES::aes_sead_openssl(0);
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        LoginTestUtil::dropRegistration();
        regServer()->setRecordForTesting(CLoginSharedData());
        // Set before the registration is stored, so it becomes part of the row.
        regServer()->setRegEmail(QStringLiteral("anna@example.org"));
        m_Registration = LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
        QVERIFY(m_Registration != 0);
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        // The user manager may still hold users from the previous database, so it is emptied
        // before the own user is added to this one.
        CKernel::sUserManager()->clearForTesting();
        QVERIFY(CKernel::sUserManager()->addSelf());
        QVERIFY(ownAddressID() != 0);
        // Picture files lie outside the database, and a new database does not remove them.
        QVERIFY(QDir(pictureFolder()).removeRecursively());
    }

    void cleanup()
    {
        // The users and the registration are let go while the database still exists.
        CKernel::sUserManager()->clearForTesting();
        LoginTestUtil::dropRegistration();
        m_Db.reset();
    }

    void sameValuesWriteNothing()
    {
        const CUserProfile stored
            = profileEditMake(QStringLiteral("Anna Bell"), QStringLiteral("ab@example.org"),
                QStringLiteral("111"), QStringLiteral("222"), QStringLiteral("line one\nline two"));
        storeProfile(stored);
        const QByteArray row = storedLoginData();
        // A running total over all tests, so only the difference to this value means anything.
        const int scheduled = regServer()->scheduleSetUserInfoAsapCountForTesting();
        // The spies are created after storeProfile(), so only signals from the calls under test
        // are counted.
        QSignalSpy profileSaved(regServer(), SIGNAL(doProfileChanged()));
        QSignalSpy registrationSaved(regServer(), SIGNAL(doRegistrationChanged()));
        QVERIFY(regServer()->saveProfileData(stored));
        // Empty fields leave the stored values: no change either.
        QVERIFY(regServer()->saveProfileData(CUserProfile()));
        QCOMPARE(profileSaved.count(), 0);
        QCOMPARE(registrationSaved.count(), 0);
        // Equal bytes mean that the row holds the same data as before both calls.
        QCOMPARE(storedLoginData(), row);
        QCOMPARE(profileEditCount(), 0);
        QCOMPARE(regServer()->getUserProfile(), stored);
        QCOMPARE(regServer()->getDataChanged(), 0);
        QCOMPARE(regServer()->scheduleSetUserInfoAsapCountForTesting(), scheduled);
        QVERIFY(!regServer()->isTransactionRunning());
    }

    void edit_data()
    {
        QTest::addColumn<CUserProfile>("edit");
        QTest::addColumn<CUserProfile>("expected");
        // The expected activity entries in order: 6 is the name, 7 the e-mail, 8 the phone, 9 the
        // mobile and 10 the notes.
        QTest::addColumn<QList<int>>("types");
        QTest::addColumn<int>("changedBits");

        // The piece has 11 characters, so 191 of them give 2101, cut to exactly 2100. That is
        // above the limit of 2000 and has line breaks throughout.
        const QString notes2100 = QString(QStringLiteral("0123456789\n")).repeated(191).left(2100);
        const CUserProfile base
            = profileEditMake(QStringLiteral("Anna Bell"), QStringLiteral("ab@example.org"),
                QStringLiteral("111"), QStringLiteral("222"), QStringLiteral("old notes"));
        // Every row starts again from the base profile and changes only the fields it expects to
        // differ.
        CUserProfile expected = base;

        expected.m_Name = QStringLiteral("Anna B.");
        QTest::newRow("empty phone keeps the stored one") << profileEditMake(
            QStringLiteral("Anna B."), QString(), QString(), QString(),
            QString()) << expected << QList<int> {6} << int(CLoginData::CH_FullName);

        expected = base;
        expected.m_Email = QStringLiteral("new@example.org");
        // The e-mail gets an activity entry but no changed bit, so nothing is scheduled for the
        // server.
        QTest::newRow("new e-mail alone") << profileEditMake(
            QString(), QStringLiteral("new@example.org"), QString(), QString(), QString())
                                          << expected << QList<int> {7} << 0;

        expected = base;
        // Of the 250 characters given, 200 are kept.
        expected.m_Name = QString(200, QLatin1Char('n'));
        QTest::newRow("long name cut")
            << profileEditMake(
                   QString(250, QLatin1Char('n')), QString(), QString(), QString(), QString())
            << expected << QList<int> {6} << int(CLoginData::CH_FullName);

        expected = base;
        // Each line break, whether \n or \r, becomes one space: "12\n34\r5" turns into "12 34 5".
        expected.m_Phone = QStringLiteral("12 34 5");
        QTest::newRow("phone with line breaks")
            << profileEditMake(
                   QString(), QString(), QStringLiteral("12\n34\r5"), QString(), QString())
            << expected << QList<int> {8} << int(CLoginData::CH_Phone);

        expected = base;
        expected.m_Notes = notes2100.left(2000);
        QTest::newRow("notes cut, line breaks kept")
            << profileEditMake(QString(), QString(), QString(), QString(), notes2100) << expected
            << QList<int> {10} << 0;

        expected = base;
        expected.m_Name = QStringLiteral("Anna Clark");
        expected.m_Mobile = QStringLiteral("333");
        expected.m_Notes = QStringLiteral("new notes");
        // All five fields are given, but e-mail and phone equal the stored values, so only three
        // entries are written. The notes have an entry and no bit, which leaves the bits for name
        // and mobile.
        QTest::newRow("three fields")
            << profileEditMake(QStringLiteral("Anna Clark"), QStringLiteral("ab@example.org"),
                   QStringLiteral("111"), QStringLiteral("333"), QStringLiteral("new notes"))
            << expected << QList<int> {6, 9, 10}
            << int(CLoginData::CH_FullName | CLoginData::CH_Mobile);
    }

    void edit()
    {
        QFETCH(CUserProfile, edit);
        QFETCH(CUserProfile, expected);
        QFETCH(QList<int>, types);
        QFETCH(int, changedBits);
        const CUserProfile before
            = profileEditMake(QStringLiteral("Anna Bell"), QStringLiteral("ab@example.org"),
                QStringLiteral("111"), QStringLiteral("222"), QStringLiteral("old notes"));
        storeProfile(before);
        const int scheduled = regServer()->scheduleSetUserInfoAsapCountForTesting();
        QSignalSpy profileSaved(regServer(), SIGNAL(doProfileChanged()));

        QVERIFY(regServer()->saveProfileData(edit));
        QCOMPARE(regServer()->getUserProfile(), expected);
        QCOMPARE(regServer()->getDataChanged(), changedBits);
        // An upload is scheduled exactly when a changed bit is set, so rows with 0 must not raise
        // the counter.
        QCOMPARE(
            regServer()->scheduleSetUserInfoAsapCountForTesting() > scheduled, changedBits != 0);
        // One signal for each save, however many fields changed.
        QCOMPARE(profileSaved.count(), 1);
        QVERIFY(!regServer()->isTransactionRunning());

        const QList<CDBLog> entries = profileEditEntries();
        QCOMPARE(entries.size(), types.size());
        // Listed in the order of the entry types, so the type minus 6 is the index. Type 9, for
        // example, gives index 3, the mobile number. A new field has to keep this order.
        const QString CUserProfile::*fields[] = {&CUserProfile::m_Name, &CUserProfile::m_Email,
            &CUserProfile::m_Phone, &CUserProfile::m_Mobile, &CUserProfile::m_Notes};
        for (int i = 0; i < entries.size(); ++i) {
            const CDBLog &entry = entries.at(i);
            QCOMPARE(int(entry.getType()), types.at(i));
            // The notification bits follow the notification settings.
            const QFlags<CDBLogFlags::LogFlag> notificationBits(CDBLogFlags::LF_NotificationShown
                | CDBLogFlags::LF_ImmediateNotificationEmailSent | CDBLogFlags::LF_DailyNotificationEmailSent);
            // Those bits are masked out, and what remains must be the local flag alone.
            QCOMPARE(entry.getFlags() & ~notificationBits, QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Local));
            QCOMPARE(entry.getSpaceID(), 0u);
            QCOMPARE(entry.getUserID(), 0u);
            QCOMPARE(entry.getDeviceID(), 0u);
            QCOMPARE(entry.getAddressID(), ownAddressID());
            QCOMPARE(entry.getMetas().size(), 1);
            QCOMPARE(entry.getMetas().firstKey(), CDBLogMetaType::LMT_AddressID);
            QCOMPARE(entry.getMetas().first().getValue(), quint64(ownAddressID()));
            const auto field = fields[types.at(i) - 6];
            // Detail 0 is the old value and detail 1 the new one as stored, so a name that was cut
            // appears in its cut form.
            QCOMPARE(entry.getDetail(0).getDetail(), before.*field);
            QCOMPARE(entry.getDetail(1).getDetail(), expected.*field);
        }

        // What was saved is what a reload reads.
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getUserProfile(), expected);
    }

    void failedEntryKeepsEverything()
    {
        const CUserProfile before = profileEditMake(
            QStringLiteral("Anna Bell"), QString(), QStringLiteral("111"), QString(), QString());
        storeProfile(before);
        const QByteArray row = storedLoginData();
        // The trigger lets rows into tbl_log but refuses their metas, so the entry fails halfway.
        // The count of zero at the end shows that no entry without its metas is left behind.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER profileedit_refuse BEFORE INSERT ON tbl_logmeta "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        QVERIFY(!regServer()->saveProfileData(profileEditMake(
            QStringLiteral("Other"), QString(), QStringLiteral("999"), QString(), QString())));
        // The record in memory has to match the database again, otherwise a later save would write
        // the refused values.
        QCOMPARE(regServer()->getUserProfile(), before);
        QCOMPARE(regServer()->getDataChanged(), 0);
        QVERIFY(!regServer()->isTransactionRunning());
        QCOMPARE(storedLoginData(), row);
        QCOMPARE(profileEditCount(), 0);
    }

    void pictureStoredUnderNewID()
    {
        regServer()->setPubDataSecret(QStringLiteral("own-secret"));
        const QByteArray picture("0123456789");
        QVERIFY(regServer()->setProfilePicture(picture));
        const QStringList files = pictureFiles();
        QCOMPARE(files.size(), 1);
        // The file is named after the picture ID: 32 characters, digits and capital letters only.
        QVERIFY2(
            QRegularExpression(QStringLiteral("^[0-9A-Z]{32}$")).match(files.first()).hasMatch(),
            qPrintable(files.first()));
        QCOMPARE(regServer()->getProfilePicureID(), files.first());
        QVERIFY(regServer()->isChanged(CLoginData::CH_ProfilePictureID));
        QCOMPARE(profileEditCount(QStringLiteral("Type = 11")), 1);
        const QList<CDBLog> entries = profileEditEntries();
        QCOMPARE(entries.first().getAddressID(), ownAddressID());
        // There was no picture before, so the old value in the entry is empty.
        QVERIFY(entries.first().getDetail(0).getDetail().isEmpty());
        // Stored: read without asking the server.
        regServer()->setRegServerName(QStringLiteral("Own"));
        QCOMPARE(regServer()->getProfilePicture(), picture);
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getProfilePicureID(), files.first());

        // A second picture replaces the first file.
        QVERIFY(regServer()->setProfilePicture(QByteArray("second")));
        // Comparing the whole list proves two things: the new file is there under the new ID, and
        // the first file is gone.
        QCOMPARE(pictureFiles(), QStringList {regServer()->getProfilePicureID()});
        QVERIFY(regServer()->getProfilePicureID() != files.first());
    }

    void emptyPictureClears()
    {
        QVERIFY(regServer()->setProfilePicture(QByteArray("face")));
        const QString old = regServer()->getProfilePicureID();
        // Stores the same ID as the server's value, which clears the changed bit. The bit seen
        // later can then only come from removing the picture.
        regServer()->setProfilePictureID(old, true);
        QVERIFY(!regServer()->isChanged(CLoginData::CH_ProfilePictureID));
        QVERIFY(regServer()->setProfilePicture(QByteArray()));
        QVERIFY(regServer()->getProfilePicureID().isEmpty());
        QVERIFY(regServer()->isChanged(CLoginData::CH_ProfilePictureID));
        // Removing a picture is logged like setting one, so there is one entry for each of the two
        // calls.
        QCOMPARE(profileEditCount(QStringLiteral("Type = 11")), 2);
        QVERIFY(pictureFiles().isEmpty());
        QVERIFY(!CPublicUserData::profilePictureExists(old));
    }

    void failedPictureChangeKeepsOld()
    {
        QVERIFY(regServer()->setProfilePicture(QByteArray("old face")));
        const QString old = regServer()->getProfilePicureID();
        const QByteArray row = storedLoginData();
        // Here the entry itself is refused, after a first picture was stored normally.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER profileedit_refuse_log BEFORE INSERT ON tbl_log "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        QVERIFY(!regServer()->setProfilePicture(QByteArray("new face")));
        QCOMPARE(regServer()->getProfilePicureID(), old);
        // Only the old file may remain. A file left over from the failed attempt would appear as a
        // second name.
        QCOMPARE(pictureFiles(), QStringList {old});
        QCOMPARE(CPublicUserData().loadProfilePicture(old), QByteArray("old face"));
        QCOMPARE(storedLoginData(), row);
        // The one entry belongs to the first picture, and the failed change added none.
        QCOMPARE(profileEditCount(QStringLiteral("Type = 11")), 1);
        QVERIFY(!regServer()->isTransactionRunning());
    }
};

KM_TEST_MAIN(TestProfileEdit)
#include "tst_profileedit.moc"
