/*
 * Looks settings up by key, decides which source may set them, writes them and announces each
 * successful write. A keyed value from a source goes through suffix parsing, the origin table and
 * the version, daemon and platform tests before it reaches its record and settingChanged. Run-time
 * writes skip those tests, go to the record by ID and are also saved, with secrets encrypted on
 * the way to the settings file. Typed reads only check the ID and leave the rest to the record.
 * The records, the temporary default server and the settings file share one lock that is not
 * recursive, so methods release it before calling another one that may take it.
 */
#include "kernel/Settings.h"

#include <mutex>
#include <shared_mutex>

#include <QGlobalStatic>
#include <QRegularExpression>

#include "IniFile/IniFileSettings.h"
#include "IniFile/VersionNumber.h"
#include "kernel/FoundationHooks.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/PollFloor.h"
#include "kernel/SignalHub.h"

Q_GLOBAL_STATIC(CSettingsSingleton, kmSettings)

namespace {

const QString kSavedGroup = QStringLiteral("Settings/");

// Suffix words of a source's key and the bits each sets.
struct SuffixWord
{
    const char *word;
    int bits;
};

// One word may set several bits: "unix" stands for both Mac and Linux. An entry with no bits would
// not work, because suffixBits() returns 0 for a word it does not know.
const SuffixWord kSuffixWords[] = {
    {"mac", CSettings::MAC_BIT},
    {"unix", CSettings::MAC_BIT | CSettings::LINUX_BIT},
    {"win", CSettings::WIN_BIT},
    {"linux", CSettings::LINUX_BIT},
    {"ios", CSettings::IOS_BIT},
    {"mobile", CSettings::IOS_BIT | CSettings::ANDROID_BIT},
    {"android", CSettings::ANDROID_BIT},
    {"ro", CSettings::READ_ONLY_BIT},
    {"req", CSettings::REQUIRED_BIT},
    {"agent", CSettings::AGENT_BIT},
};

// The comparison is exact and case-sensitive, so "RO" is no suffix word. The caller then tries the
// text as a version condition.
int suffixBits(const QString &suffix)
{
    for (const SuffixWord &entry : kSuffixWords) {
        if (suffix == QLatin1String(entry.word))
            return entry.bits;
    }
    return 0;
}

// One or more conditions such as "ge4.6.0.0lt5.0.0.0". ASCII digits only; a
// number too large for the version reader still matches and is refused later.
const QRegularExpression &versionConditionPattern()
{
    // Anchored at both ends, so the entire suffix has to consist of conditions. The static is
    // built once, on first use, and C++ makes that initialisation thread-safe.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:(?:eq|ne|lt|gt|le|ge)[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)+$"));
    return pattern;
}

// Evaluates the conditions left to right against the running version. A
// version the reader cannot take (a number beyond 32 bits) clears *readable:
// read as 0.0.0 it would turn the condition round.
bool versionConditionHolds(const QString &suffix, bool *readable)
{
    *readable = true;
    // Not anchored, unlike the pattern above: it picks the conditions out one after another. It
    // relies on the caller having matched the complete suffix first, since it would skip over
    // stray text between conditions.
    static const QRegularExpression single(
        QStringLiteral("(eq|ne|lt|gt|le|ge)([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)"));
    const CVersionNumber running;
    QRegularExpressionMatchIterator it = single.globalMatch(suffix);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString op = match.captured(1);
        bool ok = false;
        const CVersionNumber given = CVersionNumber::readKernelString(match.captured(2), &ok);
        // Without this exit "ge99999999999.0.0.0", read as zero, would hold for every running
        // version instead of being refused.
        if (!ok) {
            *readable = false;
            return false;
        }
        const bool equal = running == given;
        const bool below = running < given;
        bool holds = false;
        if (op == QLatin1String("eq"))
            holds = equal;
        else if (op == QLatin1String("ne"))
            holds = !equal;
        else if (op == QLatin1String("lt"))
            holds = below;
        else if (op == QLatin1String("gt"))
            holds = !equal && !below;
        else if (op == QLatin1String("le"))
            holds = equal || below;
        else
            holds = equal || !below;
        if (!holds)
            return false;
    }
    return true;
}

// Origins as bits, for the acceptance table.
constexpr int bit(CSetting::Origin origin)
{
    // The origin's number becomes the bit position, so the numbers have to stay distinct and small
    // enough for an int.
    return 1 << int(origin);
}
// An origin added to the enum has to be added here as well, or the rows that use the default case
// below will refuse it.
constexpr int kAllOrigins = bit(CSetting::PreLoginSettings) | bit(CSetting::ProgramArgs)
    | bit(CSetting::DistributorFile) | bit(CSetting::IniFile) | bit(CSetting::SettingsFile)
    | bit(CSetting::RegistrationServer);

// Gives the set of sources that may set a row, as a mask that isAcceptedFrom() tests with a single
// bit. It restricts keyed values from sources only; setSetting() does not consult it.
int acceptedOrigins(CSetting::ID id)
{
    switch (id) {
    case CSetting::KAVRIMOND_HOME:
    case CSetting::INI_FILE:
    case CSetting::SETTINGS_FILE:
        return kAllOrigins & ~bit(CSetting::RegistrationServer);
    case CSetting::DATA_PATH:
    case CSetting::CLEANUP_DATA_PATH:
        return bit(CSetting::SettingsFile);
    case CSetting::NEW_DATA_PATH:
        return bit(CSetting::DistributorFile) | bit(CSetting::IniFile) | bit(CSetting::SettingsFile)
            | bit(CSetting::RegistrationServer);
    // Certificate, scheme and origin checks: a server's reply never weakens them.
    case CSetting::IGNORE_SSL_ERRORS:
    case CSetting::ENABLE_HTTPS_HOSTSERVER:
    case CSetting::ENABLE_HTTPS_REGSERVER:
    case CSetting::HTTP_API_ALLOWED_ORIGINS:
    case CSetting::HTTP_API_CERTIFICATE:
    case CSetting::HTTP_API_PRIVATE_KEY:
        return bit(CSetting::ProgramArgs) | bit(CSetting::DistributorFile) | bit(CSetting::IniFile)
            | bit(CSetting::SettingsFile);
    case CSetting::LIBRARY_PATH:
    case CSetting::PERFORM_DB_RECOVERY:
        return bit(CSetting::ProgramArgs) | bit(CSetting::SettingsFile);
    // The ini file, the command line and the settings file are all left out here, so a poll
    // interval in the ini file is refused and logged by initSetting().
    case CSetting::POLL_INTERVAL:
    case CSetting::BACKGROUND_POLL_FACTOR:
    case CSetting::SEND_PLAINTEXT_PASSWORD:
    case CSetting::MASTER_USER:
    case CSetting::ENABLE_WEB_HELP:
    case CSetting::ENABLE_PUBLISH:
    case CSetting::INBOX_URL:
    case CSetting::INBOX_USER:
    case CSetting::ENABLE_SPACE_WEBACCESS:
    case CSetting::ALLOW_WEBACCESS_BY_DEFAULT:
        return bit(CSetting::DistributorFile) | bit(CSetting::RegistrationServer);
    // These accept the settings sent before login but not those of the registration server, which
    // the two origins being separate bits makes possible.
    case CSetting::ENABLE_REGISTRATION:
    case CSetting::REG_NAME_COMPLEXITY:
    case CSetting::ALLOW_EMAIL_LOGIN:
        return bit(CSetting::PreLoginSettings) | bit(CSetting::DistributorFile)
            | bit(CSetting::IniFile);
    case CSetting::ENABLE_CHANGE_EMAIL:
    case CSetting::ENABLE_ENTERPRISE_SERVER:
    case CSetting::ENABLE_KMPS:
    case CSetting::ENABLE_WEBDAV:
    case CSetting::REQUIRE_PROFILE:
    case CSetting::ENABLE_SET_PASSWORD:
    case CSetting::ALLOW_STORE_FORWARD_INVITATIONS:
    case CSetting::ENABLE_IMPORT_SERVER:
        return bit(CSetting::DistributorFile) | bit(CSetting::IniFile)
            | bit(CSetting::RegistrationServer);
    case CSetting::ENABLE_DATA_RETENTION:
    case CSetting::ENABLE_SHORT_PUBLIC_URL:
    case CSetting::ENABLE_ENCRYPTED_PUBLIC_FILES:
    // Values shared with the registration service: only a distributor may
    // set another one for all of its agents.
    case CSetting::SUPER_PIN_HASH_SALT:
    case CSetting::LEGACY_PIN_HASH_SALT:
    case CSetting::PASSWORD_HASH_SALT:
    case CSetting::RECOVERY_KEY_CONSTANT:
    case CSetting::HVPG_APPLICATION_PASS_PHRASE:
    case CSetting::HVPG_KEY_PASS_PHRASE:
    case CSetting::REGSERVER_CLIENT_CODE:
    case CSetting::PUBLIC_USER_DATA_PASS_PHRASE:
    case CSetting::USER_BLOB_PASS_PHRASE:
    case CSetting::KEY_REPOSITORY_PIN_GID_SALT:
    case CSetting::KEY_REPOSITORY_SECRET_GID_SALT:
    case CSetting::MASTER_PASS_PHRASE:
    case CSetting::SUPER_PIN_DATA_PASSWORD:
        return bit(CSetting::DistributorFile);
    // A row without a case of its own is open to every source, including the server. A new setting
    // that needs protection therefore has to be listed above.
    default:
        return kAllOrigins;
    }
}

// Secrets are small: their encryption always runs to the end.
bool alwaysContinue()
{
    return true;
}

} // namespace

CSettings *CSettings::instance()
{
    return kmSettings();
}

bool CSettings::exists()
{
    // In Qt, exists() on a global static stays true after the object has been destroyed, hence the
    // second test. Neither call creates the object, so this can be asked without starting the
    // settings store.
    return kmSettings.exists() && !kmSettings.isDestroyed();
}

bool CSettings::isDestroyed()
{
    return kmSettings.isDestroyed();
}

CSettings::CSettings()
    : QObject(nullptr)
    , m_Saved(new CIniFileSettings)
{
    // Reserved rows have a null key and stay out of the map, so no source can address them by
    // name.
    for (int i = 0; i < CSetting::SETTING_COUNT; ++i) {
        if (CSetting::g_SettingData[i].key)
            m_KeyToID.insert(QLatin1String(CSetting::g_SettingData[i].key),
                CSetting::ID(CSetting::g_SettingData[i].ID));
    }
    init();

    if (CSignalHub *hub = CSignalHub::instance()) {
        // SIGNAL() signatures are compared as text at run time. A renamed signal or changed
        // parameter would still compile and fail only here, which is what the asserts catch.
        bool connect_result = connect(this, SIGNAL(settingChanged(int)), hub,
            SIGNAL(settingChanged(int)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(
            this, SIGNAL(settingsReset()), hub, SIGNAL(settingsReset()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

// Defined here rather than in the header because the scoped pointer to CIniFileSettings needs the
// complete type to delete it, and the header only declares that class.
CSettings::~CSettings() = default;

// The environment variable can only lower the limit, within 1 to 19: "5" gives 5, while "0", "20",
// "abc" or an unset variable give 20. It is read once, so changing it later in the run has no
// effect.
int kmShortestPollIntervalS()
{
    static const int shortest = [] {
        const int normal = 20;
        bool ok = false;
        const int seconds = qEnvironmentVariable("KM_TEST_POLL_FLOOR_S").toInt(&ok);
        return ok && seconds >= 1 && seconds < normal ? seconds : normal;
    }();
    return shortest;
}

// Both cache rows and the autostart delay get a lower and an upper bound. The poll interval, the
// block size and the auto-delete row get a lower one only.
void CSettings::init()
{
    for (int i = 0; i < CSetting::SETTING_COUNT; ++i)
        m_Records[i].init(this, i);
    m_Records[CSetting::VERSION_CACHE_TIMEOUT].setMinimumValue(300);
    m_Records[CSetting::VERSION_CACHE_TIMEOUT].setMaximumValue(1800);
    m_Records[CSetting::VERSION_CACHE_CLEANUP_INTERVAL].setMinimumValue(120);
    m_Records[CSetting::VERSION_CACHE_CLEANUP_INTERVAL].setMaximumValue(900);
    m_Records[CSetting::POLL_INTERVAL].setMinimumValue(kmShortestPollIntervalS());
    m_Records[CSetting::BLOCK_SIZE].setMinimumValue(256000);
    m_Records[CSetting::AUTOSTART_DELAY].setMinimumValue(1);
    m_Records[CSetting::AUTOSTART_DELAY].setMaximumValue(60);
    m_Records[CSetting::FUSE_FILESYSTEM_AUTO_DELETE].setMinimumValue(15);
}

CIniFileSettings *CSettings::saved() const
{
    return m_Saved.data();
}

CIniFile *CSettings::distributorFile() const
{
    return m_DistributorFile.data();
}

bool CSettings::isValidID(int id)
{
    // Guards the indexing of m_Records and the settings table. A reserved row passes this test
    // although its key is null, which is why the writers check the key separately.
    return id >= 0 && id < CSetting::SETTING_COUNT;
}

// --- Run mode ---------------------------------------------------------------

void CSettings::setActive(bool active)
{
    // The three modes are 1 for active, 2 for not active and 0 for inactive. The member starts at
    // 2, the same as after setActive(false).
    m_ExecutionMode = active ? 1 : 2;
}

void CSettings::setInactive()
{
    m_ExecutionMode = 0;
}

namespace {

// Stores the value only while the flag still holds -1. The exchange is atomic, so of two threads
// calling at once exactly one wins, and a first "false" is as final as a first "true".
void setOnce(std::atomic<int> &flag, bool value)
{
    int absent = -1;
    flag.compare_exchange_strong(absent, value ? 1 : 0);
}

} // namespace

bool CSettings::isSyncToFileSystemSupported() const
{
    // Compared with 0, not with 1: while nobody has set the flag it is -1 and counts as supported.
    // The other set-once flags compare with 1 and count as false until set.
    return m_SyncToFileSystemSupported != 0;
}

void CSettings::setSyncToFileSystemSupported(bool supported)
{
    setOnce(m_SyncToFileSystemSupported, supported);
}

void CSettings::setSyncToFileSystemSupportedForTesting(bool supported)
{
    m_SyncToFileSystemSupported.store(supported ? 1 : 0);
}

bool CSettings::runsFromKapi() const
{
    return m_RunsFromKapi == 1;
}

void CSettings::setRunsFromKapi()
{
    setOnce(m_RunsFromKapi, true);
}

bool CSettings::isDaemon() const
{
    return m_IsDaemon == 1;
}

void CSettings::setIsDaemon()
{
    setOnce(m_IsDaemon, true);
}

bool CSettings::isWebGuiClient() const
{
    return m_IsWebGuiClient == 1;
}

void CSettings::setIsWebGuiClient()
{
    setOnce(m_IsWebGuiClient, true);
}

// --- Table metadata -----------------------------------------------------------

CSetting::ID CSettings::getSettingID(const QString &key) const
{
    return m_KeyToID.value(key, CSetting::INVALID_SETTING);
}

// Strips suffixes from the right until the rest is a known key. "http-user-agent-ro-linux" loses
// "linux" (4), then "ro" (32), and stops at "http-user-agent" with bits 128 + 4 + 32 = 164.
CSetting::ID CSettings::getSettingID(QString key, QFlags<SettingBit> &bits) const
{
    bits = AFFECTS_CURRENT_VERSION;
    // A key of the table is never read as carrying a suffix, so a key whose
    // last word is a suffix word ("http-user-agent") stays reachable; with
    // "-agent" added it is still parsed as that key with AGENT_BIT.
    while (!m_KeyToID.contains(key)) {
        const int dash = key.lastIndexOf(QLatin1Char('-'));
        // Without a dash the whole key is tried as a suffix. A bare "ro" sets its bit, leaves an
        // empty key, and the next round ends the loop because an empty suffix matches nothing.
        const QString suffix = dash < 0 ? key : key.mid(dash + 1);
        const int wordBits = suffixBits(suffix);
        if (wordBits) {
            bits |= SettingBits(wordBits);
        } else if (versionConditionPattern().match(suffix).hasMatch()) {
            bits &= ~SettingBits(AFFECTS_CURRENT_VERSION);
            bool readable = true;
            if (versionConditionHolds(suffix, &readable))
                bits |= AFFECTS_CURRENT_VERSION;
            if (!readable) {
                KM_WARNING << "Ignoring parameter with an unreadable version condition:"
                           << qUtf8Printable(key);
                return CSetting::INVALID_SETTING;
            }
        } else {
            // The rest is neither a key nor a suffix, so the lookup below yields INVALID_SETTING.
            // The bits gathered so far stay in place: for an unknown key ending in "-req" the
            // caller still sees REQUIRED_BIT and logs it as critical.
            break;
        }
        key = dash < 0 ? QString() : key.left(dash);
    }
    return getSettingID(key);
}

QStringList CSettings::getAllSettingKeys() const
{
    return m_KeyToID.keys();
}

CSetting::Type CSettings::getSettingType(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), CSetting::String);
    return CSetting::Type(CSetting::g_SettingData[id].type);
}

QString CSettings::getSettingKey(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), QString());
    // The null key of a reserved row comes out as an empty string.
    return QLatin1String(CSetting::g_SettingData[id].key);
}

QString CSettings::getSettingLabel(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), QString());
    const int phrase = CSetting::g_SettingData[id].label;
    // A phrase number of 0 in the table means the row has no label; getSettingHelp() treats its
    // number the same way.
    return phrase ? CPhrase(phrase).toString() : QString();
}

QString CSettings::getSettingHelp(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), QString());
    const int phrase = CSetting::g_SettingData[id].help;
    return phrase ? CPhrase(phrase).toString() : QString();
}

QStringList CSettings::getSettingEnumValues(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), QStringList());
    const CSetting::SettingData &row = CSetting::g_SettingData[id];
    QStringList words;
    if (row.type != CSetting::Enum || !row.enumValues)
        return words;
    const QStringList parts
        = QString::fromLatin1(row.enumValues).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // The order of the words matters, because setSetting() with a number uses it as an index into
    // this list. Empty parts are already dropped and take up no position: "a,,b" gives "a" at 0
    // and "b" at 1.
    for (const QString &part : parts)
        words.append(part.trimmed());
    return words;
}

// --- Typed reads ------------------------------------------------------------

QString CSettings::getSettingAsString(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), QString());
    return m_Records[id].toString();
}

qint64 CSettings::getSettingAsInt(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), 0);
    return m_Records[id].toInt();
}

bool CSettings::getSettingAsBool(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), false);
    return m_Records[id].toBool();
}

double CSettings::getSettingAsReal(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), 0.0);
    return m_Records[id].toReal();
}

CPath CSettings::getSettingAsCPath(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), CPath());
    return m_Records[id].toCPath();
}

CPath CSettings::getKMHome() const
{
    return getSettingAsCPath(CSetting::KAVRIMOND_HOME);
}

CPath CSettings::getDataPath() const
{
    return getSettingAsCPath(CSetting::DATA_PATH);
}

CPath CSettings::getSpacesPath() const
{
    return getSettingAsCPath(CSetting::SPACES_PATH);
}

CPath CSettings::getVirtualSpacesPath() const
{
    return getSettingAsCPath(CSetting::VIRTUAL_FILESYSTEM_CACHE);
}

bool CSettings::isReadOnly(CSetting::ID id) const
{
    KM_ASSERT_RETURN(isValidID(id), false);
    return m_Records[id].isReadOnly();
}

// --- Writes -------------------------------------------------------------------

bool CSettings::setSetting(CSetting::ID id, const QString &value)
{
    // The reserved rows have no key to save under.
    if (!isValidID(id) || !CSetting::g_SettingData[id].key) {
        KM_CRITICAL << "Invalid setting" << int(id);
        return false;
    }
    if (CSetting::isFixed(id)) {
        KM_WARNING << "Parameter" << CSetting::g_SettingData[id].key << "is readonly";
        return false;
    }
    // The flags mean, in order: a value is set, the setting is not made read-only, a read-only
    // setting refuses the write, and the value is saved. A refused write returns before the
    // signal.
    if (!m_Records[id].setValue(true, value, false, true, true))
        return false;
    emit settingChanged(id);
    return true;
}

bool CSettings::setSetting(CSetting::ID id, bool value)
{
    // A string literal would convert to bool in preference to QString, so the header's const char*
    // overload is needed to keep literals from ending up here as "true".
    return setSetting(id, value ? QStringLiteral("true") : QStringLiteral("false"));
}

bool CSettings::setSetting(CSetting::ID id, qint64 value)
{
    // Checked here as well as in the text overload, because the type lookup below already indexes
    // the table with the ID.
    if (!isValidID(id)) {
        KM_CRITICAL << "Invalid setting" << int(id);
        return false;
    }
    if (CSetting::g_SettingData[id].type == CSetting::Enum) {
        const QStringList words = getSettingEnumValues(id);
        // With the words "a, b, c" the value 1 stores "b", and 3 or -1 is refused. The check on
        // the qint64 also makes the later cast to int lossless.
        if (value < 0 || value >= words.size()) {
            KM_CRITICAL << "Invalid enum" << int(id) << value;
            return false;
        }
        return setSetting(id, words.at(int(value)).trimmed());
    }
    return setSetting(id, QString::number(value));
}

void CSettings::removeSetting(CSetting::ID id)
{
    // A reserved row has no key: its saved name would be the bare group
    // "Settings", and removing that would drop every saved setting.
    if (!isValidID(id) || !CSetting::g_SettingData[id].key) {
        KM_CRITICAL << "Invalid setting" << int(id);
        return;
    }
    m_Records[id].removeValue();
    emit settingChanged(id);
}

bool CSettings::initSetting(
    CSetting::ID id, bool set, QString value, bool makeReadOnly, bool refuseIfReadOnly)
{
    KM_ASSERT_RETURN(isValidID(id), false);
    // Constants are replaced once, before storing, so the record holds the resulting text.
    // setSetting() hands its text to the record without this step.
    value = resolveAtConstants(value);
    if (!m_Records[id].setValue(set, value, makeReadOnly, refuseIfReadOnly, false))
        return false;
    emit settingChanged(id);
    return true;
}

// The checks run from unknown key through origin to applicability, and only then is the value
// stored. False covers both a refused entry and one meant for another version, program kind or
// platform, so callers can't tell these apart by the result.
bool CSettings::initSetting(QString key, bool set, QString value, bool refuseIfReadOnly,
    bool warnIfUnknown, CSetting::Origin origin)
{
    SettingBits bits;
    // The key is passed by value, so the caller's copy keeps its suffixes and the messages below
    // show it as the source wrote it.
    const CSetting::ID id = getSettingID(key, bits);
    if (id == CSetting::INVALID_SETTING) {
        // A key starting with "#" is dropped without a message, even when it ends in "-req", since
        // this test comes before the one for REQUIRED_BIT.
        if (key.startsWith(QLatin1Char('#')))
            return false;
        if (bits & REQUIRED_BIT) {
            KM_CRITICAL << "Unknown required parameter:" << qUtf8Printable(key);
        } else if (warnIfUnknown) {
            KM_WARNING << "Ignoring unknown parameter:" << qUtf8Printable(key) << int(origin);
        }
        return false;
    }
    const bool fromServer = origin == CSetting::RegistrationServer || origin == CSetting::PreLoginSettings;
    // Tested apart from the origin table, so the refusal holds even for a transport security row
    // that acceptedOrigins() leaves to its default of all origins.
    if (fromServer && CSetting::isTransportSecurity(id)) {
        KM_WARNING << "Refused a transport security setting from the server. Setting:" << qUtf8Printable(key);
        return false;
    }
    // Comes before the version and platform tests, so an entry from the wrong source is logged
    // even if it would not apply to this program anyway.
    if (!isAcceptedFrom(id, origin)) {
        KM_CRITICAL << "Parameter" << qUtf8Printable(key) << "may not be set by the"
                    << qUtf8Printable(originText(origin));
        return false;
    }
    // Meant for other program versions, another program kind or platform.
    if (!(bits & AFFECTS_CURRENT_VERSION))
        return false;
    if ((bits & AGENT_BIT) && !isDaemon())
        return false;
    // A key without platform suffixes applies everywhere; one with any needs Linux among them.
    // "-unix" (1 + 4) and "-mac-linux" pass, "-mac" alone is skipped.
    if ((bits & ALL_OS_BITS) && !(bits & LINUX_BIT))
        return false;
    return initSetting(id, set, value, bits.testFlag(READ_ONLY_BIT), refuseIfReadOnly);
}

void CSettings::setMinimumValue(CSetting::ID id, qint64 value)
{
    KM_ASSERT_RETURN_VOID(isValidID(id));
    m_Records[id].setMinimumValue(value);
}

// Only the invitation mode has words to translate. Everything else, including the current words,
// comes back unchanged, so converting a value twice does no harm.
QString CSettings::convertSetting(CSetting::ID id, const QString &value) const
{
    if (!isValidID(id)) {
        KM_CRITICAL << "Invalid setting" << int(id);
        return value;
    }
    if (id == CSetting::AUTO_ACCEPT_INVITATION_MODE) {
        if (value == QLatin1String("current-version-only")
            || value == QLatin1String("all-versions"))
            return QStringLiteral("offline-available");
        if (value == QLatin1String("directory-information-only"))
            return QStringLiteral("non-offline-available");
        if (value == QLatin1String("no-sync-to-filesystem"))
            return QStringLiteral("archived");
    }
    return value;
}

bool CSettings::isAcceptedFrom(CSetting::ID id, CSetting::Origin origin)
{
    return acceptedOrigins(id) & bit(origin);
}

QString CSettings::originText(CSetting::Origin origin)
{
    switch (origin) {
    case CSetting::PreLoginSettings:
        return QStringLiteral("pre-login settings");
    case CSetting::ProgramArgs:
        return QStringLiteral("program args");
    case CSetting::DistributorFile:
        return QStringLiteral("DISTRIBUTOR file");
    case CSetting::IniFile:
        return getIniFileName() + QStringLiteral(" file");
    case CSetting::SettingsFile:
        return getUserSettingsFileName() + QStringLiteral(" file");
    case CSetting::RegistrationServer:
        return QStringLiteral("Registration Server");
    }
    // Reached for a number outside the enum. The switch has no default, which lets compilers warn
    // when a new origin has no text.
    return QString::number(int(origin));
}

// --- The settings file --------------------------------------------------------

QVariant CSettings::encodeSavedValue(CSetting::ID id, const QString &value) const
{
    if (!CSetting::isSecret(id))
        return value;
    // Under the master crypter even while the local encryption is on: these
    // values are needed before the installation is unlocked (the HTTP API
    // password reaches the unlock screen, proxy credentials the servers).
    const ISettingsCipher *cipher = CFoundationHooks::cipher();
    QByteArray sealed;
    // The text goes to UTF-8, is sealed, and the bytes are then written as Base64 so that they fit
    // into a text file. decodeSavedValue() undoes these steps in reverse, so the two have to
    // change together.
    if (!cipher || !cipher->seal(alwaysContinue, value.toUtf8(), sealed)) {
        KM_CRITICAL << "Failed to encrypt setting."
                    << "Key:" << getSettingKey(id);
        // An invalid QVariant marks the failure, which keeps it distinct from an encrypted empty
        // value. The log names the key but not the value.
        return QVariant();
    }
    return QString::fromLatin1(sealed.toBase64());
}

QString CSettings::decodeSavedValue(CSetting::ID id, const QVariant &stored, bool *ok) const
{
    if (ok)
        *ok = true;
    if (!CSetting::isSecret(id))
        return stored.toString();
    const ISettingsCipher *cipher = CFoundationHooks::cipher();
    QByteArray plain;
    // Qt's default Base64 decoding skips invalid characters instead of failing, so damaged text is
    // not reported here and is left for unseal() to judge.
    const QByteArray sealed = QByteArray::fromBase64(stored.toString().toLatin1());
    if (!cipher || !cipher->unseal(alwaysContinue, sealed, plain)) {
        KM_WARNING << "Failed to decrypt saved setting."
                   << "Key:" << getSettingKey(id);
        if (ok)
            *ok = false;
        // An empty string is also what an empty secret decrypts to, so only *ok tells a failure
        // apart. A caller that passes null for it gives up that distinction.
        return QString();
    }
    return QString::fromUtf8(plain);
}

void CSettings::writeSavedValue(int id, const QVariant &stored)
{
    // Has to build the same name as removeSavedValue(), or a removed setting would keep its saved
    // entry. The row needs a key, which the public writers check beforehand.
    m_Saved->writeVariantValue(
        kSavedGroup + QLatin1String(CSetting::g_SettingData[id].key), stored);
}

void CSettings::removeSavedValue(int id)
{
    m_Saved->remove(kSavedGroup + QLatin1String(CSetting::g_SettingData[id].key));
}

// --- Default server -----------------------------------------------------------

QString CSettings::getDefaultServer() const
{
    {
        // The inner block releases the lock before the record is read, since that read may lock
        // again and a shared_mutex must not be locked twice by one thread.
        std::shared_lock<std::shared_mutex> locker(m_ValuesLock);
        if (!m_TempDefaultServer.isEmpty())
            return m_TempDefaultServer;
    }
    return getSettingAsString(CSetting::DEFAULT_SERVER);
}

int CSettings::getDefaultServerMode() const
{
    // Read before the lock is taken, for the same reason as in getDefaultServer().
    const int mode = int(getSettingAsInt(CSetting::DEFAULT_SERVER_MODE));
    std::shared_lock<std::shared_mutex> locker(m_ValuesLock);
    // While a temporary server is in force only modes 0 and 1 are reported: a stored 1 stays 1,
    // and a stored 2 or 3 becomes 0.
    if (!m_TempDefaultServer.isEmpty())
        return mode == 1 ? 1 : 0;
    return mode;
}

bool CSettings::setDefaultServer(const QString &server, bool temporary)
{
    const int mode = int(getSettingAsInt(CSetting::DEFAULT_SERVER_MODE));
    // Only modes 2 and 3 allow an override. It lives in memory alone: nothing is saved and
    // settingChanged is not emitted, so listeners are not told of it.
    if (temporary && (mode == 2 || mode == 3)) {
        std::unique_lock<std::shared_mutex> locker(m_ValuesLock);
        m_TempDefaultServer = server;
        return true;
    }
    // An override left in place would hide the newly saved server, because getDefaultServer()
    // prefers it. The call also releases the lock before setSetting() writes.
    resetTempDefaultServer();
    return setSetting(CSetting::DEFAULT_SERVER, server);
}

void CSettings::resetTempDefaultServer()
{
    std::unique_lock<std::shared_mutex> locker(m_ValuesLock);
    m_TempDefaultServer.clear();
}

// --- Screen lock ----------------------------------------------------------------

bool CSettings::protectionModeSet() const
{
    // Either the password option or a stored PIN is enough. usingPinProtection() answers the
    // narrower question of which one applies.
    return getSettingAsBool(CSetting::SCREEN_LOCK_USE_PASSWORD)
        || !getSettingAsString(CSetting::SCREEN_LOCK_PIN).isEmpty();
}

bool CSettings::usingPinProtection() const
{
    // The password takes precedence: with both the option on and a PIN stored, the PIN is not the
    // one in use.
    if (getSettingAsBool(CSetting::SCREEN_LOCK_USE_PASSWORD))
        return false;
    return !getSettingAsString(CSetting::SCREEN_LOCK_PIN).isEmpty();
}
