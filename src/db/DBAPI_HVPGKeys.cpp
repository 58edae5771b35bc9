#include "db/DBAPI.h"

#include "db/DBQuery.h"

// ---- HVPG key entries ------------------------------------------------------

CDBQuery CDBAPI::getMaxHVPGEntryByDevice(QString device, unsigned int minVersion)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ? AND Version = "
                                      "(SELECT MAX(Version) from tbl_hvpgkey WHERE Device = ? AND "
                                      "(Version = 1000 OR Version >= ?))"),
        {QVariant(device), QVariant(device), minVersion});
}

CDBQuery CDBAPI::getHVPGEntryByDevice(QString device, unsigned int version)
{
    const QString base = QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ?");
    if (version == 0)
        return runPrepared(base + QStringLiteral(" LIMIT 1"), {QVariant(device)});
    if (version == 2)
        return runPrepared(base + QStringLiteral(" AND Version %1 ?").arg(QStringLiteral("!=")),
            {QVariant(device), 1000u});
    return runPrepared(base + QStringLiteral(" AND Version %1 ?").arg(QStringLiteral("=")),
        {QVariant(device), version});
}

bool CDBAPI::deleteHVPGEntryByDevice(QString device)
{
    return writePrepared(QStringLiteral("DELETE FROM tbl_hvpgkey WHERE Device = ?"), {QVariant(device)});
}

CDBQuery CDBAPI::getAllHVPGEntries()
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_hvpgkey"), {});
}
