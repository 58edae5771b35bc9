/*
 * Brings together two events that may come in either order: the group finishing and the
 * continuation being run. The first leaves its mark in m_Finished or m_Cont, and the second
 * triggers doCallbackAndFinish(). The time-out competes with both, and m_Done, set by finish(),
 * shuts out whatever follows until the event loop deletes the object.
 */
#include "api/GuiEventWaiter.h"

#include <atomic>

#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

std::atomic<int> s_GuiEventWaiterDefaultTimeout {CGuiEventWaiter::DefaultTimeoutMs};
std::atomic<int> s_GuiEventWaiterLive {0};

} // namespace

CGuiEventWaiter::CGuiEventWaiter(const QByteArray &eventGroupGlobalID, int timeoutMs)
    : m_EventGroupGlobalID(eventGroupGlobalID)
{
    ++s_GuiEventWaiterLive;
    const bool connect_result = bool(connect(CSwitchBoard::instance(),
        &CSwitchBoard::doGuiEventGroupProcessingFinished, this, &CGuiEventWaiter::onGuiEventGroupProcessingFinished));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, &CGuiEventWaiter::onTimeout);
    // The time counts from construction, not from the moment the continuation runs.
    m_Timer.start(timeoutMs > 0 ? timeoutMs : defaultTimeout());
}

CGuiEventWaiter::~CGuiEventWaiter()
{
    --s_GuiEventWaiterLive;
    // Delivery and time-out both empty m_Cont, so a callback left here means that neither took
    // place.
    if (m_Cont)
        KM_WARNING << "Object destroyed, callback function will not be called";
}

void CGuiEventWaiter::setDefaultTimeoutForTesting(int timeoutMs)
{
    s_GuiEventWaiterDefaultTimeout = timeoutMs > 0 ? timeoutMs : DefaultTimeoutMs;
}

int CGuiEventWaiter::defaultTimeout()
{
    return s_GuiEventWaiterDefaultTimeout.load();
}

int CGuiEventWaiter::liveCount()
{
    return s_GuiEventWaiterLive.load();
}

Cont<QByteArray> CGuiEventWaiter::getCont(QObject *guard)
{
    return Cont<QByteArray>(guard, [this](Cont<QByteArray>::Callback callback) {
        if (m_Done)
            return;
        m_Cont = std::move(callback);
        if (m_Finished)
            doCallbackAndFinish();
    });
}

void CGuiEventWaiter::onGuiEventGroupProcessingFinished(QByteArray eventGroupGlobalID, bool result)
{
    // A group that finished with an error continues the chain as well, so the caller has to check
    // the outcome itself.
    Q_UNUSED(result)
    if (m_Done || eventGroupGlobalID != m_EventGroupGlobalID)
        return;
    m_Finished = true;
    if (m_Cont)
        doCallbackAndFinish();
}

void CGuiEventWaiter::doCallbackAndFinish()
{
    if (!m_Cont)
        kmPrintAssert("m_Cont", __FILE__, __LINE__, nullptr);
    const std::function<void(QByteArray)> callback = std::move(m_Cont);
    // A moved-from std::function has an unspecified state; only the assignment makes later tests
    // of m_Cont reliable.
    m_Cont = nullptr;
    // Ends listening and timing before foreign code runs. The object still exists for the
    // callback's argument, as its deletion is only scheduled.
    finish();
    if (callback)
        callback(m_EventGroupGlobalID);
}

void CGuiEventWaiter::onTimeout()
{
    if (m_Done)
        return;
    KM_WARNING << "Timed out waiting for event group. Group:" << m_EventGroupGlobalID
               << "Milliseconds:" << m_Timer.interval();
    // The chain ends here: its callback is dropped on purpose.
    m_Cont = nullptr;
    // Taken out and called after finish(), in the same order as a delivery.
    const std::function<void()> action = std::move(m_TimeoutAction);
    m_TimeoutAction = nullptr;
    finish();
    if (action)
        action();
}

void CGuiEventWaiter::finish()
{
    m_Done = true;
    m_Timer.stop();
    disconnect(CSwitchBoard::instance(), nullptr, this, nullptr);
    deleteLater();
}
