// The snapshot writer over a generated Space: 20 members with one device
// each, 1,000 folders and 100,000 files with two versions each, written
// from real rows into a snapshot file.
//
//   store   CSnapshot::store(): batches of 4000 rows per type, files and
//           versions walked side by side, at most 4000 buffered records
//   insert  CSnapshot::load() in insert mode of that snapshot into an empty
//           joining Space: transactions of 4000 records, synchronous OFF
//   check   CSnapshot::load() in check mode on the writing Space
//
// Items per second count records written; the counter "peak_rss_MiB" is the
// process's peak resident memory afterwards.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "cryptography/SAES.h"
#include "db/CreateDatabase.h"
#include "db/DBAPI.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBDefinition.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "kernel/Phrase.h"
#include "misc/Path.h"
#include "sync/Snapshot.h"

namespace {

// The generated rows and the reported item counts both derive from these sizes, so changing one
// keeps the rate consistent. The folder count is also a divisor when files are spread: 100000
// files over 1000 folders puts 100 in each, so it must not be zero.
const int kBenchSnapFolders = benchSmokeSize(1000, 20);
const int kBenchSnapFiles = benchSmokeSize(100000, 1000);
// Members take user IDs 1 to 20 in the first Space. The joining Space's user has the fixed ID
// 1001, so this has to stay below 1001 for the IDs to remain distinct.
const int kBenchSnapMembers = 20;

// CSnapshot is constructed with a task, but the benchmarks call store() and load() directly and
// never schedule this one, hence the empty performTask().
class CBenchSnapshotTask : public CTask
{
public:
    CBenchSnapshotTask()
        : CTask(TaskSnapshot, QStringLiteral("bench"), QStringLiteral("bench"), -1)
    {
    }
    void performTask() override { }
    bool isRunnable(bool, bool) const override { return true; }
};

struct SBenchSnapState
{
    // Declared first and so destroyed last: both Space pointers are released before the directory
    // with the database is deleted.
    QTemporaryDir dir;
    QSharedPointer<CSpace> space;
    QSharedPointer<CSpace> join;
    // Names the snapshot stored during set-up; both load benchmarks read this one, each from its
    // own Space's folder.
    QByteArray snapshotID;
    bool ready = false;
};

// The static is constructed on the first call, from a running benchmark and thus after main() has
// created the application object.
SBenchSnapState &benchSnapState()
{
    static SBenchSnapState state;
    return state;
}

// Values are bound by position, the first to the first question mark; statements without
// parameters, such as the schema's, pass none.
bool benchSnapExec(const QString &statement, const QVariantList &values = {})
{
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// Takes the kernel's high-water mark, which covers the whole process so far: set-up and earlier
// benchmarks count too, and a later figure does not drop because its own benchmark used less.
// Gives 0 where the status file cannot be opened or has no such line.
double benchSnapPeakRssMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The six characters of the label are cut off, then the first field is the number in kB:
        // "VmHWM:  204800 kB" becomes 204800 and returns 200 MiB.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Runs before the timed loop of each benchmark, so its cost is not measured, and returns at once
// after the first success. The order matters: settings and connection, schema, registration, rows,
// commit, then the Space objects that are loaded from those rows, and last the snapshot the loads
// need.
bool benchSnapSetUp()
{
    SBenchSnapState &state = benchSnapState();
    if (state.ready)
        return true;
    const QString home = state.dir.path();
    CSettings *settings = CKernel::sSettings();
    settings->initSetting(CSetting::KAVRIMOND_HOME, true, home + QStringLiteral("/"), false, false);
    settings->initSetting(CSetting::DATA_PATH, true, home + QStringLiteral("/data/"), false, false);
    QDir().mkpath(home + QStringLiteral("/data"));
    const QString dbFile = QDir(home).filePath(QStringLiteral("bench.sqlite"));
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(dbFile, QString(), QString(), QString(),
            CDBConnectOptions::sqliteConnectOptions(home), 0));
    CDBConnection *db = CDBConnection::aquire();
    if (!db || !benchSnapExec(QStringLiteral("PRAGMA encoding=\"UTF-16\"")) || !db->beginTransaction())
        return false;
    CCreateDatabase schema;
    for (const CDBDefinition &def : schema.definitionsInOrder()) {
        if (!def.isDeprecated() && !benchSnapExec(def.sql()))
            return false;
    }
    CSAES::aes_sead_openssl(0);
    CRegServer *regServer = CRegServer::instance();
    regServer->setRegUserName(QStringLiteral("bench-user"));
    unsigned int registrationID = 0;
    // The row is written and then read back, so the registration server holds data loaded from the
    // database. The inserts below write RegistrationID as a literal 1, which relies on this being
    // the first registration in a new table.
    if (!CDBAPI().insertRegistration(registrationID, regServer->getRegUserName(), QString(),
            CLoginData::CurrentLogin, regServer->packLoginData(), regServer->packRegServerList(), QByteArray()))
        return false;
    {
        CDBQuery row = CDBAPI().getRegistration(registrationID);
        CPhrase phrase;
        if (!row.next() || !regServer->loadRegDataFromQuery(row, phrase))
            return false;
    }
    QByteArray url;
    QByteArray key;
    // Both columns hold encrypted values; the two results are reused unchanged for the joining
    // Space further down.
    if (!CSpace::encryptDatabaseField(QByteArray("km2://1@127.0.0.1:8080/space"), url)
        || !CSpace::encryptDatabaseField(QByteArray(32, 'k').toBase64(), key))
        return false;
    if (!benchSnapExec(QStringLiteral("INSERT INTO tbl_space (ID, Phase, Mode, OriginalName, URL, "
                                      "SpaceKey, GlobalID, SpaceRoot, CreationTime, SpaceCreator, "
                                      "SpaceOwner, RegistrationID) VALUES (1, 5, 0, 'Bench', ?, ?, "
                                      "'BENCHSNAPSPACE', ?, 1, 1, 1, 1)"),
            {url, key, QDir(home).filePath(QStringLiteral("space"))}))
        return false;
    // One number serves as address book, user and device ID, so the rows refer to each other
    // without reading back inserted IDs. Member 1 is the creator and owner named in the Space row
    // above.
    for (int m = 1; m <= kBenchSnapMembers; ++m) {
        if (!benchSnapExec(QStringLiteral("INSERT INTO tbl_addressbook (ID, RegistrationID, UserRegName, "
                                          "RegEmail) VALUES (?, 1, ?, ?)"),
                {m, QStringLiteral("user%1").arg(m), QStringLiteral("user%1@example.org").arg(m)})
            || !benchSnapExec(QStringLiteral("INSERT INTO tbl_user (ID, UserSpaceID, AddressID, UserStatus, "
                                             "JoinTime, UserRights) VALUES (?, 1, ?, 1, 1000, 1345)"),
                {m, m})
            || !benchSnapExec(QStringLiteral("INSERT INTO tbl_device (ID, DeviceUserID, DeviceGlobalID, "
                                             "DeviceStatus, DeviceCatagory, JoinTime) VALUES (?, ?, ?, 1, 1, 1000)"),
                {m, m, QStringLiteral("DEVICE%1").arg(m)}))
            return false;
    }
    // The root has an empty Path and the name "/". Folders below it have the Path "/", and files
    // have a Path such as "/d7/".
    if (!benchSnapExec(QStringLiteral("INSERT INTO tbl_file (SpaceID, Path, Name, Flags, CreatorID, "
                                      "CreateTime) VALUES (1, '', '/', 5, 1, 1000)")))
        return false;
    for (int d = 0; d < kBenchSnapFolders; ++d) {
        if (!benchSnapExec(QStringLiteral("INSERT INTO tbl_file (SpaceID, Path, Name, Flags, CreatorID, "
                                          "CreateTime, GlobalID) VALUES (1, '/', ?, 5, 1, 1000, ?)"),
                {QStringLiteral("d%1").arg(d), QStringLiteral("DIR%1").arg(d)}))
            return false;
    }
    // The three statements are prepared once and only rebound in the loop, which saves parsing SQL
    // for every file and version.
    CDBQuery file = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_file (SpaceID, Path, Name, Flags, CreatorID, CreateTime, GlobalID, "
        "VersionNo, Permissions) VALUES (1, ?, ?, 4, ?, 1000, ?, 2, 30052)"));
    CDBQuery version = CDBQuery::mkPrepared(QStringLiteral(
        "INSERT INTO tbl_version (SpaceID, FileID, ParentVersionID, CreatorID, CreateTime, "
        "Flags, VersionNo, Size, GlobalID, ResourceID, Fingerprint) VALUES (1, ?, ?, ?, 2000, 2, "
        "?, 4096, ?, ?, ?)"));
    CDBQuery current = CDBQuery::mkPrepared(
        QStringLiteral("UPDATE tbl_file SET CurrentVersionID = ? WHERE ID = ?"));
    for (int f = 0; f < kBenchSnapFiles; ++f) {
        // Rotates through the members: file 0 belongs to member 1, file 19 to member 20 and file
        // 20 to member 1 again.
        const int creator = 1 + f % kBenchSnapMembers;
        file.bindValue(0, QStringLiteral("/d%1/").arg(f % kBenchSnapFolders));
        file.bindValue(1, QStringLiteral("file%1.txt").arg(f));
        file.bindValue(2, creator);
        file.bindValue(3, QStringLiteral("FILE%1").arg(f));
        unsigned fileID = 0;
        if (!file.executeAndGetLastInsertID(fileID))
            return false;
        // Carries the version chain: 0 for the first version, then overwritten with each inserted
        // row's ID. Version 2 therefore points to version 1, and after the loop the variable holds
        // the newest version's ID.
        unsigned parent = 0;
        for (int v = 1; v <= 2; ++v) {
            version.bindValue(0, fileID);
            version.bindValue(1, parent);
            version.bindValue(2, creator);
            version.bindValue(3, v);
            version.bindValue(4, QStringLiteral("VER%1-%2").arg(f).arg(v));
            // Integer division lets 500 consecutive files share a resource ID: files 0 to 499 use
            // RES0, file 500 starts RES1.
            version.bindValue(5, QStringLiteral("RES%1").arg(f / 500));
            version.bindValue(6, QByteArray(16, char('a' + v)));
            if (!version.executeAndGetLastInsertID(parent))
                return false;
        }
        // A version row needs its file's ID, so the file goes in first without a current version
        // and is completed here.
        current.bindValue(0, parent);
        current.bindValue(1, fileID);
        if (!current.execute())
            return false;
    }
    // The joining Space: only the first member, its creator and owner.
    if (!benchSnapExec(QStringLiteral("INSERT INTO tbl_space (ID, Phase, Mode, OriginalName, URL, "
                                      "SpaceKey, GlobalID, SpaceRoot, CreationTime, SpaceCreator, "
                                      "SpaceOwner, RegistrationID) VALUES (2, 5, 0, 'Join', ?, ?, "
                                      "'BENCHSNAPJOIN', ?, 1, 1001, 1001, 1)"),
            {url, key, QDir(home).filePath(QStringLiteral("join"))})
        || !benchSnapExec(QStringLiteral("INSERT INTO tbl_user (ID, UserSpaceID, AddressID, UserStatus, "
                                         "JoinTime, UserRights) VALUES (1001, 2, 1, 1, 1000, 2047)"))
        || !benchSnapExec(QStringLiteral("INSERT INTO tbl_file (SpaceID, Path, Name, Flags, CreatorID, "
                                         "CreateTime) VALUES (2, '', '/', 5, 1, 1000)")))
        return false;
    // Committed before the managers are asked for anything, as other connections see only
    // committed rows.
    if (!db->commitTransaction())
        return false;
    CUserManager::instance()->initAddressBook();
    state.space = KM_GET_SPACE(CSpaceManager::instance(), 1u, CSpace::LK_None);
    state.join = KM_GET_SPACE(CSpaceManager::instance(), 2u, CSpace::LK_None);
    if (!state.space || !state.join)
        return false;
    // One snapshot for the loads, in both Spaces' folders.
    CBenchSnapshotTask task;
    // Holds plain pointers to the Space and the task, so both must outlive it; the shared pointers
    // in the state keep the Space alive.
    CSnapshot snapshot(state.space.data(), &task);
    if (!snapshot.store())
        return false;
    state.snapshotID = snapshot.getSnapshotGlobalID();
    const CPath joinFolder = CSnapshot::getTempSnapshotPathForSpace("BENCHSNAPJOIN");
    // QFile::copy() does not create folders, and it fails if the target exists. The ID is appended
    // directly, so absolutePathAndName(true) has to supply the trailing separator.
    QDir().mkpath(joinFolder.absolutePathAndName());
    if (!QFile::copy(snapshot.getSnapshotFileName().absolutePathAndName(),
            joinFolder.absolutePathAndName(true) + QString::fromLatin1(state.snapshotID)))
        return false;
    state.ready = true;
    return state.ready;
}

void Snapshot_store(benchmark::State &state)
{
    if (!benchSnapSetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    SBenchSnapState &s = benchSnapState();
    CBenchSnapshotTask task;
    qint64 records = 0;
    for (auto _ : state) {
        CSnapshot snapshot(s.space.data(), &task);
        if (!snapshot.store()) {
            state.SkipWithError("store failed");
            return;
        }
        // Computed from the set-up sizes, not read from the snapshot: at full size 20 members, 20
        // devices, 1000 folders, 100000 files, 200000 versions and one more make 301041.
        records += 2 * kBenchSnapMembers + kBenchSnapFolders + 3 * kBenchSnapFiles + 1;
        // Each pass leaves a snapshot file behind; it is removed with the clock stopped, so the
        // disk does not fill and the deletion is not counted.
        state.PauseTiming();
        QFile::remove(snapshot.getSnapshotFileName().absolutePathAndName());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(records);
    state.counters["peak_rss_MiB"] = benchSnapPeakRssMiB();
}

// The flag selects the Space as well as the mode: inserting goes into the joining Space, checking
// runs on the Space whose rows the snapshot was written from.
void Snapshot_load(benchmark::State &state, bool insert)
{
    if (!benchSnapSetUp()) {
        state.SkipWithError("set-up failed");
        return;
    }
    SBenchSnapState &s = benchSnapState();
    CBenchSnapshotTask task;
    qint64 records = 0;
    for (auto _ : state) {
        CSnapshot snapshot(insert ? s.join.data() : s.space.data(), &task);
        if (!snapshot.load(s.snapshotID, insert)) {
            state.SkipWithError("load failed");
            return;
        }
        records += 2 * kBenchSnapMembers + kBenchSnapFolders + 3 * kBenchSnapFiles + 1;
    }
    state.SetItemsProcessed(records);
    state.counters["peak_rss_MiB"] = benchSnapPeakRssMiB();
}

void Snapshot_insertLoad(benchmark::State &state) { Snapshot_load(state, true); }
void Snapshot_checkLoad(benchmark::State &state) { Snapshot_load(state, false); }

} // namespace

// One iteration only, because the joining Space is empty just once; a second pass would meet the
// rows of the first.
BENCHMARK(Snapshot_insertLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Snapshot_checkLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Snapshot_store)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    // Has to succeed before the benchmarks run, since their set-up changes values in the kernel's
    // settings.
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}
