/*
 * Binds a registration object to one server, writes the tagged request bodies, and turns replies
 * into result codes for the command methods. The setName overloads each find a name and URL and
 * end in the first one, which stores the name and sets up the transport with the server's key ID.
 * A command then fills a byte array with the tag writers and passes it to a reply helper, which
 * sends it through m_Access. The helpers return a transport failure at once, before looking at the
 * reply. Binding has to come before a request, because the transport gets its name, key ID and URL
 * there.
 */
#include "RegServerCom/Registration.h"

#include <limits>

#include "IniFile/VersionNumber.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/RegServerData.h"
#include "RegServerCom/RegistrationData.h"
#include "cryptography/HVPG.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"

namespace {

const quint32 kRegistrationPhraseNotSpecified = 145; // "Registration Server not specified."
const quint32 kRegistrationPhraseUnknownServer = 146; // "Unknown Registration Server: %1."

QString registrationCommandText(const char *command)
{
    return command ? QString::fromLatin1(command) : QStringLiteral("(none)");
}

// A signed decimal number; text that is no number counts as 0.
qint64 registrationParseInt64(const QString &text)
{
    // The conversion also fails for numbers outside the 64-bit range, so "9223372036854775808"
    // counts as 0 just as "abc" does.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

// A negative server code as a result code; numbers below the int range
// cannot be a server's code and count as a plain failure.
CRegResult::Code registrationNegativeCode(qint64 value)
{
    // The range check has to precede the cast to int, which could otherwise turn a very low number
    // into an unrelated code or even a success.
    if (value < qint64(std::numeric_limits<int>::min()))
        return CRegResult::Failed;
    return CRegResult::Code(int(value));
}

} // namespace

CRegistration::CRegistration(const QString &regServerName)
    : m_Access(new CRegServerAccess)
{
    // An empty name skips setName, which would log a critical message and set up the transport
    // without a server.
    if (!regServerName.isEmpty())
        setName(regServerName, nullptr);
}

CRegistration::CRegistration(CRegistrationData *data)
    : m_Access(new CRegServerAccess)
{
    // Without a phrase holder a bad URL is logged and the binding still goes on, so there is no
    // result to check here.
    setName(data, nullptr);
}

CRegistration::CRegistration(CRegServerData *data)
    : m_Access(new CRegServerAccess)
{
    setName(data, nullptr);
}

// Defined here because the header only forward-declares CRegServerAccess, and unique_ptr needs the
// complete type to delete it.
CRegistration::~CRegistration() = default;

bool CRegistration::setName(const CTransferUrl &url, const QString &name, CPhrase *phrase)
{
    if (!url.isValid()) {
        if (phrase) {
            *phrase = name.isEmpty() ? CPhrase(kRegistrationPhraseNotSpecified)
                                     : CPhrase(kRegistrationPhraseUnknownServer, name);
            // Leaves before m_Name and the transport are touched, so name, key ID and URL still
            // belong together.
            return false;
        }
        if (!name.isEmpty())
            KM_CRITICAL << "Invalid URL, or Reg Server name found" << name;
        else
            KM_CRITICAL << "Invalid URL, no Reg Server specified";
    }
    // The name must be stored before the setup call, since getRegServerHvpgID() builds the key ID
    // from m_Name.
    m_Name = name;
    m_Access->setup(name, getRegServerHvpgID(), settingsAppliedUrl(url),
        QString::fromLatin1(HVPG::defaultKeyPassPhrase()));
    return true;
}

bool CRegistration::setName(const QString &name, CPhrase *phrase)
{
    CTransferUrl url;
    if (!name.isEmpty()) {
        // Without a server object the URL stays as constructed, and the shared overload decides
        // what that means.
        if (CRegServer *regServer = CKernel::sRegServer())
            url = regServer->getRegServerUrlByName(name);
    }
    return setName(url, name, phrase);
}

bool CRegistration::setName(CRegistrationData *data, CPhrase *phrase)
{
    QString name;
    CTransferUrl url;
    if (data) {
        name = data->getRegServerName();
        if (!name.isEmpty())
            url = data->getRegServerUrlByName(name);
    }
    return setName(url, name, phrase);
}

bool CRegistration::setName(CRegServerData *data, CPhrase *phrase)
{
    QString name;
    CTransferUrl url;
    if (data) {
        name = data->getRegServerName();
        if (!name.isEmpty())
            url = data->getRegServerUrl();
    }
    return setName(url, name, phrase);
}

void CRegistration::setURL(const CTransferUrl &url)
{
    // m_Name and the key ID stay as they are, so the object still counts as bound to the same
    // server.
    m_Access->setURL(url);
}

void CRegistration::setCredentialCheck(bool on)
{
    m_Access->setCredentialCheck(on);
}

bool CRegistration::plainRefusal() const
{
    return m_Access->wasPlainRefusal();
}

CTransferUrl CRegistration::getURL() const
{
    return m_Access->getURL();
}

QString CRegistration::getRegServerHvpgID() const
{
    if (m_Name.isEmpty())
        return QString();
    return QStringLiteral("regserver::%1").arg(m_Name);
}

QString CRegistration::getDeviceHvpgID(quint64 deviceId) const
{
    // The number goes in first: "%1::%2" becomes "17::%2", then "17::Alpha". A percent sign in the
    // name is thus not taken for a placeholder.
    return QStringLiteral("%1::%2").arg(deviceId).arg(m_Name);
}

int CRegistration::getIntValueFromXML(CXMLReader *reader, const char *element, int defaultValue)
{
    if (!reader)
        return defaultValue;
    const QString text = reader->getStringValue(QString::fromLatin1(element));
    if (text.isEmpty())
        return defaultValue;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // An element that is present but unusable gives 0, not the default: with default 5, "42" gives
    // 42, "abc" and "3000000000" give 0, and empty text gives 5.
    return ok ? value : 0;
}

// Tag names are written without escaping, so callers must pass valid element names.
void CRegistration::openTag(QByteArray &out, const QString &tag)
{
    out += '<';
    out += tag.toUtf8();
    out += '>';
}

void CRegistration::closeTag(QByteArray &out, const QString &tag)
{
    out += "</";
    out += tag.toUtf8();
    out += '>';
}

void CRegistration::dataTag(QByteArray &out, const QString &tag, const QString &value)
{
    openTag(out, tag);
    // Text holding "]]>" also contains '>', so it cannot slip through the plain branch.
    const bool special = value.contains(QLatin1Char('"')) || value.contains(QLatin1Char('&'))
        || value.contains(QLatin1Char('\'')) || value.contains(QLatin1Char('<'))
        || value.contains(QLatin1Char('>'));
    if (!special) {
        out += value.toUtf8();
    } else if (!value.contains(QLatin1String("]]>"))) {
        out += "<![CDATA[";
        out += value.toUtf8();
        out += "]]>";
    } else {
        QString escaped = value;
        // The ampersand must be replaced first; later it would also hit the entities just written
        // and turn "&lt;" into "&amp;lt;".
        escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
        escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
        escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
        escaped.replace(QLatin1Char('"'), QLatin1String("&quot;"));
        escaped.replace(QLatin1Char('\''), QLatin1String("&#39;"));
        out += escaped.toUtf8();
    }
    closeTag(out, tag);
}

void CRegistration::dataTagBase64(QByteArray &out, const QString &tag, const QByteArray &data)
{
    openTag(out, tag);
    // The Base64 alphabet has none of the characters that dataTag protects, so the text can go in
    // directly.
    out += data.toBase64();
    closeTag(out, tag);
}

void CRegistration::booleanTag(QByteArray &out, const QString &tag, bool value)
{
    openTag(out, tag);
    out += value ? "true" : "false";
    closeTag(out, tag);
}

void CRegistration::intTag(QByteArray &out, const QString &tag, qint64 value)
{
    openTag(out, tag);
    out += QByteArray::number(value);
    closeTag(out, tag);
}

// Separate from intTag because values above the signed 64-bit maximum would come out negative
// there.
void CRegistration::uintTag(QByteArray &out, const QString &tag, quint64 value)
{
    openTag(out, tag);
    out += QByteArray::number(value);
    closeTag(out, tag);
}

QByteArray CRegistration::versionTag(const QString &tag)
{
    QByteArray out;
    openTag(out, tag);
    out += CVersionNumber().toExtendedKernelString().toUtf8();
    closeTag(out, tag);
    return out;
}

CRegResult::Code CRegistration::intResult(const char *command, CXMLReader &reader, quint64 *value)
{
    const QString text = reader.getStringValue(QStringLiteral("intresult"));
    if (text.isEmpty()) {
        // A caller that passes no value pointer does not need the element, so its absence counts
        // as success.
        if (!value)
            return CRegResult::Success;
        // The reply itself may carry credentials: the command names it.
        KM_CRITICAL << "ERROR in XML. Expected <intresult>-value is missing:" << registrationCommandText(command);
        return CRegResult::ConnectionFailed;
    }
    const qint64 number = registrationParseInt64(text);
    // A negative number leaves *value untouched: "-13" returns code -13, while "42" returns
    // success and stores 42.
    if (number < 0)
        return registrationNegativeCode(number);
    if (value)
        *value = quint64(number);
    return CRegResult::Success;
}

CRegResult::Code CRegistration::sendAuthorizedRequest(const char *command, QByteArray &body, quint64 *value,
    CXMLReader *reader, int timeout, CRegistrationData *data)
{
    CXMLReader localReader;
    // intResult needs a parsed reply even when the caller wants none of its elements, hence the
    // local stand-by reader.
    CXMLReader *xml = reader ? reader : &localReader;
    const CRegResult::Code code = m_Access->sendAuthorizedRequest(command, body, nullptr, xml, timeout, data);
    if (code != CRegResult::Success)
        return code;
    return intResult(command, *xml, value);
}

CRegResult::Code CRegistration::sendAuthorizedRequestIntResult(
    const char *command, QByteArray &body, int timeout, CRegistrationData *data)
{
    // The number is dropped, but passing its address makes a reply without the element a failure.
    quint64 value = 0;
    return sendAuthorizedRequest(command, body, &value, nullptr, timeout, data);
}

QString CRegistration::sendAuthorizedRequestGetString(
    const char *command, const QByteArray &body, CRegResult::Code &code, int timeout)
{
    QString text;
    // Asks for the raw text instead of a parsed reply, so a negative intresult inside it is not
    // turned into a code; the caller has to look for it.
    code = m_Access->sendAuthorizedRequest(command, body, &text, nullptr, timeout, nullptr);
    if (code != CRegResult::Success)
        return QString();
    if (text.isEmpty()) {
        code = CRegResult::ConnectionFailed;
        return QString();
    }
    const QLatin1String end("</kavrimond>");
    const int at = text.indexOf(end);
    // Cuts off whatever follows the end tag: found at position 100, the 12-character tag leaves
    // 112 characters. Text without the tag is returned whole.
    if (at >= 0)
        text.truncate(at + end.size());
    return text;
}

CRegResult::Code CRegistration::sendRequest(
    const char *command, QByteArray &body, QString &url, QString &servername, int timeout)
{
    CXMLReader reader;
    const CRegResult::Code code = m_Access->sendRequest(command, body, nullptr, &reader, timeout);
    if (code != CRegResult::Success)
        return code;
    const QString text = reader.getStringValue(QStringLiteral("intresult"));
    if (text.isEmpty()) {
        KM_CRITICAL << "ERROR in XML. Expected <intresult>-value is missing:" << registrationCommandText(command);
        return CRegResult::ConnectionFailed;
    }
    const qint64 number = registrationParseInt64(text);
    // The number itself is not reported, and url and servername keep the caller's values on
    // success.
    if (number >= 0)
        return CRegResult::Success;
    // Read only for a refusal, where the server may name another server to turn to, as with code
    // -13.
    url = reader.getStringValue(QStringLiteral("url"));
    servername = reader.getStringValue(QStringLiteral("servername"));
    return registrationNegativeCode(number);
}

QString CRegistration::publicUserDataPassPhrase()
{
    // Falls back to the default in the settings table, so the phrase can be had before a settings
    // object exists.
    if (CSettings::exists())
        return CSettings::instance()->getSettingAsString(CSetting::PUBLIC_USER_DATA_PASS_PHRASE);
    return CSetting::g_SettingData[CSetting::PUBLIC_USER_DATA_PASS_PHRASE].defaultValue;
}

QString CRegistration::userBlobPassPhrase()
{
    if (CSettings::exists())
        return CSettings::instance()->getSettingAsString(CSetting::USER_BLOB_PASS_PHRASE);
    return CSetting::g_SettingData[CSetting::USER_BLOB_PASS_PHRASE].defaultValue;
}
