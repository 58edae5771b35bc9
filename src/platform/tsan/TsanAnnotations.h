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
// proxy factory): an object of this class watches the thread again for its
// lifetime. The layer defines the two functions in the program; elsewhere
// (or without the sanitizer) the scope does nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" {
void kmTsanWatchOwnCodeBegin() __attribute__((weak));
void kmTsanWatchOwnCodeEnd() __attribute__((weak));
}
class CTsanOwnCodeScope
{
public:
    CTsanOwnCodeScope()
    {
        if (kmTsanWatchOwnCodeBegin)
            kmTsanWatchOwnCodeBegin();
    }
    ~CTsanOwnCodeScope()
    {
        if (kmTsanWatchOwnCodeEnd)
            kmTsanWatchOwnCodeEnd();
    }
    CTsanOwnCodeScope(const CTsanOwnCodeScope &) = delete;
    CTsanOwnCodeScope &operator=(const CTsanOwnCodeScope &) = delete;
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
#endif
