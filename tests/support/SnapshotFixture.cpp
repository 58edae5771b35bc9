/*
 * Fills a Space's database tables with one known set of rows and gives tests the means to read,
 * write and compare snapshot files. The rows go in by dependency, members and folders first, then
 * files with their versions, then what refers to them, and the IDs a test needs come back in one
 * structure. Snapshot files are read back into records, which can be reduced to their types and
 * row IDs for comparison; in the other direction records are encoded to bytes and written to the
 * Space's temporary snapshot folder. A small task that stops being runnable after a set number of
 * checks lets a test end work at a chosen point.
 */
#include "support/SnapshotFixture.h"

#include <memory>

#include <QDataStream>
#include <QDir>
#include <QFile>

#include "core/Space.h"
#include "cryptography/BasicCrypter.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBQuery.h"
#include "sync/Snapshot.h"
#include "snapshots/SnapshotCrypter.h"
#include "support/DBFixture.h"

CSnapshotTestTask::CSnapshotTestTask(int runnableCalls)
    : CTask(TaskSnapshot, QStringLiteral("CSnapshotTestTask"), QStringLiteral("Snapshot test"), -1)
    , runnableCalls(runnableCalls)
{
}

CSnapshotTestTask::~CSnapshotTestTask() = default;

// With runnableCalls = 2 the first two checks give true and the third and later ones false; 0
// refuses from the start, and a negative number never refuses.
bool CSnapshotTestTask::isRunnable(bool, bool) const
{
    // Counts even when there is no limit, so a test can first learn how many checks a run makes
    // and then choose where to stop it.
    const int n = calls++;
    return runnableCalls < 0 || n < runnableCalls;
}

namespace {

// Encrypts with the crypter the snapshot code itself uses for secrets, so the publication rows
// hold their key and short path in the form that code can decrypt.
QByteArray snapshotFixtureEncrypt(const QByteArray &plain)
{
    QByteArray encrypted;
    std::unique_ptr<CBasicCrypter> crypter = createSnapshotSecretCrypter();
    crypter->encrypt([] { return true; }, plain, encrypted);
    return encrypted;
}

} // namespace

namespace SnapshotFixture {

// When the Space cannot be added the result comes back at once with a null space, so callers check
// that first. The spaceID is set only at the very end.
CSnapshotFixtureSpace build(CSpaceFixture &fixture, const QString &name)
{
    CSnapshotFixtureSpace s;
    CSpaceFixture::SpaceOptions options;
    options.name = name;
    s.space = fixture.addSpace(options);
    if (!s.space)
        return s;
    const quint32 sid = s.space->getSpaceID();
    CDBFixture &db = fixture.db();
    s.local = fixture.localMember(sid);
    // value(0) gives 0 instead of failing when the member has no device.
    s.localDevice = s.local.deviceIDs.value(0);
    const quint32 dev = s.localDevice;

    CSpaceFixture::MemberOptions bob;
    bob.userName = QStringLiteral("bob");
    bob.email = QStringLiteral("bob@example.org");
    // Two devices with default options; only the first one serves as a creator below, the second
    // exists just as a device row.
    bob.devices << CSpaceFixture::DeviceOptions() << CSpaceFixture::DeviceOptions();
    s.bob = fixture.addMember(sid, bob);
    CSpaceFixture::MemberOptions carol;
    carol.userName = QStringLiteral("carol");
    carol.email = QStringLiteral("carol@example.org");
    carol.rights = 0x1;
    s.carol = fixture.addMember(sid, carol);
    const quint32 bobDev = s.bob.deviceIDs.value(0);

    // Prefixes the global IDs so that Spaces built under different names in one database do not
    // collide. Characters outside Latin-1 are lost in the conversion, so names should differ in
    // plain characters.
    const QByteArray tag = name.toLatin1();
    s.folders << db.addFolder(sid, QStringLiteral("/"), QStringLiteral("a"),
        {{"CreatorID", dev}, {"GlobalID", tag + "-dir-a"}});
    s.folders << db.addFolder(sid, QStringLiteral("/a/"), QStringLiteral("b"),
        {{"CreatorID", bobDev}, {"GlobalID", tag + "-dir-b"}});
    s.folders << db.addFolder(sid, QStringLiteral("/"), QStringLiteral("v"),
        {{"CreatorID", dev}, {"GlobalID", tag + "-dir-v"}, {"Flags", 5u | 32u}});

    struct FileSpec {
        QString path;
        QString name;
        unsigned flags;
        int versions;
        QVariantMap extra;
    };
    // The order is fixed, since rows below pick files and versions by index. The version counts 2,
    // 3, 1 and 1 put x.txt at versions[0] and [1], y.txt at [2] to [4], t.txt at [5] and the last
    // file at [6].
    const QList<FileSpec> specs {
        {QStringLiteral("/a/"), QStringLiteral("x.txt"), 4u, 2, {{"Permissions", 0x7755}}},
        {QStringLiteral("/a/b/"), QStringLiteral("y.txt"), 4u, 3, {{"DocumentMonth", 5}, {"DocumentYear", 2026}}},
        {QStringLiteral("/"), QStringLiteral("t.txt"), 4u | 2u, 1,
            {{"TrasherID", bobDev}, {"TrashTime", 5000.0}}},
        {QStringLiteral("/v/"), QStringLiteral("bad:name"), 4u | 32u | 64u, 1, {}},
    };
    int serial = 0;
    for (const FileSpec &spec : specs) {
        // The extra columns go in first, so the common ones inserted after them win if a name
        // occurs twice.
        QVariantMap columns = spec.extra;
        columns.insert(QStringLiteral("CreatorID"), dev);
        columns.insert(QStringLiteral("Flags"), spec.flags);
        columns.insert(QStringLiteral("VersionNo"), spec.versions);
        columns.insert(QStringLiteral("GlobalID"), tag + "-file-" + QByteArray::number(++serial));
        const quint32 file = db.addFile(sid, spec.path, spec.name, columns);
        s.files << file;
        // Links the versions into a chain: the first has parent 0, each later one the row before
        // it. After the loop it holds the newest version's ID.
        quint32 parent = 0;
        for (int v = 1; v <= spec.versions; ++v) {
            // Odd versions come from the local device and even ones from bob's. All versions of a
            // file share one ResourceID, while the fingerprint depends on the number alone, so the
            // first versions of all files carry "fp1".
            parent = db.addVersion(sid, file, unsigned(v),
                {{"CreatorID", v % 2 ? dev : bobDev}, {"ParentVersionID", parent},
                    {"Size", 100 * v}, {"CreateTime", 2000.0 + v},
                    {"AddedToSpaceTime", 3000.0 + v},
                    {"GlobalID", tag + "-ver-" + QByteArray::number(file) + "-" + QByteArray::number(v)},
                    {"ResourceID", tag + "-res-" + QByteArray::number(file)},
                    {"Fingerprint", QByteArray("fp") + QByteArray::number(v)}});
            s.versions << parent;
        }
        // The file row has to exist before its versions can name it, so its current version can
        // only be filled in afterwards.
        CDBQuery q = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = ? WHERE ID = ?"));
        q.bindValue(0, QVariant(parent));
        q.bindValue(1, QVariant(file));
        q.execute();
    }

    s.comments << CDBFixture::insertRow(QStringLiteral("tbl_comment"),
        {{"SpaceID", sid}, {"FileID", s.files[0]}, {"VersionID", s.versions[1]},
            {"CreatorID", dev}, {"CreateTime", 7000.0}, {"GlobalID", tag + "-comment-1"},
            {"Comment", QStringLiteral("looks good")}});
    // versions[3] is the second of the three versions of y.txt, so this comment hangs on an older
    // version, while the first comment is on the current version of x.txt.
    s.comments << CDBFixture::insertRow(QStringLiteral("tbl_comment"),
        {{"SpaceID", sid}, {"FileID", s.files[1]}, {"VersionID", s.versions[3]},
            {"CreatorID", bobDev}, {"CreateTime", 7100.0}, {"GlobalID", tag + "-comment-2"},
            {"Comment", QStringLiteral("second")}});

    // The plain key and path are returned to the test, while the rows get them encrypted.
    s.publicationKey = QByteArray("publication-key-0123456789abcdef");
    s.publicationPath = QStringLiteral("s/Ab12Cd");
    const QVariantMap publication {{"SpaceID", sid}, {"FileID", s.files[0]},
        {"VersionID", s.versions[1]}, {"PublisherID", dev}, {"PublishTime", 8000.0},
        {"Key", snapshotFixtureEncrypt(s.publicationKey)},
        {"ShortUrlPath", snapshotFixtureEncrypt(s.publicationPath.toUtf8())},
        {"PublishName", QStringLiteral("x.txt")}};
    // Three publications of the same version differ only in the expiry and deletion columns. Only
    // the ID of the one with neither is returned, so a test can tell it from the other two.
    QVariantMap active = publication;
    s.activePublication = CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), active);
    QVariantMap expired = publication;
    expired.insert(QStringLiteral("ExpiryTime"), 9000.0);
    CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), expired);
    QVariantMap deleted = publication;
    deleted.insert(QStringLiteral("DeleteTime"), 9500.0);
    deleted.insert(QStringLiteral("DeleterID"), dev);
    CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"), deleted);

    CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
        {{"SpaceID", sid}, {"SpaceMetaName", QStringLiteral("g1")},
            {"SpaceMetaValue", QStringLiteral("v1")}, {"Type", 1}});
    CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
        {{"SpaceID", sid}, {"SpaceMetaName", QStringLiteral("l1")},
            {"SpaceMetaValue", QStringLiteral("local")}, {"Type", 0}});
    // The Type 0 entry was inserted between the two of Type 1, so a reader that filters by type
    // has to skip a row in the middle and not just at the end.
    CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
        {{"SpaceID", sid}, {"SpaceMetaName", QStringLiteral("g2")},
            {"SpaceMetaValue", QStringLiteral("v2")}, {"Type", 1}});

    s.inboxes << db.addInbox(sid, dev, QStringLiteral("/a/"),
        {{"GlobalID", tag + "-inbox-1"}, {"PasswordHash", QByteArray("hash-1")},
            {"Description", QStringLiteral("uploads")}, {"MaxFileCount", 10},
            {"MaxFileSize", qlonglong(1000)}});
    // Unlike the first inbox this one carries a deleter and a deletion time; both IDs are
    // returned.
    s.inboxes << db.addInbox(sid, dev, QStringLiteral("/a/b/"),
        {{"GlobalID", tag + "-inbox-2"}, {"PasswordHash", QByteArray("hash-2")}, {"Flags", 1u},
            {"DeleterID", bobDev}, {"DeleteTime", 6000.0}});

    s.logDetails << db.addLogDetail(sid, QStringLiteral("d1"));
    s.logDetails << db.addLogDetail(sid, QStringLiteral("d2"));
    // Columns common to the three log rows, which then differ in Flags and in their detail. Only
    // the first row's ID and its two meta rows are returned; the others are there to show whether
    // a selection by Flags leaves them out.
    const QVariantMap who {{"UserID", s.local.userID}, {"DeviceID", dev},
        {"AddressID", s.local.addressID}};
    QVariantMap shared = who;
    shared.insert(QStringLiteral("Flags"), 1u);
    shared.insert(QStringLiteral("DetailID1"), s.logDetails[0]);
    s.sharedLog = db.addLog(sid, shared);
    QVariantMap local = who;
    local.insert(QStringLiteral("Flags"), 2u);
    local.insert(QStringLiteral("DetailID1"), s.logDetails[1]);
    const quint32 localLog = db.addLog(sid, local);
    QVariantMap remote = who;
    remote.insert(QStringLiteral("Flags"), 32u);
    const quint32 remoteLog = db.addLog(sid, remote);
    s.sharedLogMetas << db.addLogMeta(sid, s.sharedLog, 1, s.files[0]);
    s.sharedLogMetas << db.addLogMeta(sid, s.sharedLog, 7, 0x20);
    db.addLogMeta(sid, localLog, 1, s.files[1]);
    db.addLogMeta(sid, remoteLog, 1, s.files[1]);

    s.spaceID = sid;
    return s;
}

// Reads records until loadData() returns false; that last record is not added to the list.
// complete tells a stream that ended with its end marker from one that broke off, and is also
// false when the file does not open. Records read before a break are still returned.
QList<CSnapshotData> readRecords(const CPath &file, bool *complete)
{
    QList<CSnapshotData> records;
    if (complete)
        *complete = false;
    CEncryptedFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return records;
    QDataStream stream(&in);
    for (;;) {
        // A new record for each pass, so no field of the previous one can remain in it.
        CSnapshotData record(CSnapshotDataType::SDT_EndOfStream);
        if (record.loadData(stream)) {
            records << record;
            continue;
        }
        if (complete)
            *complete = record.getSnapshotDataType() == CSnapshotDataType::SDT_EndOfStream;
        break;
    }
    return records;
}

QList<CSnapshotDataType::SnapshotDataType> types(const QList<CSnapshotData> &records)
{
    QList<CSnapshotDataType::SnapshotDataType> result;
    for (const CSnapshotData &record : records)
        result << record.getSnapshotDataType();
    return result;
}

// Joins the records in list order and adds no end marker of its own, so a list meant as a complete
// stream must contain one. storeData() runs on a copy of each record, not on the caller's list.
QByteArray encode(const QList<CSnapshotData> &records)
{
    QByteArray bytes;
    for (CSnapshotData record : records)
        bytes += record.storeData();
    return bytes;
}

// Writes the bytes as they are through a plain QFile, whereas readFile() and readRecords() go
// through CEncryptedFile. An existing file of the same id is replaced, and a short write counts as
// failure.
bool writeFile(CSpace *space, const QByteArray &id, const QByteArray &bytes)
{
    const CPath folder = CSnapshot::getTempSnapshotPathForSpace(space->getGlobalSpaceID());
    if (!QDir().mkpath(folder.absolutePathAndName()))
        return false;
    QFile file(folder.absolutePathAndName(true) + QString::fromLatin1(id));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An empty result means either an empty file or one that did not open.
QByteArray readFile(const CPath &path)
{
    CEncryptedFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each record type keeps its row in a member of its own, so the type decides which ID is read.
// Types without a case here, such as the end marker, give 0.
unsigned int recordID(const CSnapshotData &record)
{
    switch (record.getSnapshotDataType()) {
    case CSnapshotDataType::SDT_AddressData:
        return record.m_AddressData.getID();
    case CSnapshotDataType::SDT_UserData:
        return record.m_UserData.getID();
    case CSnapshotDataType::SDT_DeviceData:
        return record.m_DeviceData.getID();
    case CSnapshotDataType::SDT_FileData:
        return record.m_FileData.getID();
    case CSnapshotDataType::SDT_VersionData:
        return record.m_VersionData.getID();
    case CSnapshotDataType::SDT_PublishedVersionData:
        return record.m_PublishedVersionData.getID();
    case CSnapshotDataType::SDT_CommentData:
        return record.m_CommentData.getID();
    case CSnapshotDataType::SDT_LogDetailData:
        return record.m_LogDetailData.getID();
    case CSnapshotDataType::SDT_LogData:
        return record.m_LogData.getID();
    case CSnapshotDataType::SDT_LogMetaData:
        return record.m_LogMetaData.getID();
    case CSnapshotDataType::SDT_InboxData:
        return record.m_InboxData.getID();
    default:
        return 0;
    }
}

} // namespace SnapshotFixture
