#pragma once

#include <QStringList>

class QDebug;

// The calling thread's call stack, captured once at construction. Printed into
// crash reports and debug-break assertions.
class CCallStack
{
public:
    static const int MaxFrames = 63;

    // Keeps at most maxFrames frames; 0 or less keeps all that were captured.
    explicit CCallStack(int maxFrames = 0);
    ~CCallStack() = default;

    int count() const { return m_Count; }
    // One line per frame, innermost first: "[bt]   0 <symbol text>".
    QStringList getStack() const;

private:
    void *m_Frames[MaxFrames];
    int m_Count;
};

QDebug operator<<(QDebug stream, const CCallStack &stack);
