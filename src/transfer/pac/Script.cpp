#include "Script.h"

#include <future>
#include <memory>

#include <unistd.h>

#include <QFile>

#include <QMetaObject>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptProgram>
#include <QScriptValue>
#include <QScriptValueList>
#include <QSemaphore>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "kernel/Logging.h"
#include "platform/tsan/TsanAnnotations.h"
#include "transfer/pac/ScriptFunctions.h"

namespace {
std::atomic<qint64> g_PacRunTimeLimitMs {Script::kDefaultRunTimeLimitMs};
std::atomic<qint64> g_PacMemoryLimitBytes {Script::kDefaultMemoryLimitBytes};

// How often a running script's memory is looked at.
const int kPacMemoryCheckIntervalMs = 50;

// The process's resident memory, or -1 where the system does not say.
qint64 pacResidentBytes()
{
    QFile file(QStringLiteral("/proc/self/statm"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.read(256).split(' ');
    bool ok = false;
    const qint64 pages = fields.size() > 1 ? fields.at(1).toLongLong(&ok) : -1;
    const long pageSize = sysconf(_SC_PAGESIZE);
    return ok && pageSize > 0 ? pages * pageSize : -1;
}

// How often a running script lets its thread look at the abort timer. The
// engine checks on loop back-edges, so even an empty endless loop is caught.
const int kPacEventCheckIntervalMs = 20;

// How long a caller waits for a run to end: the limit, then as long again and a
// second more, since an abort takes effect only at the script's next check and
// a native call (a host lookup) has to return first; at least the limit, a
// host lookup's time-out and a second, as a lookup is given up only then.
qint64 pacCallerWaitMs(qint64 limitMs)
{
    return qMax(2 * limitMs, limitMs + pacLookupTimeoutMs()) + 1000;
}

// Calls its first argument with the other two and the global object as `this`,
// whatever the script did to Function.prototype.
QScriptValue pacInvokeWithGlobalThis(QScriptContext *context, QScriptEngine *engine)
{
    // Script code again: not watched (see runOnEngine()).
    const CTsanQtCodeScope qtCode;
    return context->argument(0).call(
        engine->globalObject(), QScriptValueList {context->argument(1), context->argument(2)});
}

QString pacTooLongWarning(qint64 limitMs)
{
    return QStringLiteral("Stopped the proxy auto-config script: it ran longer than %1 ms.").arg(limitMs);
}

QString pacTooBigWarning(qint64 limitBytes)
{
    return QStringLiteral("Stopped the proxy auto-config script: it took more than %1 bytes of memory.")
        .arg(limitBytes);
}
} // namespace

// The outcome of one run, filled on the engine's thread.
struct CPacRunOutcome
{
    enum Kind
    {
        Done,
        Failed,
        // Cut off: ran too long, or took too much memory.
        Aborted,
        TooBig
    };
    Kind kind = Done;
    // The script's answer (evaluation only); null unless Done.
    QString answer;
    // What the caller logs for a failure.
    QString warning;
};

// The script engine and its abort timer, on the script's own thread. No other
// thread touches the engine. While a script runs the engine processes this
// thread's events, which are only the timer and the queued runs; a run is never
// queued while another one runs.
class CPacScriptWorker : public QObject
{
public:
    CPacScriptWorker(qint64 limitMs, qint64 memoryLimitBytes)
        : m_LimitMs(limitMs)
        , m_MemoryLimitBytes(memoryLimitBytes)
    {
    }

    ~CPacScriptWorker() override
    {
        // JavaScriptCore frees into its own allocator, which engines on other
        // threads draw from.
        const CTsanQtCodeScope qtCode;
        delete m_Engine;
    }

    // Set by the caller when it queues a run, cleared here when the run ended.
    std::atomic<bool> busy {false};

    void load(const QString &text, CPacRunOutcome &outcome)
    {
        m_Engine = new QScriptEngine;
        m_Engine->setProcessEventsInterval(kPacEventCheckIntervalMs);
        m_Timer = new QTimer(this);
        m_Timer->setSingleShot(true);
        m_Timer->setInterval(int(m_LimitMs));
        QObject::connect(m_Timer, &QTimer::timeout, this, [this]() {
            const CTsanOwnCodeScope watched;
            abort(CPacRunOutcome::Aborted);
        });
        // A script that piles up data grows the process: its run is cut off
        // once the growth since the run began passes the limit.
        m_MemoryTimer = new QTimer(this);
        m_MemoryTimer->setInterval(kPacMemoryCheckIntervalMs);
        QObject::connect(m_MemoryTimer, &QTimer::timeout, this, [this]() {
            const CTsanOwnCodeScope watched;
            const qint64 resident = pacResidentBytes();
            if (m_StartResident >= 0 && resident >= 0 && resident - m_StartResident > m_MemoryLimitBytes)
                abort(CPacRunOutcome::TooBig);
        });
        // The engine's own "print" would write to the agent's standard output.
        m_Engine->globalObject().setProperty(QStringLiteral("print"), QScriptValue());
        registerFunctions(m_Engine);

        const QScriptProgram program(text, QString(), 1);
        startRun();
        const QScriptValue result = m_Engine->evaluate(program);
        if (m_Engine->hasUncaughtException() || result.isError())
        {
            QString exception;
            if (m_Engine->hasUncaughtException())
            {
                const QScriptValue value = m_Engine->uncaughtException();
                m_Engine->clearExceptions();
                textOf(value, exception);
            }
            outcome.kind = CPacRunOutcome::Failed;
            outcome.warning = exception;
        }
        finishRun(outcome);
    }

    // Every step that may run script code (a getter, a toString of the
    // script's own) runs as an evaluation under the running limit: only an
    // evaluation lets the engine check the abort timer.
    void call(const QString &url, const QString &host, CPacRunOutcome &outcome)
    {
        QScriptContext *context = m_Engine->pushContext();
        QScriptValue locals = context->activationObject();
        const QScriptValue missing = m_Engine->newObject();
        locals.setProperty(QStringLiteral("pacMissing"), missing);
        locals.setProperty(QStringLiteral("pacUrl"), QScriptValue(url));
        locals.setProperty(QStringLiteral("pacHost"), QScriptValue(host));
        locals.setProperty(QStringLiteral("pacInvoke"), m_Engine->newFunction(pacInvokeWithGlobalThis, 3));
        startRun();
        runCall(locals, missing, outcome);
        m_Engine->clearExceptions();
        m_Engine->popContext();
        finishRun(outcome);
    }

private:
    void runCall(QScriptValue &locals, const QScriptValue &missing, CPacRunOutcome &outcome)
    {
        // The global "FindProxyForURL", else "FindProxyForURLEx" (prototype chain included).
        const QScriptValue function = m_Engine->evaluate(m_LookupProgram);
        if (m_Aborted)
            return;
        if (m_Engine->hasUncaughtException())
        {
            outcome.kind = CPacRunOutcome::Failed;
            outcome.warning = QStringLiteral("Got an invalid reply when calling FindProxyForURL");
            return;
        }
        if (function.strictlyEquals(missing))
        {
            outcome.kind = CPacRunOutcome::Failed;
            outcome.warning = QStringLiteral("Could not find 'FindProxyForURL' or 'FindProxyForURLEx'");
            return;
        }
        // A property that is no function gives an empty answer.
        if (!function.isFunction())
        {
            outcome.answer = QStringLiteral("");
            return;
        }

        locals.setProperty(QStringLiteral("pacFunction"), function);
        const QScriptValue result = m_Engine->evaluate(m_CallProgram);
        if (m_Aborted)
            return;
        // A thrown value that is no error object is a failure too, not an answer.
        if (m_Engine->hasUncaughtException() || result.isError())
        {
            m_Engine->clearExceptions();
            QString functionText;
            textOf(function, functionText);
            outcome.kind = CPacRunOutcome::Failed;
            outcome.warning = QStringLiteral("Got an invalid reply when calling %1").arg(functionText);
            return;
        }
        QString answer;
        if (!textOf(result, answer))
        {
            outcome.kind = CPacRunOutcome::Failed;
            outcome.warning = QStringLiteral("Got an invalid reply when calling FindProxyForURL");
            return;
        }
        outcome.answer = answer;
    }

    // The text of a value. An object's conversion may run the script's own
    // code, so it is evaluated under the limit; false when it threw or was cut off.
    bool textOf(const QScriptValue &value, QString &text)
    {
        if (!value.isObject())
        {
            text = value.toString();
            return true;
        }
        if (m_Aborted)
            return false;
        QScriptContext *context = m_Engine->pushContext();
        context->activationObject().setProperty(QStringLiteral("pacValue"), value);
        const QScriptValue converted = m_Engine->evaluate(m_TextProgram);
        const bool threw = m_Engine->hasUncaughtException();
        m_Engine->clearExceptions();
        m_Engine->popContext();
        if (m_Aborted || threw || !converted.isString())
            return false;
        text = converted.toString();
        return true;
    }

    void abort(CPacRunOutcome::Kind kind)
    {
        if (m_Aborted)
            return;
        m_Aborted = true;
        m_AbortKind = kind;
        m_Engine->abortEvaluation();
    }

    void startRun()
    {
        m_Aborted = false;
        m_StartResident = pacResidentBytes();
        m_Timer->start();
        m_MemoryTimer->start();
    }

    // A run that was cut off fails, whatever its steps found.
    void finishRun(CPacRunOutcome &outcome)
    {
        m_Timer->stop();
        m_MemoryTimer->stop();
        if (!m_Aborted)
            return;
        m_Engine->clearExceptions();
        // What it piled up goes, as far as the script's globals let go of it.
        m_Engine->collectGarbage();
        outcome.kind = m_AbortKind;
        outcome.answer = QString();
        outcome.warning = m_AbortKind == CPacRunOutcome::TooBig ? pacTooBigWarning(m_MemoryLimitBytes)
                                                                : pacTooLongWarning(m_LimitMs);
    }

    const qint64 m_LimitMs;
    const qint64 m_MemoryLimitBytes;
    QScriptEngine *m_Engine = nullptr;
    QTimer *m_Timer = nullptr;
    QTimer *m_MemoryTimer = nullptr;
    qint64 m_StartResident = -1;
    bool m_Aborted = false;
    CPacRunOutcome::Kind m_AbortKind = CPacRunOutcome::Aborted;
    // Evaluated in a context of their own whose locals hold the values they
    // name; `this` is the global object there.
    const QScriptProgram m_LookupProgram {QStringLiteral(
        "('FindProxyForURL' in this) ? FindProxyForURL"
        " : (('FindProxyForURLEx' in this) ? FindProxyForURLEx : pacMissing)")};
    const QScriptProgram m_CallProgram {QStringLiteral("pacInvoke(pacFunction, pacUrl, pacHost)")};
    const QScriptProgram m_TextProgram {QStringLiteral("String(pacValue)")};
};

Script::Script(const QString &text)
    : m_LimitMs(g_PacRunTimeLimitMs.load())
    , m_Thread(new QThread)
    , m_Worker(new CPacScriptWorker(m_LimitMs, g_PacMemoryLimitBytes.load()))
{
    m_Thread->setObjectName(QStringLiteral("ProxyAutoConfig"));
    m_Worker->moveToThread(m_Thread);
    QObject::connect(m_Thread, &QThread::finished, m_Worker, &QObject::deleteLater);
    // The first run is posted only once the engine's thread has its event
    // loop (made before "started" is emitted there): waited for through a
    // promise, which every checker sees, not through Qt's own wake-up.
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> started = ready->get_future();
    QObject::connect(m_Thread, &QThread::started, m_Worker, [ready] { ready->set_value(); },
        Qt::DirectConnection);
    std::shared_future<void> quitPosted = m_QuitPosted.get_future().share();
    QObject::connect(m_Thread, &QThread::finished, m_Worker, [quitPosted] { quitPosted.wait(); },
        Qt::DirectConnection);
    m_Thread->start();
    started.wait();

    CPacRunOutcome outcome;
    if (!runOnEngine([text](CPacScriptWorker &worker, CPacRunOutcome &out) { worker.load(text, out); }, outcome))
        return;
    if (outcome.kind != CPacRunOutcome::Done)
    {
        m_Error = true;
        KM_WARNING.noquote() << outcome.warning;
    }
}

Script::~Script()
{
    m_Thread->quit();
    m_QuitPosted.set_value();
    if (m_Thread->wait(pacCallerWaitMs(m_LimitMs)))
    {
        delete m_Thread;
        return;
    }
    // A native call of the script still runs and cannot be interrupted; the
    // thread ends after it and deletes the engine. Its thread object is left
    // behind rather than destroyed while it runs.
    KM_WARNING << "Left the proxy auto-config script's thread to finish on its own.";
}

QString Script::evaluate(const QUrl &url)
{
    // The script is downloaded code that may leak what it is given (a host
    // lookup is enough): it gets neither the URL's user and password nor its
    // query and fragment, which carry access keys.
    const QString urlText = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString host = url.host(QUrl::FullyDecoded);

    CPacRunOutcome outcome;
    if (!runOnEngine([urlText, host](CPacScriptWorker &worker, CPacRunOutcome &out) { worker.call(urlText, host, out); },
            outcome))
        return QString();
    if (outcome.kind != CPacRunOutcome::Done)
    {
        KM_WARNING.noquote() << outcome.warning;
        m_Error = true;
        return QString();
    }
    return outcome.answer;
}

bool Script::runOnEngine(const std::function<void(CPacScriptWorker &, CPacRunOutcome &)> &job, CPacRunOutcome &outcome)
{
    struct State
    {
        QSemaphore done;
        CPacRunOutcome outcome;
    };
    // The engine's thread still runs after a caller gave up; the busy flag
    // keeps further runs from queueing behind it.
    if (m_Worker->busy.load())
    {
        m_Error = true;
        KM_WARNING << "Failed to ask the proxy auto-config script: an earlier run has not ended.";
        return false;
    }
    const QSharedPointer<State> state = QSharedPointer<State>::create();
    m_Worker->busy = true;
    QMetaObject::invokeMethod(m_Worker, [worker = m_Worker, job, state]() {
        const QSharedPointer<State> keep = state;
        {
            // JavaScriptCore hands memory between the engines of different
            // threads through its own allocator and locks, which the thread
            // checker cannot see: the engine's work is not watched, our
            // functions that the script calls are (CTsanOwnCodeScope).
            const CTsanQtCodeScope qtCode;
            job(*worker, keep->outcome);
        }
        worker->busy = false;
        // Qt's semaphore is invisible to the thread checker: the hand-back
        // of the outcome (and of this call's memory) is marked for it.
        KM_TSAN_RELEASE(keep.data());
        keep->done.release();
    }, Qt::QueuedConnection);
    if (!state->done.tryAcquire(1, int(pacCallerWaitMs(m_LimitMs))))
    {
        m_Error = true;
        KM_WARNING.noquote() << pacTooLongWarning(m_LimitMs);
        return false;
    }
    KM_TSAN_ACQUIRE(state.data());
    outcome = state->outcome;
    return true;
}

qint64 Script::setRunTimeLimitForTesting(qint64 limitMs)
{
    return g_PacRunTimeLimitMs.exchange(limitMs);
}

qint64 Script::setMemoryLimitForTesting(qint64 limitBytes)
{
    return g_PacMemoryLimitBytes.exchange(limitBytes);
}
