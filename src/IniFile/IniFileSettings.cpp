#include "IniFileSettings.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "kernel/ApplicationState.h"
#include "kernel/FoundationHooks.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/SignalHub.h"
#include "misc/Path.h"

namespace {

const QString s_ProxyGroup = QStringLiteral("ProxySettings");
const QString s_ProfileGroup = QStringLiteral("UserProfile");

// The file may hold proxy credentials: owner only.
constexpr mode_t kPrivateMode = 0600;

// Encryption gives up once shut-down begins.
std::function<bool()> iniSettingsMayContinue()
{
    return &CApplicationState::isRunning;
}

QString utf8UpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

QByteArray encryptPassword(const QString &password)
{
    if (password.isEmpty())
        return QByteArray();
    QByteArray blob;
    const ISettingsCipher *cipher = CFoundationHooks::cipher();
    if (!cipher || !cipher->seal(iniSettingsMayContinue(), password.toUtf8(), blob)) {
        // Never fall back to storing the password readable.
        KM_CRITICAL << "Failed to encrypt the proxy password.";
        return QByteArray();
    }
    return blob.toBase64();
}

// A stored password is the Base64 of a master-crypter blob. Files written
// before that hold the Base64 of the plain UTF-8 bytes; a blob starts with its
// format version (1 or 2), which no typed password does.
QString decryptPassword(const QString &stored)
{
    const QByteArray bytes = QByteArray::fromBase64(stored.toLatin1());
    const ISettingsCipher *cipher = CFoundationHooks::cipher();
    if (cipher && !cipher->looksSealed(bytes))
        return utf8UpToNul(bytes);
    QByteArray plain;
    if (!cipher || !cipher->unseal(iniSettingsMayContinue(), bytes, plain)) {
        KM_WARNING << "Failed to decrypt the proxy password.";
        return QString();
    }
    return utf8UpToNul(plain);
}

// QSettings keeps the mode of an existing file when it writes, so the file is
// created mode 0600 before anything is written to it, and an existing file is
// narrowed to 0600. Without createFolder a missing folder is left to a later
// call (the store points the object at its file before the home exists).
// Every write calls it with createFolder: QSettings writes pending changes by
// itself once the event loop runs, creating folder and file with the umask's
// mode.
void keepPrivate(const QString &fileName, bool createFolder)
{
    const QByteArray encoded = QFile::encodeName(fileName);
    struct stat info;
    if (::stat(encoded.constData(), &info) != 0) {
        const QFileInfo file(fileName);
        if (createFolder)
            QDir().mkpath(file.absolutePath());
        else if (!file.absoluteDir().exists())
            return;
        const int fd
            = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
        if (fd < 0 && errno == EEXIST)
            return; // created meanwhile by another writer; narrowed at its next write
        if (fd < 0) {
            KM_CRITICAL << "Failed to create settings file."
                        << "Path:" << fileName
                        << "Reason:" << QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        ::close(fd);
        return;
    }
    if ((info.st_mode & 07777) != kPrivateMode && ::chmod(encoded.constData(), kPrivateMode) != 0) {
        KM_CRITICAL << "Failed to restrict settings file."
                    << "Path:" << fileName
                    << "Reason:" << QString::fromLocal8Bit(std::strerror(errno));
    }
}

} // namespace

QNetworkProxy::ProxyType proxytypeToProxyType(CIniFileSettings::TProxySettings type)
{
    return type == CIniFileSettings::EManualProxy ? QNetworkProxy::HttpProxy
                                                  : QNetworkProxy::NoProxy;
}

CIniFileSettings::CIniFileSettings()
{
    if (CSignalHub *hub = CSignalHub::instance()) {
        const bool connected = connect(this, SIGNAL(proxySettingsChanged()), hub,
            SIGNAL(proxySettingsChanged()), Qt::QueuedConnection);
        KM_ASSERT(connected);
    }
}

CIniFileSettings::~CIniFileSettings()
{
    sync();
}

void CIniFileSettings::setFile(const CPath &file)
{
    // The earlier file gets its pending changes first.
    sync();
    const QString fileName = file.absolutePathAndName();
    keepPrivate(fileName, false);
    m_Settings.reset(new QSettings(fileName, QSettings::IniFormat));
}

void CIniFileSettings::sync()
{
    if (!m_Settings)
        return;
    keepPrivate(m_Settings->fileName(), true);
    m_Settings->sync();
}

QMap<QString, QVariant> CIniFileSettings::readSettings(const QString &group)
{
    QMap<QString, QVariant> values;
    if (!m_Settings)
        return values;
    m_Settings->beginGroup(group);
    const QStringList keys = m_Settings->childKeys();
    for (const QString &key : keys)
        values.insert(key, m_Settings->value(key));
    m_Settings->endGroup();
    return values;
}

void CIniFileSettings::writeUiSettings(const QString &group, const QMap<QString, QVariant> &values)
{
    if (!m_Settings)
        return;
    keepPrivate(m_Settings->fileName(), true);
    m_Settings->beginGroup(group);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        m_Settings->setValue(it.key(), it.value());
    m_Settings->endGroup();
}

void CIniFileSettings::writeVariantValue(const QString &key, const QVariant &value)
{
    if (!m_Settings)
        return;
    keepPrivate(m_Settings->fileName(), true);
    m_Settings->setValue(key, value);
}

QVariant CIniFileSettings::readVariantValue(const QString &key, const QVariant &defaultValue)
{
    if (!m_Settings)
        return defaultValue;
    return m_Settings->value(key, defaultValue);
}

void CIniFileSettings::remove(const QString &key)
{
    if (!m_Settings)
        return;
    m_Settings->remove(key);
}

void CIniFileSettings::writeRightSettings(
    const QString &group, const QString &key, const QStringList &values)
{
    if (!m_Settings)
        return;
    keepPrivate(m_Settings->fileName(), true);
    m_Settings->beginGroup(group);
    m_Settings->setValue(key, values);
    m_Settings->endGroup();
}

CUserProfile CIniFileSettings::readUserProfile()
{
    const QMap<QString, QVariant> values = readSettings(s_ProfileGroup);
    CUserProfile profile;
    profile.m_Name = values.value(QStringLiteral("com.kavrimond.name")).toString();
    profile.m_Email = values.value(QStringLiteral("com.kavrimond.email")).toString();
    profile.m_Phone = values.value(QStringLiteral("com.kavrimond.phone")).toString();
    profile.m_Mobile = values.value(QStringLiteral("com.kavrimond.mobile")).toString();
    profile.m_Notes = values.value(QStringLiteral("com.kavrimond.notes")).toString();
    return profile;
}

CIniFileSettings::proxyConfig CIniFileSettings::readIncompleteProxySettings()
{
    proxyConfig config;
    config.proxyType = ENoProxy;
    if (!m_Settings)
        return config;

    m_Settings->beginGroup(s_ProxyGroup);
    // No stored type means the system's proxy.
    config.proxyType = TProxySettings(m_Settings->value(QStringLiteral("Type"), 0).toUInt());
    config.proxy.setHostName(m_Settings->value(QStringLiteral("Host")).toString());
    config.proxy.setPassword(
        decryptPassword(m_Settings->value(QStringLiteral("Password")).toString()));
    config.proxy.setUser(utf8UpToNul(QByteArray::fromBase64(
        m_Settings->value(QStringLiteral("UserName")).toString().toLatin1())));
    config.proxy.setPort(quint16(m_Settings->value(QStringLiteral("Port"), 0).toUInt()));
    config.proxy.setType(proxytypeToProxyType(config.proxyType));
    config.pacFile = m_Settings->value(QStringLiteral("PacFile")).toString();
    m_Settings->endGroup();

    if (config.proxyType == EPacFile && config.pacFile.isEmpty())
        config.proxyType = EFindProxy;
    return config;
}

void CIniFileSettings::writeProxySettings(const proxyConfig &config, bool notify)
{
    if (!m_Settings)
        return;
    keepPrivate(m_Settings->fileName(), true);
    m_Settings->beginGroup(s_ProxyGroup);
    m_Settings->setValue(QStringLiteral("Host"), config.proxy.hostName());
    m_Settings->setValue(QStringLiteral("Password"), encryptPassword(config.proxy.password()));
    m_Settings->setValue(QStringLiteral("Port"), int(config.proxy.port()));
    m_Settings->setValue(QStringLiteral("Type"), int(config.proxyType));
    m_Settings->setValue(QStringLiteral("UserName"), config.proxy.user().toUtf8().toBase64());
    m_Settings->setValue(QStringLiteral("PacFile"), config.pacFile);
    m_Settings->endGroup();
    if (notify)
        emit proxySettingsChanged();
}
