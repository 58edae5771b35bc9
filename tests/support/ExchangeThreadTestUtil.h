#pragma once

// Waits on the registration exchange thread, which runs its work one item
// after another: an item handed over now runs after everything before it.

#include <atomic>
#include <functional>
#include <memory>

#include <QSemaphore>
#include <QtTest>

#include "RegServerCom/RegExchangeTurn.h"

namespace ExchangeThreadTestUtil {

// True once everything handed to the exchange thread before this call has
// run (false after `timeoutMs`).
inline bool drain(int timeoutMs = 60 * 1000)
{
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    CRegExchangeTurn::instance()->runOnExchangeThread([reached] { reached->store(true); });
    return QTest::qWaitFor([reached] { return reached->load(); }, timeoutMs);
}

// True once nothing holds or waits for the registration's turn (false
// after `timeoutMs`): what was queued in the line before has run.
inline bool settleLine(int timeoutMs = 60 * 1000)
{
    return QTest::qWaitFor(
        [] {
            const CRegExchangeTurn *turn = CRegExchangeTurn::instance();
            return !turn->isTaken() && turn->queuedCount() == 0;
        },
        timeoutMs);
}

// Holds the exchange thread until open() (or the end of the object): what
// is handed over meanwhile waits behind it.
class CGate
{
    Q_DISABLE_COPY(CGate)

public:
    CGate()
        : m_Open(std::make_shared<QSemaphore>(0))
    {
        const std::shared_ptr<QSemaphore> open = m_Open;
        CRegExchangeTurn::instance()->runOnExchangeThread([open] { open->tryAcquire(1, 60 * 1000); });
    }
    ~CGate() { open(); }
    void open()
    {
        if (!m_Opened)
            m_Open->release();
        m_Opened = true;
    }

private:
    std::shared_ptr<QSemaphore> m_Open;
    bool m_Opened = false;
};

} // namespace ExchangeThreadTestUtil
