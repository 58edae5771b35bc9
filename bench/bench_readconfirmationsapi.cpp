// The JSON API's read-confirmation listing over a Space of 10,000 files
// (100 folders of 100 files) with 5 versions each and 10 members, in a real
// SQLite file, asked through the agent's own HTTP API over loopback with a
// real "api" session: every pair of a version and a member ("filter" "all",
// "onlyLatest" false: 500,000 rows), one page of 50. The function reads every
// row of its query before it cuts the page, for the total.
//
//   ReadConfirmations_allVersions
//       {"spaceId": <id>, "filter": "all", "onlyLatest": false, "limit": 50}
//
// Counters: "rows" (totalConfirmations of the answer), "peakRSS_MB" (the
// process's peak resident size after the run), "growth_MB" (how much the
// peak grew during the benchmark's own iterations).

#include <benchmark/benchmark.h>


#include <memory>

#include <QCoreApplication>

#include "BenchSupport.h"
#include "api/HttpApi.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "ApiBenchWorld.h"
#include "support/ApiTestClient.h"
#include "support/SpaceFixture.h"

namespace {

const int benchReadConfApiFolders = benchSmokeSize(100, 5);
const int benchReadConfApiFilesPerFolder = 100;
const int benchReadConfApiVersions = 5;
const int benchReadConfApiMembers = 10;

bool benchReadConfApiRun(CDBQuery &query, const QVariantList &values)
{
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// The Space, its rows and a client with a session, made once for the run.
struct CBenchReadConfApiWorld : CApiBenchWorld
{
    quint32 spaceID = 0;

    CBenchReadConfApiWorld()
    {
        if (!start())
            return;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Bench");
        options.flags = CSpace::SF_ReadConfirmations;
        const QSharedPointer<CSpace> space = fixture->addSpace(options);
        if (!fixture->isValid() || !space) {
            failure = QStringLiteral("no Space");
            return;
        }
        spaceID = space->getSpaceID();
        QList<quint32> users {fixture->localMember(spaceID).userID};
        for (int m = 1; m < benchReadConfApiMembers; ++m) {
            CSpaceFixture::MemberOptions member;
            member.userName = QStringLiteral("member%1").arg(m);
            member.devices << CSpaceFixture::DeviceOptions();
            users << fixture->addMember(spaceID, member).userID;
        }
        if (users.contains(0u) || !fill(users)) {
            failure = QStringLiteral("no rows");
            return;
        }
        openSession();
    }

    // Files with their versions; about a quarter of the (version, member)
    // pairs confirmed.
    bool fill(const QList<quint32> &users)
    {
        CDBConnection *db = CDBConnection::aquire();
        if (!db || !db->beginTransaction())
            return false;
        CDBQuery file = CDBQuery::mkPrepared(QStringLiteral(
            "INSERT INTO tbl_file (SpaceID, CreatorID, Flags, CreateTime, Path, Name, GlobalID, VersionNo) "
            "VALUES (?, 1, ?, 1000.0, ?, ?, ?, ?)"));
        CDBQuery version = CDBQuery::mkPrepared(QStringLiteral(
            "INSERT INTO tbl_version (SpaceID, FileID, CreatorID, CreateTime, Flags, VersionNo, GlobalID, Size) "
            "VALUES (?, ?, 1, 1000.0, 0, ?, ?, 100)"));
        CDBQuery confirmation = CDBQuery::mkPrepared(QStringLiteral(
            "INSERT INTO tbl_readconfirmation (SpaceID, FileID, VersionID, UserID, RemoteID, ConfirmationTime, "
            "VersionGlobalID, UserRegName) VALUES (?, ?, ?, ?, ?, 2000.0, ?, ?)"));
        bool ok = true;
        quint32 remoteID = 0;
        int serial = 0;
        for (int folder = 0; ok && folder < benchReadConfApiFolders; ++folder) {
            const QString folderName = QStringLiteral("folder%1").arg(folder);
            ok = benchReadConfApiRun(file, {spaceID, 5u, QStringLiteral("/"), folderName,
                                               QByteArray("bench-") + QByteArray::number(++serial), 0u});
            for (int n = 0; ok && n < benchReadConfApiFilesPerFolder; ++n) {
                unsigned int fileID = 0;
                ok = benchReadConfApiRun(file, {spaceID, 4u, QStringLiteral("/%1/").arg(folderName),
                                                   QStringLiteral("file%1.txt").arg(n),
                                                   QByteArray("bench-") + QByteArray::number(++serial),
                                                   uint(benchReadConfApiVersions)})
                    && file.getLastInsertID(fileID);
                for (int v = 1; ok && v <= benchReadConfApiVersions; ++v) {
                    const QByteArray globalID = QByteArray("bench-v") + QByteArray::number(++serial);
                    unsigned int versionID = 0;
                    ok = benchReadConfApiRun(version, {spaceID, fileID, uint(v), globalID})
                        && version.getLastInsertID(versionID);
                    for (int m = 0; ok && m < users.size(); ++m) {
                        if ((n + v + m) % 4 != 0)
                            continue;
                        ok = benchReadConfApiRun(confirmation, {spaceID, fileID, versionID, users.at(m),
                                                                   ++remoteID, globalID,
                                                                   QStringLiteral("member%1").arg(m)});
                    }
                }
            }
        }
        return db->commitTransaction() && ok;
    }
};

CBenchReadConfApiWorld *benchReadConfApiWorld()
{
    static CBenchReadConfApiWorld *world = new CBenchReadConfApiWorld;
    return world;
}

void ReadConfirmations_allVersions(benchmark::State &state)
{
    CBenchReadConfApiWorld *world = benchReadConfApiWorld();
    if (!world->failure.isEmpty()) {
        state.SkipWithError(world->failure.toUtf8().constData());
        return;
    }
    const QByteArray request = QtJson::serialize(QVariantMap {{QStringLiteral("spaceId"), world->spaceID},
        {QStringLiteral("filter"), QStringLiteral("all")}, {QStringLiteral("onlyLatest"), false},
        {QStringLiteral("limit"), 50}});
    const double before = benchPeakRssMB();
    int total = 0;
    for (auto _ : state) {
        const CApiTestReply reply = world->client->postJson(QStringLiteral("getReadConfirmations"), request);
        const QVariantMap answer = reply.map();
        total = answer.value(QStringLiteral("totalConfirmations")).toInt();
        if (reply.status != 200 || answer.value(QStringLiteral("confirmations")).toList().size() != 50) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
    state.counters["rows"] = total;
    state.counters["peakRSS_MB"] = benchPeakRssMB();
    state.counters["growth_MB"] = benchPeakRssMB() - before;
}
BENCHMARK(ReadConfirmations_allVersions)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    CSwitchBoard::instance();
    return kmBenchRun(argc, argv);
}
