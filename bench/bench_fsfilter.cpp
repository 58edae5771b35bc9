// How many paths per second the ignore filters decide. Every watched,
// scanned and written path goes through CFSFilter::isFiltered.

#include <benchmark/benchmark.h>

#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include "BenchSupport.h"
#include "fs/FSFilter.h"
#include "misc/Path.h"

namespace {
constexpr int kPathCount = 100000;

// Deterministic mix of Space paths in database form and local paths, with
// about one in thirty-two a file the filters are meant to catch.
QVector<CPath> typicalPaths()
{
    const QStringList folders = {"Projects", "Reports/2023", "Customers/Müller GmbH/Offers",
        "Photos/Holiday 2022", "src/module/core", "Shared/Design Team"};
    // "#" stands for a number.
    const QStringList names = {"report_#.docx", "IMG_#.JPG", "Budget #.xlsx", "notes-#.txt",
        "main#.cpp", "Slides v#.pptx", "scan #.pdf", "archive-#.tar.gz"};
    const QStringList ignored = {"~$report_#.docx", ".DS_Store", "~WRL#.tmp",
        ".~lock.Budget #.xlsx#", "Thumbs.db", "PROGRA~1/x#", "._IMG_#.JPG", "x#.lnk"};
    QVector<CPath> paths;
    paths.reserve(kPathCount);
    quint32 state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xFFFF;
    };
    for (int i = 0; i < kPathCount; ++i) {
        const QString root = (next() % 2)
            ? QStringLiteral("/home/anna/Kavrimond/Space %1/").arg(next() % 5)
            : QStringLiteral("/");
        const QString folder = folders.at(next() % folders.size());
        const bool filtered = next() % 32 == 0;
        QString name = (filtered ? ignored : names).at(next() % 8);
        const int number = name.indexOf(QLatin1Char('#'));
        if (number >= 0)
            name.replace(number, 1, QString::number(next() % 1000));
        paths.append(CPath(root + folder + QLatin1Char('/') + name));
    }
    return paths;
}

void isFiltered(benchmark::State &state)
{
    const QVector<CPath> paths = typicalPaths();
    CFSFilter filter;
    int filtered = 0;
    for (auto _ : state) {
        filtered = 0;
        for (const CPath &path : paths)
            filtered += filter.isFiltered(path) ? 1 : 0;
        benchmark::DoNotOptimize(filtered);
    }
    state.SetItemsProcessed(state.iterations() * paths.size());
    state.counters["filtered"] = filtered;
}
BENCHMARK(isFiltered)->Unit(benchmark::kMillisecond);

// The same paths matched against each filter in turn, as the list did before
// its filters were combined into one expression: the figure to compare with.
void isFilteredOneByOne(benchmark::State &state)
{
    const QVector<CPath> paths = typicalPaths();
    CFSFilter filter;
    const QList<QRegularExpression> each = filter.filters();
    int filtered = 0;
    for (auto _ : state) {
        filtered = 0;
        for (const CPath &path : paths) {
            const QString text = path.absolutePathAndName(false, false);
            for (const QRegularExpression &one : each) {
                if (one.match(text).hasMatch()) {
                    ++filtered;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(filtered);
    }
    state.SetItemsProcessed(state.iterations() * paths.size());
    state.counters["filtered"] = filtered;
}
BENCHMARK(isFilteredOneByOne)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    kmBenchQuietLog();
    return kmBenchRun(argc, argv);
}
