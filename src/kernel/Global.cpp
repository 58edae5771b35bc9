/*
 * Reports failed assertions, ends the process on a fatal error, and answers questions about the
 * calling thread. The three non-fatal reporters first ask shouldLog() with the shared "[Assert]"
 * tag, then log the text from assertText() and return. kmCoreDump() skips that filter and ends in
 * printFatalMessage(), which does not return. The thread helpers work on QThread::currentThread():
 * the name lives in its objectName and the info in a property, and both come back in the fatal
 * message.
 */
#include "kernel/Global.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageLogger>
#include <QThread>

#include "kernel/LogContext.h"
#include "kernel/Logging.h"
#include "misc/CallStack.h"

namespace {
const QString kAssertTag = QStringLiteral("[Assert]");

QString assertText(const char *condition, const char *sourceFile, int line)
{
    return QStringLiteral("ASSERT: \"%1\" in file %2, line %3")
        .arg(QString::fromLatin1(condition), CLogContext::fileNameOf(sourceFile))
        .arg(line);
}
}

void kmPrintAssert(const char *condition, const char *sourceFile, int line, const char *message)
{
    // Asked before the text is built, so a filtered assertion costs no formatting.
    if (!shouldLog(QtCriticalMsg, kAssertTag))
        return;
    QString text = assertText(condition, sourceFile, line);
    // KM_ASSERT passes null here; KM_ASSERT_MSG passes its message, which is read as UTF-8.
    if (message)
        text = QStringLiteral("%1, msg %2").arg(text, QString::fromUtf8(message));
    getLogMessageTemplate(__FILE__, "kmPrintAssert", __LINE__, QtCriticalMsg, kAssertTag) << text;
}

void kmReturnAssertMsg(const char *condition, const char *sourceFile, int line,
                       const char *returnValue)
{
    if (!shouldLog(QtCriticalMsg, kAssertTag))
        return;
    // The macro hands over the source text of the value, not its result: KM_ASSERT_RETURN(p, -1)
    // logs: will return "-1".
    const QString text = QStringLiteral("%1. will return \"%2\"")
                             .arg(assertText(condition, sourceFile, line),
                                  QString::fromLatin1(returnValue));
    getLogMessageTemplate(__FILE__, "kmReturnAssertMsg", __LINE__, QtCriticalMsg, kAssertTag)
        << text;
}

void kmDebugBreak(const char *condition, const char *sourceFile, int line)
{
    if (!shouldLog(QtCriticalMsg, kAssertTag))
        return;
    // Logs the assertion with a call stack and returns; execution is not stopped.
    getLogMessageTemplate(__FILE__, "kmDebugBreak", __LINE__, QtCriticalMsg, kAssertTag)
        << assertText(condition, sourceFile, line) << CCallStack(0);
}

void kmCoreDump(const char *condition, const char *sourceFile, int line)
{
    const QByteArray text = assertText(condition, sourceFile, line).toLocal8Bit();
    printFatalMessage(__FILE__, "kmCoreDump", __LINE__, text.constData());
}

void printFatalMessage(const char *sourceFile, const char *function, unsigned line,
                       const char *message)
{
    // Named locals, because fatal() reads their raw pointers and temporaries would be gone by
    // then.
    const QByteArray file = CLogContext::fileNameOf(sourceFile).toLocal8Bit();
    const QByteArray info = getCurrentThreadInfo().toString().toLocal8Bit();
    const QByteArray name = getCurrentThreadName().toLocal8Bit();
    // "%i" needs an int, so the handle is cut to its low 32 bits: 0x7f0012345678 is printed as
    // 305419896 (0x12345678).
    const int id = static_cast<int>(
        static_cast<quint32>(reinterpret_cast<quintptr>(getCurrentThreadID())));
    QMessageLogger().fatal("[ %i : %s : %s] [ %s : %i : %s ] %s", id, name.constData(),
                           info.constData(), file.constData(), static_cast<int>(line),
                           function ? function : "", message ? message : "");
    // fatal() aborts; this keeps the compiler's [[noreturn]] promise.
    std::abort();
}

QString getCurrentThreadName()
{
    // Null while no application object exists; the main thread is then named like other threads.
    QCoreApplication *app = QCoreApplication::instance();
    QThread *thread = QThread::currentThread();
    if (app && thread == app->thread())
        return QStringLiteral("MAIN");
    if (thread) {
        if (!thread->objectName().isEmpty())
            return thread->objectName();
        return QStringLiteral("(%1)").arg(
            static_cast<quint64>(reinterpret_cast<quintptr>(QThread::currentThreadId())));
    }
    return QStringLiteral("unknown thread");
}

QVariant getCurrentThreadInfo()
{
    QThread *thread = QThread::currentThread();
    return thread ? thread->property("info") : QVariant();
}

Qt::HANDLE getCurrentThreadID()
{
    return QThread::currentThreadId();
}

void setCurrentThreadName(const QString &name)
{
    if (QThread *thread = QThread::currentThread())
        thread->setObjectName(name);
}

void setCurrentThreadInfo(const QVariant &info)
{
    // An invalid QVariant removes the dynamic property again.
    if (QThread *thread = QThread::currentThread())
        thread->setProperty("info", info);
}

bool isCurrentThreadRunningInteruptRequested()
{
    QThread *thread = QThread::currentThread();
    return thread && thread->isRunning() && thread->isInterruptionRequested();
}

bool isCurrentThreadRunningNotInteruptRequested()
{
    QThread *thread = QThread::currentThread();
    // Not the negation of the check above: for a thread that is not running both return false.
    return thread && thread->isRunning() && !thread->isInterruptionRequested();
}

bool isCurrentThreadFinished()
{
    QThread *thread = QThread::currentThread();
    return thread && thread->isFinished();
}

bool kmCheckMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool kmCheckKernelMainThread()
{
    QThread *thread = QThread::currentThread();
    // Relies on the thread's objectName, so renaming that thread makes this check fail.
    return thread && thread->objectName() == QLatin1String("KERN");
}

bool kmCheckMainThreadOrKernelMainThread()
{
    return kmCheckMainThread() || kmCheckKernelMainThread();
}

bool kmCheckModelDataFetcherThread()
{
    QThread *thread = QThread::currentThread();
    return thread && thread->objectName() == QLatin1String("FETCH");
}

bool kmCheckGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    // inherits() compares class names, so a console application is told apart without naming the
    // GUI class in code.
    return app && QThread::currentThread() == app->thread()
        && app->inherits("QGuiApplication");
}
