/*
 * Prepares a database with the declared schema and fills it with rows for tests. The add methods
 * turn their arguments into a column map, in most cases defaults overlaid with the caller's
 * columns, and insertRow makes the statement from it and returns the new row's ID, or 0 on
 * failure. m_Serial is shared by the methods that generate global IDs, so their numbers rise
 * across tables: a space numbered 1 may be followed by a version numbered 2.
 */
#include "DBFixture.h"

#include <QFileInfo>
#include <QStringList>

#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "support/DBEngineTestUtil.h"

namespace {

// The caller's value wins: defaults with Phase 0 and columns with Phase 3 give Phase 3. Keys are
// compared with case, so "phase" would be added beside "Phase" instead of replacing it.
QVariantMap dbFixtureMerged(QVariantMap defaults, const QVariantMap &columns)
{
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        defaults.insert(it.key(), it.value());
    return defaults;
}

} // namespace

CDBFixture::CDBFixture()
{
    m_Valid = m_Database.isValid() && createDeclaredSchema();
}

CDBFixture::CDBFixture(const QString &keptFolder)
    : m_Database(keptFolder)
{
    // Looked up before any schema is created, because afterwards a new database could not be told
    // from a kept one. A kept file is used with the tables and rows it has; createDeclaredSchema
    // runs only for a new one.
    m_Reopened = m_Database.isValid() && QFileInfo::exists(m_Database.filePath());
    m_Valid = m_Database.isValid() && (m_Reopened || createDeclaredSchema());
}

CDBFixture::~CDBFixture() = default;

// Only the values are bound; table and column names go into the SQL text as they are, so they must
// be valid identifiers. At least one column is needed, since SQLite rejects an empty column list.
unsigned int CDBFixture::insertRow(const QString &table, const QVariantMap &columns)
{
    QStringList names;
    QStringList marks;
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it) {
        names << it.key();
        marks << QStringLiteral("?");
    }
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                              .arg(table, names.join(QStringLiteral(", ")),
                                                  marks.join(QStringLiteral(", "))));
    int position = 0;
    // QVariantMap iterates in key order, the same in both loops, so each value meets its own mark:
    // Name, Path and SpaceID take positions 0, 1 and 2.
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it)
        query.bindValue(position++, it.value());
    unsigned int id = 0;
    return query.executeAndGetLastInsertID(id) ? id : 0;
}

// The condition is raw SQL without the word WHERE. A failed statement also gives 0, because an
// invalid QVariant converts to 0, so a test expecting no rows should be sure that its table and
// column names are right.
int CDBFixture::count(const QString &table, const QString &where)
{
    QString statement = QStringLiteral("SELECT COUNT(*) FROM %1").arg(table);
    if (!where.isEmpty())
        statement += QStringLiteral(" WHERE %1").arg(where);
    return sqlScalar(statement).toInt();
}

unsigned int CDBFixture::addSpace(const QVariantMap &columns)
{
    // Advances even when the caller supplies a GlobalID, so generated numbers can have gaps.
    ++m_Serial;
    const QVariantMap defaults{{"Phase", 0}, {"Mode", 0}, {"CreationTime", 1000.0},
        {"GlobalID", QByteArray("space-") + QByteArray::number(m_Serial)},
        {"OriginalName", QByteArray("Space")}, {"SpaceKey", QByteArray("key")},
        {"URL", QByteArray("url")}};
    return insertRow(QStringLiteral("tbl_space"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addFile(
    unsigned int spaceID, const QString &path, const QString &name, const QVariantMap &columns)
{
    // No GlobalID is among the defaults; a test that needs one passes it in columns.
    const QVariantMap defaults{{"SpaceID", spaceID}, {"CreatorID", 1u}, {"Flags", 4u},
        {"CreateTime", 1000.0}, {"Path", path}, {"Name", name}};
    return insertRow(QStringLiteral("tbl_file"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addFolder(
    unsigned int spaceID, const QString &path, const QString &name, const QVariantMap &columns)
{
    // Merged twice: the 5 set here overrides addFile's default of 4, and a Flags value from the
    // caller overrides both.
    return addFile(spaceID, path, name, dbFixtureMerged({{"Flags", 5u}}, columns));
}

unsigned int CDBFixture::addVersion(unsigned int spaceID, unsigned int fileID,
    unsigned int versionNo, const QVariantMap &columns)
{
    ++m_Serial;
    // VersionNo is taken as given, not counted up from the file's existing versions. The tbl_file
    // row is not touched, so a test that needs the file to refer to this version must set that
    // itself.
    const QVariantMap defaults{{"SpaceID", spaceID}, {"FileID", fileID}, {"CreatorID", 1u},
        {"CreateTime", 1000.0}, {"Flags", 0u}, {"VersionNo", versionNo},
        {"GlobalID", QByteArray("version-") + QByteArray::number(m_Serial)}};
    return insertRow(QStringLiteral("tbl_version"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addSnapshot(unsigned int spaceID, const QVariantMap &columns)
{
    ++m_Serial;
    // DatabaseVersion is a fixed 51, not read from the engine; a test about another version
    // overrides it.
    const QVariantMap defaults{{"SpaceID", spaceID}, {"DatabaseVersion", 51u},
        {"SnapshotPhase", 0}, {"CreateTime", 1000.0},
        {"GlobalID", QByteArray("snapshot-") + QByteArray::number(m_Serial)},
        {"CreatorGlobalID", QByteArray("creator")}, {"KernelVersion", QString("1.0.0")},
        {"SpaceLogPosition", QString("")}};
    return insertRow(QStringLiteral("tbl_snapshot"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addPackage(
    unsigned int spaceID, const QByteArray &resourceID, int status, const QVariantMap &columns)
{
    // ResourceID is the caller's and has no serial, so packages that must differ need different
    // IDs passed in.
    const QVariantMap defaults{
        {"SpaceID", spaceID}, {"ResourceID", resourceID}, {"Status", status}, {"Size", 1}};
    return insertRow(QStringLiteral("tbl_package"), dbFixtureMerged(defaults, columns));
}

// The event methods take no column map: the row holds just the arguments, and other columns are
// left to the schema.
unsigned int CDBFixture::addEventOut(unsigned int spaceID, int type, const QByteArray &event)
{
    return insertRow(QStringLiteral("tbl_eventout"),
        {{"SpaceID", spaceID}, {"Type", type}, {"Event", event}});
}

unsigned int CDBFixture::addEventIn(unsigned int spaceID, int type, const QByteArray &event)
{
    return insertRow(QStringLiteral("tbl_eventin"),
        {{"SpaceID", spaceID}, {"Type", type}, {"Event", event}});
}

unsigned int CDBFixture::addEventDelayed(unsigned int spaceID, unsigned int originalEventID,
    unsigned int delayGroupID, const QByteArray &event)
{
    return insertRow(QStringLiteral("tbl_eventdelayed"),
        {{"SpaceID", spaceID}, {"OriginalEventID", originalEventID},
            {"DelayGroupID", delayGroupID}, {"Event", event}});
}

// The digest is stored as passed, not calculated from the event, so the caller has to keep the two
// in step.
unsigned int CDBFixture::addEventFs(unsigned int spaceID, const QByteArray &eventMD5, const QByteArray &event)
{
    return insertRow(QStringLiteral("tbl_eventfs"),
        {{"SpaceID", spaceID}, {"EventMD5", eventMD5}, {"Event", event}});
}

unsigned int CDBFixture::addDevice(const QVariantMap &columns)
{
    ++m_Serial;
    const QVariantMap defaults{{"DeviceUserID", 1u},
        {"DeviceGlobalID", QByteArray("device-") + QByteArray::number(m_Serial)}};
    return insertRow(QStringLiteral("tbl_device"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addInbox(
    unsigned int spaceID, unsigned int creatorID, const QString &path, const QVariantMap &columns)
{
    ++m_Serial;
    const QVariantMap defaults{{"SpaceID", spaceID}, {"CreatorID", creatorID},
        {"CreateTime", 1000.0}, {"Path", path},
        {"GlobalID", QByteArray("inbox-") + QByteArray::number(m_Serial)}};
    return insertRow(QStringLiteral("tbl_inbox"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addLog(unsigned int spaceID, const QVariantMap &columns)
{
    // Date and Time are constants, so rows added without overrides tie on both; a test of ordering
    // or of a time range must set them.
    const QVariantMap defaults{{"SpaceID", spaceID}, {"UserID", 1u}, {"DeviceID", 1u},
        {"AddressID", 1u}, {"Type", 31}, {"Flags", 0u}, {"Date", qlonglong(2461101)},
        {"Time", 36000000u}};
    return insertRow(QStringLiteral("tbl_log"), dbFixtureMerged(defaults, columns));
}

unsigned int CDBFixture::addLogDetail(unsigned int spaceID, const QString &detail, unsigned int hash)
{
    // 0 means "calculate it", so a literal hash of 0 cannot be stored this way. Any other value is
    // kept unchanged, which lets a test give two different details the same hash. The calculation
    // covers the UTF-8 bytes and their count, not the characters: "ü" goes in as two bytes.
    if (hash == 0) {
        const QByteArray bytes = detail.toUtf8();
        hash = CStringHelper::fnv1aHash(bytes.constData(), bytes.size());
    }
    return insertRow(QStringLiteral("tbl_logdetail"),
        {{"SpaceID", spaceID}, {"DetailHash", hash}, {"Detail", detail}});
}

// logID is passed on unchecked, so test the result of addLog for 0 before using it here.
unsigned int CDBFixture::addLogMeta(
    unsigned int spaceID, unsigned int logID, unsigned int type, unsigned long long value)
{
    return insertRow(QStringLiteral("tbl_logmeta"),
        {{"SpaceID", spaceID}, {"LogID", logID}, {"Type", type}, {"Value", qulonglong(value)}});
}
