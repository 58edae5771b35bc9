// CRegistration: server choice and reachability, pre-login, login,
// registration, activation, account, password, super PIN and capabilities.

#include "RegServerCom/Registration.h"

#include <atomic>
#include <limits>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "RegServerCom/RegistrationData.h"
#include "system/Translations.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

namespace {

// The exchanges of login, activation and password changes wait at most this
// long; the others take the network default (0).
const int kAccountShortTimeoutMs = 5000;
std::atomic<int> g_AccountTimeoutForTesting {0};

// Zero and negative values mean no override: a stored 200 gives 200 ms, while 0 or -1 gives the
// normal 5000 ms. The atomic is read once, so the comparison and the result use the same number.
int accountShortTimeoutMs()
{
    const int forTesting = g_AccountTimeoutForTesting.load();
    return forTesting > 0 ? forTesting : kAccountShortTimeoutMs;
}

QString accountLanguage()
{
    CTranslations *translations = CTranslations::instance();
    return translations ? translations->currentAppLanguageCode() : QString();
}

QString accountDistributorCode()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getDistributorCode() : QString();
}

QByteArray accountClientVersion()
{
    return CRegistration::versionTag(QStringLiteral("clientversion"));
}

// A data element only when the value is not empty.
void accountDataTagIfSet(QByteArray &out, const QString &tag, const QString &value)
{
    // An empty value leaves the element out altogether, so the server sees a missing field and not
    // an empty one. Callers use dataTag directly for fields that are to be written whatever their
    // content.
    if (!value.isEmpty())
        CRegistration::dataTag(out, tag, value);
}

// Reads a decimal number and ignores blanks around it, so 42 between spaces gives 42. Empty text,
// text such as 12x and a number above 18446744073709551615 all give 0, so the result cannot tell a
// bad value from a real 0.
quint64 accountParseUInt64(const QString &text)
{
    bool ok = false;
    const quint64 value = text.trimmed().toULongLong(&ok, 10);
    return ok ? value : 0;
}

} // namespace

QString CRegistration::getBalanceServer(CRegResult::Code &code)
{
    return sendAuthorizedRequestGetString("getBalanceServer", accountClientVersion(), code, 0);
}

QString CRegistration::getRegServerList(CRegResult::Code &code)
{
    return sendAuthorizedRequestGetString("getRegServerList", accountClientVersion(), code, 0);
}

// An early return with an empty array has two meanings that only code separates: with Success the
// reply held no depot, otherwise the exchange failed. In both cases flags is left as the caller
// passed it.
QByteArray CRegistration::getDepot(CRegResult::Code &code, QFlags<CServer::FlagsEnum> &flags)
{
    QByteArray body = accountClientVersion();
    booleanTag(body, QStringLiteral("sendalldepots"), true);
    CXMLReader reader;
    code = m_Access->sendAuthorizedRequest("getrepository", body, nullptr, &reader, 0, nullptr);
    if (code != CRegResult::Success)
        return QByteArray();
    const QString depot = reader.getStringValue(QStringLiteral("depot"));
    if (depot.isEmpty())
        return QByteArray();
    // Flags are added to what the caller passed in and none are cleared. IsRegServerDepot goes
    // with every depot found here; the other four depend on the reply, so one with isdefault and
    // isgroup set to true adds three flags in all.
    flags |= CServer::IsRegServerDepot;
    const struct {
        const char *element;
        CServer::FlagsEnum flag;
    } depotFlags[] = {
        {"iscloud", CServer::IsMyCloudServer},
        {"isdefault", CServer::IsDefaultDepot},
        {"isgroup", CServer::IsGroupDepot},
        {"isaccount", CServer::IsAccountDepot},
    };
    for (const auto &entry : depotFlags) {
        if (reader.getStringValue(QString::fromLatin1(entry.element)).trimmed() == QLatin1String("true"))
            flags |= entry.flag;
    }
    return QByteArray::fromBase64(depot.toLatin1());
}

CRegResult::Code CRegistration::pingRegServer()
{
    // The request carries neither a command nor a body and goes out as a plain one. Once the
    // transport has succeeded, intResult derives the code from the reply; value is there just to
    // receive the number and is not used afterwards.
    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendPlainRequest(QString(), nullptr, QByteArray(), nullptr, &reader, accountShortTimeoutMs());
    // The network state counts -2000 as unreachable and anything else as
    // reachable: every transport failure means unreachable.
    if (code != CRegResult::Success)
        return CRegResult::ConnectionFailed;
    quint64 value = 0;
    return intResult("ping", reader, &value);
}

// distributor goes both ways: it is sent as userdist and then overwritten from the reply, even
// with an empty text. clientsettings and regserverlist keep the caller's value when the reply has
// none, and servername changes only for OtherRegServer. On a transport error or a missing
// intresult no argument is touched.
CRegResult::Code CRegistration::getPreLoginSettings(QString &distributor, QString &clientsettings,
    QString &servername, QByteArray &regserverlist, QString &url)
{
    QByteArray body = accountClientVersion();
    openTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("userdist"), distributor);
    dataTag(body, QStringLiteral("clientdist"), accountDistributorCode());
    dataTag(body, QStringLiteral("language"), accountLanguage());
    closeTag(body, QStringLiteral("enduser"));

    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("prelogin", body, nullptr, &reader, accountShortTimeoutMs(), nullptr);
    if (code != CRegResult::Success)
        return code;
    const QString result = reader.getStringValue(QStringLiteral("intresult"));
    // A reply without intresult gives no verdict. It is reported as a failed connection and not
    // read as 0, which would take the branch for new client settings.
    if (result.isEmpty()) {
        KM_CRITICAL << "ERROR authenticate XML" << "Command: prelogin" << "Missing: intresult";
        return CRegResult::ConnectionFailed;
    }
    bool ok = false;
    qint64 value = result.trimmed().toLongLong(&ok, 10);
    if (!ok)
        value = 0;
    // These two results each read an element of their own: 0 may bring client settings,
    // OtherRegServer brings the name of a server. The distributor, the server list and the URL
    // below are read for any result.
    if (value == 0) {
        const QString settings = reader.getStringValue(QStringLiteral("clientsettings"));
        if (!settings.isEmpty())
            clientsettings = settings;
    } else if (value == CRegResult::OtherRegServer) {
        servername = reader.getStringValue(QStringLiteral("servername"));
    }
    distributor = reader.getStringValue(QStringLiteral("distributor"));
    const QString list = reader.getStringValue(QStringLiteral("regserverlist"));
    if (!list.isEmpty())
        regserverlist = list.toUtf8();
    url = reader.getStringValue(QStringLiteral("url"));
    // The number is clamped before it is narrowed: 3000000000 becomes 2147483647, whereas a bare
    // cast to int would wrap to -1294967296 and look like a negative error code.
    return CRegResult::Code(int(qBound<qint64>(std::numeric_limits<int>::min(), value, std::numeric_limits<int>::max())));
}

// Builds and sends the request; the reply is left in reader for the caller to interpret, and no
// element of it is read here. The credentials are optional elements, so a caller passes whichever
// of md5password, password and tmppassword it has and leaves the others empty.
CRegResult::Code CRegistration::tryConnect(const QString &username, const QString &md5password,
    const QString &password, const QString &tmppassword, const QString &devicename, const QString &distributor,
    const QString &clientdist, const QString &hardwareid, const QString &platform, bool removedevice,
    const QString &superpinpackage, CXMLReader &reader)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    accountDataTagIfSet(body, QStringLiteral("username"), username);
    accountDataTagIfSet(body, QStringLiteral("md5password"), md5password);
    accountDataTagIfSet(body, QStringLiteral("password"), password);
    accountDataTagIfSet(body, QStringLiteral("tmppassword"), tmppassword);
    accountDataTagIfSet(body, QStringLiteral("devicename"), devicename);
    accountDataTagIfSet(body, QStringLiteral("distributor"), distributor);
    accountDataTagIfSet(body, QStringLiteral("clientdist"), clientdist);
    booleanTag(body, QStringLiteral("removedevice"), removedevice);
    body += accountClientVersion();
    accountDataTagIfSet(body, QStringLiteral("hardwareid"), hardwareid);
    accountDataTagIfSet(body, QStringLiteral("platform"), platform);
    dataTag(body, QStringLiteral("language"), accountLanguage());
    closeTag(body, QStringLiteral("enduser"));
    accountDataTagIfSet(body, QStringLiteral("superpinpackage"), superpinpackage);
    return m_Access->sendRequestWithTempKey("connect", body, nullptr, &reader, accountShortTimeoutMs());
}

CRegResult::Code CRegistration::tryRegistration(const QString &devicename, const QString &distributor,
    const QString &username, const QString &md5password, const QString &password, const QString &email,
    bool emailsearchable, const QString &language, const QString &session, const QString &clientdist,
    const QString &hardwareid, const QString &platform, const QString &canvass, int capability,
    CXMLReader &reader)
{
    // The arguments must stay in the order of doRegister's parameters. Nearly all of them are
    // QStrings, so a swapped pair would compile without complaint and send a value under the wrong
    // tag.
    return doRegister(devicename, distributor, username, md5password, password, email, emailsearchable, language,
        session, clientdist, hardwareid, platform, canvass, capability, reader);
}

CRegResult::Code CRegistration::doRegister(const QString &devicename, const QString &distributor,
    const QString &username, const QString &md5password, const QString &password, const QString &email,
    bool emailsearchable, const QString &language, const QString &session, const QString &clientdist,
    const QString &hardwareid, const QString &platform, const QString &canvass, int capability,
    CXMLReader &reader)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    // The address comes from the user: escaped like every other text, so
    // that markup in it cannot add elements to the request.
    accountDataTagIfSet(body, QStringLiteral("email"), email);
    booleanTag(body, QStringLiteral("emailsearchable"), emailsearchable);
    accountDataTagIfSet(body, QStringLiteral("md5password"), md5password);
    accountDataTagIfSet(body, QStringLiteral("password"), password);
    accountDataTagIfSet(body, QStringLiteral("username"), username);
    accountDataTagIfSet(body, QStringLiteral("devicename"), devicename);
    accountDataTagIfSet(body, QStringLiteral("distributor"), distributor);
    body += accountClientVersion();
    accountDataTagIfSet(body, QStringLiteral("language"), language);
    accountDataTagIfSet(body, QStringLiteral("session"), session);
    accountDataTagIfSet(body, QStringLiteral("clientdist"), clientdist);
    accountDataTagIfSet(body, QStringLiteral("hardwareid"), hardwareid);
    accountDataTagIfSet(body, QStringLiteral("platform"), platform);
    accountDataTagIfSet(body, QStringLiteral("canvass"), canvass);
    if (capability > 0)
        intTag(body, QStringLiteral("capability"), capability);
    closeTag(body, QStringLiteral("enduser"));
    return m_Access->sendRequestWithTempKey("register", body, nullptr, &reader, accountShortTimeoutMs());
}

// The return value carries both transport codes and the server's own status. Outputs are written
// only after status has parsed as a number, but then for any status, so a result other than
// Success can still have filled username or url.
CRegResult::Code CRegistration::authenticate(const QString &authtoken, const QString &distributor, int capability,
    QString &username, QString &md5password, QString &shadowkey, QString &url)
{
    QByteArray body = accountClientVersion();
    openTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("authtoken"), authtoken);
    dataTag(body, QStringLiteral("distributor"), distributor);
    dataTag(body, QStringLiteral("clientdist"), accountDistributorCode());
    dataTag(body, QStringLiteral("language"), accountLanguage());
    if (capability > 0)
        intTag(body, QStringLiteral("capability"), capability);
    closeTag(body, QStringLiteral("enduser"));

    CXMLReader reader;
    const CRegResult::Code code
        = m_Access->sendAuthorizedRequest("authenticate", body, nullptr, &reader, accountShortTimeoutMs(), nullptr);
    if (code != CRegResult::Success)
        return code;
    const QString status = reader.getStringValue(QStringLiteral("status"));
    // A missing status and an unreadable one are kept apart: no element gives ConnectionFailed,
    // text such as abc gives InvalidReply. Neither case touches the output arguments.
    if (status.isEmpty()) {
        KM_CRITICAL << "ERROR authenticate XML" << "Command: authenticate" << "Missing: status";
        return CRegResult::ConnectionFailed;
    }
    bool ok = false;
    const int value = status.trimmed().toInt(&ok, 10);
    if (!ok) {
        KM_CRITICAL << "Error in Reg Server response" << "Command: authenticate" << "Bad element: status";
        return CRegResult::InvalidReply;
    }
    username = reader.getStringValue(QStringLiteral("username"));
    md5password = reader.getStringValue(QStringLiteral("md5password"));
    url = reader.getStringValue(QStringLiteral("url"));
    shadowkey = reader.getStringValue(QStringLiteral("shadowkey"));
    return CRegResult::Code(value);
}

CRegResult::Code CRegistration::relogin(CXMLReader *reader)
{
    QByteArray body = accountClientVersion();
    return sendAuthorizedRequest("relogin", body, nullptr, reader, accountShortTimeoutMs(), nullptr);
}

QString CRegistration::getinfo(CRegResult::Code &code, CRegistrationData *data)
{
    // A null data stands for the kernel's registration, which may itself be absent; the device ID
    // is then sent as 0. The transport still gets data as it was passed, null included.
    CRegistrationData *registration = data ? data : CKernel::sRegServer();
    CSettings *settings = CKernel::sSettings();
    QByteArray body = accountClientVersion();
    uintTag(body, QStringLiteral("deviceid"), registration ? registration->getRegServerDeviceID() : 0);
    dataTag(body, QStringLiteral("clienttype"), settings ? settings->getClientType() : QString());
    dataTag(body, QStringLiteral("hardwareid"), CSettings::getHardwareID());
    QString text;
    code = m_Access->sendAuthorizedRequest("getinfo", body, &text, nullptr, 0, data);
    if (code != CRegResult::Success)
        return QString();
    // The reply is taken as raw text, without a reader. Turning an empty one into ConnectionFailed
    // means that a caller who sees Success always has text to work on.
    if (text.isEmpty())
        code = CRegResult::ConnectionFailed;
    return text;
}

CRegResult::Code CRegistration::removeDevice(CRegistrationData *data)
{
    QByteArray body = accountClientVersion();
    return sendAuthorizedRequestIntResult("remove", body, 0, data);
}

// The answer sits in value: 1 gives NotActivated, any other number that arrives with a successful
// exchange gives Success. The keys and packages are read before that choice, so the outputs are
// filled for NotActivated as well, but they stay as they were when the exchange fails.
CRegResult::Code CRegistration::isActivatedbyLink(QString &shadowkey, quint64 &capability,
    QString &superpinpackage, QString &recoverydata, CRegistrationData *data)
{
    CRegistrationData *registration = data ? data : CKernel::sRegServer();
    const quint64 deviceId = registration ? registration->getRegServerDeviceID() : 0;
    QByteArray body = accountClientVersion();
    // At a status of 1 or less the transport sends the temporary key
    // instead of the device's own.
    if (CSuperPIN::instance()->getEncryptionStatus() > 1) {
        // Adds the public key for deviceId to the body. If that fails, the method returns before
        // anything is sent.
        const CRegResult::Code key = CRegServerAccess::getPublicAsTagByDeviceID(deviceId, body, true);
        if (key != CRegResult::Success)
            return key;
    }
    CXMLReader reader;
    quint64 value = 0;
    const CRegResult::Code code
        = sendAuthorizedRequest("isActivated", body, &value, &reader, accountShortTimeoutMs(), data);
    if (code != CRegResult::Success)
        return code;
    shadowkey = reader.getValueDefNull(QStringLiteral("shadowkey"));
    capability = accountParseUInt64(reader.getStringValue(QStringLiteral("capability")));
    superpinpackage = reader.getValueDefNull(QStringLiteral("superpinpackage"));
    recoverydata = reader.getValueDefNull(QStringLiteral("recoverydata"));
    return value == 1 ? CRegResult::NotActivated : CRegResult::Success;
}

CRegResult::Code CRegistration::getActivationMail()
{
    QByteArray body = accountClientVersion();
    return sendAuthorizedRequestIntResult("getactivation", body, accountShortTimeoutMs(), nullptr);
}

CRegResult::Code CRegistration::changeEmail(const QString &email)
{
    QByteArray body = accountClientVersion();
    dataTag(body, QStringLiteral("email"), email);
    return sendAuthorizedRequestIntResult("changeEmail", body, accountShortTimeoutMs(), nullptr);
}

// superpinpackage goes both ways: the caller's package is sent along with the new password and
// then replaced by the one from the reply. All three outputs keep their old values if the exchange
// fails, so the caller can try again with the same arguments.
CRegResult::Code CRegistration::changePassword(const QString &newmd5password, const QString &newpassword,
    QString &shadowkey, quint64 &capability, QString &superpinpackage, CRegistrationData *data)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("newmd5password"), newmd5password);
    dataTag(body, QStringLiteral("newpassword"), newpassword);
    body += accountClientVersion();
    closeTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("superpinpackage"), superpinpackage);
    CXMLReader reader;
    quint64 value = 0;
    const CRegResult::Code code
        = sendAuthorizedRequest("setpassword", body, &value, &reader, accountShortTimeoutMs(), data);
    if (code != CRegResult::Success)
        return code;
    shadowkey = reader.getValueDefNull(QStringLiteral("shadowkey"));
    // A missing or unreadable capability becomes 0 and does not fail the call, in contrast to
    // queryCapability, which insists on the element.
    capability = accountParseUInt64(reader.getStringValue(QStringLiteral("capability")));
    superpinpackage = reader.getValueDefNull(QStringLiteral("superpinpackage"));
    return CRegResult::Success;
}

// The account is named in the body by username and tmppassword. Unlike changePassword, there is no
// registration parameter, and shadowkey is the one value handed back.
CRegResult::Code CRegistration::changePasswordByTmpPassword(const QString &username,
    const QString &newmd5password, const QString &newpassword, const QString &tmppassword, QString &shadowkey)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    dataTag(body, QStringLiteral("username"), username);
    dataTag(body, QStringLiteral("newmd5password"), newmd5password);
    dataTag(body, QStringLiteral("newpassword"), newpassword);
    dataTag(body, QStringLiteral("tmppassword"), tmppassword);
    body += accountClientVersion();
    closeTag(body, QStringLiteral("enduser"));
    booleanTag(body, QStringLiteral("testsuperpin"), true);
    CXMLReader reader;
    quint64 value = 0;
    const CRegResult::Code code
        = sendAuthorizedRequest("setpasswordbytmp", body, &value, &reader, accountShortTimeoutMs(), nullptr);
    if (code != CRegResult::Success)
        return code;
    shadowkey = reader.getValueDefNull(QStringLiteral("shadowkey"));
    return CRegResult::Success;
}

// Nothing is read from the reply here: url and servername are passed on to sendRequest as its
// outputs. An empty user name or distributor is left out of the body, while clientdist and
// language are written regardless.
CRegResult::Code CRegistration::sendPassword(
    const QString &username, const QString &distributor, QString &url, QString &servername)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    body += accountClientVersion();
    accountDataTagIfSet(body, QStringLiteral("username"), username);
    accountDataTagIfSet(body, QStringLiteral("distributor"), distributor);
    dataTag(body, QStringLiteral("clientdist"), accountDistributorCode());
    dataTag(body, QStringLiteral("language"), accountLanguage());
    closeTag(body, QStringLiteral("enduser"));
    booleanTag(body, QStringLiteral("testsuperpin"), true);
    return sendRequest("sendPasswd", body, url, servername, accountShortTimeoutMs());
}

// The body is a shorter form of the one in sendPassword, without clientdist, language and the
// testsuperpin element; here the test is the command itself.
CRegResult::Code CRegistration::testSuperPin(
    const QString &username, const QString &distributor, QString &url, QString &servername)
{
    QByteArray body;
    openTag(body, QStringLiteral("enduser"));
    body += accountClientVersion();
    accountDataTagIfSet(body, QStringLiteral("username"), username);
    accountDataTagIfSet(body, QStringLiteral("distributor"), distributor);
    closeTag(body, QStringLiteral("enduser"));
    return sendRequest("testsuperpin", body, url, servername, accountShortTimeoutMs());
}

// package is both input and output: the local one is sent, and after Success it holds what the
// reply had, even if that is empty. A caller that still needs its own package must keep a copy.
CRegResult::Code CRegistration::superpinexchange(const QString &hash, QString &package, quint64 &capability,
    QString &recoverydata, CRegistrationData *data)
{
    QByteArray body = accountClientVersion();
    dataTag(body, QStringLiteral("hash"), hash);
    dataTag(body, QStringLiteral("package"), package);
    CXMLReader reader;
    const CRegResult::Code code
        = sendAuthorizedRequest("superpinexchange", body, nullptr, &reader, accountShortTimeoutMs(), data);
    if (code != CRegResult::Success)
        return code;
    capability = accountParseUInt64(reader.getStringValue(QStringLiteral("capability")));
    package = reader.getStringValue(QStringLiteral("package"));
    recoverydata = reader.getValueDefNull(QStringLiteral("recoverydata"));
    return CRegResult::Success;
}

// value and servercap are optional and may be null. The capability element must be there,
// otherwise ConnectionFailed is returned and neither is written; a missing servercap is tolerated
// and reads as 0.
CRegResult::Code CRegistration::queryCapability(
    const QString &action, uint capability, quint64 *value, quint64 *servercap)
{
    QByteArray body = accountClientVersion();
    dataTag(body, QStringLiteral("action"), action);
    uintTag(body, QStringLiteral("capability"), capability);
    CXMLReader reader;
    const CRegResult::Code code
        = sendAuthorizedRequest("querycapability", body, nullptr, &reader, accountShortTimeoutMs(), nullptr);
    if (code != CRegResult::Success)
        return code;
    const QString text = reader.getStringValue(QStringLiteral("capability"));
    // Tested as text, because accountParseUInt64 would turn a missing element into 0, which a
    // caller could not tell from a real capability of 0.
    if (text.isEmpty()) {
        KM_CRITICAL << "ERROR in XML. Expected <capability>-value is missing:" << "querycapability";
        return CRegResult::ConnectionFailed;
    }
    if (value)
        *value = accountParseUInt64(text);
    if (servercap)
        *servercap = accountParseUInt64(reader.getStringValue(QStringLiteral("servercap")));
    return CRegResult::Success;
}

// Takes effect for the whole process, from the next request that uses the short timeout. Passing 0
// restores the 5000 ms; a test has to do so when it ends, or the tests after it inherit its value.
void CRegistration::setAccountTimeoutForTesting(int ms)
{
    g_AccountTimeoutForTesting.store(ms);
}
