#pragma once

// Catches the main thread moving a file's content in bulk while it serves an
// event. Work that grows with a file's size (hashing, copying, compressing,
// zipping, syncing) belongs on a task thread or a work line: on the main
// thread it stalls every request, the web socket and the timers for as long
// as the disk takes. So, in every build (the agent included), when the main
// thread, inside the dispatch of one event, reads more than kBoundBytes of
// one file's content, that is a report: one "[Warning]" line naming the site
// and the file,
//
//   Read a file's content on the main thread while it dispatches an event.
//   Where: CFile::read File: "/home/ann/Spaces/Big.iso" Bytes: 4210688
//
// ("Wrote a file's content ..." for writes; Bytes: what the event had moved
// when it passed the bound), the process-wide count, and the hook (the test
// programs fail the test function that caused it). The sandbox and the
// end-to-end tests fail on the line as on the nested-loop report
// (LockWatch.h). A test program leaves it off with KM_WATCH_FILE_CONTENT=0.
//
// Counting: the chokepoints through which the agent moves file content call
// noteRead() / noteWrite() once per call with the bytes moved: CFile and
// CEncryptedFile (every read and write through them, whole-file writes
// included), the version cache's copy loop and the zipper's reads of archive
// entries. Each thread keeps a small table of counters keyed by the file
// object and the event under way; only a counter that passes the bound, once,
// looks at the thread and its dispatch. Per call: a thread-local look-up in
// eight slots, no lock, no allocation; per event, the end frees its slots.
//
// One event: each event an application object delivers with a
// CFileContentEvent in its notify() (the agent's QtSingleCoreApplication, the
// test programs' CTestApplication) and each dispatch point
// (CLockWatchDispatch: the HTTP kit's hand-over of a request, the API's
// entry points) counts on its own; a nested one counts apart, and the outer
// one goes on counting after it. Nothing is counted outside an event: a
// program's start, a test function's body at the top level, a task thread's
// work. A report also needs the main thread dispatching as the nested-loop
// report defines it (CLockWatch::isDispatchingOnMainThread()). So a download
// streamed a piece per event stays silent, a bulk read inside one event does
// not, and the same bytes on another thread never count.
//
// Any thread; the counts are the calling thread's own.

#include <QString>
#include <QtGlobal>

class QFileDevice;

class CFileContentWatch
{
public:
    // 4 MiB: more than any piece the agent streams per event (the download
    // endpoint's reads, a request body's pieces, the small files the main
    // thread reads whole: settings, keys, the web GUI's resources), and less
    // than a second of a slow disk.
    static constexpr qint64 kBoundBytes = 4 * 1024 * 1024;

    // What one report tells. The texts live as long as the hook call.
    struct CReport
    {
        const char *where;
        bool write;
        // UTF-8.
        const char *path;
        qint64 bytes;
        // The call path (one "[bt]" frame a line) when backtraces are on
        // (CLockWatch::setBacktraces), else empty.
        const char *stack;
    };
    using ReportHook = void (*)(const CReport &report);

    // On by default.
    static void setWatching(bool on);
    static bool isWatching();
    // Called on the reporting thread, after the log line; null: none.
    // Returns the hook it replaces.
    static ReportHook setReportHook(ReportHook hook);
    // Reports since the process started.
    static int reportCount();

    // `bytes` of the content of the file `file` stands for (the address of
    // the object that reads it), read (written) by the calling thread at the
    // site `where` (a literal); `path` is asked for only for a report.
    template<class PathOf>
    static void noteRead(const void *file, qint64 bytes, const char *where, PathOf &&path)
    {
        if (const qint64 total = passesBound(file, bytes, false))
            report(where, false, path(), total);
    }
    template<class PathOf>
    static void noteWrite(const void *file, qint64 bytes, const char *where, PathOf &&path)
    {
        if (const qint64 total = passesBound(file, bytes, true))
            report(where, true, path(), total);
    }
    // The same for a file device; the path is its file name.
    static void noteRead(const QFileDevice *file, qint64 bytes, const char *where);
    static void noteWrite(const QFileDevice *file, qint64 bytes, const char *where);

    // The calling thread's event: 0 outside any.
    static quint64 currentEvent();

private:
    friend class CFileContentEvent;
    // Adds to the counter of (file, direction) in the calling thread's event;
    // once, when it passes the bound while the main thread dispatches and
    // the watch is on, the count then; else 0.
    static qint64 passesBound(const void *file, qint64 bytes, bool write);
    static void report(const char *where, bool write, const QString &path, qint64 bytes);
    static quint64 beginEvent();
    static void endEvent(quint64 previous);
};

// One event of the calling thread while it lives (see above): what the thread
// moves of a file meanwhile is counted apart from what it moved before and
// moves after. A few thread-local reads and writes; it leaves the dispatch
// depth of the nested-loop report alone.
class CFileContentEvent
{
    Q_DISABLE_COPY(CFileContentEvent)

public:
    CFileContentEvent()
        : m_Previous(CFileContentWatch::beginEvent())
    {
    }
    ~CFileContentEvent() { CFileContentWatch::endEvent(m_Previous); }

private:
    const quint64 m_Previous;
};
