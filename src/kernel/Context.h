#pragma once

#include <QStringList>

// The per-thread stack of source locations that file and database operations
// push while they work out their outcome, so that a log line written deep
// inside one can say where it came from. The logger appends the calling
// thread's stack to every line (" Stack: a.cpp:f:12;b.cpp:g:40").
//
// A CContext is a scoped object: the constructor pushes its location on the
// calling thread's stack, the destructor pops it. The three fields point at
// string literals (__FILE__, __func__); nothing is copied or owned, so a push
// costs no text. A context without location (null pointers and line 0)
// pushes and pops nothing.
//
// Each thread has its own stack in thread-local storage: no lock is taken on
// the push, the pop or the getStack() every log line makes, and frames
// pushed on one thread are never seen by another.
class CContext
{
public:
    struct CContextInfo
    {
        const char *file = nullptr;
        const char *function = nullptr;
        int line = 0;

        bool isEmpty() const { return !file && !function && line == 0; }
    };

    CContext() = default;
    CContext(const char *file, const char *function, int line);
    virtual ~CContext();

    CContext(const CContext &) = delete;
    CContext &operator=(const CContext &) = delete;

    const CContextInfo &info() const { return m_Info; }

    // The calling thread's frames as "file:function:line" with the file's
    // folders cut off, innermost first; empty when nothing is pushed.
    static QStringList getStack();

private:
    CContextInfo m_Info;
};
