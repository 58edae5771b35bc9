#pragma once

// The logging convention of the whole program. A call site asks shouldLog()
// first (so a filtered message costs one comparison), then streams its text
// into the debug stream of getLogMessageTemplate(), which starts with the
// context marker "<@[tag|file|function|line]@>". Use the macros:
//
//     KM_INFO << "Archived version." << "Space:" << spaceId;
//     KM_ERROR << "Failed to open file." << "Path:" << path << "Reason:" << reason;
//
// Tags and their Qt types: [Trace] and [Log] debug, [Info] and [Warning]
// warning, [Error], [Critical] and [Assert] critical.

#include <QDebug>
#include <QString>

bool shouldLog(QtMsgType type, const QString &tag);
QDebug getLogMessageTemplate(const char *sourceFile, const char *function, unsigned line,
                             QtMsgType type, const QString &tag);

// A loop that runs at most once, not an if: a call site inside an unbraced
// if/else keeps its own else, and the compiler has no ambiguous else to warn of.
#define KM_LOG_STREAM(type, tag)                                                        \
    for (bool kmLogWanted = shouldLog(type, QStringLiteral(tag)); kmLogWanted;          \
         kmLogWanted = false)                                                           \
        getLogMessageTemplate(__FILE__, __func__, __LINE__, type, QStringLiteral(tag))

#define KM_TRACE KM_LOG_STREAM(QtDebugMsg, "[Trace]")
#define KM_LOG KM_LOG_STREAM(QtDebugMsg, "[Log]")
#define KM_INFO KM_LOG_STREAM(QtWarningMsg, "[Info]")
#define KM_WARNING KM_LOG_STREAM(QtWarningMsg, "[Warning]")
#define KM_ERROR KM_LOG_STREAM(QtCriticalMsg, "[Error]")
#define KM_CRITICAL KM_LOG_STREAM(QtCriticalMsg, "[Critical]")
