#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "IniFile/VersionNumber.h"
#include "core/Space.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/Snapshot.h"
#include "sync/SnapshotTask.h"
#include "support/ArchiveStandIn.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SnapshotFixture.h"
#include "support/RecordingTransferManager.h"
#include "support/SnapshotRoadFixture.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/ArchiveManager.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/WorkingCacheManager.h"
#include "support/UploadRoadTestUtil.h"
#include "transfer/TransferOutTask.h"
#include "db/TransferTypes.h"
#include "support/TestMain.h"

namespace {

// The device's snapshot distance, worked out here from the rule itself: the
// default distance moved by (byte sum mod 41 - 20) percent of it.
qint64 creationTestDistance(qint64 base, const QByteArray &deviceID)
{
    qint64 sum = 0;
    // The cast fixes the sign, since plain char is unsigned on some platforms: a byte of 0xFF
    // counts as -1 everywhere.
    for (const char c : deviceID)
        sum += static_cast<signed char>(c);
    // The remainder is taken unsigned, so a negative sum first wraps by 2^64: a sum of -1 leaves
    // 15 and gives -5 percent, not +20. The result lies between -20 and 20.
    const int percent = int(quint64(sum) % 41u) - 20;
    // Multiplying before dividing keeps small shares, and the division cuts towards zero: base 40
    // at -13 percent is 40 + (-520 / 100) = 35.
    return base + (base * percent) / 100;
}

// The queued snapshot-queue events of the Space, decoded.
QList<CEvent> creationTestQueuedEvents(quint32 spaceID)
{
    // A failed query and an empty queue both give an empty list.
    QList<CEvent> events;
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = ? AND Type = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    query.bindValue(1, QVariant(int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)));
    if (!query.execute())
        return events;
    while (query.next()) {
        CEvent event;
        // An event that does not decode is left out, so a test that expects one event also checks
        // that it was stored in a readable form.
        if (event.loadEvent(query.valueAsByteArray(QStringLiteral("Event"))))
            events << event;
    }
    return events;
}

// Queues the deletion of a retired snapshot as the retention step does.
bool creationTestQueueDelete(CSnapshotRoadFixture &road, const QByteArray &snapshotID)
{
    // The event is stamped with the road's test clock, not the wall clock, and queued under the
    // snapshot-message type, which gives the upload step a message to build.
    CEvent event = SnapshotTaskTest::deleteEvent(
        road.spaceID(), snapshotID, road.deviceID(), road.clock().currentMSecsSinceEpoch());
    return CDBAPI().insertEventOut(road.spaceID(), event.storeForDB(), CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE);
}

// Snapshot messages handed to the transfer manager and stored.
int creationTestBuiltMessages()
{
    // Counts resources, not calls, and skips calls that were not stored. The count runs on over
    // several runs of the task, so a test compares it with the total so far.
    int built = 0;
    for (const CRecordingTransferManager::UploadCall &call : CRecordingTransferManager::installed()->getUploadCalls()) {
        for (const CUploadResource &resource : call.resources) {
            if (call.stored && resource.getType() == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)
                ++built;
        }
    }
    return built;
}

// The Space's phase word as stored.
unsigned int creationTestStoredPhaseWord(quint32 spaceID)
{
    // Reads the column directly instead of asking CSpace, so a change that reached only the object
    // in memory shows up as a difference.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT Phase FROM tbl_space WHERE ID = ?"));
    query.bindValue(0, QVariant(spaceID));
    // A failed query or a missing row gives a word with all bits set.
    if (!query.execute() || !query.next())
        return 0xffffffffu;
    return query.valueAsUInt(QStringLiteral("Phase"));
}

// Uses CSpace's own encoder, so the tests can compare whole phase words without repeating the bit
// layout here.
unsigned int creationTestPhaseWord(CSpace::Phase phase, QFlags<CSpace::PhaseOption> options)
{
    unsigned int word = 0;
    CSpace::encodePhase(phase, options, word);
    return word;
}

// Works for tables that have a SpaceID column; the table name is passed on as it is.
int creationTestRows(const QString &table, quint32 spaceID)
{
    return CDBFixture::count(table, QStringLiteral("SpaceID = %1").arg(spaceID));
}

// Calls a function once a log line with the fragment passes by, on the
// logging thread; the previous handler still gets every line.
class CCreationTestLogHook
{
public:
    CCreationTestLogHook(const QString &fragment, std::function<void()> action)
    {
        // Fragment and action are in place before the handler is installed, because a log line can
        // arrive from any thread from then on.
        s_Fragment = fragment;
        s_Action = std::move(action);
        s_Previous = qInstallMessageHandler(&CCreationTestLogHook::handler);
    }
    ~CCreationTestLogHook()
    {
        // The handler is put back before the action is dropped, so new lines no longer come
        // through the hook.
        qInstallMessageHandler(s_Previous);
        s_Action = nullptr;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_Action && text.contains(s_Fragment)) {
            // The action is copied and cleared before it is called. That makes it run once, and a
            // line logged by the action itself cannot start it again.
            const std::function<void()> action = s_Action;
            s_Action = nullptr;
            action();
        }
        // The line is passed on after the action has run, so whatever the action changes is
        // already in force when the previous handler sees the text.
        if (s_Previous)
            s_Previous(type, context, text);
    }

    // The state is static because a Qt message handler is a plain function pointer without an
    // object. Only one hook may therefore exist at a time.
    static QString s_Fragment;
    static std::function<void()> s_Action;
    static QtMessageHandler s_Previous;
};

QString CCreationTestLogHook::s_Fragment;
std::function<void()> CCreationTestLogHook::s_Action;
QtMessageHandler CCreationTestLogHook::s_Previous = nullptr;

} // namespace

// Slots with a _data partner run once per row, and init() and cleanup() run around each row, so a
// row starts with a new road and leaves no settings to the next.
class TestSnapshotCreation : public QObject
{
    Q_OBJECT

private:
    // Holds the home and program folders of the whole run and removes them when the test object
    // goes.
    QTemporaryDir m_Root;
    // Built by init() and dropped by cleanup(); road() and space() dereference it unchecked, so
    // they may be used only in between.
    std::unique_ptr<CSnapshotRoadFixture> m_Road;

    CSnapshotRoadFixture &road() const { return *m_Road; }
    CSpace *space() const { return m_Road->space(); }

    // The database file the reservation of a first snapshot measures.
    bool setDatabaseFileSize(qint64 size)
    {
        QFile file(CKernel::sSettings()->DBDataBaseName());
        // Opening for writing creates a file but not its folder, so the folder has to be made
        // first.
        QDir().mkpath(QFileInfo(file).absolutePath());
        // Truncating drops any earlier content; after that only the length matters, as the file is
        // measured here and not read as a database.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(size);
    }

    // Changes this one option and writes the current phase and the other options back unchanged.
    // The result tells whether the call worked, not whether the option was different before.
    bool setForce(bool on)
    {
        bool changed = false;
        QFlags<CSpace::PhaseOption> options = space()->getPhaseOptions();
        options.setFlag(CSpace::PF_ForceCreateSnapshot, on);
        return space()->setPhaseAndOptions(space()->getPhase(), options, changed);
    }

    // Two runs of a due snapshot: flags, then (the log-read throttle
    // passed) the snapshot. Returns the delay the second run asked for.
    qint64 runUntilCreated()
    {
        // The value -100 marks a first run that did not raise the flags. It matches none of the
        // delays the tests expect, not even the -1 of a run that asks for no retry.
        if (road().runOnce() != 0 || !space()->isSnapshotInProgress())
            return -100;
        // Without this step the second run would only ask to wait, as logReadsThrottledWhileDue()
        // shows.
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        return road().runOnce();
    }

    // The lowest row ID comes first; a failed query gives an empty list.
    QList<quint32> snapshotRows() const
    {
        QList<quint32> ids;
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT ID FROM tbl_snapshot WHERE SpaceID = ? ORDER BY ID"));
        query.bindValue(0, QVariant(road().spaceID()));
        if (query.execute()) {
            while (query.next())
                ids << query.valueAsUInt(QStringLiteral("ID"));
        }
        return ids;
    }

    // Checks what every failed creation leaves: no new row, nothing queued,
    // no snapshot file, flags cleared.
    void verifyNothingCreated(int rowsBefore)
    {
        // A failing check leaves this helper only: the calling test carries on with its next line
        // but already counts as failed. The row count is a parameter because some tests start with
        // an earlier snapshot in the table.
        QCOMPARE(snapshotRows().size(), rowsBefore);
        QCOMPARE(creationTestQueuedEvents(road().spaceID()).size(), 0);
        // Only the folder's content is checked here; the folder itself may stay.
        QCOMPARE(road().snapshotFolderEntries(), QStringList());
        QVERIFY(!space()->isSnapshotRequested());
        QVERIFY(!space()->isSnapshotInProgress());
    }

private slots:
    // Runs once before the tests. The program directory is set before initSettings(), and the home
    // is handed over as a command-line argument, so both lie below the temporary folder.
    void initTestCase()
    {
        // Settings as at start-up, so that the locally encrypted area exists.
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CKernel::sSettings()->setIsDaemon();
        // Some tests look for log lines such as "finished storing snapshot", so the log runs at
        // debug level.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    // The PIN state is brought to unencrypted before the road is built. A test that wants local
    // encryption switches it on afterwards.
    void init()
    {
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        m_Road.reset(new CSnapshotRoadFixture);
        QVERIFY(m_Road->isValid());
        // 2 MiB are 2097152 bytes; half of that, 1048576, is the reservation expected for a first
        // snapshot.
        QVERIFY(setDatabaseFileSize(2 * 1048576));
    }

    // QtTest calls this after a failed test as well, so it undoes the process-wide changes a test
    // may have left half done: the PIN state, the creation setting and the application state.
    void cleanup()
    {
        m_Road.reset();
        CSuperPIN::instance()->resetForTesting();
        CKernel::sSettings()->removeSetting(CSetting::ENABLE_CREATE_SNAPSHOT);
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    // ---- A forced first snapshot, end to end -------------------------------------

    void forcedSnapshotOverTwoRuns_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain installation") << false;
        QTest::newRow("locally encrypted installation") << true;
    }

    // Blocks the outgoing message so that the second run creates the snapshot but cannot send its
    // event. The event can then be compared with the row and the archive, and a third run,
    // unblocked, moves the same snapshot on to uploading.
    void forcedSnapshotOverTwoRuns()
    {
        QFETCH(bool, encrypted);
        if (encrypted) {
            // Fixed local keys of 32 bytes switch the PIN to its unlocked encrypted state. The
            // checks that follow are the same for both rows.
            CSuperPIN::instance()->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, '\x5e')),
                CKeyAES::fromByteArray(QByteArray(32, '\x21')));
            QCOMPARE(CSuperPIN::instance()->getEncryptionStatus(), CSuperPIN::ES_EncryptedUnlocked);
        }
        QVERIFY(setForce(true));
        // This position has to come back in the event and in the snapshot row below.
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_5000")));
        // The message cannot be written, so that the queued event can be read.
        QVERIFY(UploadRoadTest::blockTransferOutFolder(*space()));

        // First run: due at once, flags only.
        QCOMPARE(road().runOnce(), qint64(0));
        QVERIFY(space()->isSnapshotRequested());
        QVERIFY(space()->isSnapshotInProgress());
        // The first run has read the log once but has made no row and not called the archive.
        QCOMPARE(snapshotRows().size(), 0);
        QCOMPARE(road().archive().calls(), 0);
        QCOMPARE(road().logPasses(), 1);

        // Second run, once the log-read throttle has passed.
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        // The capture starts before the creating run, so the check for assertions near the end
        // covers the writing, the archiving and the recording.
        CLogCapture log;
        // The retry delay comes from the blocked message, not from the creation, which has
        // succeeded as the following checks show.
        QCOMPARE(road().runOnce(), qint64(CSnapshotTask::FailureRetryMs));

        const QList<quint32> rows = snapshotRows();
        QCOMPARE(rows.size(), 1);
        // The phase is still New because the message was not built; after unblocking, the last
        // lines of this test find it at Uploading.
        QCOMPARE(CSnapshotRoadFixture::phaseOf(rows.first()), int(CSnapshot::New));
        bool ok = false;
        const CDBSnapshot record = CDBSnapshot::getEntryByID(rows.first(), &ok);
        QVERIFY(ok);

        // The queued event names the row; its attributes as a peer decodes them.
        const QList<CEvent> events = creationTestQueuedEvents(road().spaceID());
        QCOMPARE(events.size(), 1);
        CEvent event = events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_CreateSnapshot);
        // The view sits on an event decoded from the queue, so these checks cover storing and
        // loading it as well as its content.
        const CCreateSnapshotEvent view(&event);
        QCOMPARE(view.getSnapshotGlobalID(), record.getGlobalID());
        QCOMPARE(view.getResourceGlobalID(), record.getResourceID());
        QVERIFY(!view.getResourceGlobalID().isEmpty());
        // 51 is the version this device writes. In dueRules() a most recent snapshot of version 52
        // stops an unforced creation.
        QCOMPARE(view.getDatabaseVersion(), 51u);
        QCOMPARE(view.getKernelVersion(), CVersionNumber().toExtendedKernelString());
        QCOMPARE(view.getSpaceLogPosition(), QByteArray("0_5000"));
        QCOMPARE(view.getCreatorID(), road().deviceID());
        // The clock has not moved since the run, so the times can be compared to the millisecond.
        QCOMPARE(view.getCreateTime().toMSecsSinceEpoch(), road().clock().currentMSecsSinceEpoch());
        QCOMPARE(record.getSize(), view.getSize());
        QCOMPARE(record.getFingerprint(), view.getFingerPrint());
        QCOMPARE(record.getSpaceLogPosition(), QStringLiteral("0_5000"));
        QCOMPARE(record.getSpaceID(), road().spaceID());

        // The archive holds the plain content under that resource: its MD5
        // and size are the event's, and it reads back as snapshot records
        // with the publication key in the clear.
        QCOMPARE(road().archive().calls(), 1);
        // The file handed to the archive is named after the snapshot's global ID, while the
        // archive files it under a separate resource ID.
        QCOMPARE(QFileInfo(road().archive().sources().first().absolutePathAndName()).fileName(), QString::fromLatin1(record.getGlobalID()));
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const CPath copy(out.filePath(QStringLiteral("copy")));
        QByteArray md5;
        qint64 size = 0;
        QVERIFY(CArchiveManager::instance()->copyFromArchive(nullptr, road().spaceID(), record.getResourceID(),
            record.getGlobalID(), copy, md5, size, false));
        QCOMPARE(md5, view.getFingerPrint());
        QCOMPARE(size, view.getSize());
        QFile plain(copy.absolutePathAndName());
        QVERIFY(plain.open(QIODevice::ReadOnly));
        // The hash is worked out anew from the copied bytes, so it does not rest on the value the
        // archive returned.
        QCOMPARE(QCryptographicHash::hash(plain.readAll(), QCryptographicHash::Md5), md5);
        bool complete = false;
        const QList<CSnapshotData> records = SnapshotFixture::readRecords(copy, &complete);
        QVERIFY(complete);
        // The key read from the snapshot must equal the fixture's own. In the encrypted row this
        // shows that it did not go out in a locally encrypted form.
        bool keyFound = false;
        for (const CSnapshotData &r : records) {
            if (r.getSnapshotDataType() == CSnapshotDataType::SDT_PublishedVersionData)
                keyFound = r.m_PublishedVersionData.getEncryptionKey() == road().fixtureSpace().publicationKey;
        }
        QVERIFY(keyFound);

        // The force option went with the commit, in memory and in the row.
        QVERIFY(!space()->hasToForceSnapshot());
        // Compares the whole stored word, so the phase must still be active and no other option
        // may have appeared.
        QCOMPARE(creationTestStoredPhaseWord(road().spaceID()), creationTestPhaseWord(CSpace::P_ACTIVE, {}));
        // The upload step cleared the flags and emptied the folder.
        QVERIFY(!space()->isSnapshotRequested());
        QVERIFY(!space()->isSnapshotInProgress());
        QVERIFY(road().snapshotFolderExists());
        QCOMPARE(road().snapshotFolderEntries(), QStringList());

        // Half the 2 MiB database file was reserved and given back.
        // (The message builder's transfer request aside.)
        QList<CWorkingCacheManager::Request> requests;
        for (const CWorkingCacheManager::Request &request : road().workingCache()->getRequestsForTesting()) {
            if (request.type == int(CWorkingCacheReservation::RT_LowPriority))
                requests << request;
        }
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().task, static_cast<CTask *>(road().task()));
        QCOMPARE(requests.first().bytes, qint64(1048576));
        QCOMPARE(requests.first().type, int(CWorkingCacheReservation::RT_LowPriority));
        QVERIFY(requests.first().granted);
        // Nothing may stay reserved after the run, or later work would find less room in the
        // cache.
        QCOMPARE(road().workingCache()->totalConfirmedCacheReservationSize(), qint64(0));
        QVERIFY(log.assertConditions().isEmpty());

        // The next run sees its own snapshot at the current position: nothing due.
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*space()));
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        // 300000 ms is the regular rerun. The force option is gone and the latest snapshot stands
        // at 0_5000, the current position, so the row count stays at one.
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(snapshotRows().size(), 1);
        QCOMPARE(CSnapshotRoadFixture::phaseOf(rows.first()), int(CSnapshot::Uploading));
        QVERIFY(!space()->isSnapshotRequested());
    }

    // ---- When a snapshot is due -------------------------------------------------

    void dueOneStepBeyondTheDistance_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<qint64>("base");
        QTest::addColumn<bool>("withReference");
        // The number of positions beyond the distance: 0 is the last position that is not due, 1
        // the first that is.
        QTest::addColumn<qint64>("steps");
        QTest::addColumn<bool>("due");

        // Left empty, so that the test's url.isEmpty() keeps the road built by init().
        const QString km2;
        const QString dav = QStringLiteral("dav://77@127.0.0.1:8080/dav/space");
        // The four rows run twice, because the distance is counted from the start of the log or
        // from the latest snapshot.
        for (const bool reference : {false, true}) {
            const QString tag = reference ? QStringLiteral(" after a snapshot") : QStringLiteral(" from the start");
            QTest::newRow(qPrintable("km2 at the distance" + tag)) << km2 << qint64(393216) << reference << qint64(0) << false;
            QTest::newRow(qPrintable("km2 one beyond" + tag)) << km2 << qint64(393216) << reference << qint64(1) << true;
            QTest::newRow(qPrintable("webdav at the distance" + tag)) << dav << qint64(40) << reference << qint64(0) << false;
            QTest::newRow(qPrintable("webdav one beyond" + tag)) << dav << qint64(40) << reference << qint64(1) << true;
        }
    }

    // Puts the log exactly at start + distance + steps and runs the task once, which is enough to
    // see whether it raises the flags.
    void dueOneStepBeyondTheDistance()
    {
        QFETCH(QString, url);
        QFETCH(qint64, base);
        QFETCH(bool, withReference);
        QFETCH(qint64, steps);
        QFETCH(bool, due);
        if (!url.isEmpty()) {
            // The old road has to go first: reset(new ...) alone would build the new one while the
            // old one still exists.
            m_Road.reset();
            m_Road.reset(new CSnapshotRoadFixture(url));
            QVERIFY(m_Road->isValid());
        }
        const bool km2 = url.isEmpty();
        const qint64 distance = creationTestDistance(base, road().deviceID());
        // Cross-checks the helper's formula: a shift of at most 20 percent keeps a base of 40
        // between 32 and 48.
        QVERIFY(distance >= base * 8 / 10 && distance <= base * 12 / 10);
        // Positions as their protocol writes them; the reference snapshot
        // sits a little into the log.
        const qint64 start = withReference ? (km2 ? 1000 : 7) : 0;
        // Position 1000 is written as 0_1000 for km2 and as plain 1000 for WebDAV.
        const auto text = [km2](qint64 position) {
            return km2 ? QStringLiteral("0_%1").arg(position) : QString::number(position);
        };
        if (withReference)
            road().addSnapshot("REF", CSnapshot::Uploaded_And_Synced, text(start));
        // With WebDAV, a reference at 7, a distance of 35 and one step, the log stands at 43,
        // which is due; at 42 it is not.
        QVERIFY(road().setMessageLogPosition(text(start + distance + steps)));

        const qint64 next = road().runOnce();
        QCOMPARE(space()->isSnapshotInProgress(), due);
        QCOMPARE(space()->isSnapshotRequested(), due);
        // A due snapshot asks for the next run at once, since this one has only set the flags.
        QCOMPARE(next, due ? qint64(0) : qint64(300000));
    }

    void dueRules_data()
    {
        // An empty position means that the Space has no earlier snapshot; the version column then
        // has no effect.
        QTest::addColumn<QString>("mostRecentPosition");
        QTest::addColumn<unsigned int>("mostRecentVersion");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("settingOn");
        QTest::addColumn<bool>("diskLimit");
        QTest::addColumn<bool>("due");

        // The current position lies far beyond any device's distance.
        QTest::newRow("no snapshot") << QString() << 51u << false << true << false << true;
        QTest::newRow("older snapshot of version 51") << "0_1000" << 51u << false << true << false << true;
        QTest::newRow("version 52 stops this device") << "0_1000" << 52u << false << true << false << false;
        // Force lifts the version rule: the same snapshot of version 52 no longer stops the
        // device.
        QTest::newRow("version 52 but forced") << "0_1000" << 52u << true << true << false << true;
        QTest::newRow("forced without snapshot") << QString() << 51u << true << true << false << true;
        // Force does not lift this one: with a snapshot already at the current position there is
        // nothing new to take.
        QTest::newRow("forced at the current position") << "1_0" << 51u << true << true << false << false;
        QTest::newRow("setting off") << QString() << 51u << false << false << false << false;
        // The setting and the disk limit both win over force.
        QTest::newRow("setting off and forced") << QString() << 51u << true << false << false << false;
        QTest::newRow("disk limit reached") << QString() << 51u << false << true << true << false;
        QTest::newRow("disk limit reached and forced") << QString() << 51u << true << true << true << false;
    }

    void dueRules()
    {
        QFETCH(QString, mostRecentPosition);
        QFETCH(unsigned int, mostRecentVersion);
        QFETCH(bool, force);
        QFETCH(bool, settingOn);
        QFETCH(bool, diskLimit);
        QFETCH(bool, due);
        QVERIFY(road().setMessageLogPosition(QStringLiteral("1_0")));
        if (!mostRecentPosition.isEmpty())
            road().addSnapshot("RECENT", CSnapshot::Uploaded_And_Synced, mostRecentPosition, mostRecentVersion);
        QVERIFY(setForce(force));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, settingOn));
        if (diskLimit) {
            space()->setDiskLimitReachedStatus(false, true);
            // Confirms that the limit has reached the Space's status, so that the row really tests
            // it.
            QVERIFY(space()->getSpaceStatus(CSpace::SST_All) & 0x10);
        }
        const qint64 next = road().runOnce();
        QCOMPARE(space()->isSnapshotInProgress(), due);
        QCOMPARE(next, due ? qint64(0) : qint64(300000));
    }

    void settingOffStillUploads()
    {
        // No snapshot is created, but one already made goes on to upload.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, false));
        QVERIFY(setForce(true));
        const quint32 waiting = road().addSnapshot("WAITING", CSnapshot::New, QStringLiteral("0_0"));
        // Gives the upload step a queued snapshot message to build.
        QVERIFY(creationTestQueueDelete(road(), "RETIRED"));
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(CSnapshotRoadFixture::phaseOf(waiting), int(CSnapshot::Uploading));
        QCOMPARE(road().archive().calls(), 0);
        // No snapshot was committed, so the force option stays for the time the setting is on
        // again.
        QVERIFY(space()->hasToForceSnapshot());
    }

    // ---- The throttle and the quiet Space ---------------------------------------

    void logReadsThrottledWhileDue()
    {
        QVERIFY(setForce(true));
        QCOMPARE(road().runOnce(), qint64(0));
        QCOMPARE(road().logPasses(), 1);
        // The throttle counts from this time, which is taken from the test clock.
        QCOMPARE(road().task()->getLastSnapshotLogRead(), road().clock().currentMSecsSinceEpoch());

        // Right after the read: wait the full 20000 ms, read nothing, write nothing.
        QCOMPARE(road().runOnce(), qint64(20000));
        road().clock().advance(19999);
        // One millisecond before the end the task still asks for the full 20000 ms, not for the
        // remainder, and does not read the log.
        QCOMPARE(road().runOnce(), qint64(20000));
        QCOMPARE(road().logPasses(), 1);
        QCOMPARE(road().archive().calls(), 0);
        QVERIFY(space()->isSnapshotInProgress());

        // 20000 ms after the read the log is read again and the snapshot taken.
        road().clock().advance(1);
        // Nothing blocks the message in this test, so the creating run ends with the regular rerun
        // delay.
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(road().logPasses(), 2);
        QCOMPARE(road().archive().calls(), 1);
        QCOMPARE(snapshotRows().size(), 1);
    }

    void waitsForOtherWork_data()
    {
        QTest::addColumn<QString>("table");
        // 0 means that no other task is running, just as an empty table name means that nothing is
        // queued.
        QTest::addColumn<int>("runningTask");
        QTest::addColumn<bool>("waits");

        QTest::newRow("incoming event") << "tbl_eventin" << 0 << true;
        QTest::newRow("outgoing event") << "tbl_eventout" << 0 << true;
        QTest::newRow("file-system event") << "tbl_eventfs" << 0 << true;
        QTest::newRow("delayed event") << "tbl_eventdelayed" << 0 << true;
        QTest::newRow("queued upload") << "tbl_transferout" << 0 << true;
        QTest::newRow("synchronizer running") << QString() << int(CTask::TaskSynchronizer) << true;
        QTest::newRow("archiver running") << QString() << int(CTask::TaskArchiver) << true;
        QTest::newRow("upload running") << QString() << int(CTask::TaskTransferOut) << true;
        // Only the synchronizer, archiver and upload rows wait; the poller and the downloader do
        // not hold a snapshot back.
        QTest::newRow("statistics poller running") << QString() << int(CTask::TaskStatisticsPoller) << false;
        QTest::newRow("downloader running") << QString() << int(CTask::TaskDownloader) << false;
        QTest::newRow("quiet") << QString() << 0 << false;
    }

    void waitsForOtherWork()
    {
        QFETCH(QString, table);
        QFETCH(int, runningTask);
        QFETCH(bool, waits);
        CDBFixture &db = road().spaces().db();
        const quint32 sid = road().spaceID();
        if (table == QLatin1String("tbl_eventin"))
            db.addEventIn(sid, int(CTransferTypes::DB_TRANSFERIN_MESSAGE), QByteArray("pending"));
        else if (table == QLatin1String("tbl_eventout"))
            db.addEventOut(sid, int(CTransferTypes::DB_TRANSFEROUT_MESSAGE), QByteArray("pending"));
        else if (table == QLatin1String("tbl_eventfs"))
            db.addEventFs(sid, QByteArray(16, '\x01'), QByteArray("pending"));
        else if (table == QLatin1String("tbl_eventdelayed"))
            db.addEventDelayed(sid, 1, 1, QByteArray("pending"));
        else if (table == QLatin1String("tbl_transferout"))
            CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
                {{"SpaceID", sid}, {"Type", int(CTransferTypes::DB_TRANSFEROUT_MESSAGE)}, {"GlobalID", QByteArray("MSG")},
                    {"Size", 1}, {"Flags", 0}, {"BlobMD5", QByteArray(16, '\x02')}});
        // Confirms that the row landed in the intended table for this Space; otherwise a waiting
        // row could not show which queue caused the wait.
        if (!table.isEmpty())
            QCOMPARE(creationTestRows(table, sid), 1);
        // Declared outside the block so that the task outlives the run during which it is
        // registered.
        std::unique_ptr<CProbeSpaceTask> other;
        if (runningTask) {
            other.reset(new CProbeSpaceTask(CTask::Task(runningTask), sid, QStringLiteral("COtherTask")));
            // Only reports the task as performing; it does no work of its own.
            CTaskManager::instance()->taskEnteredPerform(other.get());
        }
        QVERIFY(setForce(true));
        const qint64 next = road().runOnce();
        // Signed off before the checks, because a failing QCOMPARE returns at once and would leave
        // the manager with a pointer to a destroyed task.
        if (other)
            CTaskManager::instance()->taskExitsPerform(other.get());
        QCOMPARE(next, waits ? qint64(10000) : qint64(0));
        // Requested is set in both cases: a Space with other work is due as well, but it stays out
        // of the in-progress state and looks again after 10000 ms.
        QVERIFY(space()->isSnapshotRequested());
        QCOMPARE(space()->isSnapshotInProgress(), !waits);
    }

    // ---- Reservation -------------------------------------------------------------

    void reservationSizes_data()
    {
        // -1 means no earlier snapshot, so the database file is measured instead.
        QTest::addColumn<qint64>("lastSize");
        QTest::addColumn<qint64>("reserved");

        QTest::newRow("first snapshot: half the database") << qint64(-1) << qint64(1048576);
        QTest::newRow("1.1 times the last") << qint64(1000) << qint64(1100);
        // 1001 times 1.1 is 1101.1, and the fraction is dropped.
        QTest::newRow("truncated") << qint64(1001) << qint64(1101);
        // Both sizes are beyond a signed 32-bit number, so the calculation has to be done in 64
        // bits.
        QTest::newRow("large") << qint64(3000000000) << qint64(3300000000);
    }

    void reservationSizes()
    {
        QFETCH(qint64, lastSize);
        QFETCH(qint64, reserved);
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_5000")));
        // The earlier snapshot lies at 0_100, behind the current 0_5000; at the same position even
        // a forced creation would not be due.
        if (lastSize >= 0)
            road().addSnapshot("LAST", CSnapshot::Uploaded_And_Synced, QStringLiteral("0_100"), 51, lastSize);
        QVERIFY(setForce(true));
        QCOMPARE(runUntilCreated(), qint64(300000));
        // (The message builder's transfer requests aside.)
        QList<CWorkingCacheManager::Request> requests;
        for (const CWorkingCacheManager::Request &request : road().workingCache()->getRequestsForTesting()) {
            if (request.type == int(CWorkingCacheReservation::RT_LowPriority))
                requests << request;
        }
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().bytes, reserved);
        // Also pins the number behind the low-priority type.
        QCOMPARE(requests.first().type, 1);
        QCOMPARE(road().workingCache()->totalConfirmedCacheReservationSize(), qint64(0));
        QCOMPARE(snapshotRows().size(), lastSize >= 0 ? 2 : 1);
    }

    void reservationBelowOneByte_data()
    {
        QTest::addColumn<qint64>("lastSize");
        QTest::newRow("empty database file") << qint64(-1);
        QTest::newRow("last snapshot of size 0") << qint64(0);
    }

    void reservationBelowOneByte()
    {
        QFETCH(qint64, lastSize);
        // Half of a one-byte file and 1.1 times a size of 0 both come to less than one byte, so
        // the two rows reach the same case by different ways.
        if (lastSize < 0)
            QVERIFY(setDatabaseFileSize(1));
        else
            road().addSnapshot("LAST", CSnapshot::Uploaded_And_Synced, QStringLiteral("0_100"), 51, lastSize);
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_5000")));
        QVERIFY(setForce(true));
        const int rowsBefore = snapshotRows().size();
        CLogCapture log;
        QCOMPARE(runUntilCreated(), qint64(60000));
        // The task reports this case through an assertion whose condition text is "false", which
        // the log capture collects.
        QVERIFY(log.assertConditions().contains(QStringLiteral("false")));
        // The task gives up before it asks the working cache for anything.
        QCOMPARE(road().workingCache()->getRequestsForTesting().size(), 0);
        QCOMPARE(road().archive().calls(), 0);
        verifyNothingCreated(rowsBefore);
        QVERIFY(space()->hasToForceSnapshot());
    }

    void refusedReservation()
    {
        QVERIFY(setForce(true));
        // The first run is done before the cache is filled, so the refusal meets the creating run.
        QCOMPARE(road().runOnce(), qint64(0));
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        QVERIFY(road().workingCache().fill());
        // Drops the requests recorded so far, so that the one counted below is the task's own.
        road().workingCache()->clearRequestsForTesting();
        // The working-cache budget calls the task again once room is free.
        QCOMPARE(road().runOnce(), qint64(-1));
        const QList<CWorkingCacheManager::Request> requests
            = road().workingCache()->getRequestsForTesting();
        QCOMPARE(requests.size(), 1);
        QVERIFY(!requests.first().granted);
        QCOMPARE(road().archive().calls(), 0);
        verifyNothingCreated(0);
        QVERIFY(space()->hasToForceSnapshot());
    }

    // ---- Failures after the file is written --------------------------------------

    void unreadableSnapshotIsDeleted()
    {
        // A comment on a version that no longer exists is written but does
        // not resolve when the file is read back.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_comment SET VersionID = 999999 WHERE ID = %1")
                                          .arg(road().fixtureSpace().comments.first())));
        QVERIFY(setForce(true));
        CLogCapture log;
        // The delay is the regular 300000 ms, not the shorter 60000 ms seen when the archive
        // refuses.
        QCOMPARE(runUntilCreated(), qint64(300000));
        // Written in full, refused on reading back.
        QVERIFY(log.contains(QStringLiteral("finished storing snapshot")));
        // Together with the line before, this shows that the writing finished and that the reading
        // back failed.
        QVERIFY(log.contains(QStringLiteral("processData failed!")));
        QVERIFY(log.assertConditions().contains(QStringLiteral("false")));
        QCOMPARE(road().archive().calls(), 0);
        verifyNothingCreated(0);
        // The force option is cleared only with a successful commit, so the Space remains marked
        // for another attempt.
        QVERIFY(space()->hasToForceSnapshot());
    }

    void archiveFailure()
    {
        QVERIFY(setForce(true));
        road().archive().setMode(CArchiveStandIn::Refuse);
        CLogCapture log;
        QCOMPARE(runUntilCreated(), qint64(60000));
        QCOMPARE(road().archive().calls(), 1);
        QVERIFY(log.contains(QStringLiteral("Failed to store a snapshot in the version archive.")));
        verifyNothingCreated(0);
        QVERIFY(space()->hasToForceSnapshot());
    }

    void taskStopsAfterWriting()
    {
        // The agent begins to stop right after the file is written: the file
        // (publication keys in the clear) does not stay behind.
        QVERIFY(setForce(true));
        QCOMPARE(road().runOnce(), qint64(0));
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        {
            // The hook changes the state from inside the log call, that is, in the middle of
            // runOnce(), between the writing and the archiving. The block ends the hook right
            // after the run.
            CCreationTestLogHook hook(QStringLiteral("finished storing snapshot"),
                [] { CTask::setApplicationState(CTask::AppStateStopping); });
            QCOMPARE(road().runOnce(), qint64(-1));
        }
        // Shows that the hook really fired; without that, the other results would not prove
        // anything about stopping.
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateStopping);
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(road().archive().calls(), 0);
        verifyNothingCreated(0);
    }

    void recordingFailures_data()
    {
        // The part of the CREATE TRIGGER statement that names the statement to fail; the test adds
        // the rest.
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<qint64>("next");

        // The event queue refuses: no retry of its own.
        QTest::newRow("event insert")
            << "BEFORE INSERT ON tbl_eventout" << qint64(-1);
        QTest::newRow("record insert")
            << "BEFORE INSERT ON tbl_snapshot" << qint64(60000);
        // Fails the write that clears the force option, the change that belongs together with the
        // event and the row.
        QTest::newRow("option change")
            << "BEFORE UPDATE OF Phase ON tbl_space" << qint64(60000);
    }

    void recordingFailures()
    {
        QFETCH(QString, trigger);
        QFETCH(qint64, next);
        QVERIFY(road().setMessageLogPosition(QStringLiteral("0_5000")));
        QVERIFY(setForce(true));
        QCOMPARE(road().runOnce(), qint64(0));
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        // The absolute value of the smallest 64-bit integer does not fit, so SQLite raises an
        // overflow error. Raised in a BEFORE trigger, it makes the chosen insert or update fail.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER creationTestFails %1 BEGIN SELECT abs(-9223372036854775808); END").arg(trigger)));
        QCOMPARE(road().runOnce(), next);
        // The trigger has to go before the second half, in which the same statement must succeed.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER creationTestFails")));
        // Event, row and cleared option together or not at all.
        QCOMPARE(road().archive().calls(), 1);
        verifyNothingCreated(0);
        // The option is checked in memory here and in the stored row next, so that the two cannot
        // drift apart after the rollback.
        QVERIFY(space()->hasToForceSnapshot());
        QCOMPARE(creationTestStoredPhaseWord(road().spaceID()),
            creationTestPhaseWord(CSpace::P_ACTIVE, CSpace::PF_ForceCreateSnapshot));

        // Once the database works again the snapshot is taken.
        road().clock().advance(CSnapshotTask::LogReadThrottleMs);
        // The failed attempt cleared the flags, so creation starts over with both of its runs.
        QCOMPARE(runUntilCreated(), qint64(300000));
        QCOMPARE(snapshotRows().size(), 1);
        QVERIFY(!space()->hasToForceSnapshot());
    }

    // ---- The upload step ---------------------------------------------------------

    void uploadStepMovesNewestNewSnapshot()
    {
        const quint32 older = road().addSnapshot("OLDER", CSnapshot::New, QStringLiteral("0_10"));
        const quint32 newer = road().addSnapshot("NEWER", CSnapshot::New, QStringLiteral("0_20"));
        // Whatever an earlier attempt left in the folder goes.
        QVERIFY(SnapshotFixture::writeFile(space(), "LEFTOVER", QByteArray("publication keys")));
        QCOMPARE(road().snapshotFolderEntries(), QStringList {QStringLiteral("LEFTOVER")});
        // A retired snapshot's deletion waits in the queue of snapshot messages.
        QVERIFY(creationTestQueueDelete(road(), "RETIRED1"));

        // One run moves one snapshot, the one with the higher position and row ID; the older one
        // keeps its phase.
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(CSnapshotRoadFixture::phaseOf(newer), int(CSnapshot::Uploading));
        QCOMPARE(CSnapshotRoadFixture::phaseOf(older), int(CSnapshot::New));
        QVERIFY(road().snapshotFolderExists());
        QCOMPARE(road().snapshotFolderEntries(), QStringList());
        QCOMPARE(creationTestBuiltMessages(), 1);
        // The older snapshot still waits in New, yet the Space's most recent position is already
        // that of the newer one.
        QCOMPARE(space()->getMostRecentSnapshotSpaceLogPosition(), QStringLiteral("0_20"));

        // The next run takes the older one.
        QVERIFY(creationTestQueueDelete(road(), "RETIRED2"));
        QCOMPARE(road().runOnce(), qint64(300000));
        QCOMPARE(CSnapshotRoadFixture::phaseOf(older), int(CSnapshot::Uploading));
        // Nothing left in New: only the regular rerun.
        QCOMPARE(road().runOnce(), qint64(300000));
        // The total stays at two: the third run had neither a waiting snapshot nor a queued event.
        QCOMPARE(creationTestBuiltMessages(), 2);
    }

    void uploadStepFailures_data()
    {
        // True means that uploads have no problems; the test passes the opposite to
        // setHavingProblems().
        QTest::addColumn<bool>("prepare");
        QTest::addColumn<bool>("processFails");
        QTest::addColumn<bool>("commitFails");
        QTest::addColumn<qint64>("next");

        QTest::newRow("uploads having problems") << false << false << false << qint64(60000);
        QTest::newRow("building fails") << true << true << false << qint64(60000);
        // Here the message can be built and only the phase change fails, which gives the shorter
        // delay of 10000 ms.
        QTest::newRow("phase commit fails") << true << false << true << qint64(10000);
    }

    void uploadStepFailures()
    {
        QFETCH(bool, prepare);
        QFETCH(bool, processFails);
        QFETCH(bool, commitFails);
        QFETCH(qint64, next);
        const quint32 waiting = road().addSnapshot("WAITING", CSnapshot::New, QStringLiteral("0_0"));
        QVERIFY(creationTestQueueDelete(road(), "RETIRED"));
        // Uploads with problems hold the message back; a transfer-out
        // folder that cannot take the message file fails it.
        space()->getTransferOutTask()->setHavingProblems(!prepare);
        if (processFails)
            QVERIFY(UploadRoadTest::blockTransferOutFolder(*space()));
        // The trigger refuses each update of a tbl_snapshot row, and with it the step from New to
        // Uploading.
        if (commitFails)
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER creationTestFails BEFORE UPDATE ON tbl_snapshot "
                                                         "BEGIN SELECT abs(-9223372036854775808); END")));
        QCOMPARE(road().runOnce(), next);
        if (commitFails)
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER creationTestFails")));
        // Whichever step fails, the snapshot stays in New, so a later run can pick it up again.
        QCOMPARE(CSnapshotRoadFixture::phaseOf(waiting), int(CSnapshot::New));
    }
};

// The class with Q_OBJECT is declared in this source file, so the generated moc code is included
// at the end, where it can see the full class.
KM_TEST_MAIN(TestSnapshotCreation)
#include "tst_creation.moc"
