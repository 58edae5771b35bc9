// The start-up load of all settings sources and the distributor data of the
// signed DISTRIBUTOR file. Runs on the main thread during start-up, before any
// task thread exists; the registration server's texts arrive later through
// setFromIniValues() on the thread that handles its reply.
//
// Order of one load (later steps overwrite earlier ones unless refused):
//   defaults -> command line -> DISTRIBUTOR file -> command line -> ini file
//   -> home move -> settings file -> command line
// The ini file's path is fixed before the DISTRIBUTOR file is read, so only
// the command line can move it.

#include "kernel/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "IniFile/IniFile.h"
#include "IniFile/IniFileSettings.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Logging.h"

namespace {

const QString kDistributorFileName = QStringLiteral("DISTRIBUTOR");
const QString kSettingsGroup = QStringLiteral("Settings");

// Words the desktop integration passes to a second start; they mean nothing
// to the settings.
const char *const kAcceptedWords[] = {
    "shutdown",
    "autostart",
    "webgui",
    "showActivities",
    "showAddressBook",
    "showInvitations",
    "showSettings",
};

bool isAcceptedWord(const QString &argument)
{
    for (const char *word : kAcceptedWords) {
        if (argument.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Options of the application framework, not settings.
bool isIgnoredOption(const QString &argument)
{
    return argument.compare(QLatin1String("--device=softwarecontext"), Qt::CaseInsensitive) == 0
        || argument.compare(QLatin1String("--single-process"), Qt::CaseInsensitive) == 0;
}

// A value of a QSettings ini file as the text it was written as: QSettings
// splits an unquoted value at its commas into a list.
QString iniValueText(const QVariant &value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// What the distributor data holds when the DISTRIBUTOR file does not say.
// The maker's services are reached over https.
CDistributorData defaultDistributorData()
{
    CDistributorData data;
    data.distributorCode = QStringLiteral("LEER");
    data.regServerListUrl = QStringLiteral("http://localhost/reg-server-list.ini");
    data.regServerName = QStringLiteral("KavrimondMaster");
    data.regServerUrl = QStringLiteral("https://reg.kavrimond.example/hvas/km2as/reg/");
    data.notificationUrl = QStringLiteral("https://notify.kavrimond.example/hvas/km2as/reg/");
    data.updateProgramUrl
        = QStringLiteral("https://update.kavrimond.example/hvas/km2as/upd/update.xml");
    data.logUploadUrl = QStringLiteral("https://support.kavrimond.example/upload.php");
    data.redirectorUrl = QStringLiteral("http://www.kavrimond.example/redirector.php");
    data.pingUrl = QStringLiteral("https://ping.kavrimond.example/ping.xml");
    return data;
}

} // namespace

void CSettings::initSettings(QStringList args)
{
    args.removeAll(QStringLiteral("--enable-multi-processes"));
    if (!args.isEmpty()) {
        const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        if (args.first().compare(program, Qt::CaseInsensitive) == 0)
            args.removeFirst();
    }
    m_Args = args;
    resetSettings(true);
}

void CSettings::resetSettings(bool moveHome)
{
    init();
    setFromArgs();

    // Fixed now: neither the DISTRIBUTOR file nor the ini file itself may
    // redirect which ini file is read.
    const QString iniPath = getSettingAsCPath(CSetting::INI_FILE).absolutePathAndName();

    if (openDistributorFile()) {
        setFromIniValues(m_DistributorFile->getValueList(), CSetting::DistributorFile);
        setFromArgs();
    }

    if (!iniPath.isEmpty()) {
        QSettings ini(iniPath, QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        setFromKavrimondIni(ini);
    }

    if (moveHome)
        moveDefaultHome();

    m_Saved->setFile(getSettingAsCPath(CSetting::SETTINGS_FILE));
    setFromSettingsGroup(m_Saved->readSettings(kSettingsGroup));

    setFromArgs();

    if (CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance())
        alerts->initialize();

    emit settingsReset();
    m_ResetDone = true;
}

void CSettings::setFromArgs()
{
    for (const QString &argument : qAsConst(m_Args)) {
        if (argument.startsWith(QLatin1String("--"))) {
            if (isIgnoredOption(argument))
                continue;
            // The value is everything after the first "=", which may hold
            // more of them ("host:port=x").
            const int equals = argument.indexOf(QLatin1Char('='));
            const QString option = equals < 0 ? argument : argument.left(equals);
            const QString value = equals < 0 ? QString() : argument.mid(equals + 1);
            initSetting(option.mid(2), equals >= 0, value, false, true, CSetting::ProgramArgs);
        } else if (!isAcceptedWord(argument)) {
            // A mistyped option ("-http-api-password=…") may carry a secret:
            // only what stands before "=" is logged.
            const int equals = argument.indexOf(QLatin1Char('='));
            KM_WARNING << "Unknown command line argument:"
                       << (equals < 0 ? argument : argument.left(equals) + QStringLiteral("=(hidden)"));
        }
    }
}

void CSettings::setFromIniValues(const QList<CIniValue> &values, CSetting::Origin origin)
{
    // The DISTRIBUTOR file also carries the distributor keys, which are no
    // settings: no warnings for it.
    const bool warnIfUnknown = origin != CSetting::DistributorFile;
    for (const CIniValue &value : values)
        initSetting(value.m_Key, true, value.m_Value, false, warnIfUnknown, origin);
}

void CSettings::setFromKavrimondIni(QSettings &ini)
{
    const QStringList general = ini.childKeys();
    for (const QString &key : general) {
        const QVariant value = ini.value(key);
        if (value.isValid())
            initSetting(key, true, iniValueText(value), true, true, CSetting::IniFile);
    }
    ini.beginGroup(kSettingsGroup);
    const QStringList keys = ini.childKeys();
    for (const QString &key : keys) {
        const QVariant value = ini.value(key);
        if (value.isValid())
            initSetting(key, true, iniValueText(value), true, true, CSetting::IniFile);
    }
    ini.endGroup();
}

void CSettings::setFromSettingsGroup(QMap<QString, QVariant> values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!it.value().isValid())
            continue;
        // Secrets are saved encrypted (see encodeSavedValue()).
        const CSetting::ID id = getSettingID(it.key());
        QString text;
        if (id != CSetting::INVALID_SETTING && CSetting::isSecret(id)) {
            bool ok = false;
            text = decodeSavedValue(id, it.value(), &ok);
            if (!ok)
                continue;
        } else {
            text = iniValueText(it.value());
        }
        initSetting(it.key(), true, text, true, true, CSetting::SettingsFile);
    }
}

bool CSettings::openDistributorFile()
{
    CDistributorData data = defaultDistributorData();
    const CPath path = getDistributorFile();
    m_DistributorFile.reset(new CIniFile(true, path, false, true));
    if (m_DistributorFile->isEmpty()) {
        KM_ERROR << "Failed to open DISTRIBUTOR file" << path;
        return false;
    }

    // Only the entries before any group header ("/key") are distributor data.
    const CIniFile &file = *m_DistributorFile;
    const auto read = [&file](const char *key, const QString &defaultValue) {
        return file.getValue(QLatin1Char('/') + QLatin1String(key), defaultValue);
    };
    data.distributorCode = read("code", data.distributorCode).toUpper();
    data.regServerListUrl = read("reg-server-list-url", data.regServerListUrl);
    data.regServerName = read("reg-server-name", data.regServerName);
    data.regServerUrl = read("reg-server-url", data.regServerUrl);
    data.notificationUrl = read("notification-url", data.notificationUrl);
    data.updateProgramUrl = read("update-program-url", data.updateProgramUrl);
    data.logUploadUrl = read("log-upload-url", data.logUploadUrl);
    data.redirectorUrl = read("redirector-url", data.redirectorUrl);
    data.pingUrl = read("ping-url", data.pingUrl);
    data.registrationUrl = read("registration-url", data.registrationUrl);
    data.lostPasswordUrl = read("lost-password-url", data.lostPasswordUrl);
    data.changeEmailUrl = read("change-email-url", data.changeEmailUrl);
    data.serverKeyPins = CDistributorData::parseServerKeyPins(read("server-key-pins", QString()));
    m_DistributorData = data;
    return true;
}

CPath CSettings::getDistributorFile() const
{
    const CPath folder = getResourcePath();
    const QDir dir(folder.absolutePathAndName());
    // Newest first; names compared as the file system does, case-sensitively.
    const QFileInfoList candidates
        = dir.entryInfoList(QStringList(kDistributorFileName + QStringLiteral(".*")),
            QDir::Files | QDir::Hidden | QDir::CaseSensitive, QDir::Time);
    if (!candidates.isEmpty())
        return CPath(candidates.first());
    return CPath(folder).append(CPath(kDistributorFileName));
}

CDistributorData CSettings::getDistributorData() const
{
    return m_DistributorData;
}

QString CSettings::getDistributorCode() const
{
    return m_DistributorData.distributorCode;
}

QString CSettings::getRegServerListUrl() const
{
    return m_DistributorData.regServerListUrl;
}

QString CSettings::getRegServerName() const
{
    return m_DistributorData.regServerName;
}
