// The rescan of an unchanged Space folder against a plain walk of the same
// tree that calls lstat on every entry; the project's goal is at most 1.2
// times the walk, this benchmark's bar 2.0.
//
//   Scanner_rescanVsWalk  in each iteration the walk, then the full rescan,
//                         then each stage of the rescan on its own: the disk
//                         listing, the database listing, the folder and the
//                         file comparison. Counters: the milliseconds of each
//                         (per iteration), "ratio" (rescan / walk, both from
//                         the same iterations, so a change of load hits
//                         both), and the peak resident memory while the
//                         rescans ran ("peakRSS_MB", the process's base
//                         included; "baseRSS_MB" is that base)
//   Scanner_fullScan      CScanner::process of an ST_Interval job over
//                         100,000 small files in 1,000 folders with matching
//                         rows; one full scan ran before the timing (warm
//                         caches, digests known)
//   Scanner_lstatWalk     opendir/readdir over the same tree, lstat per entry
//
// KM_BENCH_SCAN_FOLDERS and KM_BENCH_SCAN_FILES (per folder) make a smaller
// tree, for example to run it under callgrind.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include "BenchSupport.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBTransactionGuard.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FileDigestCache.h"
#include "sync/Scanner.h"

namespace {

const int kBenchScanFolders = benchSize("KM_BENCH_SCAN_FOLDERS", 1000, 5);
const int kBenchScanFilesPerFolder = benchSize("KM_BENCH_SCAN_FILES", 100, 10);

struct SBenchScanState
{
    std::unique_ptr<CSpaceFixture> fixture;
    QSharedPointer<CSpace> space;
    QByteArray root;
    bool ready = false;
    bool failed = false;
    const char *reason = "set-up failed";
};

SBenchScanState &benchScanState()
{
    static SBenchScanState state;
    return state;
}

void benchScanSetJob(CSpace &space)
{
    CSpaceTestAccess::data(space).m_CurrentScanJob.clear();
    CSpaceTestAccess::data(space).m_CurrentScanJob = CScanJob(CScanJob::ST_Interval, 0, false);
}

bool benchScanRun(CSpace &space, bool *changed)
{
    benchScanSetJob(space);
    CScanner scanner(&space, nullptr);
    return scanner.process(changed);
}

// The timed rescans call this, the set-up's first scan does not: a profiler
// can collect inside it alone (callgrind --toggle-collect='*benchScanTimedRun*').
__attribute__((noinline)) bool benchScanTimedRun(CSpace &space, bool *changed)
{
    return benchScanRun(space, changed);
}

bool benchScanSetUp()
{
    SBenchScanState &s = benchScanState();
    if (s.ready || s.failed)
        return s.ready;
    s.failed = true;
    resetTaskGates();
    s.fixture.reset(new CSpaceFixture);
    s.reason = "no fixture";
    if (!s.fixture->isValid())
        return false;
    s.space = s.fixture->addSpace(QStringLiteral("Bench"));
    s.reason = "no Space";
    if (!s.space)
        return false;
    // Open, writable and scanned once: the scanner may run.
    s.space->setEnabled(true);
    s.space->setIsReadOnlySpace(false, false);
    s.space->setInitialScanned(true);
    CSpaceTestAccess::data(*s.space).m_ServerStatistics.setSetTime(1);
    s.reason = "tree not written";
    s.root = QFile::encodeName(s.space->getSpaceRoot().absolutePathAndName());
    {
        CDBTransactionGuard guard;
        if (!guard.begin())
            return false;
        CSpaceTreeBuilder tree(s.fixture->db(), s.space->getSpaceID(), s.space->getSpaceRoot());
        for (int d = 0; d < kBenchScanFolders; ++d) {
            const QString folder = QStringLiteral("/folder%1").arg(d, 4, 10, QLatin1Char('0'));
            for (int f = 0; f < kBenchScanFilesPerFolder; ++f) {
                const QByteArray content = QByteArray("content ") + QByteArray::number(d * 1000 + f);
                if (!tree.file(folder + QStringLiteral("/file%1.txt").arg(f), content))
                    return false;
            }
        }
        if (!guard.commit())
            return false;
    }
    bool changed = true;
    s.reason = "first scan failed";
    if (!benchScanRun(*s.space, &changed))
        return false;
    s.reason = "first scan found changes";
    if (changed)
        return false;
    s.failed = false;
    s.ready = true;
    return true;
}

qint64 benchScanWalk(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return 0;
    qint64 files = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (qstrcmp(entry->d_name, ".") == 0 || qstrcmp(entry->d_name, "..") == 0)
            continue;
        const QByteArray path = folder + '/' + entry->d_name;
        struct stat st;
        if (::lstat(path.constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files += benchScanWalk(path);
        else
            ++files;
    }
    ::closedir(dir);
    return files;
}

// VmHWM (or VmRSS) of /proc/self/status in MB; -1 when unreadable.
double benchScanStatusMB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// Gives freed memory back and starts a new peak, so that the peak read
// afterwards belongs to what ran in between (the set-up's is not counted).
double benchScanResetPeak()
{
    ::malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return benchScanStatusMB("VmRSS");
}

void benchScanReportMemory(benchmark::State &state)
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
}

double benchScanMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

void Scanner_rescanVsWalk(benchmark::State &state)
{
    if (!benchScanSetUp()) {
        state.SkipWithError(benchScanState().reason);
        return;
    }
    CSpace &space = *benchScanState().space;
    const QByteArray root = benchScanState().root;
    const double base = benchScanResetPeak();
    double walk = 0;
    double rescan = 0;
    double disk = 0;
    double database = 0;
    double dirCompare = 0;
    double fileCompare = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        benchmark::DoNotOptimize(benchScanWalk(root));
        walk += benchScanMs(timer);

        bool changed = true;
        timer.restart();
        const bool scanned = benchScanTimedRun(space, &changed);
        rescan += benchScanMs(timer);
        if (!scanned || changed) {
            state.SkipWithError("the rescan found changes");
            return;
        }

        // The stages one by one, as the full scan runs them.
        benchScanSetJob(space);
        CScanner scanner(&space, nullptr);
        CFileRecordTable diskFiles, diskDirs, dbFiles, dbDirs;
        timer.restart();
        diskFiles.reserve(CFileDigestCache::instance()->count(space.getSpaceID()));
        const bool listed = scanner.getFSEntries(space.getSpaceRoot(), diskFiles, diskDirs, true);
        disk += benchScanMs(timer);
        timer.restart();
        const bool read = scanner.getDBEntries(CPath("/"), dbFiles, dbDirs, true);
        database += benchScanMs(timer);
        CFileCompareResult dirs, files;
        timer.restart();
        const bool dirsCompared = scanner.compare(diskDirs, dbDirs, dirs, true);
        dirCompare += benchScanMs(timer);
        timer.restart();
        const bool filesCompared = scanner.compare(diskFiles, dbFiles, files, false);
        fileCompare += benchScanMs(timer);
        if (!listed || !read || !dirsCompared || !filesCompared || dirs.count() != dirs.m_Equals
            || files.count() != files.m_Equals) {
            state.SkipWithError("a stage failed or found changes");
            return;
        }
    }
    const double n = double(state.iterations());
    state.counters["walk_ms"] = walk / n;
    state.counters["rescan_ms"] = rescan / n;
    state.counters["ratio"] = walk > 0 ? rescan / walk : 0;
    state.counters["disk_ms"] = disk / n;
    state.counters["database_ms"] = database / n;
    state.counters["dirCompare_ms"] = dirCompare / n;
    state.counters["fileCompare_ms"] = fileCompare / n;
    state.counters["baseRSS_MB"] = base;
    state.counters["peakRSS_MB"] = benchScanStatusMB("VmHWM");
    state.SetItemsProcessed(state.iterations() * kBenchScanFolders * kBenchScanFilesPerFolder);
}

void Scanner_fullScan(benchmark::State &state)
{
    if (!benchScanSetUp()) {
        state.SkipWithError(benchScanState().reason);
        return;
    }
    CSpace &space = *benchScanState().space;
    for (auto _ : state) {
        bool changed = true;
        const bool ok = benchScanTimedRun(space, &changed);
        if (!ok || changed) {
            state.SkipWithError("the rescan found changes");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBenchScanFolders * kBenchScanFilesPerFolder);
    benchScanReportMemory(state);
}

void Scanner_lstatWalk(benchmark::State &state)
{
    if (!benchScanSetUp()) {
        state.SkipWithError(benchScanState().reason);
        return;
    }
    const QByteArray root = benchScanState().root;
    qint64 files = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(files = benchScanWalk(root));
    state.counters["files"] = double(files);
    state.SetItemsProcessed(state.iterations() * kBenchScanFolders * kBenchScanFilesPerFolder);
    benchScanReportMemory(state);
}

} // namespace

BENCHMARK(Scanner_rescanVsWalk)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(4.0));
BENCHMARK(Scanner_lstatWalk)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));
BENCHMARK(Scanner_fullScan)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    const int status = kmBenchRun(argc, argv);
    benchScanState().space.clear();
    benchScanState().fixture.reset();
    return status;
}
