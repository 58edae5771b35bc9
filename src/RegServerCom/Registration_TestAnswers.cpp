// CRegistration: the answers that tests of other areas (the super-PIN
// package, the data crypters, the address book, the network state) install
// instead of a registration server. Each is inactive until a test sets it;
// the commands then answer from it without any request.

#include "RegServerCom/Registration.h"

#include <atomic>

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegistrationData.h"

namespace {

std::atomic<CRegistration::Handler *> s_RegistrationTestHandler {nullptr};

struct CRegistrationTestPublicData {
    QMutex mutex;
    bool active = false;
    CRegistration::PublicUserDataAnswer answer;
    QList<CRegistration::PublicUserDataCall> calls;
};

CRegistrationTestPublicData &registrationTestPublicData()
{
    static CRegistrationTestPublicData state;
    return state;
}

struct CRegistrationTestPing {
    QMutex mutex;
    QWaitCondition released;
    bool active = false;
    int result = -2000;
    int count = 0;
    int held = 0;
    bool hold = false;
    QList<CTransferUrl> urls;
};

CRegistrationTestPing &registrationTestPing()
{
    static CRegistrationTestPing state;
    return state;
}

} // namespace

void CRegistration::setHandlerForTesting(Handler *handler)
{
    s_RegistrationTestHandler.store(handler);
}

bool CRegistration::superpinexchangeTestAnswer(const QString &hash, QString &package, quint64 &capability,
    QString &recoverydata, CRegistrationData *data, CRegResult::Code &code) const
{
    Handler *handler = s_RegistrationTestHandler.load();
    if (!handler)
        return false;
    const CLoginData *auth = data;
    if (!auth)
        auth = CRegServer::instance();
    QString replyPackage = package;
    unsigned long long replyCapability = capability;
    QString replyRecovery;
    const int result
        = handler->superpinexchange(m_Name, *auth, hash, replyPackage, replyCapability, replyRecovery);
    if (result == CRegResult::Success) {
        package = replyPackage;
        capability = replyCapability;
        recoverydata = replyRecovery;
    }
    code = CRegResult::Code(result);
    return true;
}

bool CRegistration::queryCapabilityTestAnswer(
    const QString &action, uint capability, quint64 *value, quint64 *servercap, CRegResult::Code &code) const
{
    Handler *handler = s_RegistrationTestHandler.load();
    if (!handler)
        return false;
    unsigned long long account = value ? *value : 0;
    unsigned long long server = servercap ? *servercap : 0;
    const int result = handler->queryCapability(m_Name, *CRegServer::instance(), action, capability,
        value ? &account : nullptr, servercap ? &server : nullptr);
    if (value)
        *value = account;
    if (servercap)
        *servercap = server;
    code = CRegResult::Code(result);
    return true;
}

void CRegistration::setPublicUserDataForTesting(const PublicUserDataAnswer &answer)
{
    CRegistrationTestPublicData &state = registrationTestPublicData();
    QMutexLocker locker(&state.mutex);
    state.active = true;
    state.answer = answer;
    state.calls.clear();
}

QList<CRegistration::PublicUserDataCall> CRegistration::publicUserDataCallsForTesting()
{
    CRegistrationTestPublicData &state = registrationTestPublicData();
    QMutexLocker locker(&state.mutex);
    return state.calls;
}

bool CRegistration::publicUserDataTestAnswer(quint64 userid, const QString &pubdatasecret, quint64 &pubmod,
    QString &email, QString &pubuserdata, QString &rver, QString &minver, CRegResult::Code &code) const
{
    CRegistrationTestPublicData &state = registrationTestPublicData();
    QMutexLocker locker(&state.mutex);
    if (!state.active)
        return false;
    state.calls.append({m_Name, userid, pubdatasecret});
    const PublicUserDataAnswer &answer = state.answer;
    if (answer.code == CRegResult::Success || answer.code == CRegResult::DecryptReply) {
        pubmod = answer.profileCounter;
        email = answer.email;
    }
    if (answer.code == CRegResult::Success) {
        pubuserdata = answer.publicData;
        rver = answer.serverVersion;
        minver = answer.minimumClientVersion;
    }
    code = CRegResult::Code(answer.code);
    return true;
}

bool CRegistration::pingTestAnswer(CRegResult::Code &code) const
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    if (!state.active)
        return false;
    ++state.count;
    state.urls.append(getURL());
    ++state.held;
    while (state.hold)
        state.released.wait(&state.mutex);
    --state.held;
    code = CRegResult::Code(state.result);
    return true;
}

void CRegistration::setPingResultForTesting(int result)
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    state.active = true;
    state.result = result;
    state.count = 0;
    state.urls.clear();
}

int CRegistration::pingCountForTesting()
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    return state.count;
}

QList<CTransferUrl> CRegistration::pingUrlsForTesting()
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    return state.urls;
}

void CRegistration::holdPingsForTesting(bool hold)
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    state.hold = hold;
    if (!hold)
        state.released.wakeAll();
}

int CRegistration::heldPingsForTesting()
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    return state.held;
}
