// Cost of one public-key encryption and decryption through the key store, by
// key ID, with an RSA-3072 key: every call reads the row, unpacks the key
// block, opens the PKCS #8 key and parses it (there is no key cache), then
// encrypts or decrypts 1 KiB or 20000 bytes.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"

namespace {

const QByteArray kBenchHvpgPass("bench key pass phrase");

QByteArray benchHvpgData(int size)
{
    QByteArray bytes(size, '\0');
    // The shift term keeps the pattern from repeating every 256 bytes, as i * 131 alone would:
    // byte 0 is 0x00, while byte 256 is 0x00 ^ 2 = 0x02.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131) ^ (i >> 7));
    return bytes;
}

// Passed by address to key generation, encryption and decryption; its constant answer adds no
// varying work to the timed calls.
bool benchHvpgGoOn()
{
    return true;
}

// A database with the key table and one RSA-3072 key "bench", made once.
class CBenchHvpgStore
{
public:
    // The order matters: the default connection options must be in place before the query is made,
    // since it names no connection, and the table must exist before a key is stored. If creating
    // the table fails, && skips the key generation and m_Ok stays false.
    CBenchHvpgStore()
    {
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        QDir(m_Dir.path()).mkpath(QStringLiteral("sqltemp"));
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
            CDBConnectOptions(m_Dir.filePath(QStringLiteral("bench.sqlite")), QString(), QString(),
                QString(), CDBConnectOptions::sqliteConnectOptions(m_Dir.filePath(QStringLiteral("sqltemp"))), 0));
        CDBQuery create = CDBQuery::mkPrepared(QStringLiteral(
            "CREATE TABLE tbl_hvpgkey (ID INTEGER PRIMARY KEY AUTOINCREMENT, Device TEXT NOT NULL, "
            "Version INTEGER NOT NULL, Data BLOB NOT NULL)"));
        HVPG::applicationPass = QByteArray("bench application pass 26");
        HVPG hvpg;
        m_Ok = create.execute() && hvpg.generateNewKey(&benchHvpgGoOn, QStringLiteral("bench"), kBenchHvpgPass);
    }
    bool ok() const { return m_Ok; }

private:
    QTemporaryDir m_Dir;
    bool m_Ok = false;
};

CBenchHvpgStore &benchHvpgStore()
{
    // Built on the first call, before either benchmark's timed loop, so generating the key is not
    // measured and both benchmarks use the same key.
    static CBenchHvpgStore store;
    return store;
}

void hvpgEncryptByKeyID(benchmark::State &state)
{
    if (!benchHvpgStore().ok()) {
        state.SkipWithError("no key");
        return;
    }
    const QByteArray data = benchHvpgData(int(state.range(0)));
    for (auto _ : state) {
        // A new object for each iteration, so its construction and destruction count in the time.
        HVPG hvpg;
        const QByteArray message = hvpg.encrypt(&benchHvpgGoOn, data, QStringLiteral("bench"), kBenchHvpgPass);
        if (message.isEmpty())
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(hvpgEncryptByKeyID)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);

void hvpgDecryptByKeyID(benchmark::State &state)
{
    if (!benchHvpgStore().ok()) {
        state.SkipWithError("no key");
        return;
    }
    HVPG sender;
    // Encrypted once, outside the timing. The argument is the size of the plain data, not of this
    // message.
    const QByteArray message = sender.encrypt(
        &benchHvpgGoOn, benchHvpgData(int(state.range(0))), QStringLiteral("bench"), kBenchHvpgPass);
    for (auto _ : state) {
        HVPG hvpg;
        const QByteArray plain = hvpg.decrypt(&benchHvpgGoOn, message, QStringLiteral("bench"), kBenchHvpgPass);
        // The plain data is 1024 or 20000 bytes, so an empty result can only mean failure.
        if (plain.isEmpty())
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(plain);
    }
}
BENCHMARK(hvpgDecryptByKeyID)->Arg(1024)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    // Runs before the static store is destroyed at exit, which removes the temporary folder
    // holding the database.
    CDBConnection::releaseAll();
    return status;
}
