#pragma once

// One configurable value of the agent: a row of the built-in settings table
// and the record that holds its current value.
//
// The table (g_SettingData) is constant data made during static
// initialisation; row i describes setting ID i. The settings store
// (CSettings) owns one CSetting record per row, and every read and write of a
// value goes through that record. Values are always held as text and are
// converted only when read; @-constants are replaced when a value is set,
// @-settings each time it is read (see CSettings).
//
// Records are read from every thread and written from the main thread and
// task threads; their values are guarded by the store's value lock, which
// the record takes itself. Typed reads of a value that needs no @-settings
// take no lock at all: each write also publishes the value as a number
// (see toInt()), so readers on many threads do not contend. Reads never
// fail: text that does not fit the type reads as 0 (or false) and is logged.

#include <atomic>
#include <limits>

#include <QString>
#include <QStringList>
#include <QMetaType>
#include <QtGlobal>

#include "misc/Path.h"

class CSettings;

class CSetting
{
public:
    // A setting's ID is its row in the table; other code names settings by
    // these constants, the sources by their keys.
    enum ID : int {
        KAVRIMOND_HOME = 0,
        DATA_PATH = 1,
        NEW_DATA_PATH = 2,
        CLEANUP_DATA_PATH = 3,
        INI_FILE = 4,
        SETTINGS_FILE = 5,
        LIBRARY_PATH = 6,
        LOG_LEVEL = 7,
        LOGGING_CHANNEL = 8,
        LOGGING_PER_THREAD = 9,
        CONSOLE_PIPE = 10,
        SPACES_PATH = 11,
        VERSION_CACHE_TIMEOUT = 12,
        VERSION_CACHE_CLEANUP_INTERVAL = 13,
        CHECK_FOR_UPDATES = 14,
        IGNORE_VERSION = 15,
        DEFAULT_SERVER = 16,
        DEFAULT_SERVER_MODE = 17,
        PERFORM_BACKUP = 18,
        BACKUP_PATH = 19,
        POLL_INTERVAL = 20,
        BACKGROUND_POLL_FACTOR = 21,
        INTERNET_CONNECTIONS = 22,
        USE_BLOCKS = 23,
        BLOCK_SIZE = 24,
        BLOCK_SIZE_V3 = 25,
        AUTO_ACCEPT_INVITATION = 26,
        BACKUP_DB_ON_STARTUP = 27,
        BACKUP_DB_ON_UPDATE = 28,
        PERFORM_DB_RECOVERY = 29,
        HTTP_USER_AGENT = 30,
        HTTP_TIMEOUT = 31,
        SCAN_ENABLED = 32,
        FS_FILTER_FILE = 33,
        COMPRESSION_FILTER_FILE = 34,
        DEFAULT_FILE_PERMISSIONS = 35,
        DEFAULT_DIR_PERMISSIONS = 36,
        LANGUAGE = 37,
        CUSTOM_USER_RIGHTS = 38,
        HTTP_API_PORT = 39,
        HTTP_API_CERTIFICATE = 40,
        HTTP_API_PRIVATE_KEY = 41,
        HTTP_WEBSOCKET_PORT = 42,
        ENABLE_PROVIDER_PANEL = 43,
        REQUIRE_PROVIDER_CODE = 44,
        FIXED_PROVIDER_CODE = 45,
        ENABLE_LOGIN = 46,
        ENABLE_WEB_LOGIN = 47,
        ENABLE_REGISTRATION = 48,
        ENABLE_WEB_REGISTRATION = 49,
        ENABLE_BROWSER_REGISTRATION = 50,
        ENABLE_LOST_PASSWORD = 51,
        ENABLE_WEB_LOST_PASSWORD = 52,
        ENABLE_BROWSER_LOST_PASSWORD = 53,
        ENABLE_CHANGE_EMAIL = 54,
        ENABLE_BROWSER_CHANGE_EMAIL = 55,
        ENABLE_ENTERPRISE_SERVER = 56,
        ENABLE_KMPS = 57,
        ENABLE_WEBDAV = 58,
        SEND_PLAINTEXT_PASSWORD = 59,
        REG_NAME_COMPLEXITY = 60,
        AUTOSTART_DELAY = 61,
        REQUIRE_PROFILE = 62,
        ALLOW_EMAIL_LOGIN = 63,
        DISPLAY_FULL_NAME = 64,
        ENABLE_SET_PASSWORD = 65,
        HASH_COMPARE_FILES = 66,
        SPACE_REPLACEMENT = 67,
        SPACES_REPLACEMENT = 68,
        DEFAULT_SERVER_VERSION_COUNT = 69,
        ALLOW_STORE_FORWARD_INVITATIONS = 70,
        DEFAULT_INVITATION_RIGHTS = 71,
        INSTALLATION_TYPE = 72,
        ENABLE_NETWORK_VOLUMES = 73,
        PROXY_CREDENTIALS = 74,
        ENABLE_IMPORT_SERVER = 75,
        AUTO_INVITE_USERS = 76,
        MASTER_USER = 77,
        AUTO_ACCEPT_INVITATION_MODE = 78,
        WORKING_SET_SIZE = 79,
        VERSION_CACHE_PERCENTAGE = 80,
        ENABLE_FOLDER_DECORATION = 81,
        ENABLE_LOAD_SNAPSHOT = 82,
        ENABLE_CREATE_SNAPSHOT = 83,
        ENABLE_KEY_REPOSITORY = 84,
        EULA_ACCEPTED = 85,
        SUPPRESS_DEPOT_LIMIT_WARNING = 86,
        DEFAULT_PROVIDER_CODE = 87,
        USER_PROFILE_REFRESH_FREQ = 88,
        TINT_COLOR = 89,
        SCREEN_LOCK_TIMEOUT = 90,
        SCREEN_LOCK_PIN = 91,
        REQUIRED_PIN_LENGTH = 92,
        SCREEN_LOCK_USE_PASSWORD = 93,
        SHOW_INTRODUCTION = 94,
        SHOW_TUTORIAL = 95,
        LAST_ACTIVITY_VIEW_TIME = 96,
        ACTIVITY_VIEW_INTERVAL = 97,
        ENABLE_INVITE_BY_USERNAME = 98,
        RESERVED_99 = 99, // unused
        RESERVED_100 = 100, // unused
        ENABLE_CREATE_FAVORITE_LINK_TO_SPACES = 101,
        DEFAULT_PUBLISH_EXPIRY_DAYS = 102,
        ENABLE_KMPV3 = 103,
        OFFER_NEWSLETTER = 104,
        ACCEPT_NEWSLETTER = 105,
        ENABLE_WEB_HELP = 106,
        IDLE_SHUTDOWN_TIMEOUT = 107,
        HTTP_API_EXTERNAL_REGISTER_URL = 108,
        HTTP_API_EXTERNAL_LOGIN_URL = 109,
        HTTP_API_EXTERNAL_SHOP_URL = 110,
        HTTP_API_COMPRESS_REPLIES = 111,
        HTTP_API_ENABLE_FEATURE_ALERTS = 112,
        ENABLE_SHELL_EXTENSION = 113,
        SHELL_EXTENSION_USER = 114,
        FUSE_FILESYSTEM_LOGGING_LEVEL = 115,
        FUSE_FILESYSTEM_DOWNLOD_TIMEOUT = 116,
        FUSE_FILESYSTEM_AUTO_DELETE = 117,
        FUSE_FILESYSTEM_AUTO_DELETE_ENABLED = 118,
        VIRTUAL_FILESYSTEM_CACHE = 119,
        DEFAULT_DRIVE_LETTER = 120,
        HTTP_API_PASSWORD = 121,
        ENABLE_PROVIDER_ONLY_SEARCH = 122,
        NOTIFICATION_TYPES = 123,
        IMMEDIATE_EMAIL_NOTIFICATION_TYPES = 124,
        DAILY_EMAIL_NOTIFICATION_TYPES = 125,
        LAST_DAILY_EMAIL_NOTIFICATION_TIME = 126,
        ENABLE_HTTPS_HOSTSERVER = 127,
        ADMIN_EMAIL_NOTIFICATION = 128,
        ENABLE_PUBLISH = 129,
        ENABLE_HTTPS_REGSERVER = 130,
        DEFAULT_JOIN_MODE = 131,
        SYNC_NETWORK_CONNECTION = 132,
        DOWNLOAD_NETWORK_CONNECTION = 133,
        DONT_SHOW_AGAIN_ALERTS = 134,
        IGNORE_SSL_ERRORS = 135,
        INBOX_URL = 136,
        INBOX_USER = 137,
        WEBGUI_BANNER_URL = 138,
        INBOX_HEADER = 139,
        INBOX_FOOTER = 140,
        WEBGUI_HEADER = 141,
        WEBGUI_FOOTER = 142,
        OPEN_FILE_VERSIONING_DELAY = 143,
        ENABLE_SPACE_WEBACCESS = 144,
        DEFAULT_SPACE_WEBACCESS = 145,
        ALLOW_WEBACCESS_BY_DEFAULT = 146,
        AGENT_TYPE = 147,
        ENABLE_READ_CONFIRMATION = 148,
        AUTO_EXPORT_PATH = 149,
        ACTIVITIES_AUTO_EXPORT_INTERVAL = 150,
        READ_CONFIRMATIONS_AUTO_EXPORT_INTERVAL = 151,
        LAST_ACTIVITIES_AUTO_EXPORT_TIME = 152,
        LAST_READ_CONFIRMATIONS_AUTO_EXPORT_TIME = 153,
        ENABLE_PROXY_CACHING = 154,
        ENABLE_MANUAL_CLIENT_SNAPSHOT = 155,
        DISPLAY_FOLDER_DATE = 156,
        ENABLE_EXTENDED_FS_SUPPORT = 157,
        DEFAULT_FS_LOCKING = 158,
        ENABLE_FS_LOCKING = 159,
        DEFAULT_READ_CONFIRMATION_MODE = 160,
        CSV_SEPARATOR = 161,
        ENABLE_DATA_RETENTION = 162,
        ENABLE_SHORT_PUBLIC_URL = 163,
        ENABLE_ENCRYPTED_PUBLIC_FILES = 164,
        DEFAULT_TRASH_EXPIRY = 165,
        DEFAULT_MOUNT_SPACE_VIRTUAL = 166,
        TEMPORARY_EXPORT_PATH = 167,
        ALLOW_LOCAL_ENCRYPTION = 168,
        // Built-in values every agent of a registration service shares
        // (docs/peer-constants.md); secret, never logged.
        SUPER_PIN_HASH_SALT = 169,
        LEGACY_PIN_HASH_SALT = 170,
        PASSWORD_HASH_SALT = 171,
        RECOVERY_KEY_CONSTANT = 172,
        // Built-in keys of the data crypters; fixed (see isFixed()).
        MASTER_PASS_PHRASE = 173,
        SUPER_PIN_DATA_PASSWORD = 174,
        // Pass phrases of the HVPG key store shared with every device and the
        // registration service (docs/peer-constants.md); secret.
        HVPG_APPLICATION_PASS_PHRASE = 175,
        HVPG_KEY_PASS_PHRASE = 176,
        // Origins besides the agent's own that may use the HTTP API
        // (comma-separated; a reverse proxy or a host name).
        HTTP_API_ALLOWED_ORIGINS = 177,
        // The code a device without its own authentication code presents to
        // the registration server: the same in every agent
        // (docs/peer-constants.md); secret, never logged.
        REGSERVER_CLIENT_CODE = 178,
        // Pass phrases of the public user data and the user blobs that other
        // agents read back through the registration server
        // (docs/peer-constants.md); secret, never logged.
        PUBLIC_USER_DATA_PASS_PHRASE = 179,
        USER_BLOB_PASS_PHRASE = 180,
        // Salts of the global ids under which every device of a user finds
        // the user's key parcels in the key repository
        // (docs/peer-constants.md); secret, never logged.
        KEY_REPOSITORY_PIN_GID_SALT = 181,
        KEY_REPOSITORY_SECRET_GID_SALT = 182,
        // Blob transfers of a WebDAV Space that run at once, each on its own
        // connection (1 sends one blob after the other).
        WEBDAV_PARALLEL_TRANSFERS = 183,
        // Names no setting: what a lookup of an unknown key returns.
        INVALID_SETTING = 184,
        SETTING_COUNT = 184,
    };

    enum Type : int {
        String = 0, // any text; reads as integer 0
        Path = 1, // a path, usually built from @-names; reads as integer 0
        Int = 2, // a decimal integer, within the record's bounds
        Enum = 3, // one of the row's allowed words; reads as its position
        Bool = 4, // "false" or "true"; reads as 0 or 1
    };

    // Where a value came from; decides which sources may set which setting.
    enum Origin : int {
        PreLoginSettings = 0,
        ProgramArgs = 1,
        DistributorFile = 2,
        IniFile = 3,
        SettingsFile = 4,
        RegistrationServer = 5,
    };

    struct SettingData
    {
        int ID;
        const char *key; // null only for the reserved rows
        int type; // a Type
        QString defaultValue; // may hold @-names; null for none
        const char *enumValues; // Enum rows: the words joined by ","; else null
        int help; // phrase ID, 0 for none
        int label; // phrase ID, 0 for none
    };

    static const SettingData g_SettingData[SETTING_COUNT];

    // Defaults computed when the table is built.
    static const QString s_SystemLocaleLanguage;
    static const QString s_DefaultInvitationRights;
    static const QString s_DefaultNotificationTypes;
    static const QString s_CurrentTimeStamp;

    // The settings whose values are credentials: never logged, and stored
    // encrypted in the settings file.
    static bool isSecret(int id);
    // Settings that only their default or a DISTRIBUTOR file sets: refused
    // at run time and never saved. The master crypter needs the first of
    // them to read anything, so it can never be stored under that crypter.
    static bool isFixed(int id);
    // Settings that change certificate, scheme or origin checks: only the
    // program arguments and the local files (ini, settings, DISTRIBUTOR)
    // set them, never a server's reply.
    static bool isTransportSecurity(int id);

    CSetting() = default;

    // Back to the row's default: bounds, read-only mark and allowed words
    // reset, the default set without saving. Called by the store for every
    // row when it is built and at every reset.
    void init(CSettings *settings, int index);

    void setMinimumValue(qint64 value);
    void setMaximumValue(qint64 value);

    // The value with its @-settings replaced.
    QString toString() const;
    // Int: the number; Enum and Bool: the position of the word; String and
    // Path: 0. Unreadable text gives 0 with a warning. Then clamped to the
    // bounds.
    qint64 toInt() const;
    bool toBool() const;
    // Not a number gives 0.
    double toReal() const;
    CPath toCPath() const;

    // The one place where a value changes. `set` false only applies the
    // read-only mark. Replaces the @-constants, maps legacy words, and saves
    // the value to the settings file when asked and it changed. False only
    // when refused because the record is read-only.
    bool setValue(
        bool set, const QString &value, bool makeReadOnly, bool refuseIfReadOnly, bool save);
    // The default back (even on a read-only record) and the saved value gone.
    void removeValue();

    int id() const { return m_ID; }
    const char *key() const;
    bool isReadOnly() const;
    // The stored text, @-settings not replaced.
    QString rawValue() const;
    qint64 minimumValue() const;
    qint64 maximumValue() const;

private:
    // Stores an already prepared value; expects the store's value lock to
    // be held for writing. Returns whether it was refused, unchanged or stored.
    int setValueLocked(bool set, const QString &value, bool makeReadOnly, bool refuseIfReadOnly);
    // Publishes m_Value as a number for lock-free reads, or withdraws the
    // number when a read needs the text; under the value lock, for writing.
    void publishNumberLocked();
    // The unbounded number of the value, read under the lock and resolved,
    // with a warning when it is none.
    qint64 readNumberSlowly() const;

    // Set in the first init(); the store, the ID and the allowed words are
    // fixed for the record's life and read without locking.
    CSettings *m_Settings = nullptr;
    int m_ID = 0;
    QStringList m_EnumValues;
    // Guarded by the store's value lock:
    bool m_ReadOnly = false;
    QString m_Value;
    // Written under the store's value lock, read without it. m_Number holds
    // the value as an unbounded number while m_NumberReady is set (release
    // after m_Number, so a reader that sees the mark sees the number).
    std::atomic<qint64> m_MinimumValue {std::numeric_limits<qint64>::min()};
    std::atomic<qint64> m_MaximumValue {std::numeric_limits<qint64>::max()};
    std::atomic<qint64> m_Number {0};
    std::atomic<bool> m_NumberReady {false};
};

// Setting IDs travel in queued signals and test data tables.
Q_DECLARE_METATYPE(CSetting::ID)
