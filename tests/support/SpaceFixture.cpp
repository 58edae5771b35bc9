/*
 * Provides a database, folders, a registration, settings and a Space manager for tests, and fills
 * them with Spaces, members and servers. The add methods write rows directly into the database,
 * and the manager then loads its objects from them. setUp() replaces process-wide state such as
 * the registration names, the path settings and the manager instance, and the destructor puts back
 * or removes what was changed. Failures show as ID 0, an empty Member or a null pointer, and the
 * add methods refuse to work until setUp() has finished.
 */
#include "SpaceFixture.h"

#include <QDir>

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/LoginTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "sync/ArchiveManager.h"

namespace {

const char *const kSpaceFixtureUser = "fixture-user";
// Used for the registration in setUp() and for the local member's address in addLocalMember(), so
// that the two agree.
const char *const kSpaceFixtureRegServer = "fixture-regserver";

// A global-ID name (32 of A-Z and 0-9), as the version cache's clean-up
// expects of a Space folder: "FIXTURESPACE00000000000000000001".
QByteArray fixtureSpaceGlobalID(int serial)
{
    // The 12 letters and the serial padded to 20 digits make up the 32 characters.
    return QByteArray("FIXTURESPACE") + QByteArray::number(serial).rightJustified(20, '0');
}

QString spaceFixtureSubfolder(const QString &folder, const char *name)
{
    return QDir(folder).filePath(QLatin1String(name));
}

// A stored time of 0 is NULL in the member rows.
QVariant spaceFixtureTime(double ms)
{
    return ms == 0 ? QVariant() : QVariant(ms);
}

} // namespace

// Members are initialised in the order of their declaration, so m_Home has to be declared before
// m_Folder, which reads its path.
CSpaceFixture::CSpaceFixture()
    : m_Db(new CDBFixture)
    , m_Home(new QTemporaryDir)
    , m_Folder(m_Home->path())
    , m_UserName(QLatin1String(kSpaceFixtureUser))
{
    if (m_Home->isValid())
        setUp();
}

// Makes no temporary directory, so the kept folder is not removed along with the fixture, and a
// later fixture can open the same folder again. An empty user name falls back to the default one.
CSpaceFixture::CSpaceFixture(const QString &keptFolder, const QString &userName)
    : m_Db(new CDBFixture(QDir(keptFolder).filePath(QStringLiteral("db"))))
    , m_Folder(keptFolder)
    , m_UserName(userName.isEmpty() ? QString(QLatin1String(kSpaceFixtureUser)) : userName)
{
    setUp();
}

bool CSpaceFixture::isReopened() const
{
    return m_Db->isReopened();
}

void CSpaceFixture::setUp()
{
    CSwitchBoard::instance();
    // The address book belongs to the database this fixture makes.
    CUserManager::instance()->clearForTesting();
    // The agent seeds it at start-up; encrypted columns need it.
    CSAES::aes_sead_openssl(0);
    // Leaving here keeps m_Valid false and the registration ID 0, by which the destructor knows
    // that there is no registration or path setting to undo.
    if (!m_Db->isValid())
        return;
    QDir home(m_Folder);
    if (!home.mkpath(QStringLiteral("home")) || !home.mkpath(QStringLiteral("data"))
        || !home.mkpath(QStringLiteral("spaces")))
        return;

    CRegServer *regServer = CRegServer::instance();
    // Saved before anything below changes them; the destructor writes them back.
    m_PreviousUserName = regServer->getRegUserName();
    m_PreviousRegServerName = regServer->getRegServerName();
    // A reopened database already holds a registration, so the newest current one is loaded
    // instead of storing another.
    if (m_Db->isReopened()) {
        CDBQuery current = CDBQuery::mkQuery(
            QStringLiteral("SELECT ID FROM tbl_registration WHERE Current = 1 ORDER BY ID DESC LIMIT 1"));
        if (current.execute() && current.next())
            m_RegistrationID = current.value(0).toUInt();
        // Back to 0, so that the check below gives up and the destructor does not drop a
        // registration that was never loaded.
        if (m_RegistrationID != 0 && !LoginTestUtil::loadRegistration(m_RegistrationID))
            m_RegistrationID = 0;
    } else {
        regServer->setRegServerName(QLatin1String(kSpaceFixtureRegServer));
        m_RegistrationID = LoginTestUtil::storeCurrentRegistration(m_UserName);
    }
    if (m_RegistrationID == 0)
        return;
    // Applied after both branches, so the fixture's names are in force whatever a loaded
    // registration has set.
    regServer->setRegUserName(m_UserName);
    regServer->setRegServerName(QLatin1String(kSpaceFixtureRegServer));

    CSettings *settings = CKernel::sSettings();
    settings->initSetting(CSetting::KAVRIMOND_HOME, true, homePath().absolutePathAndName(true), false, false);
    settings->initSetting(CSetting::DATA_PATH, true, dataPath().absolutePathAndName(true), false, false);
    settings->initSetting(CSetting::SPACES_PATH, true, spacesPath().absolutePathAndName(true), false, false);
    // The archive's folders follow this data folder, not an earlier one.
    // Made here, so that its one complaint about settings that were never
    // booted comes before anything a test captures.
    CArchiveManager::instance();
    CArchiveManager::unfixFoldersForTesting();

    // Made last, once the database, registration and paths it depends on are in place. The
    // instance it replaces is kept for the destructor.
    m_Manager.reset(new CSpaceManager);
    m_PreviousManager = CSpaceManager::setInstanceForTesting(m_Manager.get());
    m_Valid = true;
}

CSpaceFixture::~CSpaceFixture()
{
    // The manager and its Spaces go before the database they read.
    if (m_Manager) {
        // The previous instance is put back before this one is deleted, so the global pointer does
        // not refer to a destroyed manager.
        CSpaceManager::setInstanceForTesting(m_PreviousManager);
        m_Manager.reset();
    }
    CUserManager::instance()->clearForTesting();
    // The previous values are filled in only when addLocalMember() changed these settings; writing
    // them back without that would overwrite the settings with empty text.
    if (m_SettingsTouched) {
        CSettings *settings = CKernel::sSettings();
        settings->setSetting(CSetting::INBOX_USER, m_PreviousInboxUser);
        settings->setSetting(CSetting::MASTER_USER, m_PreviousMasterUser);
    }
    if (m_RegistrationID != 0) {
        CRegServer *regServer = CRegServer::instance();
        LoginTestUtil::dropRegistration();
        regServer->setRegUserName(m_PreviousUserName);
        regServer->setRegServerName(m_PreviousRegServerName);
        CSettings *settings = CKernel::sSettings();
        // The path settings are removed and not restored, as setUp() keeps no earlier values of
        // them.
        settings->removeSetting(CSetting::SPACES_PATH);
        settings->removeSetting(CSetting::DATA_PATH);
        settings->removeSetting(CSetting::KAVRIMOND_HOME);
    }
    m_Db.reset();
}

CPath CSpaceFixture::homePath() const
{
    return CPath(spaceFixtureSubfolder(m_Folder, "home"));
}

CPath CSpaceFixture::dataPath() const
{
    return CPath(spaceFixtureSubfolder(m_Folder, "data"));
}

CPath CSpaceFixture::spacesPath() const
{
    return CPath(spaceFixtureSubfolder(m_Folder, "spaces"));
}

QByteArray CSpaceFixture::encrypted(const QByteArray &plain)
{
    QByteArray out;
    // A failed encryption gives an empty array, whatever was written to out.
    return CSpace::encryptDatabaseField(plain, out) ? out : QByteArray();
}

// Writes the host row first, then the Space row that refers to it, then the root folder, the
// folder on disk and the local member, which need the Space's ID or path. A failure part-way
// returns 0 and leaves the rows written so far.
quint32 CSpaceFixture::addSpaceRow(const SpaceOptions &options)
{
    if (!m_Valid)
        return 0;
    // The counter is shared with devices and servers. Starting from 0, the first Space gets serial
    // 1 and remote ID 1001, its local device takes 2, and the next Space gets 3 and 1003.
    ++m_Serial;
    const quint32 remoteID = 1000 + quint32(m_Serial);
    const QString url = options.url.isEmpty()
        ? QStringLiteral("km2://%1@127.0.0.1:8080/space").arg(remoteID)
        : options.url;
    CTransferUrl hostUrl;
    hostUrl.setEncodedUrl(url.toUtf8());
    // User and path are left out, so the default URLs of Spaces 1001 and 1003 reduce to the same
    // text and share one host row.
    const QString hostText = hostUrl.asString(
        CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true, CTransferUrl::Encoded);
    // One host row per host, as the agent keeps them; a later Space of the
    // host sets the version of all of them.
    quint32 hostID = m_HostIDs.value(hostText);
    if (hostID != 0) {
        if (!CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_host SET ServerVersion = '%1' WHERE ID = %2")
                                       .arg(options.hostServerVersion)
                                       .arg(hostID)))
            return 0;
    } else {
        hostID = CDBFixture::insertRow(QStringLiteral("tbl_host"),
            {{"RegistrationID", m_RegistrationID}, {"HostName", hostUrl.asString(CTransferUrl::Host, true,
                                                                    CTransferUrl::Unencoded)},
                {"URL", encrypted(hostText.toUtf8())}, {"ServerVersion", options.hostServerVersion}});
        if (hostID == 0)
            return 0;
        m_HostIDs.insert(hostText, hostID);
    }
    // The host row was written past the manager, so its host infos are read again before a Space
    // of that host is loaded.
    m_Manager->refreshHostInfosFromDB();

    // The default is 32 bytes of 0x5a. The column holds the key as Base64 text, encrypted.
    const QByteArray key = options.key.isEmpty() ? QByteArray(32, '\x5a') : options.key;
    // By default a Space named "Road" has its root in the folder "Road" below spacesPath().
    const CPath root = options.root.isEmpty() ? CPath(spacesPath()).append(CPath(options.name)) : options.root;
    unsigned int phase = 0;
    // Packs the phase and its options into the one number the Phase column holds.
    CSpace::encodePhase(options.phase, options.phaseOptions, phase);
    QVariantMap columns {{"RegistrationID", m_RegistrationID}, {"HostID", hostID}, {"Phase", phase},
        {"Mode", int(options.mode)}, {"Flags", int(options.flags)}, {"OriginalName", options.name},
        {"URL", encrypted(url.toUtf8())}, {"SpaceKey", encrypted(key.toBase64())},
        {"GlobalID", fixtureSpaceGlobalID(m_Serial)},
        {"SpaceRoot", root.absolutePathAndName()}, {"CreationTime", 1700000000000.0}};
    // Applied last, so a test can override a column set above, even an ID or the phase.
    for (auto it = options.columns.constBegin(); it != options.columns.constEnd(); ++it)
        columns.insert(it.key(), it.value());
    const quint32 spaceID = m_Db->addSpace(columns);
    if (spaceID == 0)
        return 0;
    // The root folder record: an empty (not null) path and the name "/".
    if (m_Db->addFolder(spaceID, QLatin1String(""), QStringLiteral("/")) == 0)
        return 0;
    // mkpath() also succeeds when the folder already exists, so Spaces may share a root.
    if (options.folderOnDisk && !QDir().mkpath(root.absolutePathAndName()))
        return 0;
    if (options.localMember && !addLocalMember(spaceID, options))
        return 0;
    return spaceID;
}

bool CSpaceFixture::addLocalMember(quint32 spaceID, const SpaceOptions &options)
{
    if (options.localInboxUser || options.localMasterUser) {
        CSettings *settings = CKernel::sSettings();
        // Saved only the first time. For a second Space the settings may already hold the
        // fixture's user, and saving that would lose the values to restore.
        if (!m_SettingsTouched) {
            m_PreviousInboxUser = settings->getSettingAsString(CSetting::INBOX_USER);
            m_PreviousMasterUser = settings->getSettingAsString(CSetting::MASTER_USER);
            m_SettingsTouched = true;
        }
        if (options.localInboxUser && !settings->setSetting(CSetting::INBOX_USER, m_UserName))
            return false;
        if (options.localMasterUser && !settings->setSetting(CSetting::MASTER_USER, m_UserName))
            return false;
    }
    MemberOptions local;
    local.userName = m_UserName;
    local.regServerName = QLatin1String(kSpaceFixtureRegServer);
    local.rights = options.localRights;
    DeviceOptions device;
    device.regServerDeviceID = 1;
    device.name = QStringLiteral("fixture-device");
    device.globalID = options.localDeviceGlobalID;
    local.devices << device;
    // The Space and its member refer to each other: the member rows need the Space's ID, so the
    // Space row is written first and gets the user and device IDs by the updates below.
    const Member member = addMemberRows(spaceID, local);
    if (member.userID == 0)
        return false;
    CDBAPI api;
    // first() needs a non-empty list. It is one here, because a device was given above and
    // addMemberRows() returns an empty Member if its row fails.
    if (!api.updateSpaceValueUInt(spaceID, QStringLiteral("LocalUser"), member.userID)
        || !api.updateSpaceValueUInt(spaceID, QStringLiteral("LocalDevice"), member.deviceIDs.first())
        || (options.localOwner
            && (!api.updateSpaceValueUInt(spaceID, QStringLiteral("SpaceOwner"), member.userID)
                || !api.updateSpaceValueUInt(spaceID, QStringLiteral("SpaceCreator"), member.userID))))
        return false;
    // Recorded only after the updates succeeded, so a Space whose setup failed has no entry here.
    m_LocalMembers.insert(spaceID, member);
    return true;
}

// Writes rows only and leaves a loaded Space as it is; addMember() does the reloading.
CSpaceFixture::Member CSpaceFixture::addMemberRows(quint32 spaceID, const MemberOptions &options)
{
    Member member;
    CUserManager *users = CUserManager::instance();
    // An address with the same name and e-mail is reused across Spaces. The registration server
    // and minimum client version in the options then have no effect, as they are passed on only
    // for a new address.
    quint32 addressID = users->getAddressBook(options.userName, options.email);
    if (addressID == 0) {
        bool changed = false;
        // On success the new address ID comes back through addressID.
        if (!users->updateAddressBook(options.userName, options.regServerName, options.email,
                options.minimumClientVersion, CUserAddress::VP_MakeVisible, addressID, changed, false,
                false, QString()))
            return Member();
    }
    const quint32 userID = CDBFixture::insertRow(QStringLiteral("tbl_user"),
        {{"UserSpaceID", spaceID}, {"AddressID", addressID}, {"UserStatus", int(options.status)},
            {"JoinTime", spaceFixtureTime(options.joinTime)},
            {"LastActiveTime", options.joinTime}, {"UserRights", options.rights}});
    if (userID == 0)
        return Member();
    member.addressID = addressID;
    member.userID = userID;
    for (const DeviceOptions &device : options.devices) {
        // Advances even when the device brings its own global ID, so later serials depend on how
        // many devices were added before.
        ++m_Serial;
        const QString globalID = device.globalID.isEmpty()
            ? QStringLiteral("FIXTUREDEVICE%1").arg(m_Serial)
            : device.globalID;
        const quint32 deviceID = CDBFixture::insertRow(QStringLiteral("tbl_device"),
            {{"DeviceUserID", userID}, {"DeviceGlobalID", globalID},
                {"DeviceStatus", int(device.status)}, {"RegServerDeviceID", device.regServerDeviceID},
                {"JoinTime", device.joinTime}, {"LastActiveTime", device.lastActiveTime},
                {"DeviceCatagory", int(CSettings::DevCatComputer)}, {"DeviceName", device.name},
                {"DeviceType", QStringLiteral("Linux")}});
        // One failed device discards the whole result, although the user row and earlier device
        // rows remain in the database.
        if (deviceID == 0)
            return Member();
        // Both lists grow together, so the same index means the same device in each.
        member.deviceIDs << deviceID;
        member.deviceGlobalIDs << globalID;
    }
    return member;
}

CSpaceFixture::Member CSpaceFixture::addMember(quint32 spaceID, const MemberOptions &options)
{
    if (!m_Valid)
        return Member();
    const Member member = addMemberRows(spaceID, options);
    if (member.userID == 0)
        return Member();
    // A Space the manager already lists may have its members in memory, so it is read again from
    // the database; without this it would not see the new rows.
    if (m_Manager->getAllSpaceIDs().contains(spaceID)) {
        const QSharedPointer<CSpace> space
            = m_Manager->debug_getSpace(spaceID, CSpace::LK_None, __FILE__, __LINE__);
        if (!space || !space->reinitFromDB())
            return Member();
    }
    return member;
}

QSharedPointer<CSpace> CSpaceFixture::addSpace(const SpaceOptions &options)
{
    // The local member's rows are written before the manager loads the Space, so no reload is
    // needed as in addMember().
    const quint32 spaceID = addSpaceRow(options);
    if (spaceID == 0)
        return {};
    return m_Manager->debug_getSpace(spaceID, CSpace::LK_None, __FILE__, __LINE__);
}

QSharedPointer<CSpace> CSpaceFixture::addSpace(const QString &name)
{
    SpaceOptions options;
    options.name = name;
    return addSpace(options);
}

quint32 CSpaceFixture::addServerRow(const ServerOptions &options)
{
    if (!m_Valid)
        return 0;
    ++m_Serial;
    // The serial keeps generated IDs apart: with the counter at 7 the server is "FIXTURESERVER7".
    const QByteArray globalID = options.globalID.isEmpty()
        ? QByteArray("FIXTURESERVER") + QByteArray::number(m_Serial)
        : options.globalID;
    return CDBFixture::insertRow(QStringLiteral("tbl_server"),
        {{"RegistrationID", m_RegistrationID}, {"ServerName", options.name}, {"ServerGlobalID", globalID},
            {"ServerOwnerName", options.ownerName}, {"ServerURL", encrypted(options.url.toUtf8())},
            {"CreationTime", options.creationTime}, {"RepositoryID", 0}, {"ServerFlags", int(options.flags)},
            {"LogPageSize", options.logPageSize}});
}

QSharedPointer<CServer> CSpaceFixture::addServer(const ServerOptions &options)
{
    const quint32 serverID = addServerRow(options);
    if (serverID == 0)
        return {};
    CServerUnlockingPointer locked = m_Manager->debug_getServer(serverID, __FILE__, __LINE__);
    // The shared pointer is copied out before clear(), so the caller gets the server itself
    // without the locking pointer around it.
    const QSharedPointer<CServer> server = locked.get();
    locked.clear();
    return server;
}
