/*
 * Runs code paths that handle passwords, keys and hashes, and checks that none of them reaches the
 * log or the activity log, and that a boot leaves its data readable by the owner only. The log
 * tests share one pattern: build data around known values, start a CLogCapture, trigger the lines,
 * then check that the expected redaction marks are there and that secretsLeak finds nothing. The
 * marks matter as much as the search, because a line that was never logged would leak nothing
 * either. Tests that need a database call makeFixture first, and cleanup drops it again. The boot
 * test reads real log files instead of a capture.
 */
#include <sys/stat.h>

#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "app/StartUp.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "snapshots/SnapshotData.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/EventTestUtil.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "kernel/Context.h"
#include "sync/FSDBOperations.h"

namespace {

// The forms a secret could leak in: as is, in hex (either case) and in Base64.
QStringList secretsForms(const QByteArray &raw)
{
    // Bytes that are not valid UTF-8 become replacement characters in the first form, which is
    // also what a log line made through fromUtf8 would show. The hex forms find the binary key and
    // hash when they are printed as digits in one case throughout.
    return {QString::fromUtf8(raw), QString::fromLatin1(raw.toHex()),
        QString::fromLatin1(raw.toHex().toUpper()), QString::fromLatin1(raw.toBase64())};
}

// The first text that holds one of the secrets in any form; empty when none.
QString secretsLeak(const QStringList &texts, const QList<QByteArray> &secrets)
{
    // The whole offending text is returned, so that QVERIFY2 can print the line that leaked. Each
    // secret must be non-empty: an empty one is contained in every text and would report the first
    // line as a leak.
    for (const QString &text : texts) {
        for (const QByteArray &secret : secrets) {
            for (const QString &form : secretsForms(secret)) {
                if (text.contains(form))
                    return text;
            }
        }
    }
    // An empty result is the verdict "nothing found", which callers test with isEmpty().
    return QString();
}

// Every detail text of the activity log.
QStringList secretsActivityDetails()
{
    QStringList details;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Detail FROM tbl_logdetail"));
    if (!query.execute())
        return {QStringLiteral("<activity log not readable>")};
    while (query.next())
        details << query.valueAsString(0, nullptr, true);
    return details;
}

// The permission bits of a file or folder, or -1 when stat fails. No real mode equals -1, so a
// missing file fails the comparison in the caller instead of passing unnoticed.
int secretsMode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // st_mode also carries the file type. The mask drops it and keeps the permission, set-id and
    // sticky bits: a regular file with 0100600 gives 0600.
    return int(info.st_mode & 07777);
}

// Creates or overwrites a file and tells whether all bytes were accepted. The file is closed when
// the function returns, so callers can change its mode or let other code open it right away.
bool secretsWriteFile(const QString &path, const QByteArray &content)
{
    // QFile::open does not create missing folders, so the parent path has to exist first. The boot
    // test relies on this to get its log folder together with the old log.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// Secrets of the events below: distinct byte patterns, none a part of another.
const QByteArray kSecretsPublicSecret = QByteArrayLiteral("PubSecret-7f3a9c1e");
// 17 characters. The redaction mark names the length, so changing a value here means changing the
// byte count in the expected texts too.
const QByteArray kSecretsPublishPassword = QByteArrayLiteral("Publish-Pa55-q8w2");
// 64 hex digits make 32 bytes, the count expected in the redaction mark of the publish key.
const QByteArray kSecretsPublishKey
    = QByteArray::fromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
// 40 hex digits make 20 bytes, the count expected for the inbox hash.
const QByteArray kSecretsInboxHash
    = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0deadbeef");

// Both the event test and the snapshot test search for the full list, so a value that turns up in
// the wrong record's line is found as well.
QList<QByteArray> secretsOfEvents()
{
    return {kSecretsPublicSecret, kSecretsPublishPassword, kSecretsPublishKey, kSecretsInboxHash};
}

} // namespace

// QtTest runs the private slots in the order of their declaration, and the boot test depends on
// being the last. The clock and the fixture live for one test, while the temporary root folder
// lives as long as the object and is shared by the rows of the boot test.
class TestSecrets : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture, so that it is also destroyed after it if cleanup did not run.
    // The fixture never outlives the clock it was made under.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QTemporaryDir m_Root;
    // Counts the boots, to give each row of the boot test a home folder of its own below m_Root.
    int m_Case = 0;

    // Real Spaces on a real database, made per test that needs them.
    bool makeFixture()
    {
        // The returned instance is not used; the call is made for its effect, before the clock and
        // the fixture exist.
        CSwitchBoard::instance();
        // Both pointers are empty here, since cleanup ran after the test before. The clock comes
        // first because the fixture is built while it is in place.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        return m_Fixture->isValid();
    }

    // A join, a published version with password and key, and an inbox with
    // a password hash, each ready to be stored.
    static QList<CEvent> eventsWithSecrets()
    {
        // storable() supplies an event that the database accepts, so each event below only needs
        // its secret added. The test later breaks one on purpose by taking the user name away.
        CEvent join = EventTestUtil::storable(CEventType::ET_JoinSpace);
        join.m_JoinSpaceEvent.setUserPublicSecret(QString::fromUtf8(kSecretsPublicSecret));
        CEvent publish = EventTestUtil::storable(CEventType::ET_SetPublishData);
        publish.m_SetPublishDataEvent.setPublishPassword(kSecretsPublishPassword);
        publish.m_SetPublishDataEvent.setPublishEncryptionKey(kSecretsPublishKey);
        CEvent inbox = EventTestUtil::storable(CEventType::ET_SetInboxData);
        inbox.m_SetInboxDataEvent.setPasswordHash(kSecretsInboxHash);
        return {join, publish, inbox};
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
        QVERIFY(m_Root.isValid());
        // The most detailed level, as the default "debug" setting logs.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    // QtTest calls this after every test and every data row, including those that failed halfway.
    // The fixture goes before the clock, the reverse of the order in makeFixture.
    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // Every text form of an event that can reach a log: the queue's "event
    // out" line, the failed store's line and a failed file operation.
    void eventLinesHideSecrets()
    {
        QVERIFY(makeFixture());
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        // Started after the Space was added, so the exact line counts below cover only what the
        // loop causes.
        CLogCapture capture;
        for (CEvent event : eventsWithSecrets()) {
            // Makes sure the setters really stored something. Without it, an event that carries no
            // secret would pass the leak search for the wrong reason.
            QVERIFY(event.contains(CEventAttributeBase::AK_UserPublicSecret)
                || event.contains(CEventAttributeBase::AK_VersionPublishEncryptionKey)
                || event.contains(CEventAttributeBase::AK_InboxPasswordHash));
            QVERIFY(m_Fixture->manager()->insertEventOut(space.data(), event));

            // Second way into the log: leaving a file operation with an error writes a status line
            // that includes the operation's event.
            CFSDBOperations operation(space.data(), nullptr);
            operation.m_Event = event;
            QVERIFY(!operation.exitProcessing(CFSDBOperations::Error, CContext()));

            // Without a user name the event cannot be stored: the failure
            // line prints it.
            CEvent unnamed = event;
            // Changes the copy only; the event of this round has already been stored under its
            // user name.
            unnamed.setUserName(QString());
            QVERIFY(!m_Fixture->manager()->insertEventOut(space.data(), unnamed));
        }
        const QStringList texts = capture.texts();
        // Three events give one line each. The loop calls insertEventOut six times, but the three
        // calls without a user name are refused and add no "event out:" line, so the count is 3
        // and not 6.
        QCOMPARE(texts.filter(QStringLiteral("event out:")).size(), 3);
        QCOMPARE(texts.filter(QStringLiteral("Failed to store an event?")).size(), 3);
        QCOMPARE(texts.filter(QStringLiteral("Status changed from Success to Error")).size(), 3);
        // Each event is printed in three places: when queued, when its operation fails and when
        // its copy is refused. Its mark must therefore appear at least three times, and further
        // lines that show it are allowed.
        QVERIFY(
            texts.filter(QStringLiteral("[AK_UserPublicSecret]=<redacted 18 bytes>")).size() >= 3);
        QVERIFY(
            texts.filter(QStringLiteral("[AK_VersionPublishPassword]=<redacted 17 bytes>")).size()
            >= 3);
        QVERIFY(texts.filter(QStringLiteral("[AK_VersionPublishEncryptionKey]=<redacted 32 bytes>"))
                    .size()
            >= 3);
        QVERIFY(
            texts.filter(QStringLiteral("[AK_InboxPasswordHash]=<redacted 20 bytes>")).size() >= 3);
        // The marks above prove that the secrets were replaced where expected; this search covers
        // every other captured line as well.
        const QString leak = secretsLeak(texts, secretsOfEvents());
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
        QVERIFY(secretsLeak(secretsActivityDetails(), secretsOfEvents()).isEmpty());
    }

    // Streams snapshot records straight into the log, without a database. The user name is there
    // as a counterpart: it must stay readable, so redacting the whole record would fail the test
    // too.
    void snapshotRecordHidesSecrets()
    {
        CSnapshotData address(CSnapshotDataType::SDT_AddressData);
        address.setValue(CSnapshotDataAttributeBase::SDAK_UserRegName, QStringLiteral("ann"));
        address.setValue(CSnapshotDataAttributeBase::SDAK_UserPublicSecret,
            QString::fromUtf8(kSecretsPublicSecret));
        CSnapshotData inbox(CSnapshotDataType::SDT_InboxData);
        inbox.setValue(CSnapshotDataAttributeBase::SDAK_InboxPasswordHash, kSecretsInboxHash);
        CSnapshotData published(CSnapshotDataType::SDT_PublishedVersionData);
        published.setValue(
            CSnapshotDataAttributeBase::SDAK_VersionPublishEncryptionKey, kSecretsPublishKey);
        CLogCapture capture;
        // One trace per record, in this order, which is why the checks can address the lines by
        // index: 0 is the address, 1 the inbox, 2 the published version.
        for (const CSnapshotData *record : {&address, &inbox, &published})
            KM_TRACE << "Record:" << *record;
        const QStringList texts = capture.texts();
        // An extra line would shift the indexes used below, so the count is checked first.
        QCOMPARE(texts.size(), 3);
        QVERIFY(texts.at(0).contains(QStringLiteral("[SDAK_UserRegName]=\"ann\"")));
        QVERIFY(
            texts.at(0).contains(QStringLiteral("[SDAK_UserPublicSecret]=<redacted 18 bytes>")));
        QVERIFY(
            texts.at(1).contains(QStringLiteral("[SDAK_InboxPasswordHash]=<redacted 20 bytes>")));
        QVERIFY(texts.at(2).contains(
            QStringLiteral("[SDAK_VersionPublishEncryptionKey]=<redacted 32 bytes>")));
        const QString leak = secretsLeak(texts, secretsOfEvents());
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }

    // A write that fails, or changes another number of rows than it must,
    // logs its statement and the number of values, never a key it binds.
    void failingWritesHideWrappedKeys()
    {
        QVERIFY(makeFixture());
        const QByteArray wrappedKey = QByteArray::fromHex(
            "5ca1ab1e00112233445566778899aabbccddeeff0123456789abcdef00ff00ff");
        const QByteArray hashText = QByteArrayLiteral("inbox-hash-as-text-91x");
        CLogCapture capture;

        // No row has this ID, so the statement itself succeeds and changes 0 rows. The failure
        // comes only from checkRows, which demands exactly one.
        CDBQuery update = CDBQuery::mkPreparedForUpdate(
            QStringLiteral("UPDATE tbl_space SET SpaceKey = ? WHERE ID = ?"));
        update.bindValue(0, wrappedKey);
        update.bindValue(1, 999999);
        QVERIFY(update.execute());
        QVERIFY(!update.checkRows(CDBQuery::One));

        // tbl_inbox's NOT NULL columns refuse the row: the refusal fails,
        // and its one line names the statement without its values.
        const QString insertText = QStringLiteral(
            "INSERT INTO tbl_inbox (ID, PasswordHash, Description) VALUES (?, ?, ?)");
        // The row leaves out columns that must not be null, so the database reports a constraint
        // violation. The flag passed to execute tells this case from other errors.
        CDBQuery insert = CDBQuery::mkPreparedForUpdate(insertText);
        insert.bindValue(0, 4711);
        insert.bindValue(1, QString::fromLatin1(hashText));
        insert.bindValue(2, QStringLiteral("shown description"));
        bool constraint = false;
        QVERIFY(!insert.execute(nullptr, &constraint));
        QVERIFY(constraint);

        // Text for the integer key: SQLite refuses the statement itself.
        CDBQuery mismatch = CDBQuery::mkPreparedForUpdate(insertText);
        // Same statement text as before, so both failures are found by one filter further down.
        // This one takes the other path, whose line does list the values.
        mismatch.bindValue(0, QStringLiteral("not-a-number"));
        mismatch.bindValue(1, QString::fromLatin1(hashText));
        mismatch.bindValue(2, QStringLiteral("shown description"));
        QVERIFY(!mismatch.execute());

        // Taken once, after all three failures. Lines keep the order in which they were logged.
        const QStringList texts = capture.texts();
        const QStringList rowLines
            = texts.filter(QStringLiteral("UPDATE tbl_space SET SpaceKey = ? WHERE ID = ?"));
        QCOMPARE(rowLines.size(), 1);
        // Values are listed as "index : value", one per line. The 32 bytes of the wrapped key are
        // replaced, while the row's ID stays visible.
        QVERIFY2(rowLines.first().contains(QStringLiteral("0 : <redacted 32 bytes>\n1 : 999999")),
            qPrintable(rowLines.first()));
        const QStringList insertLines = texts.filter(insertText);
        // One line for the refused row and one for the mismatch, in the order of the calls. The
        // checks below depend on that order.
        QCOMPARE(insertLines.size(), 2);
        QVERIFY2(insertLines.at(0).startsWith(QStringLiteral("Database refused the statement.")),
            qPrintable(insertLines.at(0)));
        // Stands for all values of the refused statement: if even the harmless description is
        // missing, the line was written without its values.
        QVERIFY2(!insertLines.at(0).contains(QStringLiteral("shown description")),
            qPrintable(insertLines.at(0)));
        QVERIFY2(insertLines.at(1).startsWith(QStringLiteral("execute failed:")),
            qPrintable(insertLines.at(1)));
        // All three values are bound as strings, yet only the password hash is replaced, so the
        // type of a value does not decide what is hidden. Its 22 characters give the count in the
        // mark.
        QVERIFY2(insertLines.at(1).contains(QStringLiteral(
                     "0 : not-a-number\n1 : <redacted 22 bytes>\n2 : shown description")),
            qPrintable(insertLines.at(1)));
        const QString leak = secretsLeak(texts, {wrappedKey, hashText});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }

    // The activity log is stored in clear: the deleted server's URL keeps
    // scheme, host, port and path.
    void deletedServerHidesCredentials()
    {
        QVERIFY(makeFixture());
        const QByteArray user = QByteArrayLiteral("carol-login-42");
        const QByteArray password = QByteArrayLiteral("Srv-Pa55w0rd-zq");
        const QByteArray accessKey = QByteArrayLiteral("AccessKey-77c1d0");
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Keyed");
        // The three values go into one arg() call, which fills the places in a single pass.
        // Chained calls would also replace a place mark that happened to be inside an earlier
        // value.
        options.url = QStringLiteral("kmp://%1:%2@127.0.0.1:8443/depot/?key=%3")
                          .arg(QString::fromLatin1(user), QString::fromLatin1(password),
                              QString::fromLatin1(accessKey));
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        QVERIFY(server);
        // The ID is kept and the pointer released, so the test itself no longer holds the server
        // when it is deleted.
        const quint32 serverID = server->getServerID();
        server.reset();

        CLogCapture capture;
        QVERIFY(m_Fixture->manager()->deleteServer(serverID, 0));
        const QStringList details = secretsActivityDetails();
        // QStringList::contains compares whole entries, so the detail must be exactly this URL,
        // with no login, password or query left. It also proves that the activity log could be
        // read.
        QVERIFY(details.contains(QStringLiteral("kmp://127.0.0.1:8443/depot/")));
        // The login name counts as a credential here, next to the password and the key in the
        // query.
        const QString leak = secretsLeak(capture.texts() + details, {user, password, accessKey});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }

    // The shared settings read logs the Space's URL without its access key.
    void settingsReadHidesAccessKey()
    {
        QVERIFY(makeFixture());
        // The remote Space ID as user, the access key as password.
        const QByteArray accessKey = QByteArrayLiteral("SpaceAccess-3e9b");
        const QByteArray queryKey = QByteArrayLiteral("QueryKey-8a6c");
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Keyed");
        options.url = QStringLiteral("km2://4711:%1@127.0.0.1:8080/space?key=%2")
                          .arg(QString::fromLatin1(accessKey), QString::fromLatin1(queryKey));
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        // The host entry is fetched, given a server version and put back under the same encoded
        // server string, so that the Space finds it there when it checks its settings.
        CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
        host.setServerVersion(QStringLiteral("3.7.5"));
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
        // A reference into the Space's private data: the two assignments below change the Space
        // itself.
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_KMPv3Compatible = true;
        data.m_ServerStatistics.setSetTime(1);

        // Has to exist before checkAndUpdateSettings, because it stands in for the host and
        // records the calls made to it.
        CFakeHostCalls fake;
        CLogCapture capture;
        QVERIFY(space->checkAndUpdateSettings());
        // Exactly one host call, so the settings were really requested and the log line below
        // belongs to this read.
        QCOMPARE(fake.callNames(), QStringList {"getMeta"});
        const QStringList lines
            = capture.texts().filter(QStringLiteral("Reading the shared settings."));
        QCOMPARE(lines.size(), 1);
        // The host follows the scheme directly, so the whole user part is gone, not just the key
        // in the password place. The search below covers the key in the query.
        QVERIFY2(lines.first().contains(QStringLiteral("URL: km2://127.0.0.1:8080/space")),
            qPrintable(lines.first()));
        const QString leak = secretsLeak(capture.texts(), {accessKey, queryKey});
        QVERIFY2(leak.isEmpty(), qPrintable(leak));
    }

    // After a boot the data folder is its owner's only, and so are the
    // database with its -wal file and the log; wider rights found at start
    // are narrowed with one warning. Last: a boot loads settings of its own.
    void bootKeepsDataPrivate_data()
    {
        // The column names what is prepared before the boot; an empty value means that the home
        // folder does not exist yet.
        QTest::addColumn<QString>("before");
        QTest::newRow("fresh home") << "";
        QTest::newRow("data folder 0755") << "folder";
        QTest::newRow("log folder and file readable by others") << "log";
    }

    // Each row prepares a home folder, boots the application in it, compares the modes while it is
    // running, then stops it and reads the log files for the warning.
    void bootKeepsDataPrivate()
    {
        QFETCH(QString, before);
        const QString program = m_Root.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(program));
        CSettings::setProgramDirectoryForTesting(CPath(program));
        // The boot gets a distributor file signed with the development key, so without that key
        // the test is skipped rather than failed.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        const QByteArray distributor
            = signDistributorWithDevKey("code=acme\nreg-server-name=Acme\n", m_Root.path());
        QVERIFY(!distributor.isEmpty());
        QVERIFY(secretsWriteFile(program + QStringLiteral("/DISTRIBUTOR"), distributor));
        // Moves the user's home below the temporary root, so that whatever the boot looks up
        // through HOME stays out of the real one.
        qputenv("HOME", QFile::encodeName(m_Root.filePath(QStringLiteral("user"))));

        // The counter rises with each row that gets this far: "case1/home" for the first, then
        // "case2/home". No row finds what another one left behind.
        const QString home = m_Root.filePath(QStringLiteral("case%1/home").arg(++m_Case));
        const QString staleLog = home + QStringLiteral("/logs/old.log");
        if (before == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(home));
            // Set explicitly, since the mode that mkpath gives depends on the umask of whoever
            // runs the test.
            QVERIFY(::chmod(QFile::encodeName(home).constData(), 0755) == 0);
        } else if (before == QLatin1String("log")) {
            // Writing the old log also creates the home and log folders, which the next step then
            // opens up.
            QVERIFY(secretsWriteFile(staleLog, "earlier run\n"));
            QVERIFY(
                ::chmod(QFile::encodeName(home + QStringLiteral("/logs")).constData(), 0755) == 0);
            QVERIFY(::chmod(QFile::encodeName(staleLog).constData(), 0644) == 0);
        }
        CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});

        // The boot's logger takes the messages over: read its files.
        QString logText;
        {
            // The controller lives in this block, so the application is still up during the mode
            // checks and gone before the log text is judged.
            CStartUp controller;
            QVERIFY(controller.bootApplication());
            QCOMPARE(secretsMode(home), 0700);
            QCOMPARE(secretsMode(home + QStringLiteral("/kavrimond.sqlite")), 0600);
            // SQLite normally removes the -wal file when the last connection closes, so its mode
            // has to be read before the database is shut down.
            QCOMPARE(secretsMode(home + QStringLiteral("/kavrimond.sqlite-wal")), 0600);
            QCOMPARE(secretsMode(home + QStringLiteral("/logs")), 0700);
            // Counted because a loop over an empty folder would check nothing and still pass.
            int logs = 0;
            QDirIterator it(home + QStringLiteral("/logs"), {QStringLiteral("*.log")}, QDir::Files);
            while (it.hasNext()) {
                const QString log = it.next();
                QCOMPARE(secretsMode(log), 0600);
                ++logs;
            }
            QVERIFY(logs >= 1);
            // Logging and the database are stopped before the files are read, so that the text
            // collected below is complete.
            CKernel::sLogger()->stopLogging();
            CDataBase::instance()->shutDown(true);
            // The first iterator is used up, so the folder is listed anew. The order of the files
            // does not matter: the text is only searched and counted.
            QDirIterator files(
                home + QStringLiteral("/logs"), {QStringLiteral("*.log")}, QDir::Files);
            while (files.hasNext()) {
                QFile file(files.next());
                if (file.open(QIODevice::ReadOnly))
                    logText += QString::fromUtf8(file.readAll());
            }
            // The next boot would move this folder into its own.
            QDir(home + QStringLiteral("/logs")).removeRecursively();
        }
        CSettings::setProgramDirectoryForTesting(CPath());

        // Shows that the boot's log was really collected. Otherwise the fresh home row, which
        // expects the warning to be absent, would pass on an empty text.
        QVERIFY2(logText.contains(QStringLiteral("Version:")), qPrintable(logText));
        const QString phrase = QStringLiteral(
            "Narrowed the access rights of private folders and files to their owner.");
        if (before.isEmpty()) {
            QVERIFY2(!logText.contains(phrase), qPrintable(logText));
        } else {
            // One warning for everything: in the "log" row both the folder and the file in it were
            // too open, and still the phrase may appear only once.
            QCOMPARE(logText.count(phrase), 1);
            // The folder as it was found; the log folder (an existing log
            // file may already have been narrowed when the logger took it).
            const QString narrowed = before == QLatin1String("folder")
                ? QDir(home).absolutePath() + QStringLiteral(" (755)")
                : QDir(home).absolutePath() + QStringLiteral("/logs (755)");
            // The number in brackets is the octal mode found before narrowing, so a folder set to
            // 0755 is listed as "(755)".
            QVERIFY2(logText.contains(narrowed), qPrintable(logText));
        }
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc file has to be
// included at its end.
KM_TEST_MAIN(TestSecrets)
#include "tst_secrets.moc"
