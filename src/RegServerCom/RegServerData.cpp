#include "RegServerCom/RegServerData.h"

#include <QUrl>

#include "IniFile/IniFile.h"

CRegServerData::CRegServerData()
{
    for (quint32 &index : m_SelectedIndex)
        index = 0;
}

QString CRegServerData::parameterKey(UrlList list)
{
    switch (list) {
    case UL_RegServer:
        return QStringLiteral("reg-server-url");
    case UL_Notification:
        return QStringLiteral("notification-url");
    case UL_UpdateProgram:
        return QStringLiteral("update-program-url");
    case UL_LogUpload:
        return QStringLiteral("log-upload-url");
    case UL_Redirector:
        return QStringLiteral("redirector-url");
    case UL_Ping:
        return QStringLiteral("ping-url");
    case UL_Count:
        break;
    }
    return QString();
}

QStringList CRegServerData::getUrls(UrlList list) const
{
    if (list < 0 || list >= UL_Count)
        return QStringList();
    return m_Urls[list];
}

void CRegServerData::setUrls(UrlList list, const QStringList &urls)
{
    if (list < 0 || list >= UL_Count)
        return;
    m_Urls[list] = urls;
}

quint32 CRegServerData::getSelectedIndex(UrlList list) const
{
    if (list < 0 || list >= UL_Count)
        return 0;
    return m_SelectedIndex[list];
}

void CRegServerData::setSelectedIndex(UrlList list, quint32 index)
{
    if (list < 0 || list >= UL_Count)
        return;
    m_SelectedIndex[list] = index;
}

CTransferUrl CRegServerData::getRegServerUrl()
{
    const QStringList &urls = m_Urls[UL_RegServer];
    if (urls.isEmpty())
        return CTransferUrl();
    quint32 &index = m_SelectedIndex[UL_RegServer];
    const QString url = urls.at(int(index % quint32(urls.size())));
    ++index;
    return CTransferUrl::fromEncoded(url.toUtf8());
}

bool CRegServerData::setServerVersionNumber(const std::tuple<int, int, int> &version)
{
    if (version == m_Version)
        return false;
    m_Version = version;
    return true;
}

bool CRegServerData::isValid() const
{
    return m_Valid && !m_RegServerName.isEmpty() && !m_Urls[UL_RegServer].isEmpty();
}

bool CRegServerData::setParameter(QString &target, const QString &value, bool *ok)
{
    if (!QUrl(value, QUrl::TolerantMode).isValid()) {
        if (ok)
            *ok = false;
        return false;
    }
    target = value;
    return true;
}

void CRegServerData::saveParameter(CIniFile &ini, const QString &key, const QString &value)
{
    if (value.isEmpty())
        ini.remove(key);
    else
        ini.setValue(key, value);
}
