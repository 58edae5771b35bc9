// Cost of opening and writing the local super-PIN package: an unlock by
// password (one password key, 2^17 + 1 PBKDF2 iterations), an unlock by PIN
// (the PIN key, 2^19 + 1, then the password key) and a save with PIN and
// encryption (both keys derived anew with fresh salts).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Phrase.h"

namespace {

// The password is used by the constructor's save, by unlockByPassword and by the timed save. All
// three need the same text, or the unlock would be handed a password the package was not written
// with.
const QString kBenchPinPassword = QStringLiteral("bench password");
const QString kBenchPin = QStringLiteral("2468");

// A database with one registration row and the package saved once.
class CBenchLocalPinStore
{
public:
    // Builds the world in dependent steps, each needing the one before: the default connection,
    // the table, the registration row, the key, then the package. A failed step does not stop the
    // constructor; it carries a false through created and loaded into m_Ok, which the benchmarks
    // test before they time anything.
    CBenchLocalPinStore()
    {
        CSAES::aes_sead_openssl(0);
        CTask::setApplicationState(CTask::AppStateRunning);
        // The folder is made before its path is handed to the connect options as SQLite's place
        // for temporary files.
        QDir(m_Dir.path()).mkpath(QStringLiteral("sqltemp"));
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
            CDBConnectOptions(m_Dir.filePath(QStringLiteral("bench.sqlite")), QString(), QString(),
                QString(), CDBConnectOptions::sqliteConnectOptions(m_Dir.filePath(QStringLiteral("sqltemp"))), 0));
        CDBQuery create = CDBQuery::mkPrepared(
            QStringLiteral("CREATE TABLE tbl_registration (ID INTEGER PRIMARY KEY, UserRegName TEXT, "
                           "RegEmail TEXT, Current INTEGER, LoginData BLOB, RegServerList BLOB, "
                           "RegRepoData BLOB, SuperPinData BLOB)"));
        const bool created = create.execute();
        // The registration the package belongs to, stored and loaded.
        CRegServer *regServer = CRegServer::instance();
        regServer->setRegUserName(QStringLiteral("bench-user"));
        unsigned int id = 0;
        CPhrase phrase;
        // The && chain keeps the insert from running when the table could not be created; id then
        // stays 0 and loaded stays false, so the row fetched below is not read.
        bool loaded = created
            && CDBAPI().insertRegistration(id, regServer->getRegUserName(), QString(), CLoginData::CurrentLogin,
                regServer->packLoginData(), QByteArray(), QByteArray());
        CDBQuery row = CDBAPI().getRegistration(id);
        loaded = loaded && row.next() && regServer->loadRegDataFromQuery(row, phrase);
        // The package is saved while this 32-byte key is installed. restart() installs the same
        // bytes again, so both places must change together.
        CSuperPIN::instance()->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        m_Ok = loaded
            && CSuperPIN::instance()->saveLocalSuperPinData(CKeyAES::fromString(kBenchPinPassword),
                CKeyAES::fromString(kBenchPin), true, false, nullptr, reason);
        // Keeps a copy of the first package. restart() loads this one each time, even after the
        // save benchmark has written others.
        m_Package = CSuperPIN::instance()->getSuperPinData();
    }
    bool ok() const { return m_Ok; }
    // Forgets every key, as a restart does, and loads the package.
    void restart() const
    {
        // The order matters: the reset comes first, since it would otherwise wipe what the next
        // two calls put in place, and the package is loaded last, with the key already installed.
        CSuperPIN *superPin = CSuperPIN::instance();
        superPin->resetForTesting();
        superPin->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'S')));
        superPin->superPinDataLoaded(m_Package);
    }

private:
    QTemporaryDir m_Dir;
    QByteArray m_Package;
    bool m_Ok = false;
};

// The store is built on the first call, which comes from a benchmark and so after main has created
// the application object. It is destroyed after main returns, and its temporary folder goes with
// it.
CBenchLocalPinStore &benchLocalPinStore()
{
    static CBenchLocalPinStore store;
    return store;
}

void unlockByPassword(benchmark::State &state)
{
    // The first call builds the store, key derivation included. It happens ahead of the loop, so
    // none of that is timed.
    if (!benchLocalPinStore().ok()) {
        state.SkipWithError("no package");
        return;
    }
    for (auto _ : state) {
        // The reset is kept off the clock. Without it, the second iteration would start from the
        // state the first one left unlocked.
        state.PauseTiming();
        benchLocalPinStore().restart();
        state.ResumeTiming();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        if (CSuperPIN::instance()->loadLocalSuperPinData(
                CKeyAES::fromString(kBenchPinPassword), QString(), nullptr, reason)
            != CSuperPIN::ES_EncryptedUnlocked)
            state.SkipWithError("unlock failed");
    }
}
BENCHMARK(unlockByPassword)->Unit(benchmark::kMillisecond);

void unlockByPin(benchmark::State &state)
{
    if (!benchLocalPinStore().ok()) {
        state.SkipWithError("no package");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        benchLocalPinStore().restart();
        state.ResumeTiming();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        // The PIN is passed alone; no password is given here, in contrast to unlockByPassword.
        if (!CSuperPIN::instance()->unlockInstallationWithPin(kBenchPin, reason))
            state.SkipWithError("unlock failed");
    }
}
BENCHMARK(unlockByPin)->Unit(benchmark::kMillisecond);

void saveWithPinAndEncryption(benchmark::State &state)
{
    if (!benchLocalPinStore().ok()) {
        state.SkipWithError("no package");
        return;
    }
    // No restart is needed between iterations, because each save starts from the keys and texts
    // passed in, the same ones the store's constructor used. Turning both strings into keys is
    // part of the measured time.
    for (auto _ : state) {
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        if (!CSuperPIN::instance()->saveLocalSuperPinData(CKeyAES::fromString(kBenchPinPassword),
                CKeyAES::fromString(kBenchPin), true, false, nullptr, reason))
            state.SkipWithError("save failed");
    }
}
BENCHMARK(saveWithPinAndEncryption)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    // The connections are released here because the store's folder, which holds the database file,
    // is removed only after main has returned.
    CDBConnection::releaseAll();
    return status;
}
