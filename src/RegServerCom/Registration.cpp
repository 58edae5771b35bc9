#include "RegServerCom/Registration.h"

#include <atomic>

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include "IniFile/VersionNumber.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegistrationData.h"

namespace {

std::atomic<CRegistration::Handler *> s_RegistrationHandler {nullptr};

// The test's answer to getPublicUserData and the calls it got.
struct CRegistrationPublicDataState {
    QMutex mutex;
    CRegistration::PublicUserDataAnswer answer;
    QList<CRegistration::PublicUserDataCall> calls;
};

CRegistrationPublicDataState &registrationPublicDataState()
{
    static CRegistrationPublicDataState state;
    return state;
}

// The test's answer to pings, their count and the hold.
struct CRegistrationPingState {
    QMutex mutex;
    QWaitCondition released;
    int result = -2000;
    int count = 0;
    int held = 0;
    bool hold = false;
    QList<CTransferUrl> urls;
};

CRegistrationPingState &registrationPingState()
{
    static CRegistrationPingState state;
    return state;
}

} // namespace

CRegistration::CRegistration(const QString &regServerName)
    : m_RegServerName(regServerName)
{
}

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

int CRegistration::superpinexchange(const QString &hash, QString &package,
    unsigned long long &capability, QString &recoveryData, CRegistrationData *data)
{
    Handler *handler = s_RegistrationHandler.load();
    const CLoginData *auth = data;
    if (!auth)
        auth = CRegServer::instance();
    if (!handler || !auth)
        return CRegResult::Failed;
    QString replyPackage = package;
    unsigned long long replyCapability = capability;
    QString replyRecovery;
    const int result = handler->superpinexchange(
        m_RegServerName, *auth, hash, replyPackage, replyCapability, replyRecovery);
    if (result == CRegResult::Success) {
        package = replyPackage;
        capability = replyCapability;
        recoveryData = replyRecovery;
    }
    return result;
}

int CRegistration::queryCapability(const QString &action, unsigned capability,
    unsigned long long *accountCaps, unsigned long long *serverCaps)
{
    Handler *handler = s_RegistrationHandler.load();
    CRegServer *auth = CRegServer::instance();
    if (!handler || !auth)
        return CRegResult::Failed;
    return handler->queryCapability(
        m_RegServerName, *auth, action, capability, accountCaps, serverCaps);
}

void CRegistration::setHandlerForTesting(Handler *handler)
{
    s_RegistrationHandler.store(handler);
}

int CRegistration::getPublicUserData(quint64 userID, const QString &secret, quint64 &profileCounter,
    QString &email, QString &publicData, QString &serverVersion, QString &minimumClientVersion)
{
    CRegistrationPublicDataState &state = registrationPublicDataState();
    QMutexLocker locker(&state.mutex);
    state.calls.append({m_RegServerName, userID, secret});
    const PublicUserDataAnswer &answer = state.answer;
    if (answer.code == CRegResult::Success || answer.code == -1004) {
        profileCounter = answer.profileCounter;
        email = answer.email;
    }
    if (answer.code == CRegResult::Success) {
        publicData = answer.publicData;
        serverVersion = answer.serverVersion;
        minimumClientVersion = answer.minimumClientVersion;
    }
    return answer.code;
}

void CRegistration::setPublicUserDataForTesting(const PublicUserDataAnswer &answer)
{
    CRegistrationPublicDataState &state = registrationPublicDataState();
    QMutexLocker locker(&state.mutex);
    state.answer = answer;
    state.calls.clear();
}

QList<CRegistration::PublicUserDataCall> CRegistration::publicUserDataCallsForTesting()
{
    CRegistrationPublicDataState &state = registrationPublicDataState();
    QMutexLocker locker(&state.mutex);
    return state.calls;
}

int CRegistration::pingRegServer()
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    ++state.count;
    state.urls.append(m_Url);
    ++state.held;
    while (state.hold)
        state.released.wait(&state.mutex);
    --state.held;
    return state.result;
}

void CRegistration::setPingResultForTesting(int result)
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    state.result = result;
    state.count = 0;
    state.urls.clear();
}

int CRegistration::pingCountForTesting()
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    return state.count;
}

QList<CTransferUrl> CRegistration::pingUrlsForTesting()
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    return state.urls;
}

void CRegistration::holdPingsForTesting(bool hold)
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    state.hold = hold;
    if (!hold)
        state.released.wakeAll();
}

int CRegistration::heldPingsForTesting()
{
    CRegistrationPingState &state = registrationPingState();
    QMutexLocker locker(&state.mutex);
    return state.held;
}
