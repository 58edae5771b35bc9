// ThreadSanitizer annotations for Qt's locks and event queues, linked only
// into a build with KM_SANITIZE=thread (see src/CMakeLists.txt).
//
// Debian's Qt is not built with ThreadSanitizer, and QMutex, QReadWriteLock
// and QWaitCondition lock with atomics and futexes inside Qt, where the
// sanitizer sees nothing. Without help it would take every variable guarded by
// a Qt lock for a race. This file defines the entry points of those classes
// that our code calls (QMutex::lock() …) in the program itself, so that every
// call from a program frame (the executable or a tier library) lands here
// first: each one tells the sanitizer what happens (the __tsan_mutex_*
// annotations, the same ones the sanitizer's own pthread interceptors use) and
// calls Qt's function, found with dlsym(RTLD_NEXT). Calls inside QtCore keep
// going straight to Qt's functions (Qt binds its own calls at link time),
// which is right: those accesses are not instrumented either. Qt's other
// libraries reach the lock functions here as well; those calls pass straight
// through unannotated, like QtCore's own.
//
// Covered:
//   QMutex / QRecursiveMutex   construction (recursion mode), lock, tryLock,
//                              unlock, destruction
//   QReadWriteLock             construction, lockForRead/Write, the tryLock
//                              forms, unlock, destruction
//   QWaitCondition::wait       the mutex or read/write lock is released while
//                              waiting and held again on return
//   QThread                    the end of a thread happens before a wait()
//                              that returns true and before isFinished()
//                              returns true (Qt's threads are detached and end
//                              through a QWaitCondition inside Qt); hooked
//                              when the thread object is made
//   QSemaphore                 a release happens before the acquire it lets
//                              through
//   Event delivery             per receiving thread, below
//   QVariant                   the share count of the value a variant drops
//                              (destructor, clear(), assignment), and of the
//                              values a container it drops last holds, below
//   QString, QByteArray        the same for the assignments compiled into
//                              QtCore, and for the string arguments of a
//                              queued call that QtCore destroys, below
//   QList growth               the share count of a list that its only
//                              owner grows (QListData), below
//   Connections                connect() and disconnect() under the
//                              signal-slot locks, and the freeing of what a
//                              sender's connections left behind (functors
//                              and their captures) after them, below
//
// QWaitCondition::wakeOne()/wakeAll() need nothing: a waiter is ordered after
// the waker through the mutex both take, as with pthread condition variables.
//
// Event delivery, per receiving thread. A queued signal, postEvent(),
// deleteLater() or a queued invokeMethod() puts an event into the queue of
// the thread that owns the receiver, inside QtCore, and then wakes that
// thread's loop. The wrappers here know the receiving threads before Qt
// queues anything: the receiver's thread for a post, and for a signal the
// threads of its queued connections, read from the sender's connection list
// (QtCore's private headers) as activate() reads it. Around the post each
// receiving thread's slot is released (before, and again after, so that
// what Qt writes while posting, the event and a queued signal's copied
// arguments, is covered), and the thread's queue lock is taken as Qt's own
// lock of that queue is (posters are ordered with each other, as the real
// lock orders them; the queue's storage grows and moves inside QtCore).
// Qt's GLib dispatcher also calls g_main_context_wakeup() with the receiving
// thread's GMainContext, from QtCore into GLib, so the call lands here and
// releases that context's slot: this covers the posts QtCore makes itself
// (a finished thread's deleteLater(), timers, state machines).
// The delivering side acquires what was released to the current thread:
// QObject::event() and QThread::event() reached through the virtual tables of
// our classes, each iteration of the thread's GLib loop (before and after it
// dispatches, for receivers of Qt's own classes), and the program's own
// QCoreApplication::sendPostedEvents(). So a post orders the poster's earlier
// writes before the events of the thread it posted to, and of no other
// thread: a write on a task thread, then a signal to some third thread, is
// not ordered before what the main thread does in its next queued slot.
// - A direct connection or call runs on the calling thread: program order.
// - A blocking queued invokeMethod(): the slot's writes are ordered before
//   the caller's return through the receiving thread (released after each
//   delivered call, acquired when invokeMethod() returns); Qt's semaphore for
//   it is inside QtCore, unseen.
// - Events that are never delivered: the main thread drops what is left in
//   its queue when the application object is destroyed, and an object drops
//   the events queued for it when it is destroyed (both acquire the
//   thread's slot first); a thread that ends acquires its own slot as it
//   finishes, and its wait()/isFinished() acquire that end (released at its
//   finished signal and again when it lets go of its loop's context).
// - The context slots are static memory, one per context address met (a
//   table that never forgets): a context freed with its thread does not take
//   its clock along. A context made again at a freed one's address inherits
//   its slot, which only adds orderings, never a report.
// - A new thread's loop is ready for wake-ups once its GLib context (with
//   its wake-up descriptor) was made; a thread that wakes it is ordered after
//   that, as Qt's publication of the dispatcher orders it inside QtCore.
// - A post to a thread whose loop is not ready yet (just started) has no
//   wake-up: Qt delivers it once the loop runs. Every post from our code
//   (a signal, postEvent(), deleteLater(), invokeMethod()) is ordered before
//   the making of every later loop and before its first iteration: a post
//   made after the thread made its GLib context but before Qt published its
//   dispatcher finds no dispatcher to wake either. Coarse, but only at a
//   thread's start.
// - A thread object that QtCore made itself (QtDBus's connection thread) is
//   hooked when another Qt library starts it (QThread::start()).
// - Threads that run only Qt's own code (QtDBus's connection thread, the
//   bearer plugins' thread; tsanRunsOnlyQtCode()) are not watched at all:
//   their accesses are ignored from their start on. So is the network access
//   manager's HTTP thread, except inside a CTsanOwnCodeScope (our proxy
//   factory runs there).
// - This file is compiled without instrumentation (src/CMakeLists.txt): its
//   own lazy look-ups must not order the threads that happen to use them.
// - What is left open: a post that QtCore makes itself (not through these
//   wrappers) is released only by its wake-up, after the event is queued; a
//   receiver already awake may take the event in between (a few
//   instructions inside QtCore).
// KM_TSAN_GLOBAL_EVENT_ORDER=1 in the environment restores the old, coarse
// order for comparison: every signal, post, deleteLater(), invokeMethod() and
// wake-up releases one global object that every event() acquires. It hides
// most races between threads and is off by default.
//
// Each thread keeps the list of the locks it holds through annotated lock
// calls (a read/write lock with its mode, which QReadWriteLock::unlock() does
// not tell). An unlock or a wait is annotated exactly when its lock call was.
// A recursive read/write lock that a thread holds for writing and locks again
// for reading is a further write lock in Qt, and is counted as one here.

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <vector>

#include <sanitizer/tsan_interface.h>

// The sanitizer's runtime has these, its header does not declare them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

// The scopes of TsanAnnotations.h, defined below.
extern "C" bool kmTsanQtCodeBegin();
extern "C" void kmTsanQtCodeEnd(bool began);

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QSettings>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

// The sender's connection list (which threads a queued signal posts to).
#include <private/qmetaobject_p.h>
#include <private/qobject_p.h>
#include <private/qthread_p.h>

namespace {

// Calls delivered on a thread, for a blocking invokeMethod() that waited for
// one: a sync address inside the thread object (its start address is the
// thread's end, acquired by wait()).
void *tsanDeliveredSlot(const QThread *thread)
{
    return const_cast<char *>(reinterpret_cast<const char *>(thread)) + 1;
}

void tsanReleaseDelivered()
{
    __tsan_release(tsanDeliveredSlot(QThread::currentThread()));
}

// The opt-in global order (KM_TSAN_GLOBAL_EVENT_ORDER=1, see the top).
char s_TsanPostedEvents;

bool tsanGlobalEventOrder()
{
    static const bool global = [] {
        const char *value = getenv("KM_TSAN_GLOBAL_EVENT_ORDER");
        return value && std::strcmp(value, "1") == 0;
    }();
    return global;
}

// Posts to a thread whose loop is not ready yet (a thread just started)
// wait in its queue without a wake-up; that loop delivers them once it runs.
// Every post from our code releases this; every new GLib context acquires it
// when it is made and again on its first iteration.
char s_TsanEarlyPosts;

void tsanReleasePost()
{
    __tsan_release(&s_TsanEarlyPosts);
    if (tsanGlobalEventOrder())
        __tsan_release(&s_TsanPostedEvents);
}

// One sync slot per receiving thread's GMainContext (see the top).
constexpr size_t TsanContextSlots = 4096;
char s_TsanContextSlots[TsanContextSlots];
char s_TsanContextReady[TsanContextSlots];
// A context made by g_main_context_new() that has not run its first
// iteration yet. GLib's global default one (the main thread's loop, made with
// the application object) is never marked.
char s_TsanContextFresh[TsanContextSlots];
// Qt's lock of the posted-event queue of the thread whose loop runs the
// context, as seen from the context's side (see tsanQueueSlot()).
char s_TsanContextQueue[TsanContextSlots];
// The thread whose loop last ran the context (the one whose queue it
// delivers), for the wake-up of a post QtCore made itself.
const QThread *s_TsanContextThread[TsanContextSlots];

void *tsanQueueSlot(const QThread *thread);
uintptr_t s_TsanContextKeys[TsanContextSlots];

void *tsanGlibFunction(const char *name)
{
    void *function = dlsym(RTLD_DEFAULT, name);
    if (!function) {
        static const char message[] = "ThreadSanitizer annotations: GLib function not found: ";
        ssize_t ignored = ::write(STDERR_FILENO, message, sizeof(message) - 1);
        ignored = ::write(STDERR_FILENO, name, std::strlen(name));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        abort();
    }
    return function;
}

size_t tsanContextIndex(void *context)
{
    if (!context) {
        static const auto defaultContext
            = reinterpret_cast<void *(*)()>(tsanGlibFunction("g_main_context_default"));
        context = defaultContext();
    }
    // Open addressing, entries never removed. Relaxed atomics: the table
    // must not order the threads that use it.
    const auto key = reinterpret_cast<uintptr_t>(context);
    const size_t start = size_t((key >> 4) * 0x9E3779B97F4A7C15ull >> 52) % TsanContextSlots;
    for (size_t probe = 0; probe < TsanContextSlots; ++probe) {
        const size_t index = (start + probe) % TsanContextSlots;
        uintptr_t held = __atomic_load_n(&s_TsanContextKeys[index], __ATOMIC_RELAXED);
        if (held == 0) {
            uintptr_t expected = 0;
            if (__atomic_compare_exchange_n(&s_TsanContextKeys[index], &expected, key, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
                return index;
            held = expected;
        }
        if (held == key)
            return index;
    }
    // Full: share the first slot (orders more, reports nothing new).
    return start;
}

void *tsanContextSlot(void *context)
{
    return &s_TsanContextSlots[tsanContextIndex(context)];
}

// Where a context's loop was made ready: released when the context was made
// (g_main_context_new); a thread that wakes the loop acquires it first. Qt publishes the
// new thread's dispatcher to posters through atomics inside QtCore, unseen;
// without this GLib's eventfd, made by the new thread, would be taken as
// written by the poster without order.
void *tsanContextReadySlot(void *context)
{
    return &s_TsanContextReady[tsanContextIndex(context)];
}

void *tsanThreadDefaultContext()
{
    static const auto threadDefault
        = reinterpret_cast<void *(*)()>(tsanGlibFunction("g_main_context_get_thread_default"));
    return threadDefault();
}

// The slot of the calling thread's own event loop: the thread-default context
// Qt's dispatcher pushed when it was made (null on the main thread, whose
// dispatcher runs the global default context).
void *tsanOwnContextSlot()
{
    return tsanContextSlot(tsanThreadDefaultContext());
}

// What the calling thread receives from now on is ordered after every post to
// it so far: for events delivered outside QObject::event() of our classes, or
// dropped without delivery.
// Posts whose receiver is known before the event enters the queue
// (postEvent(), deleteLater(), invokeMethod()): released on the receiving
// thread's object before Qt queues the event, so that a receiver already
// awake, which delivers it before the poster's wake-up, is ordered too. Not
// the thread object's own address (its end) nor the next one (delivered
// blocking calls).
void *tsanPostedToThreadSlot(const QThread *thread)
{
    return const_cast<char *>(reinterpret_cast<const char *>(thread)) + 2;
}

// The threads one post (or one signal's queued connections) goes to.
struct CTsanPostTargets
{
    static constexpr int Capacity = 16;
    const QThread *threads[Capacity];
    int count = 0;
    // A signal with a direct connection runs code of ours inside activate().
    bool runsHere = false;

    void add(const QThread *thread)
    {
        if (!thread)
            return;
        for (int i = 0; i < count; ++i) {
            if (threads[i] == thread)
                return;
        }
        // More receiving threads than fit: the rest are left unordered
        // (reports, never a hidden race).
        if (count < Capacity)
            threads[count++] = thread;
    }
};

CTsanPostTargets tsanTargetOf(const QObject *receiver)
{
    CTsanPostTargets targets;
    if (receiver)
        targets.add(receiver->thread());
    return targets;
}

// Qt's own work of a post that runs no code of ours on the posting thread
// (the event's making, the queue's storage growing, moving and being freed,
// inside QtCore): not recorded. The storage is handed between the posters
// and the delivering loop under Qt's lock, also by posts QtCore makes itself
// and by the loop's own moves, which no wrapper sees; the event is made
// here and read there. What a queued call or signal copies (the arguments,
// by their copy constructors) is fresh memory only the receiver reads.
struct CTsanUnrecorded
{
    explicit CTsanUnrecorded(bool active)
        : m_Active(active)
    {
        if (m_Active)
            __tsan_ignore_thread_begin();
    }
    ~CTsanUnrecorded()
    {
        if (m_Active)
            __tsan_ignore_thread_end();
    }
    CTsanUnrecorded(const CTsanUnrecorded &) = delete;
    CTsanUnrecorded &operator=(const CTsanUnrecorded &) = delete;

private:
    const bool m_Active;
};

// Before the post: the queue's lock is taken, and the poster's earlier
// writes are released to the receiving threads, so that a receiver already
// awake, which delivers the event before the poster's wake-up, is ordered.
void tsanPostsBegin(const CTsanPostTargets &targets)
{
    for (int i = 0; i < targets.count; ++i) {
        __tsan_acquire(tsanQueueSlot(targets.threads[i]));
        __tsan_release(tsanPostedToThreadSlot(targets.threads[i]));
    }
    tsanReleasePost();
}

// After the post: what Qt wrote while posting (the event, a queued signal's
// copied arguments, the queue's storage) is released to the receiving
// threads (a thread whose loop was not woken, just started, takes the event
// on its own), and the queue's lock is let go.
void tsanPostsEnd(const CTsanPostTargets &targets)
{
    for (int i = 0; i < targets.count; ++i) {
        __tsan_release(tsanPostedToThreadSlot(targets.threads[i]));
        __tsan_release(tsanQueueSlot(targets.threads[i]));
    }
    tsanReleasePost();
}

// The threads of a signal's queued connections: the ones activate() posts
// to. Read from the sender's connection list as activate() reads it, under a
// reference that keeps disconnected entries alive meanwhile.
CTsanPostTargets tsanQueuedTargets(QObject *sender, int signalIndex)
{
    CTsanPostTargets targets;
    if (!sender || signalIndex < 0)
        return targets;
    QObjectPrivate *senderPrivate = QObjectPrivate::get(sender);
    QObjectPrivate::ConnectionData *connections = senderPrivate->connections.loadAcquire();
    if (!connections)
        return targets;
    connections->ref.ref();
    if (QObjectPrivate::SignalVector *vector = connections->signalVector.loadAcquire()) {
        const QThread *current = QThread::currentThread();
        const auto collect = [&](const QObjectPrivate::ConnectionList &list) {
            for (QObjectPrivate::Connection *c = list.first.loadAcquire(); c; c = c->nextConnectionList.loadAcquire()) {
                if (!c->receiver.loadAcquire())
                    continue;
                QThreadData *receiverData = c->receiverThreadData.loadAcquire();
                const QThread *receiverThread = receiverData ? receiverData->thread.loadAcquire() : nullptr;
                const bool queued = c->connectionType == Qt::QueuedConnection
                    || c->connectionType == Qt::BlockingQueuedConnection
                    || (c->connectionType == Qt::AutoConnection && receiverThread != current);
                if (queued)
                    targets.add(receiverThread);
                else
                    targets.runsHere = true;
            }
        };
        if (signalIndex < vector->count())
            collect(vector->at(signalIndex));
        collect(vector->at(-1));
    }
    // The sender is alive (it is emitting): its list outlives this reference.
    connections->ref.deref();
    return targets;
}

// Qt's lock of a thread's posted-event queue, inside QtCore: every post to
// the thread takes it while the event goes in (the queue's storage grows,
// moves and is freed there). Posters take it here as well, around the post,
// so that one poster's changes to the queue are ordered before the next
// one's, as the real lock orders them.
void *tsanQueueSlot(const QThread *thread)
{
    return const_cast<char *>(reinterpret_cast<const char *>(thread)) + 3;
}

void tsanAcquireOwnPosts()
{
    __tsan_acquire(tsanPostedToThreadSlot(QThread::currentThread()));
    // The delivering thread took the event out of its queue under Qt's lock
    // of it, and moves what is left there (a loop already polling when the
    // post came in took that lock only now).
    __tsan_acquire(tsanQueueSlot(QThread::currentThread()));
    __tsan_acquire(&s_TsanContextQueue[tsanContextIndex(tsanThreadDefaultContext())]);
    // A thread without a loop of its own (no thread-default context) is not
    // the main thread's receiver either.
    if (!tsanThreadDefaultContext()) {
        const QCoreApplication *app = QCoreApplication::instance();
        if (!app || app->thread() != QThread::currentThread())
            return;
    }
    __tsan_acquire(tsanOwnContextSlot());
    if (tsanGlobalEventOrder())
        __tsan_acquire(&s_TsanPostedEvents);
}

// Qt's own definition of a function that this file replaces. Resolved once,
// on first use; a missing symbol means another Qt build and ends the program,
// which would otherwise lock nothing at all.
void *tsanQtFunction(const char *mangledName)
{
    void *function = dlsym(RTLD_NEXT, mangledName);
    if (!function) {
        static const char message[] = "ThreadSanitizer annotations: Qt function not found: ";
        ssize_t ignored = ::write(STDERR_FILENO, message, sizeof(message) - 1);
        ignored = ::write(STDERR_FILENO, mangledName, std::strlen(mangledName));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        abort();
    }
    return function;
}

template <typename Function>
Function tsanReal(const char *mangledName)
{
    return reinterpret_cast<Function>(tsanQtFunction(mangledName));
}

// Where the program's own code lies: the executable and every shared tier
// library it loads (libkavrimond_foundation.so … libkavrimond_face.so in the
// usual build, where most of our locking happens). Only lock calls from there
// are annotated: Qt's other libraries (QtNetwork, QtSql ...) call these entry
// points too, for locks that QtCore also takes internally, unseen; annotating
// half of such a lock's uses would invent lock orders and races inside Qt.
struct CTsanTextRange
{
    uintptr_t begin;
    uintptr_t end;
};

struct CTsanProgramText
{
    // The executable and the tier libraries, with room to spare. A library
    // left out would have its lock calls pass unannotated, and every variable
    // guarded by them would be reported as a race: more objects than fit end
    // the program instead (tsanFindProgramText).
    static constexpr int Capacity = 16;
    CTsanTextRange ranges[Capacity];
    int count;
    // Objects looked at so far.
    int visited;
};

bool tsanIsProgramObject(const struct dl_phdr_info *info, bool first)
{
    // The executable comes first, with an empty name.
    if (first)
        return true;
    const char *name = info->dlpi_name;
    if (!name || !*name)
        return false;
    const char *slash = std::strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    return std::strncmp(base, "libkavrimond", 12) == 0;
}

int tsanFindProgramText(struct dl_phdr_info *info, size_t, void *data)
{
    auto *text = static_cast<CTsanProgramText *>(data);
    const bool first = text->visited++ == 0;
    if (!tsanIsProgramObject(info, first))
        return 0;
    CTsanTextRange range {UINTPTR_MAX, 0};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        range.begin = std::min(range.begin, begin);
        range.end = std::max(range.end, uintptr_t(begin + segment.p_memsz));
    }
    if (text->count == CTsanProgramText::Capacity) {
        static const char message[] = "ThreadSanitizer annotations: too many program libraries, not annotated: ";
        ssize_t ignored = ::write(STDERR_FILENO, message, sizeof(message) - 1);
        ignored = ::write(STDERR_FILENO, info->dlpi_name, std::strlen(info->dlpi_name));
        ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        abort();
    }
    text->ranges[text->count++] = range;
    return 0;
}

bool tsanCalledFromProgram(const void *returnAddress)
{
    static const CTsanProgramText text = [] {
        CTsanProgramText found {};
        dl_iterate_phdr(tsanFindProgramText, &found);
        return found;
    }();
    const auto address = reinterpret_cast<uintptr_t>(returnAddress);
    for (int i = 0; i < text.count; ++i) {
        if (address >= text.ranges[i].begin && address < text.ranges[i].end)
            return true;
    }
    return false;
}

#define KM_TSAN_FROM_PROGRAM tsanCalledFromProgram(__builtin_return_address(0))

// The read/write locks the calling thread holds, innermost last.
struct CTsanHeldReadWriteLock
{
    const QReadWriteLock *lock;
    bool write;
};

// A thread's held locks, innermost last. Fixed storage without a destructor:
// the main thread's thread_local objects are gone before the static
// destructors run, and those still lock. A thread that holds more locks than
// fit leaves further ones unannotated.
template <typename Entry>
struct CTsanHeldList
{
    static constexpr int Capacity = 64;
    Entry entries[Capacity];
    int count;

    bool full() const { return count == Capacity; }
    void push(const Entry &entry) { entries[count++] = entry; }
    template <typename Match>
    int findLast(Match match) const
    {
        for (int i = count - 1; i >= 0; --i) {
            if (match(entries[i]))
                return i;
        }
        return -1;
    }
    void removeAt(int index)
    {
        for (int i = index; i + 1 < count; ++i)
            entries[i] = entries[i + 1];
        --count;
    }
};

thread_local CTsanHeldList<CTsanHeldReadWriteLock> t_TsanHeldReadWriteLocks;

bool tsanHoldsForWrite(const QReadWriteLock *lock)
{
    return t_TsanHeldReadWriteLocks.findLast([lock](const CTsanHeldReadWriteLock &held) {
        return held.lock == lock && held.write;
    }) >= 0;
}

// How the calling thread holds a lock, by its annotated lock calls. An unlock
// or a wait is annotated exactly when the lock was: Qt's other libraries may
// reach a lock function through a tail call, with a return address in the
// program, so the caller alone cannot tell.
enum CTsanHold { TsanNotHeld, TsanHeldForRead, TsanHeldForWrite };

// Removes the innermost hold of lock and tells what it was.
CTsanHold tsanDropHold(const QReadWriteLock *lock)
{
    const int index = t_TsanHeldReadWriteLocks.findLast(
        [lock](const CTsanHeldReadWriteLock &held) { return held.lock == lock; });
    if (index < 0)
        return TsanNotHeld;
    const bool write = t_TsanHeldReadWriteLocks.entries[index].write;
    t_TsanHeldReadWriteLocks.removeAt(index);
    return write ? TsanHeldForWrite : TsanHeldForRead;
}

// The innermost hold of lock, left in place.
CTsanHold tsanHeldMode(const QReadWriteLock *lock)
{
    const int index = t_TsanHeldReadWriteLocks.findLast(
        [lock](const CTsanHeldReadWriteLock &held) { return held.lock == lock; });
    if (index < 0)
        return TsanNotHeld;
    return t_TsanHeldReadWriteLocks.entries[index].write ? TsanHeldForWrite : TsanHeldForRead;
}

// The mutexes the calling thread holds through annotated lock calls, once per
// level of a recursive mutex.
thread_local CTsanHeldList<const QMutex *> t_TsanHeldMutexes;

bool tsanHoldsMutex(const QMutex *mutex)
{
    return t_TsanHeldMutexes.findLast([mutex](const QMutex *held) { return held == mutex; }) >= 0;
}

bool tsanDropMutex(const QMutex *mutex)
{
    const int index = t_TsanHeldMutexes.findLast([mutex](const QMutex *held) { return held == mutex; });
    if (index < 0)
        return false;
    t_TsanHeldMutexes.removeAt(index);
    return true;
}

void *tsanAddress(const void *object)
{
    return const_cast<void *>(object);
}

void tsanAnnotateLocked(const void *lock, unsigned flags)
{
    __tsan_mutex_pre_lock(tsanAddress(lock), flags);
    __tsan_mutex_post_lock(tsanAddress(lock), flags, 0);
}

void tsanAnnotateUnlocked(const void *lock, unsigned flags)
{
    __tsan_mutex_pre_unlock(tsanAddress(lock), flags);
    __tsan_mutex_post_unlock(tsanAddress(lock), flags);
}

// A read lock that a writer of a recursive lock takes is a write lock.
bool tsanLockForRead(QReadWriteLock *lock, bool (*real)(QReadWriteLock *, int), int timeout,
                     unsigned tryFlag)
{
    if (tsanHoldsForWrite(lock)) {
        __tsan_mutex_pre_lock(lock, tryFlag);
        const bool locked = real(lock, timeout);
        __tsan_mutex_post_lock(lock, tryFlag | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
        if (locked)
            t_TsanHeldReadWriteLocks.push({lock, true});
        return locked;
    }
    const unsigned flags = __tsan_mutex_read_lock | tryFlag;
    __tsan_mutex_pre_lock(lock, flags);
    const bool locked = real(lock, timeout);
    __tsan_mutex_post_lock(lock, flags | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked)
        t_TsanHeldReadWriteLocks.push({lock, false});
    return locked;
}

bool tsanLockForWrite(QReadWriteLock *lock, bool (*real)(QReadWriteLock *, int), int timeout,
                      unsigned tryFlag)
{
    __tsan_mutex_pre_lock(lock, tryFlag);
    const bool locked = real(lock, timeout);
    __tsan_mutex_post_lock(lock, tryFlag | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked)
        t_TsanHeldReadWriteLocks.push({lock, true});
    return locked;
}

// Qt's untimed lock functions in the form of the timed ones (a negative
// timeout waits for ever).
bool tsanRealLockForRead(QReadWriteLock *lock, int)
{
    static const auto real = tsanReal<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock11lockForReadEv");
    real(lock);
    return true;
}

bool tsanRealTryLockForRead(QReadWriteLock *lock, int)
{
    static const auto real = tsanReal<bool (*)(QReadWriteLock *)>("_ZN14QReadWriteLock14tryLockForReadEv");
    return real(lock);
}

bool tsanRealTryLockForReadTimed(QReadWriteLock *lock, int timeout)
{
    static const auto real = tsanReal<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    return real(lock, timeout);
}

bool tsanRealLockForWrite(QReadWriteLock *lock, int)
{
    static const auto real = tsanReal<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock12lockForWriteEv");
    real(lock);
    return true;
}

bool tsanRealTryLockForWrite(QReadWriteLock *lock, int)
{
    static const auto real = tsanReal<bool (*)(QReadWriteLock *)>("_ZN14QReadWriteLock15tryLockForWriteEv");
    return real(lock);
}

bool tsanRealTryLockForWriteTimed(QReadWriteLock *lock, int timeout)
{
    static const auto real = tsanReal<bool (*)(QReadWriteLock *, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    return real(lock, timeout);
}

// The end of a thread, for wait() and isFinished() to acquire. Connected
// directly when the thread
// object is made, before any other connection, so that it runs first on the
// finishing thread, before Qt posts a queued finished() or marks the thread
// finished and wakes its waiters. It captures nothing: Qt frees the connection
// on another thread, ordered by Qt's own locks.
const char kTsanThreadHooked[] = "_q_kmTsanThreadHooked";
// The thread's finished signal has the closing hook below (connected when it
// was started).
const char kTsanThreadFinishCloses[] = "_q_kmTsanThreadFinishCloses";

// Whether the finished hook stopped watching the ending thread (until the
// closing hook).
thread_local bool t_TsanFinishedUnwatched = false;

// Threads that Qt's network stack starts for itself and on which no code of
// ours ever runs: QtDBus's connection thread (the NetworkManager bearer plugin
// talks D-Bus) and the bearer plugins' thread, both started when the first
// QNetworkAccessManager is made. Everything they do is Qt's uninstrumented
// code handing its own heap blocks to the main thread under Qt's locks; the
// sanitizer saw only the C library calls and reported them without a single
// frame to name. The network access manager's own thread is not one of them:
// the proxy factory (PAC scripts) runs there.
bool tsanRunsOnlyQtCode(const QThread *thread)
{
    return qstrcmp(thread->metaObject()->className(), "QDBusConnectionManager") == 0
        || thread->objectName() == QLatin1String("Qt bearer thread");
}

// The network access manager's HTTP thread runs Qt's connections and hands
// their buffers and headers to the requesting thread through QtNetwork's own
// queues and share counts, all unseen: ignored like the two above, except
// while our code runs there (CTsanOwnCodeScope, the proxy factory).
bool tsanRunsQtNetworkCode(const QThread *thread)
{
    return thread->objectName() == QLatin1String("QNetworkAccessManager thread");
}

// Whether the current thread's accesses are being ignored as one of those
// (or inside a CTsanQtCodeScope) right now.
thread_local bool t_TsanIgnoredQtThread = false;

void tsanIgnoreQtThread()
{
    t_TsanIgnoredQtThread = true;
    __tsan_ignore_thread_begin();
}

void tsanWatchQtThreadAgain()
{
    if (!t_TsanIgnoredQtThread)
        return;
    t_TsanIgnoredQtThread = false;
    __tsan_ignore_thread_end();
}

void tsanHookThread(QThread *thread)
{
    thread->setProperty(kTsanThreadHooked, true);
    QObject::connect(thread, &QThread::finished, thread, [thread] {
        // Events posted to the ending thread may be dropped by whoever
        // destroys its queue after wait().
        tsanAcquireOwnPosts();
        // The finished signal is emitted inside QtCore, and its queued
        // connections (the deleteLater() of a task thread's object) post
        // inside QtCore too, after this slot: the receiving threads' queue
        // locks are taken for them (each one's wake-up lets go).
        static const int finishedIndex = QMetaObjectPrivate::signalIndex(QMetaMethod::fromSignal(&QThread::finished));
        const CTsanPostTargets targets = tsanQueuedTargets(thread, finishedIndex);
        for (int i = 0; i < targets.count; ++i)
            __tsan_acquire(tsanQueueSlot(targets.threads[i]));
        // Those posts (the event made, the receiving queue's storage grown
        // and moved, inside QtCore) are not recorded, up to the closing hook
        // after the slots connected before the thread started: the queue is
        // handed on under Qt's lock, which no wrapper sees for a post QtCore
        // makes itself. The direct slots in between (ours: a release of the
        // task thread's end, a wait for its owner) synchronise, and that
        // still counts.
        // The look at the thread object's properties is the layer's own:
        // not recorded (the object may be destroyed right after this signal
        // on its owner's thread, which waits for nothing).
        __tsan_ignore_thread_begin();
        const bool closes = thread->property(kTsanThreadFinishCloses).toBool();
        __tsan_ignore_thread_end();
        if (closes)
            t_TsanFinishedUnwatched = kmTsanQtCodeBegin();
        __tsan_release(QThread::currentThread());
        if (tsanGlobalEventOrder())
            __tsan_release(&s_TsanPostedEvents);
    }, Qt::DirectConnection);
}

} // namespace

// ---- QMutex, QRecursiveMutex ------------------------------------------------
// Qt's recursive mutex is a QMutex in recursive mode; the mode is told to the
// sanitizer when the mutex is made. QMutex's default constructor is constexpr
// and inline: such a mutex is non-recursive, which is the sanitizer's default.

void tsanQMutexConstruct(QMutex *self, QMutex::RecursionMode mode) __asm__("_ZN6QMutexC1ENS_13RecursionModeE");
void tsanQMutexConstruct(QMutex *self, QMutex::RecursionMode mode)
{
    static const auto real = tsanReal<void (*)(QMutex *, QMutex::RecursionMode)>("_ZN6QMutexC1ENS_13RecursionModeE");
    real(self, mode);
    __tsan_mutex_create(self, mode == QMutex::Recursive ? __tsan_mutex_write_reentrant : 0);
}

void tsanQMutexDestroy(QMutex *self) __asm__("_ZN6QMutexD1Ev");
void tsanQMutexDestroy(QMutex *self)
{
    static const auto real = tsanReal<void (*)(QMutex *)>("_ZN6QMutexD1Ev");
    __tsan_mutex_destroy(self, 0);
    real(self);
}

void tsanQMutexDestroyBase(QMutex *self) __asm__("_ZN6QMutexD2Ev");
void tsanQMutexDestroyBase(QMutex *self)
{
    static const auto real = tsanReal<void (*)(QMutex *)>("_ZN6QMutexD2Ev");
    __tsan_mutex_destroy(self, 0);
    real(self);
}

void tsanQRecursiveMutexConstruct(QRecursiveMutex *self) __asm__("_ZN15QRecursiveMutexC1Ev");
void tsanQRecursiveMutexConstruct(QRecursiveMutex *self)
{
    static const auto real = tsanReal<void (*)(QRecursiveMutex *)>("_ZN15QRecursiveMutexC1Ev");
    real(self);
    __tsan_mutex_create(self, __tsan_mutex_write_reentrant);
}

void tsanQRecursiveMutexDestroy(QRecursiveMutex *self) __asm__("_ZN15QRecursiveMutexD1Ev");
void tsanQRecursiveMutexDestroy(QRecursiveMutex *self)
{
    static const auto real = tsanReal<void (*)(QRecursiveMutex *)>("_ZN15QRecursiveMutexD1Ev");
    __tsan_mutex_destroy(self, 0);
    real(self);
}

void tsanQMutexLock(QMutex *self) noexcept __asm__("_ZN6QMutex4lockEv");
void tsanQMutexLock(QMutex *self) noexcept
{
    static const auto real = tsanReal<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldMutexes.full())
        return real(self);
    __tsan_mutex_pre_lock(self, 0);
    real(self);
    __tsan_mutex_post_lock(self, 0, 0);
    t_TsanHeldMutexes.push(self);
}

bool tsanQMutexTryLock(QMutex *self, int timeout) noexcept __asm__("_ZN6QMutex7tryLockEi");
bool tsanQMutexTryLock(QMutex *self, int timeout) noexcept
{
    static const auto real = tsanReal<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldMutexes.full())
        return real(self, timeout);
    __tsan_mutex_pre_lock(self, __tsan_mutex_try_lock);
    const bool locked = real(self, timeout);
    __tsan_mutex_post_lock(self, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    if (locked)
        t_TsanHeldMutexes.push(self);
    return locked;
}

void tsanQMutexUnlock(QMutex *self) noexcept __asm__("_ZN6QMutex6unlockEv");
void tsanQMutexUnlock(QMutex *self) noexcept
{
    static const auto real = tsanReal<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    if (!tsanDropMutex(self))
        return real(self);
    __tsan_mutex_pre_unlock(self, 0);
    real(self);
    __tsan_mutex_post_unlock(self, 0);
}

// ---- QReadWriteLock ---------------------------------------------------------

void tsanQReadWriteLockConstruct(QReadWriteLock *self, QReadWriteLock::RecursionMode mode)
    __asm__("_ZN14QReadWriteLockC1ENS_13RecursionModeE");
void tsanQReadWriteLockConstruct(QReadWriteLock *self, QReadWriteLock::RecursionMode mode)
{
    static const auto real = tsanReal<void (*)(QReadWriteLock *, QReadWriteLock::RecursionMode)>(
        "_ZN14QReadWriteLockC1ENS_13RecursionModeE");
    real(self, mode);
    __tsan_mutex_create(self, mode == QReadWriteLock::Recursive
                                  ? __tsan_mutex_write_reentrant | __tsan_mutex_read_reentrant
                                  : __tsan_mutex_read_reentrant);
}

void tsanQReadWriteLockDestroy(QReadWriteLock *self) __asm__("_ZN14QReadWriteLockD1Ev");
void tsanQReadWriteLockDestroy(QReadWriteLock *self)
{
    static const auto real = tsanReal<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLockD1Ev");
    __tsan_mutex_destroy(self, 0);
    real(self);
}

void tsanQReadWriteLockLockForRead(QReadWriteLock *self) __asm__("_ZN14QReadWriteLock11lockForReadEv");
void tsanQReadWriteLockLockForRead(QReadWriteLock *self)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full()) {
        tsanRealLockForRead(self, -1);
        return;
    }
    tsanLockForRead(self, tsanRealLockForRead, -1, 0);
}

bool tsanQReadWriteLockTryLockForRead(QReadWriteLock *self) __asm__("_ZN14QReadWriteLock14tryLockForReadEv");
bool tsanQReadWriteLockTryLockForRead(QReadWriteLock *self)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full())
        return tsanRealTryLockForRead(self, 0);
    return tsanLockForRead(self, tsanRealTryLockForRead, 0, __tsan_mutex_try_lock);
}

bool tsanQReadWriteLockTryLockForReadTimed(QReadWriteLock *self, int timeout)
    __asm__("_ZN14QReadWriteLock14tryLockForReadEi");
bool tsanQReadWriteLockTryLockForReadTimed(QReadWriteLock *self, int timeout)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full())
        return tsanRealTryLockForReadTimed(self, timeout);
    return tsanLockForRead(self, tsanRealTryLockForReadTimed, timeout, __tsan_mutex_try_lock);
}

void tsanQReadWriteLockLockForWrite(QReadWriteLock *self) __asm__("_ZN14QReadWriteLock12lockForWriteEv");
void tsanQReadWriteLockLockForWrite(QReadWriteLock *self)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full()) {
        tsanRealLockForWrite(self, -1);
        return;
    }
    tsanLockForWrite(self, tsanRealLockForWrite, -1, 0);
}

bool tsanQReadWriteLockTryLockForWrite(QReadWriteLock *self) __asm__("_ZN14QReadWriteLock15tryLockForWriteEv");
bool tsanQReadWriteLockTryLockForWrite(QReadWriteLock *self)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full())
        return tsanRealTryLockForWrite(self, 0);
    return tsanLockForWrite(self, tsanRealTryLockForWrite, 0, __tsan_mutex_try_lock);
}

bool tsanQReadWriteLockTryLockForWriteTimed(QReadWriteLock *self, int timeout)
    __asm__("_ZN14QReadWriteLock15tryLockForWriteEi");
bool tsanQReadWriteLockTryLockForWriteTimed(QReadWriteLock *self, int timeout)
{
    if (!KM_TSAN_FROM_PROGRAM || t_TsanHeldReadWriteLocks.full())
        return tsanRealTryLockForWriteTimed(self, timeout);
    return tsanLockForWrite(self, tsanRealTryLockForWriteTimed, timeout, __tsan_mutex_try_lock);
}

void tsanQReadWriteLockUnlock(QReadWriteLock *self) __asm__("_ZN14QReadWriteLock6unlockEv");
void tsanQReadWriteLockUnlock(QReadWriteLock *self)
{
    static const auto real = tsanReal<void (*)(QReadWriteLock *)>("_ZN14QReadWriteLock6unlockEv");
    const CTsanHold hold = tsanDropHold(self);
    if (hold == TsanNotHeld)
        return real(self);
    const unsigned flags = hold == TsanHeldForWrite ? 0 : __tsan_mutex_read_lock;
    __tsan_mutex_pre_unlock(self, flags);
    real(self);
    __tsan_mutex_post_unlock(self, flags);
}

// ---- QWaitCondition ---------------------------------------------------------
// wait() releases the lock inside Qt and takes it again before it returns.

bool tsanQWaitConditionWaitMutex(QWaitCondition *self, QMutex *mutex, QDeadlineTimer deadline)
    __asm__("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
bool tsanQWaitConditionWaitMutex(QWaitCondition *self, QMutex *mutex, QDeadlineTimer deadline)
{
    static const auto real = tsanReal<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    if (!tsanHoldsMutex(mutex))
        return real(self, mutex, deadline);
    tsanAnnotateUnlocked(mutex, 0);
    const bool woken = real(self, mutex, deadline);
    tsanAnnotateLocked(mutex, 0);
    return woken;
}

bool tsanQWaitConditionWaitMutexMs(QWaitCondition *self, QMutex *mutex, unsigned long time)
    __asm__("_ZN14QWaitCondition4waitEP6QMutexm");
bool tsanQWaitConditionWaitMutexMs(QWaitCondition *self, QMutex *mutex, unsigned long time)
{
    static const auto real = tsanReal<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    if (!tsanHoldsMutex(mutex))
        return real(self, mutex, time);
    tsanAnnotateUnlocked(mutex, 0);
    const bool woken = real(self, mutex, time);
    tsanAnnotateLocked(mutex, 0);
    return woken;
}

bool tsanQWaitConditionWaitReadWriteLock(QWaitCondition *self, QReadWriteLock *lock, QDeadlineTimer deadline)
    __asm__("_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
bool tsanQWaitConditionWaitReadWriteLock(QWaitCondition *self, QReadWriteLock *lock, QDeadlineTimer deadline)
{
    static const auto real = tsanReal<bool (*)(QWaitCondition *, QReadWriteLock *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLock14QDeadlineTimer");
    const CTsanHold hold = tsanHeldMode(lock);
    if (hold == TsanNotHeld)
        return real(self, lock, deadline);
    const unsigned flags = hold == TsanHeldForWrite ? 0 : __tsan_mutex_read_lock;
    tsanAnnotateUnlocked(lock, flags);
    const bool woken = real(self, lock, deadline);
    tsanAnnotateLocked(lock, flags);
    return woken;
}

bool tsanQWaitConditionWaitReadWriteLockMs(QWaitCondition *self, QReadWriteLock *lock, unsigned long time)
    __asm__("_ZN14QWaitCondition4waitEP14QReadWriteLockm");
bool tsanQWaitConditionWaitReadWriteLockMs(QWaitCondition *self, QReadWriteLock *lock, unsigned long time)
{
    static const auto real = tsanReal<bool (*)(QWaitCondition *, QReadWriteLock *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP14QReadWriteLockm");
    const CTsanHold hold = tsanHeldMode(lock);
    if (hold == TsanNotHeld)
        return real(self, lock, time);
    const unsigned flags = hold == TsanHeldForWrite ? 0 : __tsan_mutex_read_lock;
    tsanAnnotateUnlocked(lock, flags);
    const bool woken = real(self, lock, time);
    tsanAnnotateLocked(lock, flags);
    return woken;
}

// ---- QThread ----------------------------------------------------------------

void tsanQThreadConstruct(QThread *self, QObject *parent) __asm__("_ZN7QThreadC1EP7QObject");
void tsanQThreadConstruct(QThread *self, QObject *parent)
{
    static const auto real = tsanReal<void (*)(QThread *, QObject *)>("_ZN7QThreadC1EP7QObject");
    real(self, parent);
    tsanHookThread(self);
}

// The base-object constructor: what a subclass of QThread calls.
void tsanQThreadConstructBase(QThread *self, QObject *parent) __asm__("_ZN7QThreadC2EP7QObject");
void tsanQThreadConstructBase(QThread *self, QObject *parent)
{
    static const auto real = tsanReal<void (*)(QThread *, QObject *)>("_ZN7QThreadC2EP7QObject");
    real(self, parent);
    tsanHookThread(self);
}

// QThread::create() makes its thread object inside Qt.
QThread *tsanQThreadCreate(std::future<void> &&future) __asm__("_ZN7QThread16createThreadImplEOSt6futureIvE");
QThread *tsanQThreadCreate(std::future<void> &&future)
{
    static const auto real = tsanReal<QThread *(*)(std::future<void> &&)>(
        "_ZN7QThread16createThreadImplEOSt6futureIvE");
    QThread *thread = real(std::move(future));
    if (thread)
        tsanHookThread(thread);
    return thread;
}

// A thread object that Qt made inside QtCore (QtDBus's connection thread, a
// thread pool's) was not hooked when it was made; Qt's other libraries start
// theirs through this entry point.
void tsanQThreadStart(QThread *self, QThread::Priority priority) __asm__("_ZN7QThread5startENS_8PriorityE");
void tsanQThreadStart(QThread *self, QThread::Priority priority)
{
    static const auto real = tsanReal<void (*)(QThread *, QThread::Priority)>("_ZN7QThread5startENS_8PriorityE");
    if (!self->property(kTsanThreadHooked).toBool())
        tsanHookThread(self);
    if (tsanRunsOnlyQtCode(self) || tsanRunsQtNetworkCode(self)) {
        // Both are emitted on the thread itself: before its loop runs, and
        // as it ends (the sanitizer ends a thread that still ignores with
        // an error).
        QObject::connect(self, &QThread::started, self, [] { tsanIgnoreQtThread(); }, Qt::DirectConnection);
        QObject::connect(self, &QThread::finished, self, [] { tsanWatchQtThreadAgain(); }, Qt::DirectConnection);
    }
    if (!self->property(kTsanThreadFinishCloses).toBool()) {
        self->setProperty(kTsanThreadFinishCloses, true);
        QObject::connect(self, &QThread::finished, self, [] {
            kmTsanQtCodeEnd(t_TsanFinishedUnwatched);
            t_TsanFinishedUnwatched = false;
        }, Qt::DirectConnection);
    }
    real(self, priority);
}

bool tsanQThreadWait(QThread *self, QDeadlineTimer deadline) __asm__("_ZN7QThread4waitE14QDeadlineTimer");
bool tsanQThreadWait(QThread *self, QDeadlineTimer deadline)
{
    static const auto real = tsanReal<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = real(self, deadline);
    if (finished)
        __tsan_acquire(self);
    return finished;
}

bool tsanQThreadWaitMs(QThread *self, unsigned long time) __asm__("_ZN7QThread4waitEm");
bool tsanQThreadWaitMs(QThread *self, unsigned long time)
{
    static const auto real = tsanReal<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool finished = real(self, time);
    if (finished)
        __tsan_acquire(self);
    return finished;
}

bool tsanQThreadIsFinished(const QThread *self) __asm__("_ZNK7QThread10isFinishedEv");
bool tsanQThreadIsFinished(const QThread *self)
{
    static const auto real = tsanReal<bool (*)(const QThread *)>("_ZNK7QThread10isFinishedEv");
    const bool finished = real(self);
    if (finished)
        __tsan_acquire(tsanAddress(self));
    return finished;
}

// Our code running on an ignored Qt thread, and Qt Script's calls
// (CTsanOwnCodeScope and CTsanQtCodeScope in
// platform/tsan/TsanAnnotations.h). Whether the thread's accesses are
// ignored right now as Qt's (a thread that runs only Qt's code, or inside a
// CTsanQtCodeScope) is t_TsanIgnoredQtThread; each scope remembers what it
// changed and puts it back, so that scopes of both kinds nest.
extern "C" bool kmTsanWatchOwnCodeBegin();
extern "C" bool kmTsanWatchOwnCodeBegin()
{
    if (!t_TsanIgnoredQtThread)
        return false;
    t_TsanIgnoredQtThread = false;
    __tsan_ignore_thread_end();
    return true;
}

extern "C" void kmTsanWatchOwnCodeEnd(bool lifted);
extern "C" void kmTsanWatchOwnCodeEnd(bool lifted)
{
    if (!lifted || t_TsanIgnoredQtThread)
        return;
    t_TsanIgnoredQtThread = true;
    __tsan_ignore_thread_begin();
}

extern "C" bool kmTsanQtCodeBegin();
extern "C" bool kmTsanQtCodeBegin()
{
    if (t_TsanIgnoredQtThread)
        return false;
    t_TsanIgnoredQtThread = true;
    __tsan_ignore_thread_begin();
    return true;
}

extern "C" void kmTsanQtCodeEnd(bool began);
extern "C" void kmTsanQtCodeEnd(bool began)
{
    if (!began || !t_TsanIgnoredQtThread)
        return;
    t_TsanIgnoredQtThread = false;
    __tsan_ignore_thread_end();
}

// ---- QSemaphore -------------------------------------------------------------

void tsanQSemaphoreRelease(QSemaphore *self, int n) __asm__("_ZN10QSemaphore7releaseEi");
void tsanQSemaphoreRelease(QSemaphore *self, int n)
{
    static const auto real = tsanReal<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(self);
    real(self, n);
}

void tsanQSemaphoreAcquire(QSemaphore *self, int n) __asm__("_ZN10QSemaphore7acquireEi");
void tsanQSemaphoreAcquire(QSemaphore *self, int n)
{
    static const auto real = tsanReal<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    real(self, n);
    __tsan_acquire(self);
}

bool tsanQSemaphoreTryAcquire(QSemaphore *self, int n) __asm__("_ZN10QSemaphore10tryAcquireEi");
bool tsanQSemaphoreTryAcquire(QSemaphore *self, int n)
{
    static const auto real = tsanReal<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(self, n);
    if (acquired)
        __tsan_acquire(self);
    return acquired;
}

bool tsanQSemaphoreTryAcquireTimed(QSemaphore *self, int n, int timeout) __asm__("_ZN10QSemaphore10tryAcquireEii");
bool tsanQSemaphoreTryAcquireTimed(QSemaphore *self, int n, int timeout)
{
    static const auto real = tsanReal<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(self, n, timeout);
    if (acquired)
        __tsan_acquire(self);
    return acquired;
}

// ---- QVariant ----------------------------------------------------------------
// A QVariant copies, counts and destroys its value inside QtCore, where the
// share counts of the blocks it holds change unseen: when the last copy of a
// string handed between threads through variants (a bound database value, a
// queued argument, an answer built around a cached record's name) is dropped
// inside Qt, its free looked unordered after the other thread's reads and its
// drop of its own copy, though the count's atomic decrement orders them.
//
// The destructor, clear() and assignment, called from the program or from
// Qt's other libraries, keep every string and byte array that the variant
// would free alive across Qt's call (one reference more, taken here) and then
// drop that reference themselves, telling the sanitizer what the decrement
// does: a release before it and, when it was the last, an acquire before the
// free. A release and acquire before Qt's call would not do: another thread
// may drop its copy between them and Qt's decrement. The blocks are those the
// variant holds directly and those inside the lists and maps whose last copy
// it drops (QtCore destroys their values with them). Static blocks (the
// shared empty ones, count -1) are left out: they are never freed, and one
// sync object for them would order every thread that drops an empty string.
// Other values (the program's own types) are destroyed by their own,
// instrumented destructors; their variant's share count gets a release and an
// acquire as before.

namespace {

// Blocks kept alive across one call into Qt.
class CTsanPinnedBlocks
{
public:
    CTsanPinnedBlocks() = default;
    CTsanPinnedBlocks(const CTsanPinnedBlocks &) = delete;
    CTsanPinnedBlocks &operator=(const CTsanPinnedBlocks &) = delete;

    void pin(QString &string) { pin(string.data_ptr(), sizeof(ushort)); }
    void pin(QByteArray &bytes) { pin(bytes.data_ptr(), sizeof(char)); }

    // Drops the references taken by pin(), each ordered like a decrement
    // that the sanitizer sees.
    ~CTsanPinnedBlocks()
    {
        for (const SBlock &block : m_Blocks) {
            __tsan_release(&block.data->ref);
            if (!block.data->ref.deref()) {
                __tsan_acquire(&block.data->ref);
                QArrayData::deallocate(block.data, block.objectSize, alignof(QArrayData));
            }
        }
    }

private:
    void pin(QArrayData *data, size_t objectSize)
    {
        // Neither the static blocks nor an unsharable one (copied, never
        // counted) take a reference.
        if (!data || data->ref.isStatic() || !data->ref.isSharable())
            return;
        data->ref.ref();
        m_Blocks.push_back({data, objectSize});
    }

    struct SBlock
    {
        QArrayData *data;
        size_t objectSize;
    };
    std::vector<SBlock> m_Blocks;
};

QAtomicInt *tsanVariantShareCount(const QVariant *variant)
{
    const QVariant::Private &d = const_cast<QVariant *>(variant)->data_ptr();
    if (d.is_shared)
        return d.data.shared ? &d.data.shared->ref : nullptr;
    switch (d.type) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
        // The count is the first member of each one's data block
        // (QArrayData, QListData::Data, QMapDataBase).
        return *reinterpret_cast<QAtomicInt *const *>(&d.data);
    default:
        return nullptr;
    }
}

// Deep enough for the answers the API builds (maps of lists of maps); deeper
// values are left to Qt.
constexpr int TsanVariantDepth = 16;

// The strings and byte arrays that dropping this variant frees with it.
void tsanPinVariantBlocks(QVariant *variant, CTsanPinnedBlocks &pinned, int depth)
{
    QVariant::Private &d = variant->data_ptr();
    if (d.is_shared || depth > TsanVariantDepth)
        return;
    switch (d.type) {
    case QMetaType::QString:
        pinned.pin(*reinterpret_cast<QString *>(&d.data));
        return;
    case QMetaType::QByteArray:
        pinned.pin(*reinterpret_cast<QByteArray *>(&d.data));
        return;
    default:
        break;
    }
    // A container takes its values along only with its last copy; while
    // this one is the last, no other thread can copy it.
    QAtomicInt *count = tsanVariantShareCount(variant);
    if (!count || count->loadRelaxed() != 1)
        return;
    // Read through const access: a non-const one could detach.
    switch (d.type) {
    case QMetaType::QStringList:
        for (const QString &string : *reinterpret_cast<const QStringList *>(&d.data))
            pinned.pin(const_cast<QString &>(string));
        break;
    case QMetaType::QVariantList:
        for (const QVariant &value : *reinterpret_cast<const QVariantList *>(&d.data))
            tsanPinVariantBlocks(const_cast<QVariant *>(&value), pinned, depth + 1);
        break;
    case QMetaType::QVariantMap: {
        const QVariantMap &map = *reinterpret_cast<const QVariantMap *>(&d.data);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            pinned.pin(const_cast<QString &>(it.key()));
            tsanPinVariantBlocks(const_cast<QVariant *>(&it.value()), pinned, depth + 1);
        }
        break;
    }
    default:
        break;
    }
}

void tsanVariantCountDropping(const QVariant *variant)
{
    QAtomicInt *count = tsanVariantShareCount(variant);
    if (!count || count->loadRelaxed() == -1)
        return;
    __tsan_release(count);
    __tsan_acquire(count);
}

} // namespace

void tsanQVariantDestroy(QVariant *self) __asm__("_ZN8QVariantD1Ev");
void tsanQVariantDestroy(QVariant *self)
{
    static const auto real = tsanReal<void (*)(QVariant *)>("_ZN8QVariantD1Ev");
    CTsanPinnedBlocks pinned;
    tsanPinVariantBlocks(self, pinned, 0);
    tsanVariantCountDropping(self);
    real(self);
}

void tsanQVariantDestroyBase(QVariant *self) __asm__("_ZN8QVariantD2Ev");
void tsanQVariantDestroyBase(QVariant *self)
{
    static const auto real = tsanReal<void (*)(QVariant *)>("_ZN8QVariantD2Ev");
    CTsanPinnedBlocks pinned;
    tsanPinVariantBlocks(self, pinned, 0);
    tsanVariantCountDropping(self);
    real(self);
}

void tsanQVariantClear(QVariant *self) __asm__("_ZN8QVariant5clearEv");
void tsanQVariantClear(QVariant *self)
{
    static const auto real = tsanReal<void (*)(QVariant *)>("_ZN8QVariant5clearEv");
    CTsanPinnedBlocks pinned;
    tsanPinVariantBlocks(self, pinned, 0);
    tsanVariantCountDropping(self);
    real(self);
}

QVariant &tsanQVariantAssign(QVariant *self, const QVariant &other) __asm__("_ZN8QVariantaSERKS_");
QVariant &tsanQVariantAssign(QVariant *self, const QVariant &other)
{
    static const auto real = tsanReal<QVariant &(*)(QVariant *, const QVariant &)>("_ZN8QVariantaSERKS_");
    if (self == &other)
        return real(self, other);
    CTsanPinnedBlocks pinned;
    tsanPinVariantBlocks(self, pinned, 0);
    tsanVariantCountDropping(self);
    return real(self, other);
}

// ---- QListData growth -------------------------------------------------------
// A list grown by its only owner moves its array inside QtCore (realloc())
// after the inline share check read the count with a relaxed load: the drop
// of the copy another thread held until then (an instrumented decrement,
// after its last read of the list) is ordered before the growth by the
// count, which the sanitizer sees only through an acquire of it. The entry
// points that may move an unshared list's array acquire its count first, as
// that check would with an acquire load. A shared list is copied, not moved,
// and the static empty one (count -1) is never moved.

namespace {

void tsanListGrowing(const QListData *self)
{
    if (self->d && self->d->ref.atomic.loadRelaxed() == 1)
        __tsan_acquire(&self->d->ref);
}

} // namespace

void **tsanQListDataAppend(QListData *self) __asm__("_ZN9QListData6appendEv");
void **tsanQListDataAppend(QListData *self)
{
    static const auto real = tsanReal<void **(*)(QListData *)>("_ZN9QListData6appendEv");
    tsanListGrowing(self);
    return real(self);
}

void **tsanQListDataAppendCount(QListData *self, int n) __asm__("_ZN9QListData6appendEi");
void **tsanQListDataAppendCount(QListData *self, int n)
{
    static const auto real = tsanReal<void **(*)(QListData *, int)>("_ZN9QListData6appendEi");
    tsanListGrowing(self);
    return real(self, n);
}

void **tsanQListDataAppendList(QListData *self, const QListData &other) __asm__("_ZN9QListData6appendERKS_");
void **tsanQListDataAppendList(QListData *self, const QListData &other)
{
    static const auto real = tsanReal<void **(*)(QListData *, const QListData &)>("_ZN9QListData6appendERKS_");
    tsanListGrowing(self);
    return real(self, other);
}

void **tsanQListDataPrepend(QListData *self) __asm__("_ZN9QListData7prependEv");
void **tsanQListDataPrepend(QListData *self)
{
    static const auto real = tsanReal<void **(*)(QListData *)>("_ZN9QListData7prependEv");
    tsanListGrowing(self);
    return real(self);
}

void **tsanQListDataInsert(QListData *self, int i) __asm__("_ZN9QListData6insertEi");
void **tsanQListDataInsert(QListData *self, int i)
{
    static const auto real = tsanReal<void **(*)(QListData *, int)>("_ZN9QListData6insertEi");
    tsanListGrowing(self);
    return real(self, i);
}

void tsanQListDataRealloc(QListData *self, int alloc) __asm__("_ZN9QListData7reallocEi");
void tsanQListDataRealloc(QListData *self, int alloc)
{
    static const auto real = tsanReal<void (*)(QListData *, int)>("_ZN9QListData7reallocEi");
    tsanListGrowing(self);
    real(self, alloc);
}

void tsanQListDataReallocGrow(QListData *self, int growth) __asm__("_ZN9QListData12realloc_growEi");
void tsanQListDataReallocGrow(QListData *self, int growth)
{
    static const auto real = tsanReal<void (*)(QListData *, int)>("_ZN9QListData12realloc_growEi");
    tsanListGrowing(self);
    real(self, growth);
}

// ---- QString, QByteArray assignment ------------------------------------------
// The assignments that are compiled into QtCore drop the old block there,
// unseen, and free it when theirs was the last reference: the old block is
// kept alive across the call and dropped here, as for a variant's value. (The
// destructor, the move assignment and swap are inline, compiled into the
// program, and counted there.)

QString &tsanQStringAssign(QString *self, const QString &other) __asm__("_ZN7QStringaSERKS_");
QString &tsanQStringAssign(QString *self, const QString &other)
{
    static const auto real = tsanReal<QString &(*)(QString *, const QString &)>("_ZN7QStringaSERKS_");
    CTsanPinnedBlocks pinned;
    if (self->data_ptr() != const_cast<QString &>(other).data_ptr())
        pinned.pin(*self);
    return real(self, other);
}

QString &tsanQStringAssignLatin1(QString *self, QLatin1String other) __asm__("_ZN7QStringaSE13QLatin1String");
QString &tsanQStringAssignLatin1(QString *self, QLatin1String other)
{
    static const auto real = tsanReal<QString &(*)(QString *, QLatin1String)>("_ZN7QStringaSE13QLatin1String");
    CTsanPinnedBlocks pinned;
    pinned.pin(*self);
    return real(self, other);
}

QString &tsanQStringAssignChar(QString *self, QChar other) __asm__("_ZN7QStringaSE5QChar");
QString &tsanQStringAssignChar(QString *self, QChar other)
{
    static const auto real = tsanReal<QString &(*)(QString *, QChar)>("_ZN7QStringaSE5QChar");
    CTsanPinnedBlocks pinned;
    pinned.pin(*self);
    return real(self, other);
}

QByteArray &tsanQByteArrayAssign(QByteArray *self, const QByteArray &other) __asm__("_ZN10QByteArrayaSERKS_");
QByteArray &tsanQByteArrayAssign(QByteArray *self, const QByteArray &other)
{
    static const auto real = tsanReal<QByteArray &(*)(QByteArray *, const QByteArray &)>("_ZN10QByteArrayaSERKS_");
    CTsanPinnedBlocks pinned;
    if (self->data_ptr() != const_cast<QByteArray &>(other).data_ptr())
        pinned.pin(*self);
    return real(self, other);
}

QByteArray &tsanQByteArrayAssignChars(QByteArray *self, const char *other) __asm__("_ZN10QByteArrayaSEPKc");
QByteArray &tsanQByteArrayAssignChars(QByteArray *self, const char *other)
{
    static const auto real = tsanReal<QByteArray &(*)(QByteArray *, const char *)>("_ZN10QByteArrayaSEPKc");
    CTsanPinnedBlocks pinned;
    pinned.pin(*self);
    return real(self, other);
}

// ---- Qt calls named in reports ------------------------------------------------
// The sanitizer sees no frame of Qt's own code, only the call site in ours:
// a report of an access that Qt makes inside one of the functions below
// (which run no code of ours) names the function, through a frame of the
// wrapper, so that a suppression can name it too (scripts/sanitizer/tsan.supp).

extern "C" void __tsan_func_entry(void *callPc);
extern "C" void __tsan_func_exit();

namespace {

struct CTsanNamedFrame
{
    CTsanNamedFrame(void *callerPc, const void *function)
    {
        __tsan_func_entry(callerPc);
        __tsan_func_entry(const_cast<char *>(static_cast<const char *>(function)) + 16);
    }
    ~CTsanNamedFrame()
    {
        __tsan_func_exit();
        __tsan_func_exit();
    }
    CTsanNamedFrame(const CTsanNamedFrame &) = delete;
    CTsanNamedFrame &operator=(const CTsanNamedFrame &) = delete;
};

} // namespace

void tsanQSettingsSetValue(QSettings *self, const QString &key, const QVariant &value)
    __asm__("_ZN9QSettings8setValueERK7QStringRK8QVariant");
void tsanQSettingsSetValue(QSettings *self, const QString &key, const QVariant &value)
{
    static const auto real = tsanReal<void (*)(QSettings *, const QString &, const QVariant &)>(
        "_ZN9QSettings8setValueERK7QStringRK8QVariant");
    const CTsanNamedFrame frame(__builtin_return_address(0), reinterpret_cast<const void *>(&tsanQSettingsSetValue));
    real(self, key, value);
}

// ---- The meta-type registry ---------------------------------------------------
// QtCore keeps the names of registered types in a table behind a read/write
// lock of its own, unseen, and compares them (memcmp) whenever any thread
// looks a type up by name (a queued connection, a string-based connect or
// invokeMethod). The name a registration hands in is a block the registering
// thread just made (QMetaObject::normalizedType(), inline code of
// Q_DECLARE_METATYPE): its making looked unordered before every later lookup
// on another thread. The registry is given a copy made without a history
// instead (its allocation and bytes not recorded), so that those lookups
// compare memory that no thread wrote as far as the sanitizer knows. Only the
// registry ever holds that copy.

namespace {

QByteArray tsanUnrecordedCopy(const QByteArray &name)
{
    __tsan_ignore_thread_begin();
    QByteArray copy(name.constData(), name.size());
    __tsan_ignore_thread_end();
    return copy;
}

} // namespace

using TsanMetaTypeDestructor = void (*)(void *);
using TsanMetaTypeConstructor = void *(*)(void *, const void *);

int tsanRegisterNormalizedType(const QByteArray &name, TsanMetaTypeDestructor destructor,
                               TsanMetaTypeConstructor constructor, int size, QMetaType::TypeFlags flags,
                               const QMetaObject *metaObject)
    __asm__("_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject");
int tsanRegisterNormalizedType(const QByteArray &name, TsanMetaTypeDestructor destructor,
                               TsanMetaTypeConstructor constructor, int size, QMetaType::TypeFlags flags,
                               const QMetaObject *metaObject)
{
    using Real = int (*)(const QByteArray &, TsanMetaTypeDestructor, TsanMetaTypeConstructor, int,
                         QMetaType::TypeFlags, const QMetaObject *);
    static const auto real = tsanReal<Real>(
        "_ZN9QMetaType22registerNormalizedTypeERK10QByteArrayPFvPvEPFS3_S3_PKvEi6QFlagsINS_8TypeFlagEEPK11QMetaObject");
    const QByteArray copy = tsanUnrecordedCopy(name);
    // The table's own storage, which grows and moves inside, is read only by
    // QtCore, unseen: not recorded either.
    __tsan_ignore_thread_begin();
    const int id = real(copy, destructor, constructor, size, flags, metaObject);
    __tsan_ignore_thread_end();
    return id;
}

int tsanRegisterNormalizedTypedef(const QByteArray &name, int aliasId)
    __asm__("_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayi");
int tsanRegisterNormalizedTypedef(const QByteArray &name, int aliasId)
{
    static const auto real
        = tsanReal<int (*)(const QByteArray &, int)>("_ZN9QMetaType25registerNormalizedTypedefERK10QByteArrayi");
    const QByteArray copy = tsanUnrecordedCopy(name);
    __tsan_ignore_thread_begin();
    const int id = real(copy, aliasId);
    __tsan_ignore_thread_end();
    return id;
}

// ---- Connections ---------------------------------------------------------------
// A sender's connection data (its signal vector, its connection entries and
// the functor of each functor connection, captures included) is changed
// under Qt's signal-slot lock of the sender (and of the receiver) by
// connect() and disconnect(), inside QtCore, unseen. What a disconnect, a
// signal vector's growth or a destroyed receiver leaves behind is freed
// later (ConnectionData::deleteOrphaned(), where a functor's destructor
// runs) by whichever thread finds no emission under way: the disconnecting
// one, or an emitting one at the end of its signal, under that lock again;
// QtCore tells "no emission" by the connection data's share count, unseen.
// Modelled here for the calls of our code:
// - connect() and disconnect() take the lock of the sender and of the
//   receiver as Qt takes them (acquired before, released after);
// - a signal ends with a release of the sender's emission slot, and a
//   thread that frees what was left behind acquires both (the lock and the
//   emissions) before it frees: a disconnect, a destroyed object (for
//   itself and the senders it was connected to), and a signal: the wrapper
//   holds the sender's connection data across the emission, as activate()
//   holds it itself, so that activate() never frees there; the wrapper frees
//   after it, ordered.
// So a functor's captures made on one thread and destroyed on another are
// ordered through the lock, as Qt orders them; a write of ours to what a
// functor captured, made after the connect and before the free with no
// order of its own, is still reported. The slots are static, by the
// object's address (hashed, as Qt's own pool of locks is): a slot shared by
// two objects orders no more than Qt's pool of 131 locks does.

namespace {

constexpr size_t TsanObjectSlots = 65536;
char s_TsanSignalSlotLock[TsanObjectSlots];
char s_TsanEmissions[TsanObjectSlots];

size_t tsanObjectIndex(const void *object)
{
    const auto key = reinterpret_cast<uintptr_t>(object);
    return size_t((key >> 3) * 0x9E3779B97F4A7C15ull >> 48) % TsanObjectSlots;
}

void *tsanSignalSlotLock(const void *object)
{
    return &s_TsanSignalSlotLock[tsanObjectIndex(object)];
}

void *tsanEmissions(const void *object)
{
    return &s_TsanEmissions[tsanObjectIndex(object)];
}

// Before freeing what the sender's connections left behind.
void tsanAcquireLeftBehind(const void *sender)
{
    __tsan_acquire(tsanSignalSlotLock(sender));
    __tsan_acquire(tsanEmissions(sender));
}

// The locks of a connect() or disconnect(); a disconnect may free what the
// sender's connections left behind (the emissions acquired too).
class CTsanConnectionLocks
{
public:
    CTsanConnectionLocks(const void *sender, const void *receiver, bool frees)
        : m_Sender(sender)
        , m_Receiver(receiver)
    {
        if (m_Sender)
            __tsan_acquire(tsanSignalSlotLock(m_Sender));
        if (m_Sender && frees)
            __tsan_acquire(tsanEmissions(m_Sender));
        if (m_Receiver)
            __tsan_acquire(tsanSignalSlotLock(m_Receiver));
    }
    ~CTsanConnectionLocks()
    {
        if (m_Receiver)
            __tsan_release(tsanSignalSlotLock(m_Receiver));
        if (m_Sender)
            __tsan_release(tsanSignalSlotLock(m_Sender));
    }
    CTsanConnectionLocks(const CTsanConnectionLocks &) = delete;
    CTsanConnectionLocks &operator=(const CTsanConnectionLocks &) = delete;

private:
    const void *m_Sender;
    const void *m_Receiver;
};

// A signal: holds the sender's connection data across activate() (which then
// leaves what is left behind alone, seeing a second holder), and frees what
// is left behind afterwards as activate() would, ordered.
class CTsanEmission
{
public:
    explicit CTsanEmission(QObject *sender)
        : m_Sender(sender)
    {
        if (!sender)
            return;
        m_Data = QObjectPrivate::get(sender)->connections.loadAcquire();
        if (m_Data)
            m_Data->ref.ref();
    }
    ~CTsanEmission()
    {
        if (!m_Data)
            return;
        __tsan_release(tsanEmissions(m_Sender));
        // A sender destroyed while it emitted (by a slot) marks its data.
        const bool senderGone = m_Data->currentConnectionId.loadRelaxed() == 0;
        if (!m_Data->ref.deref()) {
            // The last holder: the destroyed sender's connection data goes
            // here, as activate() would let it go.
            tsanAcquireLeftBehind(m_Sender);
            delete m_Data;
            return;
        }
        if (senderGone)
            return;
        // As activate() does at its end (the sender is alive: it emitted).
        if (m_Data->orphaned.loadRelaxed() && m_Data->ref.loadAcquire() == 1) {
            tsanAcquireLeftBehind(m_Sender);
            m_Data->cleanOrphanedConnectionsImpl(m_Sender, QObjectPrivate::ConnectionData::NeedToLock);
            __tsan_release(tsanSignalSlotLock(m_Sender));
        }
    }
    CTsanEmission(const CTsanEmission &) = delete;
    CTsanEmission &operator=(const CTsanEmission &) = delete;

private:
    QObject *const m_Sender;
    QObjectPrivate::ConnectionData *m_Data = nullptr;
};

// The sender and receiver of a connection handle (its only member is the
// connection entry, which keeps both fields while the handle holds it).
const QObjectPrivate::Connection *tsanConnectionOf(const QMetaObject::Connection &connection)
{
    return static_cast<const QObjectPrivate::Connection *>(*reinterpret_cast<void *const *>(&connection));
}

} // namespace

QMetaObject::Connection tsanConnectImpl(const QObject *sender, void **signal, const QObject *receiver, void **slot,
                                        QtPrivate::QSlotObjectBase *slotObject, Qt::ConnectionType type,
                                        const int *types, const QMetaObject *senderMetaObject)
    __asm__("_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
QMetaObject::Connection tsanConnectImpl(const QObject *sender, void **signal, const QObject *receiver, void **slot,
                                        QtPrivate::QSlotObjectBase *slotObject, Qt::ConnectionType type,
                                        const int *types, const QMetaObject *senderMetaObject)
{
    using Real = QMetaObject::Connection (*)(const QObject *, void **, const QObject *, void **,
                                             QtPrivate::QSlotObjectBase *, Qt::ConnectionType, const int *,
                                             const QMetaObject *);
    static const auto real = tsanReal<Real>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    const CTsanConnectionLocks locks(sender, receiver, false);
    return real(sender, signal, receiver, slot, slotObject, type, types, senderMetaObject);
}

QMetaObject::Connection tsanConnectNames(const QObject *sender, const char *signal, const QObject *receiver,
                                         const char *method, Qt::ConnectionType type)
    __asm__("_ZN7QObject7connectEPKS_PKcS1_S3_N2Qt14ConnectionTypeE");
QMetaObject::Connection tsanConnectNames(const QObject *sender, const char *signal, const QObject *receiver,
                                         const char *method, Qt::ConnectionType type)
{
    using Real = QMetaObject::Connection (*)(const QObject *, const char *, const QObject *, const char *,
                                             Qt::ConnectionType);
    static const auto real = tsanReal<Real>("_ZN7QObject7connectEPKS_PKcS1_S3_N2Qt14ConnectionTypeE");
    const CTsanConnectionLocks locks(sender, receiver, false);
    return real(sender, signal, receiver, method, type);
}

QMetaObject::Connection tsanConnectMethods(const QObject *sender, const QMetaMethod &signal, const QObject *receiver,
                                           const QMetaMethod &method, Qt::ConnectionType type)
    __asm__("_ZN7QObject7connectEPKS_RK11QMetaMethodS1_S4_N2Qt14ConnectionTypeE");
QMetaObject::Connection tsanConnectMethods(const QObject *sender, const QMetaMethod &signal, const QObject *receiver,
                                           const QMetaMethod &method, Qt::ConnectionType type)
{
    using Real = QMetaObject::Connection (*)(const QObject *, const QMetaMethod &, const QObject *,
                                             const QMetaMethod &, Qt::ConnectionType);
    static const auto real = tsanReal<Real>("_ZN7QObject7connectEPKS_RK11QMetaMethodS1_S4_N2Qt14ConnectionTypeE");
    const CTsanConnectionLocks locks(sender, receiver, false);
    return real(sender, signal, receiver, method, type);
}

bool tsanDisconnectNames(const QObject *sender, const char *signal, const QObject *receiver, const char *method)
    __asm__("_ZN7QObject10disconnectEPKS_PKcS1_S3_");
bool tsanDisconnectNames(const QObject *sender, const char *signal, const QObject *receiver, const char *method)
{
    static const auto real = tsanReal<bool (*)(const QObject *, const char *, const QObject *, const char *)>(
        "_ZN7QObject10disconnectEPKS_PKcS1_S3_");
    const CTsanConnectionLocks locks(sender, receiver, true);
    return real(sender, signal, receiver, method);
}

bool tsanDisconnectMethods(const QObject *sender, const QMetaMethod &signal, const QObject *receiver,
                           const QMetaMethod &method) __asm__("_ZN7QObject10disconnectEPKS_RK11QMetaMethodS1_S4_");
bool tsanDisconnectMethods(const QObject *sender, const QMetaMethod &signal, const QObject *receiver,
                           const QMetaMethod &method)
{
    static const auto real
        = tsanReal<bool (*)(const QObject *, const QMetaMethod &, const QObject *, const QMetaMethod &)>(
            "_ZN7QObject10disconnectEPKS_RK11QMetaMethodS1_S4_");
    const CTsanConnectionLocks locks(sender, receiver, true);
    return real(sender, signal, receiver, method);
}

bool tsanDisconnectImpl(const QObject *sender, void **signal, const QObject *receiver, void **slot,
                        const QMetaObject *senderMetaObject)
    __asm__("_ZN7QObject14disconnectImplEPKS_PPvS1_S3_PK11QMetaObject");
bool tsanDisconnectImpl(const QObject *sender, void **signal, const QObject *receiver, void **slot,
                        const QMetaObject *senderMetaObject)
{
    static const auto real
        = tsanReal<bool (*)(const QObject *, void **, const QObject *, void **, const QMetaObject *)>(
            "_ZN7QObject14disconnectImplEPKS_PPvS1_S3_PK11QMetaObject");
    const CTsanConnectionLocks locks(sender, receiver, true);
    return real(sender, signal, receiver, slot, senderMetaObject);
}

bool tsanDisconnectConnection(const QMetaObject::Connection &connection)
    __asm__("_ZN7QObject10disconnectERKN11QMetaObject10ConnectionE");
bool tsanDisconnectConnection(const QMetaObject::Connection &connection)
{
    static const auto real = tsanReal<bool (*)(const QMetaObject::Connection &)>(
        "_ZN7QObject10disconnectERKN11QMetaObject10ConnectionE");
    const QObjectPrivate::Connection *c = tsanConnectionOf(connection);
    const CTsanConnectionLocks locks(c ? c->sender : nullptr, c ? c->receiver.loadAcquire() : nullptr, true);
    return real(connection);
}

// ---- Event delivery -----------------------------------------------------------
// See the top of the file. The posting side of the per-thread order is the
// GLib wake-up alone; the wrappers of activate(), postEvent(), deleteLater()
// and invokeMethod() release the global object of the opt-in mode, and a
// blocking invokeMethod() acquires what the delivered call released.

void tsanActivate(QObject *sender, const QMetaObject *meta, int localIndex, void **argv)
    __asm__("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
void tsanActivate(QObject *sender, const QMetaObject *meta, int localIndex, void **argv)
{
    static const auto real = tsanReal<void (*)(QObject *, const QMetaObject *, int, void **)>(
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    const CTsanPostTargets targets
        = tsanQueuedTargets(sender, meta ? QMetaObjectPrivate::signalOffset(meta) + localIndex : -1);
    // Frees what the connections left behind after the post; only where
    // activate() would (a signal without connections returns before).
    const CTsanEmission emission(targets.count != 0 || targets.runsHere ? sender : nullptr);
    tsanPostsBegin(targets);
    {
        // Only queued connections: Qt posts, and runs nothing of ours here.
        const CTsanUnrecorded unrecorded(targets.count != 0 && !targets.runsHere);
        real(sender, meta, localIndex, argv);
    }
    tsanPostsEnd(targets);
}

void tsanActivateIndex(QObject *sender, int signalIndex, void **argv)
    __asm__("_ZN11QMetaObject8activateEP7QObjectiPPv");
void tsanActivateIndex(QObject *sender, int signalIndex, void **argv)
{
    static const auto real = tsanReal<void (*)(QObject *, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    const CTsanPostTargets targets = tsanQueuedTargets(sender, signalIndex);
    // Frees what the connections left behind after the post; only where
    // activate() would (a signal without connections returns before).
    const CTsanEmission emission(targets.count != 0 || targets.runsHere ? sender : nullptr);
    tsanPostsBegin(targets);
    {
        // Only queued connections: Qt posts, and runs nothing of ours here.
        const CTsanUnrecorded unrecorded(targets.count != 0 && !targets.runsHere);
        real(sender, signalIndex, argv);
    }
    tsanPostsEnd(targets);
}

void tsanActivateOffset(QObject *sender, int signalOffset, int localIndex, void **argv)
    __asm__("_ZN11QMetaObject8activateEP7QObjectiiPPv");
void tsanActivateOffset(QObject *sender, int signalOffset, int localIndex, void **argv)
{
    static const auto real = tsanReal<void (*)(QObject *, int, int, void **)>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    const CTsanPostTargets targets = tsanQueuedTargets(sender, signalOffset + localIndex);
    // Frees what the connections left behind after the post; only where
    // activate() would (a signal without connections returns before).
    const CTsanEmission emission(targets.count != 0 || targets.runsHere ? sender : nullptr);
    tsanPostsBegin(targets);
    {
        // Only queued connections: Qt posts, and runs nothing of ours here.
        const CTsanUnrecorded unrecorded(targets.count != 0 && !targets.runsHere);
        real(sender, signalOffset, localIndex, argv);
    }
    tsanPostsEnd(targets);
}

void tsanPostEvent(QObject *receiver, QEvent *event, int priority)
    __asm__("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
void tsanPostEvent(QObject *receiver, QEvent *event, int priority)
{
    static const auto real = tsanReal<void (*)(QObject *, QEvent *, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    const CTsanPostTargets targets = tsanTargetOf(receiver);
    tsanPostsBegin(targets);
    {
        const CTsanUnrecorded unrecorded(true);
        real(receiver, event, priority);
    }
    tsanPostsEnd(targets);
}

void tsanDeleteLater(QObject *self) __asm__("_ZN7QObject11deleteLaterEv");
void tsanDeleteLater(QObject *self)
{
    static const auto real = tsanReal<void (*)(QObject *)>("_ZN7QObject11deleteLaterEv");
    const CTsanPostTargets targets = tsanTargetOf(self);
    tsanPostsBegin(targets);
    {
        const CTsanUnrecorded unrecorded(true);
        real(self);
    }
    tsanPostsEnd(targets);
}

// A direct or same-thread call runs the slot inside, in program order: the
// queue's lock is only taken for a post.
bool tsanInvokePosts(const QObject *object, Qt::ConnectionType type)
{
    return type == Qt::QueuedConnection || type == Qt::BlockingQueuedConnection
        || (type == Qt::AutoConnection && object && object->thread() != QThread::currentThread());
}

bool tsanInvokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type, void *ret)
    __asm__("_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
bool tsanInvokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type, void *ret)
{
    static const auto real = tsanReal<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    const CTsanPostTargets targets = tsanInvokePosts(object, type) ? tsanTargetOf(object) : CTsanPostTargets();
    tsanPostsBegin(targets);
    // A blocking call returns after the slot ran on the other thread: the
    // queue's lock is let go before the wait, as Qt lets its own go.
    if (type == Qt::BlockingQueuedConnection) {
        tsanPostsEnd(targets);
        const bool invoked = real(object, slot, type, ret);
        if (invoked)
            __tsan_acquire(tsanDeliveredSlot(object->thread()));
        return invoked;
    }
    // Qt drops the caller's reference to the slot object on return, and the
    // event drops the other one after the delivery, both inside QtCore: when
    // the caller's is the last, the functor (and what it captured) is
    // destroyed here after the receiving thread ran it. The reference is
    // dropped here first: only the drop that reaches zero tells that it was
    // the last (a look at the count before the drop may see the event's
    // reference, which the receiving thread drops just after). Then that
    // thread's delivered calls are acquired, and the functor destroyed.
    slot->ref();
    bool invoked = false;
    {
        const CTsanUnrecorded unrecorded(targets.count != 0);
        invoked = real(object, slot, type, ret);
    }
    tsanPostsEnd(targets);
    // The count is the slot object's first member.
    QAtomicInt *count = reinterpret_cast<QAtomicInt *>(slot);
    if (count->deref())
        return invoked;
    if (object)
        __tsan_acquire(tsanDeliveredSlot(object->thread()));
    // Nobody else holds it: one reference again, for Qt's own destruction.
    count->ref();
    slot->destroyIfLastRef();
    return invoked;
}

bool tsanInvokeMethod(QObject *object, const char *member, Qt::ConnectionType type, QGenericReturnArgument ret,
                      QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                      QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                      QGenericArgument a8, QGenericArgument a9)
    __asm__("_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
bool tsanInvokeMethod(QObject *object, const char *member, Qt::ConnectionType type, QGenericReturnArgument ret,
                      QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                      QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                      QGenericArgument a8, QGenericArgument a9)
{
    using Real = bool (*)(QObject *, const char *, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                          QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto real = tsanReal<Real>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    const CTsanPostTargets targets = tsanInvokePosts(object, type) ? tsanTargetOf(object) : CTsanPostTargets();
    tsanPostsBegin(targets);
    if (type == Qt::BlockingQueuedConnection) {
        tsanPostsEnd(targets);
        const bool invoked = real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
        if (invoked)
            __tsan_acquire(tsanDeliveredSlot(object->thread()));
        return invoked;
    }
    bool invoked = false;
    {
        const CTsanUnrecorded unrecorded(targets.count != 0);
        invoked = real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    tsanPostsEnd(targets);
    return invoked;
}

// GLib's wake-up of a thread's event loop: Qt calls it from QtCore right after
// it queued an event for that thread (a queued signal's arguments already
// copied into it). A null context is GLib's global default one.
// This file is not instrumented; the wake-up still shows in a report's
// stacks under its own name, so that a suppression can name it.
extern "C" void g_main_context_wakeup(void *context);
extern "C" void g_main_context_wakeup(void *context)
{
    static const auto real = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_NEXT, "g_main_context_wakeup"));
    __tsan_acquire(tsanContextReadySlot(context));
    __tsan_release(tsanContextSlot(context));
    // A post that QtCore made itself (not through the wrappers) changed the
    // queue just before, under Qt's lock: let go of it for the next iteration.
    const size_t contextIndex = tsanContextIndex(context);
    __tsan_release(&s_TsanContextQueue[contextIndex]);
    if (const QThread *thread = __atomic_load_n(&s_TsanContextThread[contextIndex], __ATOMIC_RELAXED))
        __tsan_release(tsanQueueSlot(thread));
    tsanReleasePost();
    __tsan_func_entry(__builtin_return_address(0));
    __tsan_func_entry(reinterpret_cast<char *>(&g_main_context_wakeup) + 16);
    if (real)
        real(context);
    __tsan_func_exit();
    __tsan_func_exit();
}

// A new thread's event dispatcher makes its context (and GLib's wake-up
// descriptor) here, on that thread, before Qt publishes the dispatcher to
// posters.
extern "C" void *g_main_context_new();
extern "C" void *g_main_context_new()
{
    static const auto real = reinterpret_cast<void *(*)()>(dlsym(RTLD_NEXT, "g_main_context_new"));
    void *context = real ? real() : nullptr;
    if (context) {
        __tsan_release(tsanContextReadySlot(context));
        __atomic_store_n(&s_TsanContextFresh[tsanContextIndex(context)], 1, __ATOMIC_RELAXED);
    }
    __tsan_acquire(&s_TsanEarlyPosts);
    return context;
}

// A new thread's first iteration of its loop, on that thread: Qt publishes
// the dispatcher only after it made the context, and a post in between finds
// no dispatcher to wake; this iteration delivers it. A null context is GLib's
// global default one, never fresh.
extern "C" int g_main_context_iteration(void *context, int mayBlock);
extern "C" int g_main_context_iteration(void *context, int mayBlock)
{
    static const auto real = reinterpret_cast<int (*)(void *, int)>(dlsym(RTLD_NEXT, "g_main_context_iteration"));
    if (context && __atomic_exchange_n(&s_TsanContextFresh[tsanContextIndex(context)], 0, __ATOMIC_RELAXED))
        __tsan_acquire(&s_TsanEarlyPosts);
    // Events for receivers of Qt's own classes (a deleteLater() that a
    // finished thread's signal queued inside QtCore, a plain QObject used as
    // a context) are delivered through Qt's tables, unseen: the iteration
    // that delivers them is ordered after the posts to this thread so far.
    tsanAcquireOwnPosts();
    // The iteration takes events out of its thread's queue (and moves what
    // is left) under Qt's lock of that queue: held, for the sanitizer, for
    // the whole iteration.
    void *queue = tsanQueueSlot(QThread::currentThread());
    const size_t contextIndex = tsanContextIndex(context);
    void *contextQueue = &s_TsanContextQueue[contextIndex];
    __atomic_store_n(&s_TsanContextThread[contextIndex], QThread::currentThread(), __ATOMIC_RELAXED);
    __tsan_acquire(queue);
    __tsan_acquire(contextQueue);
    const int dispatched = real ? real(context, mayBlock) : 0;
    __tsan_release(contextQueue);
    __tsan_release(queue);
    // And what it delivered is ordered before what this thread does next,
    // also for a post that came in while it ran.
    tsanAcquireOwnPosts();
    return dispatched;
}

// The program dropping events queued for an object (or for all objects of
// the calling thread) without delivery: their queued calls and arguments
// are destroyed here, ordered after their posting like a delivery. The
// queue's lock is taken as Qt takes it.
void tsanRemovePostedEvents(QObject *receiver, int eventType)
    __asm__("_ZN16QCoreApplication18removePostedEventsEP7QObjecti");
void tsanRemovePostedEvents(QObject *receiver, int eventType)
{
    static const auto real
        = tsanReal<void (*)(QObject *, int)>("_ZN16QCoreApplication18removePostedEventsEP7QObjecti");
    const QThread *thread = receiver ? receiver->thread() : QThread::currentThread();
    if (thread) {
        __tsan_acquire(tsanPostedToThreadSlot(thread));
        __tsan_acquire(tsanQueueSlot(thread));
    }
    if (thread == QThread::currentThread())
        tsanAcquireOwnPosts();
    real(receiver, eventType);
    if (thread)
        __tsan_release(tsanQueueSlot(thread));
}

// The program delivering its own thread's queue outside a loop (the deferred
// deletions at shut-down): ordered after the posts to this thread, as above.
void tsanSendPostedEvents(QObject *receiver, int eventType) __asm__("_ZN16QCoreApplication16sendPostedEventsEP7QObjecti");
void tsanSendPostedEvents(QObject *receiver, int eventType)
{
    static const auto real
        = tsanReal<void (*)(QObject *, int)>("_ZN16QCoreApplication16sendPostedEventsEP7QObjecti");
    tsanAcquireOwnPosts();
    void *queue = tsanQueueSlot(QThread::currentThread());
    void *contextQueue = &s_TsanContextQueue[tsanContextIndex(tsanThreadDefaultContext())];
    __tsan_acquire(queue);
    __tsan_acquire(contextQueue);
    real(receiver, eventType);
    __tsan_release(contextQueue);
    __tsan_release(queue);
    tsanAcquireOwnPosts();
}

// The last reference to a thread's context closes its wake-up descriptor:
// ordered after every wake-up of it, which Qt orders inside QtCore (the
// dispatcher is unpublished before it is destroyed).
extern "C" void g_main_context_unref(void *context);
extern "C" void g_main_context_unref(void *context)
{
    static const auto real = reinterpret_cast<void (*)(void *)>(dlsym(RTLD_NEXT, "g_main_context_unref"));
    if (context)
        __tsan_acquire(tsanContextSlot(context));
    // An ending thread lets go of its loop's context after its last deferred
    // deletions and slots ran (after its finished signal): its end, which
    // wait() acquires, is released once more here.
    if (QThread *current = QThread::currentThread())
        __tsan_release(current);
    __tsan_func_entry(__builtin_return_address(0));
    __tsan_func_entry(reinterpret_cast<char *>(&g_main_context_unref) + 16);
    if (real)
        real(context);
    __tsan_func_exit();
    __tsan_func_exit();
}

// A queued call's arguments of QtCore's own string types were copied by the
// sender inside QtCore and are destroyed inside QtCore with the event
// (QMetaType::destroy()), after the delivery: the last count of a string
// the sender dropped after emitting falls there, unseen. Once the slot has
// run, the reference each such argument holds is taken from it here and
// dropped as an instrumented decrement would be (a release; when last, an
// acquire before the free); QtCore then destroys empty values. Variants are
// cleared through the variant's own wrapper above; a few other shared types
// of QtCore get an acquire of their count. Arguments of the program's types
// are destroyed by their own, instrumented code.

namespace {

void tsanDropArrayData(QArrayData *data, size_t objectSize)
{
    if (!data || data->ref.isStatic())
        return;
    __tsan_release(&data->ref);
    if (!data->ref.deref()) {
        __tsan_acquire(&data->ref);
        QArrayData::deallocate(data, objectSize, alignof(QArrayData));
    }
}

void tsanTakeString(QString *string)
{
    QString::DataPtr &d = string->data_ptr();
    QArrayData *data = d;
    d = QString::Data::sharedNull();
    tsanDropArrayData(data, sizeof(ushort));
}

void tsanTakeBytes(QByteArray *bytes)
{
    QByteArray::DataPtr &d = bytes->data_ptr();
    QArrayData *data = d;
    d = QTypedArrayData<char>::sharedNull();
    tsanDropArrayData(data, sizeof(char));
}

void tsanTakeStringList(QStringList *list)
{
    // A list is its one data pointer (private in QList).
    QListData::Data *&d = *reinterpret_cast<QListData::Data **>(list);
    QListData::Data *data = d;
    d = const_cast<QListData::Data *>(&QListData::shared_null);
    if (!data || data->ref.isStatic())
        return;
    __tsan_release(&data->ref);
    if (data->ref.deref())
        return;
    __tsan_acquire(&data->ref);
    // The strings lie in the array itself (QString is a movable type).
    for (int i = data->begin; i < data->end; ++i)
        tsanTakeString(reinterpret_cast<QString *>(data->array + i));
    QListData::dispose(data);
}

void tsanTakeQueuedArguments(QEvent *event)
{
    if (event->type() != QEvent::MetaCall)
        return;
    QMetaCallEvent *call = dynamic_cast<QMetaCallEvent *>(event);
    // A blocking call's arguments belong to its caller (no count of them).
    if (!call || !call->args())
        return;
    void **args = call->args();
    const int *types = call->types();
    const ptrdiff_t count = reinterpret_cast<void *const *>(types) - args;
    for (ptrdiff_t i = 0; i < count; ++i) {
        if (!args[i])
            continue;
        switch (types[i]) {
        case QMetaType::QString:
            tsanTakeString(static_cast<QString *>(args[i]));
            break;
        case QMetaType::QByteArray:
            tsanTakeBytes(static_cast<QByteArray *>(args[i]));
            break;
        case QMetaType::QStringList:
            tsanTakeStringList(static_cast<QStringList *>(args[i]));
            break;
        case QMetaType::QVariant:
            tsanQVariantClear(static_cast<QVariant *>(args[i]));
            break;
        case QMetaType::QVariantList:
        case QMetaType::QVariantMap:
        case QMetaType::QByteArrayList:
        case QMetaType::QUrl: {
            // Their data's first member is the count: an acquire of it
            // orders a copy dropped before (not one dropped while QtCore
            // destroys this one).
            const QAtomicInt *count = *static_cast<QAtomicInt *const *>(args[i]);
            if (count && count->loadRelaxed() != -1)
                __tsan_acquire(const_cast<QAtomicInt *>(count));
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

// The delivering side. A delivered call (a queued slot, a blocking
// invokeMethod()) releases the delivering thread afterwards for a caller that
// waits on it (tsanAcquireDelivered). Not the receiver itself: a slot may
// delete its own object.
bool tsanObjectEvent(QObject *self, QEvent *event) __asm__("_ZN7QObject5eventEP6QEvent");
bool tsanObjectEvent(QObject *self, QEvent *event)
{
    static const auto real = tsanReal<bool (*)(QObject *, QEvent *)>("_ZN7QObject5eventEP6QEvent");
    tsanAcquireOwnPosts();
    const bool handled = real(self, event);
    tsanTakeQueuedArguments(event);
    // The queue's lock is taken again for the next event.
    __tsan_release(tsanQueueSlot(QThread::currentThread()));
    if (event->type() == QEvent::MetaCall)
        tsanReleaseDelivered();
    return handled;
}

bool tsanThreadEvent(QThread *self, QEvent *event) __asm__("_ZN7QThread5eventEP6QEvent");
bool tsanThreadEvent(QThread *self, QEvent *event)
{
    static const auto real = tsanReal<bool (*)(QThread *, QEvent *)>("_ZN7QThread5eventEP6QEvent");
    tsanAcquireOwnPosts();
    const bool handled = real(self, event);
    tsanTakeQueuedArguments(event);
    // The queue's lock is taken again for the next event.
    __tsan_release(tsanQueueSlot(QThread::currentThread()));
    if (event->type() == QEvent::MetaCall)
        tsanReleaseDelivered();
    return handled;
}

// An object of ours destroyed with events still queued for it: Qt removes
// and destroys them (their queued arguments too) under its queue's lock,
// ordered after their posting like a delivery. Our classes' destructors
// reach QObject's through this entry point.
void tsanObjectDestroyBase(QObject *self) __asm__("_ZN7QObjectD2Ev");
void tsanObjectDestroyBase(QObject *self)
{
    static const auto real = tsanReal<void (*)(QObject *)>("_ZN7QObjectD2Ev");
    tsanAcquireOwnPosts();
    // The object frees what its own connections left behind, and disconnects
    // from its senders under their locks, freeing what theirs left behind
    // when no emission is under way (see "Connections"). Its list of senders
    // changes only under its own lock, which a thread that destroys it
    // contends for with none but a sender going away meanwhile.
    tsanAcquireLeftBehind(self);
    if (const QObjectPrivate::ConnectionData *data = QObjectPrivate::get(self)->connections.loadAcquire()) {
        for (const QObjectPrivate::Connection *c = data->senders; c; c = c->next)
            tsanAcquireLeftBehind(c->sender);
    }
    real(self);
}

// The application object drops the events left in the main thread's queue
// (their queued arguments destroyed here, on the main thread): ordered after
// their posting like a delivery.
void tsanCoreApplicationDestroy(QCoreApplication *self) __asm__("_ZN16QCoreApplicationD1Ev");
void tsanCoreApplicationDestroy(QCoreApplication *self)
{
    static const auto real = tsanReal<void (*)(QCoreApplication *)>("_ZN16QCoreApplicationD1Ev");
    tsanAcquireOwnPosts();
    real(self);
}

void tsanCoreApplicationDestroyBase(QCoreApplication *self) __asm__("_ZN16QCoreApplicationD2Ev");
void tsanCoreApplicationDestroyBase(QCoreApplication *self)
{
    static const auto real = tsanReal<void (*)(QCoreApplication *)>("_ZN16QCoreApplicationD2Ev");
    tsanAcquireOwnPosts();
    real(self);
}

#undef KM_TSAN_FROM_PROGRAM
