#pragma once

// Happens-before edges the thread sanitizer cannot see for itself: Qt's own
// thread ends, queued events and wait conditions synchronise through futexes
// inside Qt, which the sanitizer does not watch. Each macro names one
// address: a release on one thread and an acquire of the same address on
// another orders everything before the release before everything after the
// acquire. Without the sanitizer they compile to nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}
#define KM_TSAN_ACQUIRE(addr) __tsan_acquire(const_cast<void *>(static_cast<const void *>(addr)))
#define KM_TSAN_RELEASE(addr) __tsan_release(const_cast<void *>(static_cast<const void *>(addr)))
#else
#define KM_TSAN_ACQUIRE(addr) static_cast<void>(addr)
#define KM_TSAN_RELEASE(addr) static_cast<void>(addr)
#endif

// Our code that Qt calls on one of its own threads whose accesses the
// sanitizer ignores (the network access manager's thread, which also runs the
// proxy factory), or from inside a CTsanQtCodeScope: an object of this class
// watches the thread again for its lifetime. Scopes of both kinds nest.
//
// A call into a Qt library that hands its own memory between threads through
// its own allocator and locks, unseen (Qt Script's JavaScriptCore, whose
// engines on different threads reuse each other's memory): an object of
// CTsanQtCodeScope has the thread's accesses ignored for its lifetime, except
// inside the callbacks of ours that hold a CTsanOwnCodeScope.
//
// The layer defines the functions in the program; elsewhere (or without the
// sanitizer) the scopes do nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" {
bool kmTsanWatchOwnCodeBegin() __attribute__((weak));
void kmTsanWatchOwnCodeEnd(bool lifted) __attribute__((weak));
bool kmTsanQtCodeBegin() __attribute__((weak));
void kmTsanQtCodeEnd(bool began) __attribute__((weak));
}
class CTsanOwnCodeScope
{
public:
    CTsanOwnCodeScope()
        : m_Lifted(kmTsanWatchOwnCodeBegin ? kmTsanWatchOwnCodeBegin() : false)
    {
    }
    ~CTsanOwnCodeScope()
    {
        if (kmTsanWatchOwnCodeEnd)
            kmTsanWatchOwnCodeEnd(m_Lifted);
    }
    CTsanOwnCodeScope(const CTsanOwnCodeScope &) = delete;
    CTsanOwnCodeScope &operator=(const CTsanOwnCodeScope &) = delete;

private:
    const bool m_Lifted;
};
class CTsanQtCodeScope
{
public:
    CTsanQtCodeScope()
        : m_Began(kmTsanQtCodeBegin ? kmTsanQtCodeBegin() : false)
    {
    }
    ~CTsanQtCodeScope()
    {
        if (kmTsanQtCodeEnd)
            kmTsanQtCodeEnd(m_Began);
    }
    CTsanQtCodeScope(const CTsanQtCodeScope &) = delete;
    CTsanQtCodeScope &operator=(const CTsanQtCodeScope &) = delete;

private:
    const bool m_Began;
};
#else
class CTsanOwnCodeScope
{
public:
    // Not trivial, so that a scope object is not an unused variable.
    CTsanOwnCodeScope() {}
    ~CTsanOwnCodeScope() {}
    CTsanOwnCodeScope(const CTsanOwnCodeScope &) = delete;
    CTsanOwnCodeScope &operator=(const CTsanOwnCodeScope &) = delete;
};
class CTsanQtCodeScope
{
public:
    CTsanQtCodeScope() {}
    ~CTsanQtCodeScope() {}
    CTsanQtCodeScope(const CTsanQtCodeScope &) = delete;
    CTsanQtCodeScope &operator=(const CTsanQtCodeScope &) = delete;
};
#endif
