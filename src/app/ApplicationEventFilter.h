#pragma once

// Watches the machine's wall clock and reports, program-wide through the
// switchboard, when the local date changes (midnight or a clock change), when
// the system time jumps, and when the local time zone is found changed after
// such a jump. A clock jump also drops the activities' cached date texts.
//
// The entry point creates one watcher after a successful start and installs
// it; it lives on the main thread until the event loop has ended. Its timers
// start in the constructor; install() only adds a pass-through event filter.
//
//   clock timer (60 s) --> checkSystemTime --jump?--> handleSystemTimeChanged
//   day timer (midnight) --> checkDateChange <-----------------'
//
// The private part reads time only through its seam (CClock for the instant,
// localTimeZone() for the zone), so tests move time without waiting.

#include <QAbstractNativeEventFilter>
#include <QDate>
#include <QObject>
#include <QTimeZone>
#include <QTimer>

#include "kernel/Kernel.h"

class KMApplicationEventFilter;
struct xcb_generic_event_t;

class KMApplicationEventFilterPrivate
{
    Q_DISABLE_COPY(KMApplicationEventFilterPrivate)

public:
    KMApplicationEventFilterPrivate();
    virtual ~KMApplicationEventFilterPrivate();

    // Platform hooks; nothing to do on this platform.
    virtual void initialize();
    virtual void finalize();
    virtual bool x11NativeEventFilter(xcb_generic_event_t *event);

    // Clock seam. The zone of the local wall clock; the instant comes from CClock.
    virtual QTimeZone localTimeZone() const;
    qint64 currentMSecsSinceEpoch() const;
    QDate currentLocalDate() const;
    // Milliseconds from now to the next local midnight (tomorrow 00:00:00.000).
    qint64 msecsToNextMidnight() const;

    // Binds the private part to its public object: records the current date
    // and zone and sets both timers up (not started).
    void attach(KMApplicationEventFilter *owner);

    void checkSystemTime();
    void checkDateChange();
    void handleSystemTimeChanged();

    // The shared reference of checkSystemTime() back to 0, so that the next
    // check only sets it again (tests start each case from a fresh process state).
    static void resetReferenceForTesting();

    KMApplicationEventFilter *m_Owner = nullptr;
    QDate m_CurrentDate;
    QTimeZone m_TimeZone;
    QTimer m_DayTimer;
    QTimer m_ClockTimer;

    // Milliseconds of the last clock check; 0 until the first one. Shared by
    // every watcher of the process and touched only on the main thread.
    static qint64 refTS;

    // Period of the clock timer; a tick further than the tolerance from it
    // means the clock was set or the machine slept.
    static constexpr int kClockPeriodMs = 60000;
    static constexpr int kClockToleranceMs = 4000;
};

class KMApplicationEventFilter : public QObject, public QAbstractNativeEventFilter, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(KMApplicationEventFilter)

public:
    KMApplicationEventFilter();
    // Takes over the given private part (a platform variant or a test's seam).
    explicit KMApplicationEventFilter(KMApplicationEventFilterPrivate &d);
    ~KMApplicationEventFilter() override;

    void install();
    void uninstall();

    bool eventFilter(QObject *obj, QEvent *event) override;
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

    KMApplicationEventFilterPrivate *d_func() const { return d; }

signals:
    void systemTimeChanged();
    void currentDateChanged(QDate old);
    void timeZoneChanged();
    void darkModeChanged();

private slots:
    void checkDateChange();
    void checkSystemTime();

private:
    void init();

    KMApplicationEventFilterPrivate *d;

    friend class KMApplicationEventFilterPrivate;
};
