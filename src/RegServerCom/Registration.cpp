#include "RegServerCom/Registration.h"

#include <atomic>

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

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
