#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "kernel/LogContext.h"

// Collects every log message while it lives (from any thread), with the
// context taken apart as the logger would. Restores the previous message
// handler when it goes out of scope. One capture at a time.
class CLogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        CLogContext context;
        QString text;
        // The writing thread's context stack when the message was logged,
        // innermost first: what the log writer appends after " Stack: ".
        QStringList stack;
    };

    CLogCapture();
    ~CLogCapture();

    QList<Entry> entries() const;
    QStringList texts() const;
    // Entries whose tag equals the given one ("[Assert]").
    QList<Entry> withTag(const QString &tag) const;
    // The condition texts of the "[Assert]" reports, in order (the quoted
    // part of 'ASSERT: "<condition>" in file ...'), without file or line.
    QStringList assertConditions() const;
    // True when some message text contains the fragment.
    bool contains(const QString &fragment) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex m_Mutex;
    QList<Entry> m_Entries;
    QtMessageHandler m_Previous;
};
