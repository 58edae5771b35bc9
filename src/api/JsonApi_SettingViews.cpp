// The views of settings, the login state, storage servers and inboxes that
// the web GUI reads. They read the model and change nothing; secrets never
// leave the agent through them.

#include "api/JsonApi.h"

#include <limits>

#include <QCoreApplication>
#include <QDate>
#include <QMetaEnum>
#include <QTime>

#include "RegServerCom/RegServer.h"
#include "api/WebSessions.h"
#include "api/WebSocketServer.h"
#include "core/NotificationManager.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/SuperPIN.h"
#include "db/DBInbox.h"
#include "db/TransferUrl.h"
#include "fs/StringHelper.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "misc/Path.h"

namespace {

namespace SettingViewKeys {
const QLatin1String Key("key");
const QLatin1String Label("label");
const QLatin1String Help("help");
const QLatin1String Type("type");
const QLatin1String Value("value");
const QLatin1String Options("options");
const QLatin1String Flags("flags");
const QLatin1String Bit("bit");
} // namespace SettingViewKeys

namespace LoginViewKeys {
const QLatin1String IsLoginRequired("isLoginRequired");
const QLatin1String Username("username");
const QLatin1String Initials("initials");
const QLatin1String Address("address");
// Both depot keys start with a capital, unlike their neighbours. JSON names are case-sensitive, so
// adjusting the spelling would change the answer for its readers.
const QLatin1String DepotUsed("DepotUsed");
const QLatin1String DepotLimit("DepotLimit");
const QLatin1String SuperPinActivated("superPinActivated");
const QLatin1String SuperPinExportRequired("superPinExportRequired");
const QLatin1String LocalEncryptionEnabled("localEncryptionEnabled");
const QLatin1String AccessProtectionSettings("accessProtectionSettings");
const QLatin1String Reason("reason");
const QLatin1String ApiUrl("apiUrl");
const QLatin1String LoginUrl("loginUrl");
const QLatin1String RegisterUrl("registerUrl");
const QLatin1String Header("header");
const QLatin1String Footer("footer");
const QLatin1String InboxHeader("inboxHeader");
const QLatin1String InboxFooter("inboxFooter");
const QLatin1String EnableInbox("enableInbox");
const QLatin1String IsLocal("isLocal");
const QLatin1String IsWebApi("isWebApi");
const QLatin1String CanMountFileSystem("canMountFileSystem");
const QLatin1String WebsocketUrl("websocketUrl");
} // namespace LoginViewKeys

namespace ServerViewKeys {
// Several constants share their name with one in another key namespace (Url, Username, Id, Type).
// Each view function therefore opens just one of these namespaces; with two open in the same
// scope, such a name would be ambiguous and not compile.
const QLatin1String Name("name");
const QLatin1String IsDefault("isDefault");
const QLatin1String Id("id");
const QLatin1String Url("url");
const QLatin1String Username("username");
const QLatin1String Type("type");
} // namespace ServerViewKeys

namespace InboxViewKeys {
const QLatin1String MaxFileCount("maxFileCount");
const QLatin1String MaxFileCountInterval("maxFileCountInterval");
const QLatin1String UploadCount("uploadCount");
const QLatin1String LastResetDate("lastResetDate");
const QLatin1String MaxFileSize("maxFileSize");
const QLatin1String UploadSize("uploadSize");
const QLatin1String MaxSize("maxSize");
const QLatin1String CreateTime("createTime");
const QLatin1String ExpiryTime("expiryTime");
const QLatin1String Description("description");
const QLatin1String Url("url");
const QLatin1String Id("id");
const QLatin1String Path("path");
const QLatin1String HasPassword("hasPassword");
const QLatin1String Space("space");
} // namespace InboxViewKeys

// The notification kinds a user chooses from; locked files (32) are always
// reported and not offered.
constexpr int s_SettingViewNotificationBits[] = {1, 2, 4, 8, 16};

// True for the settings whose number is a set of notification bits. settingToVariantOfType()
// describes these as a bitmask, whatever type the store reports for them.
bool settingViewIsNotificationKinds(CSetting::ID id)
{
    return id == CSetting::NOTIFICATION_TYPES || id == CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES
        || id == CSetting::DAILY_EMAIL_NOTIFICATION_TYPES;
}

// An empty text leaves the key out altogether, so the reader of the answer tests for presence and
// does not have to tell an empty value from a missing one.
void settingViewInsertIfSet(QVariantMap &map, QLatin1String key, const QString &text)
{
    if (!text.isEmpty())
        map.insert(key, text);
}

} // namespace

// Looks up the declared type and leaves the rest to settingToVariantOfType(). The String fallback
// without a settings store has no visible effect, as that function then returns an empty map.
QVariantMap CJsonApi::settingToVariant(CSetting::ID id)
{
    CSettings *settings = sSettings();
    return settingToVariantOfType(
        id, settings ? int(settings->getSettingType(id)) : int(CSetting::String));
}

// Builds the description of one setting: key, label and help, then a type word with the value read
// by the matching getter. The caller passes the type, and it is not compared with the store's own.
// Without a settings store the map is empty, not an error.
QVariantMap CJsonApi::settingToVariantOfType(CSetting::ID id, int type)
{
    using namespace SettingViewKeys;
    QVariantMap map;
    CSettings *settings = sSettings();
    if (!settings)
        return map;
    map.insert(Key, settings->getSettingKey(id));
    map.insert(Label, settings->getSettingLabel(id));
    map.insert(Help, settings->getSettingHelp(id));
    // Credentials and built-in values are never shown; they stay writable
    // (as far as the store lets them be written).
    const bool hidden = CSetting::isSecret(id);
    switch (type) {
    case CSetting::String:
        map.insert(Type, QStringLiteral("string"));
        // A hidden setting keeps its entry and its type word, but its value is an empty string.
        map.insert(Value, hidden ? QString() : settings->getSettingAsString(id));
        break;
    case CSetting::Path:
        map.insert(Type, QStringLiteral("path"));
        map.insert(Value,
            hidden ? QString() : settings->getSettingAsCPath(id).absolutePathAndName(true, false));
        break;
    case CSetting::Int:
        map.insert(Type, QStringLiteral("integer"));
        // Both branches are wrapped in QVariant because the conditional operator needs one common
        // type. A hidden number thus appears as an empty string, not as 0, which could be mistaken
        // for a real value; the Bool case does the same.
        map.insert(Value, hidden ? QVariant(QString()) : QVariant(settings->getSettingAsInt(id)));
        break;
    case CSetting::Enum:
        map.insert(Type, QStringLiteral("enum"));
        map.insert(Value, hidden ? QString() : settings->getSettingAsString(id));
        // The permitted values go along with the current one, so that a choice can be offered
        // without a second request.
        map.insert(Options, settings->getSettingEnumValues(id));
        break;
    case CSetting::Bool:
        map.insert(Type, QStringLiteral("bool"));
        map.insert(Value, hidden ? QVariant(QString()) : QVariant(settings->getSettingAsBool(id)));
        break;
    // A type without a case of its own is logged and then shown as a string, so the caller still
    // gets a complete entry.
    default:
        KM_CRITICAL << "Unable to convert setting type" << type << "to string";
        map.insert(Type, QStringLiteral("string"));
        map.insert(Value, hidden ? QString() : settings->getSettingAsString(id));
        break;
    }
    // Has to follow the switch: insert() replaces the type word written there, while the value
    // stays as it was read. For a value of 5, the flags with bits 1 and 4 are the chosen ones.
    if (settingViewIsNotificationKinds(id)) {
        map.insert(Type, QStringLiteral("bitmask"));
        QVariantList flags;
        for (int bit : s_SettingViewNotificationBits) {
            QVariantMap flag;
            flag.insert(Bit, unsigned(bit));
            flag.insert(Label,
                CNotificationManager::displayTextByType(
                    CNotificationManager::NotificationType(bit)));
            flags << flag;
        }
        map.insert(Flags, flags);
    }
    return map;
}

// Assembles the login state in two parts: personal data for an authorized caller, then general
// data for everyone. Anything added outside the authorized block also reaches callers who have not
// logged in. When loginRequired is true, neither the session nor the authorization header is
// checked, and the personal part is skipped.
QVariantMap CJsonApi::loginInfoToVariant(CRegServer::Status status, bool loginRequired, bool superPinActive)
{
    using namespace LoginViewKeys;
    CSettings *settings = sSettings();
    CUserManager *users = sUserManager();
    QVariantMap map;
    map.insert(IsLoginRequired, loginRequired);
    // The function needs no session: the user's own data only for a caller
    // who proved to be the user (a login counts the session it just opened).
    const bool authorized = !loginRequired
        && (validateSessionWithReply(QStringLiteral("api"), true) || hasValidAuthorizationHeader());
    if (authorized) {
        CRegServer *regServer = sRegServer();
        const QString name = regServer ? regServer->getDisplayName(false) : QString();
        // Initials are derived from the name, so both keys are present or both are missing.
        if (!name.isEmpty()) {
            map.insert(Username, name);
            map.insert(Initials, CStringHelper::computeUserInitials(name));
        }
        map.insert(Address, users ? addressToVariant(users->getSelf()) : QVariantMap());
        CSpaceManager *manager = sSpaceManager();
        if (manager) {
            const CSpaceStatistics statistics = manager->getStatisticsForMyCloudServer();
            // has() is asked first so that an unknown figure leaves its key out; the fallback 0
            // would otherwise look like an empty depot or a limit of zero.
            if (statistics.has(CSpaceStatistics::DepotDiskUsed))
                map.insert(DepotUsed, statistics.get<quint64>(CSpaceStatistics::DepotDiskUsed, 0));
            if (statistics.has(CSpaceStatistics::DepotDiskLimit))
                map.insert(
                    DepotLimit, statistics.get<quint64>(CSpaceStatistics::DepotDiskLimit, 0));
        }
        map.insert(SuperPinActivated, superPinActive);
        // The pointer stays null when no SuperPIN exists, and the uses below allow for that.
        CSuperPIN *superPin = CSuperPIN::exists() ? CSuperPIN::instance() : nullptr;
        map.insert(
            SuperPinExportRequired, superPinActive && superPin && !superPin->getSuperPinExported());
        // With the setting off the key is missing, which differs from false: false means that
        // local encryption is allowed but the status is none of those listed below.
        if (settings && settings->getSettingAsBool(CSetting::ALLOW_LOCAL_ENCRYPTION)) {
            // No SuperPIN object counts as ES_Undetermined, and that status gives true below.
            const int encryption
                = superPin ? int(superPin->getEncryptionStatus()) : int(CSuperPIN::ES_Undetermined);
            map.insert(LocalEncryptionEnabled,
                encryption == CSuperPIN::ES_Undetermined
                    || encryption == CSuperPIN::ES_EncryptedLocked
                    || encryption == CSuperPIN::ES_EncryptedUnlocked);
        }
        map.insert(
            AccessProtectionSettings, getSessionValue(CWebSessions::AccessProtectionSettings));
    }
    // Stands outside the authorized block, since a caller whose login failed has to learn the
    // reason. Other statuses add no key.
    if (status == CRegServer::StatusAccountNotActive)
        map.insert(Reason, QStringLiteral("notActivated"));
    else if (status == CRegServer::StatusLoginExpired)
        map.insert(Reason, QStringLiteral("wrongPassword"));
    map.insert(ApiUrl, QStringLiteral("/"));
    settingViewInsertIfSet(map, LoginUrl, m_ExternalLoginUrl);
    if (settings) {
        settingViewInsertIfSet(map, RegisterUrl,
            settings->getSettingAsString(CSetting::HTTP_API_EXTERNAL_REGISTER_URL));
        settingViewInsertIfSet(map, Header, settings->getSettingAsString(CSetting::WEBGUI_HEADER));
        // The banner URL is only a fallback: it is read when no footer is set, and if both are
        // empty the key is left out.
        QString footer = settings->getSettingAsString(CSetting::WEBGUI_FOOTER);
        if (footer.isEmpty())
            footer = settings->getSettingAsString(CSetting::WEBGUI_BANNER_URL);
        settingViewInsertIfSet(map, Footer, footer);
        settingViewInsertIfSet(
            map, InboxHeader, settings->getSettingAsString(CSetting::INBOX_HEADER));
        settingViewInsertIfSet(
            map, InboxFooter, settings->getSettingAsString(CSetting::INBOX_FOOTER));
    }
    // This key and the local one below appear only when true, so a missing key means no. The two
    // after them are written in either case.
    if (users && users->iAmInboxUser())
        map.insert(EnableInbox, true);
    if (isLocalRequest())
        map.insert(IsLocal, true);
    map.insert(IsWebApi, m_ApiType == AT_Web);
    map.insert(CanMountFileSystem, settings ? settings->canMountFileSystem() : false);
    // Only the port, with its colon: port 8080 gives ":8080". The reader has to put the host in
    // front.
    map.insert(WebsocketUrl, QStringLiteral(":%1").arg(CWebSocketServer::getPort()));
    return map;
}

// Returns either the server's map or an error for an ID without a record. getServer_() passes 0
// when the request has no usable ID, and getServers() calls this once for each listed ID.
QVariant CJsonApi::serverToVariant(unsigned int id)
{
    using namespace ServerViewKeys;
    CSpaceManager *manager = sSpaceManager();
    CServerUnlockingPointer server = manager ? manager->getServerById(id) : CServerUnlockingPointer();
    if (!server)
        return jsonError(AE_MissingParameter, QStringLiteral("Unknown id=%1").arg(id));
    // Everything needed from the record is fetched into locals here, because the pointer is empty
    // after clear() and must not be used below it.
    const QString name = server->getServerName();
    const quint32 serverID = server->getServerID();
    const CTransferUrl url = server->getServerURL();
    // Released before the default is settled: that locks every record in turn.
    server.clear();
    QVariantMap map;
    map.insert(Name, name);
    // By name: every record of the default server's name counts as default.
    map.insert(IsDefault, name == manager->getDefaultServer());
    map.insert(Id, serverID);
    // User name and password are not among the chosen components. The user name gets its own key
    // below, and the password is not reported at all.
    map.insert(Url,
        url.asString(CTransferUrl::UrlComponents(CTransferUrl::Scheme | CTransferUrl::Host
                         | CTransferUrl::Port | CTransferUrl::Path | CTransferUrl::Query),
            false, CTransferUrl::Encoded));
    map.insert(Username, url.getUserName());
    // The words for eDAV and eKMP are the same that addServer() accepts as type; the one for eKM2
    // is refused there. Any other protocol leaves the type key out.
    switch (url.logicalProtocol()) {
    case CTransferUrl::eKM2:
        map.insert(Type, QStringLiteral("Kavrimond"));
        break;
    case CTransferUrl::eDAV:
        map.insert(Type, QStringLiteral("WebDAV"));
        break;
    case CTransferUrl::eKMP:
        map.insert(Type, QStringLiteral("KMPS"));
        break;
    default:
        break;
    }
    return map;
}

// Describes an inbox with its limits, counters and times. A restricted view omits the ID, the
// path, the password hint and the Space name, so new fields that reveal internals belong in the
// block at the end.
QVariantMap CJsonApi::inboxToVariant(const CDBInbox &inbox, bool restricted)
{
    using namespace InboxViewKeys;
    QVariantMap map;
    // The largest 32-bit number, 4294967295, stands for no limit and is reported as -1; a limit of
    // 10 is reported as 10.
    if (inbox.getMaxFileCount() == std::numeric_limits<quint32>::max())
        map.insert(MaxFileCount, -1);
    else
        map.insert(MaxFileCount, inbox.getMaxFileCount());
    // The interval is reported by its enumerator's name, so renaming an enumerator changes the
    // answer. valueToKey() returns null for a number the enum does not know, which becomes an
    // empty string.
    const char *interval = QMetaEnum::fromType<CDateTimeHelper::DateInterval>().valueToKey(
        int(inbox.getMaxFileCountInterval()));
    map.insert(MaxFileCountInterval, interval ? QString::fromLatin1(interval) : QString());
    map.insert(UploadCount, inbox.getUploadCount());
    // Day 0 is what an empty record holds, no reset ever happened.
    const QDate resetDay
        = inbox.getLastResetDate() > 0 ? QDate::fromJulianDay(inbox.getLastResetDate()) : QDate();
    // The stored day becomes midnight in local time. Without a valid day the value is an invalid
    // QDateTime, and the key stays.
    map.insert(LastResetDate,
        resetDay.isValid() ? QDateTime(resetDay, QTime(0, 0), Qt::LocalTime) : QDateTime());
    map.insert(MaxFileSize, inbox.getMaxFileSize());
    map.insert(UploadSize, inbox.getUploadSize());
    map.insert(MaxSize, inbox.getMaxSize());
    map.insert(CreateTime, inbox.getCreateTime());
    map.insert(ExpiryTime, inbox.getExpiryTime());
    map.insert(Description, inbox.getDescription());
    map.insert(Url, inbox.getUrl().toString());
    if (!restricted) {
        map.insert(Id, inbox.getID());
        map.insert(Path, inbox.getPath());
        // Tells only whether a password is set; the hash itself is not handed out.
        map.insert(HasPassword, !inbox.getPasswordHash().isEmpty());
        CSpaceManager *manager = sSpaceManager();
        map.insert(Space,
            manager ? manager->getSpaceNameForSpace(inbox.getSpaceID(), nullptr) : QString());
    }
    return map;
}
