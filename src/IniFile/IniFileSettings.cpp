#include "IniFile/IniFileSettings.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "kernel/Logging.h"

CIniFileSettings::CIniFileSettings() = default;

CIniFileSettings::~CIniFileSettings()
{
    sync();
}

void CIniFileSettings::setFile(const CPath &file)
{
    if (m_Settings)
        sync();
    m_Settings.reset(new QSettings(file.absolutePathAndName(), QSettings::IniFormat));
    if (QFileInfo::exists(m_Settings->fileName()))
        makePrivate();
}

void CIniFileSettings::sync()
{
    if (!m_Settings)
        return;
    makePrivate();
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

void CIniFileSettings::writeVariantValue(const QString &key, const QVariant &value)
{
    if (m_Settings)
        m_Settings->setValue(key, value);
}

QVariant CIniFileSettings::readVariantValue(const QString &key, const QVariant &defaultValue)
{
    return m_Settings ? m_Settings->value(key, defaultValue) : defaultValue;
}

void CIniFileSettings::remove(const QString &key)
{
    if (m_Settings)
        m_Settings->remove(key);
}

void CIniFileSettings::makePrivate() const
{
    const QString path = m_Settings->fileName();
    const QFileInfo info(path);
    if (!info.exists()) {
        QDir().mkpath(info.absolutePath());
        const QByteArray encoded = QFile::encodeName(path);
        const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            KM_CRITICAL << "Failed to create settings file."
                        << "Path:" << path << "Reason:" << QString::fromLocal8Bit(strerror(errno));
            return;
        }
        ::close(fd);
        return;
    }
    if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        KM_CRITICAL << "Failed to restrict settings file."
                    << "Path:" << path;
    }
}
