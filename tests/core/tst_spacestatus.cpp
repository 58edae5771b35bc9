/*
 * Drives the status handling of CSpace against a fixture database: error bits, the two server
 * status words, the effect of transfer results, and the text, icon and code shown to the user.
 * Most checks follow one path: a fresh Space is added as a database row and loaded through the
 * manager, its private start state is set, a transfer result is passed to setLastResult, and the
 * Space, its signals and the stored rows are compared with the expectation. Table functions ending
 * in _data feed the slot of the same name, with a new clock, fixture and database for each row.
 * Local time is pinned to UTC before the first test because several messages contain formatted
 * times.
 */
#include <QtTest>

#include <QSignalSpy>

#include <time.h>

#include "core/ScanJob.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/DateTimeHelper.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using CSpaceStatusFlags = ATransfer::HostServerStatus;

// A result as the protocols hand it over.
struct SpaceStatusResult
{
    // Affects how flags reach the status words: in the lastResult rows a flagged kmpv3 poll writes
    // the host word and empties word 0, while a non-kmpv3 blob upload writes word 0.
    bool kmpv3 = false;
    ATransfer::Job job = ATransfer::eGetLog;
    // With false the flags value is carried along but must change neither status word, which is
    // different from reporting flags of 0.
    bool hasFlags = false;
    // The enum and flag values are kept as plain ints so that table rows can pass them straight
    // in; make() converts them.
    int flags = 0;
    int code = 0;
    int network = 0;
    int http = 0;
    QString method = QStringLiteral("GET");
    // Matters for results that carry the restore bit 0x200; the restore tests fill in position and
    // restore ID, the other tests leave it as constructed.
    ATransfer::CRestoreStatus restore;

    // Builds a new ATransfer from the current field values, so one struct can be changed and used
    // again for several results.
    ATransfer make() const
    {
        // The protocol error is fixed to eProtocolNoError. A failure can therefore come only from
        // the host server code, the network error or the HTTP status, which keeps the table rows
        // independent of the protocol layer.
        return ATransfer(kmpv3, job, hasFlags, CSpaceStatusFlags(flags), ATransfer::HostServerErrorCode(code),
            QString(), ATransfer::eProtocolNoError,
            CHTTPImpl::CStatus(QNetworkReply::NetworkError(network), http, method), restore);
    }
};

// Counts the log rows of one Space that ask for recovery. Tests compare the count to prove that a
// repeated failure adds no second entry.
int spaceStatusRecoveryEntries(quint32 spaceID)
{
    return CDBFixture::count(QStringLiteral("tbl_log"),
        QStringLiteral("SpaceID = %1 AND Type = %2").arg(spaceID).arg(int(CDBLogType::LT_SpaceRecoveryRequired)));
}

QString spaceStatusColumn(quint32 spaceID, const char *column)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return QStringLiteral("<none>");
    return row.valueAsString(QLatin1String(column), nullptr, true);
}

} // namespace

// Qt Test calls the private slots by name: init and cleanup run around each test function and, for
// table tests, around each row. Nothing set up in one row may be relied on in the next.
class TestSpaceStatus : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture, so that it is destroyed after it should the object go away
    // without cleanup having run.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // A Space whose local user holds the rights; statistics known, enabled.
    QSharedPointer<CSpace> addSpace(quint32 rights = 0x7FF, const QVariantMap &columns = QVariantMap(),
        CSpace::Phase phase = CSpace::P_ACTIVE, CSpace::Mode mode = CSpace::M_Normal,
        QFlags<CSpace::PhaseOption> options = {})
    {
        // Collects the row's values first because phase, mode and columns have to be in the
        // database before the manager loads the Space from it.
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = QStringLiteral("Status");
        spaceOptions.columns = columns;
        spaceOptions.phase = phase;
        spaceOptions.mode = mode;
        spaceOptions.phaseOptions = options;
        spaceOptions.localRights = rights;
        // An id of 0 means that no row was made. This and the other failures return a null
        // pointer.
        const quint32 id = m_Fixture->addSpaceRow(spaceOptions);
        if (id == 0)
            return {};
        // An owner counts as administrator; the local user owns the Space
        // only with full rights.
        if (rights != 0x7FF && !CDBAPI().updateSpaceValueUInt(id, QStringLiteral("SpaceOwner"), 0u))
            return {};
        // Loading comes after the owner change above, so the object is built from the final row
        // and works out the local user's role from it.
        QSharedPointer<CSpace> space = m_Fixture->manager()->debug_getSpace(id, CSpace::LK_None, __FILE__, __LINE__);
        if (!space)
            return {};
        space->setEnabled(true);
        // Written straight into the private data, so the statistics get a set time without a
        // statistics result having to pass through the Space, which would also touch its words and
        // errors.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        return space;
    }

    // Puts the Space into a start state by writing the private fields directly. The setters would
    // emit doSpaceModified and could start scans, which would spoil the counts that the tests make
    // afterwards. Index 0 is read back as SST_TransferOut and index 1 as SST_HostServer.
    static void setStart(CSpace &space, int errors, int word0, int word1, const QString &message = QString())
    {
        CSpacePrivate &p = CSpaceTestAccess::data(space);
        p.m_Errors = CSpace::Errors(errors);
        p.m_SpaceStatus[0] = CSpaceStatusFlags(word0);
        p.m_SpaceStatus[1] = CSpaceStatusFlags(word1);
        p.m_ErrorMessage = message;
    }

private slots:
    void initTestCase()
    {
        // The snapshot messages show local time. The zone has to be fixed, and tzset called to
        // make the C library take it up, before a time is converted.
        qputenv("TZ", "UTC");
        tzset();
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        CSwitchBoard::instance();
        // The clock comes before the fixture so that the rows the fixture creates already get
        // their times from it.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Status texts depend on this setting: with "none" an active Space answers
        // "Synchronization Off" in place of "Offline", as statusMessageSyncOff shows.
        CKernel::sSettings()->setSetting(CSetting::SYNC_NETWORK_CONNECTION, "any");
    }

    void cleanup()
    {
        // Reverse order of init: the fixture is taken down while the fake clock is still in place.
        m_Fixture.reset();
        m_Clock.reset();
        // The gate is static and outlives the fixture, so it is closed here to keep tasks of one
        // test from starting during the next.
        CTask::setTasksMayStart(false);
    }

    // ---- Error bits ----------------------------------------------------------------

    void errorBitsReportTheirChange()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        // An empty mask asks whether there is no error at all: true here, and false at the later
        // check once a bit is set.
        QVERIFY(space->hasSpaceError(CSpace::Errors()));
        // The return value tells whether a bit changed, which is also what decides about the
        // signal.
        QVERIFY(space->setSpaceError(CSpace::E_MonitoringFailed, true));
        QCOMPARE(modified.count(), 1);
        // Already set: nothing at all, not even the signal.
        QVERIFY(!space->setSpaceError(CSpace::E_MonitoringFailed, true));
        QCOMPARE(modified.count(), 1);
        QVERIFY(space->hasSpaceError(CSpace::E_MonitoringFailed));
        QVERIFY(!space->hasSpaceError(CSpace::Errors()));
        // One of the two bits is already set. The call still returns true because E_DiskFull is
        // new, so one changed bit in the mask is enough.
        QVERIFY(space->setSpaceError(CSpace::E_MonitoringFailed | CSpace::E_DiskFull, false));
        QVERIFY(space->hasSpaceError(CSpace::E_MonitoringFailed | CSpace::E_DiskFull));
        // A mask of several bits asks for all of them: E_MonitoringFailed is set but
        // E_PathNotFound is not, hence false.
        QVERIFY(!space->hasSpaceError(CSpace::E_MonitoringFailed | CSpace::E_PathNotFound));
        // Clearing follows the same rule as setting: E_DiskFull goes and E_PathNotFound was not
        // there, which still counts as a change. The repeated call finds nothing to clear and
        // returns false.
        QVERIFY(space->unsetSpaceError(CSpace::E_DiskFull | CSpace::E_PathNotFound, true));
        QVERIFY(!space->unsetSpaceError(CSpace::E_DiskFull, true));
        QCOMPARE(space->getSpaceErrors(), CSpace::Errors(CSpace::E_MonitoringFailed));
        space->setUpgradeRequired();
        QVERIFY(space->hasSpaceError(CSpace::E_UpgradeRequired));
    }

    void monitoringFailureScansOnce()
    {
        // Declared before the Space, so the task manager outlives it; queues and gates are reset
        // before the Space can schedule anything.
        CScopedTaskManager tasks;
        tasks->resetQueues();
        resetTaskGates();
        QSharedPointer<CSpace> space = addSpace();
        // The scan may already have become the current job or may still be waiting as the next
        // one, so both places are looked at.
        const auto errorScans = [&space] {
            return space->getCurrentScanJob().getType() == CScanJob::ST_Error
                || space->getNextScanJob().getType() == CScanJob::ST_Error;
        };
        QVERIFY(!errorScans());
        QVERIFY(space->setSpaceError(CSpace::E_MonitoringFailed, false));
        QVERIFY(errorScans());
        // Both jobs are emptied while the error bit stays set. A second scan would then be
        // visible, whereas the first one left in place would hide it.
        CSpaceTestAccess::data(*space).m_CurrentScanJob.clear();
        CSpaceTestAccess::data(*space).m_NextScanJob.clear();
        // Reported again while still set: no second scan.
        QVERIFY(!space->setSpaceError(CSpace::E_MonitoringFailed, false));
        QVERIFY(!errorScans());
        // The error scan has scheduled the scanner task; it is taken out again before the Space it
        // belongs to goes away.
        CSpaceTestAccess::task(*space, CTask::TaskScanner)->unschedule();
    }

    void offlineBits_data()
    {
        // Flags travel as int because QFETCH needs types known to Qt's meta-type system; the test
        // casts them back.
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("except");
        QTest::addColumn<bool>("offline");
        QTest::newRow("none") << 0 << 0 << false;
        QTest::newRow("poll") << int(CSpace::E_PollOffline) << 0 << true;
        // Excepted bits are removed before the check, so a Space that is offline just for uploads
        // counts as online for a caller that excepts uploads.
        QTest::newRow("upload only, upload excepted") << int(CSpace::E_UploadOffline) << int(CSpace::E_UploadOffline)
                                                      << false;
        // The exception covers its own bit alone: E_StatisticsOffline is left over and still makes
        // the Space offline.
        QTest::newRow("statistics, upload excepted")
            << int(CSpace::E_StatisticsOffline) << int(CSpace::E_UploadOffline) << true;
        QTest::newRow("other error") << int(CSpace::E_DiskFull | CSpace::E_ErrorMessage) << 0 << false;
    }

    void offlineBits()
    {
        QFETCH(int, errors);
        QFETCH(int, except);
        QFETCH(bool, offline);
        QSharedPointer<CSpace> space = addSpace();
        // The bits are set directly, so the result depends on the mask alone and not on how a
        // transfer would have produced them.
        setStart(*space, errors, 0, 0);
        QCOMPARE(space->isOffline(CSpace::Errors(except)), offline);
    }

    // ---- Status words --------------------------------------------------------------

    void diskLimitReached()
    {
        QSharedPointer<CSpace> space = addSpace();
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        // The first argument picks the word, true for the host word and false for the upload word;
        // the second sets or clears bit 0x10 in it.
        space->setDiskLimitReachedStatus(true, true);
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_HostServer)), 0x10);
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_TransferOut)), 0);
        QCOMPARE(modified.count(), 1);
        // The bit is already there, so neither the word nor the signal count moves.
        space->setDiskLimitReachedStatus(true, true);
        QCOMPARE(modified.count(), 1);
        space->setDiskLimitReachedStatus(false, true);
        // SST_All joins both words. Each holds 0x10 now, and the joined value is 0x10 as well.
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_All)), 0x10);
        space->setDiskLimitReachedStatus(true, false);
        // The host word has lost its bit but the upload word still has it, so the joined value
        // stays 0x10: the limit is lifted for the Space only when both words are clear.
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_All)), 0x10);
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_HostServer)), 0);
        // Four calls and three signals: the repeated second call was silent.
        QCOMPARE(modified.count(), 3);
    }

    // ---- Transfer results ----------------------------------------------------------

    void lastResult_data()
    {
        QTest::addColumn<int>("startErrors");
        QTest::addColumn<int>("startWord0");
        QTest::addColumn<int>("startWord1");
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<int>("job");
        QTest::addColumn<bool>("hasFlags");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("network");
        QTest::addColumn<int>("http");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("word0");
        QTest::addColumn<int>("word1");
        QTest::addColumn<int>("errors");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("modifiedSignals");
        QTest::addColumn<bool>("statisticsRequested");
        QTest::addColumn<int>("downloader");

        // Short int names for the table: the first two select the status word the result is meant
        // for, the next three are the offline bit that the caller passes as belonging to this kind
        // of transfer.
        const int up = CSpace::SST_TransferOut;
        const int host = CSpace::SST_HostServer;
        const int upOff = CSpace::E_UploadOffline;
        const int pollOff = CSpace::E_PollOffline;
        const int statOff = CSpace::E_StatisticsOffline;
        const int msg = CSpace::E_ErrorMessage;
        // downloader: -1 not looked at, 0 unscheduled, 1 scheduled.
        QTest::newRow("upload of a log leaves word 0")
            << 0 << 0 << 0 << false << int(ATransfer::ePutLog) << true << 0x20 << 0 << 0 << 200 << up << upOff << 0
            << 0 << 0 << QString() << 0 << false << -1;
        QTest::newRow("upload of a blob sets word 0")
            << 0 << 0 << 0 << false << int(ATransfer::ePutBlob) << true << 0x20 << 0 << 0 << 200 << up << upOff
            << 0x20 << 0 << 0 << QString() << 1 << false << -1;
        // Here both words change in one call: word 0 goes from 0x20 to 0 and word 1 from 0 to
        // 0x08, with a single signal for the two.
        QTest::newRow("kmpv3 result clears word 0")
            << 0 << 0x20 << 0 << true << int(ATransfer::eGetLog) << true << 0x08 << 0 << 0 << 200 << host << pollOff
            << 0 << 0x08 << 0 << QString() << 1 << false << -1;
        // Absent flags are not the same as flags of 0: both words keep their start values,
        // although a flagged kmpv3 result would have emptied word 0.
        QTest::newRow("kmpv3 result without flags changes no word")
            << 0 << 0x20 << 0x08 << true << int(ATransfer::eGetLog) << false << 0 << 0 << 0 << 200 << host
            << pollOff << 0x20 << 0x08 << 0 << QString() << 0 << false << -1;
        // A poll does not store 0x10 itself. The host word stays 0 without a signal and statistics
        // are requested at once; the next row shows the statistics result setting the bit.
        QTest::newRow("poll reporting depot full asks for statistics")
            << 0 << 0 << 0 << false << int(ATransfer::eGetLog) << true << 0x10 << 0 << 0 << 200 << host << pollOff
            << 0 << 0 << 0 << QString() << 0 << true << -1;
        QTest::newRow("statistics set depot full")
            << 0 << 0 << 0 << false << int(ATransfer::eStatistic) << true << 0x10 << 0 << 0 << 200 << host
            << statOff << 0 << 0x10 << 0 << QString() << 1 << false << -1;
        // New flags do not simply replace the host word: 0x200 from the start value is kept and
        // 0x10 is added, giving 0x210. Otherwise a statistics result would wipe out a restore that
        // a poll had reported.
        QTest::newRow("statistics keep the restore bit")
            << 0 << 0 << 0x200 << false << int(ATransfer::eStatistic) << true << 0x10 << 0 << 0 << 200 << host
            << statOff << 0 << 0x210 << 0 << QString() << 1 << false << -1;
        // A time-out sets the offline bit of the caller and stores no message. The downloader was
        // scheduled beforehand and must be unscheduled afterwards.
        QTest::newRow("poll time-out is offline without message")
            << 0 << 0 << 0 << false << int(ATransfer::eGetLog) << false << 0 << 0
            << int(QNetworkReply::TimeoutError) << 0 << host << pollOff << 0 << 0 << pollOff << QString() << 1
            << false << 0;
        // A 404 is an answer from the server, so the offline bit is cleared even though the result
        // is an error. The downloader is scheduled again, and the failure is kept as a message.
        QTest::newRow("content not found clears offline")
            << pollOff << 0 << 0 << true << int(ATransfer::eGetLog) << false << 0 << 0
            << int(QNetworkReply::ContentNotFoundError) << 404 << host << pollOff << 0 << 0 << msg
            << QStringLiteral("Network error: Content Not Found") << 1 << false << 1;
        // The network and HTTP parts are fine here. The host server code alone sets
        // E_ErrorMessage, and because the server was reached the offline bit is cleared as well.
        QTest::newRow("host server error code is the message")
            << pollOff << 0 << 0 << true << int(ATransfer::eGetLog) << false << 0
            << int(ATransfer::eHostServerErrorSpaceDisabled) << 0 << 200 << host << pollOff << 0 << 0 << msg
            << CPhrase(188).toString() << 1 << false << 1;
        // Two error bits and the old message disappear in one call, and still just one signal is
        // sent.
        QTest::newRow("success clears offline and message")
            << (pollOff | msg) << 0 << 0 << true << int(ATransfer::eGetLog) << false << 0 << 0 << 0 << 200 << host
            << pollOff << 0 << 0 << 0 << QString() << 1 << false << 1;
        // A result clears the offline bit it was called with and no other: a good poll leaves
        // E_UploadOffline set. The downloader's schedule is not compared in this row.
        QTest::newRow("another offline bit keeps the downloader off")
            << (pollOff | upOff) << 0 << 0 << true << int(ATransfer::eGetLog) << false << 0 << 0 << 0 << 200 << host
            << pollOff << 0 << 0 << upOff << QString() << 1 << false << -1;
        QTest::newRow("nothing new, no signal")
            << 0 << 0 << 0 << false << int(ATransfer::eStatistic) << false << 0 << 0 << 0 << 200 << host << statOff
            << 0 << 0 << 0 << QString() << 0 << false << -1;
        // Status 302 without a network error counts as a failure with a generic message, but not
        // as offline, since a server did answer.
        QTest::newRow("redirect without message")
            << 0 << 0 << 0 << false << int(ATransfer::eStatistic) << false << 0 << 0 << 0 << 302 << host << statOff
            << 0 << 0 << msg << QStringLiteral("Unknown network error") << 1 << false << -1;
        // Losing the connection during an upload stops the downloader too, although the error bit
        // that is set is the one for uploads.
        QTest::newRow("upload offline")
            << 0 << 0 << 0 << false << int(ATransfer::ePutBlob) << false << 0 << 0
            << int(QNetworkReply::HostNotFoundError) << 0 << up << upOff << 0 << 0 << upOff << QString() << 1 << false
            << 0;
    }

    void lastResult()
    {
        QFETCH(int, startErrors);
        QFETCH(int, startWord0);
        QFETCH(int, startWord1);
        QFETCH(bool, kmpv3);
        QFETCH(int, job);
        QFETCH(bool, hasFlags);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(int, network);
        QFETCH(int, http);
        QFETCH(int, type);
        QFETCH(int, error);
        QFETCH(int, word0);
        QFETCH(int, word1);
        QFETCH(int, errors);
        QFETCH(QString, message);
        QFETCH(int, modifiedSignals);
        QFETCH(bool, statisticsRequested);
        QFETCH(int, downloader);

        CScopedTaskManager tasks;
        // The statistics and downloader columns depend on scheduling, so the row starts from empty
        // queues and reset gates.
        tasks->resetQueues();
        resetTaskGates();
        QSharedPointer<CSpace> space = addSpace();
        // The old text is stored just when its error bit is set, keeping the two in step. The
        // success row can then show that the text is removed along with the bit.
        setStart(*space, startErrors, startWord0, startWord1,
            (startErrors & CSpace::E_ErrorMessage) ? QStringLiteral("old message") : QString());
        CTask *download = CSpaceTestAccess::task(*space, CTask::TaskDownloader);
        // Rows that expect the downloader to be unscheduled start with it scheduled, otherwise the
        // check would pass without any action. Rows expecting 1 start unscheduled for the same
        // reason.
        if (downloader == 0)
            download->scheduleAsap(false);
        // Created after the setup, so enabling the Space and scheduling are not counted.
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);

        SpaceStatusResult result;
        result.kmpv3 = kmpv3;
        result.job = ATransfer::Job(job);
        result.hasFlags = hasFlags;
        result.flags = flags;
        result.code = code;
        result.network = network;
        result.http = http;
        // Starts as true so that the check below proves the call itself wrote false. None of these
        // rows reports a restore, hence nothing about the position can change.
        bool changed = true;
        space->setLastResult(result.make(), changed, CSpace::SpaceStatusType(type), CSpace::Error(error));

        QVERIFY(!changed);
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_TransferOut)), word0);
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_HostServer)), word1);
        QCOMPARE(int(space->getSpaceErrors()), errors);
        QCOMPARE(space->getSpaceErrorMessage(), message);
        QCOMPARE(modified.count(), modifiedSignals);
        QCOMPARE(space->getStatistics().isRequestedAsap(), statisticsRequested);
        // The table value -1 skips this check. Schedule info that is not null means that the task
        // is scheduled.
        if (downloader >= 0)
            QCOMPARE(!download->getCurrentScheduleInfo().isNull(), downloader == 1);
        // Some rows leave the downloader scheduled; it is removed before the Space and the task
        // manager go out of scope.
        download->unschedule();
    }

    void pollTimeoutThenContentNotFound()
    {
        QSharedPointer<CSpace> space = addSpace();
        bool changed = false;
        SpaceStatusResult timeout;
        timeout.kmpv3 = true;
        timeout.network = QNetworkReply::TimeoutError;
        // A time-out sets the offline bit but no error text, so getStatusMessage takes its
        // "Offline" from the bit.
        space->setLastResult(timeout.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QVERIFY(space->hasSpaceError(CSpace::E_PollOffline));
        QVERIFY(space->getSpaceErrorMessage().isEmpty());
        QCOMPARE(space->getStatusMessage(), qMakePair(CSpace::I_OFFLINE, QStringLiteral("Offline")));

        SpaceStatusResult missing;
        missing.kmpv3 = true;
        missing.network = QNetworkReply::ContentNotFoundError;
        // The second result goes to the same Space, so it must both take back E_PollOffline and
        // store its own text. If the bit stayed, the Space would count as offline although the
        // server had answered.
        space->setLastResult(missing.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QVERIFY(!space->hasSpaceError(CSpace::E_PollOffline));
        QCOMPARE(space->getSpaceErrorMessage(), QStringLiteral("Network error: Content Not Found"));
        // Seeded with the OK values, which are not the expected ones, so the comparisons prove
        // that both outputs were written.
        CSpace::Icon icon = CSpace::I_OK;
        CSpace::StatusCode code = CSpace::SC_OK;
        QCOMPARE(space->getStatusMessage(icon, code), QStringLiteral("Network error: Content Not Found"));
        QCOMPARE(icon, CSpace::I_ERROR);
        QCOMPARE(code, CSpace::SC_Error);
    }

    void networkErrors_data()
    {
        // The keys are QNetworkReply::NetworkError numbers: below 100 the network, from 101 the
        // proxy, from 201 the content, from 301 the protocol and from 401 the server. Message and
        // offline state are independent: rows exist with one, with both and with neither.
        QTest::addColumn<int>("network");
        QTest::addColumn<int>("http");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("offline");
        // A null QString compares equal to an empty one, so it stands for "no message stored".
        const QString none;
        const QString proxy = QStringLiteral("Unable to connect to Proxy");
        const QString denied = QStringLiteral("Network error: Access to Content Denied");
        const QString failed = QStringLiteral("Network error: Failed to Access Content");
        const QString protocol = QStringLiteral("Communications Protocol Failure");
        QTest::newRow("1 refused") << 1 << 0 << none << true;
        QTest::newRow("2 closed") << 2 << 0 << none << true;
        QTest::newRow("3 host not found") << 3 << 0 << none << true;
        QTest::newRow("4 time-out") << 4 << 0 << none << true;
        // The one code of the network group that is not offline: a cancelled operation says
        // nothing about the connection, so neither a bit nor a text is set.
        QTest::newRow("5 cancelled") << 5 << 0 << none << false;
        // Offline and with a text, unlike its neighbours, so the user can tell a failed secure
        // connection from a plain lost one.
        QTest::newRow("6 ssl") << 6 << 0 << QStringLiteral("Secure Connection Failed") << true;
        QTest::newRow("7 temporary") << 7 << 0 << none << true;
        QTest::newRow("8 session") << 8 << 0 << none << true;
        QTest::newRow("9 background") << 9 << 0 << none << true;
        QTest::newRow("99 unknown network") << 99 << 0 << none << true;
        // Proxy failures are offline and have a text too. Authentication has its own wording,
        // while the other codes, including the unknown one, share this text.
        QTest::newRow("101 proxy refused") << 101 << 0 << proxy << true;
        QTest::newRow("102 proxy closed") << 102 << 0 << proxy << true;
        QTest::newRow("103 proxy not found") << 103 << 0 << proxy << true;
        QTest::newRow("104 proxy time-out") << 104 << 0 << proxy << true;
        QTest::newRow("105 proxy authentication") << 105 << 0 << QStringLiteral("Proxy Authentication Failed")
                                                  << true;
        QTest::newRow("199 unknown proxy") << 199 << 0 << proxy << true;
        // From here on a server has answered, so the Space is not offline and most codes store a
        // text.
        QTest::newRow("201 denied") << 201 << 403 << denied << false;
        QTest::newRow("202 not permitted") << 202 << 405 << failed << false;
        QTest::newRow("203 not found") << 203 << 404 << QStringLiteral("Network error: Content Not Found") << false;
        QTest::newRow("204 authentication") << 204 << 401 << denied << false;
        QTest::newRow("205 re-send") << 205 << 0 << failed << false;
        QTest::newRow("206 conflict") << 206 << 409 << failed << false;
        QTest::newRow("207 gone") << 207 << 410 << failed << false;
        // Falls through with neither text nor offline bit, unlike the unknown codes of the proxy
        // and server groups, which have a text.
        QTest::newRow("299 unknown content") << 299 << 0 << none << false;
        // The HTTP status decides here: 301 with 507 gives phrase 202, the same text that status
        // bit 0x10 produces in statusMessage, and 301 with another status is a protocol failure.
        QTest::newRow("301 with 507") << 301 << 507 << CPhrase(202).toString() << false;
        QTest::newRow("301 otherwise") << 301 << 0 << protocol << false;
        QTest::newRow("302 invalid operation") << 302 << 0 << protocol << false;
        QTest::newRow("399 protocol failure") << 399 << 0 << protocol << false;
        QTest::newRow("401 internal") << 401 << 500 << failed << false;
        QTest::newRow("402 not implemented") << 402 << 501 << failed << false;
        // The exception among the server errors: an unavailable service is treated like a lost
        // connection, with the offline bit and no text.
        QTest::newRow("403 unavailable") << 403 << 503 << none << true;
        QTest::newRow("499 unknown server") << 499 << 0 << failed << false;
    }

    void networkErrors()
    {
        QFETCH(int, network);
        QFETCH(int, http);
        QFETCH(QString, message);
        QFETCH(bool, offline);
        // A fresh Space has no errors and no message, so what is found afterwards comes from this
        // one result.
        QSharedPointer<CSpace> space = addSpace();
        SpaceStatusResult result;
        result.kmpv3 = true;
        result.network = network;
        result.http = http;
        bool changed = false;
        space->setLastResult(result.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QCOMPARE(space->getSpaceErrorMessage(), message);
        // The bit and the text have to go together: E_ErrorMessage is set exactly when a text is
        // stored.
        QCOMPARE(space->hasSpaceError(CSpace::E_ErrorMessage), !message.isEmpty());
        QCOMPARE(space->hasSpaceError(CSpace::E_PollOffline), offline);
    }

    // ---- Recovery after a server restore -------------------------------------------

    void restoreRecovery_data()
    {
        QTest::addColumn<QString>("spacePosition");
        QTest::addColumn<int>("spaceRestoreID");
        QTest::addColumn<QString>("resultPosition");
        QTest::addColumn<int>("resultRestoreID");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("storedPosition");
        QTest::addColumn<int>("storedRestoreID");
        QTest::addColumn<bool>("recoveryRequired");
        // Restoring to 5_100 loses nothing that this Space has read, so it goes on from its own
        // position and just takes over restore ID 7.
        QTest::newRow("restore at our position") << "5_100" << 0 << "5_100" << 7 << true << "5_100" << 7 << false;
        // The first number decides: 6 is later than 5, so the stored position 5_100 is still valid
        // and remains unchanged.
        QTest::newRow("restore after our position") << "5_100" << 0 << "6_0" << 7 << true << "5_100" << 7 << false;
        // The server went back to 4_0 while this Space has already read up to 5_100. Its data is
        // ahead of the server, so nothing is stored, the restore ID stays 0, and recovery is
        // required.
        QTest::newRow("restore before our position") << "5_100" << 0 << "4_0" << 7 << false << "5_100" << 0 << true;
        // The one accepted step backwards: from 1_40 to 0_40 with the same second number and the
        // same restore ID 3. Here the position itself is rewritten in the database.
        QTest::newRow("open page closed") << "1_40" << 3 << "0_40" << 3 << true << "0_40" << 3 << false;
        // The positions are those of the accepted row, but restore ID 4 is not the stored 3, so
        // this is another restore and the step from 1 to 0 is refused.
        QTest::newRow("open page, other restore") << "1_40" << 3 << "0_40" << 4 << false << "1_40" << 3 << true;
        // Same restore ID, but 39 is not 40: the second number has to match exactly, not just be
        // close.
        QTest::newRow("open page, other offset") << "1_40" << 3 << "0_39" << 3 << false << "1_40" << 3 << true;
        // The exception covers the step from 1 to 0. Going from 2_40 to 0_40 is refused although
        // second number and restore ID agree.
        QTest::newRow("older page") << "2_40" << 3 << "0_40" << 3 << false << "2_40" << 3 << true;
    }

    void restoreRecovery()
    {
        QFETCH(QString, spacePosition);
        QFETCH(int, spaceRestoreID);
        QFETCH(QString, resultPosition);
        QFETCH(int, resultRestoreID);
        QFETCH(bool, changed);
        QFETCH(QString, storedPosition);
        QFETCH(int, storedRestoreID);
        QFETCH(bool, recoveryRequired);
        // Position and restore ID are put in the row before loading, so the Space starts with them
        // both in memory and in the database.
        QSharedPointer<CSpace> space
            = addSpace(0x7FF, {{"LogPosition", spacePosition}, {"RestoreID", spaceRestoreID}});
        SpaceStatusResult result;
        result.kmpv3 = true;
        result.hasFlags = true;
        // The restore bit makes the Space look at the restore status; the position and ID below
        // are what it is compared with.
        result.flags = 0x200;
        result.restore.mLogPosition = resultPosition;
        result.restore.mRestoreID = quint64(resultRestoreID);
        // Starts as the opposite of the expected value, so the comparison fails if the call leaves
        // the argument untouched, in rows of either kind.
        bool wasChanged = !changed;
        space->setLastResult(result.make(), wasChanged, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QCOMPARE(wasChanged, changed);
        // The database is checked along with the object. A restore ID held just in memory would be
        // lost at the next start, and the same restore would be handled again.
        QCOMPARE(spaceStatusColumn(space->getSpaceID(), "LogPosition"), storedPosition);
        QCOMPARE(spaceStatusColumn(space->getSpaceID(), "RestoreID").toInt(), storedRestoreID);
        QCOMPARE(space->getRestoreID(), quint64(storedRestoreID));
        QCOMPARE(space->hasSpaceError(CSpace::E_RecoveryRequired), recoveryRequired);
        // An accepted restore is silent in the log; a refused one leaves exactly one entry.
        QCOMPARE(spaceStatusRecoveryEntries(space->getSpaceID()), recoveryRequired ? 1 : 0);
        // A stored recovery clears the restore bit of the word again.
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_HostServer)), changed ? 0 : 0x200);
    }

    void failedRecoveryLogsOnce()
    {
        QSharedPointer<CSpace> space = addSpace(0x7FF, {{"LogPosition", QStringLiteral("5_100")}});
        const quint32 id = space->getSpaceID();
        SpaceStatusResult failed;
        failed.kmpv3 = true;
        failed.hasFlags = true;
        failed.flags = 0x200;
        // Before the stored 5_100, so this restore cannot be accepted and the same result fails
        // each time it is delivered.
        failed.restore.mLogPosition = QStringLiteral("4_0");
        failed.restore.mRestoreID = 9;
        bool changed = false;
        space->setLastResult(failed.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        // Polls repeat, and the server keeps reporting the same restore. The second delivery finds
        // the error already set and must not add another log entry.
        space->setLastResult(failed.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QCOMPARE(spaceStatusRecoveryEntries(id), 1);
        QVERIFY(space->hasSpaceError(CSpace::E_RecoveryRequired));
        // The word keeps the restore bit; its text is the (empty) stored message.
        QCOMPARE(int(space->getSpaceStatus(CSpace::SST_HostServer)), 0x200);
        QCOMPARE(space->getStatusMessage(), qMakePair(CSpace::I_ERROR, QString()));

        // A statistics result neither clears the bit nor logs again.
        SpaceStatusResult statistics;
        statistics.kmpv3 = true;
        statistics.job = ATransfer::eStatistic;
        statistics.hasFlags = true;
        statistics.flags = 0;
        // The flags are present and lack 0x200, yet the result comes from a statistics job. The
        // recovery state may change on the word of a poll alone, otherwise the stop would be
        // lifted by accident.
        space->setLastResult(statistics.make(), changed, CSpace::SST_HostServer, CSpace::E_StatisticsOffline);
        QVERIFY(space->hasSpaceError(CSpace::E_RecoveryRequired));

        // A poll without restore clears it; the next failure logs anew.
        SpaceStatusResult clean;
        clean.kmpv3 = true;
        clean.hasFlags = true;
        // Same empty flags, but from a poll, since eGetLog is the default job. That is what ends
        // the recovery state.
        space->setLastResult(clean.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QVERIFY(!space->hasSpaceError(CSpace::E_RecoveryRequired));
        space->setLastResult(failed.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        // One entry for each time the state is entered: the first failure, then the failure after
        // the clean poll. The repeated one in between added none.
        QCOMPARE(spaceStatusRecoveryEntries(id), 2);
    }

    void recoveryEntryNamesLocalMemberAndSnapshot()
    {
        QSharedPointer<CSpace> space = addSpace(0x7FF, {{"LogPosition", QStringLiteral("5_100")}});
        const quint32 id = space->getSpaceID();
        SpaceStatusResult failed;
        failed.kmpv3 = true;
        failed.hasFlags = true;
        failed.flags = 0x200;
        failed.restore.mLogPosition = QStringLiteral("4_0");
        failed.restore.mRestoreID = 9;
        // With a snapshot in the restore status the entry gets its two times as metadata, and the
        // message can name them.
        failed.restore.mHasSnapshot = true;
        failed.restore.mSnapshot.mSnapshotID = 12;
        failed.restore.mSnapshot.mCreated = QDateTime(QDate(2029, 3, 4), QTime(5, 6, 7), Qt::UTC);
        // Differs from the creation time in day and hour, so swapped values would show both in the
        // metadata and in the text.
        failed.restore.mSnapshot.mModified = QDateTime(QDate(2029, 3, 5), QTime(8, 9, 10), Qt::UTC);
        bool changed = false;
        space->setLastResult(failed.make(), changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        QCOMPARE(spaceStatusRecoveryEntries(id), 1);

        const CSpacePrivate &p = CSpaceTestAccess::data(*space);
        // The log entry is expected to carry the address of the local member, which is looked up
        // here from the private user table.
        const QSharedPointer<CSpaceUser> local = p.m_Users.value(p.m_LocalUser);
        QVERIFY(local);
        // Bits 4, 8 and 16, together 28, are ignored, and what remains has to be exactly 2. Flags
        // of 6 would match, as 6 without bit 4 is 2, while 3 would not.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("SpaceID = %1 AND UserID = %2 AND DeviceID = %3 AND AddressID = %4 AND (Flags & ~28) = 2")
                         .arg(id)
                         .arg(p.m_LocalUser)
                         .arg(p.m_LocalDevice)
                         .arg(local->getAddressID())),
            1);
        // Metadata rows have no Space of their own in this query, so they are found through the
        // log entries of the Space. The value is compared in milliseconds since the epoch.
        const QString metas = QStringLiteral("LogID IN (SELECT ID FROM tbl_log WHERE SpaceID = %1) AND Type = %2 AND "
                                             "Value = %3");
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"),
                     metas.arg(id)
                         .arg(int(CDBLogMetaType::LMT_PointInTimeSnapshotCreateTime))
                         .arg(failed.restore.mSnapshot.mCreated.toMSecsSinceEpoch())),
            1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"),
                     metas.arg(id)
                         .arg(int(CDBLogMetaType::LMT_PointInTimeSnapshotModifyTime))
                         .arg(failed.restore.mSnapshot.mModified.toMSecsSinceEpoch())),
            1);

        // The message names the snapshot's times in the GUI's form, local time.
        const QString expectedTime = QStringLiteral("%1 - %2").arg(
            CDateTimeHelper::dateTimeToGuiString(failed.restore.mSnapshot.mCreated.toLocalTime()),
            CDateTimeHelper::dateTimeToGuiString(failed.restore.mSnapshot.mModified.toLocalTime()));
        // The expected text comes from the same helper as the message, so the comparison alone
        // would not notice a wrong time. This check ties it to 5:06 UTC, with or without a leading
        // zero in the hour.
        QVERIFY(expectedTime.contains(QStringLiteral("5:06")) || expectedTime.contains(QStringLiteral("05:06")));
        QCOMPARE(space->getSpaceErrorMessage(),
            QStringLiteral("Please restore the Space. Space permanently rolled back to %1").arg(expectedTime));
        QVERIFY(space->hasSpaceError(CSpace::E_ErrorMessage));
    }

    // ---- Status texts --------------------------------------------------------------

    void statusMessage_data()
    {
        // The rows also fix the order in which causes win. Many set two errors or an error and a
        // status bit, and the expected text shows which is reported, so reordering the checks in
        // getStatusMessage breaks them.
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("options");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<int>("errors");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("code");

        const quint32 admin = 0x7FF;
        const quint32 reader = 0x001;
        const int ok = CSpace::P_ACTIVE;
        QTest::newRow("active") << ok << 0 << 0 << admin << 0 << 0 << "OK" << int(CSpace::I_OK) << int(CSpace::SC_OK);
        // Archived mode changes nothing but the icon; text and code stay as for a normal active
        // Space.
        QTest::newRow("active, archived mode") << ok << int(CSpace::M_Archived) << 0 << admin << 0 << 0 << "OK"
                                               << int(CSpace::I_META_ONLY) << int(CSpace::SC_OK);
        // These rights leave the local user without write access, and addSpace also clears the
        // owner, who would otherwise count as administrator.
        QTest::newRow("active, reader") << ok << 0 << 0 << reader << 0 << 0 << "Space is Read Only"
                                        << int(CSpace::I_READONLY) << int(CSpace::SC_ReadOnly);
        QTest::newRow("joining") << int(CSpace::P_JOINING) << 0 << 0 << admin << 0 << 0 << "Joining Space"
                                 << int(CSpace::I_DISABLED) << int(CSpace::SC_Joining);
        // During joining the phase wins over errors: an unreadable key is not reported until the
        // Space is active.
        QTest::newRow("init join, key unreadable")
            << int(CSpace::P_INIT_JOIN) << 0 << 0 << admin << int(CSpace::E_KeyUnreadable) << 0 << "Joining Space"
            << int(CSpace::I_DISABLED) << int(CSpace::SC_Joining);
        QTest::newRow("recovering") << int(CSpace::P_RECOVERING) << 0 << 0 << admin << 0 << 0 << "Recovering Space"
                                    << int(CSpace::I_DISABLED) << int(CSpace::SC_Recovering);
        QTest::newRow("unpurge") << int(CSpace::P_UNPURGE_SPACE_IN_FS) << 0 << 0 << admin << 0 << 0
                                 << "Restoring local files" << int(CSpace::I_DISABLED) << int(CSpace::SC_Restoring);
        QTest::newRow("leaving to archive") << int(CSpace::P_USER_LEAVING_ARC) << 0 << 0 << admin << 0 << 0
                                            << "Leaving Space" << int(CSpace::I_ARCHIVED) << int(CSpace::SC_Archived);
        QTest::newRow("left to archive") << int(CSpace::P_USER_LEFT_ARCHIVE) << 0 << 0 << admin << 0 << 0
                                         << "Space Archived" << int(CSpace::I_ARCHIVED) << int(CSpace::SC_Archived);
        // Same text and code as leaving to archive; the icon is the sole sign that the Space will
        // be deleted.
        QTest::newRow("leaving to delete") << int(CSpace::P_USER_LEAVING_DEL) << 0 << 0 << admin << 0 << 0
                                           << "Leaving Space" << int(CSpace::I_DELETED) << int(CSpace::SC_Archived);
        QTest::newRow("kicked") << int(CSpace::P_KICKED_DELETE_DELINFS) << 0 << 0 << admin << 0 << 0
                                << "Space Deleted" << int(CSpace::I_DELETED) << int(CSpace::SC_Deleted);
        QTest::newRow("deleting on server") << int(CSpace::P_DELETE_SERVER) << 0 << 0 << admin << 0 << 0
                                            << "Deleting Space on Server" << int(CSpace::I_DELETED)
                                            << int(CSpace::SC_DeletedOnServer);
        QTest::newRow("server gone") << int(CSpace::P_SERVER_GONE) << 0 << 0 << admin << 0 << 0 << "Space Deleted"
                                     << int(CSpace::I_DELETED) << int(CSpace::SC_DeletedOnServer);
        QTest::newRow("cancel joining") << int(CSpace::P_CANCEL_JOINING) << 0 << 0 << admin << 0 << 0
                                        << "Archiving Space" << int(CSpace::I_ARCHIVED) << int(CSpace::SC_Archived);
        // The text and icon say OK while the code is SC_Error, so a caller must not work out the
        // one from the others.
        QTest::newRow("wiping out") << int(CSpace::P_WIPEING_OUT) << 0 << 0 << admin << int(CSpace::E_DiskFull) << 0
                                    << "OK" << int(CSpace::I_OK) << int(CSpace::SC_Error);
        // Two errors and a status bit are set and none is reported: in this phase they are kept
        // from the user altogether.
        QTest::newRow("cleanup blobs with errors")
            << int(CSpace::P_CLEANUP_BLOBS) << 0 << 0 << admin << int(CSpace::E_DiskFull | CSpace::E_PollOffline)
            << 0x20 << "OK" << int(CSpace::I_OK) << int(CSpace::SC_OK);
        // The key comes before a full disk. The following rows continue downwards: data volume
        // before path, path before disk, disk before the server's status word.
        QTest::newRow("key unreadable first")
            << ok << 0 << 0 << admin << int(CSpace::E_KeyUnreadable | CSpace::E_DiskFull) << 0
            << "Cannot read Space key, wrong user?" << int(CSpace::I_ERROR) << int(CSpace::SC_KeyUnreadable);
        QTest::newRow("login failed") << ok << 0 << 0 << admin << int(CSpace::E_LoginFailed) << 0
                                      << "Incorrect Login Parameters" << int(CSpace::I_ERROR)
                                      << int(CSpace::SC_LoginFailed);
        QTest::newRow("upgrade") << ok << 0 << 0 << admin << int(CSpace::E_UpgradeRequired) << 0 << "Upgrade Required"
                                 << int(CSpace::I_ERROR) << int(CSpace::SC_UpgradeRequired);
        QTest::newRow("data volume") << ok << 0 << 0 << admin << int(CSpace::E_DataVolumeFull | CSpace::E_PathNotFound)
                                     << 0 << "Kavrimond Data Volume Full" << int(CSpace::I_ERROR)
                                     << int(CSpace::SC_DataVolumeFull);
        QTest::newRow("path") << ok << 0 << 0 << admin << int(CSpace::E_PathNotFound | CSpace::E_DiskFull) << 0
                              << "Space Path Not Found" << int(CSpace::I_ERROR) << int(CSpace::SC_PathNotFound);
        QTest::newRow("disk") << ok << 0 << 0 << admin << int(CSpace::E_DiskFull) << 0x20 << "No Free Disk Space"
                              << int(CSpace::I_ERROR) << int(CSpace::SC_DiskFull);
        // The server's status bit 0x10 comes before a decryption error, so server limits rank
        // below local disk problems but above E_DecryptFailed.
        QTest::newRow("server full") << ok << 0 << 0 << admin << int(CSpace::E_DecryptFailed) << 0x10
                                     << CPhrase(202).toString() << int(CSpace::I_ERROR) << int(CSpace::SC_Error);
        // Icon and code part again: the Space looks disabled but the code is a plain error.
        QTest::newRow("server disabled") << ok << 0 << 0 << admin << 0 << 0x2 << CPhrase(196).toString()
                                         << int(CSpace::I_DISABLED) << int(CSpace::SC_Error);
        // The specific decryption text wins over the stored message and over bit 0x80, both of
        // which are set as well.
        QTest::newRow("decrypt") << ok << 0 << 0 << admin << int(CSpace::E_DecryptFailed | CSpace::E_ErrorMessage)
                                 << 0x80 << "Error while decrypting Space data" << int(CSpace::I_ERROR)
                                 << int(CSpace::SC_Error);
        // A stored message wins over the offline state, which lets a server's answer stay visible
        // after the connection is lost.
        QTest::newRow("message") << ok << 0 << 0 << admin << int(CSpace::E_ErrorMessage | CSpace::E_PollOffline) << 0
                                 << "stored message" << int(CSpace::I_ERROR) << int(CSpace::SC_Error);
        QTest::newRow("export") << ok << 0 << 0 << admin << int(CSpace::E_ExportFailed | CSpace::E_PollOffline) << 0
                                << "Exporting server snapshot failed" << int(CSpace::I_ERROR) << int(CSpace::SC_Error);
        // An upload failure alone is enough for "Offline", and it hides the monitoring error until
        // the connection is back.
        QTest::newRow("offline") << ok << 0 << 0 << admin << int(CSpace::E_UploadOffline | CSpace::E_MonitoringFailed)
                                 << 0 << "Offline" << int(CSpace::I_OFFLINE) << int(CSpace::SC_Offline);
        QTest::newRow("monitoring") << ok << 0 << 0 << admin << int(CSpace::E_MonitoringFailed) << 0
                                    << "Error monitoring Space in file system" << int(CSpace::I_ERROR)
                                    << int(CSpace::SC_Error);
        // Bit 0x80 alone would give the read-only text of the next row; the stop of the
        // synchronization is more important and wins.
        QTest::newRow("recovery") << ok << 0 << 0 << admin << int(CSpace::E_RecoveryRequired) << 0x80
                                  << "Error caused synchronization stop" << int(CSpace::I_ERROR)
                                  << int(CSpace::SC_Error);
        QTest::newRow("read-only on server") << ok << 0 << 0 << admin << 0 << 0x80 << "Space is Read Only"
                                             << int(CSpace::I_READONLY) << int(CSpace::SC_ReadOnly);
        QTest::newRow("pit recovered, export failed")
            << int(CSpace::P_PIT_RECOVERED) << 0 << 0 << admin << int(CSpace::E_ExportFailed) << 0
            << "Exporting server snapshot failed" << int(CSpace::I_ERROR) << int(CSpace::SC_Error);
    }

    void statusMessage()
    {
        QFETCH(int, phase);
        QFETCH(int, mode);
        QFETCH(int, options);
        QFETCH(quint32, rights);
        QFETCH(int, errors);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(int, icon);
        QFETCH(int, code);
        QSharedPointer<CSpace> space = addSpace(
            rights, {}, CSpace::Phase(phase), CSpace::Mode(mode), QFlags<CSpace::PhaseOption>(options));
        // The text is stored in every row, also where E_ErrorMessage is not set, so rows with
        // another expected text prove that the message is not used without its bit.
        setStart(*space, errors, 0, status, QStringLiteral("stored message"));
        // Start values that the OK rows do not expect, so an output left unwritten is noticed
        // there.
        CSpace::Icon gotIcon = CSpace::I_DELETED;
        CSpace::StatusCode gotCode = CSpace::SC_Offline;
        QCOMPARE(space->getStatusMessage(gotIcon, gotCode), text);
        QCOMPARE(int(gotIcon), icon);
        QCOMPARE(int(gotCode), code);
        CSpace::Icon iconOnly = CSpace::I_DELETED;
        QCOMPARE(space->getStatusMessage(iconOnly), text);
        QCOMPARE(int(iconOnly), icon);
        // All three overloads have to agree on the same state; this one returns the icon and the
        // text as a pair.
        QCOMPARE(space->getStatusMessage(), qMakePair(CSpace::Icon(icon), text));
    }

    void statusMessageSyncOff()
    {
        QSharedPointer<CSpace> space = addSpace();
        setStart(*space, CSpace::E_PollOffline, 0, 0);
        // E_PollOffline is set too and would give "Offline". Having switched synchronization off
        // explains that state better, so it wins.
        CKernel::sSettings()->setSetting(CSetting::SYNC_NETWORK_CONNECTION, "none");
        CSpace::Icon icon = CSpace::I_OK;
        CSpace::StatusCode code = CSpace::SC_OK;
        QCOMPARE(space->getStatusMessage(icon, code), QStringLiteral("Synchronization Off"));
        QCOMPARE(icon, CSpace::I_NO_SYNC);
        QCOMPARE(code, CSpace::SC_SyncOff);
        CKernel::sSettings()->setSetting(CSetting::SYNC_NETWORK_CONNECTION, "any");
    }

    void statusMessageRestoreUsesStoredMessage()
    {
        QSharedPointer<CSpace> space = addSpace();
        // The restore bit 0x200 has no text of its own in the status word. The text stored when
        // the restore was refused is shown unchanged.
        setStart(*space, CSpace::E_ErrorMessage, 0, 0x200, QStringLiteral("Please restore"));
        QCOMPARE(space->getStatusMessage().second, QStringLiteral("Please restore"));
    }

    void statusMessagePointInTime_data()
    {
        // Phase and the export option together select the wording. %1 marks where the snapshot
        // time goes; the rollback row has none.
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("options");
        QTest::addColumn<bool>("rollback");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("code");
        QTest::newRow("recovering preview") << int(CSpace::P_RECOVERING) << 0 << false
                                            << "Loading server snapshot preview from %1" << int(CSpace::SC_Recovering);
        QTest::newRow("recovering export") << int(CSpace::P_RECOVERING) << int(CSpace::PF_Export) << false
                                           << "Loading server snapshot from %1 for export"
                                           << int(CSpace::SC_Recovering);
        QTest::newRow("restoring preview") << int(CSpace::P_UNPURGING_SPACE_IN_FS) << 0 << false
                                           << "Restoring local files of server snapshot preview from %1"
                                           << int(CSpace::SC_Restoring);
        QTest::newRow("restoring export") << int(CSpace::P_UNPURGING_SPACE_IN_FS) << int(CSpace::PF_Export) << false
                                          << "Exporting server snapshot from %1" << int(CSpace::SC_Restoring);
        QTest::newRow("preview") << int(CSpace::P_PIT_RECOVERED) << 0 << false << "Preview of server snapshot from %1"
                                 << int(CSpace::SC_ReadOnly);
        QTest::newRow("exported") << int(CSpace::P_PIT_RECOVERED) << int(CSpace::PF_Export) << false
                                  << "Server snapshot from %1 exported!" << int(CSpace::SC_ReadOnly);
        // Same phase and options as the preview row. A requested rollback alone replaces the text
        // and drops the time, while the code remains read-only.
        QTest::newRow("rollback") << int(CSpace::P_PIT_RECOVERED) << 0 << true << "Rollback in progress"
                                  << int(CSpace::SC_ReadOnly);
    }

    void statusMessagePointInTime()
    {
        QFETCH(int, phase);
        QFETCH(int, options);
        QFETCH(bool, rollback);
        QFETCH(QString, pattern);
        QFETCH(int, code);
        const QDateTime created(QDate(2029, 3, 4), QTime(5, 6, 7), Qt::UTC);
        // The snapshot times are columns of the row, passed as doubles because milliseconds since
        // the epoch do not fit into 32 bits.
        QSharedPointer<CSpace> space = addSpace(0x7FF,
            {{"PointInTimeSnapshotID", 12}, {"PointInTimeSnapshotCreateTime", double(created.toMSecsSinceEpoch())},
                {"PointInTimeSnapshotModifyTime", double(created.toMSecsSinceEpoch())}},
            CSpace::Phase(phase), CSpace::M_PointInTimeRecovery, QFlags<CSpace::PhaseOption>(options));
        // Set directly, since a real request would begin the rollback and change more than the
        // text.
        CSpaceTestAccess::data(*space).m_RecoverPointInTimeSnapshotRequested = rollback;
        // Equal times: the creation time alone, local time (TZ is UTC here).
        const QString timeText = CDateTimeHelper::dateTimeToGuiString(created.toLocalTime());
        QVERIFY(timeText.contains(QStringLiteral("5:06")) || timeText.contains(QStringLiteral("05:06")));
        CSpace::Icon icon = CSpace::I_OK;
        CSpace::StatusCode gotCode = CSpace::SC_OK;
        const QString text = space->getStatusMessage(icon, gotCode);
        // QString::arg warns when there is no placeholder to replace, so the rollback text is
        // compared as it is.
        QCOMPARE(text, pattern.contains(QLatin1String("%1")) ? pattern.arg(timeText) : pattern);
        QCOMPARE(int(gotCode), code);
    }

    void iconNames()
    {
        // The position in the list is the numeric value of the icon, 0 to 8. A new enumerator in
        // the middle moves the ones after it, and this list has to move with it.
        const QStringList names {QStringLiteral("space"), QStringLiteral("delete"), QStringLiteral("archived"),
            QStringLiteral("disable"), QStringLiteral("error"), QStringLiteral("sync_off"),
            QStringLiteral("read_only"), QStringLiteral("meta"), QStringLiteral("offline")};
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(CSpace::iconToString(CSpace::Icon(i)), names.at(i));
        // A value outside the enumeration falls back to the name of the normal icon instead of an
        // empty string.
        QCOMPARE(CSpace::iconToString(CSpace::Icon(42)), QStringLiteral("space"));
    }

    // ---- Read-only state -----------------------------------------------------------

    void readOnlyDropsOwnSoftLocks()
    {
        QSharedPointer<CSpace> space = addSpace();
        CSoftLocks *locks = space->getSoftLocks();
        bool isNew = false;
        // One lock belongs to the local user's name as the fixture knows it, the other to a
        // different user. Who holds the lock is the sole difference that matters below.
        QVERIFY(locks->setLock(CSoftLock::FileLock, "file-1", QByteArray(), m_Fixture->userName(),
            QStringLiteral("Me"), 1, isNew));
        QVERIFY(locks->setLock(CSoftLock::FileLock, "file-2", QByteArray(), QStringLiteral("other"),
            QStringLiteral("Other"), 2, isNew));
        // Dropped locks remain in the list and are marked as deleted, so the test looks for the
        // mark and not for missing entries.
        const auto deleted = [locks] {
            QStringList names;
            for (const QString &id : locks->lockList(false)) {
                if (locks->getLock(id).isDeleted())
                    names.append(id);
            }
            return names;
        };
        // The Space is writable already; setting this again must not drop a lock.
        space->setIsReadOnlySpace(false, true);
        QVERIFY(!space->isReadOnlySpace());
        QVERIFY(deleted().isEmpty());
        space->setIsReadOnlySpace(true, true);
        QVERIFY(space->isReadOnlySpace());
        const QStringList gone = deleted();
        // Exactly one lock is gone. The other user's lock has to stay, because this user's loss of
        // write access does not affect it.
        QCOMPARE(gone.size(), 1);
        QVERIFY(gone.first().contains(QLatin1String("file-1")));
    }

    // ---- Debug output --------------------------------------------------------------

    void debugResultLogsErrorChanges()
    {
        QSharedPointer<CSpace> space = addSpace();
        SpaceStatusResult good;
        SpaceStatusResult bad;
        // Differs from the good result in the network error alone, so the log lines counted below
        // come from that change.
        bad.network = QNetworkReply::HostNotFoundError;
        SpaceStatusResult otherGood;
        otherGood.job = ATransfer::eStatistic;
        // Debug lines have to be let through before the capture begins, otherwise the count would
        // be 0 whatever the code does.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        // Counts the lines tagged [Log] that begin with the id of this Space, leaving out what
        // other parts of the program write meanwhile.
        const auto logged = [&log, &space] {
            int n = 0;
            for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Log]")))
                n += entry.text.startsWith(QString::number(space->getSpaceID())) ? 1 : 0;
            return n;
        };
        space->printDebugResult(good.make());
        QCOMPARE(logged(), 0);
        // Another job but no error: a change between two good results is not worth a line.
        space->printDebugResult(otherGood.make());
        QCOMPARE(logged(), 0);
        space->printDebugResult(bad.make());
        QCOMPARE(logged(), 1);
        // The same result again is one of the two kept: nothing.
        space->printDebugResult(bad.make());
        QCOMPARE(logged(), 1);
        // Back from the error to a good result is a change as well, so the end of the trouble is
        // logged just like its start.
        space->printDebugResult(good.make());
        QCOMPARE(logged(), 2);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this source file
// and not in a header; without it the meta-object code would be missing at link time.
KM_TEST_MAIN(TestSpaceStatus)
#include "tst_spacestatus.moc"
