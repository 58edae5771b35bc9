#pragma once

// CSettings: the one settings store of the process.
//
// It owns one CSetting record per row of the settings table, finds settings
// by key, parses the suffixes a source may attach to a key, decides which
// source may set which setting, writes values and announces each change,
// replaces the @-names in values, and saves values changed at run time to
// the group "Settings" of the per-user settings file. It also answers where
// the agent's folders and files are (Settings_Folders.cpp,
// Settings_DataFolder.cpp), moves an alternative installation into the
// default home (Settings_HomeMove.cpp) and performs the start-up load of all
// sources (Settings_Startup.cpp).
//
//   source (start-up load, registration server) --initSetting(key)--> suffixes,
//       origin rules --initSetting(id)--> record --settingChanged--> hub
//   run time (API, services) --setSetting(id)--> record --> settings file
//                                                       --settingChanged--> hub
//
// Reached through CKernel::sSettings() from every thread. All record values
// sit behind one read/write lock (m_ValuesLock): task threads write (export
// times, cache sizes) while every thread reads. A text read copies the text
// under the lock and resolves @-names after releasing it, so no thread ever
// holds the lock twice. An int or bool read of a value without @-names takes
// no lock: every write publishes the number beside the text (CSetting).
// Signals are emitted on the writer's thread and reach the hub's listeners
// queued, in the main event loop.
//
// @-names in values:
//   "@user_home/x"  --set-->  "/home/u/x"            (@-constants, when set)
//   "@data_path/logs/" --read--> "/home/u/.palvorine/logs/"  (@-settings, each read)

#include <atomic>
#include <functional>
#include <shared_mutex>

#include <QFlags>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>
#include <QScopedPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "kernel/DistributorData.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "misc/Path.h"

class CIniFile;
class CIniFileSettings;
class CIniValue;
class QSettings;

// The file name a product-bound name stands for: `name` itself in this
// product; `alternative` names the same file in products built from other labels.
QString labelDependantFileName(const QString &name, const QString &alternative);

class CSettings : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CSettings)

public:
    // What the suffixes of a source's key say about its value.
    enum SettingBit {
        MAC_BIT = 1, // "mac", "unix"
        WIN_BIT = 2, // "win"
        LINUX_BIT = 4, // "linux", "unix"
        IOS_BIT = 8, // "ios", "mobile"
        ANDROID_BIT = 16, // "android", "mobile"
        ALL_OS_BITS = 31,
        READ_ONLY_BIT = 32, // "ro"
        REQUIRED_BIT = 64, // "req"
        // Set unless a version-condition suffix fails for the running program.
        AFFECTS_CURRENT_VERSION = 128,
        AGENT_BIT = 256, // "agent": the daemon only
    };
    Q_DECLARE_FLAGS(SettingBits, SettingBit)
    Q_FLAG(SettingBits)

    // The device category an installation reports; stored with every device
    // of a Space, where other platforms' values travel unchanged.
    enum DevCat : int {
        DevCatNone = 0,
        DevCatComputer = 1, // what this agent reports
    };

    // Created on first use from any thread; null once destroyed at exit.
    static CSettings *instance();
    static bool exists();
    static bool isDestroyed();

    // Every value at its table default; no source is read here.
    CSettings();
    ~CSettings() override;

    bool resetDone() const { return m_ResetDone; }
    // The per-user settings file.
    CIniFileSettings *saved() const;
    // The DISTRIBUTOR file; null before the first reset.
    CIniFile *distributorFile() const;

    // --- Run mode.
    void setActive(bool active);
    void setInactive();
    int executionMode() const { return m_ExecutionMode; }
    // Set-once flags: a second call does nothing.
    bool isSyncToFileSystemSupported() const;
    void setSyncToFileSystemSupported(bool supported);
    // Sets the value even when it was set before, which the agent never does.
    void setSyncToFileSystemSupportedForTesting(bool supported);
    bool runsFromKapi() const;
    void setRunsFromKapi();
    bool isDaemon() const;
    void setIsDaemon();
    bool isWebGuiClient() const;
    void setIsWebGuiClient();

    // --- Table metadata.
    // Exact key, no suffixes; INVALID_SETTING when unknown.
    CSetting::ID getSettingID(const QString &key) const;
    // Takes the suffixes off the key (any order) and reports them in `bits`.
    CSetting::ID getSettingID(QString key, QFlags<SettingBit> &bits) const;
    QStringList getAllSettingKeys() const;
    CSetting::Type getSettingType(CSetting::ID id) const;
    QString getSettingKey(CSetting::ID id) const;
    // Translated, without a final "."; empty for none.
    QString getSettingLabel(CSetting::ID id) const;
    QString getSettingHelp(CSetting::ID id) const;
    // The allowed words of an Enum row; empty for every other row.
    QStringList getSettingEnumValues(CSetting::ID id) const;

    // --- Typed reads.
    QString getSettingAsString(CSetting::ID id) const;
    qint64 getSettingAsInt(CSetting::ID id) const;
    bool getSettingAsBool(CSetting::ID id) const;
    double getSettingAsReal(CSetting::ID id) const;
    CPath getSettingAsCPath(CSetting::ID id) const;
    CPath getKMHome() const;
    CPath getDataPath() const;
    CPath getSpacesPath() const;
    CPath getVirtualSpacesPath() const;
    bool isReadOnly(CSetting::ID id) const;

    // --- Writes.
    // A run-time change, saved to the settings file and announced. Not
    // checked against the row's type. False when the ID is invalid or the
    // setting is read-only.
    bool setSetting(CSetting::ID id, const QString &value);
    bool setSetting(CSetting::ID id, const char *value)
    {
        return setSetting(id, QString::fromUtf8(value));
    }
    bool setSetting(CSetting::ID id, bool value);
    // Enum rows: the word at that position; other rows: the decimal text.
    bool setSetting(CSetting::ID id, qint64 value);
    bool setSetting(CSetting::ID id, int value) { return setSetting(id, qint64(value)); }
    // Back to the default, even when read-only; the saved value is removed.
    void removeSetting(CSetting::ID id);
    // A value from a source; not saved.
    bool initSetting(
        CSetting::ID id, bool set, QString value, bool makeReadOnly, bool refuseIfReadOnly);
    // A keyed value from a source: suffixes and origin rules decide first.
    bool initSetting(QString key, bool set, QString value, bool refuseIfReadOnly,
        bool warnIfUnknown, CSetting::Origin origin);
    void setMinimumValue(CSetting::ID id, qint64 value);
    // Legacy words to current ones, before a value is stored.
    QString convertSetting(CSetting::ID id, const QString &value) const;

    // Whether a source may set the setting at all.
    static bool isAcceptedFrom(CSetting::ID id, CSetting::Origin origin);
    // How messages name a source.
    static QString originText(CSetting::Origin origin);

    // --- Secret settings in the settings file. What setSetting saves for a
    // setting (secrets encrypted, which needs the seeded random source), and
    // the value back from what the file holds; ok false when a secret does
    // not decrypt. The start-up load reads the group "Settings" through
    // decodeSavedValue().
    QVariant encodeSavedValue(CSetting::ID id, const QString &value) const;
    QString decodeSavedValue(CSetting::ID id, const QVariant &stored, bool *ok) const;

    // --- Default server (the host server new Spaces are created on).
    QString getDefaultServer() const;
    int getDefaultServerMode() const;
    // `temporary`: for this run only, when the mode lets the user choose.
    bool setDefaultServer(const QString &server, bool temporary);
    void resetTempDefaultServer();

    // --- Screen lock.
    bool protectionModeSet() const;
    bool usingPinProtection() const;

    // --- @-names.
    QString resolveAtConstants(QString text) const;
    // A name whose value refers back to itself stays in the text, and so do
    // names nested more than a few levels deep; a result that would grow past
    // a fixed size is refused with a warning and the text stays unexpanded.
    QString resolveAtSettings(QString text) const;
    QString resolveAtVariables(QString text) const;
    // Replaces `name` so that a name followed by "/" never yields "//".
    void replaceAts(QString &text, const QString &name, const QString &value) const;

    // --- Fixed file names and folders of the machine.
    static QString getUserSettingsFileName();
    static QString getIniFileName();
    static QString getConsolePipeName();
    static QString getFsFilterFileName();
    static QString getCompressionFilterFileName();
    CPath getUserHome() const;
    CPath getUserSharedPath() const;
    CPath getResourcePath() const;
    CPath getResourceDataPath() const;
    CPath getExecutablePath() const;
    static CPath getDefaultKavrimondHome();
    CPath getDefaultSpacesDirectory() const;
    CPath getDefaultVirtualSpacesDirectory() const;
    bool runsAsPortableApp() const;
    // Tests point the program's directory (DISTRIBUTOR file, ".install.ini",
    // "INSTALLTYPE", @resource_path ...) at a folder of their own; an empty
    // path goes back to the real one.
    static void setProgramDirectoryForTesting(const CPath &folder);

    // --- More fixed file names.
    static QString getRegistrationFileName();
    static QString getSQLiteFileName();
    static QString getSuperPinFileName();
    static QString getFuseSqliteName();
    QString getDefaultWebDavStartDir() const;

    // --- The data folder; each computed anew from the current settings.
    CPath localSQLTempFolder() const;
    CPath localLogsFolder() const;
    CPath localLogsForSend() const;
    CPath getPath2TempUpdate() const;
    CPath getLocalTransferInFolder() const;
    CPath getLocalTransferOutFolder() const;
    CPath getLocalTransferInFolder(unsigned id) const;
    CPath getLocalTransferOutFolder(unsigned id) const;
    CPath getLocalTransferInTmpFolder() const;
    CPath getOfflineCacheFolder() const;
    CPath fuseDataBasePath() const;
    // `create`: make the folder (with its parents) when missing; the path
    // is returned even when that fails.
    CPath profilePicturePath(bool create) const;
    // In the folder of the registration's distributor code.
    CPath localMediaPath(const QString &name, bool create) const;
    CPath defaultMediaPath(const QString &name) const;
    CPath getLanguagesPath() const;
    // Folder names end in "/".
    QStringList getAListOfPossibleFilesInTheDataPath() const;

    // --- How the database is opened.
    // Absolute, native separators, no trailing separator.
    QString DBDataBaseName() const;
    QString DBConnectOptions() const;
    // The SQLite driver options: open without SQLite's per-connection mutex
    // (a handle is only ever used by its own thread) and put temporary files
    // into the given folder (absolute, native separators, no trailing one).
    static QString sqliteConnectOptions(const QString &tempFolder);
    QString DBUserName() const { return QString(); }
    QString DBPassword() const { return QString(); }
    QString DBHostName() const { return QString(); }
    int DBPort() const { return 0; }

    // --- Icons beside the program.
    CPath getApplicationIconPath() const;
    CPath getDefaultSpacesIconPath() const;
    CPath getLinuxFolderIconPath() const;
    CPath getLinuxFolderReadOnlyIconPath() const;
    CPath getLinuxFolderMetaIconPath() const;
    CPath getMacFolderIconPath() const;
    CPath getMacFolderReadOnlyIconPath() const;
    CPath getMacFolderMetaIconPath() const;
    CPath getWinVistaFolderIconPath() const;
    CPath getWinVistaFolderReadOnlyIconPath() const;
    CPath getWinVistaFolderMetaIconPath() const;

    // --- What kind of installation this is.
    static QString getHardwareID() { return QString(); }
    bool canMountFileSystem() const { return false; }
    CPath localOne2OneTool() const { return CPath(); }
    // The trimmed content of "INSTALLTYPE" beside the program; empty when missing.
    QString getLinuxInstallType() const;
    bool isWebportalAgent() const;
    // "inbox", "webportal", "agent", "portable" or "desktop".
    QString getClientType() const;
    // A short code such as "LinU2"; either out-parameter may be null.
    QString getPlatform(QString *description = nullptr, DevCat *category = nullptr) const;
    // "Lin" with the first character of the system's name and the first
    // digit of its version, or with the name's first two characters.
    static QString getPlatformCode(const QString &prettyName, const QString &productVersion);
    QString getCsvSeparator() const;
    static bool isKdeSession();
    static bool isQtSupportedImageFormat(const QString &fileName);
    // The component list of ".install.ini", read on the first query.
    bool hasInstalledFeature(const QString &component);
    void readInstallIni();

    // --- Moving an alternative installation into the default home.
    // Run once by the start-up load; only after the DISTRIBUTOR file's
    // signature has verified, since its "reg-server-name" picks the folder.
    void moveDefaultHome();
    // Renames one file or folder; fails rather than copying.
    using HomeMoveRename = std::function<bool(const CPath &from, const CPath &to)>;
    // The move itself: the installation kept in home/regServerName becomes
    // the one in `home`, the one there is kept in home/<its server name>.
    // True when the alternative installation was moved in.
    static bool moveAlternativeHome(
        const CPath &home, const QString &regServerName, const HomeMoveRename &rename);
    // The files and folders of one installation, in the order they move.
    static QStringList getInstallationItems();

    // --- The start-up load of all sources.
    // Stores the command line and performs the first reset; once, at start-up.
    void initSettings(QStringList args);
    // Defaults, command line, DISTRIBUTOR file, command line, ini file, home
    // move, settings file, command line; then settingsReset().
    void resetSettings(bool moveHome);
    void setFromArgs();
    // Entries of the DISTRIBUTOR file and of the registration server's texts.
    void setFromIniValues(const QList<CIniValue> &values, CSetting::Origin origin);
    void setFromKavrimondIni(QSettings &ini);
    void setFromSettingsGroup(QMap<QString, QVariant> values);
    // Opens the DISTRIBUTOR file and takes its distributor data; false (and
    // the data unchanged) when it is missing, unreadable or empty.
    bool openDistributorFile();
    // The newest "DISTRIBUTOR.*" beside the program, else "DISTRIBUTOR".
    CPath getDistributorFile() const;
    CDistributorData getDistributorData() const;
    QString getDistributorCode() const;
    QString getRegServerListUrl() const;
    QString getRegServerName() const;

signals:
    void settingChanged(int id);
    void settingsReset();

private:
    friend class CSetting;

    static bool isValidID(int id);
    // Every record back to its row, then the read bounds.
    void init();
    // Under the value lock, held for writing by the record.
    void writeSavedValue(int id, const QVariant &stored);
    void removeSavedValue(int id);
    // The text an @-setting name stands for.
    QString atSettingValue(int nameIndex) const;

    // Guards every record's value and read-only mark, and
    // m_TempDefaultServer; records change their bounds and published
    // numbers under it, and writes to m_Saved happen under it too.
    mutable std::shared_mutex m_ValuesLock;
    CSetting m_Records[CSetting::SETTING_COUNT];
    QString m_TempDefaultServer;

    // Filled in the constructor, read without locking:
    QMap<QString, CSetting::ID> m_KeyToID;
    QScopedPointer<CIniFileSettings> m_Saved;

    // Written by the start-up load on the main thread before task threads exist:
    QStringList m_Args;
    QSharedPointer<CIniFile> m_DistributorFile;
    CDistributorData m_DistributorData;

    std::atomic<int> m_ExecutionMode {2};
    // Set-once flags: -1 while absent, else 0 or 1.
    std::atomic<int> m_SyncToFileSystemSupported {-1};
    std::atomic<int> m_RunsFromKapi {-1};
    std::atomic<int> m_IsDaemon {-1};
    std::atomic<int> m_IsWebGuiClient {-1};

    // Guards m_InstalledFeatures.
    mutable QRecursiveMutex m_Mutex;
    QMap<QString, QVariant> m_InstalledFeatures;

    std::atomic<bool> m_ResetDone {false};
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CSettings::SettingBits)

// The type kept in the process-wide holder; adds nothing.
class CSettingsSingleton : public CSettings
{
public:
    CSettingsSingleton() = default;
    ~CSettingsSingleton() override = default;
};
