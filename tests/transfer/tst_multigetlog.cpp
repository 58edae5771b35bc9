#include <QtTest>

#include <QCryptographicHash>
#include <QDateTime>

#include <memory>

#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "sync/SpaceFileCacheManager.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RecordingMessageSink.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/KM2Protocol.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/SpacesReply.h"
#include "transfer/TransferManager.h"

namespace {

const CTransferTypes::Type kMultiGetLogTestLog = CTransferTypes::DB_TRANSFERIN_MESSAGE;
const qint64 kMultiGetLogTestMinute = 60000;

// Records which Spaces reached the end of their log (the cache manager's
// last step before setting a cache aside).
class CMultiGetLogTestCaches : public CSpaceFileCacheManager
{
public:
    CMultiGetLogTestCaches() = default;
    ~CMultiGetLogTestCaches() override = default;

    bool invalidate(quint32 spaceID) override
    {
        m_Invalidated << spaceID;
        return true;
    }

    QList<quint32> m_Invalidated;
};

// One getlog of the double's journal.
struct MultiGetLogTestRequest
{
    QStringList spids;
    QVariantMap entry;
};

} // namespace

class TestMultiGetLog : public QObject
{
    Q_OBJECT

private:
    CHostServerDouble m_Double;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CMultiGetLogTestCaches> m_Caches;
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;
    // spid -> Space key text, of the Spaces made by addSpace().
    QMap<qint64, QString> m_Keys;
    qint64 m_NextSpid = 21;

    CSpaceManager *manager() const { return m_Fixture->manager(); }
    CMultiGetLogTask *poller() const { return manager()->getMultiGetLogTask(); }
    qint64 now() const { return m_Clock->currentMSecsSinceEpoch(); }

    // A Space of the double reached through a Host Server URL ("km2"), as
    // an agent holds it; on the second listener (127.0.0.2) when asked.
    // `padding` zeros before the spid make its request long (the double
    // then knows no such Space).
    QSharedPointer<CSpace> addSpace(const QString &name, bool secondHost = false, int padding = 0)
    {
        const qint64 spid = m_NextSpid++;
        const QString key = QStringLiteral("K%1").arg(spid);
        if (!m_Double.createSpace(spid, key))
            return QSharedPointer<CSpace>();
        m_Keys.insert(spid, key);
        const QString host = secondHost ? QStringLiteral("127.0.0.2:%1").arg(m_Double.secondListenerPort())
                                        : QStringLiteral("127.0.0.1:%1").arg(m_Double.port());
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = QStringLiteral("km2://%1%2:%3@%4/srv").arg(QString(padding, QLatin1Char('0'))).arg(spid).arg(key, host);
        options.hostServerVersion = QStringLiteral("3.7.5");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (!space)
            return space;
        space->setEnabled(true);
        space->setKMPv3SpaceIsCompatible(true);
        // Statistics known: the log poll may run.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        space->setLogPosition(kMultiGetLogTestLog, QStringLiteral("0_0"), true, nullptr);
        space->setKMPv3NextPollTime(0);
        return space;
    }

    static qint64 spidOf(const QSharedPointer<CSpace> &space) { return qint64(space->getRemoteSpaceID()); }
    // The spid as the Space URL gives it.
    static QString userOf(const QSharedPointer<CSpace> &space) { return space->getSpaceURL().getUserName(); }

    // The bytes a log record adds to its message.
    static int recordOverhead(const QByteArray &id) { return CLogMessage::serialize(id, "x").size() - 1; }

    // One run on the test thread, as a task thread performs it.
    void run()
    {
        CMultiGetLogTask *task = poller();
        task->prepareTask();
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        task->performTask();
        task->exitPerform();
    }

    QList<MultiGetLogTestRequest> getlogs()
    {
        QList<MultiGetLogTestRequest> result;
        for (const QVariantMap &entry : m_Double.kmpv3Requests(QStringLiteral("getlog"))) {
            MultiGetLogTestRequest request;
            for (const QVariant &spid : entry.value(QStringLiteral("spids")).toList())
                request.spids << spid.toString();
            request.entry = entry;
            result << request;
        }
        return result;
    }

    static QStringList spids(const QList<QSharedPointer<CSpace>> &spaces)
    {
        QStringList texts;
        for (const QSharedPointer<CSpace> &space : spaces)
            texts << userOf(space);
        return texts;
    }

    // Appends a record whose whole size is `size` to the Space's log on the double.
    bool putRecord(const QSharedPointer<CSpace> &space, const QByteArray &id, int size, QString *end = nullptr)
    {
        const QByteArray payload(size - recordOverhead(id), 'p');
        if (CLogMessage::serialize(id, payload).size() != size)
            return false;
        std::unique_ptr<CHostServerProtocolV3> client(new CHostServerProtocolV3(std::make_tuple(3, 7, 5), 0));
        ATransferProtocol::CLogPosPtr next;
        const ATransfer result = client->putLog(
            space->getSpaceID(), id, payload, space->getSpaceURL(), {}, 0, kMultiGetLogTestLog, next);
        if (result.hasError() || !next)
            return false;
        if (end)
            *end = next->toString();
        return true;
    }

    // A meta record of the Space written to the double, encrypted with the Space key.
    bool putMetaRecord(const QSharedPointer<CSpace> &space, const QString &gid, const QByteArray &xml, int type)
    {
        QByteArray encrypted;
        if (!CSAESWrapper::encryptWithKey(
                [] { return true; }, 2, CSAES::CryptType(0), xml, space->getSpaceKeyBytes(), &encrypted))
            return false;
        std::unique_ptr<CHostServerProtocolV3> client(new CHostServerProtocolV3(std::make_tuple(3, 7, 5), 0));
        QList<ATransfer::CSpaceMetaData> records;
        return !client
                    ->newMeta(space->getSpaceID(), space->getSpaceURL(), gid, encrypted, {}, 0, qint64(type), records)
                    .hasError();
    }

    static QString positionOf(const QSharedPointer<CSpace> &space)
    {
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kMultiGetLogTestLog);
        return position ? position->toString() : QString();
    }

    // The delay of the run's own schedule in the timed queue; 0 for the
    // ASAP queue, -1 without one.
    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = poller()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        if (info.getQueue() == (*m_Tasks)->asapQ())
            return 0;
        return qint64(info.getExecTime()) - now();
    }

    // Each Space's reply object edited by the double (see its "objects" fault).
    bool editObjects(const QVariantMap &edits)
    {
        return m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getlog")},
                   {QStringLiteral("action"), QStringLiteral("objects")}, {QStringLiteral("edits"), edits}})
            >= 0;
    }

    static QString base64(const QByteArray &data) { return QString::fromLatin1(data.toBase64()); }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
    }

    void init()
    {
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.5")));
        // The double checks "ts" against the real time.
        m_Clock.reset(new CFakeClock(QDateTime::currentMSecsSinceEpoch()));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Caches.reset(new CMultiGetLogTestCaches);
        CSpaceFileCacheManager::setInstanceForTesting(m_Caches.get());
        m_Keys.clear();
    }

    void cleanup()
    {
        poller()->setAfterRequestHookForTesting(std::function<void()>());
        poller()->unschedule();
        m_Double.clearKmpv3Faults();
        CSpaceFileCacheManager::setInstanceForTesting(nullptr);
        m_Caches.reset();
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        CTask::setTasksMayStart(false);
        m_Tasks.reset();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // With synchronisation off a run sends nothing and does not come back.
    void synchronisationOffDoesNothing()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Off"));
        QVERIFY(space);
        QVERIFY(space->isMultiGetLogPollerRunnable());
        QVERIFY(m_Double.clearRequests());
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        run();
        QVERIFY(getlogs().isEmpty());
        QCOMPARE(scheduledDelay(), qint64(-1));
        QCOMPARE(space->getKMPv3NextPollTime(), qint64(0));
    }

    // A Space due less than 2000 ms ahead is polled now.
    void dueWindow_data()
    {
        QTest::addColumn<qint64>("ahead");
        QTest::addColumn<bool>("polled");
        QTest::newRow("1999 ms") << qint64(1999) << true;
        QTest::newRow("2000 ms") << qint64(2000) << false;
    }

    void dueWindow()
    {
        QFETCH(qint64, ahead);
        QFETCH(bool, polled);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Due"));
        QVERIFY(space);
        space->setKMPv3NextPollTime(now() + ahead);
        QVERIFY(m_Double.clearRequests());
        run();
        QCOMPARE(getlogs().size(), polled ? 1 : 0);
        // A Space at the end of its log waits a minute; the run sleeps at most that.
        QCOMPARE(space->getKMPv3NextPollTime(), polled ? now() + kMultiGetLogTestMinute : now() + ahead);
        QCOMPARE(scheduledDelay(), kMultiGetLogTestMinute);
    }

    // Three due Spaces of one host: one getlog, signed over their three
    // keys in request order.
    void oneSignedRequestPerHost()
    {
        QList<QSharedPointer<CSpace>> spaces;
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            spaces << addSpace(name);
            QVERIFY(spaces.last());
        }
        QVERIFY(m_Double.clearRequests());
        CLogCapture log;
        run();
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join(' ')));
        const QList<MultiGetLogTestRequest> requests = getlogs();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().spids, spids(spaces));
        QCOMPARE(requests.first().entry.value(QStringLiteral("auth")).toBool(), true);
        QCOMPARE(requests.first().entry.value(QStringLiteral("err")).toInt(), 0);

        // The signature, read independently: Base64url SHA-256 of the text
        // between the base path and "/auth~", followed by the keys.
        const QString path = requests.first().entry.value(QStringLiteral("path")).toString();
        const int from = path.indexOf(QStringLiteral("/srv/")) + 5;
        const int at = path.lastIndexOf(QStringLiteral("/auth~"));
        QVERIFY(from > 4 && at > from);
        QByteArray keys;
        for (const QSharedPointer<CSpace> &space : spaces)
            keys += m_Keys.value(spidOf(space)).toUtf8();
        const QByteArray signedText = QByteArray::fromPercentEncoding(path.mid(from, at - from).toUtf8());
        const QByteArray expected = QCryptographicHash::hash(signedText + keys, QCryptographicHash::Sha256)
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        QCOMPARE(path.mid(at + 6).toUtf8(), expected);
        for (const QSharedPointer<CSpace> &space : spaces)
            QCOMPARE(space->getKMPv3NextPollTime(), now() + kMultiGetLogTestMinute);
    }

    // Two Spaces on one host and one on another: two requests, by host name.
    void oneRequestPerHostInHostOrder()
    {
        const QSharedPointer<CSpace> other = addSpace(QStringLiteral("Other"), true);
        const QSharedPointer<CSpace> first = addSpace(QStringLiteral("First"));
        const QSharedPointer<CSpace> second = addSpace(QStringLiteral("Second"));
        QVERIFY(other && first && second);
        QVERIFY(m_Double.clearRequests());
        run();
        const QList<MultiGetLogTestRequest> requests = getlogs();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).spids, spids({first, second}));
        QCOMPARE(requests.at(1).spids, spids({other}));
    }

    // A request over 1500 bytes is halved: the second half first.
    void longRequestsAreHalved()
    {
        QList<QSharedPointer<CSpace>> spaces;
        // 280 digits of spid: five Spaces exceed 1500 bytes, three do not.
        for (int i = 0; i < 5; ++i) {
            spaces << addSpace(QStringLiteral("Long%1").arg(i), false, 278);
            QVERIFY(spaces.last());
        }
        QVERIFY(m_Double.clearRequests());
        run();
        const QList<MultiGetLogTestRequest> requests = getlogs();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).spids, spids(spaces.mid(2)));
        QCOMPARE(requests.at(1).spids, spids(spaces.mid(0, 2)));
    }

    // A single Space whose request alone is too long is not split: it
    // waits a minute, and the run ends.
    void singleSpaceTooLong()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Huge"), false, 1600);
        QVERIFY(space);
        QVERIFY(m_Double.clearRequests());
        CLogCapture log;
        run();
        QVERIFY(getlogs().isEmpty());
        QVERIFY(log.contains(QStringLiteral("Failed to poll a Space: its getlog request is too long.")));
        QCOMPARE(space->getKMPv3NextPollTime(), now() + kMultiGetLogTestMinute);
        QCOMPARE(scheduledDelay(), kMultiGetLogTestMinute);
        QCOMPARE(positionOf(space), QStringLiteral("0_0"));
    }

    // Data read: polled again at once; an unchanged position without data:
    // the end of the log, a minute later.
    void dataAndEndOfLog()
    {
        const QSharedPointer<CSpace> busy = addSpace(QStringLiteral("Busy"));
        const QSharedPointer<CSpace> idle = addSpace(QStringLiteral("Idle"));
        QVERIFY(busy && idle);
        const QByteArray id("0123456789abcdef0123456789abcdef");
        QString end;
        QVERIFY(putRecord(busy, id, 300, &end));
        idle->setSnapshotRequested(true);
        QVERIFY(!idle->isLogPollerReadyForSnapshot());
        QVERIFY(idle->isMultiGetLogPollerRunnable());
        CRecordingMessageSink sink;
        QVERIFY(m_Double.clearRequests());
        run();
        QCOMPARE(getlogs().size(), 1);
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(sink.m_Calls.first().messageId, id);
        QCOMPARE(sink.m_Calls.first().logPosition, QStringLiteral("0_0:300"));
        QCOMPARE(positionOf(busy), end);
        QCOMPARE(busy->getKMPv3NextPollTime(), qint64(0));
        QCOMPARE(scheduledDelay(), qint64(0));

        QCOMPARE(positionOf(idle), QStringLiteral("0_0"));
        QCOMPARE(idle->getKMPv3NextPollTime(), now() + kMultiGetLogTestMinute);
        QVERIFY(idle->isLogPollerReadyForSnapshot());
        QCOMPARE(m_Caches->m_Invalidated, QList<quint32>({idle->getSpaceID()}));
    }

    // An entry with an error or without a position is skipped together
    // with its bytes: the next entry reads its own data.
    void skippedEntriesKeepTheOffsets_data()
    {
        QTest::addColumn<QVariantMap>("edit");
        QTest::addColumn<bool>("failed");
        const QByteArray junk(50, 'j');
        QTest::newRow("error, no rlen") << QVariantMap({{QStringLiteral("err"), -25016},
            {QStringLiteral("rlen"), QVariant()}, {QStringLiteral("data"), QString()}}) << true;
        QTest::newRow("error, rlen 50") << QVariantMap({{QStringLiteral("err"), -25016},
            {QStringLiteral("rlen"), 50}, {QStringLiteral("data"), base64(junk)}}) << true;
        QTest::newRow("empty npos, rlen 50") << QVariantMap({{QStringLiteral("npos"), QString()},
            {QStringLiteral("rlen"), 50}, {QStringLiteral("data"), base64(junk)}}) << false;
    }

    void skippedEntriesKeepTheOffsets()
    {
        QFETCH(QVariantMap, edit);
        QFETCH(bool, failed);
        const QSharedPointer<CSpace> skipped = addSpace(QStringLiteral("Skipped"));
        const QSharedPointer<CSpace> read = addSpace(QStringLiteral("Read"));
        QVERIFY(skipped && read);
        const QByteArray id("fedcba9876543210fedcba9876543210");
        QString end;
        QVERIFY(putRecord(read, id, 120, &end));
        QVERIFY(editObjects({{QString::number(spidOf(skipped)), edit}}));
        CRecordingMessageSink sink;
        CLogCapture log;
        run();
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(sink.m_Calls.first().messageId, id);
        QCOMPARE(sink.m_Calls.first().data, QByteArray(120 - recordOverhead(id), 'p'));
        QCOMPARE(positionOf(read), end);
        QCOMPARE(positionOf(skipped), QStringLiteral("0_0"));
        QCOMPARE(skipped->getKMPv3NextPollTime(), now() + kMultiGetLogTestMinute);
        QCOMPARE(log.contains(QStringLiteral("no playload")), !failed);
    }

    // Log data that is not what the signed head states ("dlen", "bmd5"):
    // no message is taken and no Space moves; unchanged data are read.
    void contentOnlyAsTheHeadDescribesIt_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("unchanged") << QString();
        QTest::newRow("one byte changed") << QStringLiteral("flip");
        QTest::newRow("one byte more") << QStringLiteral("extra");
        QTest::newRow("one byte less") << QStringLiteral("short");
    }

    void contentOnlyAsTheHeadDescribesIt()
    {
        QFETCH(QString, mode);
        const QSharedPointer<CSpace> first = addSpace(QStringLiteral("First"));
        const QSharedPointer<CSpace> second = addSpace(QStringLiteral("Second"));
        QVERIFY(first && second);
        QString firstEnd;
        QString secondEnd;
        QVERIFY(putRecord(first, "0123456789abcdef0123456789abcdef", 150, &firstEnd));
        QVERIFY(putRecord(second, "fedcba9876543210fedcba9876543210", 90, &secondEnd));
        const CSpace::Phase firstPhase = first->getPhase();
        const CSpace::Phase secondPhase = second->getPhase();
        if (!mode.isEmpty()) {
            QVERIFY(m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getlog")},
                        {QStringLiteral("action"), QStringLiteral("content")}, {QStringLiteral("mode"), mode}})
                >= 0);
        }
        CRecordingMessageSink sink;
        CLogCapture log;
        run();
        QCOMPARE(getlogs().size(), 1);
        if (mode.isEmpty()) {
            QCOMPARE(sink.m_Calls.size(), 2);
            QCOMPARE(positionOf(first), firstEnd);
            QCOMPARE(positionOf(second), secondEnd);
            return;
        }
        QVERIFY2(log.contains(QStringLiteral("Refused reply content")), qPrintable(log.texts().join('\n')));
        QCOMPARE(sink.m_Calls.size(), 0);
        QCOMPARE(positionOf(first), QStringLiteral("0_0"));
        QCOMPARE(positionOf(second), QStringLiteral("0_0"));
        QCOMPARE(first->getPhase(), firstPhase);
        QCOMPARE(second->getPhase(), secondPhase);
        QVERIFY(first->getKMPv3NextPollTime() > now());
        QVERIFY(second->getKMPv3NextPollTime() > now());
    }

    // Data shorter than "rlen": the Space is handled as failed; its
    // position does not move.
    void shortDataFailsTheSpace()
    {
        const QSharedPointer<CSpace> good = addSpace(QStringLiteral("Good"));
        const QSharedPointer<CSpace> cut = addSpace(QStringLiteral("Cut"));
        QVERIFY(good && cut);
        QString goodEnd;
        QVERIFY(putRecord(good, "0123456789abcdef0123456789abcdef", 100, &goodEnd));
        QVERIFY(putRecord(cut, "fedcba9876543210fedcba9876543210", 100));
        QVERIFY(editObjects({{QString::number(spidOf(cut)), QVariantMap({{QStringLiteral("rlen"), 130}})}}));
        CRecordingMessageSink sink;
        CLogCapture log;
        run();
        QVERIFY(log.contains(QStringLiteral("oneSpace.length() != spaceReply.rlen")));
        QCOMPARE(sink.m_Calls.size(), 1);
        QCOMPARE(positionOf(good), goodEnd);
        QCOMPARE(positionOf(cut), QStringLiteral("0_0"));
        QCOMPARE(cut->getKMPv3NextPollTime(), now() + kMultiGetLogTestMinute);
    }

    // A request that lost its connection: every Space of it waits twice the
    // request's duration, at least 10 s.
    void networkFailureBacksOff_data()
    {
        QTest::addColumn<qint64>("took");
        QTest::addColumn<qint64>("wait");
        QTest::newRow("8 s") << qint64(8000) << qint64(16000);
        QTest::newRow("2 s") << qint64(2000) << qint64(10000);
    }

    void networkFailureBacksOff()
    {
        QFETCH(qint64, took);
        QFETCH(qint64, wait);
        const QSharedPointer<CSpace> a = addSpace(QStringLiteral("NetA"));
        const QSharedPointer<CSpace> b = addSpace(QStringLiteral("NetB"));
        QVERIFY(a && b);
        // Qt sends a request again when its connection closes before any reply byte.
        QVERIFY(m_Double.addKmpv3Fault({{QStringLiteral("command"), QStringLiteral("getlog")},
                    {QStringLiteral("action"), QStringLiteral("drop")}, {QStringLiteral("count"), 5}})
            >= 0);
        poller()->setAfterRequestHookForTesting([this, took] { m_Clock->advance(took); });
        CLogCapture log;
        run();
        QVERIFY(!log.contains(QStringLiteral("parseAndHandleSpacesReply failed")));
        QCOMPARE(a->getKMPv3NextPollTime(), now() + wait);
        QCOMPARE(b->getKMPv3NextPollTime(), now() + wait);
        QCOMPARE(scheduledDelay(), wait);
        QCOMPARE(positionOf(a), QStringLiteral("0_0"));
    }

    // Resource not found: the Space leaves this poller and keeps its poll time.
    void resourceNotFoundLeavesThePoller()
    {
        const QSharedPointer<CSpace> gone = addSpace(QStringLiteral("Gone"));
        QVERIFY(gone);
        const qint64 before = now() - 500;
        gone->setKMPv3NextPollTime(before);
        QVERIFY(gone->useKMPv3());
        QVERIFY(editObjects({{QString::number(spidOf(gone)), QVariantMap({{QStringLiteral("err"), -25015}})}}));
        run();
        QVERIFY(!gone->isKMPv3Compatible());
        QVERIFY(!gone->useKMPv3());
        QVERIFY(!gone->isMultiGetLogPollerRunnable());
        QCOMPARE(gone->getKMPv3NextPollTime(), before);
    }

    // Meta records: a soft lock written with the Space key reaches the
    // Space's lock list; a setting of an unknown name is ignored; "mmod"
    // is stored and sent back.
    void metaRecordsReachTheSpace()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Meta"));
        QVERIFY(space);
        CSoftLock lock;
        lock.setID(QStringLiteral("G1FileLock"));
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID("G1");
        QVERIFY(putMetaRecord(space, lock.getID(), lock.toXML(), CKMPv3SpaceMeta::SoftLocks));
        CKMPv3SpaceSetting unknown = CKMPv3SpaceSetting::webAccessEnabled(1);
        unknown.setID(QStringLiteral("no-such-setting"));
        QVERIFY(putMetaRecord(space, unknown.getID(), unknown.toXML(), CKMPv3SpaceMeta::SpaceSettings));
        const quint64 serverModNo = m_Double.kmpv3State()
                                        .value(QStringLiteral("spaces"))
                                        .toMap()
                                        .value(QString::number(spidOf(space)))
                                        .toMap()
                                        .value(QStringLiteral("mmod"))
                                        .toULongLong();
        QVERIFY(serverModNo > 0);
        QVERIFY(m_Double.clearRequests());
        run();
        QCOMPARE(space->getModNo(), serverModNo);
        const CSoftLock got = space->getSoftLock(lock.getID());
        QCOMPARE(got.getType(), CSoftLock::FileLock);
        QCOMPARE(got.getFileGlobalID(), QByteArray("G1"));
        QVERIFY(!space->getKMPv3SpaceSetting(unknown.getID(), false));
        // The next poll sends the number back.
        space->setKMPv3NextPollTime(0);
        run();
        const QList<MultiGetLogTestRequest> requests = getlogs();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(CHostServerDouble::kmpv3Arg(requests.last().entry, QStringLiteral("mmod")),
            QString::number(serverModNo));
    }

    // A getlog object's meta part against the number stored for the Space
    // (3): only an object that carries "meta" or a changed "mmod" states the
    // whole set of locks and settings; "mmod" 0 and point-in-time recovery
    // leave both alone. `records`: -1 no "meta", 0 an empty list, 1 a new
    // lock and a new setting. `stopped`: the task may no longer run while it
    // decodes them. `outcome`: "kept", "cleared" or "replaced".
    void modificationNumbers_data()
    {
        QTest::addColumn<QVariant>("mmod");
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<quint64>("stored");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("0") << QVariant(0) << false << -1 << false << quint64(3) << "kept";
        QTest::newRow("none") << QVariant() << false << -1 << false << quint64(3) << "kept";
        QTest::newRow("7 in recovery") << QVariant(7) << true << 0 << false << quint64(3) << "kept";
        QTest::newRow("unchanged without meta") << QVariant(3) << false << -1 << false << quint64(3) << "kept";
        QTest::newRow("unchanged with an empty list") << QVariant(3) << false << 0 << false << quint64(3) << "cleared";
        QTest::newRow("changed without meta") << QVariant(7) << false << -1 << false << quint64(7) << "cleared";
        QTest::newRow("changed with an empty list") << QVariant(7) << false << 0 << false << quint64(7) << "cleared";
        QTest::newRow("changed with records") << QVariant(7) << false << 1 << false << quint64(7) << "replaced";
        QTest::newRow("changed with records, task stopped")
            << QVariant(7) << false << 1 << true << quint64(3) << "kept";
    }

    void modificationNumbers()
    {
        QFETCH(QVariant, mmod);
        QFETCH(bool, recovery);
        QFETCH(int, records);
        QFETCH(bool, stopped);
        QFETCH(quint64, stored);
        QFETCH(QString, outcome);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Mode");
        options.mode = recovery ? CSpace::M_PointInTimeRecovery : CSpace::M_Normal;
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QCOMPARE(space->getMode(), options.mode);
        space->setModNo(3);
        CSoftLock lock;
        lock.setID(QStringLiteral("LocalLock"));
        lock.setType(CSoftLock::TaskLock);
        // A lock the server listed before.
        lock.setSynced(true);
        space->updateSoftLocks({{lock.getID(), lock}});
        QCOMPARE(space->getSoftLock(lock.getID()).getType(), CSoftLock::TaskLock);
        const CKMPv3SpaceSetting oldSetting = CKMPv3SpaceSetting::webAccessEnabled(1);
        space->setKMPV3SpaceSettings({{oldSetting.getID(), oldSetting}});
        QVERIFY(space->getKMPv3SpaceSetting(oldSetting.getID(), false));

        CSoftLock newLock;
        newLock.setID(QStringLiteral("G2FileLock"));
        newLock.setType(CSoftLock::FileLock);
        newLock.setFileGlobalID("G2");
        const CKMPv3SpaceSetting newSetting = CKMPv3SpaceSetting::defaultJoinMode(1);
        COneSpaceReply reply;
        if (mmod.isValid())
            reply.mmod = mmod.toULongLong();
        reply.metaSent = records >= 0;
        if (records > 0) {
            ATransfer::CSpaceMetaData lockRecord;
            lockRecord.mMetaID = 11;
            lockRecord.mGid = newLock.getID();
            lockRecord.mType = CKMPv3SpaceMeta::SoftLocks;
            QVERIFY(CSAESWrapper::encryptWithKey([] { return true; }, 2, CSAES::CryptType(0), newLock.toXML(),
                space->getSpaceKeyBytes(), &lockRecord.mData));
            ATransfer::CSpaceMetaData settingRecord;
            settingRecord.mMetaID = 12;
            settingRecord.mGid = newSetting.getID();
            settingRecord.mType = CKMPv3SpaceMeta::SpaceSettings;
            QVERIFY(CSAESWrapper::encryptWithKey([] { return true; }, 2, CSAES::CryptType(0), newSetting.toXML(),
                space->getSpaceKeyBytes(), &settingRecord.mData));
            reply.meta << lockRecord << settingRecord;
        }
        CMultiGetLogTask *task = poller();
        if (stopped) {
            // Outside a run the task is not runnable: its decryptions stop.
            task->processMetaData(space, reply);
        } else {
            task->prepareTask();
            const QSharedPointer<CTaskReference> reference = task->enterPerform();
            task->processMetaData(space, reply);
            task->exitPerform();
        }

        QCOMPARE(space->getModNo(), stored);
        const bool kept = outcome == QLatin1String("kept");
        const bool replaced = outcome == QLatin1String("replaced");
        QCOMPARE(space->getSoftLock(lock.getID()).getType(), kept ? CSoftLock::TaskLock : CSoftLock::Invalid);
        QCOMPARE(bool(space->getKMPv3SpaceSetting(oldSetting.getID(), false)), kept);
        QCOMPARE(space->getSoftLock(newLock.getID()).getFileGlobalID(), replaced ? QByteArray("G2") : QByteArray());
        QCOMPARE(bool(space->getKMPv3SpaceSetting(newSetting.getID(), false)), replaced);
    }

    // Through the double: a lock and a setting of the server stay over
    // polls that send the number back unchanged (the server then leaves
    // "meta" out), and go when the server's number moves on without them.
    void quietPollsKeepLocksAndSettings()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Quiet"));
        QVERIFY(space);
        CSoftLock lock;
        lock.setID(QStringLiteral("G3FileLock"));
        lock.setType(CSoftLock::FileLock);
        lock.setFileGlobalID("G3");
        QVERIFY(putMetaRecord(space, lock.getID(), lock.toXML(), CKMPv3SpaceMeta::SoftLocks));
        const CKMPv3SpaceSetting setting = CKMPv3SpaceSetting::defaultJoinMode(1);
        QVERIFY(putMetaRecord(space, setting.getID(), setting.toXML(), CKMPv3SpaceMeta::SpaceSettings));
        QVERIFY(m_Double.clearRequests());
        run();
        QCOMPARE(space->getSoftLock(lock.getID()).getFileGlobalID(), QByteArray("G3"));
        QVERIFY(space->getKMPv3SpaceSetting(setting.getID(), false));
        const quint64 modNo = space->getModNo();
        QVERIFY(modNo > 0);

        for (int i = 0; i < 3; ++i) {
            space->setKMPv3NextPollTime(0);
            run();
        }
        const QList<MultiGetLogTestRequest> requests = getlogs();
        QCOMPARE(requests.size(), 4);
        // The double answered the three later polls without "meta".
        for (int i = 1; i < requests.size(); ++i)
            QCOMPARE(CHostServerDouble::kmpv3Arg(requests.at(i).entry, QStringLiteral("mmod")), QString::number(modNo));
        QCOMPARE(space->getModNo(), modNo);
        QCOMPARE(space->getSoftLock(lock.getID()).getFileGlobalID(), QByteArray("G3"));
        QVERIFY(space->getKMPv3SpaceSetting(setting.getID(), false));

        // Another record moves the number on: the whole set comes again,
        // the lock still in it.
        CSoftLock other;
        other.setID(QStringLiteral("G4FileLock"));
        other.setType(CSoftLock::FileLock);
        other.setFileGlobalID("G4");
        QVERIFY(putMetaRecord(space, other.getID(), other.toXML(), CKMPv3SpaceMeta::SoftLocks));
        space->setKMPv3NextPollTime(0);
        run();
        QVERIFY(space->getModNo() > modNo);
        QCOMPARE(space->getSoftLock(lock.getID()).getFileGlobalID(), QByteArray("G3"));
        QCOMPARE(space->getSoftLock(other.getID()).getFileGlobalID(), QByteArray("G4"));
    }
};

KM_TEST_MAIN(TestMultiGetLog)
#include "tst_multigetlog.moc"
