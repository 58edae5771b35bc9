// Child program of the two-device key repository test: one device of the
// account "anna" runs one key repository pass.
//
//   regrepoprobe <double.json> <folder> <device id> [<Space name>]
//     <double.json> names the registration-server double: "url", "port"
//     (its control port), "publickey", "publickey2". The device lives in
//     <folder> (CRegRepoFixture). With a Space name a Space of that name is
//     made first; its global ID is printed as "CREATED <gid>". After the pass
//     it prints "PKID <user public key id>" and "SPACES <gid>,<gid>..." (the
//     global IDs of tbl_space). Exits 1 when the set-up or the pass fails.
#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "support/RegRepoFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

static bool regRepoProbeGoOn()
{
    return true;
}

static int regrepoprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return 1;
    QFile info(QString::fromLocal8Bit(argv[1]));
    if (!info.open(QIODevice::ReadOnly))
        return 1;
    const QJsonObject json = QJsonDocument::fromJson(info.readAll()).object();
    CRegRepoFixture::Double server;
    server.baseUrl = json.value(QStringLiteral("url")).toString();
    server.controlPort = quint16(json.value(QStringLiteral("port")).toInt());
    server.publicKey = json.value(QStringLiteral("publickey")).toString();
    server.publicKey2 = json.value(QStringLiteral("publickey2")).toString();
    CRegRepoFixture device(QString::fromLocal8Bit(argv[2]), server, QByteArray(argv[3]).toULongLong());
    if (!device.setUp()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(device.lastError()));
        return 1;
    }
    if (argc > 4) {
        const QSharedPointer<CSpace> space = device.spaces().addSpace(QString::fromLocal8Bit(argv[4]));
        if (!space)
            return 1;
        std::printf("CREATED %s\n", space->getGlobalSpaceID().constData());
    }
    CRegServer *regServer = CKernel::sRegServer();
    // A new registration synchronises its Spaces in full.
    regServer->syncRepoData();
    bool didWork = false;
    bool needsLogin = false;
    if (!regServer->performRegRepoWork(&regRepoProbeGoOn, didWork, needsLogin)) {
        std::fprintf(stderr, "pass failed\n");
        return 1;
    }
    QStringList spaces;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT GlobalID FROM tbl_space"));
    if (!query.execute())
        return 1;
    while (query.next())
        spaces << query.value(0).toString();
    std::printf("PKID %llu\nSPACES %s\n", static_cast<unsigned long long>(regServer->getUserPublicKeyID()),
        qPrintable(spaces.join(QLatin1Char(','))));
    std::fflush(stdout);
    return 0;
}
KM_HELPER_MAIN(regrepoprobeMain)
