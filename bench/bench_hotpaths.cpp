// Primitives that run on every file the agent touches and on every task
// thread, each beside its baseline in the same run:
// - CPath from text, and relativeTo(), against QString::split('/') on the
//   same 1,000,000 paths (relativeTo: splitting both of its paths);
// - typed setting reads (an int and a bool) on 1 and on 8 threads;
// - createGlobalID() on 1 and on 8 threads;
// - a version record's creation time read through copies that share its
//   data (as listings and the signals to the API hand them on), on 1 and
//   on 8 threads, against computing the date-time from the milliseconds.
// Multi-threaded figures are totals over all threads (items per second of
// wall time).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "BenchSupport.h"
#include "core/GlobalIDGenerator.h"
#include "db/DBVersion.h"
#include "cryptography/SAES.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {
const int kPathCount = benchSmokeSize(1000000, 10000);

// Deterministic, so that every run parses the same texts.
class CBenchRandom
{
public:
    std::uint32_t next()
    {
        m_State ^= m_State << 13;
        m_State ^= m_State >> 17;
        m_State ^= m_State << 5;
        return m_State;
    }

private:
    std::uint32_t m_State = 2463534242u;
};

// Paths such as a Space's files have: a home, a Space folder, two to six
// folders and a file name with a suffix.
struct CPathSet
{
    CPathSet()
    {
        CBenchRandom random;
        texts.reserve(kPathCount);
        baseTexts.reserve(kPathCount);
        for (int i = 0; i < kPathCount; ++i) {
            QString text = QStringLiteral("/home/user%1/Spaces/Project %2")
                               .arg(random.next() % 8)
                               .arg(random.next() % 40);
            const int depth = 2 + int(random.next() % 5);
            // The base shares the Space folder and some of the folders
            // below it, and sometimes goes on into a folder of its own.
            const int shared = int(random.next() % uint(depth + 1));
            QString base = text;
            for (int level = 0; level < depth; ++level) {
                text += QStringLiteral("/folder %1").arg(random.next() % 30);
                if (level < shared)
                    base = text;
            }
            text += QStringLiteral("/file_%1.txt").arg(random.next() % 1000);
            if (random.next() % 4 == 0)
                base += QStringLiteral("/other %1").arg(random.next() % 10);
            texts.append(text);
            baseTexts.append(base);
        }
        paths = pathListFromStringList(texts);
        bases = pathListFromStringList(baseTexts);
    }

    QStringList texts;
    QStringList baseTexts;
    QList<CPath> paths;
    QList<CPath> bases;
};

const CPathSet &pathSet()
{
    static const CPathSet set;
    return set;
}

void pathParse(benchmark::State &state)
{
    const QStringList &texts = pathSet().texts;
    for (auto _ : state) {
        for (const QString &text : texts) {
            const CPath path(text);
            benchmark::DoNotOptimize(path.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * texts.size());
}

void pathParse_splitBaseline(benchmark::State &state)
{
    const QStringList &texts = pathSet().texts;
    for (auto _ : state) {
        for (const QString &text : texts) {
            const QStringList parts = text.split(QLatin1Char('/'));
            benchmark::DoNotOptimize(parts.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * texts.size());
}

void pathRelativeTo(benchmark::State &state)
{
    const QList<CPath> &paths = pathSet().paths;
    const QList<CPath> &bases = pathSet().bases;
    for (auto _ : state) {
        for (int i = 0; i < paths.size(); ++i) {
            const CPath relative = paths.at(i).relativeTo(bases.at(i));
            benchmark::DoNotOptimize(relative.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * paths.size());
}

void pathRelativeTo_splitBaseline(benchmark::State &state)
{
    const QStringList &texts = pathSet().texts;
    const QStringList &baseTexts = pathSet().baseTexts;
    for (auto _ : state) {
        for (int i = 0; i < texts.size(); ++i) {
            const QStringList parts = texts.at(i).split(QLatin1Char('/'));
            const QStringList baseParts = baseTexts.at(i).split(QLatin1Char('/'));
            benchmark::DoNotOptimize(parts.size() + baseParts.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * texts.size());
}

// One store for all threads, as the process has one.
CSettings &benchSettings()
{
    static CSettings store;
    return store;
}

void settingsReadInt(benchmark::State &state)
{
    const CSettings &store = benchSettings();
    qint64 sum = 0;
    for (auto _ : state)
        sum += store.getSettingAsInt(CSetting::POLL_INTERVAL);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void settingsReadBool(benchmark::State &state)
{
    const CSettings &store = benchSettings();
    qint64 sum = 0;
    for (auto _ : state)
        sum += store.getSettingAsBool(CSetting::SCAN_ENABLED);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void globalID(benchmark::State &state)
{
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    for (auto _ : state) {
        const QByteArray id = generator->createGlobalID();
        benchmark::DoNotOptimize(id.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

// One record whose data every thread's copies share.
const CDBVersion &benchVersion()
{
    static const CDBVersion version = [] {
        CDBVersion v;
        v.setCreateTimeDouble(1765000000123.0);
        return v;
    }();
    return version;
}

void versionCreateTime(benchmark::State &state)
{
    const CDBVersion shared = benchVersion();
    qint64 sum = 0;
    for (auto _ : state) {
        const CDBVersion copy = shared;
        sum += copy.getCreateTime().toMSecsSinceEpoch();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void versionCreateTime_computeBaseline(benchmark::State &state)
{
    const CDBVersion shared = benchVersion();
    qint64 sum = 0;
    for (auto _ : state) {
        const CDBVersion copy = shared;
        sum += QDateTime::fromMSecsSinceEpoch(qint64(copy.getCreateTimeDouble()), Qt::UTC).toMSecsSinceEpoch();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(pathParse)->Unit(benchmark::kMillisecond);
BENCHMARK(pathParse_splitBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(pathRelativeTo)->Unit(benchmark::kMillisecond);
BENCHMARK(pathRelativeTo_splitBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(settingsReadInt)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(settingsReadBool)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(globalID)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(versionCreateTime)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(versionCreateTime_computeBaseline)->Threads(1)->Threads(8)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSAES::aes_sead_openssl(0);
    benchSettings();
    return kmBenchRun(argc, argv);
}
