/*
 * Tests how CGenerateEvent turns requests about publications, comments and folder inboxes into
 * events, and when it refuses them. For each test init() builds a new database, a Space and a
 * clock the test controls; the test calls a generator, hands its group to the Space's queue with
 * queueEvents(), takes the events out again and compares their fields. Refusals show as an empty
 * or false result, a generator without events and an assert condition caught by CLogCapture.
 * Settings, locks and application state are shared by the whole process, so cleanup() puts them
 * back before the next test.
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "db/Publish.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/SpacePathKey.h"
#include "misc/SpacePathLockManager.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"
#include "sync/SynchronizerTask.h"

#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// A lock owner that is none of the generators' groups. cleanup() releases its locks, so a test
// that stops halfway leaves no place locked.
const QByteArray kGeneratePublishOther = "GENERATEPUBLISHOTHER";

// Whether the owner holds any place of any Space.
bool generatePublishOwnsAny(const QByteArray &owner)
{
    // Owners are event groups here: a generator locks under its group's global ID, so that ID is
    // what callers pass in.
    const CSpacePathLockManager::LockTable table
        = CSpacePathLockManager::instance()->getSpacePathLocks();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        // The second part of an entry holds its owners, so one match at any path settles the
        // answer.
        if (it.value().second.contains(owner))
            return true;
    }
    return false;
}

// Whether another owner could lock the place now.
bool generatePublishLockFree(const CSpacePathKey &key)
{
    CSpacePathLockManager *locks = CSpacePathLockManager::instance();
    // Asks for an exclusive lock under an owner name used nowhere else, so a lock that a
    // generator's group still holds on the place makes the request fail.
    const bool granted = locks->acquireSpacePathAndSubPathLocks(
        key, CSpacePathLockManager::ExclusivePathLock, "GENERATEPUBLISHPROBE");
    // Released after a refusal too, so the probe leaves nothing behind that could block the tested
    // code or the next probe.
    locks->releaseSpacePathLocks("GENERATEPUBLISHPROBE");
    return granted;
}

// Gives the 16 raw bytes of the digest, not its hex text; this is the form kept in PasswordHash
// and presented to importToInbox().
QByteArray generatePublishMd5(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
}

// A publication secret as the registered user's crypter gives it back.
QByteArray generatePublishDecrypt(const QByteArray &encrypted)
{
    CUserDataCrypter crypter(CKernel::sRegServer()->getRegUserName());
    QByteArray plain;
    // A failure gives a marker text instead of an empty array, so it cannot pass for an expected
    // empty secret and it shows up readably in the failed comparison.
    if (!crypter.decrypt([] { return true; }, encrypted, plain))
        return QByteArray("<not decryptable>");
    return plain;
}

// Puts the application back into "running" and the device back to normal
// when it leaves scope.
class CGeneratePublishRunningAgain
{
public:
    // Works from a destructor, so the state is normal again before importRefusals() drops its
    // trigger and makes its checks, whichever way the inner scope is left.
    ~CGeneratePublishRunningAgain()
    {
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sRegServer()->setDeviceWipedOut(false);
    }
};

// The Space's synchronizer task, run once on the test's thread as a task
// thread runs it.
class CGeneratePublishSynchronizerRun : public CSynchronizerTask
{
public:
    using CSynchronizerTask::CSynchronizerTask;

    // Goes through the stages of a task in their order and returns when the work is done, so the
    // caller can look at the results at once without waiting for a thread.
    void performHere()
    {
        prepareTask();
        // Held in a named local because a dropped result would be destroyed at the end of this
        // statement; this way the reference lasts until after exitPerform().
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }
};

} // namespace

// QtTest calls init() and cleanup() around each test function and again for each data row, so rows
// share no Space, inbox or upload. The members below hold that per-row state; the helpers after
// them fill the database directly, and the slots then call the generator.
class TestGeneratePublish : public QObject
{
    Q_OBJECT

private:
    // Owns the test database and makes the Spaces and members in it; the other helpers write their
    // rows through it.
    std::unique_ptr<CSpaceFixture> m_F;
    // Tests compare event times with now() for equality, so time must stand still between the call
    // and the check. uploadLimitAcrossIntervals() moves it on with advance().
    std::unique_ptr<CFakeClock> m_Clock;
    // Gives queued answers to server requests by call name and keeps a journal of the calls, so
    // tests can check what was asked and also that nothing was asked.
    std::unique_ptr<CFakeHostCalls> m_Host;
    // Local source files for imports lie here, outside the Space's own folder tree.
    std::unique_ptr<QTemporaryDir> m_Uploads;
    // The working-cache budget of the test's own Spaces, made before any
    // log capture (its start-up reports the missing start-up controller).
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    // The Space used by default, with full rights for the local user, who also owns it. Rights
    // tests make a further Space with addSpace() instead.
    QSharedPointer<CSpace> m_Docs;
    // The value each changed setting had before the test first touched it.
    QMap<CSetting::ID, QString> m_SavedSettings;
    // Counts Spaces and uploads together, so neither a Space name nor an upload file name repeats
    // within a test.
    int m_Serial = 0;

    quint32 docs() const { return m_Docs->getSpaceID(); }

    void setSetting(CSetting::ID id, const QString &value)
    {
        CSettings *settings = CKernel::sSettings();
        // Saves a value on the first change only. init() sets ENABLE_PUBLISH to "true" and a test
        // may then set it to "false"; saving again at that point would make cleanup() restore
        // "true" instead of the value from before the test.
        if (!m_SavedSettings.contains(id))
            m_SavedSettings.insert(id, settings->getSettingAsString(id));
        // QVERIFY returns from this helper alone: the test is marked as failed, but its function
        // runs on.
        QVERIFY(settings->setSetting(id, value));
    }

    // The local user as the agent's inbox user, or another user as it; the
    // login data and the address book both read the setting.
    void setInboxUser(bool on)
    {
        setSetting(CSetting::INBOX_USER, on ? m_F->userName() : QStringLiteral("inbox-keeper"));
    }

    // A Space whose local user holds the rights (and owns it, or not), with
    // transfers on and a healthy server.
    QSharedPointer<CSpace> addSpace(quint32 rights = 0x7FF, bool owner = true)
    {
        CSpaceFixture::SpaceOptions options;
        // The raised serial also numbers the owner made below: Docs is Space1, and a following
        // Space without local ownership is Space2, owned by "boss2".
        options.name = QStringLiteral("Space%1").arg(++m_Serial);
        options.localRights = rights;
        QSharedPointer<CSpace> space = m_F->addSpace(options);
        if (!space)
            return space;
        // Ownership goes to a second member with full rights, so the local user has nothing but
        // the given rights mask. The rights tests depend on this, as they expect refusals for a
        // small mask.
        if (!owner) {
            CSpaceFixture::MemberOptions boss;
            boss.userName = QStringLiteral("boss%1").arg(m_Serial);
            boss.rights = 0x7FF;
            const quint32 bossID = m_F->addMember(space->getSpaceID(), boss).userID;
            // A failed step yields a null pointer rather than a Space with the wrong owner, so a
            // caller can stop with QVERIFY(space).
            if (!bossID || !space->setSpaceOwnerInDB(bossID, false))
                return QSharedPointer<CSpace>();
        }
        space->setTransferEnabled(true);
        CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>();
        return space;
    }

    // Takes every queued event of the Space, completing each.
    static QList<CEvent> takeEvents(const QSharedPointer<CSpace> &space)
    {
        // getNext() hands out an event of type ET_EndOfStream when nothing is left; that marker
        // ends the loop and is neither completed nor returned. Events are completed as done but
        // not applied to the database, so rows such as publications stay as they were.
        QList<CEvent> events;
        for (CEvent event = space->getGuiEventManager()->getNext();
             event.getEventType() != CEventType::ET_EndOfStream;
             event = space->getGuiEventManager()->getNext()) {
            events << event;
            space->getGuiEventManager()->complete(event, true);
        }
        return events;
    }

    // Hands the generator's group over and reads it back from the queue.
    static QList<CEvent> queued(CGenerateEvent &generator, const QSharedPointer<CSpace> &space)
    {
        // Events gather in the generator until this call. Afterwards its group is empty and the
        // same generator can be used again, which addComment() and setPublishMetaData() rely on.
        generator.queueEvents();
        return takeEvents(space);
    }

    // A file with versions in the Space; its versions by ID, oldest first.
    QList<quint32> addFile(
        const QSharedPointer<CSpace> &space, const QString &path, int versions = 1)
    {
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        CSpaceTreeBuilder::Options options;
        options.versions = versions;
        // The content contains the path, for example "content of /x.txt", so files at different
        // paths differ in content.
        tree.file(path, QByteArray("content of ") + path.toUtf8(), options);
        return tree.versionIDs(path);
    }

    // Returns the folder's record ID, which the folder form of createInbox() expects.
    quint32 addFolder(const QSharedPointer<CSpace> &space, const QString &path)
    {
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        return tree.folder(path);
    }

    // Goes from the version to the file it belongs to, because lock places and
    // unpublishAllVersions() work by file while the tests mostly hold version IDs.
    static CDBFile fileOfVersion(quint32 versionID)
    {
        const CDBVersion version = CDBVersion::getEntryByID(versionID);
        return CDBFile::getEntryByID(version.getFileID());
    }

    // Writes the publication row directly, without an event. A deleteTime above 0 makes it a
    // withdrawn publication with deleter 1; the default 0.0 leaves it in force with deleter 0.
    quint32 addPublication(
        quint32 versionID, const QString &name, int flags = 0, double deleteTime = 0.0)
    {
        const CDBVersion version = CDBVersion::getEntryByID(versionID);
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
            {{"SpaceID", version.getSpaceID()}, {"FileID", version.getFileID()},
                {"VersionID", versionID}, {"PublisherID", 1}, {"PublishFlags", flags},
                {"PublishTime", 1000.0}, {"DeleteTime", deleteTime},
                {"DeleterID", deleteTime > 0 ? 1 : 0}, {"PublishName", name}});
    }

    // Built from the file's record, so the versions of one file share one lock place.
    CSpacePathKey fileKey(quint32 versionID) const
    {
        return CSpacePathKey(fileOfVersion(versionID));
    }

    // An upload of `size` bytes in the test's upload folder.
    CPath upload(int size = 100)
    {
        const QString path = m_Uploads->filePath(QStringLiteral("upload%1.bin").arg(++m_Serial));
        QFile file(path);
        // write() returns the number of bytes taken, so a short write counts as failure just like
        // a failed open, and both give an empty path.
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'u')) != size)
            return CPath();
        // Closed before the path is handed out, because QFile buffers writes and the size limits
        // need the full file size on disk.
        file.close();
        return CPath(path);
    }

    // The current day as a Julian day number, the form in which tbl_inbox keeps LastResetDate.
    qint64 today() const { return m_Clock->now().date().toJulianDay(); }

    // An inbox on "/inbox" of Docs, counting per day from today, with the
    // password "right".
    quint32 addInbox(const QVariantMap &columns = QVariantMap())
    {
        // The folder has to exist in the tree as well; an inbox row merely refers to it by its
        // path.
        addFolder(m_Docs, QStringLiteral("/inbox"));
        // By default the interval is the current day, so counters given by a test still hold and
        // no restart is due.
        QVariantMap all {{"MaxFileCountInterval", int(CDateTimeHelper::Day)},
            {"LastResetDate", today()},
            {"PasswordHash", generatePublishMd5(QStringLiteral("right"))}};
        // Given columns replace the defaults of the same name: {"LastResetDate", today() - 3}
        // turns the running interval into one that has ended.
        for (auto it = columns.cbegin(); it != columns.cend(); ++it)
            all.insert(it.key(), it.value());
        return m_F->db().addInbox(docs(), 1, QStringLiteral("/inbox/"), all);
    }

    // Reads the counters from the table itself, not through CDBInbox. A failed query or a missing
    // row gives an empty map, which differs from an expected map with counters. Those expected
    // maps use the same value types: unsigned for the count, 64 bits for size and date.
    static QVariantMap inboxRow(quint32 inboxID)
    {
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
            "SELECT UploadCount, UploadSize, LastResetDate FROM tbl_inbox WHERE ID = ?"));
        query.bindValue(0, inboxID);
        QVariantMap row;
        if (query.execute() && query.next()) {
            row.insert("UploadCount", query.valueAsUInt(QStringLiteral("UploadCount")));
            row.insert("UploadSize", query.valueAsLongLong(QStringLiteral("UploadSize")));
            row.insert("LastResetDate", query.valueAsLongLong(QStringLiteral("LastResetDate")));
        }
        return row;
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Serial = 0;
        // Comes before the fixture, so records made while the database and the Spaces are set up
        // already get their time from this clock.
        m_Clock.reset(new CFakeClock);
        m_F.reset(new CSpaceFixture);
        QVERIFY(m_F->isValid());
        // Record IDs start over with every database.
        CGuiItemCache::instance()->squeeze(0);
        m_Host.reset(new CFakeHostCalls);
        m_Uploads.reset(new QTemporaryDir);
        QVERIFY(m_Uploads->isValid());
        // Sync is switched on explicitly, as the state belongs to a process-wide instance and
        // would otherwise depend on what ran before.
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        // A known starting point for every setting the generator's answers depend on here:
        // publishing and inboxes possible, no default expiry, short links and encryption off. A
        // test then changes just what it examines.
        setSetting(CSetting::ENABLE_PUBLISH, QStringLiteral("true"));
        setSetting(CSetting::INBOX_URL, QStringLiteral("https://127.0.0.1/inbox"));
        setSetting(CSetting::DEFAULT_PUBLISH_EXPIRY_DAYS, QStringLiteral("0"));
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, QStringLiteral("false"));
        setSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES, QStringLiteral("false"));
        // Imports need the local user as inbox user; tests that import switch this on themselves.
        setInboxUser(false);
        m_Docs = addSpace();
        QVERIFY(m_Docs);
        // Expiry, password, key and short path are expected in events only with the version 3
        // protocol, so most publication tests would fail misleadingly without it.
        QVERIFY(m_Docs->isKMPv3Compatible());
        m_Cache.reset(new CScopedWorkingCache);
    }

    void cleanup()
    {
        // Goes first, while the Spaces it was made for still exist.
        m_Cache.reset();
        // Covers a test that ended with the application stopped; a stopped state would make the
        // next import fail with "Application not running".
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sRegServer()->setDeviceWipedOut(false);
        // Writes back the values from before the test. Clearing the map afterwards makes the next
        // init() save them afresh.
        for (auto it = m_SavedSettings.cbegin(); it != m_SavedSettings.cend(); ++it)
            CKernel::sSettings()->setSetting(it.key(), it.value());
        m_SavedSettings.clear();
        // The lock table outlives the database while record IDs start over, so a lock left on
        // "/inbox/up.txt" would block the same path in a later test.
        CSpacePathLockManager::instance()->releaseSpacePathLocks(kGeneratePublishOther);
        // The Space is let go before the fixture that made it, and the clock stays until the
        // fixture is gone.
        m_Docs.clear();
        m_Host.reset();
        m_F.reset();
        m_Clock.reset();
        m_Uploads.reset();
        CGuiItemCache::instance()->squeeze(0);
        // Delivers queued slot calls for all receivers now, so that none from this test arrives in
        // the middle of the next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }

    // ---- Publications -----------------------------------------------------

    // Before the version 3 protocol a publication has no expiry, password,
    // key or short path, whatever was given.
    void publishWithoutVersion3CarriesNoExtras()
    {
        // init() made sure that the Space speaks version 3, so the missing fields below are the
        // effect of this switch.
        m_Docs->setKMPv3SpaceIsCompatible(false);
        QVERIFY(!m_Docs->isKMPv3Compatible());
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/a/x.txt")).last();
        const QByteArray versionGlobalID = CDBVersion::getEntryByID(versionID).getGlobalID();
        CGenerateEvent generator;
        // Each optional argument is given, so a field missing from the event was left out because
        // of the protocol and not for lack of input.
        generator.publish(fileKey(versionID), versionGlobalID, QStringLiteral("x.txt"),
            m_Clock->now().addDays(3), QStringLiteral("secret-pw"), QByteArray(32, 'k'),
            QStringLiteral("short"));
        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        CEvent event = events.first();
        const CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_SetPublishData);
        QCOMPARE(view.getVersionGlobalID(), versionGlobalID);
        QCOMPARE(view.getPublishName(), QStringLiteral("x.txt"));
        QVERIFY(view.isPublished());
        QCOMPARE(view.getPublishTime(), m_Clock->now());
        // The publisher is named by the local device's global ID, not by a user.
        QCOMPARE(view.getPublisherID(), m_Docs->getLocalDeviceGlobalID().toLatin1());
        // The expiry field is present but null, which says "no expiry" outright; the password, key
        // and short path fields are missing altogether.
        QVERIFY(view.hasPublishExpiryTime());
        QVERIFY(view.getPublishExpiryTime().isNull());
        QVERIFY(view.hasPublishFlags());
        // A password was given, yet its flag is gone too: a flag without the password would
        // announce a protection the event does not carry.
        QCOMPARE(int(view.getPublishFlags()), int(CPublish::P_None));
        QVERIFY(!view.hasPublishPassword());
        QVERIFY(!view.hasPublishEncryptionKey());
        QVERIFY(!view.hasPublishShortUrlPath());
    }

    // The setting counts days from the time of publishing; 0 stands for a publication that does
    // not expire.
    void defaultExpiry_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("expires");
        QTest::newRow("seven days") << 7 << true;
        QTest::newRow("never") << 0 << false;
    }

    void defaultExpiry()
    {
        QFETCH(int, days);
        QFETCH(bool, expires);
        setSetting(CSetting::DEFAULT_PUBLISH_EXPIRY_DAYS, QString::number(days));
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/x.txt")).last();
        CGenerateEvent generator;
        // The four optionals are unset, so the expiry can come from nowhere but the setting: 7
        // gives now plus seven days, 0 gives a null time.
        generator.publish(fileKey(versionID), CDBVersion::getEntryByID(versionID).getGlobalID(),
            QStringLiteral("x.txt"), COptional<QDateTime>(), COptional<QString>(),
            COptional<QByteArray>(), COptional<QString>());
        QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        const CSetPublishDataEvent &view = events.first().m_SetPublishDataEvent;
        QVERIFY(view.hasPublishExpiryTime());
        // The check has the seven days written in, so a row with "expires" set must use 7 days.
        if (expires)
            QCOMPARE(view.getPublishExpiryTime(), m_Clock->now().addDays(7));
        else
            QVERIFY(view.getPublishExpiryTime().isNull());
        // A given expiry wins over the default.
        const QDateTime given = m_Clock->now().addSecs(3600);
        // One hour ahead equals neither default, so a match proves the given time was taken. In
        // the "never" row this also shows that a given expiry works where the default is none.
        CGenerateEvent again;
        again.publish(fileKey(versionID), CDBVersion::getEntryByID(versionID).getGlobalID(),
            QStringLiteral("x.txt"), given, COptional<QString>(), COptional<QByteArray>(),
            COptional<QString>());
        events = queued(again, m_Docs);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().m_SetPublishDataEvent.getPublishExpiryTime(), given);
    }

    // Each feature needs the caller's wish and the setting. The rows cover a wish without the
    // setting, the setting without the wish ("plain"), and both together, for encryption and short
    // links.
    void publishVersionLink_data()
    {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<bool>("encryptionEnabled");
        QTest::addColumn<bool>("shortLink");
        QTest::addColumn<bool>("shortLinksEnabled");

        QTest::newRow("plain") << false << true << false << true;
        QTest::newRow("encryption asked, setting off") << true << false << false << false;
        QTest::newRow("encrypted") << true << true << false << false;
        QTest::newRow("short link asked, setting off") << false << false << true << false;
        QTest::newRow("short link") << false << false << true << true;
        QTest::newRow("encrypted short link") << true << true << true << true;
    }

    void publishVersionLink()
    {
        QFETCH(bool, encrypt);
        QFETCH(bool, encryptionEnabled);
        QFETCH(bool, shortLink);
        QFETCH(bool, shortLinksEnabled);
        setSetting(CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES, encryptionEnabled ? "true" : "false");
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, shortLinksEnabled ? "true" : "false");
        // What the row should lead to, worked out here once: a request whose setting is off is not
        // refused but quietly gives the ordinary link.
        const bool keyed = encrypt && encryptionEnabled;
        const bool viaShort = shortLink && shortLinksEnabled;
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/a/report 1.txt")).last();
        const QByteArray versionGlobalID = CDBVersion::getEntryByID(versionID).getGlobalID();
        // Answers for both ways are queued in every row; which of them gets used depends on the
        // row. The short way takes two steps: pubUrl gives the path "s/Ab3" and getShortUrl the
        // whole address.
        m_Host->queueAnswer(QStringLiteral("pubUrl"), true, QStringLiteral("s/Ab3"));
        m_Host->queueAnswer(
            QStringLiteral("getShortUrl"), true, QUrl(QStringLiteral("https://pub.test/s/Ab3")));
        // The name holds a plain space, so the test can tell whether the returned link was
        // properly encoded.
        m_Host->queueAnswer(QStringLiteral("getPublishUrl"), true,
            QUrl(QStringLiteral("https://pub.test/p/%1/report 1.txt")
                     .arg(QString::fromLatin1(versionGlobalID))));
        // Starts before the generator is called, so the log checks at the end cover everything
        // publishVersion() writes.
        CLogCapture log;

        CGenerateEvent generator;
        // The password is given in every row, so its flag is expected whether or not the file is
        // encrypted. Expiry and name stay unset; the name then comes from the file, "report
        // 1.txt".
        const QString link = generator.publishVersion(versionID, encrypt, shortLink,
            COptional<QDateTime>(), QStringLiteral("secret-pw"), COptional<QString>());
        QVERIFY(!link.isEmpty());
        // StrictMode accepts no raw spaces or other unencoded characters, and encoding the parsed
        // address again must give the same text. Together they show that the link is usable as it
        // stands.
        const QUrl url = QUrl::fromEncoded(link.toLatin1(), QUrl::StrictMode);
        QVERIFY(url.isValid());
        QCOMPARE(link, QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded)));
        if (viaShort) {
            QCOMPARE(url.path(), QStringLiteral("/s/Ab3"));
            QCOMPARE(m_Host->calls(QStringLiteral("pubUrl")).size(), 1);
            // The arguments are checked by position: 0 is the Space, 2 the version's global ID, 3
            // the publication name and 5 the password. A change to the order of pubUrl's arguments
            // needs a change here.
            const QVariantList args = m_Host->calls(QStringLiteral("pubUrl")).first().args;
            QCOMPARE(args.at(0).toUInt(), docs());
            QCOMPARE(args.at(2).toByteArray(), versionGlobalID);
            QCOMPARE(args.at(3).toString(), QStringLiteral("report 1.txt"));
            QCOMPARE(args.at(5).toString(), QStringLiteral("secret-pw"));
            // A short link replaces the long one; asking for both would be a needless request.
            QVERIFY(m_Host->calls(QStringLiteral("getPublishUrl")).isEmpty());
        } else {
            // The space in the name must have become %20.
            QVERIFY(link.contains(QLatin1String("report%201.txt")));
            QVERIFY(m_Host->calls(QStringLiteral("pubUrl")).isEmpty());
        }
        const QUrlQuery query(url);
        // The key is part of the link as query item "k" and must be absent from a link to a file
        // that is not encrypted.
        QCOMPARE(query.hasQueryItem(QStringLiteral("k")), keyed);

        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        CEvent event = events.first();
        const CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
        QCOMPARE(view.getPublishName(), QStringLiteral("report 1.txt"));
        QCOMPARE(view.getPublishFlags().testFlag(CPublish::P_Encrypted), keyed);
        QVERIFY(view.getPublishFlags().testFlag(CPublish::P_PasswordProtected));
        QCOMPARE(generatePublishDecrypt(view.getPublishPassword()), QByteArray("secret-pw"));
        QCOMPARE(view.hasPublishEncryptionKey(), keyed);
        // Encryption is what makes the event ask for a feature from its readers; the password
        // alone, present in every row, does not.
        QCOMPARE(event.contains(CEventAttributeBase::AK_RequiredFeatureID), keyed);
        if (keyed) {
            const QByteArray text = query.queryItemValue(QStringLiteral("k")).toLatin1();
            // In a query '+', '/' and '=' can be changed or misread, so the key uses the URL form
            // of Base64 without padding: 32 bytes become 43 characters instead of 44 with one '='.
            QVERIFY(!text.contains('=') && !text.contains('+') && !text.contains('/'));
            const QByteArray key = QByteArray::fromBase64(
                text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            QCOMPARE(key.size(), 32);
            // The key in the link and the one in the event must be the same, or the holder of the
            // link could not decrypt what was published.
            QCOMPARE(generatePublishDecrypt(view.getPublishEncryptionKey()), key);
            // The key travels only encrypted.
            QVERIFY(view.getPublishEncryptionKey() != key);
        }
        // The short path is stored with the publication, encrypted like the password, just when a
        // short link was made.
        QCOMPARE(view.hasPublishShortUrlPath(), viaShort);
        if (viaShort)
            QCOMPARE(generatePublishDecrypt(view.getPublishShortUrlPath()), QByteArray("s/Ab3"));
        // Neither the password nor the link reach the log.
        QVERIFY(!log.contains(QStringLiteral("secret-pw")));
        QVERIFY(!log.contains(QStringLiteral("pub.test")));
    }

    void shortLinkFailureGivesEmptyResult()
    {
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, QStringLiteral("true"));
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/x.txt")).last();
        // The server refuses the first step of making a short link.
        m_Host->queueFailure(QStringLiteral("pubUrl"));
        CLogCapture log;
        CGenerateEvent generator;
        QVERIFY(generator
                    .publishVersion(versionID, false, true, COptional<QDateTime>(),
                        COptional<QString>(), COptional<QString>())
                    .isEmpty());
        // The text is the condition of the failed assertion in the generator as it stands in the
        // code.
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        QVERIFY(generator.getEvents().isEmpty());
        // The failure ends the attempt: there is neither a getShortUrl call nor a fall back to the
        // long link through getPublishUrl.
        QCOMPARE(m_Host->callNames(), QStringList {QStringLiteral("pubUrl")});
    }

    // A publication that will be refused asks the server for nothing.
    void refusedPublicationAsksNoServer()
    {
        // Short links stay on so that a pubUrl request would show up in the journal if the
        // permission were checked too late.
        setSetting(CSetting::ENABLE_SHORT_PUBLIC_URL, QStringLiteral("true"));
        setSetting(CSetting::ENABLE_PUBLISH, QStringLiteral("false"));
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/x.txt")).last();
        CLogCapture log;
        CGenerateEvent generator;
        QVERIFY(generator
                    .publishVersion(versionID, true, true, COptional<QDateTime>(),
                        COptional<QString>(), COptional<QString>())
                    .isEmpty());
        QVERIFY(log.assertConditions().contains(QStringLiteral("CIsAllowed::publish(validator)")));
        // An empty journal shows that permission is checked before the server is contacted, so no
        // short link is made for a publication that does not come about.
        QVERIFY(m_Host->journal().isEmpty());
        QVERIFY(generator.getEvents().isEmpty());
    }

    void setPublishMetaData()
    {
        // Two versions of one file, of which just the newer is published, with both flags set. The
        // older one serves as the unpublished case.
        const QList<quint32> versions = addFile(m_Docs, QStringLiteral("/x.txt"), 2);
        addPublication(versions.last(), QStringLiteral("shown.txt"),
            int(CPublish::P_PasswordProtected | CPublish::P_Encrypted));
        CLogCapture log;

        // Not published: nothing, silently.
        CGenerateEvent generator;
        generator.setPublishMetaData(
            versions.first(), m_Clock->now().addDays(1), QStringLiteral("pw"));
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(log.assertConditions().isEmpty());

        // Neither expiry nor password.
        generator.setPublishMetaData(versions.last(), COptional<QDateTime>(), COptional<QString>());
        // The whole list is compared, so this also shows that the call for the unpublished version
        // added no condition.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("expiryTime || password")});
        QVERIFY(generator.getEvents().isEmpty());

        // A given empty password removes it; the other flags stay.
        generator.setPublishMetaData(versions.last(), COptional<QDateTime>(), QString());
        // The QString() passed above is a given password that happens to be empty, unlike the
        // unset COptional<QString>() of the call before; the generator has to tell the two apart.
        QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        {
            const CSetPublishDataEvent &view = events.first().m_SetPublishDataEvent;
            QCOMPARE(
                view.getVersionGlobalID(), CDBVersion::getEntryByID(versions.last()).getGlobalID());
            QCOMPARE(view.getPublishName(), QStringLiteral("shown.txt"));
            // No expiry was given, so the field is missing. A null expiry would instead be a
            // statement about the expiry, as in publishWithoutVersion3CarriesNoExtras().
            QVERIFY(!view.hasPublishExpiryTime());
            QVERIFY(view.hasPublishFlags());
            // The new flags derive from the stored ones: password and encryption, minus the
            // password, leaves encryption.
            QCOMPARE(int(view.getPublishFlags()), int(CPublish::P_Encrypted));
            QVERIFY(view.hasPublishPassword());
            QVERIFY(view.getPublishPassword().isEmpty());
            // The event changes details of an existing publication; it neither publishes nor
            // withdraws.
            QVERIFY(!view.isPublished() && !view.isUnPublished());
        }

        // A new password and an expiry.
        const QDateTime expiry = m_Clock->now().addDays(2);
        generator.setPublishMetaData(versions.last(), expiry, QStringLiteral("new-pw"));
        events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        {
            const CSetPublishDataEvent &view = events.first().m_SetPublishDataEvent;
            QCOMPARE(view.getPublishExpiryTime(), expiry);
            // The earlier removal was only taken from the queue and not applied, so the stored row
            // still has both flags and the result has both again.
            QCOMPARE(int(view.getPublishFlags()),
                int(CPublish::P_PasswordProtected | CPublish::P_Encrypted));
            QCOMPARE(generatePublishDecrypt(view.getPublishPassword()), QByteArray("new-pw"));
        }

        // Before the version 3 protocol: no change at all.
        m_Docs->setKMPv3SpaceIsCompatible(false);
        generator.setPublishMetaData(versions.last(), expiry, COptional<QString>());
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(!log.contains(QStringLiteral("new-pw")));
    }

    // Three published versions: three withdrawals in one group; a withdrawn
    // publication is not withdrawn again.
    void unpublishAllVersions()
    {
        // Three versions get a publication in force; the fourth gets one withdrawn at time 500,
        // which must not yield an event.
        const QList<quint32> versions = addFile(m_Docs, QStringLiteral("/x.txt"), 4);
        for (int i = 0; i < 3; ++i)
            addPublication(versions.at(i), QStringLiteral("name%1").arg(i));
        addPublication(versions.at(3), QStringLiteral("gone"), 0, 500.0);
        CGenerateEvent generator;
        // Read before the events are queued, to compare with the group ID in each event's header.
        const QByteArray group = generator.getEventGroupGlobalID();
        generator.unpublishAllVersions(fileOfVersion(versions.first()).getID());
        QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 3);
        QSet<QString> names;
        for (CEvent &event : events) {
            const CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
            // One shared group ID means that the three withdrawals belong together as one
            // operation.
            QCOMPARE(event.m_Header.getEventGroupGlobalID(), group);
            QVERIFY(view.isUnPublished());
            QCOMPARE(view.getPublishTime(), m_Clock->now());
            QCOMPARE(view.getPublisherID(), m_Docs->getLocalDeviceGlobalID().toLatin1());
            names << view.getPublishName();
        }
        // Compared as a set because the order of the withdrawals does not matter. With exactly
        // three events, three different names also rule out duplicates.
        QCOMPARE(names, (QSet<QString> {"name0", "name1", "name2"}));

        // By version: only that one.
        CGenerateEvent single;
        // The first group's events were taken but not applied, so the publication of this version
        // is still in force and can be withdrawn here.
        single.unpublish(versions.at(1));
        events = queued(single, m_Docs);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().m_SetPublishDataEvent.getVersionGlobalID(),
            CDBVersion::getEntryByID(versions.at(1)).getGlobalID());
    }

    // The masks 0x0A0 and 0x020 differ in the bit 0x080 alone, so it is this bit, the right to
    // delete finally, that lets the second row pass while publishing is switched off.
    void unpublishRights_data()
    {
        QTest::addColumn<bool>("publishing");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("publishing allowed") << true << 0x7FFu << true;
        QTest::newRow("only final deletion") << false << 0x0A0u << true;
        QTest::newRow("neither") << false << 0x020u << false;
    }

    void unpublishRights()
    {
        QFETCH(bool, publishing);
        QFETCH(quint32, rights);
        QFETCH(bool, allowed);
        setSetting(CSetting::ENABLE_PUBLISH, publishing ? "true" : "false");
        // Not the owner, so that the mask decides.
        QSharedPointer<CSpace> space = addSpace(rights, false);
        QVERIFY(space);
        const quint32 versionID = addFile(space, QStringLiteral("/x.txt")).last();
        addPublication(versionID, QStringLiteral("x.txt"));
        CLogCapture log;
        CGenerateEvent generator;
        generator.unpublish(versionID);
        // Either one withdrawal or nothing at all.
        QCOMPARE(queued(generator, space).size(), allowed ? 1 : 0);
        // Must match the condition in the generator character for character; rewording that
        // expression means changing this text too. The allowed rows check that the condition was
        // not reported.
        QCOMPARE(log.assertConditions().contains(QStringLiteral(
                     "CIsAllowed::publish(validator) || (space->getLocalUserRights() & "
                     "CRightMap::eFileDeleteFinally)")),
            !allowed);
    }

    // ---- Comments ---------------------------------------------------------

    void addComment()
    {
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/a/x.txt")).last();
        CLogCapture log;

        // On the Space: no place is locked.
        CGenerateEvent generator;
        // Version ID 0 addresses the Space itself instead of a file, so there is no path to lock
        // and the event's version ID stays empty.
        const QByteArray onSpace
            = generator.addComment(docs(), 0, QStringLiteral("hello all"), {QStringLiteral("bob")});
        QCOMPARE(onSpace.size(), 32);
        QCOMPARE(generator.getEvents().size(), 1);
        // Checked before the group is queued, while any lock it had taken would still be there.
        QVERIFY(!generatePublishOwnsAny(generator.getEventGroupGlobalID()));
        QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        {
            const CSetCommentDataEvent &view = events.first().m_SetCommentDataEvent;
            QCOMPARE(view.getCommentGlobalID(), onSpace);
            QVERIFY(view.getVersionGlobalID().isEmpty());
            QCOMPARE(view.getComment(), QStringLiteral("hello all"));
            QCOMPARE(view.getEmailUsers(), QStringList {QStringLiteral("bob")});
            QVERIFY(view.isCommented());
        }

        // On a version: its file is locked.
        const QByteArray onVersion
            = generator.addComment(docs(), versionID, QStringLiteral("nice"), {});
        // Each comment gets an ID of its own, also within the same generator, as later removal
        // refers to it.
        QVERIFY(!onVersion.isEmpty() && onVersion != onSpace);
        // The event still waits in the generator, and until it is handed over the file must not
        // change under it.
        QVERIFY(!generatePublishLockFree(fileKey(versionID)));
        events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().m_SetCommentDataEvent.getVersionGlobalID(),
            CDBVersion::getEntryByID(versionID).getGlobalID());

        // Refusals.
        QVERIFY(generator.addComment(docs(), versionID, QString(), {}).isEmpty());
        QVERIFY(log.assertConditions().contains(QStringLiteral("!comment.isEmpty()")));
        // The version belongs to Docs, so naming it together with another Space must be refused;
        // otherwise a comment could end up in a Space that does not hold the file.
        QSharedPointer<CSpace> other = addSpace();
        QVERIFY(generator.addComment(other->getSpaceID(), versionID, QStringLiteral("x"), {})
                    .isEmpty());
        // The refused calls left nothing half done in the group.
        QVERIFY(generator.getEvents().isEmpty());
    }

    void addCommentNeedsTheRightToChangeFiles()
    {
        // This mask lacks the right to change files. The comment is on the Space, so no version or
        // lock can be the cause of the refusal.
        QSharedPointer<CSpace> space = addSpace(0x0A0, false);
        QVERIFY(space);
        CLogCapture log;
        CGenerateEvent generator;
        QVERIFY(generator.addComment(space->getSpaceID(), 0, QStringLiteral("hi"), {}).isEmpty());
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(log.assertConditions().contains(
            QStringLiteral("(space->getLocalUserRights() & CRightMap::eFileChange)")));
    }

    void removeComment_data()
    {
        QTest::addColumn<bool>("onVersion");
        QTest::newRow("on a version") << true;
        QTest::newRow("on the Space") << false;
    }

    void removeComment()
    {
        QFETCH(bool, onVersion);
        const quint32 versionID = addFile(m_Docs, QStringLiteral("/x.txt")).last();
        const CDBVersion version = CDBVersion::getEntryByID(versionID);
        // A comment on the Space has 0 as both its file and its version; the generator must
        // recognise this form and leave out the version ID.
        const quint32 commentID = CDBFixture::insertRow(QStringLiteral("tbl_comment"),
            {{"SpaceID", docs()}, {"FileID", onVersion ? version.getFileID() : 0u},
                {"VersionID", onVersion ? versionID : 0u}, {"CreatorID", 1}, {"CreateTime", 1000.0},
                {"GlobalID", QByteArray("COMMENTGLOBALID")}, {"Comment", QStringLiteral("text")}});
        QVERIFY(commentID);
        CGenerateEvent generator;
        // No comment has this ID; such a call is to do nothing, not to queue an event without a
        // target.
        generator.removeComment(commentID + 100);
        QVERIFY(generator.getEvents().isEmpty());
        generator.removeComment(commentID);
        QCOMPARE(generator.getEvents().size(), 1);
        // The file is locked just when the comment hangs on one of its versions. In the other row
        // the same file must stay free.
        QCOMPARE(!generatePublishLockFree(fileKey(versionID)), onVersion);
        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        const CSetCommentDataEvent &view = events.first().m_SetCommentDataEvent;
        QCOMPARE(view.getCommentGlobalID(), QByteArray("COMMENTGLOBALID"));
        // For a comment on the Space the version ID is sent empty, as when it was added.
        QCOMPARE(view.getVersionGlobalID(), onVersion ? version.getGlobalID() : QByteArray());
        QVERIFY(view.isUnCommented());
    }

    // ---- Folder inboxes ---------------------------------------------------

    void createInboxByFolder_data()
    {
        // Two columns are needed because a given empty password is a different request from no
        // password at all.
        QTest::addColumn<bool>("passwordGiven");
        QTest::addColumn<QString>("password");
        QTest::newRow("password") << true << "pw";
        QTest::newRow("empty password") << true << "";
        QTest::newRow("no password") << false << "";
    }

    void createInboxByFolder()
    {
        QFETCH(bool, passwordGiven);
        QFETCH(QString, password);
        const quint32 folderID = addFolder(m_Docs, QStringLiteral("/a/drop"));
        CGenerateEvent generator;
        // Some limits are given and some left unset on purpose: count 5 per week and 1000000 bytes
        // in total, but no description and no limit per file. The checks below look for both
        // kinds.
        const QByteArray inboxGlobalID = generator.createInbox(folderID, m_Clock->now().addDays(9),
            passwordGiven ? COptional<QString>(password) : COptional<QString>(),
            COptional<QString>(), 5u,
            COptional<CDateTimeHelper::DateInterval>(CDateTimeHelper::Week), COptional<qint64>(),
            qint64(1000000));
        QCOMPARE(inboxGlobalID.size(), 32);
        // The lock is on the folder, written without the slash at the end that the event's path
        // has.
        QVERIFY(!generatePublishLockFree(CSpacePathKey(docs(), CPath("/a/drop"), false)));
        QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        const CSetInboxDataEvent &view = events.first().m_SetInboxDataEvent;
        QCOMPARE(view.getGlobalID(), inboxGlobalID);
        QCOMPARE(view.getPath(), QStringLiteral("/a/drop/"));
        QCOMPARE(view.hasPassword(), passwordGiven);
        // In this form an empty password is sent as the digest of the empty text, 16 bytes long.
        // The path form in createInboxByPath() sends an empty hash for it.
        if (passwordGiven)
            QCOMPARE(view.getPasswordHash(), generatePublishMd5(password));
        QVERIFY(view.hasExpiryTime());
        QCOMPARE(view.getExpiryTime(), m_Clock->now().addDays(9));
        // Values that were not given must be missing, not sent as empty or 0, so that a reader can
        // tell "not set" from a set value.
        QVERIFY(!view.hasDescription());
        QVERIFY(view.hasMaxFileCount());
        QCOMPARE(view.getMaxFileCount(), 5u);
        QVERIFY(view.hasMaxFileCountInterval());
        QCOMPARE(view.getMaxFileCountInterval(), unsigned(CDateTimeHelper::Week));
        QVERIFY(!view.hasMaxFileSize());
        QVERIFY(view.hasMaxSize());
        QCOMPARE(view.getMaxSize(), qint64(1000000));
        QVERIFY(!view.isDeleted());
    }

    // The expected hash is a column of its own since it does not follow from one rule: "pw" gives
    // its digest, an empty password an empty hash.
    void createInboxByPath_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("hash");
        QTest::newRow("password") << "pw" << generatePublishMd5(QStringLiteral("pw"));
        QTest::newRow("empty password") << "" << QByteArray();
    }

    void createInboxByPath()
    {
        QFETCH(QString, password);
        QFETCH(QByteArray, hash);
        addFolder(m_Docs, QStringLiteral("/a/drop"));
        CGenerateEvent generator;
        // Two inboxes go into one group, the first with password, description and file size limit,
        // the second with nothing but its path.
        QVERIFY(
            !generator
                 .createInbox(docs(), CPath("/a/drop"), COptional<QDateTime>(), password,
                     QStringLiteral("Send here"), COptional<unsigned int>(),
                     COptional<CDateTimeHelper::DateInterval>(), qint64(10), COptional<qint64>())
                 .isEmpty());
        // No folder there: the path itself is locked.
        QVERIFY(!generator
                     .createInbox(docs(), CPath("/b/none"), COptional<QDateTime>(),
                         COptional<QString>(), COptional<QString>(), COptional<unsigned int>(),
                         COptional<CDateTimeHelper::DateInterval>(), COptional<qint64>(),
                         COptional<qint64>())
                     .isEmpty());
        // The path form works without a folder record, so the lock cannot depend on one either.
        QVERIFY(!generatePublishLockFree(CSpacePathKey(docs(), CPath("/b/none"), false)));
        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 2);
        // Events keep the order of the calls: the first is "/a/drop", the last "/b/none".
        const CSetInboxDataEvent &view = events.first().m_SetInboxDataEvent;
        QCOMPARE(view.getPath(), QStringLiteral("/a/drop/"));
        // The password field is present even when the hash is empty, in contrast to the second
        // inbox, where none was given.
        QVERIFY(view.hasPassword());
        QCOMPARE(view.getPasswordHash(), hash);
        QCOMPARE(view.getDescription(), QStringLiteral("Send here"));
        QCOMPARE(view.getMaxFileSize(), qint64(10));
        QVERIFY(!view.hasExpiryTime() && !view.hasMaxFileCount() && !view.hasMaxSize());
        QCOMPARE(events.last().m_SetInboxDataEvent.getPath(), QStringLiteral("/b/none/"));
        QVERIFY(!events.last().m_SetInboxDataEvent.hasPassword());
    }

    void createInboxRefusedWithoutInboxSetup()
    {
        // Without an inbox address inboxes count as not set up, whatever rights the user has; here
        // the user has full rights.
        setSetting(CSetting::INBOX_URL, QString());
        const quint32 folderID = addFolder(m_Docs, QStringLiteral("/drop"));
        CLogCapture log;
        CGenerateEvent generator;
        QVERIFY(generator
                    .createInbox(folderID, COptional<QDateTime>(), COptional<QString>(),
                        COptional<QString>(), COptional<unsigned int>(),
                        COptional<CDateTimeHelper::DateInterval>(), COptional<qint64>(),
                        COptional<qint64>())
                    .isEmpty());
        QVERIFY(log.assertConditions().contains(QStringLiteral("CIsAllowed::setInbox(validator)")));
        QVERIFY(generator.getEvents().isEmpty());
    }

    // An expired inbox is only reported; the change goes on.
    void changeExpiredInbox()
    {
        // The expiry is stored in milliseconds since the epoch; one day back makes the inbox
        // expired.
        const quint32 inboxID
            = addInbox({{"ExpiryTime", double(m_Clock->now().addDays(-1).toMSecsSinceEpoch())}});
        CLogCapture log;
        CGenerateEvent generator;
        generator.changeInbox(inboxID, m_Clock->now().addDays(5), QString(), COptional<QString>(),
            COptional<unsigned int>(), COptional<CDateTimeHelper::DateInterval>(),
            COptional<qint64>(), COptional<qint64>());
        // Unlike the conditions in the refusal tests, this one is reported without ending the
        // call: an expired inbox could otherwise not be extended.
        QVERIFY(log.assertConditions().contains(
            QStringLiteral("QDateTime::currentDateTimeUtc() < inbox.getExpiryTime()")));
        QVERIFY(!generatePublishLockFree(CSpacePathKey(docs(), CPath("/inbox"), false)));
        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        const CSetInboxDataEvent &view = events.first().m_SetInboxDataEvent;
        // The event bears the existing inbox's ID, which makes it a change to that inbox and not a
        // second one on the same folder.
        QCOMPARE(view.getGlobalID(), CDBInbox::getEntryByID(inboxID).getGlobalID());
        QCOMPARE(view.getPath(), QStringLiteral("/inbox/"));
        QCOMPARE(view.getExpiryTime(), m_Clock->now().addDays(5));
        // A given empty password removes it.
        QVERIFY(view.hasPassword());
        QVERIFY(view.getPasswordHash().isEmpty());
    }

    // Same pair of masks as in unpublishRights_data(): bit 0x080 alone separates the second row
    // from the third while inboxes are not set up.
    void deleteInboxRights_data()
    {
        QTest::addColumn<bool>("inboxSetUp");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("inboxes allowed") << true << 0x7FFu << true;
        QTest::newRow("only final deletion") << false << 0x0A0u << true;
        QTest::newRow("neither") << false << 0x020u << false;
    }

    void deleteInboxRights()
    {
        QFETCH(bool, inboxSetUp);
        QFETCH(quint32, rights);
        QFETCH(bool, allowed);
        if (!inboxSetUp)
            setSetting(CSetting::INBOX_URL, QString());
        QSharedPointer<CSpace> space = addSpace(rights, false);
        QVERIFY(space);
        addFolder(space, QStringLiteral("/drop"));
        // Inserted directly because the addInbox() helper works on Docs, and here the Space with
        // the reduced rights is needed.
        const quint32 inboxID
            = m_F->db().addInbox(space->getSpaceID(), 1, QStringLiteral("/drop/"));
        CLogCapture log;
        CGenerateEvent generator;
        generator.deleteInbox(inboxID);
        const QList<CEvent> events = queued(generator, space);
        QCOMPARE(events.size(), allowed ? 1 : 0);
        if (allowed) {
            // The path is sent along with the deletion, not just the inbox's ID.
            QVERIFY(events.first().m_SetInboxDataEvent.isDeleted());
            QCOMPARE(events.first().m_SetInboxDataEvent.getPath(), QStringLiteral("/drop/"));
        }
        // The text repeats the generator's condition exactly and has to follow when that
        // expression changes.
        QCOMPARE(log.assertConditions().contains(QStringLiteral(
                     "CIsAllowed::setInbox(validator) || (space->getLocalUserRights() & "
                     "CRightMap::eFileDeleteFinally)")),
            !allowed);
    }

    // ---- Import into an inbox ---------------------------------------------

    // Each refusal in its place: every row also carries the faults that only
    // later checks would find.
    void importRefusals_data()
    {
        // A row names its faults in the order of the checks; the first one must decide the
        // outcome. Moving a check in importToInbox() therefore makes the row fail whose fault is
        // overtaken.
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("assertion");

        // Splits the comma list, so "noFile,name,unknown" becomes three faults. A row expects an
        // error text or an assertion; with an empty error the text handed back must be empty too.
        const auto row = [](const char *name, const QString &faults, const QString &error,
                             const QString &assertion = QString()) {
            QTest::newRow(name) << faults.split(QLatin1Char(','), Qt::SkipEmptyParts) << error
                                << assertion;
        };
        row("application stopped", "stopped,wiped,user,noFile,name,unknown",
            "Application not running");
        row("device wiped", "wiped,user,noFile,name,unknown", "Device is wiped");
        row("not the inbox user", "user,noFile,name,deleted,expired", "Wrong user");
        row("no local file", "noFile,name,unknown", "",
            "(info.exists(Qt::CaseSensitive) && !info.isDir())");
        row("local folder", "folder,name", "", "(info.exists(Qt::CaseSensitive) && !info.isDir())");
        row("invalid name", "name,unknown,deleted", "Invalid file name");
        row("unknown inbox", "unknown", "", "ok && inbox.isValid()");
        // From here on the rows need an inbox that can be found, so "unknown" no longer appears
        // among the faults.
        row("deleted inbox", "deleted,noSpace,permission,expired,password", "Inbox invalid");
        row("no Space", "noSpace,expired,password,limit", "Space not found");
        row("not permitted", "permission,expired,password,limit", "Operation not permitted");
        row("expired", "expired,password,reset,tooLarge,sizeLimit,locked", "Inbox expired");
        row("wrong password", "password,reset,tooLarge,sizeLimit,locked", "Wrong password");
        // The counter restart is tried before the limits are checked, so its failure hides the too
        // large file and the size limit.
        row("reset fails", "reset,tooLarge,sizeLimit,locked", "Failed to update inbox");
        row("upload limit", "limit,tooLarge,sizeLimit,locked", "Upload limit reached");
        row("file too large", "tooLarge,sizeLimit,locked", "File too large");
        row("size limit", "sizeLimit,locked", "Inbox size limit reached");
        // The last possible refusal: every check has passed, but the event cannot join the group
        // because the place is locked.
        row("append refused", "locked", "Internal Error!");
    }

    void importRefusals()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, error);
        QFETCH(QString, assertion);
        const auto has
            = [&faults](const char *fault) { return faults.contains(QLatin1String(fault)); };

        // The fault puts another user in the setting, so the local user is not the one allowed to
        // import.
        setInboxUser(!has("user"));
        if (has("permission"))
            setSetting(CSetting::INBOX_URL, QString());
        QVariantMap columns;
        if (has("deleted")) {
            columns.insert("Flags", 1);
            columns.insert("DeleterID", 1);
            columns.insert("DeleteTime", 2000.0);
        }
        // Points the inbox to a Space ID that does not exist in the test database.
        if (has("noSpace"))
            columns.insert("SpaceID", 4242);
        if (has("expired"))
            columns.insert("ExpiryTime", double(m_Clock->now().addSecs(-60).toMSecsSinceEpoch()));
        // Three days back with a daily interval: the interval has ended and a restart of the
        // counters is due.
        if (has("reset"))
            columns.insert("LastResetDate", today() - 3);
        // Five of five uploads are used up. With "reset" the count is full as well, so "Failed to
        // update inbox" also shows that the restart comes before the upload limit.
        if (has("limit") || has("reset")) {
            columns.insert("MaxFileCount", 5);
            columns.insert("UploadCount", 5);
        }
        // The upload has 100 bytes, ten times this limit.
        if (has("tooLarge"))
            columns.insert("MaxFileSize", 10);
        // 100 bytes already received plus 100 new ones make 200, above the total of 150.
        if (has("sizeLimit")) {
            columns.insert("MaxSize", 150);
            columns.insert("UploadSize", 100);
        }
        const quint32 inboxID = addInbox(columns);
        QVERIFY(inboxID);
        // Taken after the insert and before the import, for the comparison at the end.
        const QVariantMap before = inboxRow(inboxID);
        if (has("reset")) {
            // SQLite aborts every update of tbl_inbox while this trigger exists, so the restart of
            // the counters fails. It is made after addInbox(), with the row already in place.
            QVERIFY(CDBTestDatabase::exec(
                QStringLiteral("CREATE TRIGGER generatepublish_refuse BEFORE UPDATE ON tbl_inbox "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        }
        if (has("locked")) {
            // Another owner holds the very path the upload would get, so the generator cannot lock
            // it.
            QVERIFY(CSpacePathLockManager::instance()->acquireSpacePathAndSubPathLocks(
                CSpacePathKey(docs(), CPath("/inbox/up.txt"), false),
                CSpacePathLockManager::ExclusivePathLock, kGeneratePublishOther));
        }
        // A real file of 100 bytes unless a fault replaces it with a missing one or with a folder.
        CPath local = upload(100);
        if (has("noFile"))
            local = CPath(m_Uploads->filePath(QStringLiteral("missing.bin")));
        if (has("folder"))
            local = CPath(m_Uploads->path());
        const QString name = has("name") ? QStringLiteral("x/../../y") : QStringLiteral("up.txt");
        const QByteArray hash = generatePublishMd5(
            has("password") ? QStringLiteral("wrong") : QStringLiteral("right"));

        CLogCapture log;
        CGenerateEvent generator;
        // Starts with some text, so the rows with an empty error also prove that importToInbox()
        // clears it.
        QString text = QStringLiteral("untouched");
        bool imported = false;
        {
            // Declared before the state is changed, so its destructor undoes both changes at the
            // end of this block.
            CGeneratePublishRunningAgain again;
            if (has("wiped"))
                CKernel::sRegServer()->setDeviceWipedOut(true);
            if (has("stopped"))
                CTask::setApplicationState(CTask::AppStateStopping);
            // Adding 1000 leads to an ID without an inbox; the real inbox still exists, with its
            // row unchanged.
            imported = generator.importToInbox(
                inboxID + (has("unknown") ? 1000 : 0), hash, local, name, QString(), false, text);
        }
        // Dropped before the checks, since a failed check leaves the function at once.
        if (has("reset"))
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER generatepublish_refuse")));
        QCOMPARE(imported, error.isEmpty() && assertion.isEmpty());
        QCOMPARE(text, error);
        if (!assertion.isEmpty())
            QVERIFY(log.assertConditions().contains(assertion));
        if (error == QLatin1String("Space not found"))
            QVERIFY(log.contains(QStringLiteral("no space")));
        if (error == QLatin1String("Internal Error!"))
            QVERIFY(log.contains(QStringLiteral("Failed to append event")));
        // A refused import leaves neither an event in the group nor a change in the counters, so
        // the uploader can simply try again.
        QVERIFY(generator.getEvents().isEmpty());
        QCOMPARE(inboxRow(inboxID), before);
    }

    // End to end: the upload, applied by the synchronizer task, is a new
    // file in the inbox folder, and the inbox counts it.
    void importedUploadLandsInInbox()
    {
        CScopedTaskManager tasks(true);
        // The synchronizer task is to work on this Space, so it is enabled here, unlike in the
        // tests that merely look at the queue.
        m_Docs->setEnabled(true);
        setInboxUser(true);
        // Counters other than zero show that the import adds to them and does not just set them.
        const quint32 inboxID = addInbox({{"UploadCount", 2}, {"UploadSize", 300}});
        QVERIFY(inboxID);
        const CPath local = upload(100);
        CGenerateEvent generator;
        // Kept because the result is looked up by group ID after the task has processed the group.
        const QByteArray group = generator.getEventGroupGlobalID();
        QString text;
        QVERIFY(generator.importToInbox(inboxID, generatePublishMd5(QStringLiteral("right")), local,
            QStringLiteral("up.txt"), QString(), false, text));
        QVERIFY(text.isEmpty());
        QCOMPARE(generator.queueEvents().size(), 1);

        CLogCapture log;
        // Made after the events are queued; it finds them in the Space's queue and applies them
        // before performHere() returns.
        CGeneratePublishSynchronizerRun task(docs());
        task.performHere();
        // The joined conditions become the failure message, so a failing run tells which assertion
        // was hit.
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        QCOMPARE(m_Docs->getGuiEventManager()->getProcessResult(group), 2);

        bool ok = false;
        // Looks for the upload by folder path, with the slash at the end, and by the name the
        // uploader gave.
        const QList<CDBFile> rows = CDBFile::getEntries(docs(), QStringLiteral("/inbox/"), QStringLiteral("up.txt"),
            CDBFileFlag::VisibleFilesNotTrashed, &ok);
        QVERIFY(ok);
        QCOMPARE(rows.size(), 1);
        // Current once the device reads its own version back from the log.
        const QList<CDBVersion> versions = CDBVersion::getEntries(rows.first().getID(), CDBVersionFlag::AllVersions, &ok);
        QVERIFY(ok);
        QCOMPARE(versions.size(), 1);
        const CDBVersion version = versions.first();
        QCOMPARE(version.getSize(), qint64(100));
        // 2 + 1 uploads and 300 + 100 bytes. The day is unchanged because the interval was still
        // running. The counting happens when the event is applied, not in importToInbox().
        const QVariantMap counted {{"UploadCount", 3u}, {"UploadSize", qlonglong(400)}, {"LastResetDate", today()}};
        QCOMPARE(inboxRow(inboxID), counted);
    }

    // Five uploads in the current interval are the limit; once the interval
    // ended the counters restart in the row, before the event.
    void uploadLimitAcrossIntervals()
    {
        setInboxUser(true);
        // Replaces the default daily interval by a week, so the eight days below take the clock
        // past exactly one interval end.
        const quint32 inboxID = addInbox({{"MaxFileCount", 5}, {"UploadCount", 5},
            {"UploadSize", 400}, {"MaxFileCountInterval", int(CDateTimeHelper::Week)}});
        const CPath local = upload(100);
        const QByteArray hash = generatePublishMd5(QStringLiteral("right"));
        CGenerateEvent generator;
        QString text;
        QVERIFY(!generator.importToInbox(
            inboxID, hash, local, QStringLiteral("up.txt"), QString(), false, text));
        // Five of five: the count has reached the limit, so a sixth upload is refused while the
        // week lasts.
        QCOMPARE(text, QStringLiteral("Upload limit reached"));

        // Eight days in milliseconds, one more than the week. today() moves along, since it reads
        // the same clock.
        m_Clock->advance(8LL * 24 * 3600 * 1000);
        QVERIFY(generator.importToInbox(
            inboxID, hash, local, QStringLiteral("up.txt"), QStringLiteral("from me"), true, text));
        QVERIFY(text.isEmpty());
        // The count is 0 and not 1, because the generator just restarts the counters; the upload
        // itself is counted once its event is applied. The new interval starts on the current day.
        const QVariantMap reset {
            {"UploadCount", 0u}, {"UploadSize", qlonglong(0)}, {"LastResetDate", today()}};
        QCOMPARE(inboxRow(inboxID), reset);
        // The lock is on the future file in the inbox folder, not on the folder as a whole.
        QVERIFY(!generatePublishLockFree(CSpacePathKey(docs(), CPath("/inbox/up.txt"), false)));
        const QList<CEvent> events = queued(generator, m_Docs);
        QCOMPARE(events.size(), 1);
        CEvent event = events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_ImportFileVersion);
        const CImportFileVersionEvent &view = event.m_ImportFileVersionEvent;
        // The event carries the path of the local file and not its content, so that file has to
        // stay where it is until the event has been processed.
        QCOMPARE(view.getImportPathAndName(), local.absolutePathAndName(false, false));
        QCOMPARE(view.getInboxGlobalID(), CDBInbox::getEntryByID(inboxID).getGlobalID());
        QCOMPARE(view.getName(), QStringLiteral("up.txt"));
        QCOMPARE(view.getComment(), QStringLiteral("from me"));
        // Follows from the "true" given to importToInbox(): the source is to be deleted with the
        // import.
        QVERIFY(view.getImportFileDeleteSource());
    }

    // Both values mean "no limit". They are 64 bits wide because 0xFFFFFFFF does not fit into a
    // signed 32-bit number.
    void countsThatNeverLimit_data()
    {
        QTest::addColumn<qlonglong>("maxFileCount");
        QTest::newRow("0") << qlonglong(0);
        QTest::newRow("0xFFFFFFFF") << qlonglong(0xFFFFFFFF);
    }

    void countsThatNeverLimit()
    {
        QFETCH(qlonglong, maxFileCount);
        setInboxUser(true);
        // The count stands at the largest 32-bit value. In the second row it equals the maximum,
        // which would be refused like 5 of 5 if that maximum were taken as a real limit.
        const quint32 inboxID
            = addInbox({{"MaxFileCount", maxFileCount}, {"UploadCount", qlonglong(0xFFFFFFFF)}});
        CGenerateEvent generator;
        QString text;
        QVERIFY(generator.importToInbox(inboxID, generatePublishMd5(QStringLiteral("right")),
            upload(), QStringLiteral("up.txt"), QString(), false, text));
        QVERIFY(text.isEmpty());
    }

    // For both limits -1 and 0 mean "none", and the rows use each value for each of them. Reaching
    // a limit is allowed, passing it is not: 200 + 100 fits into 300 but not into 299, and 100
    // bytes fit into 100 but not into 99.
    void sizeLimits_data()
    {
        QTest::addColumn<qlonglong>("maxFileSize");
        QTest::addColumn<qlonglong>("maxSize");
        QTest::addColumn<qlonglong>("uploadSize");
        QTest::addColumn<QString>("error");
        QTest::newRow("no limits") << qlonglong(-1) << qlonglong(0) << qlonglong(1000000) << "";
        QTest::newRow("file at its limit") << qlonglong(100) << qlonglong(-1) << qlonglong(0) << "";
        QTest::newRow("file one byte over")
            << qlonglong(99) << qlonglong(-1) << qlonglong(0) << "File too large";
        QTest::newRow("total at its limit")
            << qlonglong(0) << qlonglong(300) << qlonglong(200) << "";
        QTest::newRow("total one byte over")
            << qlonglong(0) << qlonglong(299) << qlonglong(200) << "Inbox size limit reached";
    }

    void sizeLimits()
    {
        QFETCH(qlonglong, maxFileSize);
        QFETCH(qlonglong, maxSize);
        QFETCH(qlonglong, uploadSize);
        QFETCH(QString, error);
        setInboxUser(true);
        const quint32 inboxID = addInbox(
            {{"MaxFileSize", maxFileSize}, {"MaxSize", maxSize}, {"UploadSize", uploadSize}});
        CGenerateEvent generator;
        QString text;
        // The upload has 100 bytes in every row; the limits in the data are chosen around that
        // size.
        QCOMPARE(generator.importToInbox(inboxID, generatePublishMd5(QStringLiteral("right")),
                     upload(100), QStringLiteral("up.txt"), QString(), false, text),
            error.isEmpty());
        QCOMPARE(text, error);
    }

    // The uploader's name cannot lead out of the inbox folder; it is refused
    // before the counters of a new interval are written.
    void invalidNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("climbs out") << "x/../../y";
        // This name would stay inside the inbox folder, but it is refused too: an upload has a
        // single name and makes no subfolders.
        QTest::newRow("two names") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("empty") << "";
        // Put together from parts because a plain string literal would end at the NUL, and the
        // test would then use the valid name "a".
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    }

    void invalidNames()
    {
        QFETCH(QString, name);
        setInboxUser(true);
        // Ten days back with a daily interval, so a restart that set the count from 3 to 0 would
        // show in the comparison below.
        const quint32 inboxID = addInbox({{"LastResetDate", today() - 10}, {"UploadCount", 3}});
        const QVariantMap before = inboxRow(inboxID);
        CGenerateEvent generator;
        QString text;
        QVERIFY(!generator.importToInbox(inboxID, generatePublishMd5(QStringLiteral("right")),
            upload(), name, QString(), false, text));
        QCOMPARE(text, QStringLiteral("Invalid file name"));
        QCOMPARE(inboxRow(inboxID), before);
        QVERIFY(generator.getEvents().isEmpty());
    }

    // The stored hash has 16 bytes; presented are 15, 17, 0 and 32. The longer one is the right
    // hash with a NUL added, which a comparison of the first 16 bytes would let pass.
    void presentedHashOfAnotherLength_data()
    {
        QTest::addColumn<QByteArray>("presented");
        const QByteArray right = generatePublishMd5(QStringLiteral("right"));
        QTest::newRow("shorter") << right.left(15);
        QTest::newRow("longer") << right + QByteArray(1, '\0');
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text form") << right.toHex();
    }

    void presentedHashOfAnotherLength()
    {
        QFETCH(QByteArray, presented);
        setInboxUser(true);
        // The inbox has the password "right" from the defaults, so nothing but the presented form
        // is wrong.
        const quint32 inboxID = addInbox();
        CGenerateEvent generator;
        QString text;
        QVERIFY(!generator.importToInbox(
            inboxID, presented, upload(), QStringLiteral("up.txt"), QString(), false, text));
        QCOMPARE(text, QStringLiteral("Wrong password"));
        // The right one passes.
        QVERIFY(generator.importToInbox(inboxID, generatePublishMd5(QStringLiteral("right")),
            upload(), QStringLiteral("up.txt"), QString(), false, text));
    }
};

KM_TEST_MAIN(TestGeneratePublish)
#include "tst_generatepublish.moc"
