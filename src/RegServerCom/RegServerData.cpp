/*
 * Turns the "|"-separated URL texts of the distributor data or of an ini group into lists, hands
 * out their entries in rotation and writes the lists back as text. The constructors that read such
 * texts first draw a random starting counter for each list, then pass each text through
 * setParameter, which clears the shared valid flag on a bad part. The URL getters end in
 * selectURL, which moves a counter even on a const object. save uses the keys the ini constructor
 * reads, so the two must stay in step. The scheme rule at the end works on a URL already selected
 * and leaves the record alone.
 */
#include "RegServerCom/RegServerData.h"

#include <atomic>

#include <QUrl>

#include "IniFile/IniFile.h"
#include "cryptography/SAES.h"
#include "kernel/DistributorData.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/ServerVersionNumber.h"

namespace {

std::atomic<quint32 (*)()> g_RegServerDataRandom {nullptr};

quint32 regServerDataRandom()
{
    // One load into a local, so the null check and the call use the same pointer even when another
    // thread swaps the source in between.
    quint32 (*source)() = g_RegServerDataRandom.load();
    return source ? source() : quint32(CSAES::aes_get_rand());
}

// The distributor's value of a list's key.
QString regServerDataDistributorValue(const CDistributorData &distributor, CRegServerData::UrlList list)
{
    // Without a default branch, compilers that check enum switches can report a list added later.
    // The null string after the switch makes setParameter empty the list.
    switch (list) {
    case CRegServerData::UL_RegServer:
        return distributor.regServerUrl;
    case CRegServerData::UL_Notification:
        return distributor.notificationUrl;
    case CRegServerData::UL_UpdateProgram:
        return distributor.updateProgramUrl;
    case CRegServerData::UL_LogUpload:
        return distributor.logUploadUrl;
    case CRegServerData::UL_Redirector:
        return distributor.redirectorUrl;
    case CRegServerData::UL_Ping:
        return distributor.pingUrl;
    case CRegServerData::UL_Count:
        break;
    }
    return QString();
}

} // namespace

CRegServerData::CRegServerData()
{
    // The array has no member initializer, so every constructor has to fill it before a getter
    // reads it.
    for (quint32 &index : m_SelectedIndex)
        index = 0;
}

CRegServerData::CRegServerData(const CDistributorData &distributor)
    : m_RegServerName(distributor.regServerName)
{
    randomizeCounters();
    // setParameter only ever lowers the flag, so one bad list leaves the record invalid even when
    // the lists after it parse.
    for (int list = 0; list < UL_Count; ++list)
        setParameter(m_Urls[list], regServerDataDistributorValue(distributor, UrlList(list)), &m_Valid);
}

CRegServerData::CRegServerData(const QString &name, const CIniFile &file)
    : m_RegServerName(name)
{
    randomizeCounters();
    const QString prefix = name + QLatin1Char('/');
    for (int list = 0; list < UL_Count; ++list)
        setParameter(m_Urls[list], file.getValue(prefix + parameterKey(UrlList(list)), QString()), &m_Valid);
    const QString version = file.getValue(prefix + versionKey(), QString());
    // An empty version text keeps 0.0.0 and the valid flag; only a text that is present but does
    // not parse clears the flag.
    if (!version.isEmpty()) {
        bool ok = false;
        const std::tuple<int, int, int> parsed = serverVersionNumberFromString(version, &ok);
        if (ok) {
            m_Version = parsed;
        } else {
            m_Version = std::make_tuple(0, 0, 0);
            m_Valid = false;
        }
    }
}

void CRegServerData::randomizeCounters()
{
    // The full 32-bit range is fine here, because selectURL reduces the value modulo the list
    // length.
    for (quint32 &index : m_SelectedIndex)
        index = regServerDataRandom();
}

void CRegServerData::setRandomSourceForTesting(quint32 (*source)())
{
    g_RegServerDataRandom.store(source);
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
    // Guards the array index: UL_Count itself, or an integer cast to the enum, would reach past
    // the six lists.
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

CTransferUrl CRegServerData::selectURL(const QStringList &list, quint32 &counter)
{
    // Unsigned overflow is well defined, but the rotation can stumble there: with three entries,
    // 4294967295 gives entry 0 and the following counter value 0 gives entry 0 again.
    const quint32 value = counter++;
    // Has to come before the modulo, which would divide by zero for an empty list.
    if (list.isEmpty())
        return CTransferUrl();
    CTransferUrl url;
    url.setEncodedUrl(list.at(int(value % quint32(list.size()))).toUtf8());
    return url;
}

CTransferUrl CRegServerData::getNotificationUrl() const
{
    // Being const does not make this a pure read: the mutable counter changes, so two threads must
    // not select on one object without a lock.
    return selectURL(m_Urls[UL_Notification], m_SelectedIndex[UL_Notification]);
}

CTransferUrl CRegServerData::getUpdateProgramUrl() const
{
    return selectURL(m_Urls[UL_UpdateProgram], m_SelectedIndex[UL_UpdateProgram]);
}

CTransferUrl CRegServerData::getLogUploadrUrl() const
{
    return selectURL(m_Urls[UL_LogUpload], m_SelectedIndex[UL_LogUpload]);
}

CTransferUrl CRegServerData::getRedirectorUrl() const
{
    return selectURL(m_Urls[UL_Redirector], m_SelectedIndex[UL_Redirector]);
}

CTransferUrl CRegServerData::getPingUrl() const
{
    return selectURL(m_Urls[UL_Ping], m_SelectedIndex[UL_Ping]);
}

bool CRegServerData::setRegServerUrl(const QString &text)
{
    QString list = text;
    if (!text.contains(QLatin1Char('/'))) {
        if (text.contains(QLatin1Char('|')))
            return false;
        // This selection uses up a turn even if the call then finds nothing changed. With two
        // entries and counter 5, entry 1 (5 % 2) has its host replaced and the counter ends at 6.
        CTransferUrl current = getRegServerUrl();
        current.setHost(text);
        list = QString::fromUtf8(current.getUrl().toEncoded());
    }
    // The joined texts are compared, so the same alternatives in another order count as a
    // different list.
    if (list == getParameter(m_Urls[UL_RegServer]))
        return false;
    return setParameter(m_Urls[UL_RegServer], list, nullptr);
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
    // The flag starts out true even for a default-constructed record, hence the separate checks of
    // name and list.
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

bool CRegServerData::setParameter(QStringList &list, const QString &text, bool *ok)
{
    // Needed as a case of its own: splitting an empty text with KeepEmptyParts gives one empty
    // part, which the loop below would refuse.
    if (text.isEmpty()) {
        list.clear();
        return true;
    }
    list = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (const QString &part : qAsConst(list)) {
        // Empty parts are refused too: "a||b" splits into three parts and fails at the second.
        if (part.isEmpty() || !QUrl(part, QUrl::TolerantMode).isValid()) {
            if (ok)
                *ok = false;
            return false;
        }
    }
    return true;
}

QString CRegServerData::getParameter(const QStringList &list)
{
    return list.join(QLatin1Char('|'));
}

void CRegServerData::saveParameter(CIniFile &ini, const QString &key, const QString &value)
{
    // An empty list joins to an empty text and so ends here as a removed key.
    if (value.isEmpty())
        ini.remove(key);
    else
        ini.setValue(key, value);
}

void CRegServerData::saveParameter(CIniFile &ini, const QString &key, const QStringList &list)
{
    saveParameter(ini, key, getParameter(list));
}

void CRegServerData::save(CIniFile &ini) const
{
    ini.beginGroup(m_RegServerName);
    for (int list = 0; list < UL_Count; ++list)
        saveParameter(ini, parameterKey(UrlList(list)), m_Urls[list]);
    // Written even while it is 0.0.0, unlike the lists, whose keys disappear when empty.
    ini.setValue(versionKey(), QStringLiteral("%1.%2.%3")
                                   .arg(std::get<0>(m_Version))
                                   .arg(std::get<1>(m_Version))
                                   .arg(std::get<2>(m_Version)));
    ini.endGroup();
}

bool CRegServerData::setDefaultParameter(QStringList &list, const QString &value, bool &changed)
{
    // Nothing to fill counts as success, so `changed`, not the result, tells whether the list was
    // touched.
    if (!list.isEmpty() || value.isEmpty())
        return true;
    const bool result = setParameter(list, value, nullptr);
    if (result)
        changed = true;
    return result;
}

bool CRegServerData::setDefaultIfRequired(const CDistributorData &distributor)
{
    // The name is replaced unconditionally and does not count as a change in the result, while
    // lists that already have entries stay as they are.
    m_RegServerName = distributor.regServerName;
    bool changed = false;
    for (int list = 0; list < UL_Count; ++list)
        setDefaultParameter(m_Urls[list], regServerDataDistributorValue(distributor, UrlList(list)), changed);
    return changed;
}

CTransferUrl settingsAppliedUrl(CTransferUrl url)
{
    if (url.isEmpty())
        return url;
    CSettings *settings = CKernel::sSettings();
    // Without a settings object the rule stays null, matches neither text below and leaves the URL
    // unchanged.
    const QString rule = settings ? settings->getSettingAsString(CSetting::ENABLE_HTTPS_REGSERVER) : QString();
    if (rule == QLatin1String("false")) {
        if (url.getScheme() != QLatin1String("http"))
            url.setScheme(QStringLiteral("http"));
    } else if (rule == QLatin1String("true")) {
        if (url.getScheme() != QLatin1String("https"))
            url.setScheme(QStringLiteral("https"));
    }
    return url;
}
