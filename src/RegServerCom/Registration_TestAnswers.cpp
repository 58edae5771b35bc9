// CRegistration: the answers that tests of other areas (the address book,
// the network state) install
// instead of a registration server. Each is inactive until a test sets it;
// the commands then answer from it without any request.

#include "RegServerCom/Registration.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>


namespace {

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
