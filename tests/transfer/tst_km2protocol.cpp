#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <functional>
#include <memory>

#include "core/Space.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/CpuTimer.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferProtocol.h"

namespace {

const QString kKm2protocolSpace = QStringLiteral("SPACE1");
const QString kKm2protocolKey = QStringLiteral("00112233445566778899aabbccddeeff");
const CTransferTypes::Type kKm2protocolLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
const bool kKm2protocolTimed = true;
#else
const bool kKm2protocolTimed = false;
#endif

// One message the sink took.
struct Km2protocolStored
{
    QByteArray id;
    QString position;
    QString next;
    QByteArray data;
};

// Takes the place of the message crypter while it lives and records what it got.
class Km2protocolSink
{
public:
    Km2protocolSink()
    {
        m_Previous = ATransferProtocol::setMessageSinkForTesting(
            [this](QIODevice *message, const QByteArray &id, const QString &position, QSharedPointer<CSpace> &,
                CTransferTypes::Type, const QString &next) {
                m_Stored.append({ id, position, next, message->readAll() });
                return true;
            });
    }
    ~Km2protocolSink() { ATransferProtocol::setMessageSinkForTesting(m_Previous); }
    Km2protocolSink(const Km2protocolSink &) = delete;
    Km2protocolSink &operator=(const Km2protocolSink &) = delete;

    QList<Km2protocolStored> m_Stored;

private:
    ATransferProtocol::MessageSink m_Previous;
};

// The record of a message, with its ID padded as the log holds it.
QByteArray km2protocolRecord(const QByteArray &id, const QByteArray &data)
{
    return CLogMessage::serialize(id, data);
}

QByteArray km2protocolPadded(const QByteArray &id)
{
    return id + QByteArray(CLogMessage::IDSize - id.size(), '\0');
}

// The header of a frame: start marker, checksum, data length.
QByteArray km2protocolFrameHead(quint16 checksum, quint32 length)
{
    QByteArray head = CLogMessage::expectedMagicStart;
    char bytes[6];
    qToLittleEndian<quint16>(checksum, bytes);
    qToLittleEndian<quint32>(length, bytes + 2);
    head.append(bytes, 6);
    return head;
}

// A hostile page of `size` bytes: segments of overlapping frames whose
// markers all fit but whose checksums are wrong (each frame ends at the
// segment's one end marker, so a scan that tries every start marker alone
// and checks its whole frame works quadratically), start markers with
// lengths past the page's end, and plain junk, each segment followed by one
// intact record. `records` gets the identifiers of the records, in order.
// Not hostile: the same page with junk in place of every marker, the same
// records at the same places (the measure a linear scan is compared with).
QByteArray km2protocolHostilePage(int size, QList<QByteArray> &records, bool hostile = true)
{
    QByteArray page;
    page.reserve(size);
    const int headers = 4000;
    const int headSize = CLogMessage::expectedMagicStart.size() + 6;
    for (int segment = 0;; ++segment) {
        const QByteArray id = QByteArray("REC") + QByteArray::number(segment);
        const QByteArray record = km2protocolRecord(id, QByteArray(200, char('a' + segment % 26)));
        const int segmentSize = headers * headSize + CLogMessage::IDSize + 4 + 4096 + 256 + record.size();
        if (page.size() + segmentSize > size)
            break;
        const int endMarker = page.size() + headers * headSize + CLogMessage::IDSize;
        for (int i = 0; i < headers; ++i) {
            const int at = page.size();
            // Data from after this header's identifier up to the shared end marker.
            const quint32 length = quint32(endMarker - (at + headSize + CLogMessage::IDSize));
            page += hostile ? km2protocolFrameHead(quint16(i), length) : QByteArray(headSize, 'h');
        }
        page += QByteArray(CLogMessage::IDSize, 'i');
        page += hostile ? CLogMessage::expectedMagicEnd : QByteArray(CLogMessage::expectedMagicEnd.size(), 'e');
        for (int i = 0; i < 256; ++i)
            page += hostile ? km2protocolFrameHead(0, 0x7FFFFF00u).left(4 + (i % 8)) : QByteArray(4 + (i % 8), 'k');
        page += QByteArray(4096, 'j');
        page += record;
        records << id + QByteArray(CLogMessage::IDSize - id.size(), '\0');
    }
    page += QByteArray(size - page.size(), 'z');
    return page;
}

// Runs one operation; its result (an empty one when none came).
ATransfer km2protocolRun(CKM2Protocol &protocol, const std::function<void()> &start)
{
    QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        return ATransfer();
    return finished.first().first().value<ATransfer>();
}

} // namespace

class TestKM2Protocol : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    CHostServerDouble m_Server;

    CTransferUrl spaceUrl()
    {
        return CTransferUrl::fromEncoded(m_Server.spaceUrl(kKm2protocolSpace).toUtf8());
    }

    QSharedPointer<CSpace> addSpace(const QString &position)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Logs");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space) {
            space->setLogPosition(kKm2protocolLog, position, true, nullptr);
            space->setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, position, true, nullptr);
        }
        return space;
    }

    static QString positionOf(const QSharedPointer<CSpace> &space, CTransferTypes::Type type = kKm2protocolLog)
    {
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(type);
        return position ? position->toString() : QString();
    }

    ATransfer getLog(CKM2Protocol &protocol, const QSharedPointer<CSpace> &space, const QString &position,
        CTransferTypes::Type type = kKm2protocolLog)
    {
        const ATransferProtocol::CLogPosPtr from(new CKM2Protocol::CKM2LogPos(position));
        return km2protocolRun(protocol, [&] { protocol.getLog(space, spaceUrl(), from, CPath(), type); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({ QStringLiteral("--kavrimond-home=") + home });
        QVERIFY(CKernel::sSettings()->resetDone());
        CSwitchBoard::instance();
        // The hv-id cookie takes random bytes.
        CSAES::aes_sead_openssl(0);
        QVERIFY2(m_Server.start(), qPrintable(m_Server.lastError()));
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        QVERIFY(m_Server.reset());
        QVERIFY(m_Server.createSpace(kKm2protocolSpace, kKm2protocolKey));
    }

    void cleanup()
    {
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // Two records read from page 4 at offset 100.
    void twoRecords()
    {
        const QByteArray first = km2protocolRecord("M1", "first message");
        const QByteArray second = km2protocolRecord("M2", "the second message");
        QVERIFY(m_Server.writeFile(
            kKm2protocolSpace, QStringLiteral("protolog/4.log"), QByteArray(100, 'x') + first + second));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("4_100"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        const ATransfer result = getLog(protocol, space, QStringLiteral("4_100"));
        QVERIFY(!result.hasError());
        QCOMPARE(int(result.getProtocolError()), 0);
        QCOMPARE(sink.m_Stored.size(), 2);
        QCOMPARE(sink.m_Stored.at(0).id, km2protocolPadded("M1"));
        QCOMPARE(sink.m_Stored.at(0).data, QByteArray("first message"));
        QCOMPARE(sink.m_Stored.at(0).position, QStringLiteral("4_100:%1").arg(first.size()));
        QCOMPARE(sink.m_Stored.at(1).position, QStringLiteral("4_%1:%2").arg(100 + first.size()).arg(second.size()));
        QCOMPARE(sink.m_Stored.at(1).data, QByteArray("the second message"));
        QCOMPARE(positionOf(space), QStringLiteral("4_%1").arg(100 + first.size() + second.size()));
    }

    void damage_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("logged");
        QTest::newRow("junk, then a record") << QByteArray("\x01\x02\x03", 3) << QByteArray() << 0
                                             << "corrupted log of length 3";
        QTest::newRow("a record, then junk") << QByteArray() << QByteArray("0123456", 7) << 1
                                             << "junk at end of file of size 7";
    }

    void damage()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(int, code);
        QFETCH(QString, logged);
        const QByteArray record = km2protocolRecord("M1", "payload");
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, QStringLiteral("protolog/4.log"), before + record + after));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("4_0"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        CLogCapture log;
        const ATransfer result = getLog(protocol, space, QStringLiteral("4_0"));
        QCOMPARE(int(result.getProtocolError()), code);
        QVERIFY2(log.contains(logged), qPrintable(log.texts().join(QLatin1Char(10))));
        QCOMPARE(sink.m_Stored.size(), 1);
        QCOMPARE(sink.m_Stored.first().position, QStringLiteral("4_%1:%2").arg(before.size()).arg(record.size()));
        QCOMPARE(positionOf(space), QStringLiteral("4_%1").arg(before.size() + record.size()));
    }

    // Nothing new after the position: code 5, the position stays.
    void emptyPoll()
    {
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, QStringLiteral("protolog/last.log"), QByteArray(100, 'x')));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("4_100"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        const ATransfer result = getLog(protocol, space, QStringLiteral("4_100"));
        QVERIFY(!result.hasError());
        QCOMPARE(int(result.getProtocolError()), int(ATransfer::eProtocolNoData));
        QVERIFY(sink.m_Stored.isEmpty());
        QCOMPARE(positionOf(space), QStringLiteral("4_100"));
    }

    // The page is missing and last.log answers 500: the poll failed, it is
    // not "nothing new", or the reader would take the log as read.
    void serverErrorAfterMissingPage()
    {
        QVERIFY(m_Server.writeFile(
            kKm2protocolSpace, QStringLiteral("protolog/last.log"), km2protocolRecord("M1", "waiting")));
        QVariantMap fault { { QStringLiteral("kind"), QStringLiteral("getlog") },
            { QStringLiteral("action"), QStringLiteral("status") }, { QStringLiteral("status"), 500 },
            { QStringLiteral("skip"), 1 }, { QStringLiteral("count"), 1 } };
        QVERIFY2(m_Server.addFault(fault) >= 0, qPrintable(m_Server.lastError()));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("4_0"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        const ATransfer result = getLog(protocol, space, QStringLiteral("4_0"));
        QVERIFY(result.hasError());
        QVERIFY(sink.m_Stored.isEmpty());
        QCOMPARE(positionOf(space), QStringLiteral("4_0"));
        // The next poll reads the record.
        QVERIFY(m_Server.clearFaults());
        const ATransfer again = getLog(protocol, space, QStringLiteral("4_0"));
        QCOMPARE(int(again.getProtocolError()), 0);
        QCOMPARE(sink.m_Stored.size(), 1);
    }

    // Page 4 read to its end: the records of page 5 sit at its offset 0.
    void pageChange()
    {
        const QByteArray first = km2protocolRecord("M1", "one");
        const QByteArray second = km2protocolRecord("M2", "two");
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, QStringLiteral("protolog/4.log"), QByteArray(100, 'x')));
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, QStringLiteral("protolog/5.log"), first + second));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("4_100"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        const ATransfer result = getLog(protocol, space, QStringLiteral("4_100"));
        QCOMPARE(int(result.getProtocolError()), 0);
        QCOMPARE(sink.m_Stored.size(), 2);
        QCOMPARE(sink.m_Stored.at(0).position, QStringLiteral("5_0:%1").arg(first.size()));
        QCOMPARE(sink.m_Stored.at(1).position, QStringLiteral("5_%1:%2").arg(first.size()).arg(second.size()));
        QCOMPARE(positionOf(space), QStringLiteral("5_%1").arg(first.size() + second.size()));
    }

    void putLogWithoutData()
    {
        CKM2Protocol protocol;
        const ATransferProtocol::CLogPosPtr position(new CKM2Protocol::CKM2LogPos(QStringLiteral("0_0")));
        const ATransfer result = km2protocolRun(
            protocol, [&] { protocol.putLog("M1", QByteArray(), spaceUrl(), position, kKm2protocolLog); });
        QVERIFY(result.hasError());
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolReadingSource);
        QCOMPARE(result.getJob(), ATransfer::ePutLog);
        QVERIFY(m_Server.requests().isEmpty());
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("folder");
        QTest::newRow("messages") << int(CTransferTypes::DB_TRANSFERIN_MESSAGE) << "protolog";
        QTest::newRow("snapshot messages") << int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE) << "snapshot";
    }

    // An append read back from the earlier position gives the same bytes
    // and moves the position to the end of last.log.
    void roundTrip()
    {
        QFETCH(int, type);
        QFETCH(QString, folder);
        const auto log = CTransferTypes::Type(type);
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, folder + QStringLiteral("/last.log"), "earlier"));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("0_7"));
        QVERIFY(space);
        Km2protocolSink sink;
        CKM2Protocol protocol;
        const ATransferProtocol::CLogPosPtr position(new CKM2Protocol::CKM2LogPos(QStringLiteral("0_7")));
        const QByteArray message("message bytes \x00\x01\x02", 17);
        ATransfer result = km2protocolRun(
            protocol, [&] { protocol.putLog("GLOBAL1", message, spaceUrl(), position, log); });
        QVERIFY(!result.hasError());
        const QByteArray last = m_Server.readFile(kKm2protocolSpace, folder + QStringLiteral("/last.log"));
        QCOMPARE(last, QByteArray("earlier") + km2protocolRecord("GLOBAL1", message));

        result = getLog(protocol, space, QStringLiteral("0_7"), log);
        QVERIFY(!result.hasError());
        QCOMPARE(int(result.getProtocolError()), 0);
        QCOMPARE(sink.m_Stored.size(), 1);
        QCOMPARE(sink.m_Stored.first().data, message);
        QCOMPARE(sink.m_Stored.first().id, km2protocolPadded("GLOBAL1"));
        QCOMPARE(positionOf(space, log), QStringLiteral("0_%1").arg(last.size()));
    }

    void emptyBlob()
    {
        const QString name = QStringLiteral("0123456789abcdef0123456789ABCDEF");
        QVERIFY(m_Server.writeFile(kKm2protocolSpace, QStringLiteral("data/") + name, QByteArray()));
        QTemporaryDir dir;
        CKM2Protocol protocol;
        CLogCapture log;
        const ATransfer result
            = km2protocolRun(protocol, [&] { protocol.getBlob(spaceUrl(), name, CPath(dir.path()), 0); });
        QVERIFY(!result.hasError());
        QVERIFY(log.contains(QStringLiteral("dest file is empty")));
        QVERIFY(QFile::exists(dir.filePath(name)));
    }

    // A blob name that is not a global ID never becomes a file name.
    void blobNameRefused()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("in"))));
        CKM2Protocol protocol;
        const ATransfer result = km2protocolRun(
            protocol, [&] { protocol.getBlob(spaceUrl(), QStringLiteral("../x"), CPath(dir.filePath("in")), 0); });
        QVERIFY(result.hasError());
        QCOMPARE(result.getProtocolError(), ATransfer::eProtocolWritingDestination);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x"))));
        QVERIFY(QDir(dir.filePath(QStringLiteral("in"))).isEmpty());
        QVERIFY(m_Server.requests().isEmpty());
    }

    // The second delete meets a deleted Space: no error either.
    void deleteSpaceTwice()
    {
        CKM2Protocol protocol;
        ATransfer result = km2protocolRun(protocol, [&] { protocol.deleteSpace(spaceUrl()); });
        QVERIFY(!result.hasError());
        result = km2protocolRun(protocol, [&] { protocol.deleteSpace(spaceUrl()); });
        QVERIFY(!result.hasError());
        QVERIFY(result.getStatusFlags() & ATransfer::HostServerStatus(0x4));
    }

    void simpleDeserialize_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("stored");
        QTest::newRow("one record") << km2protocolRecord("M1", "payload") << 0 << 1;
        QTest::newRow("no record") << QByteArray() << 5 << 0;
    }

    void simpleDeserialize()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(int, stored);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("2_40"));
        QVERIFY(space);
        Km2protocolSink sink;
        CLogCapture log;
        QCOMPARE(CKM2Protocol::simpleDeserialize(space, data, kKm2protocolLog, CKM2Protocol::CKM2LogPos(2, 40, -1)),
            code);
        QCOMPARE(sink.m_Stored.size(), stored);
        QVERIFY(log.assertConditions().isEmpty());
        if (stored > 0)
            QCOMPARE(positionOf(space), QStringLiteral("2_%1").arg(40 + data.size()));
    }

    // A page of the largest size a log page has, made to be costly: the scan
    // stays linear, in the order of a scan of the same records among plain
    // junk, and still finds every intact record in order.
    void hostilePageScansInLinearTime()
    {
        QList<QByteArray> records;
        const QByteArray page = km2protocolHostilePage(int(CKM2Protocol::CKM2LogPos::ContinuousPageSize), records);
        QCOMPARE(page.size(), int(CKM2Protocol::CKM2LogPos::ContinuousPageSize));
        QVERIFY(records.size() > 50);
        QList<QByteArray> plainRecords;
        const QByteArray plainPage
            = km2protocolHostilePage(int(CKM2Protocol::CKM2LogPos::ContinuousPageSize), plainRecords, false);
        QCOMPARE(plainRecords, records);

        // CPU time of this thread: it does not grow while other programs
        // hold the cores. The baseline does the same work per record and
        // per byte, so what load does to memory and caches touches both.
        QSharedPointer<CSpace> plainSpace = addSpace(QStringLiteral("2_1"));
        QVERIFY(plainSpace);
        qint64 plainMs = 0;
        {
            Km2protocolSink plainSink;
            CCpuTimer plain;
            plain.start();
            const int code = CKM2Protocol::simpleDeserialize(
                plainSpace, plainPage, kKm2protocolLog, CKM2Protocol::CKM2LogPos(2, 0, -1));
            plainMs = plain.elapsed();
            QCOMPARE(code, int(ATransfer::eProtocolJunkAtEndOfLog));
            QCOMPARE(plainSink.m_Stored.size(), records.size());
        }

        QSharedPointer<CSpace> space = addSpace(QStringLiteral("2_0"));
        QVERIFY(space);
        Km2protocolSink sink;
        CLogCapture log;
        CCpuTimer scan;
        scan.start();
        const int code = CKM2Protocol::simpleDeserialize(space, page, kKm2protocolLog, CKM2Protocol::CKM2LogPos(2, 0, -1));
        const qint64 scanMs = scan.elapsed();
        QCOMPARE(code, int(ATransfer::eProtocolJunkAtEndOfLog));
        QCOMPARE(sink.m_Stored.size(), records.size());
        for (int i = 0; i < records.size(); ++i)
            QCOMPARE(sink.m_Stored.at(i).id, records.at(i));
        const QString detail = QStringLiteral("scan %1 ms, same records among junk %2 ms").arg(scanMs).arg(plainMs);
        // Timed in optimised builds without sanitizers only.
        if (kKm2protocolTimed) {
            // Against the baseline of this run, with a wide factor (a scan
            // that checks every marker's whole frame takes hundreds of
            // times as long); at least a few milliseconds, since the
            // clock's grain is no measure of the scan.
            QVERIFY2(scanMs <= 20 * qMax<qint64>(plainMs, 5), qPrintable(detail));
        }
        // Damage is logged, but not once per crafted marker.
        int damageLines = 0;
        for (const QString &line : log.texts())
            damageLines += line.contains(QLatin1String("corrupted log:")) ? 1 : 0;
        QVERIFY2(damageLines > 0 && damageLines <= 16, qPrintable(QString::number(damageLines)));
        QVERIFY(log.contains(QStringLiteral("Passed over more damaged records without logging each")));
        QVERIFY(log.contains(QStringLiteral("Passed over whole damaged records")));
    }

    // Damage that stays within the checksum budget is passed over byte by
    // byte: a record inside a frame whose checksum fails is still found.
    void recordInsideADamagedFrame()
    {
        const QByteArray inner = km2protocolRecord("IN", "inner record");
        // An outer frame whose data is the inner record, with a wrong checksum.
        QByteArray outer = km2protocolFrameHead(0x1234, quint32(inner.size()));
        outer += QByteArray(CLogMessage::IDSize, 'o') + inner + CLogMessage::expectedMagicEnd;
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("2_40"));
        QVERIFY(space);
        Km2protocolSink sink;
        CLogCapture log;
        QCOMPARE(CKM2Protocol::simpleDeserialize(space, outer, kKm2protocolLog, CKM2Protocol::CKM2LogPos(2, 40, -1)),
            int(ATransfer::eProtocolJunkAtEndOfLog));
        QCOMPARE(sink.m_Stored.size(), 1);
        QCOMPARE(sink.m_Stored.first().id, km2protocolPadded("IN"));
        QCOMPARE(sink.m_Stored.first().position,
            QStringLiteral("2_%1:%2").arg(40 + 10 + CLogMessage::IDSize).arg(inner.size()));
        QVERIFY(log.contains(QStringLiteral("corrupted log: wrong checksum")));
    }

    void oversizedPageIsRefused()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("2_0"));
        QVERIFY(space);
        Km2protocolSink sink;
        CLogCapture log;
        const QByteArray page = km2protocolRecord("M1", "payload")
            + QByteArray(int(CKM2Protocol::CKM2LogPos::ContinuousPageSize), 'z');
        QCOMPARE(CKM2Protocol::simpleDeserialize(space, page, kKm2protocolLog, CKM2Protocol::CKM2LogPos(2, 0, -1)),
            int(ATransfer::eProtocolJunkAtEndOfLog));
        QVERIFY(sink.m_Stored.isEmpty());
        QVERIFY(log.contains(QStringLiteral("Refused a log page over the size limit")));
        QCOMPARE(positionOf(space), QStringLiteral("2_0"));
    }
};

KM_TEST_MAIN(TestKM2Protocol)
#include "tst_km2protocol.moc"
