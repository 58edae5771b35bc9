// The record scan of a fetched KM2 log beside the least a scan must do.
//
//   KM2Scan_records    CKM2Protocol::simpleDeserialize over a buffer of
//                      about 4 MB of records (200 to 2,000 data bytes each)
//                      with a damaged stretch of 64 bytes after every
//                      twentieth record, without a Space (nothing stored);
//                      the damage is passed over byte by byte
//   KM2Scan_indexOf    QByteArray::indexOf of the record start marker over
//                      the same buffer, counting every occurrence
//
// Counters: "MBps" and "recordsPerSecond" of each; KM2Scan_records also
// "ratio" (its MB/s divided by the indexOf baseline's, both measured in the
// same process run).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

#include "BenchSupport.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/KM2Protocol.h"

namespace {

struct SBenchKm2ScanState
{
    std::unique_ptr<QTemporaryDir> root;
    QByteArray buffer;
    int records = 0;
    double indexOfMBps = 0;
};

SBenchKm2ScanState &benchKm2ScanState()
{
    static SBenchKm2ScanState state;
    return state;
}

void benchKm2ScanSetUp()
{
    SBenchKm2ScanState &state = benchKm2ScanState();
    if (!state.buffer.isEmpty())
        return;
    state.root.reset(new QTemporaryDir());
    benchBootSettingsIn(state.root->path());
    CSwitchBoard::instance();
    quint32 x = 2463534242u;
    const auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (state.buffer.size() < 4 * 1000 * 1000) {
        QByteArray data(int(200 + next() % 1800), Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(next());
        const QByteArray id = QByteArray::number(state.records).rightJustified(32, '0');
        state.buffer += CLogMessage::serialize(id, data);
        ++state.records;
        if (state.records % 20 == 0) {
            QByteArray junk(64, Qt::Uninitialized);
            for (int i = 0; i < junk.size(); ++i)
                junk[i] = char('a' + next() % 26);
            state.buffer += junk;
        }
    }
}

void KM2Scan_indexOf(benchmark::State &state)
{
    benchKm2ScanSetUp();
    const QByteArray &buffer = benchKm2ScanState().buffer;
    int found = 0;
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        found = 0;
        for (int at = buffer.indexOf(CLogMessage::expectedMagicStart); at >= 0;
             at = buffer.indexOf(CLogMessage::expectedMagicStart, at + 1))
            ++found;
        benchmark::DoNotOptimize(found);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double mbps = double(buffer.size()) * double(state.iterations()) / 1e6 / seconds;
    benchKm2ScanState().indexOfMBps = mbps;
    state.counters["MBps"] = mbps;
    state.counters["recordsPerSecond"] = double(found) * double(state.iterations()) / seconds;
    state.counters["markers"] = found;
}

void KM2Scan_records(benchmark::State &state)
{
    benchKm2ScanSetUp();
    const QByteArray &buffer = benchKm2ScanState().buffer;
    int code = -1;
    QElapsedTimer timer;
    timer.start();
    for (auto _ : state) {
        code = CKM2Protocol::simpleDeserialize(QSharedPointer<CSpace>(), buffer,
            CTransferTypes::DB_TRANSFERIN_MESSAGE, CKM2Protocol::CKM2LogPos(0, 0, -1));
        benchmark::DoNotOptimize(code);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double mbps = double(buffer.size()) * double(state.iterations()) / 1e6 / seconds;
    state.counters["MBps"] = mbps;
    state.counters["recordsPerSecond"]
        = double(benchKm2ScanState().records) * double(state.iterations()) / seconds;
    state.counters["code"] = code;
    if (benchKm2ScanState().indexOfMBps > 0)
        state.counters["ratio"] = mbps / benchKm2ScanState().indexOfMBps;
}

} // namespace

BENCHMARK(KM2Scan_indexOf)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(1.0));
BENCHMARK(KM2Scan_records)->Unit(benchmark::kMillisecond)->MinTime(benchMinTime(2.0));

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    CSettings::setProgramDirectoryForTesting(CPath());
    return status;
}
