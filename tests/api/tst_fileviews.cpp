/*
 * Checks the functions that turn file and version records into the variant maps handed to API
 * clients: entry objects, sync state, overlay numbers, stat data, folder sizes and publish links.
 * A test writes rows into a fresh fixture database through the tree builder or direct inserts,
 * reads them back through the process-wide item cache, and compares the resulting map with one
 * built by hand. Because rows are written behind the cache, it has to be refreshed between writing
 * and reading. Host calls, the clock, the log and the transfer manager are replaced by test
 * doubles where a result depends on them.
 */
#include <memory>

#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/VersionView.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TrashStatusCache.h"
#include "core/UserManager.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "fs/StringHelper.h"
#include "core/SwitchBoard.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "transfer/TransferManager.h"

namespace {

// The default create time of the tree builder's rows.
const QDateTime kFileviewsTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);

// A transfer manager that reports the listed blobs as being downloaded.
class FileviewsDownloads : public CTransferManager
{
public:
    // Resource IDs that count as being downloaded. Tests fill and clear the set directly, and an
    // ID that is not listed reports false.
    QSet<QByteArray> downloading;
    bool isDownloading(quint32, const QByteArray &resourceID) override
    {
        // The first argument is ignored, so a listed resource ID matches whatever number is passed
        // with it.
        return downloading.contains(resourceID);
    }
};

// Sets columns of one row.
bool fileviewsUpdate(const QString &table, quint32 id, const QVariantMap &columns)
{
    // Table and column names go into the SQL text, values are bound. With DeleterID and Flags as
    // columns the text becomes "UPDATE tbl_version SET DeleterID = ?, Flags = ? WHERE ID = ?".
    QStringList sets;
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        sets << it.key() + QStringLiteral(" = ?");
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("UPDATE %1 SET %2 WHERE ID = ?").arg(table, sets.join(QStringLiteral(", "))));
    // The second walk over the same map yields the same key order as the first, which is what
    // keeps each value on its own placeholder. The row ID takes the position after the last
    // column, for example 2 when there are two columns.
    int position = 0;
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        query.bindValue(position++, it.value());
    query.bindValue(position, QVariant(id));
    int rows = 0;
    // An UPDATE that matches no row still executes without error, so the row count is checked as
    // well. A wrong ID then fails the calling test here instead of in a later comparison.
    return query.execute(&rows) && rows == 1;
}

// Lists the keys on which two maps differ, one per line in sorted order, and returns an empty
// string when they agree. Keys from both sides are merged first, so an unexpected extra key is
// reported just like one that is absent.
QString fileviewsDiff(const QVariantMap &actual, const QVariantMap &expected)
{
    QStringList lines;
    QSet<QString> keys;
    for (const QString &k : actual.keys())
        keys.insert(k);
    for (const QString &k : expected.keys())
        keys.insert(k);
    QStringList sorted = keys.values();
    sorted.sort();
    for (const QString &k : sorted) {
        // value() returns an invalid QVariant for an absent key, so comparing values alone would
        // treat a key holding an invalid value as equal to no key at all. The contains() test
        // tells the two apart.
        if (actual.value(k) == expected.value(k) && actual.contains(k) == expected.contains(k))
            continue;
        // The type name is printed after the value because different variants can print the same
        // text: an empty QString shows as "/QString", an invalid variant as "/". The
        // multi-argument arg() substitutes in one pass, so a percent sign inside a value is left
        // alone.
        lines << QStringLiteral("%1: actual %2 expected %3")
                     .arg(k, actual.contains(k) ? actual.value(k).toString() + QLatin1Char('/')
                                 + QLatin1String(actual.value(k).typeName())
                                                : QStringLiteral("<absent>"),
                         expected.contains(k) ? expected.value(k).toString() + QLatin1Char('/')
                                 + QLatin1String(expected.value(k).typeName())
                                              : QStringLiteral("<absent>"));
    }
    return lines.join(QLatin1Char('\n'));
}

// Whole maps compared, the difference printed on failure.
#define FILEVIEWS_COMPARE_MAP(actual, expected)                                                      \
    do {                                                                                             \
        const QVariantMap fileviewsA = (actual);                                                     \
        const QVariantMap fileviewsE = (expected);                                                   \
        const QString fileviewsD = fileviewsDiff(fileviewsA, fileviewsE);                            \
        if (!fileviewsD.isEmpty())                                                                   \
            QFAIL(qPrintable(fileviewsD));                                                           \
    } while (false)

} // namespace

// Test class whose helper methods prepare rows and expected maps for the slots below. Tests that
// need a Space call makeSpace() first, since m_Space, m_Tree, m_LocalDevice and m_Bob are set
// there and not in init().
class TestFileViews : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, unlike the fixture, which is replaced for every test
    // function.
    QTemporaryDir m_Home;
    // Owns the database that m_Tree writes to, so it has to outlive m_Tree; cleanup() resets them
    // in that order.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    QSharedPointer<CSpace> m_Space;
    // First device of the local user in the current Space, or 0 if the member has none. It serves
    // as creator, trasher, publisher and deleter in the rows.
    quint32 m_LocalDevice = 0;
    // Overwritten by each makeSpace() call and not cleared in between, so its IDs mean something
    // only after the running test has made its Space.
    CSpaceFixture::Member m_Bob;

    // A Space with the local user and bob (with one device); files are
    // written through m_Tree.
    void makeSpace(CSpaceFixture::SpaceOptions options)
    {
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // The builder is bound to one Space ID, so it can only be made once the Space exists.
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID()));
        m_LocalDevice = m_Fixture->localMember(m_Space->getSpaceID()).deviceIDs.value(0);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        m_Bob = m_Fixture->addMember(m_Space->getSpaceID(), bob);
        QVERIFY(m_Bob.userID != 0);
        // Comes last so that the Space and member rows written above are behind the refresh.
        refreshCaches();
    }

    // Default Space for tests that need no special rights, phase, flags or columns.
    void makeSpace()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Views");
        makeSpace(options);
    }

    // The caches are process-wide, the database is the test function's.
    void refreshCaches()
    {
        // Entries left by an earlier test could carry the same IDs as rows in the new database,
        // and rows changed by SQL are not seen by the cache. Call this after writing rows and
        // before reading them with file() or getVersion(). Without a Space only the item cache is
        // handled.
        CGuiItemCache::instance()->squeeze(0);
        if (m_Space)
            CGuiVersionStatusCache::instance()->refreshPublishedAndCommentedInfos({m_Space->getSpaceID()});
    }

    // Tree options that name the device as creator in both the file row and the version row, since
    // file maps and version maps each report a creator. Callers adjust the returned copy;
    // overlay() for one switches inFS back on.
    CSpaceTreeOptions byDevice(quint32 device) const
    {
        CSpaceTreeOptions o;
        o.inFS = false;
        o.fileColumns.insert(QStringLiteral("CreatorID"), device);
        o.versionColumns.insert(QStringLiteral("CreatorID"), device);
        return o;
    }

    // Reads through the item cache, as the tests do for versions, so a row altered directly in the
    // database needs refreshCaches() first.
    CDBFile file(quint32 id)
    {
        return CGuiItemCache::instance()->getFile(id, true);
    }

    // Expected creator and trasher names are looked up by device, so the tests do not depend on
    // the name the fixture gives the local user.
    QString fullName(quint32 device) const
    {
        return CKernel::sUserManager()->getFullNameByDeviceID(m_Space->getSpaceID(), device);
    }

    // The keys every file entry carries.
    QVariantMap commonKeys(const CDBFile &f, const QString &creator) const
    {
        // Name, ID, path and version ID are copied from the record, while the conflict flags,
        // permission text and time are fixed expectations. A row used with this helper therefore
        // needs kFileviewsTime as its create time, no conflicts, and default permissions:
        // rwxr-xr-x for a folder, rw-r--r-- for a file.
        QVariantMap map;
        map.insert(QStringLiteral("name"), f.getName());
        map.insert(QStringLiteral("id"), f.getID());
        map.insert(QStringLiteral("spaceId"), f.getSpaceID());
        map.insert(QStringLiteral("path"), f.getPath());
        map.insert(QStringLiteral("currentVersionId"), f.getCurrentVersionID());
        map.insert(QStringLiteral("isDir"), f.getFlags().testFlag(CDBFileFlag::Directory));
        map.insert(QStringLiteral("hasNameConflict"), false);
        map.insert(QStringLiteral("hasVersionConflict"), false);
        map.insert(QStringLiteral("permissions"),
            f.getFlags().testFlag(CDBFileFlag::Directory) ? QStringLiteral("rwxr-xr-x")
                                                          : QStringLiteral("rw-r--r--"));
        map.insert(QStringLiteral("creator"), creator);
        map.insert(QStringLiteral("time"), kFileviewsTime);
        return map;
    }

    // The keys of a file whose version is current.
    QVariantMap fileKeys(const CDBFile &f, const QString &creator, qint64 size) const
    {
        // Extends commonKeys() for an unpublished, unlocked .txt file. The size is the byte length
        // of the content given to the tree builder, and tests with other expectations insert or
        // remove keys on the returned map.
        QVariantMap map = commonKeys(f, creator);
        map.insert(QStringLiteral("confirmed"), true);
        map.insert(QStringLiteral("size"), size);
        map.insert(QStringLiteral("lastModified"), kFileviewsTime);
        map.insert(QStringLiteral("created"), kFileviewsTime);
        // The asset name is computed from the file name instead of being spelled out, so a changed
        // icon table does not break these tests.
        map.insert(QStringLiteral("icon"), CStringHelper::fileNameToAssetName(f.getName(), QString()));
        map.insert(QStringLiteral("hasComments"), false);
        map.insert(QStringLiteral("hasPublishedVersions"), false);
        map.insert(QStringLiteral("type"), QStringLiteral("text/plain"));
        map.insert(QStringLiteral("isLockedByMe"), false);
        map.insert(QStringLiteral("isLockedByOther"), false);
        return map;
    }

    // Adds a row to tbl_publishedversion and returns its ID, which callers check against 0. The
    // defaults describe a link published by the local device without expiry.
    unsigned int publish(quint32 fileID, quint32 versionID, const QVariantMap &columns)
    {
        QVariantMap row{{"SpaceID", m_Space->getSpaceID()}, {"FileID", fileID}, {"VersionID", versionID},
            {"PublisherID", m_LocalDevice}, {"PublishTime", 1000.0}, {"ExpiryTime", 0.0},
            {"PublishName", QStringLiteral("report.txt")}};
        // Inserting an existing key replaces its value, so entries in columns win over the
        // defaults above, as with ExpiryTime in publishShortUrl().
        for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
            row.insert(it.key(), it.value());
        const unsigned int id = CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), row);
        // Refreshed here so that a caller can build a map right after publishing.
        refreshCaches();
        return id;
    }

    // Encrypts with the crypter made for the registered user name, the form in which the tests
    // store Key and ShortUrlPath. Returns an empty array if encryption fails.
    static QByteArray locallyEncrypted(const QByteArray &plain)
    {
        QByteArray encrypted;
        CLocalCrypter crypter(CKernel::sRegServer()->getRegUserName());
        if (!crypter.encrypt(&CTask::isApplicationRunning, plain, encrypted))
            return QByteArray();
        return encrypted;
    }

    // Puts a lock of another user into the Space's soft lock set without writing a database row.
    // It takes the file's global ID, so callers have to read the record first.
    void lockByOther(const QByteArray &fileGlobalID)
    {
        CSoftLock lock;
        // The lock ID is derived from lock type and file global ID, and the same ID is used as the
        // map key below.
        lock.setID(CSoftLocks::softLockID(CSoftLock::FileLock, fileGlobalID));
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID(fileGlobalID);
        lock.setUserName(QStringLiteral("bob"));
        lock.setDeviceID(9);
        lock.setTimeStamp(kFileviewsTime);
        // Together with the foreign user name and device, this is what should make the file appear
        // as isLockedByOther and not as isLockedByMe.
        lock.setOwn(false);
        lock.setSynced(true);
        bool added = false;
        QMap<QString, CSoftLock> locks;
        locks.insert(lock.getID(), lock);
        m_Space->getSoftLocks()->updateLocks(locks, added);
    }

private slots:
    void initTestCase()
    {
        // Runs once, before any init(). The agent is prepared inside this directory, so it has to
        // exist first.
        QVERIFY(m_Home.isValid());
        ApiHttpTestUtil::prepareAgent(m_Home.path());
        CSwitchBoard::instance();
    }

    void init()
    {
        // Qt Test calls this before every test function and again for every data row, so each row
        // of overlay() or retentionStartTime() starts with its own database.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The tree builder was made with the fixture's database and the Space came from the
        // fixture, so both are released before it. The cache is emptied last, which keeps records
        // of this database out of the next test.
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
        CGuiItemCache::instance()->squeeze(0);
    }

    // Covers a plain folder, a trashed one and one with an inbox. Each map is compared whole, so a
    // file-only key that slipped into a folder entry would fail the test.
    void folderObjects()
    {
        makeSpace();
        const quint32 plainID = m_Tree->folder(QStringLiteral("/docs"), byDevice(m_LocalDevice));
        CSpaceTreeOptions trashed = byDevice(m_LocalDevice);
        trashed.extraFlags = CDBFileFlag::Trashed;
        trashed.fileColumns.insert(QStringLiteral("TrasherID"), m_LocalDevice);
        const quint32 trashedID = m_Tree->folder(QStringLiteral("/old"), trashed);
        const quint32 inboxFolderID = m_Tree->folder(QStringLiteral("/drop"), byDevice(m_LocalDevice));
        const unsigned int inboxID = m_Fixture->db().addInbox(m_Space->getSpaceID(), m_LocalDevice, QStringLiteral("/drop/"));
        QVERIFY(inboxID != 0);
        // The setting outlives the test's database objects, so its value is kept to be put back
        // below.
        const QString inboxBase = CKernel::sSettings()->getSettingAsString(CSetting::INBOX_URL);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::INBOX_URL, QStringLiteral("https://inbox.example")));
        refreshCaches();
        const QString me = fullName(m_LocalDevice);
        QVERIFY(!me.isEmpty());

        // No "created", "icon", "type", "hasComments", lock or retention keys.
        const CDBFile plain = file(plainID);
        FILEVIEWS_COMPARE_MAP(filetoWebVariant(plain).toMap(), commonKeys(plain, me));

        const CDBFile old = file(trashedID);
        QVariantMap expected = commonKeys(old, me);
        expected.insert(QStringLiteral("trashed"), kFileviewsTime);
        expected.insert(QStringLiteral("trasher"), me);
        FILEVIEWS_COMPARE_MAP(filetoWebVariant(old).toMap(), expected);

        const CDBFile drop = file(inboxFolderID);
        expected = commonKeys(drop, me);
        expected.insert(QStringLiteral("inboxId"), inboxID);
        expected.insert(QStringLiteral("inboxUrl"),
            CGuiItemCache::instance()
                ->getInbox(CSpacePathKey(m_Space->getSpaceID(), CPath(QStringLiteral("/drop")), false), true)
                .getUrl()
                .toString());
        // The expected URL comes from the inbox record itself, so this line separately pins that
        // it is built from the base address set above.
        QVERIFY(expected.value(QStringLiteral("inboxUrl")).toString().startsWith(QLatin1String("https://inbox.example/inbox/")));
        const QVariantMap dropMap = filetoWebVariant(drop).toMap();
        // Restored before the comparison because the macro's QFAIL returns from the function at
        // once, which would leave the test address in place for later tests.
        CKernel::sSettings()->setSetting(CSetting::INBOX_URL, inboxBase);
        FILEVIEWS_COMPARE_MAP(dropMap, expected);
    }

    void fileWithoutCurrentVersion()
    {
        makeSpace();
        // Added without the tree builder, which would also create a version. The create time is
        // therefore given by hand, in milliseconds, to match commonKeys(). In 0x6644 the hex
        // digits are Qt's owner, user, group and other bits, giving rw-r--r--.
        const quint32 id = m_Fixture->db().addFile(m_Space->getSpaceID(), QStringLiteral("/"),
            QStringLiteral("empty.txt"),
            {{"CreatorID", m_LocalDevice}, {"CreateTime", double(kFileviewsTime.toMSecsSinceEpoch())},
                {"Permissions", 0x6644}, {"GlobalID", QByteArray("empty-file")}});
        const CDBFile f = file(id);
        QVERIFY(f.isValid(true));
        QVariantMap expected = fileKeys(f, fullName(m_LocalDevice), 0);
        // Confirmed, size and lastModified describe the current version, so they must be absent
        // and not zero. The size 0 passed to fileKeys() is dropped here, while "created" stays
        // because it is expected from the file row.
        expected.remove(QStringLiteral("confirmed"));
        expected.remove(QStringLiteral("size"));
        expected.remove(QStringLiteral("lastModified"));
        FILEVIEWS_COMPARE_MAP(filetoWebVariant(f).toMap(), expected);
    }

    void hiddenCreatorIsAnonymous()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Hidden");
        // Everything but seeing members, and not the owner (who sees all).
        options.localRights = 0x7FE;
        // Both settings are needed: with the default ownership the missing right would have no
        // effect on what the local user sees.
        options.localOwner = false;
        makeSpace(options);
        // The creator has to be bob so that there is another member's name to hide. The content
        // "bob's" gives the size 5 expected below.
        const quint32 id = m_Tree->file(QStringLiteral("/b.txt"), "bob's", byDevice(m_Bob.deviceIDs.value(0)));
        refreshCaches();
        const CDBFile f = file(id);
        FILEVIEWS_COMPARE_MAP(filetoWebVariant(f).toMap(), fileKeys(f, QStringLiteral("Anonymous"), 5));
        // The version hides the creator's address.
        const QVariantMap version = versionToVariant(CGuiItemCache::instance()->getVersion(f.getCurrentVersionID(), true));
        QVERIFY(!version.contains(QStringLiteral("creatorAddressId")));
    }

    void versionObject()
    {
        makeSpace();
        CSpaceTreeOptions three = byDevice(m_Bob.deviceIDs.value(0));
        three.versions = 3;
        const quint32 id = m_Tree->file(QStringLiteral("/v.txt"), "third", three);
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/v.txt"));
        QCOMPARE(versions.size(), 3);
        // Gives the newest version two predecessors and a deleter. ParentVersionID and
        // ResolvingVersionID together are expected as parentVersionIds, in that order: the first
        // version, then the second.
        QVERIFY(fileviewsUpdate(QStringLiteral("tbl_version"), versions.at(2),
            {{"ParentVersionID", versions.at(0)}, {"ResolvingVersionID", versions.at(1)},
                {"DeleterID", m_LocalDevice}, {"DeleteTime", 2000.0}, {"Flags", 8}}));
        refreshCaches();
        const CDBVersion version = CGuiItemCache::instance()->getVersion(versions.at(2), true);
        QVariantMap expected;
        // The content "third" belongs to the newest of the three versions, hence size 5 and
        // version number 3.
        expected.insert(QStringLiteral("size"), qint64(5));
        expected.insert(QStringLiteral("versionId"), versions.at(2));
        expected.insert(QStringLiteral("fileId"), id);
        expected.insert(QStringLiteral("spaceId"), m_Space->getSpaceID());
        expected.insert(QStringLiteral("created"), kFileviewsTime);
        expected.insert(QStringLiteral("versionNumber"), 3u);
        expected.insert(QStringLiteral("isConflicted"), true);
        expected.insert(QStringLiteral("creatorAddressId"), m_Bob.addressID);
        expected.insert(QStringLiteral("parentVersionIds"), QVariantList{versions.at(0), versions.at(1)});
        expected.insert(QStringLiteral("deleted"), true);
        FILEVIEWS_COMPARE_MAP(versionToVariant(version), expected);

        // The first version has neither parents nor a deleter.
        const QVariantMap first = versionToVariant(CGuiItemCache::instance()->getVersion(versions.at(0), true));
        QCOMPARE(first.value(QStringLiteral("parentVersionIds")).toList(), QVariantList());
        QVERIFY(!first.contains(QStringLiteral("deleted")));
    }

    void publishKeys()
    {
        makeSpace();
        CFakeHostCalls host;
        const quint32 id = m_Tree->file(QStringLiteral("/report.txt"), "report", byDevice(m_LocalDevice));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/report.txt"));
        // The last three bytes, "f?>", are chosen for the alphabet check: they encode to "Zj8-" in
        // URL-safe Base64 but to "Zj8+" in the standard one. At 18 bytes the key gives exactly 24
        // characters.
        const QByteArray key("0123456789abcdef?>");
        QVERIFY(publish(id, versionID, {{"PublishFlags", 2}, {"Key", locallyEncrypted(key)}}) != 0);
        // The answer has to be queued before the map is built, because building it triggers the
        // host call. The host supplies only the address; the "?k=" part with the decrypted key is
        // expected to be added to it.
        host.queueAnswer(QStringLiteral("getPublishUrl"), true, QStringLiteral("https://pub.example/p/report.txt"));
        const CDBFile f = file(id);
        QVariantMap expected = fileKeys(f, fullName(m_LocalDevice), 6);
        expected.insert(QStringLiteral("hasPublishedVersions"), true);
        // URL-safe Base64 of the key, without the fill.
        expected.insert(QStringLiteral("publicUrl"), QStringLiteral("https://pub.example/p/report.txt?k=MDEyMzQ1Njc4OWFiY2RlZj8-"));
        // ExpiryTime 0.0 means no expiry and is expected as an empty string, with the key still
        // present.
        expected.insert(QStringLiteral("publishExpiryTime"), QString());
        expected.insert(QStringLiteral("publishPasswordSet"), false);
        FILEVIEWS_COMPARE_MAP(filetoWebVariant(f).toMap(), expected);
        const QList<CFakeHostCalls::Call> calls = host.calls(QStringLiteral("getPublishUrl"));
        // One call is expected for the whole map, and since this row has no ShortUrlPath the host
        // must not be asked for a short URL.
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls.first().args.contains(QVariant(QStringLiteral("report.txt"))));
        QVERIFY(host.calls(QStringLiteral("getShortUrl")).isEmpty());
    }

    // Counterpart of publishKeys(), read through the version map instead of the file map. With a
    // ShortUrlPath stored, the decrypted path goes to getShortUrl, the answer is used unchanged,
    // and getPublishUrl is not called.
    void publishShortUrl()
    {
        makeSpace();
        CFakeHostCalls host;
        const quint32 id = m_Tree->file(QStringLiteral("/short.txt"), "short", byDevice(m_LocalDevice));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/short.txt"));
        // Stored as milliseconds since the epoch in a double; the time of day is included so that
        // a value cut to the date would not pass.
        const QDateTime expiry(QDate(2031, 2, 3), QTime(4, 5, 6), Qt::UTC);
        QVERIFY(publish(id, versionID,
                    {{"PublishFlags", 1}, {"ShortUrlPath", locallyEncrypted("s/Ab12")},
                        {"ExpiryTime", double(expiry.toMSecsSinceEpoch())}})
            != 0);
        host.queueAnswer(QStringLiteral("getShortUrl"), true, QStringLiteral("https://pub.example/s/Ab12"));
        const QVariantMap version = versionToVariant(CGuiItemCache::instance()->getVersion(versionID, true));
        QCOMPARE(version.value(QStringLiteral("publicUrl")).toString(), QStringLiteral("https://pub.example/s/Ab12"));
        QCOMPARE(version.value(QStringLiteral("publishExpiryTime")).toDateTime(), expiry);
        QCOMPARE(version.value(QStringLiteral("publishPasswordSet")), QVariant(true));
        const QList<CFakeHostCalls::Call> calls = host.calls(QStringLiteral("getShortUrl"));
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls.first().args.contains(QVariant(QStringLiteral("s/Ab12"))));
        QVERIFY(host.calls(QStringLiteral("getPublishUrl")).isEmpty());
    }

    void retentionStartTime_data()
    {
        QTest::addColumn<uint>("period");
        QTest::addColumn<uint>("month");
        QTest::addColumn<uint>("year");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("start");
        // Below 12 months the document month counts and the year 2020 is ignored: the start is the
        // first day of the latest such month up to today. Seen from 10 March 2031, September gives
        // 1 September 2030 and February gives 1 February 2031.
        QTest::newRow("6 months, September in March") << 6u << 9u << 2020u << QDate(2031, 3, 10) << QDate(2030, 9, 1);
        QTest::newRow("6 months, February in March") << 6u << 2u << 2020u << QDate(2031, 3, 10) << QDate(2031, 2, 1);
        // The current month counts as already reached, so March on 31 March 2031 starts on 1 March
        // 2031, not a year earlier.
        QTest::newRow("11 months, this month") << 11u << 3u << 2020u << QDate(2031, 3, 31) << QDate(2031, 3, 1);
        // From 12 months on the roles swap: the month is ignored and the start is 1 January of the
        // document year, here 2028.
        QTest::newRow("12 months") << 12u << 9u << 2028u << QDate(2031, 3, 10) << QDate(2028, 1, 1);
        QTest::newRow("24 months") << 24u << 9u << 2028u << QDate(2031, 3, 10) << QDate(2028, 1, 1);
    }

    void retentionStartTime()
    {
        QFETCH(uint, period);
        QFETCH(uint, month);
        QFETCH(uint, year);
        QFETCH(QDate, today);
        QFETCH(QDate, start);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Retention");
        options.columns.insert(QStringLiteral("DataRetentionPeriod"), period);
        makeSpace(options);
        QVERIFY(m_Space->isDataRetentionEnabled());
        CSpaceTreeOptions o = byDevice(m_LocalDevice);
        o.fileColumns.insert(QStringLiteral("DocumentMonth"), month);
        o.fileColumns.insert(QStringLiteral("DocumentYear"), year);
        // This flag is what the preventAutoTrash check at the end of the test relies on.
        o.extraFlags = CDBFileFlag::DeleteBlocker;
        const quint32 id = m_Tree->file(QStringLiteral("/kept.txt"), "kept", o);
        refreshCaches();
        // Noon UTC keeps the local date equal to the UTC date in zones from 12 hours behind to
        // just under 12 hours ahead, so the expected month does not depend on where the test runs.
        CFakeClock clock(QDateTime(today, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
        const QVariantMap map = filetoWebVariant(file(id)).toMap();
        QCOMPARE(map.value(QStringLiteral("retentionStartTime")).toDateTime(), QDateTime(start, QTime(0, 0), Qt::LocalTime));
        // QDateTime equality compares instants, so a UTC value for the same moment would pass the
        // line above. The time spec therefore gets its own check.
        QCOMPARE(map.value(QStringLiteral("retentionStartTime")).toDateTime().timeSpec(), Qt::LocalTime);
        QCOMPARE(map.value(QStringLiteral("preventAutoTrash")), QVariant(true));
    }

    void syncStateOfJoiningSpace()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Joining");
        options.phase = CSpace::P_JOINING;
        makeSpace(options);
        const quint32 id = m_Tree->file(QStringLiteral("/sub/j.txt"), "join", byDevice(m_LocalDevice));
        refreshCaches();
        const CDBFile f = file(id);
        // While the Space is still joining, state and stat maps have to be empty even though the
        // file record exists. Only the path variant answers, with the parent folder and no
        // trailing slash.
        QCOMPARE(fileToFileStateVariantM(f), QVariantMap());
        FILEVIEWS_COMPARE_MAP(fileToFileStatePathVariant(f).toMap(), (QVariantMap{{"path", QStringLiteral("/sub")}}));
        QCOMPARE(fileToFileSysytemStatVariantM(f), QVariantMap());
    }

    void syncState()
    {
        makeSpace();
        CSpaceTreeOptions o = byDevice(m_LocalDevice);
        o.extraFlags = CDBFileFlag::NameConflict;
        const quint32 id = m_Tree->file(QStringLiteral("/s.txt"), "state", o);
        const quint32 folderID = m_Tree->folder(QStringLiteral("/f"), byDevice(m_LocalDevice));
        refreshCaches();
        const CDBFile f = file(id);
        // Done after the refresh and the read, since the lock needs the record's global ID.
        lockByOther(f.getGlobalID());
        FILEVIEWS_COMPARE_MAP(fileToFileStateVariantM(f),
            (QVariantMap{{"name", QStringLiteral("s.txt")}, {"isDir", false}, {"fileId", id}, {"hasConflict", 1},
                {"isTrashed", false}, {"isPublished", false}, {"isLockedByMe", false}, {"isLockedByOther", true},
                {"synced", true}}));
        // A folder's state has no isPublished and no lock keys, and hasConflict is the number 0 or
        // 1, not a bool.
        FILEVIEWS_COMPARE_MAP(fileToFileStateVariantM(file(folderID)),
            (QVariantMap{{"name", QStringLiteral("f")}, {"isDir", true}, {"fileId", folderID}, {"hasConflict", 0},
                {"isTrashed", false}, {"synced", true}}));
    }

    void permissionsToMode_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<uint>("mode");
        QTest::newRow("none") << 0 << 0u;
        QTest::newRow("rw-r--r--") << int(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther) << 0644u;
        QTest::newRow("user bits") << int(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser) << 0700u;
        // Qt keeps owner and user bits apart while a Unix mode has one digit for both. They have
        // to be merged, so 0x7700 gives 0700, the same as the user bits alone.
        QTest::newRow("owner and user") << 0x7700 << 0700u;
        QTest::newRow("group") << 0x70 << 070u;
        QTest::newRow("other") << 0x7 << 07u;
        QTest::newRow("all") << 0x7777 << 0777u;
        // Each digit gets a different single right: owner write is 2, group execute 1, other write
        // 2, which makes 0212. Swapped groups or bits would show up here.
        QTest::newRow("write and execute") << int(QFile::WriteOwner | QFile::ExeGroup | QFile::WriteOther) << 0212u;
    }

    void permissionsToMode()
    {
        QFETCH(int, permissions);
        QFETCH(uint, mode);
        // The leading colons are required: inside this slot the plain name would find the slot
        // itself and not the function under test.
        QCOMPARE(::permissionsToMode(QFile::Permissions(permissions)), mode);
    }

    // Each scenario is a list of words that overlay() turns into rows and flags. Rows that combine
    // words fix which state wins: trashed (4) over conflict (3), and stale (7) or downloading (8)
    // over a lock (6).
    void overlay_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("overlay");
        QTest::newRow("in sync") << "plain" << 2;
        QTest::newRow("trashed and in conflict") << "trashed conflict" << 4;
        QTest::newRow("version conflict") << "conflict" << 3;
        QTest::newRow("version number 0") << "unconfirmed" << 1;
        QTest::newRow("folder with inbox") << "inbox folder" << 5;
        QTest::newRow("root folder takes the Space overlay") << "root" << 7;
        QTest::newRow("offline-available root") << "root offline" << 2;
        QTest::newRow("offline-available folder") << "offline folder" << 2;
        QTest::newRow("folder") << "folder" << 7;
        QTest::newRow("stale, not downloading") << "stale" << 7;
        QTest::newRow("stale and downloading") << "stale downloading" << 8;
        QTest::newRow("soft lock by another user") << "locked" << 6;
        QTest::newRow("soft-locked but stale") << "locked stale" << 7;
        QTest::newRow("soft-locked, stale, downloading") << "locked stale downloading" << 8;
        QTest::newRow("read confirmation unopened") << "unopened" << 9;
        QTest::newRow("read confirmation opened") << "opened" << 2;
        QTest::newRow("published") << "published" << 5;
    }

    void overlay()
    {
        QFETCH(QString, scenario);
        QFETCH(int, overlay);
        // Matching whole words instead of substrings matters here, because "unopened" contains
        // "opened".
        const QStringList words = scenario.split(QLatin1Char(' '));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Overlay");
        if (words.contains(QLatin1String("offline")) && words.contains(QLatin1String("root")))
            options.flags |= CSpace::SF_OfflineAvailable;
        if (words.contains(QLatin1String("unopened")) || words.contains(QLatin1String("opened")))
            options.flags |= CSpace::SF_ReadConfirmations;
        makeSpace(options);
        FileviewsDownloads downloads;
        // Installed after downloads is declared, so it is destroyed first and the replaced
        // instance never refers to a dead object.
        CTransferManager::CScopedInstanceForTesting transfers(&downloads);

        quint32 id = 0;
        CSpaceTreeOptions o = byDevice(m_LocalDevice);
        // byDevice() turns this off, but the overlay rows need files that count as present in the
        // file system.
        o.inFS = true;
        // Zero marks the version as not yet opened. Other scenarios get a nonzero time, so
        // "opened" differs from "unopened" in this column alone.
        o.versionColumns.insert(QStringLiteral("OpenTime"), words.contains(QLatin1String("unopened")) ? 0.0 : 1000.0);
        if (words.contains(QLatin1String("trashed")))
            o.extraFlags |= CDBFileFlag::Trashed;
        if (words.contains(QLatin1String("conflict")))
            o.extraFlags |= CDBFileFlag::VersionConflict;
        if (words.contains(QLatin1String("unconfirmed")))
            o.versionColumns.insert(QStringLiteral("VersionNo"), 0);
        // A listed download counts only for files flagged as offline-available, which
        // downloadTest() checks on its own, so the downloading rows need the flag too.
        if (words.contains(QLatin1String("offline")) || words.contains(QLatin1String("downloading")))
            o.extraFlags |= CDBFileFlag::OfflineAvailable;
        if (words.contains(QLatin1String("root"))) {
            // The root folder already exists with the Space, so the options in o do not reach it.
            // That is why the offline root scenario sets a flag on the Space instead.
            id = m_Space->getLocalSpaceRootFileID();
        } else if (words.contains(QLatin1String("folder"))) {
            id = m_Tree->folder(QStringLiteral("/box"), o);
            if (words.contains(QLatin1String("inbox")))
                QVERIFY(m_Fixture->db().addInbox(m_Space->getSpaceID(), m_LocalDevice, QStringLiteral("/box/")) != 0);
        } else {
            if (words.contains(QLatin1String("stale")))
                o.versions = 2;
            id = m_Tree->file(QStringLiteral("/o.txt"), "overlay", o);
            // Ordered from oldest to newest. For the stale scenarios the file has two versions and
            // CurrentVersionIDInFS is set to the first, so the local copy lags behind the current
            // one.
            const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/o.txt"));
            if (words.contains(QLatin1String("stale")))
                QVERIFY(fileviewsUpdate(QStringLiteral("tbl_file"), id, {{"CurrentVersionIDInFS", versions.first()}}));
            if (words.contains(QLatin1String("downloading"))) {
                const CDBVersion current = CGuiItemCache::instance()->getVersion(versions.last(), true);
                // The newest version is the one a stale file still has to fetch, so its resource
                // ID is listed and not that of the local version.
                downloads.downloading.insert(current.getResourceID());
            }
            if (words.contains(QLatin1String("published")))
                QVERIFY(publish(id, versions.last(), {}) != 0);
        }
        QVERIFY(id != 0);
        refreshCaches();
        const CDBFile f = file(id);
        QVERIFY(f.isValid(true));
        if (words.contains(QLatin1String("locked")))
            lockByOther(f.getGlobalID());
        const QVariantMap map = getFileOverlayFromFile(f);
        QCOMPARE(map.value(QStringLiteral("overlay")).toInt(), overlay);
        QCOMPARE(map.value(QStringLiteral("fileId")).toUInt(), id);
        QCOMPARE(map.value(QStringLiteral("name")).toString(), f.getName());
    }

    // Both records give an empty map, but only one is an error: a default-constructed record is
    // accepted silently, while one with just a name set must also log a failed assertion.
    void overlayOfEmptyAndInvalidRecords()
    {
        CLogCapture log;
        QCOMPARE(getFileOverlayFromFile(CDBFile()), QVariantMap());
        QVERIFY(log.assertConditions().isEmpty());
        CDBFile invalid;
        invalid.setName(QStringLiteral("x"));
        QCOMPARE(getFileOverlayFromFile(invalid), QVariantMap());
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("fileEntry.isValid()")});
    }

    void statObjects()
    {
        makeSpace();
        const quint32 folderID = m_Tree->folder(QStringLiteral("/stat"), byDevice(m_LocalDevice));
        // Version 4242 has no row in this fresh database, so the file points to a version that
        // cannot be loaded.
        const quint32 fileID = m_Fixture->db().addFile(m_Space->getSpaceID(), QStringLiteral("/stat/"),
            QStringLiteral("nov.txt"),
            {{"CreatorID", m_LocalDevice}, {"Permissions", 0x6644}, {"CurrentVersionID", 4242},
                {"Flags", 4 | 128}, {"GlobalID", QByteArray("nov-file")}});
        refreshCaches();
        // For a folder the size is present as 0, the creation date is a double in milliseconds,
        // and the permissions are a numeric mode, unlike the text used in filetoWebVariant().
        FILEVIEWS_COMPARE_MAP(fileToFileSysytemStatVariantM(file(folderID)),
            (QVariantMap{{"spaceId", m_Space->getSpaceID()}, {"fileId", folderID}, {"isDir", true}, {"isTrashed", false},
                {"isVisible", true}, {"isVirtual", false}, {"name", QStringLiteral("stat")}, {"path", QStringLiteral("/")},
                {"permissions", 0755u}, {"isCached", false}, {"size", 0},
                {"creationDate", double(kFileviewsTime.toMSecsSinceEpoch())}}));
        // Capturing starts after the folder call, so the single critical entry expected below can
        // only come from the file.
        CLogCapture log;
        // Without a usable version the map still carries the file's own data, but size and
        // creationDate are left out.
        FILEVIEWS_COMPARE_MAP(fileToFileSysytemStatVariantM(file(fileID)),
            (QVariantMap{{"spaceId", m_Space->getSpaceID()}, {"fileId", fileID}, {"isDir", false}, {"isTrashed", false},
                {"isVisible", true}, {"isVirtual", false}, {"name", QStringLiteral("nov.txt")},
                {"path", QStringLiteral("/stat/")}, {"permissions", 0644u}, {"isCached", true}}));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(log.contains(QStringLiteral("Version is not valid for file ID %1 Name: nov.txt").arg(fileID)));
    }

    void folderSizeInfo()
    {
        makeSpace();
        const quint32 top = m_Tree->folder(QStringLiteral("/top"), byDevice(m_LocalDevice));
        m_Tree->file(QStringLiteral("/top/a.txt"), "aaaa", byDevice(m_LocalDevice));
        m_Tree->file(QStringLiteral("/top/mid/b.txt"), "bbbbbb", byDevice(m_LocalDevice));
        m_Tree->file(QStringLiteral("/top/mid/low/c.txt"), "c", byDevice(m_LocalDevice));
        m_Tree->file(QStringLiteral("/other.txt"), "not counted", byDevice(m_LocalDevice));
        // A file without any version: it raises the file count but adds no bytes.
        QVERIFY(m_Fixture->db().addFile(m_Space->getSpaceID(), QStringLiteral("/top/mid/"), QStringLiteral("none.txt"),
                    {{"CreatorID", m_LocalDevice}, {"GlobalID", QByteArray("none-file")}})
            != 0);
        refreshCaches();
        long long size = 0;
        int files = 0;
        getFolderSizeInfo(file(top), &size, &files);
        // Summed over all levels below /top: 4 + 6 + 1 = 11 bytes. The count of 4 is a.txt, b.txt,
        // c.txt and none.txt; subfolders are not counted, and other.txt lies outside.
        QCOMPARE(size, 11LL);
        QCOMPARE(files, 4);
    }

    void downloadTest()
    {
        makeSpace();
        FileviewsDownloads downloads;
        CTransferManager::CScopedInstanceForTesting transfers(&downloads);
        CSpaceTreeOptions o = byDevice(m_LocalDevice);
        const quint32 plainID = m_Tree->file(QStringLiteral("/d.txt"), "dl", o);
        o.extraFlags = CDBFileFlag::OfflineAvailable;
        const quint32 offlineID = m_Tree->file(QStringLiteral("/e.txt"), "dl", o);
        refreshCaches();
        // Both files are listed as downloading, so the different results below can only come from
        // the OfflineAvailable flag.
        for (const quint32 id : {plainID, offlineID}) {
            const CDBVersion version = CGuiItemCache::instance()->getVersion(file(id).getCurrentVersionID(), true);
            downloads.downloading.insert(version.getResourceID());
        }
        QVERIFY(!isDownloading(file(plainID)));
        QVERIFY(isDownloading(file(offlineID)));
        // With the list empty, the flagged file must report false as well: the flag alone is not
        // enough.
        downloads.downloading.clear();
        QVERIFY(!isDownloading(file(offlineID)));
    }

    void apiFileObjectAndHelpers()
    {
        QCOMPARE(boolToVariant(true).toMap(), (QVariantMap{{"result", true}}));
        QCOMPARE(boolToVariant(false).toMap(), (QVariantMap{{"result", false}}));
        CLogCapture log;
        QCOMPARE(filetoWebVariant(CDBFile()).toMap(), QVariantMap());
        // value(0) yields an empty string when nothing was logged, so the comparison fails cleanly
        // instead of reading past the end. Only the first assertion is checked; later ones are
        // allowed.
        QCOMPARE(log.assertConditions().value(0), QStringLiteral("file.isValid()"));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included after
// it, as done below.
KM_TEST_MAIN(TestFileViews)

#include "tst_fileviews.moc"
