/*
 * Stores the encrypted super-PIN package of a registration and reads or deletes rows of
 * tbl_hvpgkey by device. The key lookups treat Version 1000 as a special case beside the ordinary
 * version numbers.
 */
#include "db/DBAPI.h"

#include "core/Task.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"

// ---- local super-PIN package -------------------------------------------------

bool CDBAPI::updateSuperPinData(unsigned int id, const QByteArray &data)
{
    QByteArray stored;
    // Empty data skips the encryption and leaves stored empty, so the update clears the package. A
    // failed encryption returns before the write, and the old package stays.
    if (!data.isEmpty()) {
        CStaticPasswordCrypter crypter(CStaticPasswordCrypter::superPinDataPassword());
        if (!crypter.encrypt(&CTask::isApplicationRunning, data, stored) || stored.isEmpty()) {
            KM_CRITICAL << "Unable to encyrpt local super pin data";
            return false;
        }
    }
    int rows = 0;
    // An unknown ID changes no row without being an SQL error, hence the row count.
    return writePrepared(QStringLiteral("UPDATE tbl_registration SET SuperPinData = ? WHERE ID = ?"),
               {QVariant(stored), id}, &rows)
        && rows == 1;
}

// ---- HVPG key entries ------------------------------------------------------

CDBQuery CDBAPI::getMaxHVPGEntryByDevice(QString device, unsigned int minVersion)
{
    // Version 1000 qualifies whatever the minimum: with rows 5 and 1000 and a minimum of 7, the
    // row 1000 is returned.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_hvpgkey WHERE Device = ? AND Version = "
                                      "(SELECT MAX(Version) from tbl_hvpgkey WHERE Device = ? AND "
                                      "(Version = 1000 OR Version >= ?))"),
        {QVariant(device), QVariant(device), minVersion});
}

CDBQuery CDBAPI::getHVPGEntryByDevice(QString device, unsigned int version)
{
    // Version 0 takes any one row and 2 any row other than 1000; other values must match exactly.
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
