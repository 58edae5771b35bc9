#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "core/Space.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HostServerDouble.h"
#include "support/ScopedHttpTimeout.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferProtocol.h"

namespace {

const QString kKm2faultsSpace = QStringLiteral("SPACE1");
const QString kKm2faultsKey = QStringLiteral("00112233445566778899aabbccddeeff");
const CTransferTypes::Type kKm2faultsLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;
// Sends of one message before the writer gives up, as the upload task would.
const int kKm2faultsTries = 12;
const int kKm2faultsMessages = 25;

// Records what the reader stored.
class Km2faultsSink
{
public:
    Km2faultsSink()
    {
        m_Previous = ATransferProtocol::setMessageSinkForTesting(
            [this](QIODevice *message, const QByteArray &id, const QString &, QSharedPointer<CSpace> &,
                CTransferTypes::Type, const QString &) {
                m_Ids.append(id);
                m_Data.append(message->readAll());
                return true;
            });
    }
    ~Km2faultsSink() { ATransferProtocol::setMessageSinkForTesting(m_Previous); }
    Km2faultsSink(const Km2faultsSink &) = delete;
    Km2faultsSink &operator=(const Km2faultsSink &) = delete;

    QList<QByteArray> m_Ids;
    QList<QByteArray> m_Data;

private:
    ATransferProtocol::MessageSink m_Previous;
};

ATransfer km2faultsRun(CKM2Protocol &protocol, const std::function<void()> &start)
{
    QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
    start();
    if (finished.isEmpty() && !finished.wait(120000))
        return ATransfer::makeProtocolError(false, ATransfer::eNoJob, ATransfer::eProtocolNoData,
            CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
    return finished.first().first().value<ATransfer>();
}

QByteArray km2faultsId(char writer, int number)
{
    return QByteArray(1, writer) + '-' + QByteArray::number(number).rightJustified(2, '0');
}

QByteArray km2faultsPadded(const QByteArray &id)
{
    return id + QByteArray(CLogMessage::IDSize - id.size(), '\0');
}

} // namespace

class TestKM2Faults : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    CHostServerDouble m_Server;

    CTransferUrl spaceUrl()
    {
        return CTransferUrl::fromEncoded(m_Server.spaceUrl(kKm2faultsSpace).toUtf8());
    }

    // putLog until it succeeds; false when every try failed.
    bool append(CKM2Protocol &protocol, const QByteArray &id, const QByteArray &data, int *sends)
    {
        const ATransferProtocol::CLogPosPtr position(new CKM2Protocol::CKM2LogPos(0, 0, -1));
        for (int attempt = 0; attempt < kKm2faultsTries; ++attempt) {
            ++*sends;
            const ATransfer result = km2faultsRun(
                protocol, [&] { protocol.putLog(id, data, spaceUrl(), position, kKm2faultsLog); });
            if (!result.hasError())
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({ QStringLiteral("--kavrimond-home=") + home });
        CSwitchBoard::instance();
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
        QVERIFY(m_Server.createSpace(kKm2faultsSpace, kKm2faultsKey));
    }

    void cleanup()
    {
        m_Fixture.reset();
        CSuperPIN::instance()->resetForTesting();
    }

    // Two writers append through dropped connections, 5xx answers, stalls
    // and cut reads; every message is in the log once and read once.
    void messagesSurviveFaults()
    {
        // A fixed seed keeps the run repeatable; KM_KM2FAULTS_SEED tries others.
        bool seedSet = false;
        const quint32 seedFromEnv = qEnvironmentVariable("KM_KM2FAULTS_SEED").toUInt(&seedSet);
        const quint32 seed = seedSet ? seedFromEnv : 20261215u;
        qInfo("Fault seed: %u", seed);
        QVERIFY(m_Server.setRandomSeed(seed));
        // Nothing strikes after a write was applied: duplicates are the next
        // layer's to drop.
        const QList<QVariantMap> faults = {
            { { "kind", "put" }, { "action", "drop" }, { "probability", 0.15 }, { "max", 8 } },
            { { "kind", "put" }, { "action", "status" }, { "status", 503 }, { "probability", 0.15 }, { "max", 8 } },
            { { "kind", "any" }, { "action", "stall" }, { "seconds", 0.2 }, { "probability", 0.1 }, { "max", 6 } },
            { { "kind", "put" }, { "action", "stall" }, { "probability", 0.05 }, { "max", 2 } },
            { { "kind", "getlog" }, { "action", "drop" }, { "afterBytes", 10 }, { "probability", 0.3 },
                { "max", 3 } },
            { { "kind", "getlog" }, { "action", "status" }, { "status", 500 }, { "probability", 0.2 }, { "max", 3 } },
        };
        for (const QVariantMap &fault : faults)
            QVERIFY2(m_Server.addFault(fault) >= 0, qPrintable(m_Server.lastError()));
        // A stall that lasts ends by the client's time-out, a few seconds here.
        CScopedHttpTimeout timeout(20000);
        QElapsedTimer clock;
        clock.start();

        CKM2Protocol first;
        CKM2Protocol second;
        QList<QByteArray> sent;
        int sends = 0;
        for (int i = 0; i < kKm2faultsMessages; ++i) {
            for (char writer : { 'A', 'B' }) {
                const QByteArray id = km2faultsId(writer, i);
                const QByteArray data = "message " + id + " " + QByteArray(40 + i, char('a' + i % 26));
                QVERIFY2(append(writer == 'A' ? first : second, id, data, &sends), id.constData());
                sent.append(id);
            }
        }
        qInfo("Sends: %d for %d messages", sends, int(sent.size()));

        // The double's own reading of the log: every message once, intact.
        const QVariantList pieces = m_Server.records(kKm2faultsSpace, QStringLiteral("protolog/last.log"));
        QStringList logged;
        for (const QVariant &piece : pieces) {
            const QVariantMap map = piece.toMap();
            QCOMPARE(map.value(QStringLiteral("kind")).toString(), QStringLiteral("record"));
            logged.append(map.value(QStringLiteral("id")).toString());
        }
        QCOMPARE(logged.size(), sent.size());
        QCOMPARE(QSet<QString>(logged.begin(), logged.end()).size(), sent.size());

        // A reader from the start until nothing new comes.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Reader");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setLogPosition(kKm2faultsLog, QStringLiteral("0_0"), true, nullptr);
        Km2faultsSink sink;
        CKM2Protocol reader;
        for (int poll = 0; poll < 40; ++poll) {
            const ATransferProtocol::CLogPosPtr from = space->getLogPosition(kKm2faultsLog);
            QVERIFY(from);
            const ATransfer result = km2faultsRun(
                reader, [&] { reader.getLog(space, spaceUrl(), from, CPath(), kKm2faultsLog); });
            if (!result.hasError() && result.getProtocolError() == ATransfer::eProtocolNoData)
                break;
        }
        QCOMPARE(sink.m_Ids.size(), sent.size());
        for (int i = 0; i < logged.size(); ++i)
            QCOMPARE(sink.m_Ids.at(i), km2faultsPadded(logged.at(i).toLatin1()));
        const QByteArray last = m_Server.readFile(kKm2faultsSpace, QStringLiteral("protolog/last.log"));
        QCOMPARE(space->getLogPosition(kKm2faultsLog)->toString(), QStringLiteral("0_%1").arg(last.size()));
        // A generous bound: the waits are a few time-outs of a few seconds.
        QVERIFY2(clock.elapsed() < 600000, qPrintable(QString::number(clock.elapsed())));
    }

    // Three refusals of one append, then acceptance: one record, one success.
    void refusedThenAccepted()
    {
        QVERIFY(m_Server.failNext(QStringLiteral("putlog"), 429, 3) >= 0);
        CKM2Protocol protocol;
        const ATransferProtocol::CLogPosPtr position(new CKM2Protocol::CKM2LogPos(0, 0, -1));
        const ATransfer result = km2faultsRun(
            protocol, [&] { protocol.putLog("ONCE", "the message", spaceUrl(), position, kKm2faultsLog); });
        QVERIFY(!result.hasError());
        const QVariantList pieces = m_Server.records(kKm2faultsSpace, QStringLiteral("protolog/last.log"));
        QCOMPARE(pieces.size(), 1);
        QCOMPARE(pieces.first().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("ONCE"));
        int puts = 0;
        for (const QVariant &entry : m_Server.requests())
            puts += entry.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("putlog") ? 1 : 0;
        QCOMPARE(puts, 4);
    }
};

KM_TEST_MAIN(TestKM2Faults)
#include "tst_km2faults.moc"
