#include "kernel/FileContentWatch.h"

#include <atomic>

#include <QByteArray>
#include <QFileDevice>
#include <QStringList>

#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "misc/CallStack.h"

namespace {

struct CFileContentWatchSlot
{
    const void *file;
    quint64 event;
    qint64 bytes;
    bool write;
    bool passed;
};

// The files the events under way on one thread move at once are few (a
// copy: its source and its target); past the table one count starts again.
constexpr int kFileContentWatchSlots = 8;

// Plain data, as in LockWatch.cpp: no constructor or destructor runs per
// thread, so a thread's last reads while it ends are counted safely.
thread_local CFileContentWatchSlot t_FileContentWatchSlots[kFileContentWatchSlots];
thread_local int t_FileContentWatchNext = 0;
// The event under way (0: none) and the last number handed out.
thread_local quint64 t_FileContentWatchEvent = 0;
thread_local quint64 t_FileContentWatchEvents = 0;
// A report under way on this thread: its own log line moves no file through
// a counted site, but nothing it calls may report again.
thread_local bool t_FileContentWatchReporting = false;

// On in every build: the agent reports a bulk read of its main thread
// itself, so a site shows the first time anyone runs it.
std::atomic<bool> s_FileContentWatching {true};
std::atomic<CFileContentWatch::ReportHook> s_FileContentWatchHook {nullptr};
std::atomic<int> s_FileContentWatchReports {0};

} // namespace

void CFileContentWatch::setWatching(bool on)
{
    s_FileContentWatching.store(on);
}

bool CFileContentWatch::isWatching()
{
    return s_FileContentWatching.load();
}

CFileContentWatch::ReportHook CFileContentWatch::setReportHook(ReportHook hook)
{
    return s_FileContentWatchHook.exchange(hook);
}

int CFileContentWatch::reportCount()
{
    return s_FileContentWatchReports.load();
}

quint64 CFileContentWatch::currentEvent()
{
    return t_FileContentWatchEvent;
}

quint64 CFileContentWatch::beginEvent()
{
    const quint64 previous = t_FileContentWatchEvent;
    t_FileContentWatchEvent = ++t_FileContentWatchEvents;
    return previous;
}

void CFileContentWatch::endEvent(quint64 previous)
{
    // The counts of the event that ends are free again; those of the events
    // it ran inside go on.
    const quint64 ended = t_FileContentWatchEvent;
    for (CFileContentWatchSlot &slot : t_FileContentWatchSlots) {
        if (slot.event == ended)
            slot.event = 0;
    }
    t_FileContentWatchEvent = previous;
}

void CFileContentWatch::noteRead(const QFileDevice *file, qint64 bytes, const char *where)
{
    noteRead(static_cast<const void *>(file), bytes, where, [file] { return file->fileName(); });
}

void CFileContentWatch::noteWrite(const QFileDevice *file, qint64 bytes, const char *where)
{
    noteWrite(static_cast<const void *>(file), bytes, where, [file] { return file->fileName(); });
}

qint64 CFileContentWatch::passesBound(const void *file, qint64 bytes, bool write)
{
    const quint64 event = t_FileContentWatchEvent;
    if (event == 0 || bytes <= 0)
        return 0;
    CFileContentWatchSlot *slot = nullptr;
    CFileContentWatchSlot *free = nullptr;
    for (CFileContentWatchSlot &candidate : t_FileContentWatchSlots) {
        if (candidate.event == event && candidate.file == file && candidate.write == write) {
            slot = &candidate;
            break;
        }
        if (!free && candidate.event == 0)
            free = &candidate;
    }
    if (!slot) {
        if (!free) {
            // Eight files at once in the events under way: one count starts
            // again.
            free = &t_FileContentWatchSlots[t_FileContentWatchNext];
            t_FileContentWatchNext = (t_FileContentWatchNext + 1) % kFileContentWatchSlots;
        }
        *free = CFileContentWatchSlot {file, event, 0, write, false};
        slot = free;
    }
    slot->bytes += bytes;
    if (slot->passed || slot->bytes <= kBoundBytes)
        return 0;
    slot->passed = true;
    // Only here, once per file and event: is this the main thread serving one?
    const bool reported = s_FileContentWatching.load(std::memory_order_relaxed) && !t_FileContentWatchReporting
        && CLockWatch::isDispatchingOnMainThread();
    return reported ? slot->bytes : 0;
}

void CFileContentWatch::report(const char *where, bool write, const QString &path, qint64 bytes)
{
    t_FileContentWatchReporting = true;
    QByteArray stack;
    if (CLockWatch::isBacktracing())
        stack = CCallStack().getStack().join(QLatin1Char('\n')).toUtf8();
    s_FileContentWatchReports.fetch_add(1);
    const QString file = QLatin1Char('"') + path + QLatin1Char('"');
    // One line the sandbox and the end-to-end tests look for.
    if (write) {
        KM_WARNING << "Wrote a file's content on the main thread while it dispatches an event."
                   << "Where:" << QString::fromLatin1(where) << "File:" << file << "Bytes:" << bytes;
    } else {
        KM_WARNING << "Read a file's content on the main thread while it dispatches an event."
                   << "Where:" << QString::fromLatin1(where) << "File:" << file << "Bytes:" << bytes;
    }
    if (!stack.isEmpty())
        KM_CRITICAL << "Call path of the file content moved on the main thread:\n" << stack.constData();
    if (const ReportHook hook = s_FileContentWatchHook.load()) {
        const QByteArray pathText = path.toUtf8();
        hook(CReport {where, write, pathText.constData(), bytes, stack.constData()});
    }
    t_FileContentWatchReporting = false;
}
