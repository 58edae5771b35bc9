// The cost of one progress report of a running blob upload
// (CTransferManager::updateProgress) for a Space with 10,000 queued blob
// uploads (an initial upload) beside a Space with one, measured in the same
// run. Every report also yields the group total of the Space's uploads.
//
//   TransferProgress_updateProgress/1      one queued blob upload
//   TransferProgress_updateProgress/10000  10,000 queued blob uploads; the
//                                          manager keeps the group total
//   TransferProgress_walkedTotal/10000     the same report with the kept
//                                          total dropped before each one,
//                                          so the report sums the list (how
//                                          every report worked before)
//
// KM_BENCH_UPLOADS changes the size of the large Space.
#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>

#include "BenchSupport.h"
#include "core/Space.h"
#include "db/DBTransactionGuard.h"
#include "transfer/UploadResource.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerTestAccess.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferManager.h"

namespace {

int benchTransferProgressLarge()
{
    return benchSize("KM_BENCH_UPLOADS", 10000, 100);
}

class BenchTransferProgressManager : public CTransferManager
{
public:
    BenchTransferProgressManager() = default;
    ~BenchTransferProgressManager() override = default;
};

// Two Spaces, one with one queued blob upload and one with many; the first
// blob of each is handed out and carries one version.
struct BenchTransferProgressWorld
{
    std::unique_ptr<CSpaceFixture> fixture;
    std::unique_ptr<BenchTransferProgressManager> manager;
    QHash<int, CProgressReference> references;

    bool addSpace(int uploads)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Space%1").arg(uploads);
        const QSharedPointer<CSpace> space = fixture->addSpace(options);
        if (!space)
            return false;
        const quint32 id = space->getSpaceID();
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        for (int i = 0; i < uploads; ++i) {
            CUploadResource upload(0, QByteArray("BENCH") + QByteArray::number(id) + "-" + QByteArray::number(i), id,
                QVector<unsigned int>(), 1000 + i, CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferOutFlag::Flags(),
                QByteArray("md5"), QByteArray());
            if (!upload.commitDB(CUploadResource::CommitAuto))
                return false;
        }
        const QByteArray first = QByteArray("BENCH") + QByteArray::number(id) + "-0";
        const quint32 file = fixture->db().addFile(id, QStringLiteral("/"), QStringLiteral("first"),
            {{QStringLiteral("GlobalID"), QByteArray("file-") + first}});
        if (!file || !fixture->db().addVersion(id, file, 1, {{QStringLiteral("ResourceID"), first}}))
            return false;
        if (!transaction.commit())
            return false;
        references.insert(uploads, CProgressReference(CTransferTypes::Upload, id, 0, first));
        return true;
    }

    bool setUp()
    {
        fixture.reset(new CSpaceFixture);
        if (!fixture->isValid() || !addSpace(1) || !addSpace(benchTransferProgressLarge()))
            return false;
        manager.reset(new BenchTransferProgressManager);
        for (auto it = references.begin(); it != references.end(); ++it) {
            const CUploadResource taken = manager->getNextUpload(it->spaceID, true, false);
            if (taken.getGlobalID() != it->globalID)
                return false;
            it->transferID = taken.getID();
        }
        return true;
    }
};

BenchTransferProgressWorld *benchTransferProgressWorld()
{
    static BenchTransferProgressWorld *world = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        world = new BenchTransferProgressWorld;
        if (!world->setUp())
            world = nullptr;
    }
    return world;
}

void benchTransferProgressRun(benchmark::State &state, bool walk)
{
    BenchTransferProgressWorld *world = benchTransferProgressWorld();
    const int uploads = int(state.range(0)) == 10000 ? benchTransferProgressLarge() : int(state.range(0));
    if (!world || !world->references.contains(uploads)) {
        state.SkipWithError("setting up the Spaces failed");
        return;
    }
    const CProgressReference reference = world->references.value(uploads);
    qint64 done = 0;
    qint64 groupTotal = 0;
    for (auto _ : state) {
        if (walk)
            CTransferManagerTestAccess::dropGroupTotals(*world->manager, reference.spaceID, CTransferTypes::Upload);
        done = (done + 7) % 1000;
        world->manager->updateProgress(reference, done, 1000);
    }
    unsigned int versions = 0;
    groupTotal = world->manager->calculateTotalProgress(reference.spaceID, CTransferTypes::Upload, versions).second;
    state.counters["group_total"] = double(groupTotal);
}

void TransferProgress_updateProgress(benchmark::State &state)
{
    benchTransferProgressRun(state, false);
}
BENCHMARK(TransferProgress_updateProgress)->Arg(1)->Arg(10000);

void TransferProgress_walkedTotal(benchmark::State &state)
{
    benchTransferProgressRun(state, true);
}
BENCHMARK(TransferProgress_walkedTotal)->Arg(10000);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}
