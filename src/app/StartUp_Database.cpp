// The database start of the start-up controller (boot step 11): decides from
// the stored schema version whether the file is new, current, converted and
// upgraded in place, replaced, or refused.
//
//   service up --> table count --> stored version read (nothing written):
//   newer program? refuse --> restore --> createTables --> version row
//     version < 2:   replace (R1-R8): undecorate Space folders, delete the
//                    file, create it again, refill it from the newest backup
//     version 2-51:  in one transaction (U1-U6): conversions that read old
//                    data, schema update, remaining conversions, repair of
//                    inconsistent Spaces, version row
//   --> indices --> deprecated tables dropped --> started

#include "app/StartUp.h"

#include <algorithm>
#include <atomic>

#include <QDir>
#include <QFileInfo>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpacePhaseUtils.h"
#include "db/CreateDatabase.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBStartupConversions.h"
#include "db/DBTransactionGuard.h"
#include "db/DataBase.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

std::atomic<CStartUp::UpgradeHook> g_StartUpUpgradeHook {nullptr};

void startUpAnnounce(CStartUp::UpgradePoint point)
{
    if (const CStartUp::UpgradeHook hook = g_StartUpUpgradeHook.load())
        hook(point);
}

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

// A file of a newer schema, or written by a newer major program version.
bool startUpIsNewer(int version, const QString &kernelVersion)
{
    return version > CCreateDatabase::CURRENT_DATABASE_VERSION
        || CVersionNumber().getMajorNo() < CVersionNumber::readKernelString(kernelVersion).getMajorNo();
}

// Backup files are named <user>_<yy-MM-dd+hh-mm-ss>.kmbk: the user part
// (the user name as the backup writer makes it a file name) is the name
// without its last 23 characters.
constexpr int startUpBackupNameTail = 23;

} // namespace

void CStartUp::setUpgradeHookForTesting(UpgradeHook hook)
{
    g_StartUpUpgradeHook.store(hook);
}

bool CStartUp::startDataBase(QString &errorText)
{
    if (m_DataBaseStarted)
        return true;
    CDBConnection::enablePreparedStatementCache(false);
    showStartupMessage(tr("Starting Database"));

    CSettings *settings = CKernel::sSettings();
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(settings->DBDataBaseName(), settings->DBHostName(), settings->DBUserName(),
            settings->DBPassword(), settings->DBConnectOptions(), settings->DBPort()));

    CCreateDatabase engine(this);
    QString header = tr("Cannot access Database");
    QString detail;
    // Whether the error end shuts the service down (the failure table).
    bool shutDownService = false;
    auto fail = [&](const QString &text, bool shutDown) {
        detail = text;
        shutDownService = shutDown;
        return false;
    };
    // Not run through the translator, whose product-name customisation would
    // replace the name of the program that wrote the file.
    const QString newerText
        = QStringLiteral("the database was created by version %1 of Kavrimond. Upgrade is required");

    CDataBase *service = CDataBase::instance();
    const bool started = [&]() -> bool {
        if (!service)
            return fail(tr("failed to create database instance"), false);
        if (!service->startUp())
            return fail(tr("failed to startup database"), false);
        QString serverVersion;
        if (!service->getServerVersion(serverVersion))
            return fail(tr("unable to get database server version"), true);

        const int tableCount = engine.getTableCount();
        if (tableCount < 0)
            return fail(tr("failed to get database table count"), true);
        // A file of a newer program is refused before anything below may
        // rewrite it (repair, page size, new tables, table rebuilds).
        if (tableCount > 0) {
            int stored = 0;
            QString storedKernel;
            if (startUpReadStoredVersion(stored, storedKernel) && startUpIsNewer(stored, storedKernel))
                return fail(newerText.arg(storedKernel), true);
        }

        if (!engine.restore() || !engine.createTables())
            return fail(tr("unable to create database tables"), true);
        int version = 0;
        QString kernelVersion;
        if (!engine.getDatabaseVersion(tableCount, version, kernelVersion))
            return fail(tr("failed to load schema version"), true);
        if (startUpIsNewer(version, kernelVersion))
            return fail(newerText.arg(kernelVersion), true);

        if (version < CCreateDatabase::UPGRADE_DATABASE_VERSION) {
            // R1 to R8: the file is too old to convert; it is replaced.
            showStartupMessage(tr("Upgrading from Version %1").arg(kernelVersion));
            header = tr("Failed to Upgrade Database from Version %1").arg(kernelVersion);
            if (!disconnectSpaceFolders())
                return fail(tr("unable to remove Space folder decoration", "SPACEFOLDER"), false);
            if (!engine.deleteAndShutdownDatabase(service))
                return fail(tr("unable to delete old database"), false);
            if (!service->startUp())
                return fail(tr("failed to startup database after deleting old version"), false);
            if (!engine.createTables())
                return fail(tr("unable to create database tables"), true);
            if (!engine.setCurrentVersion())
                return fail(tr("unable to set database version"), true);
            showStartupMessage(tr("Importing Last Backup"));
            if (!importPreviousBackup())
                return fail(tr("unable to import most recent backup"), true);
            return true;
        }

        // U1 to U6, in one transaction: the engine's and the conversions'
        // own transactions join it, so a crash anywhere in between leaves
        // the file as it was and the next start runs the whole upgrade again
        // (steps 1 to 5 read columns that the schema update removes).
        const QString updateText = tr("unable to update database tables");
        CDBTransactionGuard upgrade;
        if (!upgrade.begin())
            return fail(updateText, true);
        startUpAnnounce(UpgradeBegun);
        CDBStartupConversions::SCarried carried;
        if (!CDBStartupConversions::runBeforeUpgrade(version, carried))
            return fail(updateText, true);
        startUpAnnounce(UpgradeConversionsRead);
        if (!engine.update()) {
            // The next start repairs every table before it tries again.
            settings->setSetting(CSetting::PERFORM_DB_RECOVERY, true);
            return fail(updateText, true);
        }
        startUpAnnounce(UpgradeSchemaUpdated);
        const CDBStartupConversions::SResult converted = CDBStartupConversions::runAfterUpgrade(
            version, carried, [this]() { showStartupMessage(tr("Checking Database Consistency ...")); });
        if (!converted.ok) {
            return fail(converted.consistencyCheckFailed ? tr("unable to check Database Consistency")
                                                         : updateText,
                true);
        }
        startUpAnnounce(UpgradeConversionsDone);
        if (!converted.spacesToRepair.isEmpty()
            && !handleSpacesToBeRepaired(version, converted.spacesToRepair, false))
            return fail(tr("unable to finish Database Update"), true);
        startUpAnnounce(UpgradeSpacesRepaired);
        if (version < CCreateDatabase::CURRENT_DATABASE_VERSION && !engine.setCurrentVersion())
            return fail(tr("unable to set database version"), true);
        startUpAnnounce(UpgradeVersionWritten);
        if (!upgrade.commit())
            return fail(updateText, true);
        return true;
    }();

    if (started && !engine.createIndices())
        fail(tr("unable to create database indices"), true);

    if (!detail.isEmpty()) {
        if (shutDownService && service)
            service->shutDown(true);
        errorText = tr("%1: %2.").arg(header, detail);
        return false;
    }

    if (!engine.removeDeprecated())
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    CDBConnection::enablePreparedStatementCache(true);
    m_DataBaseStarted = true;
    showStartupMessage(tr("Database Started"));
    return true;
}

bool CStartUp::adoptRunningDataBaseForTesting()
{
    // A database with the agent's tables answers this.
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM tbl_control"), &ok);
    if (!ok || !query.execute() || !query.next())
        return false;
    m_DataBaseStarted = true;
    return true;
}

bool CStartUp::disconnectSpaceFolders()
{
    if (!CKernel::sSettings()->isSyncToFileSystemSupported())
        return true;
    bool made = false;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID, Phase, SpaceRoot FROM tbl_space"), &made);
    if (!made || !query.execute())
        return false;
    // The phases in which a Space keeps its folder decorated; the stored
    // value is compared as it is, option bits included.
    static const QSet<unsigned int> decoratedPhases {CSpace::P_INIT_JOIN, CSpace::P_INIT_RECOVER,
        CSpace::P_JOINING, CSpace::P_RECOVERING, CSpace::P_ACTIVE, CSpace::P_RECOVER_DELINFS,
        CSpace::P_RECOVER_BACKUPFS, CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS,
        CSpace::P_UNPURGING_SPACE_IN_FS, CSpace::P_UNPURGING_SPACE_FROM_BACKUP,
        CSpace::P_JOINING_FROM_SNAPSHOT, CSpace::P_RECOVERING_FROM_SNAPSHOT};
    while (query.next()) {
        if (!decoratedPhases.contains(query.valueAsUInt(QStringLiteral("Phase"), nullptr, true)))
            continue;
        const QString root = query.valueAsString(QStringLiteral("SpaceRoot"), nullptr, true);
        if (root.isEmpty() || !QFileInfo(root).isDir())
            continue;
        if (!CSpacePhaseUtils::disconnectSpaceFolder(CPath(root))) {
            KM_WARNING << "Unable to remove decoration" << root;
        }
    }
    return true;
}

bool CStartUp::importPreviousBackup()
{
    const QString folder = CKernel::sSettings()->getSettingAsString(CSetting::BACKUP_PATH);
    const QString user = CKernel::sRegServer()->getRegUserName();
    // Files written before long stems were shortened keep their old names.
    const QStringList stems = CBackup::fileNameStems(user);
    KM_LOG << "Automatic import of backup" << user << folder;

    const QFileInfoList files = QDir(folder).entryInfoList(
        QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Time);
    int empty = 0;
    for (const QFileInfo &file : files) {
        const QString name = file.fileName();
        // Encrypted backups (".ekmbk") are never taken.
        if (!name.endsWith(QLatin1String(".kmbk"), Qt::CaseSensitive)
            || !stems.contains(name.left(name.size() - startUpBackupNameTail)))
            continue;
        const QString path = file.absoluteFilePath();
        KM_INFO << "Restoring backup from" << path;
        int count = 0;
        if (!CBackup::importSpacesAndServers(CPath(path), false, count)) {
            KM_CRITICAL << "Failed to restore from backup" << path;
            return false;
        }
        if (count > 0) {
            KM_LOG << "Backup retored from" << user << path << count;
            return true;
        }
        ++empty;
    }
    if (empty > 0) {
        KM_WARNING << "All backups found were empty" << user << folder << empty;
    } else {
        KM_WARNING << "No backup found" << user << folder;
    }
    return true;
}

bool CStartUp::handleSpacesToBeRepaired(int version, const QSet<unsigned int> &spaces, bool fromBackup)
{
    CDBTransactionGuard guard;
    if (!guard.begin())
        return false;
    CDBAPI api;
    if (version <= 20) {
        bool ok = false;
        api.findSpacesWithDuplicateGlobalIDs(true, &ok);
        if (!ok)
            return false;
    }
    CRegServer *server = CKernel::sRegServer();
    const unsigned int registrationID
        = server && server->isRegistrationBooted() ? server->getRegistrationID() : 0;
    QList<unsigned int> ordered = spaces.values();
    std::sort(ordered.begin(), ordered.end());
    for (unsigned int id : qAsConst(ordered)) {
        CDBQuery row = api.getOneSpace(id, registrationID);
        if (!row.next())
            return false;
        CSpace::Phase phase = CSpace::P_INIT_JOIN;
        QFlags<CSpace::PhaseOption> options;
        CSpace::decodePhase(row.valueAsUInt(QStringLiteral("Phase"), nullptr, true), phase, options);
        const CSpace::Phase repair
            = fromBackup ? CSpace::P_RECOVER_BACKUPFS : CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS;
        if (!api.updateSpacePhase(id, repair, options | CSpace::PF_MoveFilesFromBackupInFS))
            return false;
    }
    return guard.commit();
}
