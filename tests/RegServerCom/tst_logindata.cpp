/*
 * Tests how the login data takes changes: transactions with commit and rollback, the setters'
 * cutting, flagging and scheduling rules, and the loading of the user list from a database. Most
 * cases are table driven: a slot ending in _data fills the rows, and the slot without that ending
 * runs once for each of them on a fresh login data. The starting state comes either from the
 * setters or from a whole record put in with setRecordForTesting, and the getters then show the
 * result. Settings, registration server and encryption state are shared by the whole process, so
 * initTestCase has to prepare them before the cases run. The last two cases put threads against
 * each other to check who owns a transaction and what readers see meanwhile.
 */
#include <atomic>

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/LoginUser.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/TransactionGuard.h"
#include "support/DBFixture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

namespace {

// A login data of its own, with the transaction operations reachable.
class CLoginDataUnderTest : public CLoginData
{
public:
    using CLoginData::transactionNesting;
};

// The text is read up to its terminating zero, so equal texts give equal keys and the cases can
// compare keys built anew from the same literal.
CKeyAES loginDataKey(const char *text)
{
    return CKeyAES::fromByteArray(QByteArray(text));
}

} // namespace

class TestLoginData : public QObject
{
    Q_OBJECT

private:
    // Creating the directory can fail, which is why initTestCase checks isValid() first. The
    // directory is deleted together with the test object.
    QTemporaryDir m_Root;

    CRegServer *regServer() { return CRegServer::instance(); }

private slots:
    // Qt Test runs this slot before the others, and a failed check here keeps the cases from
    // running at all.
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        // An empty result counts as failure. Later cases go through CKernel::sSettings(), so they
        // depend on this step.
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        CTask::setApplicationState(CTask::AppStateRunning);
        CSAES::aes_sead_openssl(0);
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Steps: b begin, s setter, c commit, r rollback.
    void transactions_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("userName");
        // The flag stands for the full name as well as for the secret: true expects both first
        // values back, false expects both second ones.
        QTest::addColumn<bool>("secretKept");
        QTest::addColumn<int>("nesting");

        QTest::newRow("begin, setter, rollback") << "bsr" << "before" << true << 0;
        QTest::newRow("begin, setter, commit") << "bsc" << "after" << false << 0;
        // The depth goes 1, 2, then 1 after the commit. That inner commit makes nothing final, so
        // the rollback still restores the values from before the first begin and ends at 0.
        QTest::newRow("nested begins, one commit, rollback") << "bbscr" << "before" << true << 0;
        // Two begins less one commit leave a depth of 1. The new values can already be read
        // although the group is still open.
        QTest::newRow("nested begins, one commit") << "bbsc" << "after" << false << 1;
        // With no group open the rollback still reports success, but it has nothing to restore, so
        // the setters' values stay.
        QTest::newRow("rollback without transaction") << "sr" << "after" << false << 0;
    }

    void transactions()
    {
        QFETCH(QString, steps);
        QFETCH(QString, userName);
        QFETCH(bool, secretKept);
        QFETCH(int, nesting);

        CLoginDataUnderTest login;
        // The first values are set before any group begins, so no rollback in the rows can take
        // them away.
        login.setRegUserName(QStringLiteral("before"));
        login.setUserSharedSecret(loginDataKey("secret-1"));
        login.setFullName(QStringLiteral("Before Name"), false);
        for (const QChar step : steps) {
            // There is no default branch: a letter other than the four known ones would be passed
            // over without a failure, so a new kind of step needs its own case.
            switch (step.toLatin1()) {
            case 'b': QVERIFY(login.beginTransaction()); break;
            case 'c': QVERIFY(login.commitTransaction()); break;
            case 'r': QVERIFY(login.rollbackTransaction()); break;
            case 's':
                login.setRegUserName(QStringLiteral("after"));
                login.setUserSharedSecret(loginDataKey("secret-2"));
                login.setFullName(QStringLiteral("After Name"), false);
                break;
            }
        }
        QCOMPARE(login.getRegUserName(), userName);
        // Comparing the result of equals() with a flag means that a failure prints true or false
        // and not the keys.
        QCOMPARE(login.getUserSharedSecret().equals(loginDataKey("secret-1")), secretKept);
        QCOMPARE(login.getFullName(), secretKept ? QStringLiteral("Before Name") : QStringLiteral("After Name"));
        QCOMPARE(login.transactionNesting(), nesting);
        QCOMPARE(login.isTransactionRunning(), nesting > 0);
        // The row that ends at depth 1 is closed here, so that the login data is not destroyed
        // inside an open group. A failing commit leaves the slot through QVERIFY, so the loop
        // cannot spin.
        while (login.isTransactionRunning())
            QVERIFY(login.commitTransaction());
    }

    void guardRollsBackWhenLeftWithoutCommit()
    {
        CLoginDataUnderTest login;
        login.setRegUserName(QStringLiteral("kept"));
        {
            // The guard rolls back in its destructor when no commit was made. The inner block ends
            // its life before the checks, which would otherwise still see the open group.
            CTransactionGuard guard(&login);
            QVERIFY(guard.begin());
            login.setRegUserName(QStringLiteral("dropped"));
        }
        QCOMPARE(login.getRegUserName(), QStringLiteral("kept"));
        QVERIFY(!login.isTransactionRunning());
    }

    void passwordWrong_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shadowKey");

        // A null QString and an empty one compare as equal in Qt, yet setPasswordWrong tells them
        // apart: null means that no text was given, so the stored key is left alone.
        QTest::newRow("null text keeps the shadow key") << QString() << "shadow";
        QTest::newRow("empty text clears it") << QString(QLatin1String("")) << "";
        QTest::newRow("a text replaces it") << "new" << "new";
    }

    void passwordWrong()
    {
        QFETCH(QString, text);
        QFETCH(QString, shadowKey);

        CLoginData login;
        // The key is set beforehand so that the null row can show it was kept and the other rows
        // that it was replaced.
        login.setShadowKey(QStringLiteral("shadow"));
        login.setPasswordWrong(true, text);
        QVERIFY(login.isPasswordWrong());
        QCOMPARE(login.getShadowKey(), shadowKey);
    }

    void regEmailDropsPendingNewEmail()
    {
        CLoginData login;
        login.setRegEmail(QStringLiteral("old@example.org"));
        QVERIFY(login.setNewUserEmail(QStringLiteral("new@example.org")));
        // The call returns true only when it changes the pending address. Repeating the same
        // address changes nothing and gives false.
        QVERIFY(!login.setNewUserEmail(QStringLiteral("new@example.org")));
        QString confirmed;
        // While a change is pending, the return value is the new address and the pointer receives
        // the confirmed one.
        QCOMPARE(login.getRegEmail(&confirmed), QStringLiteral("new@example.org"));
        QCOMPARE(confirmed, QStringLiteral("old@example.org"));
        login.setRegEmail(QStringLiteral("other@example.org"));
        QCOMPARE(login.getRegEmail(), QStringLiteral("other@example.org"));
    }

    void keyIDChangeFlag_data()
    {
        QTest::addColumn<quint64>("stored");
        QTest::addColumn<quint64>("id");
        QTest::addColumn<bool>("changed");

        // The flag goes up only when a non-zero ID replaces a different non-zero one, as 5 does on
        // 4. A first ID, a cleared ID and a repeated ID are no change.
        QTest::newRow("5 on 0") << quint64(0) << quint64(5) << false;
        QTest::newRow("5 on 4") << quint64(4) << quint64(5) << true;
        QTest::newRow("0 on 4") << quint64(4) << quint64(0) << false;
        QTest::newRow("4 on 4") << quint64(4) << quint64(4) << false;
    }

    void keyIDChangeFlag()
    {
        QFETCH(quint64, stored);
        QFETCH(quint64, id);
        QFETCH(bool, changed);

        CLoginData login;
        bool flag = false;
        // A new login data holds ID 0, so this first call must leave the flag down whatever the
        // row stores. The second call alone then decides the outcome.
        login.setUserPublicKeyID(stored, flag);
        QVERIFY(!flag);
        login.setUserPublicKeyID(id, flag);
        QCOMPARE(flag, changed);
        QCOMPARE(login.getUserPublicKeyID(), id);

        // The global ID follows the same rule with non-empty texts.
        const QString storedText = stored ? QString::number(stored) : QString();
        // ID 0 is turned into a null text, the counterpart of "no ID", because the text "0" would
        // count as a real one.
        const QString idText = id ? QString::number(id) : QString();
        bool globalFlag = false;
        login.setUserKeyGlobalID(storedText, globalFlag);
        login.setUserKeyGlobalID(idText, globalFlag);
        QCOMPARE(globalFlag, changed);
        QCOMPARE(login.getUserKeyGlobalID(), idText);

        // Never cleared once set.
        bool kept = true;
        // Setting 0 is no change, so the flag comes back as it went in. A setter that assigned
        // false here would lose a change reported by an earlier call with the same flag.
        login.setUserPublicKeyID(0, kept);
        QVERIFY(kept);
    }

    void altUserSecret_data()
    {
        QTest::addColumn<QString>("storedAlt");
        QTest::addColumn<QString>("shared");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("schedules");

        // A new alternative secret is taken only when none is stored or when the stored one equals
        // the shared secret. In both cases one call is scheduled at the registration server.
        QTest::newRow("first alternative secret") << "" << "s" << "a2" << "a2" << 1;
        QTest::newRow("alternative equal to the shared secret") << "s" << "s" << "a2" << "a2" << 1;
        // a1 differs from the shared secret s, so the offered a2 is ignored and nothing is
        // scheduled.
        QTest::newRow("a distinct alternative secret is kept") << "a1" << "s" << "a2" << "a1" << 0;
        // Clearing is exempt from that rule: a1 goes although it is distinct, and no call is
        // scheduled.
        QTest::newRow("an empty key clears it") << "a1" << "s" << "" << "" << 0;
    }

    void altUserSecret()
    {
        QFETCH(QString, storedAlt);
        QFETCH(QString, shared);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QFETCH(int, schedules);

        // Writing the record directly avoids the setters, whose own rules and scheduled calls
        // would otherwise shape the starting state.
        CLoginSharedData block;
        block.m_AltUserSecret = CKeyAES::fromString(storedAlt);
        block.m_UserSharedSecret = CKeyAES::fromString(shared);
        CLoginData login;
        login.setRecordForTesting(block);
        // The counter belongs to the server singleton and keeps its value from row to row, so only
        // the difference across the call is meaningful.
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        login.setAltUserSecret(CKeyAES::fromString(key));
        QVERIFY(login.getAltUserSecret().equals(CKeyAES::fromString(expected)));
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting() - before, schedules);
    }

    void userSharedSecret_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("secretChanged");
        QTest::addColumn<int>("schedules");

        // Only replacing an existing secret by a different one marks it as changed and schedules a
        // call. Storing the first secret or the same one again does neither.
        QTest::newRow("first secret") << "" << "s1" << false << 0;
        QTest::newRow("replaced secret") << "s1" << "s2" << true << 1;
        QTest::newRow("same secret") << "s1" << "s1" << false << 0;
    }

    void userSharedSecret()
    {
        QFETCH(QString, stored);
        QFETCH(QString, key);
        QFETCH(bool, secretChanged);
        QFETCH(int, schedules);

        CLoginSharedData block;
        block.m_UserSharedSecret = CKeyAES::fromString(stored);
        CLoginData login;
        login.setRecordForTesting(block);
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        login.setUserSharedSecret(CKeyAES::fromString(key));
        QVERIFY(login.getUserSharedSecret().equals(CKeyAES::fromString(key)));
        QCOMPARE(login.isSecretChanged(), secretChanged);
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting() - before, schedules);
    }

    void setChanged_data()
    {
        // The part travels as a plain int, which Qt Test can store in a column without registering
        // the enum, and is cast back for the call.
        QTest::addColumn<int>("part");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("bitsBefore");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("fromServer");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("bitsAfter");
        QTest::addColumn<int>("uploads");

        // The 250 characters are cut to the limit of 200. Being a local change, it also sets the
        // part's bit and schedules one upload.
        QTest::newRow("full name of 250 characters")
            << int(CLoginData::CH_FullName) << "Old" << 0 << QString(250, QLatin1Char('n')) << false
            << QString(200, QLatin1Char('n')) << int(CLoginData::CH_FullName) << 1;
        // A value from the server works the other way round: the line feed becomes a space, the
        // bit that was set is cleared, and nothing is uploaded.
        QTest::newRow("initials with a line feed from the server")
            << int(CLoginData::CH_Initials) << "AB" << int(CLoginData::CH_Initials) << "A\nB" << true << "A B" << 0
            << 0;
        QTest::newRow("unchanged local value leaves the bit")
            << int(CLoginData::CH_Phone) << "123" << 0 << "123" << false << "123" << 0 << 0;
        // The carriage return is replaced by a space rather than removed, so the value keeps its
        // three characters.
        QTest::newRow("mobile with a carriage return")
            << int(CLoginData::CH_Mobile) << "" << 0 << "1\r2" << false << "1 2" << int(CLoginData::CH_Mobile) << 1;
    }

    void setChanged()
    {
        QFETCH(int, part);
        QFETCH(QString, stored);
        QFETCH(int, bitsBefore);
        QFETCH(QString, value);
        QFETCH(bool, fromServer);
        QFETCH(QString, expected);
        QFETCH(int, bitsAfter);
        QFETCH(int, uploads);

        CLoginSharedData block;
        // All four fields start with the same value, so one block serves every row, and only the
        // field named by part is read back.
        block.m_FullName = stored;
        block.m_Initials = stored;
        block.m_Phone = stored;
        block.m_Mobile = stored;
        block.m_DataChanged = bitsBefore;
        CLoginData login;
        login.setRecordForTesting(block);
        const int before = regServer()->scheduleSetUserInfoAsapCountForTesting();
        login.setChanged(CLoginData::Changed(part), value, fromServer);
        // The mobile number is the fallback of this chain, so a row for a further part needs a
        // branch of its own.
        const QString got = part == CLoginData::CH_FullName ? login.getFullName()
            : part == CLoginData::CH_Initials               ? login.getInitials()
            : part == CLoginData::CH_Phone                  ? login.getPhone()
                                                            : login.getMobile();
        QCOMPARE(got, expected);
        QCOMPARE(login.getDataChanged(), bitsAfter);
        QCOMPARE(regServer()->scheduleSetUserInfoAsapCountForTesting() - before, uploads);
    }

    void updatePublicUserDataKeepsLocalChange()
    {
        CLoginSharedData block;
        block.m_Phone = QStringLiteral("local phone");
        block.m_FullName = QStringLiteral("Old Name");
        // The set bit marks the phone as changed locally, which is what protects it from the
        // server's value below.
        block.m_DataChanged = CLoginData::CH_Phone;
        CLoginData login;
        login.setRecordForTesting(block);

        CPublicUserData server;
        server.setPhone(QStringLiteral("server phone"));
        server.setFullName(QStringLiteral("Server Name"));
        server.setMobile(QStringLiteral("")); // differs from the null stored value
        const int bits = login.updatePublicUserData(server, true);
        // The result names the parts that were taken over: the full name, bit 4. The phone is held
        // back by its local bit, and an empty mobile in place of a null one is not reported.
        QCOMPARE(bits, int(CLoginData::CH_FullName));
        QCOMPARE(login.getPhone(), QStringLiteral("local phone"));
        QCOMPARE(login.getFullName(), QStringLiteral("Server Name"));
        // The phone's bit, 16, survives, so the local change still counts as one to be sent.
        QCOMPARE(login.getDataChanged(), int(CLoginData::CH_Phone));
    }

    void serverLanguageCutAndWritten()
    {
        CLoginData login;
        // The text has 25 letters. The cut at 20 leaves a to t, and the setting must receive the
        // cut text, not the full one.
        const QString language = QStringLiteral("abcdefghijklmnopqrstuvwxy");
        login.setServerLanguage(language);
        QCOMPARE(login.getServerlanguge(), language.left(20));
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::LANGUAGE), language.left(20));
    }

    void pubDataSecretCut()
    {
        CLoginData login;
        // The input has 101 characters. The line feed in place 100 becomes a space and the cut at
        // 100 drops the q, so the result ends in a space that must not be trimmed.
        login.setPubDataSecret(QString(99, QLatin1Char('p')) + QStringLiteral("\nq"));
        QCOMPARE(login.getPubDataSecret(), QString(99, QLatin1Char('p')) + QLatin1Char(' '));
    }

    void registrationSessionIsStable()
    {
        CLoginData login;
        // The first call creates the session and later calls return the same one. Another login
        // data gets a different one.
        const QString session = login.getRegistrationSession();
        QVERIFY(!session.isEmpty());
        QCOMPARE(login.getRegistrationSession(), session);
        CLoginData other;
        QVERIFY(other.getRegistrationSession() != session);
    }

    void loadList()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        // Packs a login data and stores it as a row. The new ID comes back through the first
        // argument, and 0 stands for a failed insert, so callers test for non-zero.
        const auto addRow = [](const QString &user, bool external, int current) {
            CLoginData login;
            login.setRegUserName(user);
            login.setUseAuthService(external);
            unsigned int id = 0;
            return CDBAPI().insertRegistration(
                       id, user, QString(), CLoginData::CurrentFlags(current), login.packLoginData(), QByteArray(""), {})
                ? id
                : 0u;
        };
        const unsigned int external = addRow(QStringLiteral("ext"), true, 2);
        const unsigned int internal = addRow(QStringLiteral("int"), false, 1);
        // This row is stored with flag 4 and must be missing from the list, which therefore has
        // two entries for three rows.
        QVERIFY(addRow(QStringLiteral("wiped"), false, 4) != 0);
        QVERIFY(external != 0 && internal != 0);

        CLoginUserList list;
        list.loadList();
        QCOMPARE(list.entries().size(), 2);
        QCOMPARE(list.entries().at(0).getRegID(), external);
        QCOMPARE(list.entries().at(0).getRegUserName(), QStringLiteral("ext"));
        QCOMPARE(list.entries().at(1).getRegID(), internal);
        QCOMPARE(list.internalCount(), 1);
        QCOMPARE(list.externalCount(), 1);
        QVERIFY(list.enableUserPicker());
        // A second load starts over.
        list.loadList();
        // If the load appended to the old entries, there would be four now.
        QCOMPARE(list.entries().size(), 2);
    }

    // A task thread's open transaction belongs to it: another thread's
    // rollback is refused and its setter waits; the task thread's rollback
    // discards only its own change.
    void transactionBelongsToItsThread()
    {
        CLoginDataUnderTest login;
        login.setRegUserName(QStringLiteral("start"));
        // One semaphore tells the test that the group is open, the other keeps the task thread
        // inside it until the test has looked.
        QSemaphore begun;
        QSemaphore finish;
        QThread *task = QThread::create([&] {
            login.beginTransaction();
            login.setFullName(QStringLiteral("task change"), false);
            begun.release();
            finish.acquire();
            login.rollbackTransaction();
        });
        task->start();
        // The time limit turns a thread that never gets here into a failure instead of a hang.
        QVERIFY(begun.tryAcquire(1, 60000));

        QVERIFY(!login.rollbackTransaction());
        // A getter shows the task's change before it is committed.
        QCOMPARE(login.getFullName(), QStringLiteral("task change"));
        // The getter took no lock; the setter waits for the task's group.
        std::atomic<bool> setterDone {false};
        // The setter needs a thread of its own. Called from the test thread, it would wait for a
        // group that ends only after finish.release(), which that same thread has yet to call.
        QThread *main = QThread::create([&] {
            login.setRegUserName(QStringLiteral("main change"));
            setterDone.store(true);
        });
        main->start();
        finish.release();
        QVERIFY(task->wait(60000));
        QVERIFY(main->wait(60000));
        delete task;
        delete main;
        QVERIFY(setterDone.load());
        // The rollback runs before the waiting setter gets its turn, so it cannot take this change
        // with it. The full name returns to null, as it was never set outside the group.
        QCOMPARE(login.getRegUserName(), QStringLiteral("main change"));
        QVERIFY(login.getFullName().isNull());
        QVERIFY(!login.isTransactionRunning());
    }

    // Getters against transactions on four threads: every snapshot is one
    // consistent block (both fields written together).
    void gettersAgainstTransactions()
    {
        CLoginDataUnderTest login;
        login.setRegEmail(QStringLiteral("0@x"));
        login.setRegUserName(QStringLiteral("0"));
        std::atomic<bool> stop {false};
        // The readers only count mismatches. The check itself is made in the test's own thread
        // after they have ended.
        std::atomic<int> torn {0};
        QList<QThread *> threads;
        // The first writer uses the names 1 to 300 and the second 1001 to 1300, so a value shows
        // which thread and round wrote it.
        for (int t = 0; t < 2; ++t) {
            threads.append(QThread::create([&, t] {
                for (int i = 1; i <= 300; ++i) {
                    CTransactionGuard guard(&login);
                    guard.begin();
                    const QString name = QString::number(t * 1000 + i);
                    login.setRegUserName(name);
                    login.setRegEmail(name + QStringLiteral("@x"));
                    login.setNewUserEmail(name + QStringLiteral("@new"));
                    // Odd rounds are committed, even ones are rolled back when the guard goes out
                    // of scope. The last committed names are thus 299 and 1299.
                    if (i % 2)
                        guard.commit();
                }
            }));
        }
        for (int t = 0; t < 2; ++t) {
            threads.append(QThread::create([&] {
                while (!stop.load()) {
                    // Both e-mails come from one block: a pending one
                    // belongs to the confirmed one (or is not set yet).
                    QString confirmed;
                    const QString pending = login.getRegEmail(&confirmed);
                    // For the confirmed address 7@x, cutting two characters leaves 7, so the
                    // pending one must be 7@new. Equal addresses mean that nothing is pending.
                    if (pending != confirmed
                        && pending != confirmed.left(confirmed.size() - 2) + QStringLiteral("@new"))
                        torn.fetch_add(1);
                }
            }));
        }
        for (QThread *thread : threads)
            thread->start();
        // The writers are the first two in the list. They must end before stop is set, so that the
        // readers run for as long as anything is written.
        QVERIFY(threads.at(0)->wait(120000));
        QVERIFY(threads.at(1)->wait(120000));
        stop.store(true);
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(120000));
            delete thread;
        }
        QCOMPARE(torn.load(), 0);
        QVERIFY(!login.isTransactionRunning());
        // All three values must come from the group committed last: with the name 299 the
        // addresses are 299@new and 299@x.
        const QString name = login.getRegUserName();
        QString confirmed;
        QCOMPARE(login.getRegEmail(&confirmed), name + QStringLiteral("@new"));
        QCOMPARE(confirmed, name + QStringLiteral("@x"));
    }
};

// The class with Q_OBJECT stands in a source file, so moc's output has to be included after it.
KM_TEST_MAIN(TestLoginData)
#include "tst_logindata.moc"
