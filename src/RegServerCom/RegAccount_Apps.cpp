// The app registration of CRegAccount: another application of the user
// registers a device of the account through this agent, checks it and
// removes it again. Nothing of such a device is stored here; its record
// lives for one request.

#include "RegServerCom/RegAccount.h"

#include <QCryptographicHash>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/RegistrationData.h"
#include "cryptography/DBHVPGCacheEntry.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"

namespace {

// A refusal the server may give as its exception instead of the reply's
// status: the same refusal, no transport failure.
bool regAccountIsUserRefusal(CRegResult::Code code)
{
    switch (code) {
    case CRegResult::UnknownUser:
    case CRegResult::WrongCredential:
    case CRegResult::OtherRegServer:
    case CRegResult::AccountDeactivated:
    case CRegResult::ReservedCharacters:
    case CRegResult::AccountDeleted:
    case CRegResult::RegistrationLimit:
        return true;
    default:
        return false;
    }
}

CPhrase regAccountPhrase(CRegResult::Code code, const QString &text)
{
    return CRegServer::translateServerStatus(code, text, CRegServer::PT_Password);
}

// Entries of the throttle kept at most; older ones go first.
const int kRegAccountThrottleEntries = 1000;

} // namespace

CRegAccount::AppResult CRegAccount::registerApp(const AppRequest &request)
{
    AppResult result;
    if (isAppThrottled(request.userName)) {
        KM_WARNING << "App registration refused for now after repeated failures";
        result.outcome = AO_Throttled;
        return result;
    }

    // The whole registration, the e-mail look-up and the activation check
    // included: no other exchange of the registration starts inside it.
    CRegExchangeTurn::CScope turn;
    if (!turn.ok()) {
        result.outcome = AO_TransportFailure;
        result.code = CRegResult::Busy;
        result.phrase = regAccountPhrase(CRegResult::Busy, request.userName);
        return result;
    }

    ConnectRequest connect;
    connect.userName = request.userName;
    connect.passwordHash = passwordHash(request.password);
    // Stays as computed from the name the app gave, also after the
    // e-mail look-up replaced the user name.
    connect.deviceName = appDeviceName(request.app, request.userName, request.uuid);
    connect.distributorCode = request.distributorCode;

    QString server = regServerName();
    bool emailResolved = false;
    bool serverSwitched = false;
    ConnectReply reply;
    qint64 status = 0;
    // At most three requests: one e-mail retry and one switch of server.
    for (;;) {
        reply = sendConnect(server, connect);
        status = reply.status;
        if (serverSwitched && reply.code == CRegResult::UnknownRegServer) {
            // The switch failed: as if the agent had not switched.
            countAppAnswer(request.userName, false);
            return result;
        }
        if (reply.code != CRegResult::Success) {
            if (!regAccountIsUserRefusal(reply.code)) {
                result.outcome = AO_TransportFailure;
                result.code = reply.code;
                result.phrase = regAccountPhrase(reply.code, connect.userName);
                return result;
            }
            status = reply.code;
        }
        if (status == CRegResult::UnknownUser && !emailResolved) {
            emailResolved = true;
            if (emailLoginAllowed()) {
                const QString found = findAltName(connect.userName, result.phrase);
                if (!found.isEmpty()) {
                    connect.userName = found;
                    continue;
                }
            }
            break;
        }
        if (status == CRegResult::OtherRegServer) {
            if (!serverSwitched && !reply.serverName.isEmpty() && reply.serverName != server
                && isRegServerAccessAuthorized(reply.serverName)) {
                serverSwitched = true;
                server = reply.serverName;
                continue;
            }
            // Not registered, and no flag: the credentials were not judged.
            countAppAnswer(request.userName, false);
            return result;
        }
        break;
    }

    if (status == 0) {
        AppDevice device;
        device.userName = connect.userName;
        device.deviceId = reply.deviceId;
        device.shadowKey = reply.shadowKey;
        CRegistrationData record;
        fillAppRecord(record, device);
        record.setRegServerName(server);
        // Only informs the server side; the registration stands either way.
        checkActivated(&record);
        result.registered = true;
        result.deviceId = reply.deviceId;
        result.shadowKey = reply.shadowKey;
    } else {
        result.badUser = status == CRegResult::UnknownUser || status == CRegResult::AccountDeactivated
            || status == CRegResult::ReservedCharacters || status == CRegResult::AccountDeleted;
        result.badPassword = status == CRegResult::WrongCredential;
        result.duplicateRegistration = status == CRegResult::RegistrationLimit;
    }
    countAppAnswer(request.userName, result.badUser || result.badPassword);
    return result;
}

QString CRegAccount::appDeviceName(const QString &app, const QString &userName, const QString &uuid)
{
    return app + QLatin1Char('~') + passwordHash(userName + uuid);
}

QString CRegAccount::findAltName(const QString &name, CPhrase &phrase)
{
    QStringList names;
    CPhrase lookupPhrase;
    const CRegResult::Code code = lookUpUsers(name, lookupPhrase, names);
    if (code != CRegResult::Success || names.isEmpty())
        return QString();
    if (names.size() == 1)
        return names.first();
    phrase = regAccountPhrase(CRegResult::SelectUser, name);
    return QString();
}

CRegResult::Code CRegAccount::deregisterApp(const AppDevice &device, CPhrase &phrase)
{
    CRegistrationData record;
    fillAppRecord(record, device);
    if (!hasPrivateKey(appKeyId(record))) {
        // Nothing was sent, so nothing was removed: saying so, not success.
        KM_WARNING << "Refused to deregister an app device: no private key for it. Device:"
                   << record.getRegServerDeviceID();
        return CRegResult::NoDeviceKey;
    }
    const CRegResult::Code code = removeDevice(&record);
    if (code != CRegResult::Success)
        phrase = regAccountPhrase(code, device.userName);
    return code;
}

CRegAccount::AppVerification CRegAccount::verifyApp(const AppDevice &device)
{
    AppVerification result;
    CRegistrationData record;
    fillAppRecord(record, device);
    if (!hasPrivateKey(appKeyId(record))) {
        result.kind = AppVerification::AV_NoPrivateKey;
        result.passwordOk = true;
        return result;
    }
    CRegResult::Code code = CRegResult::Success;
    const QString description = getDeviceInfo(&record, code);
    result.code = code;
    if (code != CRegResult::Success)
        result.phrase = regAccountPhrase(code, device.userName);
    if (code == CRegResult::Success) {
        CXMLReader reader;
        if (!reader.loadInXMLByString(description)) {
            // The description may carry the account's secrets: only its size.
            KM_CRITICAL << "Could not parse XML " << "Size:" << description.size();
            result.kind = AppVerification::AV_Unparsable;
            return result;
        }
        result.passwordOk = true;
        result.registered = true;
    } else if (code == CRegResult::RegistrationLimit) {
        result.passwordOk = true;
        result.duplicateRegistration = true;
    } else if (code == CRegResult::WrongCredential || code == CRegResult::DeviceNotFound
               || code == CRegResult::DeviceRemoved) {
        // All three false: a wrong shadow key, or a device the server does
        // not know (any more).
    } else if (description.isEmpty() && code != CRegResult::AccessDenied) {
        KM_CRITICAL << "Cannot get registration info" << int(code);
        result.kind = AppVerification::AV_Failed;
    } else {
        result.passwordOk = true;
    }
    return result;
}

void CRegAccount::fillAppRecord(CRegistrationData &record, const AppDevice &device)
{
    // No password hash: the app proves itself by its device's shadow key
    // alone. A server judges any hash it is given, and a placeholder would
    // be a wrong password.
    bool ok = false;
    const quint64 id = device.deviceId.toULongLong(&ok);
    record.setRegServerDeviceID(ok ? id : 0);
    record.setShadowKey(device.shadowKey);
    record.setRegServerName(regServerName());
    CSettings *settings = CKernel::sSettings();
    record.setDistributor(settings ? settings->getDistributorCode() : QString());
}

QString CRegAccount::appKeyId(const CRegistrationData &record)
{
    return QStringLiteral("%1::%2").arg(record.getRegServerDeviceID()).arg(record.getRegServerName());
}

QByteArray CRegAccount::appThrottleKey(const QString &userName)
{
    return QCryptographicHash::hash(userName.toLower().toUtf8(), QCryptographicHash::Sha256);
}

qint64 CRegAccount::appThrottleKeyBytesForTesting() const
{
    qint64 bytes = 0;
    for (auto it = m_AppFailures.constBegin(); it != m_AppFailures.constEnd(); ++it)
        bytes += it.key().size();
    return bytes;
}

bool CRegAccount::isAppThrottled(const QString &userName)
{
    const auto it = m_AppFailures.find(appThrottleKey(userName));
    if (it == m_AppFailures.end() || it->lockedUntilMs == 0)
        return false;
    if (CClock::instance()->currentMSecsSinceEpoch() < it->lockedUntilMs)
        return true;
    // The lock has passed: the name starts afresh.
    m_AppFailures.erase(it);
    return false;
}

void CRegAccount::countAppAnswer(const QString &userName, bool refused)
{
    const QByteArray key = appThrottleKey(userName);
    if (!refused) {
        m_AppFailures.remove(key);
        return;
    }
    const qint64 now = CClock::instance()->currentMSecsSinceEpoch();
    if (m_AppFailures.size() >= kRegAccountThrottleEntries && !m_AppFailures.contains(key)) {
        // Many names: drop those whose last refusal or lock has passed.
        for (auto it = m_AppFailures.begin(); it != m_AppFailures.end();) {
            if (qMax(it->lastMs + AppLockMs, it->lockedUntilMs) <= now)
                it = m_AppFailures.erase(it);
            else
                ++it;
        }
    }
    AppFailures &entry = m_AppFailures[key];
    entry.count += 1;
    entry.lastMs = now;
    if (entry.count >= AppFreeFailures)
        entry.lockedUntilMs = now + AppLockMs;
}

CRegAccount::ConnectReply CRegAccount::sendConnect(const QString &regServerName, const ConnectRequest &request)
{
    ConnectReply reply;
    CRegistration registration {QString()};
    CPhrase phrase;
    if (!registration.setName(regServerName, &phrase)) {
        reply.code = CRegResult::UnknownRegServer;
        return reply;
    }
    // What the app typed is checked: a refusal of it that the server sends
    // in plain reaches the caller as the refusal it is, not as a failed
    // exchange, so that it counts like one sent armoured. Nothing is stored
    // on either.
    registration.setCredentialCheck(true);
    CSettings *settings = CKernel::sSettings();
    CXMLReader reader;
    reply.code = registration.tryConnect(request.userName, request.passwordHash, QString(), QString(),
        request.deviceName, request.distributorCode, request.distributorCode, CSettings::getHardwareID(),
        settings ? settings->getPlatform() : QString(), true, QString(), reader);
    if (reply.code != CRegResult::Success)
        return reply;
    bool ok = false;
    const QString status = reader.getStringValue(QStringLiteral("status")).trimmed();
    reply.status = status.toLongLong(&ok);
    if (!ok)
        reply.status = 0;
    reply.deviceId = reader.getStringValue(QStringLiteral("deviceid"));
    reply.shadowKey = reader.getStringValue(QStringLiteral("shadowkey"));
    reply.serverName = reader.getStringValue(QStringLiteral("servername"));
    return reply;
}

QString CRegAccount::passwordHash(const QString &password)
{
    CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getMD6Hash(password, nullptr) : QString();
}

QString CRegAccount::regServerName()
{
    CRegServer *regServer = CKernel::sRegServer();
    return regServer ? regServer->getRegServerName() : QString();
}

bool CRegAccount::emailLoginAllowed()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ALLOW_EMAIL_LOGIN);
}

bool CRegAccount::isRegServerAccessAuthorized(const QString &name)
{
    CRegServer *regServer = CKernel::sRegServer();
    return regServer && regServer->isRegServerAccessAuthorized(name, nullptr);
}

CRegResult::Code CRegAccount::checkActivated(CRegistrationData *record)
{
    // By name: the temporary record holds no server list; the loaded
    // registration knows the server's address. The record authorises.
    CRegistration registration {record->getRegServerName()};
    QString shadowKey = record->getShadowKey();
    quint64 capability = 0;
    QString package;
    QString recoveryData;
    return registration.isActivatedbyLink(shadowKey, capability, package, recoveryData, record);
}

CRegResult::Code CRegAccount::lookUpUsers(const QString &email, CPhrase &phrase, QStringList &names)
{
    CRegServer *regServer = CKernel::sRegServer();
    if (!regServer)
        return CRegResult::InternalError;
    return regServer->getUserList(CRegResult::UnknownUser, email, phrase, &names);
}

bool CRegAccount::hasPrivateKey(const QString &keyId)
{
    bool ok = false;
    const CDBHVPGCacheEntry entry = CDBHVPGCacheEntry::getMaxEntryByDevice(keyId, &ok);
    return ok && entry.isPrivateKey();
}

CRegResult::Code CRegAccount::removeDevice(CRegistrationData *record)
{
    CRegistration registration {record->getRegServerName()};
    // The shadow key the app handed in is checked: a refusal sent in plain
    // is that refusal. The temporary record is all it could change.
    registration.setCredentialCheck(true);
    return registration.removeDevice(record);
}

QString CRegAccount::getDeviceInfo(CRegistrationData *record, CRegResult::Code &code)
{
    CRegistration registration {record->getRegServerName()};
    registration.setCredentialCheck(true);
    return registration.getinfo(code, record);
}
