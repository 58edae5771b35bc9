// CRegistration: the ping answer that tests of the network state install
// instead of a registration server. It is inactive until a test sets it;
// the ping then answers from it without any request.

#include "RegServerCom/Registration.h"

#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>


namespace {

// State shared by the pinging threads and the test. Each access below holds the mutex.
struct CRegistrationTestPing {
    QMutex mutex;
    QWaitCondition released;
    bool active = false;
    // This initial value is not reported: active turns true only in setPingResultForTesting, which
    // sets the result as well.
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

// False means that no test answer is installed, and code is then left untouched.
bool CRegistration::pingTestAnswer(CRegResult::Code &code) const
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    if (!state.active)
        return false;
    ++state.count;
    state.urls.append(getURL());
    ++state.held;
    // Waiting releases the mutex, so a test can meanwhile read the held count or lift the hold.
    // The loop is needed because a wait can end without hold being cleared. The result is read
    // afterwards, so a result set during the hold is the one returned.
    while (state.hold)
        state.released.wait(&state.mutex);
    --state.held;
    code = CRegResult::Code(state.result);
    return true;
}

// Starts count and URLs afresh but leaves hold alone, so waiting pings go on waiting.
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
    // Several pings may be waiting, so all of them are woken.
    if (!hold)
        state.released.wakeAll();
}

int CRegistration::heldPingsForTesting()
{
    CRegistrationTestPing &state = registrationTestPing();
    QMutexLocker locker(&state.mutex);
    return state.held;
}
