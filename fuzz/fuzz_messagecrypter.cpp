// Message reader: message bytes as a log delivers them, read, decrypted and
// stored as incoming events of a Space in a real database. Whatever the
// input, reading ends in one of the six statuses, storing asks its keep-going
// test at most once per byte of plain data (no endless loop), a message that
// did not decode stores nothing and leaves the log position alone, and a
// message is stored whole with its next position or not at all. A message no
// longer than its header (version word and blob overhead), one without
// content and one with a legacy CBC payload never read as OK; a cut one is
// not consumed until its last read.
//
// The first byte picks what the rest is taken as:
//   0  message bytes (version word, payload) read and processed
//   1  plain records, encrypted under the Space key first (the payload then
//      always decrypts, so storing sees every record)
//   2  plain records handed to the storing step directly, and refreshed for
//      an upload

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include "FuzzSupport.h"
#include "cryptography/BlobFileFormat.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SAESWrapper.h"
#include "db/CreateDatabase.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBDefinition.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "transfer/MessageCrypter.h"

namespace {

const unsigned fuzzMessageCrypterSpace = 1;

bool fuzzMessageCrypterExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

QVariant fuzzMessageCrypterScalar(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute() && query.next() ? query.value(0) : QVariant();
}

// The declared schema in a private database and one Space row.
void fuzzMessageCrypterDatabase()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    static QTemporaryDir folder;
    kmFuzzCheck(folder.isValid(), "a temporary folder");
    QDir(folder.path()).mkpath(QStringLiteral("sqltemp"));
    CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
        CDBConnectOptions(QDir(folder.path()).filePath(QStringLiteral("fuzz.sqlite")), QString(), QString(),
            QString(), CDBConnectOptions::sqliteConnectOptions(QDir(folder.path()).filePath("sqltemp")), 0));
    // Without the statement cache: at exit it leaves a fixed few driver
    // objects behind (not one per input), which the leak check would report
    // as a finding of every run.
    CDBConnection::enablePreparedStatementCache(false);
    CDBConnection *db = CDBConnection::aquire();
    // Registered after the connection's own statics were made, so it runs
    // before they go: the connection is closed before the folder is removed
    // and leaves nothing behind for the leak check at exit.
    std::atexit([] { CDBConnection::releaseAll(); });
    kmFuzzCheck(db && fuzzMessageCrypterExec(QStringLiteral("PRAGMA synchronous = OFF")), "a database");
    CCreateDatabase schema;
    for (const CDBDefinition &def : schema.definitionsInOrder()) {
        if (!def.isDeprecated())
            kmFuzzCheck(fuzzMessageCrypterExec(def.sql()), "the declared schema", def.sql());
    }
    kmFuzzCheck(fuzzMessageCrypterExec(
                    QStringLiteral("INSERT INTO tbl_space (ID, Phase, Mode, CreationTime, GlobalID, OriginalName, "
                                   "SpaceKey, URL, LogPosition) VALUES (1, 5, 0, 1, x'41', 'S', 'k', 'u', 'p-0')")),
        "a Space row");
}

const CKeyAES &fuzzMessageCrypterKey()
{
    static const CKeyAES key("0123456789abcdef0123456789abcdef", 32);
    return key;
}

void fuzzMessageCrypterStore(CMessageCrypter::DecryptionStatus status, const QByteArray &plain)
{
    fuzzMessageCrypterExec(QStringLiteral("DELETE FROM tbl_eventin"));
    fuzzMessageCrypterExec(QStringLiteral("DELETE FROM tbl_spacemeta"));
    fuzzMessageCrypterExec(QStringLiteral("UPDATE tbl_space SET LogPosition = 'p-0'"));
    CMessageCrypter::resetDamagedReadsForTesting();
    int asked = 0;
    const int limit = plain.size() + 2;
    const auto keepGoing = [&] { return ++asked <= limit; };
    const bool done = CMessageCrypter::processPlainMessageData(status, plain, QSharedPointer<CSpace>(),
        "FUZZMESSAGE", QStringLiteral("p-1"), keepGoing, CTransferTypes::DB_TRANSFERIN_MESSAGE,
        fuzzMessageCrypterSpace, COptional<QString>(QStringLiteral("p-2")));
    kmFuzzCheck(asked <= limit, "storing asks at most once per byte", QString::number(asked));
    const int stored = fuzzMessageCrypterScalar(QStringLiteral("SELECT COUNT(*) FROM tbl_eventin")).toInt();
    const QString position = fuzzMessageCrypterScalar(QStringLiteral("SELECT LogPosition FROM tbl_space")).toString();
    if (status != CMessageCrypter::OK) {
        kmFuzzCheck(stored == 0 && position == QLatin1String("p-0"), "nothing stored from an undecoded message");
        kmFuzzCheck(done == (status == CMessageCrypter::Invalid || status == CMessageCrypter::DecryptionFailed),
            "the status decides the result", QString::number(int(status)));
        if (status == CMessageCrypter::Damaged) {
            // Read again until the last read gives it up, storing nothing.
            bool givenUp = false;
            for (int read = 2; read <= CMessageCrypter::MaxDamagedReads; ++read) {
                givenUp = CMessageCrypter::processPlainMessageData(status, plain, QSharedPointer<CSpace>(),
                    "FUZZMESSAGE", QStringLiteral("p-1"), keepGoing, CTransferTypes::DB_TRANSFERIN_MESSAGE,
                    fuzzMessageCrypterSpace, COptional<QString>(QStringLiteral("p-2")));
                kmFuzzCheck(givenUp == (read == CMessageCrypter::MaxDamagedReads),
                    "a damaged message is given up on its last read", QString::number(read));
            }
            const int after = fuzzMessageCrypterScalar(QStringLiteral("SELECT COUNT(*) FROM tbl_eventin")).toInt();
            kmFuzzCheck(givenUp && after == 0, "a damaged message stores nothing");
        }
        return;
    }
    if (done)
        kmFuzzCheck(position == QLatin1String("p-2"), "a stored message moves the position", position);
    else
        kmFuzzCheck(stored == 0 && position == QLatin1String("p-0"), "a refused message stores nothing");
}

void fuzzMessageCrypterRead(const QByteArray &bytes)
{
    QByteArray data = bytes;
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QByteArray plain;
    const CMessageCrypter::DecryptionStatus status = CMessageCrypter::decryptAndReadMessage(
        [] { return true; }, fuzzMessageCrypterKey(), &device, plain, QStringLiteral("FUZZMESSAGE"));
    kmFuzzCheck(status >= CMessageCrypter::OK && status <= CMessageCrypter::Damaged, "one of the statuses");
    kmFuzzCheck(bytes.size() >= 4 || status == CMessageCrypter::Damaged, "a short message is damaged");
    kmFuzzCheck(bytes.size() > 4 + CSAES::Overhead || status != CMessageCrypter::OK,
        "a message no longer than its header never reads", QString::number(bytes.size()));
    kmFuzzCheck(status != CMessageCrypter::OK || !plain.isEmpty(), "a read message has content");
    kmFuzzCheck(status != CMessageCrypter::OK || CSAESWrapper::getCryptType(bytes.mid(4)) != CSAES::CT_Legacy,
        "a legacy payload never reads");
    kmFuzzCheck(status == CMessageCrypter::OK || plain.isEmpty(), "no plain data without success");
    fuzzMessageCrypterStore(status, plain);
}

void fuzzMessageCrypterTimestamps(const QByteArray &plain)
{
    int asked = 0;
    const int limit = plain.size() + 2;
    QList<CEvent> taskEvents;
    CMessageCrypter::updateEventTimestamps([&] { return ++asked <= limit; }, plain, taskEvents);
    kmFuzzCheck(asked <= limit, "refreshing asks at most once per byte", QString::number(asked));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kmFuzzInitialize();
    fuzzMessageCrypterDatabase();
    if (size < 1 || size > 64 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size) - 1);
    switch (data[0] % 3) {
    case 0:
        fuzzMessageCrypterRead(bytes);
        break;
    case 1: {
        if (bytes.isEmpty())
            break;
        QByteArray payload;
        kmFuzzCheck(CSAESWrapper::encryptWithKey([] { return true; }, 1, CSAES::CT_Default, bytes,
                        fuzzMessageCrypterKey(), &payload),
            "the payload encrypts");
        QByteArray message(4, '\0');
        qToLittleEndian<quint32>(BlobFileFormat::versionWord(1), reinterpret_cast<uchar *>(message.data()));
        fuzzMessageCrypterRead(message + payload);
        // The same message cut within its header: never read, never consumed at once.
        const int cut = int(quint8(bytes.at(0))) % (4 + CSAES::Overhead + 1);
        fuzzMessageCrypterRead((message + payload).left(cut));
        break;
    }
    default:
        fuzzMessageCrypterStore(CMessageCrypter::OK, bytes);
        fuzzMessageCrypterTimestamps(bytes);
        break;
    }
    return 0;
}
