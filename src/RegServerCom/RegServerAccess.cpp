#include "RegServerCom/RegServerAccess.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QThread>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "core/NetworkState.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "db/DBTransactionGuard.h"
#include "kernel/DistributorData.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/HttpProtocol.h"

const char CRegServerAccess::s_TemporaryKeyID[] = "$temporary-key$";

namespace {

// Exit codes of the nested event loop.
const int kRegAccessLoopSuccess = 42;
const int kRegAccessLoopFailure = 43;
// The server key fetch waits at most this long.
const int kRegAccessKeyFetchTimeoutMs = 5000;
// Attempts of an encrypted request while the server answers -1007.
const int kRegAccessAttempts = 3;
// What a reply with a bad root shows of itself in the log.
const int kRegAccessReplyLogBytes = 500;

// The process-wide database lock for a scope; re-entrant on one thread.
class CRegAccessDatabaseLock
{
public:
    CRegAccessDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CRegAccessDatabaseLock() { release(); }
    void release()
    {
        if (m_Held) {
            m_Held = false;
            CDBConnection::unlockDatabase();
        }
    }
    Q_DISABLE_COPY(CRegAccessDatabaseLock)

private:
    bool m_Held = true;
};

// Main-thread exchanges waiting in their loops (read and written on the
// main thread only).
int g_RegAccessMainThreadWaits = 0;

bool regAccessOnMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

std::function<bool()> regAccessGoOn()
{
    return [] { return CTask::isApplicationRunning(); };
}

// Codes a server may hand on unchanged: the client's own and the Host
// Server's.
struct CRegAccessRange {
    int from; // the larger (closer to zero) end
    int to;
};
const CRegAccessRange kRegAccessPassThrough[] = {
    {0, 0}, {-1, -29}, {-100, -104}, {-1000, -1011}, {-1013, -1022}, {-2000, -2005},
    {-14006, -14006}, {-14014, -14014}, {-14020, -14020}, {-22000, -22000}, {-24814, -24814},
    {-24950, -24958}, {-25010, -25020}, {-25101, -25106}, {-25201, -25202},
};

// The server's own codes and the result code each stands for.
struct CRegAccessMapping {
    int from;
    int to;
    CRegResult::Code code;
};
const CRegAccessMapping kRegAccessServerCodes[] = {
    {-30137, -30137, CRegResult::TooManyAttempts}, {-24923, -24923, CRegResult::TooManyAttempts},
    {-30126, -30126, CRegResult::LoginExpired}, {-24922, -24922, CRegResult::LoginExpired},
    {-30119, -30119, CRegResult::AccountDeactivated}, {-24912, -24912, CRegResult::AccountDeactivated},
    {-30115, -30117, CRegResult::CorruptedMessage}, {-30108, -30110, CRegResult::CorruptedMessage},
    {-30003, -30003, CRegResult::CorruptedMessage}, {-24911, -24911, CRegResult::CorruptedMessage},
    {-24908, -24908, CRegResult::CorruptedMessage}, {-24905, -24905, CRegResult::CorruptedMessage},
    {-24904, -24904, CRegResult::CorruptedMessage},
    {-30114, -30114, CRegResult::UnknownDistributor}, {-30004, -30004, CRegResult::UnknownDistributor},
    {-24917, -24917, CRegResult::UnknownDistributor},
    {-30106, -30106, CRegResult::WrongActivationCode},
    {-30105, -30105, CRegResult::HostAuthorization},
    {-30104, -30104, CRegResult::UserNameInUse},
    {-30102, -30103, CRegResult::NotActivated}, {-24901, -24901, CRegResult::NotActivated},
    {-30101, -30101, CRegResult::WrongCredential}, {-24902, -24902, CRegResult::WrongCredential},
    {-30100, -30100, CRegResult::UnknownUser},
    {-30001, -30002, CRegResult::SuperPinNotSupported}, {-10004, -10004, CRegResult::SuperPinNotSupported},
    {-30000, -30000, CRegResult::AccessDenied}, {-24921, -24921, CRegResult::AccessDenied},
    {-24916, -24916, CRegResult::AccessDenied}, {-24910, -24910, CRegResult::AccessDenied},
    {-24909, -24909, CRegResult::AccessDenied}, {-24907, -24907, CRegResult::AccessDenied},
    {-24924, -24924, CRegResult::SuperPinRequired},
    {-24920, -24920, CRegResult::KeyRepositoryDisabled},
    {-24919, -24919, CRegResult::KeyRepositoryError},
    {-24918, -24918, CRegResult::AuthenticationUnverified},
    {-24915, -24915, CRegResult::DeviceNotFound},
    {-24914, -24914, CRegResult::NoBanner},
    {-24913, -24913, CRegResult::DeviceReset},
    {-24906, -24906, CRegResult::ServerEncryption},
    {-24903, -24903, CRegResult::DeviceRemoved},
    {-12555, -12555, CRegResult::RetryRequest},
};

bool regAccessIsCommand(const char *command, const char *name)
{
    return command && qstrcmp(command, name) == 0;
}

QString regAccessCommandText(const char *command)
{
    return command ? QString::fromLatin1(command) : QStringLiteral("(none)");
}

// Scheme, host, port and path: how the own server's ping URL and this
// object's URL are told apart.
const CTransferUrl::UrlComponents kRegAccessUrlCompare
    = CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Path;

} // namespace

CRegServerAccess::CRegServerAccess(QObject *parent)
    : QObject(parent)
    , m_Http(new CHttpProtocol)
{
    const bool connect_result
        = bool(connect(m_Http, &CHttpProtocol::requestFinished, this, &CRegServerAccess::onRequestFinished));
    KM_ASSERT_MSG(connect_result, "connect_result");
}

CRegServerAccess::~CRegServerAccess()
{
    delete m_Http;
}

void CRegServerAccess::setup(
    const QString &name, const QString &serverKeyID, const CTransferUrl &url, const QString &passPhrase)
{
    m_Name = name;
    m_ServerKeyID = serverKeyID;
    m_Url = url;
    m_PassPhrase = passPhrase;
    m_LastTransfer = ATransfer();
    m_RequiredServerKeyVersion = name.isEmpty() ? 0 : 2;
}

void CRegServerAccess::setURL(const CTransferUrl &url)
{
    m_Url = url;
}

void CRegServerAccess::abort()
{
    m_Http->abort();
}

QString CRegServerAccess::timeNow()
{
    const QDateTime now = CClock::instance()->now().toLocalTime();
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).left(22);
}

void CRegServerAccess::buildMessage(const char *command, const QByteArray &body, QByteArray &message) const
{
    message += "<?xml version='1.0' encoding='UTF-8' ?>";
    message += "<kavrimond>";
    message += "<version>" + QByteArray::number(m_Version) + "</version>";
    if (command) {
        message += "<command>";
        message += command;
        message += "</command>";
    }
    message += "<requesttime>" + timeNow().toUtf8() + "</requesttime>";
    if (!body.isEmpty())
        message += body;
    message += "</kavrimond>";
}

CRegResult::Code CRegServerAccess::mapServerCode(int primaryCode)
{
    for (const CRegAccessRange &range : kRegAccessPassThrough) {
        if (primaryCode <= range.from && primaryCode >= range.to)
            return CRegResult::Code(primaryCode);
    }
    for (const CRegAccessMapping &mapping : kRegAccessServerCodes) {
        if (primaryCode <= mapping.from && primaryCode >= mapping.to)
            return mapping.code;
    }
    return CRegResult::Failed;
}

bool CRegServerAccess::hasException(CXMLReader *reply, CRegResult::Code &code)
{
    if (!reply)
        return false;
    const QString primary = reply->getStringValue(QStringLiteral("primarycode"));
    if (primary.isEmpty())
        return false;
    bool ok = false;
    const int number = primary.trimmed().toInt(&ok, 10);
    code = mapServerCode(ok ? number : 0);
    // A mistyped password is no fault of the agent's: one plain line, and
    // not the server's text, which may echo what was sent.
    if (CRegResult::isRefusedCredential(code)) {
        KM_INFO << "Registration server refused the credentials. Code:" << number;
        return true;
    }
    KM_CRITICAL << "SERVER EXCEPTION " << primary << "(" << reply->getStringValue(QStringLiteral("secondarycode"))
                << ")" << reply->getStringValue(QStringLiteral("message"));
    return true;
}

CRegResult::Code CRegServerAccess::getPublicAsTag(
    const QString &keyID, QByteArray &out, bool generate, bool omitFirstKey)
{
    CRegAccessDatabaseLock lock;
    const QByteArray passPhrase = HVPG::defaultKeyPassPhrase();
    HVPG hvpg;
    for (;;) {
        QByteArray first;
        QByteArray second;
        if (!hvpg.exportPublicKey(regAccessGoOn(), keyID, passPhrase, first, second)) {
            const int error = hvpg.getError()->getCode();
            if (!HVPG::keyNotFound(error)) {
                KM_CRITICAL << "ERROR - exportPublicKey()" << error << ":" << hvpg.getError()->getMessage();
                return CRegResult::Failed;
            }
            if (!generate)
                return CRegResult::NoDeviceKey;
            generate = false;
            if (!hvpg.generateKey(regAccessGoOn(), keyID, passPhrase)) {
                KM_CRITICAL << "ERROR - generateKey()" << hvpg.getError()->getCode() << ":"
                            << hvpg.getError()->getMessage();
                return CRegResult::Failed;
            }
            continue;
        }
        if (second.isEmpty()) {
            if (generate) {
                generate = false;
                if (!hvpg.generateNewKey(regAccessGoOn(), keyID, passPhrase)) {
                    KM_CRITICAL << "ERROR - generateNewKey()" << hvpg.getError()->getCode() << ":"
                                << hvpg.getError()->getMessage();
                    return CRegResult::Failed;
                }
                continue;
            }
            out += "<publickey>" + first + "</publickey>";
            return CRegResult::Success;
        }
        if (!omitFirstKey)
            out += "<publickey>" + first + "</publickey>";
        out += "<publickey2>" + second + "</publickey2>";
        return CRegResult::Success;
    }
}

CRegResult::Code CRegServerAccess::getPublicAsTagByDeviceID(
    quint64 deviceID, QByteArray &out, bool generate, COptional<QString> regServerName)
{
    QString server;
    if (regServerName.isSet()) {
        server = *regServerName;
    } else if (CRegServer *regServer = CKernel::sRegServer()) {
        server = regServer->getRegServerName();
    }
    return getPublicAsTag(QStringLiteral("%1::%2").arg(deviceID).arg(server), out, generate, false);
}

CRegResult::Code CRegServerAccess::getTemporaryPublicAsTag(QByteArray &out, bool omitFirstKey)
{
    return getPublicAsTag(QString::fromLatin1(s_TemporaryKeyID), out, true, omitFirstKey);
}

bool CRegServerAccess::sendAndReceive(const QString &page, const char *command, int timeout,
    const QByteArray &request, QByteArray &reply, CRegResult::Code &code)
{
    CTransferUrl url = m_Url;
    const QString path = url.getUrl().path();
    if (!page.isEmpty() && path.endsWith(QLatin1Char('/')))
        url.setPath(path + page);
    if (!url.isValid()) {
        KM_CRITICAL << "sendAndReceive: URL is invalid!" << regAccessCommandText(command);
        code = CRegResult::InvalidUrl;
        return false;
    }
    url.setHVID(QString());
    // A second exchange while one waits on this object would share its
    // engine and loop: refused before anything is sent.
    if (m_EventLoop.isRunning()) {
        kmPrintAssert("!m_EventLoop.isRunning()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // On the main thread an exchange never starts inside another's wait
    // (the loop below serves API requests): it would hold the waiting one
    // until it ends itself, and could change what that one works on. A
    // request without a command (the ping after a failure, the server key)
    // changes nothing.
    const bool mainThread = regAccessOnMainThread();
    if (mainThread && command && g_RegAccessMainThreadWaits > 0) {
        KM_WARNING << "Failed to send a request to the registration server. Command:"
                   << regAccessCommandText(command) << "Reason: \"another exchange is waiting\"";
        code = CRegResult::Busy;
        return false;
    }
    m_ReceivedContent.clear();
    m_Http->post(request, url, timeout);
    int result = 0;
    {
        // What the loop runs meanwhile is no part of this exchange and does
        // not hold the registration's turn.
        CRegExchangeTurn::CSuspend suspend;
        if (mainThread)
            ++g_RegAccessMainThreadWaits;
        CLockWatch::checkBeforeNestedLoop("CRegServerAccess::sendAndReceive");
        result = m_EventLoop.exec();
        if (mainThread)
            --g_RegAccessMainThreadWaits;
    }
    if (result == kRegAccessLoopSuccess && !m_ReceivedContent.isEmpty()) {
        reply = m_ReceivedContent;
        return true;
    }
    if (result == kRegAccessLoopSuccess)
        KM_CRITICAL << "sendAndReceive: empty reply for" << regAccessCommandText(command) << "URL:" << url;
    else
        KM_CRITICAL << "sendAndReceive: comms failure for" << regAccessCommandText(command) << "URL:" << url;
    code = CRegResult::ConnectionFailed;
    return false;
}

void CRegServerAccess::onRequestFinished(bool error)
{
    if (!error) {
        m_ReceivedContent = m_Http->getLastContent();
        m_EventLoop.exit(kRegAccessLoopSuccess);
        return;
    }
    const CHTTPImpl::CStatus status = m_Http->getLastStatus();
    m_LastTransfer = ATransfer::makeNetworkError(false, ATransfer::eNoJob, status);
    KM_CRITICAL << "Error while Reg-Server-Operation..." << m_LastTransfer;
    CRegServer *regServer = CRegServer::exists() ? CKernel::sRegServer() : nullptr;
    const QNetworkReply::NetworkError network = status.error();
    if (regServer && m_Name == regServer->getRegServerName()
        && (network == QNetworkReply::HostNotFoundError || network == QNetworkReply::TimeoutError)
        && regServer->getPingUrl().toLogicalProtocolString(kRegAccessUrlCompare)
            != m_Url.toLogicalProtocolString(kRegAccessUrlCompare)
        && CNetworkState::exists()) {
        // Only asked for: this thread may hold its registration request,
        // which must not wait for a ping.
        CNetworkState::instance()->requestPing();
    }
    m_EventLoop.exit(kRegAccessLoopFailure);
}

CRegResult::Code CRegServerAccess::sendClearRequest(const QString &page, const char *command,
    const QByteArray &request, QString *replyText, CXMLReader *reader, int timeout, bool encryptedRequest)
{
    KM_ASSERT_MSG(page.isEmpty() || page.endsWith(QLatin1String(".htm")), "page ends with .htm");
    // Stays a failure when the exchange is refused without a code.
    CRegResult::Code code = CRegResult::Failed;
    QByteArray reply;
    m_PlainRefusal = false;
    if (!sendAndReceive(page, command, timeout, request, reply, code))
        return code;
    return checkReply(command, reply, replyText, reader, encryptedRequest);
}

bool CRegServerAccess::isHarmlessPlainCode(CRegResult::Code code)
{
    switch (code) {
    // The server is busy: the request is sent again.
    case CRegResult::RetryRequest:
    // The server could not read the request (the case in which it cannot
    // answer armoured), or a code the client does not know.
    case CRegResult::CorruptedMessage:
    case CRegResult::Failed:
        return true;
    default:
        return false;
    }
}

bool CRegServerAccess::isCredentialRefusalCode(CRegResult::Code code)
{
    switch (code) {
    case CRegResult::WrongCredential:
    case CRegResult::UnknownUser:
    case CRegResult::NotActivated:
    case CRegResult::AccountDeactivated:
    case CRegResult::ClientVersionExpired:
    case CRegResult::LoginExpired:
    // A device checked by its shadow key (an app's) that the server does
    // not know, or no longer.
    case CRegResult::DeviceNotFound:
    case CRegResult::DeviceRemoved:
        return true;
    default:
        return false;
    }
}

CRegResult::Code CRegServerAccess::checkReply(
    const char *command, QByteArray reply, QString *replyText, CXMLReader *reader, bool encryptedRequest)
{
    CRegResult::Code code = CRegResult::Success;
    m_PlainRefusal = false;
    if (reply.isEmpty())
        return CRegResult::ConnectionFailed;

    const bool armoured = reply.startsWith("-----BEGIN ");
    if (armoured) {
        HVPG hvpg;
        QByteArray plain;
        {
            CRegAccessDatabaseLock lock;
            plain = hvpg.decrypt(regAccessGoOn(), reply, m_PassPhrase.toUtf8());
        }
        // An empty result is a failure even when the key store reports no
        // error code.
        if (plain.isEmpty()) {
            KM_CRITICAL << "sendClearRequest: decryption failure for" << regAccessCommandText(command)
                        << "URL:" << m_Url;
            if (hvpg.getError()->getCode() != 0)
                KM_CRITICAL << "HVPG ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
            return CRegResult::DecryptReply;
        }
        reply = plain;
    }

    // A plain answer to an encrypted request may come from anyone on the
    // path: it never reaches the caller's reader or text, and only a
    // server exception on the short list of codes that change nothing is
    // handed on (the server answers in plain when it is busy or cannot
    // read the request). Every other code (an expired version or login, a
    // disabled or inactive account, a wrong password, a removal) would
    // change stored state on anybody's word; a credential check alone gets
    // its refusal, marked as unattested (wasPlainRefusal).
    const bool unattested = encryptedRequest && !armoured;
    CXMLReader localReader;
    CXMLReader *xml = reader && !unattested ? reader : &localReader;
    if (!xml->loadInXMLByByteArray(reply)) {
        KM_CRITICAL << "sendClearRequest: invalid XML" << regAccessCommandText(command) << "URL:" << m_Url;
        return CRegResult::InvalidReply;
    }
    if (xml->getDocument().documentElement().tagName() != QLatin1String("kavrimond")) {
        KM_CRITICAL << "sendClearRequest: <kavrimond> missing" << regAccessCommandText(command) << "URL:" << m_Url
                    << "---- REPLY (first 500 bytes):" << reply.left(kRegAccessReplyLogBytes) << "----";
        return CRegResult::InvalidReply;
    }
    if (hasException(xml, code)) {
        if (!CRegResult::isRefusedCredential(code))
            KM_CRITICAL << "sendClearRequest: server exception" << regAccessCommandText(command) << "URL:" << m_Url;
        // A server may refuse a typed credential in plain: the user gets
        // the refusal, and the caller learns that nobody vouched for it.
        if (unattested && m_CredentialCheck && isCredentialRefusalCode(code)) {
            KM_INFO << "Plain refusal of a credential check, handed on without changing stored state. Command:"
                    << regAccessCommandText(command) << "Code:" << int(code);
            m_PlainRefusal = true;
            return code;
        }
        if (unattested && !isHarmlessPlainCode(code)) {
            KM_WARNING << "Refused a plain reply to an encrypted request. Command:" << regAccessCommandText(command)
                       << "Code:" << int(code);
            return CRegResult::InvalidReply;
        }
        return code;
    }
    if (unattested && m_CredentialCheck) {
        // A login-type command ("connect") reports its outcome in "status":
        // a refusal there, sent in plain, is handed on as a plain exception
        // would be. Its success, or any other outcome, is never taken.
        bool ok = false;
        const int status = xml->getStringValue(QStringLiteral("status")).trimmed().toInt(&ok);
        if (ok && isCredentialRefusalCode(CRegResult::Code(status))) {
            KM_INFO << "Plain refusal of a credential check, handed on without changing stored state. Command:"
                    << regAccessCommandText(command) << "Status:" << status;
            m_PlainRefusal = true;
            return CRegResult::Code(status);
        }
    }
    if (unattested) {
        KM_WARNING << "Refused a plain reply to an encrypted request. Command:" << regAccessCommandText(command);
        return CRegResult::InvalidReply;
    }
    if (replyText) {
        const int zero = reply.indexOf('\0');
        *replyText = QString::fromUtf8(reply.constData(), zero < 0 ? reply.size() : zero);
    }
    return CRegResult::Success;
}

void CRegServerAccess::askRestoreUrl(const char *command) const
{
    if (!command || regAccessIsCommand(command, "getRegServerList"))
        return;
    if (CRegServer *regServer = CKernel::sRegServer())
        regServer->restoreRegServerUrl(m_Name);
}

CRegResult::Code CRegServerAccess::sendPlainRequest(const QString &page, const char *command,
    const QByteArray &body, QString *replyText, CXMLReader *reader, int timeout)
{
    QByteArray message;
    buildMessage(command, body, message);
    const CRegResult::Code code = sendClearRequest(page, command, message, replyText, reader, timeout);
    if (code == CRegResult::InvalidUrl)
        askRestoreUrl(command);
    return code;
}

bool CRegServerAccess::isServerKeyTrusted(const QString &publicKey, const QString &publicKey2) const
{
    CSettings *settings = CKernel::sSettings();
    const bool checksCertificates = settings && !settings->getSettingAsBool(CSetting::IGNORE_SSL_ERRORS);
    if (checksCertificates && m_Url.getScheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return true;
    if (!settings)
        return false;
    const QString pin = settings->getDistributorData().serverKeyPins.value(m_ServerKeyID);
    if (pin.isEmpty())
        return false;
    const QByteArray digest
        = QCryptographicHash::hash((publicKey + publicKey2).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest) == pin;
}

CRegResult::Code CRegServerAccess::installServerKey()
{
    // The fetch runs without the database lock (up to its time-out, with a
    // nested event loop); only the store below takes it, in one short
    // transaction.
    CXMLReader reader;
    const CRegResult::Code fetched = sendPlainRequest(
        QStringLiteral("serverkey.htm"), nullptr, QByteArray(), nullptr, &reader, kRegAccessKeyFetchTimeoutMs);
    if (fetched != CRegResult::Success)
        return fetched;
    const QString publicKey = reader.getStringValue(QStringLiteral("publickey"));
    const QString publicKey2 = reader.getStringValue(QStringLiteral("publickey2"));

    // Anyone on the path of a plain request could hand out a key of their
    // own and read every later request: an unauthenticated key is refused,
    // and the installed one stays.
    if (publicKey.isEmpty() || !isServerKeyTrusted(publicKey, publicKey2)) {
        KM_CRITICAL << "Refused unauthenticated server key. Key ID:" << m_ServerKeyID;
        return CRegResult::ServerKeyImport;
    }

    // Delete and import land together: a failed import keeps the old key.
    CDBTransactionGuard guard;
    if (!guard.begin()) {
        KM_CRITICAL << "ERROR" << "Failed to begin the server key transaction. Key ID:" << m_ServerKeyID;
        return CRegResult::ServerKeyImport;
    }
    HVPG hvpg;
    // Another request may have installed the key while this one fetched it.
    if (hvpg.keyExist(m_ServerKeyID, unsigned(m_RequiredServerKeyVersion)))
        return CRegResult::Success;
    if (!hvpg.deleteKey(m_ServerKeyID)) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return CRegResult::ServerKeyImport;
    }
    if (!hvpg.importKey(regAccessGoOn(), m_ServerKeyID, publicKey.toUtf8())) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        return CRegResult::ServerKeyImport;
    }
    if (!publicKey2.isEmpty() && !hvpg.importKey(regAccessGoOn(), m_ServerKeyID, publicKey2.toUtf8()))
        KM_CRITICAL << "ERROR (key2)" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
    if (!guard.commit()) {
        KM_CRITICAL << "ERROR" << "Failed to store the server key. Key ID:" << m_ServerKeyID;
        return CRegResult::ServerKeyImport;
    }
    return CRegResult::Success;
}

bool CRegServerAccess::encryptForServer(const QByteArray &plain, QByteArray &encrypted, CRegResult::Code &code)
{
    HVPG hvpg;
    bool present = false;
    {
        CRegAccessDatabaseLock lock;
        present = hvpg.keyExist(m_ServerKeyID, unsigned(m_RequiredServerKeyVersion));
    }
    if (!present) {
        code = installServerKey();
        if (code != CRegResult::Success) {
            KM_CRITICAL << "FAILED: Import key" << m_RequiredServerKeyVersion << "for"
                        << (m_Name.isEmpty() ? QString() : m_Name + QStringLiteral(" =")) << m_ServerKeyID;
            CRegAccessDatabaseLock lock;
            if (!hvpg.keyExist(m_ServerKeyID, 0))
                return false;
        }
    }
    encrypted = hvpg.encrypt(regAccessGoOn(), plain, m_ServerKeyID, HVPG::defaultKeyPassPhrase());
    if (encrypted.isEmpty()) {
        KM_CRITICAL << "ERROR" << hvpg.getError()->getCode() << ":" << hvpg.getError()->getMessage();
        code = CRegResult::EncryptForServer;
        return false;
    }
    return true;
}

CRegResult::Code CRegServerAccess::sendRequest(const char *command, const QByteArray &body, QString *replyText,
    CXMLReader *reader, int timeout, bool armouredReply)
{
    QByteArray message;
    buildMessage(command, body, message);
    CRegResult::Code code = CRegResult::Failed;
    // A timeout bounds the whole request, its repeated attempts included.
    QElapsedTimer elapsed;
    elapsed.start();
    for (int attempt = 1; attempt <= kRegAccessAttempts; ++attempt) {
        int left = timeout;
        if (timeout > 0) {
            left = timeout - int(qMin<qint64>(elapsed.elapsed(), timeout));
            if (left <= 0)
                return code;
        }
        QByteArray encrypted;
        code = CRegResult::Success;
        if (!encryptForServer(message, encrypted, code)) {
            KM_CRITICAL << "Failed to encryptForServer!";
            return code;
        }
        code = sendClearRequest(
            QStringLiteral("service.htm"), command, encrypted, replyText, reader, left, armouredReply);
        if (command && code == CRegResult::InvalidUrl) {
            askRestoreUrl(command);
            return code;
        }
        if (code != CRegResult::RetryRequest)
            return code;
    }
    return code;
}

CRegResult::Code CRegServerAccess::buildAuthorization(
    const char *command, CRegistrationData &data, QByteArray &out, bool *deviceKeySent) const
{
    if (deviceKeySent)
        *deviceKeySent = false;
    const quint64 deviceID = data.getRegServerDeviceID();
    const QString ownServer = data.getRegServerName();
    QByteArray element = "<authorization>";
    if (deviceID != 0 && !regAccessIsCommand(command, "prelogin") && !regAccessIsCommand(command, "authenticate")) {
        element += "<deviceid>" + QByteArray::number(deviceID) + "</deviceid>";
        if (m_Name.isEmpty() || m_Name == ownServer) {
            const QString hash = data.getLocalUserPasswordMD5();
            const QString shadowKey = data.getShadowKey();
            if (!hash.isEmpty()) {
                element += "<md5password>" + hash.toUtf8() + "</md5password>";
                if (!shadowKey.isEmpty())
                    element += "<shadowkey>" + shadowKey.toUtf8() + "</shadowkey>";
            } else if (shadowKey.isEmpty()) {
                return CRegResult::WrongCredential;
            } else {
                element += "<shadowkey>" + shadowKey.toUtf8() + "</shadowkey>";
            }
        } else {
            const QString authCode = data.getAuthenticationCode();
            if (authCode.isEmpty())
                return CRegResult::NoAuthenticationCode;
            element += "<regserver>" + ownServer.toUtf8() + "</regserver>";
            element += "<code>" + authCode.toUtf8() + "</code>";
            if (!data.haveSentPublicKey(m_Name)) {
                const CRegResult::Code key
                    = getPublicAsTagByDeviceID(deviceID, element, false, COptional<QString>(ownServer));
                if (key != CRegResult::Success)
                    return key;
                if (deviceKeySent)
                    *deviceKeySent = true;
            }
        }
        const bool lowEncryption = CSuperPIN::instance()->getEncryptionStatus() <= 1;
        if (((regAccessIsCommand(command, "isActivated") || regAccessIsCommand(command, "superpinexchange"))
                && lowEncryption)
            || regAccessIsCommand(command, "setpassword")) {
            const CRegResult::Code key = getTemporaryPublicAsTag(element, false);
            if (key != CRegResult::Success)
                return key;
        }
    } else {
        CSettings *settings = CKernel::sSettings();
        const QString clientCode
            = settings ? settings->getSettingAsString(CSetting::REGSERVER_CLIENT_CODE) : QString();
        element += "<regserver>" + ownServer.toUtf8() + "</regserver>";
        element += "<code>" + clientCode.toUtf8() + "</code>";
        const CRegResult::Code key = getTemporaryPublicAsTag(element, false);
        if (key != CRegResult::Success)
            return key;
    }
    element += "</authorization>";
    out += element;
    return CRegResult::Success;
}

CRegResult::Code CRegServerAccess::sendAuthorizedRequest(const char *command, const QByteArray &body,
    QString *replyText, CXMLReader *reader, int timeout, CRegistrationData *data)
{
    CRegistrationData *registration = data;
    if (!registration)
        registration = CKernel::sRegServer();
    if (!registration)
        return CRegResult::Failed;
    QByteArray request;
    bool deviceKeySent = false;
    const CRegResult::Code authorized = buildAuthorization(command, *registration, request, &deviceKeySent);
    if (authorized != CRegResult::Success)
        return authorized;
    request += body;
    const CRegResult::Code code = sendRequest(command, request, replyText, reader, timeout, true);
    if (code == CRegResult::Success && deviceKeySent)
        registration->setSentPublicKey(m_Name, true);
    return code;
}

CRegResult::Code CRegServerAccess::sendRequestWithTempKey(
    const char *command, const QByteArray &body, QString *replyText, CXMLReader *reader, int timeout)
{
    QByteArray request = "<authorization>";
    const CRegResult::Code key = getTemporaryPublicAsTag(request, true);
    if (key != CRegResult::Success)
        return key;
    request += "</authorization>";
    request += body;
    return sendRequest(command, request, replyText, reader, timeout, true);
}
