#include "DBOldLayout.h"

#include <QStringList>

#include "db/CreateDatabase.h"
#include "support/DBEngineTestUtil.h"

namespace {

struct SOldLayoutStatement
{
    // The statement belongs to files of versions first..last.
    int first;
    int last;
    const char *sql;
};

// The old-layout script. The declared text of a deprecated table is taken
// from the engine (see below); everything here is written out.
const SOldLayoutStatement oldLayoutScript[] = {
    // Space statistics, read by the conversions of files up to version 44.
    // Guessed: types and defaults.
    {0, 44, "ALTER TABLE tbl_space ADD COLUMN SpaceServerFlags INTEGER NOT NULL DEFAULT 0"},
    {0, 44, "ALTER TABLE tbl_space ADD COLUMN PollInterval INTEGER NOT NULL DEFAULT 60"},
    // The read mark of invitations, before version 41. Guessed: type and default.
    {0, 40, "ALTER TABLE tbl_invitation ADD COLUMN `Read` INTEGER NOT NULL DEFAULT 0"},
    // Per-Space member profiles, before version 38. Guessed: the whole
    // layout but the four columns the conversion reads.
    {0, 37,
        "CREATE TABLE tbl_usermeta ( ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, MetaUserID "
        "INTEGER NOT NULL, UserMetaName TEXT NOT NULL, UserMetaValue TEXT NULL )"},
    // The event of a snapshot, versions 21 to 42. Guessed: type; the
    // versions before 21 had no snapshot events at all.
    {21, 42, "ALTER TABLE tbl_snapshot ADD COLUMN Event TEXT COLLATE BINARY NULL"},
    // Read confirmations with their Flags column in seventh place, which the
    // positional rewrite of versions 44 to 47 relies on, and without the
    // unique index of later versions. Guessed: that layout for every
    // version up to 47.
    {0, 47, "DROP TABLE tbl_readconfirmation"},
    {0, 47,
        "CREATE TABLE tbl_readconfirmation ( ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "SpaceID INTEGER NOT NULL, FileID INTEGER NOT NULL DEFAULT 0, VersionID INTEGER NOT NULL "
        "DEFAULT 0, UserID INTEGER NOT NULL DEFAULT 0, RemoteID INTEGER NOT NULL DEFAULT 0, Flags "
        "INTEGER NOT NULL DEFAULT 0, ConfirmationTime REAL NOT NULL, VersionGlobalID TEXT COLLATE "
        "BINARY NULL, UserRegName TEXT COLLATE BINARY NULL )"},
};

struct SOldLayoutTable
{
    int last;
    const char *name;
};
// The former queues, in the layout the schema still declares for them.
const SOldLayoutTable oldLayoutTables[] = {
    {34, "tbl_transferin"},
    {42, "tbl_transferoutdelayed"},
    {42, "tbl_transferdelete"},
};

} // namespace

bool storeSchemaVersion(int storedVersion, const QString &kernelVersion)
{
    return execSql(QStringLiteral("DELETE FROM tbl_control"))
        && execSql(QStringLiteral("INSERT INTO tbl_control (DatabaseVersion, KernelVersion) VALUES "
                                  "(%1, '%2')")
                       .arg(storedVersion)
                       .arg(kernelVersion));
}

bool applyOldLayout(int storedVersion, const QString &kernelVersion)
{
    for (const SOldLayoutStatement &statement : oldLayoutScript) {
        if (storedVersion < statement.first || storedVersion > statement.last)
            continue;
        if (!execSql(QLatin1String(statement.sql)))
            return false;
    }
    CCreateDatabase schema;
    for (const SOldLayoutTable &table : oldLayoutTables) {
        if (storedVersion > table.last)
            continue;
        if (!execSql(schema.tableDefinitions().value(QLatin1String(table.name)).sql()))
            return false;
    }
    return storeSchemaVersion(storedVersion, kernelVersion);
}
