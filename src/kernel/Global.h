#pragma once

// Process-wide helpers every component leans on: assertion reports, the one
// fatal end of the program, and the thread helpers that name log lines and
// tell long loops when to stop. All callable from any thread.

#include <QString>
#include <QVariant>
#include <QtGlobal>

// Assertion reporters: one "[Assert]" entry, then the caller goes on.
void kmPrintAssert(const char *condition, const char *sourceFile, int line, const char *message);
void kmReturnAssertMsg(const char *condition, const char *sourceFile, int line,
                       const char *returnValue);
void kmDebugBreak(const char *condition, const char *sourceFile, int line);
// Ends the process through printFatalMessage().
[[noreturn]] void kmCoreDump(const char *condition, const char *sourceFile, int line);
[[noreturn]] void printFatalMessage(const char *sourceFile, const char *function, unsigned line,
                                    const char *message);

QString getCurrentThreadName();
QVariant getCurrentThreadInfo();
Qt::HANDLE getCurrentThreadID();
void setCurrentThreadName(const QString &name);
void setCurrentThreadInfo(const QVariant &info);
bool isCurrentThreadRunningInteruptRequested();
bool isCurrentThreadRunningNotInteruptRequested();
bool isCurrentThreadFinished();
bool kmCheckMainThread();
bool kmCheckKernelMainThread();
bool kmCheckMainThreadOrKernelMainThread();
bool kmCheckModelDataFetcherThread();
bool kmCheckGuiThread();

// Assertion sites. The condition's source text is what the report quotes.
#define KM_ASSERT(cond)                                     \
    do {                                                    \
        if (!(cond))                                        \
            kmPrintAssert(#cond, __FILE__, __LINE__, nullptr); \
    } while (false)

#define KM_ASSERT_MSG(cond, msg)                        \
    do {                                                \
        if (!(cond))                                    \
            kmPrintAssert(#cond, __FILE__, __LINE__, msg); \
    } while (false)

// Reports and returns the value when the condition fails.
#define KM_ASSERT_RETURN(cond, value)                            \
    do {                                                         \
        if (!(cond)) {                                           \
            kmReturnAssertMsg(#cond, __FILE__, __LINE__, #value); \
            return value;                                        \
        }                                                        \
    } while (false)

#define KM_ASSERT_RETURN_VOID(cond)                              \
    do {                                                         \
        if (!(cond)) {                                           \
            kmReturnAssertMsg(#cond, __FILE__, __LINE__, "void"); \
            return;                                              \
        }                                                        \
    } while (false)
