// The backup file of a large agent: 500 Spaces and 10,000 address-book
// entries on a fixture database.
//
//   Backup_write   one iteration builds the document in memory, encrypts it
//                  and writes a new backup file. Counters: "file_KB",
//                  "document_KB" (the decrypted XML), "peak_rss_delta_MB"
//                  (the process's peak resident size during the write above
//                  its size before; the peak is reset before each write).
//   Backup_import  imports that file into a fresh, empty agent of the same
//                  user: the Spaces in archived mode, the address entries.
//                  Counters: "spaces", "users", "peak_rss_delta_MB".
//
// KM_BENCH_BACKUP_SPACES and KM_BENCH_BACKUP_USERS change the sizes (smoke:
// 3 Spaces, 20 entries).
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "core/Backup.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPinCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FakeHostCalls.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"

namespace {

// A field of /proc/self/status in kB.
qint64 benchBackupStatusKB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon ends the key, so a field whose name merely begins with the requested one does not
    // match.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        // For a line such as "VmRSS:   51200 kB", the text after the key is trimmed to "51200 kB"
        // and its first word gives 51200.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    // Reached when the file opened but holds no such field; the result is the same -1 as for a
    // failed open.
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0+).
void benchBackupResetPeak()
{
    // If the file can't be opened the peak stays as it was, and a later VmHWM reading then also
    // covers memory used before this call.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// The backup of the large agent, kept for the import benchmark.
QByteArray &benchBackupFile()
{
    // Backup_write assigns this buffer and Backup_import reads it, so it has to outlive both; a
    // function-local static lasts until the process ends.
    static QByteArray bytes;
    return bytes;
}

// Stops at the first Space or address entry that fails and returns false, leaving those already
// added in place.
bool benchBackupFill(CSpaceFixture &fixture, int spaces, int users)
{
    for (int i = 0; i < spaces; ++i) {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Space %1").arg(i);
        // The loop index makes each ID distinct: BENCHSPACE0, BENCHSPACE1 and so on.
        options.columns.insert(QStringLiteral("GlobalID"), QByteArray("BENCHSPACE") + QByteArray::number(i));
        if (!fixture.addSpace(options))
            return false;
    }
    CUserManager *book = CUserManager::instance();
    for (int i = 0; i < users; ++i) {
        quint32 id = 0;
        bool changed = false;
        if (!book->updateAddressBook(QStringLiteral("user%1").arg(i), QStringLiteral("reg.example"),
                QStringLiteral("user%1@example.org").arg(i), QString(), CUserAddress::VP_MakeVisible, id, changed,
                false, false, QString()))
            return false;
    }
    return true;
}

void Backup_write(benchmark::State &state)
{
    const int spaces = benchSize("KM_BENCH_BACKUP_SPACES", 500, 3);
    const int users = benchSize("KM_BENCH_BACKUP_USERS", 10000, 20);
    // The locals that follow are destroyed in reverse order: host calls, fixture, task manager,
    // then clock. Backup_import takes its own set down in the same order by hand.
    resetTaskGates();
    CFakeClock clock;
    CScopedTaskManager tasks;
    CSpaceFixture fixture;
    CFakeHostCalls calls;
    if (!fixture.isValid() || !benchBackupFill(fixture, spaces, users)) {
        state.SkipWithError("fixture failed");
        return;
    }
    CSettings *settings = CKernel::sSettings();
    // Backups go below the fixture's home folder; the setting is removed again after the loop so
    // that it does not carry over into the next benchmark.
    settings->setSetting(CSetting::BACKUP_PATH, fixture.homePath().absolutePathAndName() + QStringLiteral("/backups"));
    qint64 peakDelta = 0;
    qint64 fileBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The baseline is the current resident size, read with the timer stopped, as are the reset
        // and all the bookkeeping after the backup.
        const qint64 before = benchBackupStatusKB("VmRSS");
        benchBackupResetPeak();
        CPath path;
        state.ResumeTiming();
        if (!CBackup::backupSpacesAndServers(false, CParcelList(), &path)) {
            state.SkipWithError("backup failed");
            return;
        }
        state.PauseTiming();
        // Keeps the largest growth of all iterations, in kB.
        peakDelta = qMax(peakDelta, benchBackupStatusKB("VmHWM") - before);
        QFile file(path.absolutePathAndName());
        // Each iteration overwrites the buffer, so the import and the size counters work on the
        // last backup.
        if (file.open(QIODevice::ReadOnly))
            benchBackupFile() = file.readAll();
        fileBytes = benchBackupFile().size();
        file.close();
        QFile::remove(path.absolutePathAndName());
        // Moves the fake clock on, so the next iteration runs at a later fake time than this one.
        clock.advance(1000);
        state.ResumeTiming();
    }
    // Decrypting after the loop keeps it out of the timing; the plain text is needed only for its
    // size.
    CSuperPinCrypter crypter;
    QByteArray plain;
    crypter.decrypt(nullptr, benchBackupFile(), plain);
    state.counters["file_KB"] = double(fileBytes) / 1024.0;
    state.counters["document_KB"] = double(plain.size()) / 1024.0;
    // The status values are in kB, so one division gives MB: 51200 becomes 50.
    state.counters["peak_rss_delta_MB"] = double(peakDelta) / 1024.0;
    settings->removeSetting(CSetting::BACKUP_PATH);
}
BENCHMARK(Backup_write)->Iterations(benchSmoke() ? 1 : 5)->Unit(benchmark::kMillisecond);

// Relies on Backup_write having run earlier in the same process, so the order of registration
// matters; when a filter selects this benchmark alone, it is skipped with an error.
void Backup_import(benchmark::State &state)
{
    if (benchBackupFile().isEmpty()) {
        state.SkipWithError("no backup written");
        return;
    }
    resetTaskGates();
    qint64 peakDelta = 0;
    int spaceCount = 0;
    int userCount = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CFakeClock clock;
        // Held by pointer so that they can be torn down explicitly while the timer is stopped.
        std::unique_ptr<CScopedTaskManager> tasks(new CScopedTaskManager);
        std::unique_ptr<CSpaceFixture> fixture(new CSpaceFixture);
        std::unique_ptr<CFakeHostCalls> calls(new CFakeHostCalls);
        const QString path = fixture->homePath().absolutePathAndName() + QStringLiteral("/import.kmbk");
        QFile file(path);
        // Comparing the written count with the full size catches a partial write as well as a
        // failed one.
        if (!fixture->isValid() || !file.open(QIODevice::WriteOnly) || file.write(benchBackupFile()) != benchBackupFile().size()) {
            state.SkipWithError("fixture failed");
            return;
        }
        // Closing flushes QFile's buffer; without it the import could read an incomplete file.
        file.close();
        const qint64 before = benchBackupStatusKB("VmRSS");
        benchBackupResetPeak();
        CBackup::ImportReport report;
        state.ResumeTiming();
        CBackup::importSpacesAndServers(CPath(path), false, spaceCount, &report);
        state.PauseTiming();
        peakDelta = qMax(peakDelta, benchBackupStatusKB("VmHWM") - before);
        userCount = report.userCount;
        // Teardown is the reverse of construction and happens before the timer resumes, so only
        // the import call is measured.
        calls.reset();
        fixture.reset();
        tasks.reset();
        state.ResumeTiming();
    }
    state.counters["spaces"] = spaceCount;
    state.counters["users"] = userCount;
    state.counters["peak_rss_delta_MB"] = double(peakDelta) / 1024.0;
}
BENCHMARK(Backup_import)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Created first, so the application object exists while the settings boot and the benchmarks
    // run.
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    CSAES::aes_sead_openssl(0);
    return kmBenchRun(argc, argv);
}
