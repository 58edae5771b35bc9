// The database start of the start-up controller (boot step 11).

#include "app/StartUp.h"

#include "IniFile/VersionNumber.h"
#include "db/CreateDatabase.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DataBase.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// The newest version row of a file that has tables, read without writing
// anything; false when the file has no version table or no row.
bool startUpReadStoredVersion(int &version, QString &kernelVersion)
{
    bool made = false;
    CDBQuery table = CDBQuery::mkQuery(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tbl_control'"),
        &made);
    int rows = 0;
    if (!made || !table.execute(&rows) || rows <= 0)
        return false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT DatabaseVersion, KernelVersion FROM tbl_control ORDER BY ID DESC"),
        &made);
    if (!made || !query.execute(&rows) || rows <= 0 || !query.next())
        return false;
    bool ok = false;
    version = query.valueAsInt(QStringLiteral("DatabaseVersion"), &ok, true);
    kernelVersion = query.valueAsString(QStringLiteral("KernelVersion"), nullptr, true);
    return ok;
}

} // namespace

bool CStartUp::startDataBase(QString &errorText)
{
    // PENDING(app): upgrade, replacement and repair of the database
    if (m_DataBaseStarted)
        return true;
    showStartupMessage(tr("Starting Database"));

    CSettings *settings = CKernel::sSettings();
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(settings->DBDataBaseName(), settings->DBHostName(), settings->DBUserName(),
            settings->DBPassword(), settings->DBConnectOptions(), settings->DBPort()));

    const QString header = tr("Cannot access Database");
    QString detail;
    CDataBase *service = CDataBase::instance();
    bool serviceStarted = false;
    [&] {
        if (!service) {
            detail = QStringLiteral("failed to create database instance");
            return;
        }
        if (!service->startUp()) {
            detail = QStringLiteral("failed to startup database");
            return;
        }
        serviceStarted = true;
        QString serverVersion;
        if (!service->getServerVersion(serverVersion)) {
            detail = QStringLiteral("unable to get database server version");
            return;
        }

        CCreateDatabase engine(this);
        const int tableCount = engine.getTableCount();
        if (tableCount < 0) {
            detail = QStringLiteral("failed to get database table count");
            return;
        }
        // An existing file must be of the current schema; it is judged
        // before anything is written to it.
        if (tableCount > 0) {
            int stored = 0;
            QString kernelVersion;
            if (!startUpReadStoredVersion(stored, kernelVersion)) {
                detail = QStringLiteral("failed to load schema version");
                return;
            }
            const bool newerProgram = CVersionNumber().getMajorNo()
                < CVersionNumber::readKernelString(kernelVersion).getMajorNo();
            if (stored > CCreateDatabase::CURRENT_DATABASE_VERSION || newerProgram) {
                detail = QStringLiteral(
                    "the database was created by version %1 of Kavrimond. Upgrade is required")
                             .arg(kernelVersion);
                return;
            }
            if (stored != CCreateDatabase::CURRENT_DATABASE_VERSION) {
                detail = QStringLiteral("the database of schema version %1 cannot be upgraded")
                             .arg(stored);
                return;
            }
        }

        if (!engine.createTables()) {
            detail = QStringLiteral("unable to create database tables");
            return;
        }
        int version = 0;
        QString kernelVersion;
        if (!engine.getDatabaseVersion(tableCount, version, kernelVersion)
            || version != CCreateDatabase::CURRENT_DATABASE_VERSION) {
            detail = QStringLiteral("failed to load schema version");
            return;
        }
        if (!engine.createIndices()) {
            detail = QStringLiteral("unable to create database indices");
            return;
        }
    }();

    if (!detail.isEmpty()) {
        if (serviceStarted)
            service->shutDown(true);
        errorText = tr("%1: %2.").arg(header, detail);
        return false;
    }
    m_DataBaseStarted = true;
    return true;
}
