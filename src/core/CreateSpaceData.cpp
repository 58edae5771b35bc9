/*
 * Turns one of four sources into the values a Space is created or restored from. The init
 * overloads that take caller choices share an order: base flags first, then the caller's wishes,
 * then the limits of platform and user, and last the parent path, which depends on the resulting
 * virtual flag and yields to a path given by the caller. Later steps override earlier ones, so
 * moving them changes results. No overload resets the object; what a source does not supply keeps
 * its earlier value, so each fill needs a fresh object.
 */
#include "core/CreateSpaceData.h"

#include <QDomElement>
#include <QDomNode>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "cryptography/Hash.h"
#include "kernel/Global.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// Without a RegServer the answer is no, so the inbox limits are not applied.
bool csdIsInboxUser()
{
    const CRegServer *login = CKernel::sRegServer();
    return login && login->iAmInboxUser();
}

bool csdIsWebportalAgent()
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->isWebportalAgent();
}

bool csdCanMountFileSystem()
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->canMountFileSystem();
}

// Empty without settings; the parent path then stays empty unless the caller gave one.
CPath csdSpacesPath(bool virtualSpace)
{
    const CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CPath();
    return virtualSpace ? settings->getVirtualSpacesPath() : settings->getSpacesPath();
}

void csdSetFlag(QFlags<CSpace::SpaceFlag> &flags, CSpace::SpaceFlag flag, bool on)
{
    flags.setFlag(flag, on);
}

// The phases of a Space that is only kept as an archive.
bool csdIsArchivedPhase(CSpace::Phase phase)
{
    return phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS;
}

} // namespace

CreateSpaceData::CreateSpaceData() = default;

void CreateSpaceData::init(const QString &name, const CPath &path, unsigned int serverID_,
    bool fromExistingFolder, bool inviteOwnDevices_, unsigned int versionCount_, CSpace::WebAccess webAccess,
    CSpace::DefaultJoinMode defaultJoinMode_, unsigned int dataRetentionPeriod_, bool dataRetentionAutoTrash,
    bool dataRetentionDeleteGuard, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual)
{
    // There is no return value to report this: the object simply keeps its defaults, with an empty
    // name, global ID and key.
    if (fromExistingFolder && path.isEmpty()) {
        kmPrintAssert("!fromExistingFolder || !path.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    const bool inbox = csdIsInboxUser();
    const bool webportal = csdIsWebportalAgent();
    CSettings *settings = CKernel::sSettings();

    // A mount choice that is unset and one that is false both lead to JM_Default; only an explicit
    // true asks for a virtual Space.
    spaceFlags = CCreateNewSpace::getFlagsByDefaultJoinMode(
        (mountVirtual.isSet() && mountVirtual.get()) ? CSpace::JM_Virtual : CSpace::JM_Default);
    if (offlineAvailable.isSet())
        csdSetFlag(spaceFlags, CSpace::SF_OfflineAvailable, offlineAvailable.get());
    // Comes after the caller's choice so that it wins: an inbox user gets no offline copy even
    // when one was asked for.
    if (inbox)
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_OfflineAvailable);

    // "false", "true", "user-default", "user-false", "user-true"
    const qint64 webAccessSetting = settings ? settings->getSettingAsInt(CSetting::ENABLE_SPACE_WEBACCESS) : 2;
    // The values count along the list above. 0 and 1 are binding and beat both the web portal and
    // the caller: setting 1 with WA_Disabled still enables access. From 2 on the portal enables it
    // first, then the caller's wish counts; with no wish neither flag is set.
    if (webAccessSetting == 0) {
        spaceFlags |= CSpace::SF_WebAccessDisabled;
    } else if (webAccessSetting == 1) {
        spaceFlags |= CSpace::SF_WebAccessEnabled;
    } else if (webportal) {
        spaceFlags |= CSpace::SF_WebAccessEnabled;
    } else if (webAccess == CSpace::WA_Disabled) {
        spaceFlags |= CSpace::SF_WebAccessDisabled;
    } else if (webAccess == CSpace::WA_Enabled) {
        spaceFlags |= CSpace::SF_WebAccessEnabled;
    }
    if (dataRetentionAutoTrash)
        spaceFlags |= CSpace::SF_DataRetentionAutoTrash;
    if (dataRetentionDeleteGuard)
        spaceFlags |= CSpace::SF_DataRetentionDeleteGuard;

    kind = fromExistingFolder ? K_NewSpaceFromFolder : K_NewSpace;
    mode = CSpace::M_Normal;
    serverID = serverID_;
    inviteOwnDevices = inviteOwnDevices_;
    spaceName = name;
    originalName = name;
    inviteFutureDevices = true;

    // Has to follow the flags, since SF_Virtual selects between the two standard paths.
    parentPath = csdSpacesPath(spaceFlags.testFlag(CSpace::SF_Virtual));
    if (!path.isEmpty())
        parentPath = path;

    // A period of 0 means no retention, and the type stays DR_None.
    if (dataRetentionPeriod_ != 0) {
        dataRetentionType = CSpace::DR_Legal;
        dataRetentionPeriod = dataRetentionPeriod_;
    }

    // Without a generator the global ID stays empty.
    if (CGlobalIDGenerator *generator = CGlobalIDGenerator::instance())
        globalSpaceID = generator->createGlobalID();
    // The 32 random bytes become 44 Base64 characters, all plain ASCII, so the Latin-1 conversions
    // here and before encryption lose nothing.
    spaceKey = QString::fromLatin1(CHash::getRandomData(32).toBase64());

    creationTime = CClock::instance()->now();
    if (const CRegServer *login = CKernel::sRegServer()) {
        creatorUserName = login->getRegUserName();
        creatorRegServer = login->getRegServerName();
    }
    // The empty test below matters: without a RegServer the creator name is empty too, and two
    // empty names would otherwise match and grant 0xFFF. The two masks differ in one bit, 0x800.
    const QString masterUser = settings ? settings->getSettingAsString(CSetting::MASTER_USER) : QString();
    // Master-User for the master user, Administrator for everybody else.
    rights = (!masterUser.isEmpty() && creatorUserName == masterUser) ? 0xFFF : 0x7FF;

    versionCount = versionCount_;
    // A count of 0 asks for the configured default; without settings it remains 0.
    if (versionCount == 0 && settings)
        versionCount = static_cast<unsigned int>(settings->getSettingAsInt(CSetting::DEFAULT_SERVER_VERSION_COUNT));
    trashExpiry = settings ? static_cast<unsigned int>(settings->getSettingAsInt(CSetting::DEFAULT_TRASH_EXPIRY)) : 0;
    defaultJoinMode = defaultJoinMode_;
}

void CreateSpaceData::init(QSharedPointer<CInvitation> inv, const QString &name, const CPath &path,
    const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual)
{
    if (inv.isNull()) {
        kmPrintAssert("!inv.isNull()", __FILE__, __LINE__, nullptr);
        return;
    }
    const bool inbox = csdIsInboxUser();
    const bool webportal = csdIsWebportalAgent();
    const CSettings *settings = CKernel::sSettings();

    // Automatic acceptance takes both mode and flags from one helper; otherwise the join mode
    // carried by the invitation sets the flags.
    if (inbox || (settings && settings->getSettingAsBool(CSetting::AUTO_ACCEPT_INVITATION))) {
        CCreateNewSpace::getModeAndFlagsForAutoAccept(mode, spaceFlags);
    } else {
        mode = CSpace::M_Normal;
        spaceFlags = CCreateNewSpace::getFlagsByDefaultJoinMode(CSpace::DefaultJoinMode(inv->getDefaultJoinMode()));
    }
    // A mount wish counts only where a file system can be mounted.
    if (mountVirtual.isSet() && csdCanMountFileSystem())
        csdSetFlag(spaceFlags, CSpace::SF_Virtual, mountVirtual.get());
    if (offlineAvailable.isSet())
        csdSetFlag(spaceFlags, CSpace::SF_OfflineAvailable, offlineAvailable.get());
    // A folder of the user's choice is an ordinary folder on disk.
    if (!path.isEmpty() || !backupPath.isEmpty()) {
        // Beats both choices above: with mountVirtual true and a path given, the Space is still
        // ordinary. A web portal gets no offline copy here, and the inbox rule below can take the
        // flag away again.
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_Virtual);
        csdSetFlag(spaceFlags, CSpace::SF_OfflineAvailable, !webportal);
    }
    if (inbox)
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_OfflineAvailable);
    // Enabled wins if the invitation carries both flags; with neither, the flags stay as set
    // above.
    if (inv->getFlags().testFlag(CInvitation::IF_WebAccessEnabled))
        spaceFlags |= CSpace::SF_WebAccessEnabled;
    else if (inv->getFlags().testFlag(CInvitation::IF_WebAccessDisabled))
        spaceFlags |= CSpace::SF_WebAccessDisabled;

    kind = K_Join;
    spaceURL.setEncodedUrl(inv->getSpaceUrlText().toUtf8());
    spaceKey = inv->getSpaceKeyText();
    // Text that is not a number gives 0, which means no rights at all.
    rights = inv->getRightsText().toInt();
    globalSpaceID = inv->getSpaceGlobalID();
    originalName = inv->getSpaceOrigName();
    versionCount = inv->getVersionCount();
    globalServerID = inv->getGlobalServerID();
    logPageSize = inv->getLogPageSize();
    creationTime = inv->getCreationTime();
    creatorUserName = inv->getCreatorUserName();
    creatorRegServer = inv->getCreatorRegServer();
    serverFlags = inv->getServerFlags();
    // The caller's name changes only the local one; originalName keeps what the invitation says.
    spaceName = name.isEmpty() ? inv->getSpaceName() : name;

    // With just a backup path given, the virtual flag is already cleared, so this picks the
    // ordinary Spaces path.
    parentPath = csdSpacesPath(spaceFlags.testFlag(CSpace::SF_Virtual));
    if (!path.isEmpty())
        parentPath = path;
    backupSpaceRoot = backupPath;
}

void CreateSpaceData::init(QSharedPointer<CSpace> space, const QString &name, const CPath &path,
    const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
    bool fullRestore_, unsigned long long pointInTimeRecoverySnapshotID_, bool exportSpace_)
{
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return;
    }
    const bool inbox = csdIsInboxUser();
    const bool webportal = csdIsWebportalAgent();
    const bool canMount = csdCanMountFileSystem();
    const CSettings *settings = CKernel::sSettings();
    const bool archived = csdIsArchivedPhase(space->getPhase());
    const QFlags<CSpace::SpaceFlag> current = space->getSpaceFlags();
    const bool wasVirtual = space->isVirtualSpace();

    // An archived Space starts again from its default join mode, while a working one keeps its
    // flags unless a rule below changes them.
    spaceFlags = archived ? CCreateNewSpace::getFlagsByDefaultJoinMode(space->getDefaultJoinMode()) : current;
    if (mountVirtual.isSet() && canMount)
        csdSetFlag(spaceFlags, CSpace::SF_Virtual, mountVirtual.get());
    if (offlineAvailable.isSet())
        csdSetFlag(spaceFlags, CSpace::SF_OfflineAvailable, offlineAvailable.get());
    // An export needs real files, so the virtual flag goes. The offline flag is not set here:
    // restoreSpace adds it when it sees a virtual Space become ordinary, except for an inbox user.
    if (exportSpace_) {
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_Virtual);
    } else if (spaceFlags.testFlag(CSpace::SF_Virtual) && (!canMount || !backupPath.isEmpty())) {
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_Virtual);
        csdSetFlag(spaceFlags, CSpace::SF_OfflineAvailable, !webportal);
    }
    // For an archived Space the web flags were lost when the flags were rebuilt above. They are
    // copied back because restoreSpace uses them to decide whether a portal may serve the Space.
    if (webportal) {
        if (current.testFlag(CSpace::SF_WebAccessEnabled))
            spaceFlags |= CSpace::SF_WebAccessEnabled;
        else if (current.testFlag(CSpace::SF_WebAccessDisabled))
            spaceFlags |= CSpace::SF_WebAccessDisabled;
    }

    kind = K_Restore;
    spaceID = space->getSpaceID();
    // A snapshot ID other than 0 selects the mode for which restoreSpace demands administrator
    // rights.
    mode = pointInTimeRecoverySnapshotID_ != 0 ? CSpace::M_PointInTimeRecovery : CSpace::M_Normal;
    if (inbox)
        spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_OfflineAvailable);

    spaceName = name.isEmpty() ? space->getSpaceName() : name;

    const bool nowVirtual = spaceFlags.testFlag(CSpace::SF_Virtual);
    // A change between virtual and ordinary moves the Space to the standard path of its new kind.
    // An unchanged working Space stays beside its present folder: /work/Docs restored as Plans
    // gets the parent /work and becomes /work/Plans.
    if (!wasVirtual && nowVirtual)
        parentPath = csdSpacesPath(true);
    else if (wasVirtual && !nowVirtual)
        parentPath = csdSpacesPath(false);
    else if (archived)
        parentPath = csdSpacesPath(false);
    else
        parentPath = space->getSpaceRoot().parent();
    if (!path.isEmpty())
        parentPath = path;

    // A Space now showing a snapshot does not have its folder kept as a backup: in restoreSpace
    // this leads to P_RECOVER_DELINFS. An unfinished phase can still turn the flag on there.
    discardLocalFolder = space->getPointInTimeSnapshotID() != 0;
    fullRestore = fullRestore_;
    // Takes both a full restore and the setting; without settings no snapshot is forced.
    forceCreateSnapshot = fullRestore_ && settings && settings->getSettingAsBool(CSetting::ENABLE_CREATE_SNAPSHOT);
    pointInTimeRecoverySnapshotID = pointInTimeRecoverySnapshotID_;
    exportSpace = exportSpace_;
    backupSpaceRoot = backupPath;
}

void CreateSpaceData::init(const QDomElement &element)
{
    // The order of the children does not matter, unknown tags are ignored and the last of a
    // repeated tag wins. A missing VersionCount keeps 0xFFFFFFFF, whereas one that is not a number
    // becomes 0.
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        const QString text = child.text();
        if (tag == QLatin1String("GlobalSpaceID"))
            globalSpaceID = text.toLatin1();
        else if (tag == QLatin1String("OriginalName"))
            originalName = text;
        else if (tag == QLatin1String("SpaceName"))
            spaceName = text;
        else if (tag == QLatin1String("SpaceURL"))
            spaceURL.setEncodedUrl(text.toUtf8());
        else if (tag == QLatin1String("SpaceKey"))
            spaceKey = text;
        else if (tag == QLatin1String("VersionCount"))
            versionCount = text.toUInt();
        else if (tag == QLatin1String("OwnerRegUserName"))
            ownerRegUserName = text;
        else if (tag == QLatin1String("GlobalServerID"))
            globalServerID = text.toLatin1();
        else if (tag == QLatin1String("LogPageSize"))
            logPageSize = int(text.toUInt());
        else if (tag == QLatin1String("SpaceRights"))
            rights = text.toInt();
        else if (tag == QLatin1String("CreationTime"))
            creationTime = CQDateTimeConverter::convertInt64ToQDateTime(text.toULongLong());
        else if (tag == QLatin1String("CreatorUserName"))
            creatorUserName = text;
        else if (tag == QLatin1String("CreatorUserDisplayName"))
            creatorDisplayName = text;
        else if (tag == QLatin1String("CreatorRegServer"))
            creatorRegServer = text;
        else if (tag == QLatin1String("SpaceServerFlags"))
            serverFlags = static_cast<unsigned int>(text.toInt());
    }

    // Both conditions are needed: a portal without the inbox user, or an inbox user elsewhere,
    // imports like any other device.
    if (csdIsWebportalAgent() && csdIsInboxUser()) {
        // The inbox user's web portal joins every Space it is handed.
        kind = K_Join;
        CCreateNewSpace::getModeAndFlagsForAutoAccept(mode, spaceFlags);
        parentPath = csdSpacesPath(spaceFlags.testFlag(CSpace::SF_Virtual));
    } else {
        // Arrives archived; a restore makes it a working Space.
        kind = K_Import;
        mode = CSpace::M_Archived;
        spaceFlags = CSpace::SpaceFlags(0x2);
        parentPath = csdSpacesPath(false);
    }
}

bool CreateSpaceData::getEncryptedSpaceUrlAndKey(QByteArray &url, QByteArray &key) const
{
    const QString urlText = spaceURL.asString(CTransferUrl::UrlComponents(0xFF), true, CTransferUrl::Encoded);
    // The first failure returns before the key is touched. If only the key fails, url may already
    // be filled, so on false the caller must use neither.
    if (!CSpace::encryptDatabaseField(urlText.toUtf8(), url))
        return false;
    return CSpace::encryptDatabaseField(spaceKey.toLatin1(), key);
}
