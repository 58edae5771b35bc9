/*
 * Finds clock jumps by comparing the time between two ticks of a periodic timer with the expected
 * period, and date changes by a single-shot timer aimed at local midnight. The private object owns
 * both timers, but their timeouts arrive at slots of the public object, which forwards them; the
 * private object then emits the signals through its owner. Construction attaches the private part,
 * connects the signals and starts the timers, in that order.
 */
#include "app/ApplicationEventFilter.h"

#include <QCoreApplication>
#include <QDateTime>

#include "core/Activities.h"
#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

qint64 KMApplicationEventFilterPrivate::refTS = 0;

KMApplicationEventFilterPrivate::KMApplicationEventFilterPrivate() = default;

KMApplicationEventFilterPrivate::~KMApplicationEventFilterPrivate() = default;

void KMApplicationEventFilterPrivate::initialize()
{
}

void KMApplicationEventFilterPrivate::finalize()
{
}

bool KMApplicationEventFilterPrivate::x11NativeEventFilter(xcb_generic_event_t *)
{
    return false;
}

QTimeZone KMApplicationEventFilterPrivate::localTimeZone() const
{
    return QDateTime::currentDateTime().timeZone();
}

qint64 KMApplicationEventFilterPrivate::currentMSecsSinceEpoch() const
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

QDate KMApplicationEventFilterPrivate::currentLocalDate() const
{
    return QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch(), localTimeZone()).date();
}

qint64 KMApplicationEventFilterPrivate::msecsToNextMidnight() const
{
    const QTimeZone zone = localTimeZone();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(currentMSecsSinceEpoch(), zone);
    // Adding a calendar day, not 24 hours, allows for a change of offset: at the start of a
    // 23-hour day the result is 82800000, at 23:59:30 it is 30000.
    const QDateTime midnight(now.date().addDays(1), QTime(0, 0), zone);
    return qMax<qint64>(0, now.msecsTo(midnight));
}

void KMApplicationEventFilterPrivate::attach(KMApplicationEventFilter *owner)
{
    m_Owner = owner;
    m_CurrentDate = currentLocalDate();
    m_TimeZone = localTimeZone();

    m_DayTimer.setSingleShot(true);
    m_DayTimer.setTimerType(Qt::VeryCoarseTimer);
    m_DayTimer.setInterval(int(qMin<qint64>(msecsToNextMidnight(), INT_MAX)));

    m_ClockTimer.setSingleShot(false);
    m_ClockTimer.setInterval(kClockPeriodMs);
}

void KMApplicationEventFilterPrivate::checkSystemTime()
{
    const qint64 now = currentMSecsSinceEpoch();
    if (refTS == 0) {
        refTS = now;
        return;
    }
    const qint64 old = refTS;
    refTS = now;
    // Ticks 56000 to 64000 ms apart pass as normal. A clock put ahead by 10 s between two ticks
    // gives 70000, a jump; since refTS has already moved on, the next tick doesn't report it
    // again.
    const qint64 difference = qAbs(now - old);
    if (difference < kClockPeriodMs - kClockToleranceMs
        || difference > kClockPeriodMs + kClockToleranceMs)
        handleSystemTimeChanged();
}

void KMApplicationEventFilterPrivate::handleSystemTimeChanged()
{
    // Dropped before the signals go out, so that a directly connected slot doesn't get old texts.
    CActivities::instance()->invalidateLocalDateStrings();
    checkDateChange();
    if (localTimeZone() != m_TimeZone)
        emit m_Owner->timeZoneChanged();
    emit m_Owner->systemTimeChanged();
}

void KMApplicationEventFilterPrivate::checkDateChange()
{
    const QDate today = currentLocalDate();
    if (today != m_CurrentDate) {
        const QDate old = m_CurrentDate;
        // Stored before the emit, so that a check made by a slot during the signal doesn't report
        // the same change twice.
        m_CurrentDate = today;
        emit m_Owner->currentDateChanged(old);
    }
    // A clock jump moves midnight relative to now, so a running timer is re-aimed. After its own
    // timeout the single-shot timer is inactive and needs a new start; if it fired slightly early,
    // it runs again for the rest.
    m_DayTimer.setInterval(int(qMin<qint64>(msecsToNextMidnight(), INT_MAX)));
    if (!m_DayTimer.isActive())
        m_DayTimer.start();
}

void KMApplicationEventFilterPrivate::resetReferenceForTesting()
{
    refTS = 0;
}

KMApplicationEventFilter::KMApplicationEventFilter()
    : d(new KMApplicationEventFilterPrivate)
{
    init();
}

// Takes ownership: the destructor deletes dd, so it must come from new.
KMApplicationEventFilter::KMApplicationEventFilter(KMApplicationEventFilterPrivate &dd)
    : d(&dd)
{
    init();
}

KMApplicationEventFilter::~KMApplicationEventFilter()
{
    d->m_DayTimer.stop();
    d->m_ClockTimer.stop();
    delete d;
}

void KMApplicationEventFilter::init()
{
    d->attach(this);
    d->initialize();

    // Queued, so the board's listeners run from the event loop and not inside the check that
    // emits.
    if (CSwitchBoard *board = CSwitchBoard::instance()) {
        bool connect_result = connect(this, SIGNAL(systemTimeChanged()), board,
                                      SIGNAL(systemTimeChanged()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(currentDateChanged(QDate)), board,
                                 SIGNAL(currentDateChanged(QDate)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(timeZoneChanged()), board,
                                 SIGNAL(timeZoneChanged()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(darkModeChanged()), board,
                                 SIGNAL(darkModeChanged()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }

    bool connect_result = connect(&d->m_DayTimer, SIGNAL(timeout()), this, SLOT(checkDateChange()));
    KM_ASSERT(connect_result);
    connect_result = connect(&d->m_ClockTimer, SIGNAL(timeout()), this, SLOT(checkSystemTime()));
    KM_ASSERT(connect_result);

    // With refTS still 0 this only records the reference that the first tick, 60 s later, is
    // compared with.
    d->checkSystemTime();
    d->m_ClockTimer.start();
    d->m_DayTimer.start();
}

void KMApplicationEventFilter::install()
{
    KM_ASSERT_RETURN_VOID(qApp);
    qApp->installEventFilter(this);
}

void KMApplicationEventFilter::uninstall()
{
    KM_ASSERT_RETURN_VOID(qApp);
    qApp->removeEventFilter(this);
    d->m_DayTimer.stop();
    d->m_ClockTimer.stop();
}

bool KMApplicationEventFilter::eventFilter(QObject *obj, QEvent *event)
{
    return QObject::eventFilter(obj, event);
}

// The cast holds only for XCB events; false leaves the event to Qt.
bool KMApplicationEventFilter::nativeEventFilter(const QByteArray &eventType, void *message,
                                                 long *)
{
    if (eventType == "xcb_generic_event_t")
        return d->x11NativeEventFilter(static_cast<xcb_generic_event_t *>(message));
    return false;
}

void KMApplicationEventFilter::checkDateChange()
{
    d->checkDateChange();
}

void KMApplicationEventFilter::checkSystemTime()
{
    d->checkSystemTime();
}
