#pragma once

#include <QString>
#include <QtGlobal>

// The context of one log message: where it was raised (thread, source file,
// function, line) and its tag. Call sites put the location in front of the text
// as a marker; the message handler takes it apart again with fromMessage() and
// lays it out with toLogString(). Plain value, used on any thread.
class CLogContext
{
public:
    CLogContext();
    CLogContext(const char *sourcePath, const char *function, unsigned line, const QString &tag);
    CLogContext(const QString &file, const QString &function, const QString &line,
                const QString &tag);
    virtual ~CLogContext();

    CLogContext(const CLogContext &) = default;
    CLogContext &operator=(const CLogContext &) = default;

    static QString qtMsgTypeToString(QtMsgType type);
    // Parses a leading context marker and removes it (and the blank behind it)
    // from the text; without a valid marker the text stays as it is.
    static CLogContext fromMessage(QString &text, QtMsgType type);

    QString toLogString(bool minimalOutput, bool perThreadLogging) const;

    const QString &threadId() const { return m_ThreadId; }
    const QString &threadName() const { return m_ThreadName; }
    const QString &threadInfo() const { return m_ThreadInfo; }
    const QString &file() const { return m_File; }
    const QString &function() const { return m_Function; }
    const QString &line() const { return m_Line; }
    const QString &tag() const { return m_Tag; }

    // The last component of a source path ("a/b/c.cpp" -> "c.cpp").
    static QString fileNameOf(const char *sourcePath);

private:
    void fillThreadFields();

    QString m_ThreadId;
    QString m_ThreadName;
    QString m_ThreadInfo;
    QString m_File;
    QString m_Function;
    QString m_Line;
    QString m_Tag;
};
