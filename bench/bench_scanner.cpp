// The rescan of an unchanged Space folder against a plain walk of the same
// tree that calls lstat on every entry; the goal is at most 1.2 times the
// walk.
//
//   Scanner_fullScan  CScanner::process of an ST_Interval job over 100,000
//                     small files in 1,000 folders with matching rows; one
//                     full scan ran before the timing (warm caches, digests
//                     known)
//   Scanner_lstatWalk opendir/readdir over the same tree, lstat per entry
//
// Items per second count files; "peakRSS_MB" is the process's peak resident
// memory after the runs.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBTransactionGuard.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Scanner.h"

namespace {

const int kBenchScanFolders = 1000;
const int kBenchScanFilesPerFolder = 100;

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

void benchScanReportMemory(benchmark::State &state)
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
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
        const bool ok = benchScanRun(space, &changed);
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

// Where the rescan's time goes: the disk listing, the database listing, and
// both comparisons of the listed tables.
void Scanner_parts(benchmark::State &state)
{
    if (!benchScanSetUp()) {
        state.SkipWithError(benchScanState().reason);
        return;
    }
    CSpace &space = *benchScanState().space;
    double disk = 0;
    double database = 0;
    double comparison = 0;
    for (auto _ : state) {
        benchScanSetJob(space);
        CScanner scanner(&space, nullptr);
        CFileRecordTable diskFiles, diskDirs, dbFiles, dbDirs;
        QElapsedTimer timer;
        timer.start();
        const bool listed = scanner.getFSEntries(space.getSpaceRoot(), diskFiles, diskDirs, true);
        disk += timer.nsecsElapsed() / 1e6;
        timer.restart();
        const bool read = scanner.getDBEntries(CPath("/"), dbFiles, dbDirs, true);
        database += timer.nsecsElapsed() / 1e6;
        timer.restart();
        CFileCompareResult dirs, files;
        const bool compared = scanner.compare(diskDirs, dbDirs, dirs, true)
            && scanner.compare(diskFiles, dbFiles, files, false);
        comparison += timer.nsecsElapsed() / 1e6;
        if (!listed || !read || !compared) {
            state.SkipWithError("a step failed");
            return;
        }
    }
    const double n = double(state.iterations());
    state.counters["disk_ms"] = disk / n;
    state.counters["database_ms"] = database / n;
    state.counters["compare_ms"] = comparison / n;
}

} // namespace

BENCHMARK(Scanner_parts)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Scanner_lstatWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Scanner_fullScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchScanState().space.clear();
    benchScanState().fixture.reset();
    return 0;
}
