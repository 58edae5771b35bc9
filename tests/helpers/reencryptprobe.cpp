// Child program for the re-encryption crash test.
//
//   reencryptprobe
//     Makes two Spaces, two servers and a published file on a fresh
//     database below $TMPDIR, all under the default key, prints "DB <file>",
//     "USER <name>" and "REGISTRATION <id>", switches to the local key the
//     test knows too, registers the SQL function block_here(), which prints
//     BLOCKED and then waits to be killed, adds a trigger calling it when a
//     server row is updated, and re-encrypts the database: the Spaces are
//     stored under the local key when the test kills the process.
//     Exits 1 when the set-up failed, 3 when the re-encryption returned.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/SpaceManager.h"
#include "cryptography/KeyAES.h"
#include "cryptography/LocalCrypter.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

void reencryptProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

bool reencryptProbeGoOn()
{
    return true;
}

} // namespace

static int reencryptprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    CSAES::aes_sead_openssl(0);
    CSuperPIN *pin = CSuperPIN::instance();
    pin->resetForTesting();
    pin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
    CSpaceFixture fixture;
    if (!fixture.isValid())
        return 1;
    const QSharedPointer<CSpace> first = fixture.addSpace(QStringLiteral("First"));
    CSpaceFixture::SpaceOptions second;
    second.name = QStringLiteral("Second");
    second.url = QStringLiteral("km2://88@127.0.0.1:8081/space");
    if (!first || !fixture.addSpace(second))
        return 1;
    CSpaceFixture::ServerOptions server;
    if (fixture.addServerRow(server) == 0)
        return 1;
    server.name = QStringLiteral("Second server");
    server.url = QStringLiteral("km2://127.0.0.1:8082/");
    if (fixture.addServerRow(server) == 0)
        return 1;
    QByteArray key;
    if (!CLocalCrypter().encrypt(&reencryptProbeGoOn, QByteArray("published key"), key)
        || CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
               {{"SpaceID", first->getSpaceID()}, {"FileID", 1}, {"VersionID", 1}, {"PublisherID", 1},
                   {"PublishTime", 1000.0}, {"PublishName", QStringLiteral("a.txt")}, {"Key", key}})
            == 0)
        return 1;

    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return 1;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    if (sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &reencryptProbeBlock, nullptr, nullptr)
        != SQLITE_OK)
        return 1;
    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER reencryptProbeBlock BEFORE UPDATE ON tbl_server "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;

    pin->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'P')));
    pin->installLocalKeyForTesting(
        CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(32, 'h')));
    std::printf("DB %s\nUSER %s\nREGISTRATION %u\n", qPrintable(fixture.db().filePath()),
        qPrintable(fixture.userName()), fixture.registrationID());
    std::fflush(stdout);
    fixture.manager()->reencryptDatabase();
    return 3;
}
KM_HELPER_MAIN(reencryptprobeMain)
