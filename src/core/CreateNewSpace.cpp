/*
 * Makes a Space known to this device, either by creating it on a server first or by taking over
 * one that exists there, and records it with its root folder, users and shared settings. The
 * overload with single arguments packs them into a CreateSpaceData; createSpaceInternal then runs
 * checks, the server request, the folder and the version pings before it opens one database
 * transaction. Members for the new ID, the folder and whether this call made it carry the progress
 * back to createSpace, which undoes the local traces of a failure. Signals leave through queued
 * connections to the switch board. The last two methods derive mode and flags of a joined Space
 * from the settings.
 */
#include "core/CreateNewSpace.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include "RegServerCom/RegServer.h"
#include "core/CreateSpaceData.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/PathValidator.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceActionValidator.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBHost.h"
#include "db/DBTransactionGuard.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "system/Translations.h"
#include "transfer/HostTransfer.h"
#include "transfer/NetworkSettings.h"
#include "transfer/Transfer.h"

namespace {

// Decides both whether createSpaceInternal makes a folder and whether createSpace looks up the
// Space's root when it undoes a failure, so the two agree. Without settings there is no folder.
bool createNewSpaceSyncToFS()
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// A join gives false and so skips the server request, the automatic invitations and the shared
// settings.
bool createNewSpaceIsNew(const CreateSpaceData &data)
{
    return data.kind == CreateSpaceData::K_NewSpace || data.kind == CreateSpaceData::K_NewSpaceFromFolder;
}

quint32 createNewSpaceRegistrationID()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegistrationID() : 0;
}

QString createNewSpaceRegUserName()
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegUserName() : QString();
}

qint64 createNewSpacePollFrequency()
{
    const CSettings *settings = CKernel::sSettings();
    // The host entry holds 1000 times the setting: 60 becomes 60000. Without settings the result
    // is 0.
    return (settings ? settings->getSettingAsInt(CSetting::POLL_INTERVAL) : 0) * 1000;
}

// The owner bits of a folder's permissions also stand for its user bits.
QFile::Permissions createNewSpaceRootPermissions(int permissions)
{
    // The mask drops the user bits, which in Qt depend on who asks, and the shift fills them again
    // from the owner bits. 0x7055 shifted by 4 is 0x705, of which 0x700 stays, so the result is
    // 0x7755.
    const int p = permissions & 0x7077;
    return QFile::Permissions(p | ((p >> 4) & 0x700));
}

// The version of a host entry as one comparable number.
int createNewSpaceVersion(const CDBHost &host)
{
    // 3.7.2 becomes 3007002 and ranks above 3.6.9 with 3006009. The order holds while minor and
    // patch stay below 1000.
    return host.getServerVersionMajor() * 1000000 + host.getServerVersionMinor() * 1000
        + host.getServerVersionPatch();
}

int createNewSpaceVersion(int major, int minor, int patch)
{
    // Has to weigh the parts exactly as the overload for a host entry does, because results of the
    // two are compared with each other.
    return major * 1000000 + minor * 1000 + patch;
}

// What the creation on the server needs of a server record: copied under the
// record's lock, which is released before the server is asked (the ping and
// the creation take up to minutes, and the registration poller and the
// server lists wait on that lock).
struct CreateNewSpaceServerCopy
{
    quint32 serverID = 0;
    // Key of the server's entry in the manager's host table; it is also parsed as a URL when that
    // entry has to be built.
    QString key;
    CTransferUrl url;
    // Compared after the request to tell whether the record under serverID is still the same
    // server.
    QByteArray globalID;
    QString name;
    quint32 logPageSize = 0;
    quint32 repositoryID = 0;
    QString contractNumber;
    QString publicKeyID;
    QFlags<CDBHostFlag::Flag> hostFlags;
    bool companyDepot = false;
    QString ownerDisplayName;
};

// False when the record is gone.
bool createNewSpaceCopyServer(const CServerUnlockingPointer &record, CreateNewSpaceServerCopy *copy)
{
    // The copy stays untouched in this case, so the caller must not use it after false.
    if (!record)
        return false;
    copy->serverID = record->getServerID();
    copy->key = record->getEncodedServerString();
    copy->url = record->getServerURL();
    copy->globalID = record->getServerGlobalID();
    copy->name = record->getServerName();
    copy->logPageSize = record->getLogPageSize();
    copy->repositoryID = record->getRepositoryID();
    copy->contractNumber = record->getContractNumber();
    copy->publicKeyID = record->getPublicKeyID();
    copy->hostFlags = record->getSpaceServerFlags();
    copy->companyDepot = record->isCompanyDepot();
    copy->ownerDisplayName = record->getOwnerDisplayName();
    return true;
}

} // namespace

CCreateNewSpace::CCreateNewSpace()
{
    // Without a switch board the object still creates Spaces, but these signals are not forwarded.
    // The connections are queued so that receivers run from the event loop and not in the middle
    // of a creation.
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    bool ok = true;
    ok &= bool(connect(this, &CCreateNewSpace::doSpaceAdded, hub, &CSwitchBoard::doSpaceAdded, Qt::QueuedConnection));
    ok &= bool(
        connect(this, &CCreateNewSpace::doSpaceModified, hub, &CSwitchBoard::doSpaceModified, Qt::QueuedConnection));
    ok &= bool(connect(this, &CCreateNewSpace::pointInTimeRecoverySnapshotsChanged, hub,
        &CSwitchBoard::pointInTimeRecoverySnapshotsChanged, Qt::QueuedConnection));
    ok &= bool(
        connect(this, &CCreateNewSpace::hostInfoChanged, hub, &CSwitchBoard::hostInfoChanged, Qt::QueuedConnection));
    ok &= bool(connect(this, &CCreateNewSpace::virtualSpaceChanged, hub, &CSwitchBoard::virtualSpaceChanged,
        Qt::QueuedConnection));
    if (!ok)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CCreateNewSpace::~CCreateNewSpace() = default;

bool CCreateNewSpace::createSpace(const QString &name, const CPath &path, unsigned int serverID,
    bool fromExistingFolder, bool inviteOwnDevices, unsigned int versionCount, CSpace::WebAccess webAccess,
    CSpace::DefaultJoinMode defaultJoinMode, unsigned int dataRetentionPeriod, bool dataRetentionAutoTrash,
    bool dataRetentionDeleteGuard, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
    unsigned int &spaceID, bool *networkError)
{
    // Preset for the failures that have no text of their own; a creation that succeeds clears it.
    m_ErrorText = tr("An internal error occured.");
    // A conversion has to name the folder that holds the files, as there is no default to fall
    // back on.
    if (fromExistingFolder && path.isEmpty()) {
        kmPrintAssert("!fromExistingFolder || !path.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CreateSpaceData data;
    data.init(name, path, serverID, fromExistingFolder, inviteOwnDevices, versionCount, webAccess, defaultJoinMode,
        dataRetentionPeriod, dataRetentionAutoTrash, dataRetentionDeleteGuard, offlineAvailable, mountVirtual);
    // Comes before the creation because that contacts servers. The overload taking a
    // CreateSpaceData leaves this out.
    if (CNetworkSettings *network = CNetworkSettings::instance())
        network->askAgainForMissingCredentials();
    return createSpace(data, spaceID, networkError);
}

bool CCreateNewSpace::createSpace(CreateSpaceData &data, unsigned int &spaceID, bool *networkError)
{
    // One object can serve several calls. What an earlier call left here would make the cleanup
    // below remove that call's Space or folder.
    m_NewSpaceID = 0;
    m_SpaceFolder = CPath();
    m_FolderCreated = false;
    if (createSpaceInternal(data, spaceID, networkError)) {
        // Runs after the commit, so the new Space is in the database by then. An archived Space
        // writes no backup here, and a backup that fails does not turn the creation into a
        // failure.
        if (data.mode != CSpace::M_Archived) {
            if (CSpaceManager *manager = sSpaceManager())
                manager->writeBackupFile();
        }
        return true;
    }

    // Only what this call made goes: the Space leaves the map, a folder it
    // created is removed, and a folder that was there before (a converted
    // folder holds the user's own files) is only disconnected.
    bool folderHandled = false;
    // The transaction has been rolled back when this point is reached, so what remains is the
    // Space in memory and the folder on disk. An ID of 0 means that no row was inserted and the
    // map needs no change. This also covers the Space that was known before: its ID goes to the
    // caller, not to m_NewSpaceID, and it is left alone.
    CSpaceManager *manager = sSpaceManager();
    if (m_NewSpaceID != 0 && manager) {
        if (createNewSpaceSyncToFS() && data.mode != CSpace::M_Archived) {
            QSharedPointer<CSpace> space = KM_GET_SPACE(manager, m_NewSpaceID, CSpace::LK_None);
            if (space) {
                const CPath root = space->getSpaceRoot();
                // Deleting needs both proofs: this call made the folder, and the Space really
                // points to it. Otherwise the contents may be the user's and are kept.
                if (m_FolderCreated && root == m_SpaceFolder)
                    CSpacePhaseUtils::deleteSpaceInFS(space, false);
                else
                    CSpacePhaseUtils::disconnectSpaceFolder(root);
                // Where the Space's root is another path, the folder of this call still counts as
                // open and is dealt with below.
                folderHandled = root == m_SpaceFolder;
            }
        }
        // Comes after the folder work, which needs to find the Space in the map.
        manager->removeSpace(m_NewSpaceID);
    }
    if (!folderHandled && !m_SpaceFolder.isEmpty()) {
        // Reached for example when the folder was made but the transaction failed before the Space
        // could be looked up. QDir::rmdir refuses a folder with contents, so files put there
        // meanwhile survive.
        CSpacePhaseUtils::disconnectSpaceFolder(m_SpaceFolder);
        // Made by this call and never handed to a Space: removed while empty.
        if (m_FolderCreated)
            QDir().rmdir(m_SpaceFolder.absolutePathAndName());
    }
    return false;
}

// Returns true when the Space does not exist yet and the creation may go on; false comes with the
// error text. The manager is asked first because it also yields the ID for the caller. The
// database is the second source, and a hit there leaves spaceID as it was.
bool CCreateNewSpace::checkSpaceAlreadyExists(const CreateSpaceData &data, unsigned int &spaceID)
{
    bool exists = false;
    quint32 knownID = 0;
    if (CSpaceManager *manager = sSpaceManager())
        exists = manager->getSpaceIDByGlobalID(QString::fromLatin1(data.globalSpaceID), knownID);
    if (exists)
        spaceID = knownID;
    if (!exists)
        exists = CDBAPI().nonDeletedSpaceGlobalIDExists(data.globalSpaceID);
    if (!exists)
        return true;
    m_ErrorText = tr("Space already exists.", "SPACEFOLDER");
    KM_WARNING << "Space already exists" << data.spaceName << data.globalSpaceID;
    return false;
}

// The order is deliberate: checks that change nothing come first, network waits and the folder
// follow, and the database transaction is last and short. A failure simply returns false and
// leaves m_NewSpaceID, m_SpaceFolder and m_FolderCreated for createSpace to act on, so this method
// relies on being called through it.
bool CCreateNewSpace::createSpaceInternal(CreateSpaceData &data, unsigned int &spaceID, bool *networkError)
{
    // 1.
    spaceID = 0;
    m_ErrorText = tr("An internal error occured.");
    CSpaceManager *manager = sSpaceManager();
    CSettings *settings = sSettings();
    CRegServer *regServer = sRegServer();
    if (!manager || !settings || !regServer)
        return false;
    const bool syncToFS = createNewSpaceSyncToFS();
    // An archived Space gets its host entry, its row and its users, but no server request, folder,
    // root record or shared settings, and it is not enabled at the end.
    const bool archived = data.mode == CSpace::M_Archived;

    // 2. A virtual Space is never offline-available.
    if (data.spaceFlags.testFlag(CSpace::SF_Virtual))
        data.spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_OfflineAvailable);
    const bool isVirtual = data.spaceFlags.testFlag(CSpace::SF_Virtual);
    // Reads the two flags into one value; if both are set, enabled wins. Step 4 checks it and part
    // 8 of the transaction stores it as a shared setting, while the flags themselves are stripped
    // from the row.
    CSpace::WebAccess webAccess = CSpace::WA_Default;
    if (data.spaceFlags.testFlag(CSpace::SF_WebAccessEnabled))
        webAccess = CSpace::WA_Enabled;
    else if (data.spaceFlags.testFlag(CSpace::SF_WebAccessDisabled))
        webAccess = CSpace::WA_Disabled;
    const bool isNew = createNewSpaceIsNew(data);

    // 3.
    if (isNew && !CSpaceActionValidator(0u).isCreateSpaceEnabled()) {
        m_ErrorText = tr("The ability to create new Spaces has been disabled by your provider.", "SPACEFOLDER");
        return false;
    }

    // 4. A web portal serves every joined Space on the web.
    if (data.kind == CreateSpaceData::K_Join && settings->isWebportalAgent() && !regServer->iAmInboxUser()) {
        // A Space that forbids web access is refused, and one that says nothing about it needs
        // ALLOW_WEBACCESS_BY_DEFAULT. An enabled one passes both tests.
        if (webAccess == CSpace::WA_Disabled) {
            m_ErrorText = tr("This Space is not allowed to be accessed via web. Please contact the owner or "
                             "administrator of this Space",
                "SPACEFOLDER");
            return false;
        }
        if (webAccess == CSpace::WA_Default && !settings->getSettingAsBool(CSetting::ALLOW_WEBACCESS_BY_DEFAULT)) {
            m_ErrorText
                = tr("The ability to join or restore this Space has been disabled by your provider.", "SPACEFOLDER");
            return false;
        }
    }

    // 5.
    if (!checkSpaceAlreadyExists(data, spaceID))
        return false;

    // 6.
    if (data.parentPath.isEmpty() || !CPathValidator::isPathValidOnCurrentPlatform(data.parentPath))
        data.parentPath = settings->getSpacesPath();

    // 7. The Space on its server.
    const bool serverStep = isNew && !archived;
    // Both are filled before the request but stored in step 15, so that no transaction is open
    // during the network waits.
    QString serverKey;
    CDBHost serverHostInfo;
    if (serverStep) {
        // Name and path are checked before the server is asked: a folder that cannot be used must
        // not lead to a Space on the server.
        CPathValidator validator(data.parentPath, data.spaceName, data.kind == CreateSpaceData::K_NewSpace && isVirtual);
        const bool valid = data.kind == CreateSpaceData::K_NewSpaceFromFolder ? validator.checkConvertToSpace()
                                                                            : validator.checkCreateNewSpace();
        if (!valid) {
            m_ErrorText = validator.getErrorMsg();
            KM_LOG << "CPathValidator failed" << m_ErrorText;
            return false;
        }

        CreateNewSpaceServerCopy server;
        // The locked record is a temporary of this condition, so its lock ends here and the rest
        // works on the copy.
        if (!createNewSpaceCopyServer(manager->getServerOrDefault(data.serverID), &server)) {
            m_ErrorText = tr("Internal Error: No Depot.");
            return false;
        }
        serverKey = server.key;
        serverHostInfo = manager->getHostInfo(serverKey);
        // An entry is expected by now. A missing one is reported and built from the copied record,
        // so the creation can still go on.
        if (serverHostInfo.isEmpty()) {
            kmPrintAssert("!serverHostInfo.isEmpty()", __FILE__, __LINE__, nullptr);
            serverHostInfo.setFlags(server.hostFlags);
            serverHostInfo.setRegistrationID(createNewSpaceRegistrationID());
            CTransferUrl hostUrl;
            hostUrl.setEncodedUrl(serverKey.toUtf8());
            serverHostInfo.setUrl(hostUrl, createNewSpaceRegUserName());
            serverHostInfo.setHostName(server.publicKeyID);
            serverHostInfo.setPollFrequency(createNewSpacePollFrequency());
            // Stored in the transaction below only while the table has no
            // entry of the key then.
            bool versionChanged = false;
            // Asks the server and may wait. The change flag is not needed, as the entry is handed
            // over whole in the transaction.
            manager->updateServerVersionNumber(serverHostInfo, versionChanged);
        }

        const QString languageCode
            = CTranslations::instance() ? CTranslations::instance()->currentAppLanguageCode() : QString();
        // Goes out with the creation request. On a Host Server the period and its options are
        // stored as a shared setting too, in part 8 of the transaction.
        const bool retention
            = settings->getSettingAsBool(CSetting::ENABLE_DATA_RETENTION) && data.dataRetentionPeriod != 0;
        CHostTransfer transfer(CHostTransfer::ProgressFlags(0x3));
        CTransferUrl newSpaceURL;
        if (!transfer.createSpace(regServer->getRegServerDeviceID(), server.url, serverHostInfo.getFlags(),
                server.repositoryID, server.contractNumber, data.spaceName, 0, server.publicKeyID,
                regServer->getRegUserName(), server.companyDepot ? regServer->getRegEmail() : QString(),
                languageCode, quint32(regServer->getRegServerUserID()), retention, newSpaceURL)) {
            const ATransfer result = transfer.getResult();
            QString text = result.toString();
            // This error's text may have a place for the depot's owner. A magic name means nothing
            // to a user, so a general text replaces the message; otherwise the name is filled in,
            // provided the text holds "%1", since QString::arg warns without a place marker.
            if (result.getErrorCode() == ATransfer::eHostServerErrorInsifficientPrivileges) {
                const QString owner = server.ownerDisplayName;
                if (CUserAddress::isMagicName(owner))
                    text = tr("You are not permitted to create a Space on this Host Server, contact your "
                              "administrator to enable Space creation",
                        "SPACEFOLDER");
                else if (text.contains(QLatin1String("%1")))
                    text = text.arg(owner);
            }
            m_ErrorText = tr("Failed to create Space on server: %1.", "SPACEFOLDER").arg(text);
            // Set for a failed request and left untouched on the other paths, so the caller has to
            // preset it.
            if (networkError)
                *networkError = result.isNetworkError();
            KM_WARNING << "failed (" << text << ")";
            return false;
        }

        // The record as it is now: it may have moved to another address
        // meanwhile. A record deleted meanwhile leaves the Space, made on the
        // server already, with what the record said when it was asked.
        CreateNewSpaceServerCopy current;
        // The ID alone does not prove that it is the same server; the global ID has to match as
        // well before the newer copy replaces the older one.
        if (createNewSpaceCopyServer(KM_GET_SERVER(manager, server.serverID), &current)
            && current.globalID == server.globalID)
            server = current;
        else
            KM_WARNING << "Created a Space on a server whose record went away meanwhile. Server:" << server.globalID;
        const CTransferUrl serverURL = server.url;

        // A KMPS server answers with its internal address; the members reach
        // it where the server record says.
        if (newSpaceURL.logicalProtocol() == 3) {
            // Host and port are corrected separately, each with a log entry. If the answer says
            // port 9000 and the record says 443, the Space is stored with 443.
            if (newSpaceURL.getHost() != serverURL.getHost()) {
                KM_WARNING << "Setting host of new KMPS space" << data.spaceName << newSpaceURL.getHost()
                           << serverURL.getHost() << server.globalID << server.name;
                newSpaceURL.setHost(serverURL.getHost());
            }
            if (newSpaceURL.getPort() != serverURL.getPort()) {
                KM_WARNING << "Setting port of new KMPS space" << data.spaceName << newSpaceURL.getPort()
                           << serverURL.getPort() << server.globalID << server.name;
                newSpaceURL.setPort(serverURL.getPort());
            }
        }
        // From here on the data describes the Space as it is on the server. The flags serve step
        // 14 when the Space's host has no entry yet.
        data.spaceURL = newSpaceURL;
        data.globalServerID = server.globalID;
        data.logPageSize = int(server.logPageSize);
        data.serverFlags = unsigned(int(serverHostInfo.getFlags()));
    }

    // 8. A join takes the first free folder name: Docs, Docs_1, Docs_2 ...
    if (data.kind == CreateSpaceData::K_Join && !archived) {
        const QString baseName = data.spaceName;
        // The suffix goes on the base name, not on the last candidate, so no "Docs_1_2" arises.
        // Only the two errors that another name can cure continue the search; a different one ends
        // it, as it would come back for each candidate.
        for (int n = 0;; ++n) {
            const QString candidate = n == 0 ? baseName : baseName + QStringLiteral("_%1").arg(n);
            data.spaceName = candidate;
            CPathValidator validator(data.parentPath, candidate, isVirtual);
            if (validator.checkAcceptInvitation())
                break;
            // 4: the name exists; 6: the same path as another Space.
            if (validator.getErrorCode() == 4 || validator.getErrorCode() == 6)
                continue;
            m_ErrorText = validator.getErrorMsg();
            KM_CRITICAL << "Failed to find a folder for the joined Space" << m_ErrorText;
            return false;
        }
    }

    // 9.
    QList<unsigned int> autoInviteIDs;
    if (!archived) {
        // Checked before a folder is made, so a refusal leaves nothing on disk. The URL is either
        // the server's answer from step 7 or the one that came with the data; an archived Space
        // skips the test.
        if (!CTransferUrl::isSupportedProtocol(data.spaceURL.getScheme())) {
            m_ErrorText = tr("Your Kavrimond version does not support the Space you wish to join. Please update to "
                             "the latest version.",
                "SPACEFOLDER");
            return false;
        }
        // Done ahead of the transaction, which then just uses the IDs. A list that is not empty
        // also triggers sending the invitations at the end.
        if (isNew && !lookUpUsersForAutoInvite(autoInviteIDs))
            return false;
    }

    // 10.
    QByteArray encryptedURL;
    // The row stores URL and key in this form. The URL must be final by now, with the host and
    // port corrections of step 7, because later changes to data.spaceURL would not reach the row.
    QByteArray encryptedKey;
    if (!data.getEncryptedSpaceUrlAndKey(encryptedURL, encryptedKey)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }

    // 11.
    CPath spaceRoot = CPath(data.parentPath).append(CPath(data.spaceName));
    // The tests run by precedence. Archived outranks the kind, so an archived join is P_ARCHIVED.
    // A new Space is active at once, a converted folder still has to be imported, and a join keeps
    // P_JOINING unless loading from a snapshot is switched on.
    CSpace::Phase phase = CSpace::P_JOINING;
    if (archived)
        phase = CSpace::P_ARCHIVED;
    else if (data.kind == CreateSpaceData::K_NewSpaceFromFolder)
        phase = CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
    else if (data.kind == CreateSpaceData::K_NewSpace)
        phase = CSpace::P_ACTIVE;
    else if (settings->getSettingAsBool(CSetting::ENABLE_LOAD_SNAPSHOT))
        phase = CSpace::P_JOINING_FROM_SNAPSHOT;
    const QFlags<CSpace::PhaseOption> phaseOptions
        = data.forceCreateSnapshot ? QFlags<CSpace::PhaseOption>(CSpace::PF_ForceCreateSnapshot)
                                   : QFlags<CSpace::PhaseOption>();

    // Filled by the branch with a folder or the one without. The Space ID and the creator follow
    // inside the transaction, since neither exists yet; for an archived Space the record is not
    // stored.
    CDBFile rootRecord;
    rootRecord.setFlags(CDBFileFlag::Flags(CDBFileFlag::Directory | CDBFileFlag::Visible));
    rootRecord.setPath(QLatin1String(""));
    rootRecord.setName(QStringLiteral("/"));
    // One time for the creator, the local user and a root record without a folder, so that they
    // agree.
    const QDateTime now = CClock::instance()->now();

    // 12.
    if (syncToFS && !archived) {
        // A converted folder has to stay where its files are. For the other kinds a path not in
        // use is looked for, which may change the name, so parent and name are read back from the
        // result to keep the data in line with the folder.
        if (data.kind != CreateSpaceData::K_NewSpaceFromFolder) {
            spaceRoot = CSpacePhaseUtils::findNonExistingPath(spaceRoot, true);
            data.parentPath = spaceRoot.hasParent() ? spaceRoot.parent() : CPath(spaceRoot.root());
            data.spaceName = spaceRoot.name();
        }
        // Has to be asked before the folder is made, since afterwards an own folder looks like an
        // old one. The path is noted before the attempt too, so that the cleanup knows it even if
        // making the folder fails halfway.
        const bool existedBefore = QFileInfo::exists(spaceRoot.absolutePathAndName());
        m_SpaceFolder = spaceRoot;
        if (!CSpacePhaseUtils::createSpaceParentFolder(CPath())
            || !CSpacePhaseUtils::createSpaceFolder(spaceRoot, phase, data.mode)) {
            // The call can fail after the folder appeared. Looking again marks that folder as made
            // here, and the cleanup may then remove it.
            m_FolderCreated = !existedBefore && QFileInfo::exists(spaceRoot.absolutePathAndName());
            return false;
        }
        m_FolderCreated = !existedBefore;
        const QFileInfo plain(spaceRoot.absolutePathAndName());
        if (!plain.exists() || !plain.isDir()) {
            kmPrintAssert("spaceRoot.exists() && spaceRoot.isDir()", __FILE__, __LINE__, nullptr);
            return false;
        }
        const CFileInfo info(spaceRoot, false);
        rootRecord.setCurrentVersionIDInFS(0xFFFFFFFFu);
        // Not every file system keeps a birth time; the last status change
        // is the nearest to it.
        const QDateTime born = info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
        // Falls back to the metadata time when the birth time is not valid, and is stored in UTC.
        rootRecord.setCreateTime(born.toUTC());
        rootRecord.setFSID(qint64(info.fsID()));
        rootRecord.setAttributes(info.attributes());
        rootRecord.setPermissions(createNewSpaceRootPermissions(int(info.permissions(0x7077))));
        rootRecord.setFlag(CDBFileFlag::OfflineAvailable, true);
    } else {
        // 13.
        rootRecord.setCurrentVersionIDInFS(0);
        rootRecord.setCreateTime(now);
        rootRecord.setFSID(0);
        rootRecord.setAttributes(CFSInfo::Attributes());
        // The default permissions go through the same mapping as those read from disk, so user and
        // owner bits agree in both branches.
        rootRecord.setPermissions(createNewSpaceRootPermissions(int(CFile::defaultDirPermissions())));
    }

    // 14.
    const QString spaceKey = data.spaceURL.asString(
        CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true, CTransferUrl::Unencoded);
    // The Space may live on another host than the one that was asked to create it, so it has a key
    // and an entry of its own, built from the corrected URL.
    CDBHost spaceHostInfo = manager->getHostInfo(spaceKey);
    if (spaceHostInfo.isEmpty()) {
        spaceHostInfo.setFlags(CDBHost::HostFlags(int(data.serverFlags)));
        spaceHostInfo.setRegistrationID(createNewSpaceRegistrationID());
        CTransferUrl hostUrl;
        hostUrl.setEncodedUrl(spaceKey.toUtf8());
        spaceHostInfo.setUrl(hostUrl, createNewSpaceRegUserName());
        spaceHostInfo.setPollFrequency(createNewSpacePollFrequency());
        // The iterator made without probes is not a valid one to compare, which is why the next
        // condition tests the pointer first. A probe that brought no new version still counts as
        // made and saves a second ping.
        const auto probed = m_HostProbes ? m_HostProbes->constFind(spaceKey) : TServerHostProbes::const_iterator();
        if (m_HostProbes && probed != m_HostProbes->constEnd()) {
            // Pinged ahead, without waiting here.
            if (probed->changed)
                spaceHostInfo.setServerVersion(probed->serverVersion);
        } else {
            bool versionChanged = false;
            // This ping may wait as well and therefore stands before the transaction.
            manager->updateServerVersionNumber(spaceHostInfo, versionChanged);
        }
    }

    // 15. One transaction; nothing of it stays on failure.
    bool hostChanged = false;
    // Declared outside the block so that it outlives the transaction: the Space stays locked until
    // the commit or the rollback is through, and other threads do not see it half made.
    CSpaceUnlockingPointer space;
    {
        // Destroyed after the transaction: the host rows went back with it,
        // and the table in memory must follow them.
        auto rollBackHosts = qScopeGuard([&] {
            if (hostChanged)
                manager->refreshHostInfosFromDB();
        });
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBAPI api;

        // 1.
        if (!api.removeDeletedSpace(data.globalSpaceID))
            return false;
        // 2.
        bool changed = false;
        if (serverStep && !serverKey.isEmpty()) {
            if (!manager->setHostInfo(serverKey, QList<quint32>(), serverHostInfo, changed, false))
                return false;
            // Gathers the results of both host entries. It decides whether a rollback has to
            // reread the host table and whether hostInfoChanged is emitted after a commit.
            hostChanged |= changed;
        }
        changed = false;
        if (!manager->setHostInfo(spaceKey, QList<quint32>(), spaceHostInfo, changed, false))
            return false;
        hostChanged |= changed;
        // Read back because the stored entry carries the ID that the Space's row refers to.
        spaceHostInfo = manager->getHostInfo(spaceKey);

        // 3. Web access, retention bits travel as shared settings.
        const QFlags<CSpace::SpaceFlag> storedFlags = data.spaceFlags
            & ~CSpace::SpaceFlags(CSpace::SF_WebAccessEnabled | CSpace::SF_WebAccessDisabled
                | CSpace::SF_DataRetentionAutoTrash | CSpace::SF_DataRetentionDeleteGuard);
        bool rowExisted = false;
        unsigned int newID = 0;
        if (!api.insertSpace(newID, rowExisted, createNewSpaceRegistrationID(), spaceHostInfo.getID(), phase,
                phaseOptions, data.mode, storedFlags,
                data.originalName.isNull() ? QStringLiteral("") : data.originalName, encryptedURL, data.globalSpaceID,
                spaceRoot.absolutePathAndName(), data.backupSpaceRoot.absolutePathAndName(), encryptedKey,
                data.versionCount, data.globalServerID, unsigned(data.logPageSize), data.creationTime))
            return false;
        // 0: a live row of the global ID appeared since the check.
        if (newID == 0)
            return false;
        // From here the cleanup in createSpace has a Space to remove, so this comes before the
        // Space is loaded. The return value tells of success, not the ID, which stays set when a
        // later part fails.
        spaceID = newID;
        m_NewSpaceID = newID;

        // 4.
        manager->removeDeletedSpace(spaceID);
        // Held through all parts that follow and given up by the explicit unlock after the commit.
        space = CSpaceUnlockingPointer(KM_GET_SPACE(manager, spaceID, CSpace::LK_DatabaseWrite));
        if (!space) {
            KM_CRITICAL << "failed to lock space" << spaceID;
            return false;
        }

        // 5.
        CUserManager *users = sUserManager();
        quint32 userID = 0;
        if (!users || !users->addCreatorUser(spaceID, now, data.creatorUserName, data.creatorRegServer, userID)) {
            KM_CRITICAL << "Failed to to create Space creator user" << spaceID;
            m_ErrorText = tr("Failed to create Space creator user.", "SPACEFOLDER");
            return false;
        }
        // 6.
        const QFlags<CRightMap::ERightFlag> rights(data.rights);
        // Has to run before part 7, which takes the local device as the creator of the root. An
        // archived Space has no root record and gets an inactive user.
        const bool localUser = archived ? users->addLocalUserInactive(spaceID, now, rights, userID)
                                        : users->addLocalUser(spaceID, now, rights, isNew, userID);
        if (!localUser) {
            KM_CRITICAL << "Failed to to create local user" << spaceID;
            m_ErrorText = archived ? tr("Failed to create local user.") : tr("Failed to create local user and device.");
            return false;
        }

        if (!archived) {
            // 7.
            rootRecord.setSpaceID(spaceID);
            rootRecord.setCreatorID(space->getLocalDeviceID());
            // The insert comes first, because setSpaceRootID below links the Space to the ID of
            // the stored record.
            if (!rootRecord.commitDB(CDBFile::CommitInsert))
                return false;
            if (isNew
                && !autoInviteUsers(space.get(), autoInviteIDs, data.inviteOwnDevices, data.inviteFutureDevices))
                return false;
            if (!space->setSpaceRootID(rootRecord.getID()))
                return false;
            space->unsetSpaceError(CSpace::Errors(CSpace::E_PathNotFound | CSpace::E_DiskFull), true);

            // 8. The shared settings of a new Space on a Host Server.
            if (isNew && space->getSpaceURL().logicalProtocol() == 1) {
                const CDBHost host = manager->getHostInfo(space->getEncodedServerString());
                // The version decides which settings are sent; one the server is too old for is
                // skipped and the creation goes on. A host at 3.7.0 gives 3007000: enough for web
                // access (3006002), too little for read confirmations (3007002).
                const int version = createNewSpaceVersion(host);
                // Keeps log and error text of a failed setting together. Callers return false on
                // failure, which rolls the whole Space back, so no Space is left with part of its
                // settings.
                auto store = [&](const CKMPv3SpaceSetting &setting, const char *logText, const QString &errorText) {
                    if (space->setSpaceSetting(setting, true, COptional<quint64>()))
                        return true;
                    KM_CRITICAL << logText << spaceID;
                    m_ErrorText = errorText;
                    return false;
                };
                if (webAccess != CSpace::WA_Default && version >= createNewSpaceVersion(3, 6, 2)
                    && !store(CKMPv3SpaceSetting::webAccessEnabled(uint(webAccess)), "Failed to set web access",
                        tr("Failed to set web access.", "SPACEFOLDER")))
                    return false;
                if (settings->getSettingAsInt(CSetting::ENABLE_READ_CONFIRMATION) == 1
                    && version >= createNewSpaceVersion(3, 7, 2)) {
                    // The mode comes from the local settings, the maximum age from the host's
                    // entry.
                    const bool manual = settings->getSettingAsInt(CSetting::DEFAULT_READ_CONFIRMATION_MODE) == 1;
                    if (!store(CKMPv3SpaceSetting::readConfirmationEnabled(true,
                                   host.getDefaultReadConfirmationMaxAge(),
                                   manual ? CSpace::RM_Manual : CSpace::RM_Automatic, CClock::instance()->now()),
                            "Failed to enable read confirmations",
                            tr("Failed to enable read confirmations.", "SPACEFOLDER")))
                        return false;
                }
                // Declared outside the retention block because the clean-up interval further down
                // depends on it. It stays false without retention, and also when the server does
                // not pass isServer375orLater; retention is then stored without automatic
                // trashing.
                bool retentionAutoTrash = false;
                if (settings->getSettingAsBool(CSetting::ENABLE_DATA_RETENTION) && data.dataRetentionPeriod != 0) {
                    retentionAutoTrash = data.spaceFlags.testFlag(CSpace::SF_DataRetentionAutoTrash)
                        && space->isServer375orLater();
                    const bool deleteGuard = data.spaceFlags.testFlag(CSpace::SF_DataRetentionDeleteGuard);
                    if (!store(CKMPv3SpaceSetting::dataRetentionEnabled(uint(data.dataRetentionType),
                                   data.dataRetentionPeriod, retentionAutoTrash, deleteGuard),
                            "Failed to enable data retention", tr("Failed to enable data retention.", "SPACEFOLDER")))
                        return false;
                }
                // Automatic trashing needs a clean-up interval: a day below a
                // year of retention, a week from then on.
                unsigned int trashInterval = data.trashExpiry;
                // An interval given by the caller outranks the derived one. Without it, a
                // retention period of 6 gives 1 and a period of 12 or 24 gives 7; without
                // automatic trashing it stays 0 and nothing is stored.
                if (trashInterval == 0 && retentionAutoTrash)
                    trashInterval = data.dataRetentionPeriod < 12 ? 1 : 7;
                if (trashInterval != 0) {
                    bool trashStored = false;
                    // The same interval goes to newer servers as a shared setting and to older
                    // ones as the trash expiry.
                    if (space->isServer375orLater())
                        trashStored = space->setSpaceSetting(
                            CKMPv3SpaceSetting::automaticTrashCleanupEnabled(trashInterval), true, COptional<quint64>());
                    else
                        trashStored = space->setTrashExpiry(trashInterval, true);
                    if (!trashStored) {
                        KM_CRITICAL << "Failed to enable automatic trash cleanup" << spaceID;
                        m_ErrorText = tr("Failed to enable automatic trash cleanup.", "SPACEFOLDER");
                        return false;
                    }
                }
                // JM_None means that no default was chosen, so none is stored.
                if (data.defaultJoinMode != CSpace::JM_None
                    && !store(CKMPv3SpaceSetting::defaultJoinMode(uint(data.defaultJoinMode)),
                        "Failed to set default join mode", tr("Failed to set default join mode.", "SPACEFOLDER")))
                    return false;
            } else if (isNew && settings->getSettingAsBool(CSetting::ENABLE_DATA_RETENTION)
                && data.dataRetentionPeriod != 0) {
                // Any other server took the retention with the creation
                // request: the Space records it itself, or it would be
                // known only until the next start.
                if (!space->recordCreationDataRetention(data.dataRetentionType, data.dataRetentionPeriod,
                        data.spaceFlags.testFlag(CSpace::SF_DataRetentionAutoTrash),
                        data.spaceFlags.testFlag(CSpace::SF_DataRetentionDeleteGuard))) {
                    KM_CRITICAL << "Failed to enable data retention" << spaceID;
                    m_ErrorText = tr("Failed to enable data retention.", "SPACEFOLDER");
                    return false;
                }
            }
        }

        // 9.
        regServer->setParcelChange(QString::fromLatin1(data.globalSpaceID), PA_Insert, PS_None,
            archived ? false : data.inviteFutureDevices);

        // 10.
        if (!transaction.commit())
            return false;
        // A commit that fails returns before this, with the guard still armed, so the host table
        // is reread in that case too.
        rollBackHosts.dismiss();
    }

    // Completion.
    space.unlock();
    // The creation is final now, and what follows starts work and tells others about it without a
    // way to fail. The Space was unlocked first so that tasks and receivers can lock it.
    if (archived) {
        if (hostChanged) {
            manager->scheduleStatisticsPollerAsap();
            manager->schedulePhaseTaskAsap();
            emit hostInfoChanged();
        }
    } else {
        // A Space that is still joining is not decorated here; its phase is neither of the two.
        if (syncToFS && (phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS))
            space->setIsDecorated(true);
        space->setEnabled(true);
        manager->scheduleStatisticsPollerAsap();
        manager->schedulePhaseTaskAsap();
        // Scheduled after the commit, because an invitation to a Space that was rolled back must
        // not go out.
        if (isNew && (!autoInviteIDs.isEmpty() || data.inviteOwnDevices || data.inviteFutureDevices))
            regServer->scheduleSendInvitationAsap();
        space->toggleTasks(false, false);
        if (hostChanged)
            emit hostInfoChanged();
    }
    // Emitted after the commit, so a receiver that looks up the ID finds the Space.
    emit doSpaceAdded(spaceID);
    m_ErrorText.clear();
    return true;
}

// Turns a join mode into the flags of a joined Space. A web portal gets no flags whatever the
// mode, and so does a process without settings.
QFlags<CSpace::SpaceFlag> CCreateNewSpace::getFlagsByDefaultJoinMode(CSpace::DefaultJoinMode joinMode)
{
    const CSettings *settings = sSettings();
    if (!settings || settings->isWebportalAgent())
        return QFlags<CSpace::SpaceFlag>();
    // A mode given by the caller outranks the local setting. If the setting holds JM_None too, the
    // default branch below applies and the Space becomes offline-available.
    if (joinMode == CSpace::JM_None)
        joinMode = CSpace::DefaultJoinMode(settings->getSettingAsInt(CSetting::DEFAULT_JOIN_MODE));
    switch (joinMode) {
    case CSpace::JM_NonOfflineAvailable:
        return QFlags<CSpace::SpaceFlag>();
    case CSpace::JM_Virtual:
        // Without a mountable file system the Space gets no flags; it does not become
        // offline-available instead, which would load contents nobody asked for.
        return settings->canMountFileSystem() ? QFlags<CSpace::SpaceFlag>(CSpace::SF_Virtual)
                                              : QFlags<CSpace::SpaceFlag>();
    default:
        break;
    }
    // Reached for the modes not handled above. The inbox user gets no offline copies, while the
    // virtual mode has already returned and is not affected by this test.
    const CRegServer *login = sRegServer();
    if (login && login->iAmInboxUser())
        return QFlags<CSpace::SpaceFlag>();
    return QFlags<CSpace::SpaceFlag>(CSpace::SF_OfflineAvailable);
}

// Translates the setting for automatically accepted invitations. Both outputs are preset to a
// normal Space without flags, so each early return and each unknown value leaves that result.
void CCreateNewSpace::getModeAndFlagsForAutoAccept(CSpace::Mode &mode, QFlags<CSpace::SpaceFlag> &flags)
{
    mode = CSpace::M_Normal;
    flags = QFlags<CSpace::SpaceFlag>();
    const CSettings *settings = sSettings();
    if (!settings)
        return;
    const qint64 value = settings->getSettingAsInt(CSetting::AUTO_ACCEPT_INVITATION_MODE);
    const CRegServer *login = sRegServer();
    // For the inbox user, values below AAIM_NonOfflineAvailable leave the preset result. The test
    // relies on the order of the enumerators, so inserting or moving one changes which values are
    // ignored.
    if (login && login->iAmInboxUser() && value < CSpace::AAIM_NonOfflineAvailable)
        return;
    if (settings->isWebportalAgent()) {
        // A web portal follows the archived value alone; offline and virtual have no effect there.
        if (value == CSpace::AAIM_Archived)
            mode = CSpace::M_Archived;
        return;
    }
    switch (value) {
    case CSpace::AAIM_OfflineAvailable:
        flags |= CSpace::SF_OfflineAvailable;
        break;
    case CSpace::AAIM_Archived:
        mode = CSpace::M_Archived;
        break;
    case CSpace::AAIM_Virtual:
        // Where nothing can be mounted, the Space is accepted as a normal one without flags.
        if (settings->canMountFileSystem())
            flags |= CSpace::SF_Virtual;
        break;
    default:
        break;
    }
}
