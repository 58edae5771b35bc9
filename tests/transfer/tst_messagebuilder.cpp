/*
 * Drives the step that turns queued outgoing events into message files and upload rows, on a test
 * database, a Space folder and a fake clock. The typical test inserts events into tbl_eventout,
 * advances the clock and performs the builder task once. It then checks the delay until the next
 * run, the rows of tbl_transferout, the files in the transfer-out folder and what is left in the
 * queue. Fixtures are set up anew around each test, while the settings and the folder of source
 * files last for the whole run.
 */
#include <QtTest>

#include <memory>

#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "transfer/UploadResource.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/UploadRoadTestUtil.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "transfer/MessageBuilder.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferOutTask.h"
#include "support/TestMain.h"

namespace {

// Runs one statement, here used to add and drop the triggers that make the database fail on
// purpose. The result has to be checked, since a trigger that was not created would let the
// failure tests run without a failure.
bool messageBuilderRun(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    return query.execute();
}

// A plain event of the Space whose exchange form grows with `padding`.
CEvent messageBuilderPlainEvent(quint32 spaceID, int padding = 8)
{
    CEvent event(CEventType::ET_DeleteFileVersion);
    event.m_Header.initHeader(spaceID);
    // The version ID is the part that grows, so the padding sets a lower bound for the event's
    // size and also marks an event, so that a test can recognise it after reading it back.
    event.m_DeleteFileVersionEvent.setVersionGlobalID(QByteArray(padding, 'v'));
    return event;
}

// Queues the event as the event code does, in queue `type`.
bool messageBuilderQueue(quint32 spaceID, CEvent event, CTransferTypes::Type type = CTransferTypes::DB_TRANSFEROUT_MESSAGE)
{
    return CDBAPI().insertEventOut(spaceID, event.storeForDB(), type);
}

// Counts the rows of the Space in both queues, plain and snapshot, because the filter does not
// look at the type.
int messageBuilderQueuedCount(quint32 spaceID)
{
    return CDBFixture::count(QStringLiteral("tbl_eventout"), QStringLiteral("SpaceID = %1").arg(spaceID));
}

// The uploads of the Space in row order: (type, global ID, size, version IDs
// as stored nowhere: only type, ID and size).
struct MessageBuilderUpload
{
    int type = 0;
    QByteArray globalID;
    qint64 size = 0;
    QByteArray md5;
    QByteArray event;
};

QList<MessageBuilderUpload> messageBuilderUploads(quint32 spaceID)
{
    QList<MessageBuilderUpload> uploads;
    // Ordering by ID gives the order in which the rows were inserted, which the tests rely on when
    // they expect blobs ahead of their message.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT Type, GlobalID, Size, BlobMD5, Event FROM tbl_transferout WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    // A failed query looks like an empty list, so tests compare the exact number of uploads before
    // they index into it.
    if (!query.execute())
        return uploads;
    while (query.next()) {
        MessageBuilderUpload upload;
        upload.type = query.valueAsInt(0);
        upload.globalID = query.valueAsByteArray(1);
        upload.size = query.valueAsLongLong(2);
        upload.md5 = query.valueAsByteArray(3);
        upload.event = query.valueAsByteArray(4);
        uploads << upload;
    }
    return uploads;
}

// The events of a plain message file, read back as a peer reads them.
QList<CEvent> messageBuilderFileEvents(const CSpace &space, const QByteArray &globalID)
{
    QList<CEvent> events;
    // Opens the file directly, without the encrypted-file device, so this helper suits only tests
    // that run with the local encryption off.
    QFile file(space.getTransferOutPath(QString::fromLatin1(globalID)).absolutePathAndName());
    if (!file.open(QIODevice::ReadOnly))
        return events;
    QDataStream stream(&file);
    while (!stream.atEnd()) {
        CEvent event;
        // An event that cannot be loaded ends the reading, since nothing tells where the next one
        // would begin. The events before it are returned, and the caller's count then shows the
        // gap.
        if (!event.loadEvent(stream))
            break;
        events << event;
    }
    return events;
}

// The same seed gives the same bytes on every run, and the tests pass different seeds to get
// packages with different content. The arithmetic is unsigned, so it wraps around at 32 bits by
// definition.
QByteArray messageBuilderRandom(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte of the state, because the low bits of such a generator repeat after
        // very few steps; the lowest one merely alternates.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

} // namespace

class TestMessageBuilder : public QObject
{
    Q_OBJECT

private:
    // Holds the home folder and the source files for the whole run, so unlike the fixtures below
    // it is not renewed between tests.
    QTemporaryDir m_Sources;
    // Never set back between tests, because the source files of earlier tests are still in
    // m_Sources and each new one needs its own name.
    int m_Serial = 0;
    // Set up by init from here downwards and released by cleanup from the bottom up, so the task
    // goes before the Space, and the clock goes last.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CTransferManagerFixture> m_Fixture;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    std::unique_ptr<CMessageBuilderTask> m_Task;
    QSharedPointer<CSpace> m_Space;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // A package of its own in the Space's version cache holding `bytes`,
    // with one live version; its resource ID.
    QByteArray storePackage(const QByteArray &bytes)
    {
        const QString path = m_Sources.filePath(QStringLiteral("source-%1").arg(++m_Serial));
        QFile file(path);
        // A short write counts as a failure too; otherwise the package would hold less than the
        // size recorded for its version. An empty ID tells the caller that some step failed, which
        // is why the tests check the result before they queue anything.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return QByteArray();
        file.close();
        QByteArray id;
        QByteArray digest;
        const QByteArray entry = "ENTRY" + QByteArray::number(m_Serial);
        // Fills in the ID under which the archive keeps the package. That ID ties everything
        // together: the version row below, the event that names the blob and the upload made from
        // it.
        if (!CArchiveManager::instance()->copyToArchive(nullptr, spaceID(), CPath(path), entry, id, digest, true))
            return QByteArray();
        const unsigned int fileID = m_Fixture->db().addFile(
            spaceID(), QStringLiteral("/"), QStringLiteral("f%1.bin").arg(m_Serial));
        // The row carries the size of the plain bytes, not that of the package file in the
        // archive.
        m_Fixture->db().addVersion(spaceID(), fileID, 1,
            {{QStringLiteral("ResourceID"), id}, {QStringLiteral("Flags"), int(CDBVersionFlag::Archived)},
                {QStringLiteral("Size"), bytes.size()}});
        return id;
    }

    // The builder finds the blob to upload through the resource ID in this event. Two events with
    // the same ID speak of the same blob, as oneUploadPerBlob uses.
    CEvent blobEvent(const QByteArray &resourceID, qint64 size)
    {
        CEvent event(CEventType::ET_CreateFileVersion);
        event.m_Header.initHeader(spaceID());
        event.m_CreateFileVersionEvent.setResourceGlobalID(resourceID);
        event.m_CreateFileVersionEvent.setSize(size);
        return event;
    }

    // One perform of the Space's builder task; its next run (-1 none, 0 at
    // once, else ms from the fake clock's now).
    qint64 runTask()
    {
        SnapshotTaskTest::perform(m_Task.get());
        return SnapshotTaskTest::scheduledDelay(m_Task.get());
    }

    // Leaves out blob and publish uploads, so a test can count the messages built whatever else
    // was queued beside them.
    QList<MessageBuilderUpload> messages() const
    {
        QList<MessageBuilderUpload> found;
        for (const MessageBuilderUpload &upload : messageBuilderUploads(spaceID())) {
            if (upload.type == CTransferTypes::DB_TRANSFEROUT_MESSAGE
                || upload.type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)
                found << upload;
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Sources.isValid());
        const QString home = m_Sources.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // The program and home folders both point into the temporary directory before any test
        // starts, which keeps the run away from the settings and data of an installed program.
        CSettings::setProgramDirectoryForTesting(CPath(m_Sources.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void init()
    {
        resetTaskGates();
        // The clock is replaced before the fixtures, the Space and the task are made, and from
        // then on time moves just when a test advances it. That is why the tests can compare
        // delays to the millisecond.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CTransferManagerFixture);
        QVERIFY(m_Fixture->isValid());
        m_Cache.reset(new CScopedWorkingCache);
        m_Space = m_Fixture->spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        SnapshotTaskTest::makeRunnable(*m_Space);
        // Without these two conditions, a Space that may create outgoing data and a folder that
        // can be written, a test could find nothing built for reasons that have nothing to do with
        // its subject.
        QVERIFY(m_Space->shouldCreateTransferOut());
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));
        m_Fixture->manager();
        m_Task.reset(new CMessageBuilderTask(spaceID()));
    }

    // Releases things in the opposite order of init, so that the task does not outlive the Space
    // and the database it works on.
    void cleanup()
    {
        m_Task.reset();
        m_Space.clear();
        m_Cache.reset();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Sizes and counts ------------------------------------------------------

    void reservationSizes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("reserved");
        // A blob reserves its size plus one percent, but at least 4 MiB: 1,000 bytes are raised to
        // 4,194,304, while 10,000,000 become 10,100,000.
        QTest::newRow("small blob") << 1 << qint64(1000) << qint64(4194304);
        QTest::newRow("large blob") << 1 << qint64(10000000) << qint64(10100000);
        QTest::newRow("message") << 2 << qint64(12345) << qint64(12345);
        // Snapshot blobs get the same one percent but no minimum. The fraction is dropped: 999
        // plus 9.99 gives 1008.
        QTest::newRow("snapshot blob truncated") << 3 << qint64(999) << qint64(1008);
        QTest::newRow("snapshot message") << 4 << qint64(777) << qint64(777);
        QTest::newRow("publish blob") << 5 << qint64(5000) << qint64(5000);
        // Publish meta data and deletions reserve nothing, even when a size is passed in.
        QTest::newRow("publish meta") << 6 << qint64(5000) << qint64(0);
        QTest::newRow("deletion") << 7 << qint64(5000) << qint64(0);
    }

    void reservationSizes()
    {
        QFETCH(int, type);
        QFETCH(qint64, size);
        QFETCH(qint64, reserved);
        QCOMPARE(CUploadResourceData::getReservationSize(CTransferTypes::Type(type), size), reserved);
    }

    // 2,500 queued events: one run builds 2,000 and 500, then rests.
    void manyEventsMakeMessagesOfTwoThousand()
    {
        {
            // One transaction around all inserts spares a commit for each of the 2,500 rows. It is
            // committed before the task runs, so the builder starts with a complete queue and can
            // open its own transaction.
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            for (int i = 0; i < 2500; ++i)
                QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID())));
            QVERIFY(transaction.commit());
        }
        // In the active phase the builder waits until the first event is more than 3 seconds old,
        // so 4 seconds are enough for it to go ahead. The 180,000 ms expected from the run is its
        // resting time of three minutes once the queue is empty.
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), 2);
        QCOMPARE(messageBuilderFileEvents(*m_Space, built.at(0).globalID).size(), 2000);
        QCOMPARE(messageBuilderFileEvents(*m_Space, built.at(1).globalID).size(), 500);
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 0);
        // The sizes stored are those of the files.
        for (const MessageBuilderUpload &message : built) {
            QCOMPARE(QFileInfo(m_Space->getTransferOutPath(QString::fromLatin1(message.globalID)).absolutePathAndName())
                         .size(),
                message.size);
        }
    }

    // With the local encryption on, the message file in transfer-out is
    // stored under the local key: its plain events are nowhere on disk, and
    // the encrypted-file device reads them back whole.
    void messageFileIsLocallyEncrypted()
    {
        // Fixed keys stand in for those derived from a user's PIN. They are installed before the
        // status changes to unlocked, so that no file is written in the encrypted state without a
        // key.
        CSuperPIN *pin = CSuperPIN::instance();
        pin->resetForTesting();
        pin->installSuperPinForTesting(CKeyAES::fromByteArray(QByteArray(32, 'P')));
        pin->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 'S')), CKeyAES::fromByteArray(QByteArray(32, 'h')));
        pin->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        // The probe file need not exist; the question is whether its folder belongs to the
        // encrypted area. The answer is kept and checked at the end, since without it the rest of
        // the test would show nothing.
        const CPath probe = m_Space->getTransferOutPath(QStringLiteral("probe"));
        const bool inArea = CEncryptedFile::isInEncryptedArea(probe);
        {
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            for (int i = 0; i < 3; ++i)
                QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID())));
            QVERIFY(transaction.commit());
        }
        m_Clock->advance(4000);
        runTask();
        const QList<MessageBuilderUpload> built = messages();
        // Results are only collected from here until the PIN is reset. QVERIFY and QCOMPARE return
        // from the function when they fail, which would leave the encryption switched on for the
        // tests that follow.
        QByteArray raw;
        QByteArray plain;
        if (built.size() == 1) {
            const CPath path = m_Space->getTransferOutPath(QString::fromLatin1(built.first().globalID));
            QFile rawFile(path.absolutePathAndName());
            if (rawFile.open(QIODevice::ReadOnly))
                raw = rawFile.readAll();
            CEncryptedFile file(path);
            if (file.open(QIODevice::ReadOnly))
                plain = file.readAll();
        }
        pin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        pin->resetForTesting();
        QVERIFY(inArea);
        QCOMPARE(built.size(), 1);
        // The upload records the size of the plain content, as read through the encrypted-file
        // device, which need not be the size of the file on disk.
        QCOMPARE(qint64(plain.size()), built.first().size);
        // Needed for the next check to mean anything: a file that could not be opened gives empty
        // bytes, which also differ from the plain content.
        QVERIFY(!raw.isEmpty());
        QVERIFY(raw != plain);
        // A stretch of 24 bytes from the start of the plain content is long enough that it will
        // not turn up in the encrypted bytes by chance.
        QVERIFY(!raw.contains(plain.left(24)));
    }

    // A message closes once it holds more than 262,143 bytes.
    void largeEventsMakeMessagesOfThree()
    {
        // Two events come to a little over 200,000 bytes, still below the limit, so a third is
        // added and takes the message past 300,000. The limit is thus looked at after an event was
        // added, not before. The fourth event opens a second message in the same run.
        for (int i = 0; i < 4; ++i)
            QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 100000)));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), 2);
        QCOMPARE(messageBuilderFileEvents(*m_Space, built.at(0).globalID).size(), 3);
        QVERIFY(built.at(0).size > 300000);
        QCOMPARE(messageBuilderFileEvents(*m_Space, built.at(1).globalID).size(), 1);
    }

    // ---- When to build ------------------------------------------------------------

    void waitsForQuietOrVolume_data()
    {
        // The stamp offset is added to the fake clock's time when the events are queued, and the
        // clock is advanced afterwards, so the age seen by the builder is the advance minus the
        // offset. A delay of 180000 is the rest after building; smaller values are waits with the
        // events still queued.
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("stampOffsetMs");
        QTest::addColumn<int>("events");
        QTest::addColumn<int>("padding");
        QTest::addColumn<qint64>("advanceMs");
        QTest::addColumn<bool>("built");
        QTest::addColumn<qint64>("next");
        // A young first event: the builder is due just past its quiet time.
        QTest::newRow("active, just queued") << int(CSpace::P_ACTIVE) << qint64(0) << 1 << 10000 << qint64(0)
                                            << false << qint64(3001);
        QTest::newRow("active, 1 s old, 10 KB") << int(CSpace::P_ACTIVE) << qint64(0) << 1 << 10000
                                               << qint64(1000) << false << qint64(2001);
        // The age must be greater than 3 seconds, not equal to it. At exactly 3,000 ms the builder
        // therefore waits 1 ms more, which also explains the 3001 and 2001 above.
        QTest::newRow("active, exactly 3 s old") << int(CSpace::P_ACTIVE) << qint64(0) << 1 << 10000
                                                << qint64(3000) << false << qint64(1);
        QTest::newRow("active, 4 s old") << int(CSpace::P_ACTIVE) << qint64(0) << 1 << 10000 << qint64(4000)
                                        << true << qint64(180000);
        QTest::newRow("import, 4 s old") << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) << qint64(0) << 1 << 10000
                                        << qint64(4000) << true << qint64(180000);
        // Three events of at least 90,000 bytes make more than 270,000, past the 262,143 that fill
        // a message, so there is no point in waiting for quiet even though the events are brand
        // new.
        QTest::newRow("active, 256 KiB waiting") << int(CSpace::P_ACTIVE) << qint64(0) << 3 << 90000
                                                << qint64(0) << true << qint64(180000);
        // Further off than the quiet time: looked at again every 2 s.
        QTest::newRow("stamped ahead") << int(CSpace::P_ACTIVE) << qint64(60000) << 1 << 10000 << qint64(0) << false
                                       << qint64(2000);
        // The clock has moved 62 seconds and the stamp lies at 60, so the event counts as 2
        // seconds old. Due at 60,000 + 3,001, it has 1,001 ms left.
        QTest::newRow("stamped ahead, clock not past it") << int(CSpace::P_ACTIVE) << qint64(60000) << 1 << 10000
                                                         << qint64(62000) << false << qint64(1001);
        QTest::newRow("stamped ahead, clock 4 s past it") << int(CSpace::P_ACTIVE) << qint64(60000) << 1 << 10000
                                                         << qint64(64000) << true << qint64(180000);
        QTest::newRow("stamped ahead, 256 KiB waiting") << int(CSpace::P_ACTIVE) << qint64(60000) << 3 << 90000
                                                       << qint64(0) << true << qint64(180000);
        // Outside the active phases there is no quiet time, and an event queued this very moment
        // is built at once.
        QTest::newRow("other phase, young event") << int(CSpace::P_CLEANUP_BLOBS) << qint64(0) << 1 << 10000
                                                 << qint64(0) << true << qint64(180000);
    }

    void waitsForQuietOrVolume()
    {
        QFETCH(int, phase);
        QFETCH(qint64, stampOffsetMs);
        QFETCH(int, events);
        QFETCH(int, padding);
        QFETCH(qint64, advanceMs);
        QFETCH(bool, built);
        QFETCH(qint64, next);
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::Phase(phase);
        for (int i = 0; i < events; ++i) {
            CEvent event = messageBuilderPlainEvent(spaceID(), padding);
            // The stamp is set before the event is stored, because the builder judges the age by
            // what the stored event says.
            event.setEventTimeStamp(m_Clock->now().addMSecs(stampOffsetMs));
            QVERIFY(messageBuilderQueue(spaceID(), event));
        }
        m_Clock->advance(advanceMs);
        QCOMPARE(runTask(), next);
        QCOMPARE(messages().size(), built ? 1 : 0);
        // A build takes the whole queue, and a wait leaves it whole; there is no partial outcome
        // in these cases.
        QCOMPARE(messageBuilderQueuedCount(spaceID()), built ? 0 : events);
    }

    // The run that finds a young first event asks for one wake-up, at the
    // due time of that event, and that wake-up builds; no run in between
    // builds or asks to run sooner (no polling on top of the quiet time).
    void firesAtTheDueTimeOfTheFirstEvent()
    {
        CEvent first = messageBuilderPlainEvent(spaceID(), 1000);
        first.setEventTimeStamp(m_Clock->now());
        QVERIFY(messageBuilderQueue(spaceID(), first));
        m_Clock->advance(1200);
        // A later event does not move the first one's due time.
        CEvent second = messageBuilderPlainEvent(spaceID(), 1000);
        second.setEventTimeStamp(m_Clock->now());
        QVERIFY(messageBuilderQueue(spaceID(), second));
        const qint64 wake = runTask();
        // The first event is 1,200 ms old, so 3,001 - 1,200 = 1,801 ms are left. Had the second
        // event restarted the quiet time, the answer would be 3,001, and a steady stream of events
        // could put off the message for ever.
        QCOMPARE(wake, qint64(1801));
        // Woken early (another task asked for it): the same due time again.
        m_Clock->advance(800);
        QCOMPARE(runTask(), wake - 800);
        QCOMPARE(messages().size(), 0);
        // The clock now stands at 3,001 ms. The second event is only 1,801 ms old but leaves in
        // the same message, since just the first one decides.
        m_Clock->advance(wake - 800);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), 1);
        QCOMPARE(messageBuilderFileEvents(*m_Space, built.at(0).globalID).size(), 2);
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 0);
    }

    // An empty queue is no error and makes no empty message; the task simply takes its
    // three-minute rest.
    void nothingQueuedRests()
    {
        QCOMPARE(runTask(), qint64(180000));
        QCOMPARE(messages().size(), 0);
    }

    void uploadsWithProblemsHoldBuildingBack()
    {
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID())));
        m_Clock->advance(4000);
        // The event is old enough to be built, so the problem flag on the upload task is the one
        // thing that holds it back. The builder looks again after a minute, and the event stays in
        // the queue instead of becoming one more upload that cannot leave.
        m_Space->getTransferOutTask()->setHavingProblems(true);
        QCOMPARE(runTask(), qint64(60000));
        QCOMPARE(messages().size(), 0);
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 1);
    }

    // ---- Blobs ----------------------------------------------------------------------

    void oneUploadPerBlob()
    {
        const QByteArray id = storePackage(messageBuilderRandom(2000, 1));
        QVERIFY(!id.isEmpty());
        // Two events about the same package, which must lead to one blob upload and one message
        // holding both events.
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(id, 2000)));
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(id, 2000)));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        QList<MessageBuilderUpload> uploads = messageBuilderUploads(spaceID());
        QCOMPARE(uploads.size(), 2);
        QCOMPARE(uploads.at(0).type, int(CTransferTypes::DB_TRANSFEROUT_BLOB));
        QCOMPARE(uploads.at(0).globalID, id);
        QVERIFY(!uploads.at(0).md5.isEmpty());
        // The size on the row is that of the file waiting in the transfer-out folder, not the
        // 2,000 bytes that the event speaks of.
        QCOMPARE(uploads.at(0).size,
            QFileInfo(m_Space->getTransferOutPath(QString::fromLatin1(id)).absolutePathAndName()).size());
        QCOMPARE(uploads.at(1).type, int(CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        QCOMPARE(messageBuilderFileEvents(*m_Space, uploads.at(1).globalID).size(), 2);

        // A later message about the same blob while its upload is queued
        // adds no second blob upload.
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(id, 2000)));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        uploads = messageBuilderUploads(spaceID());
        // The count goes from 2 to 3 for the new message alone; the blob's row from the first run
        // still serves both messages.
        QCOMPARE(uploads.size(), 3);
        QCOMPARE(uploads.at(2).type, int(CTransferTypes::DB_TRANSFEROUT_MESSAGE));
    }

    void blobsGoBySizeBeforeTheirMessage()
    {
        // Queued as big, small, middle, so that neither the order of the queue nor its reverse
        // gives the expected result by accident.
        const QByteArray big = storePackage(messageBuilderRandom(5000000, 2));
        const QByteArray small = storePackage(messageBuilderRandom(1000, 3));
        const QByteArray middle = storePackage(messageBuilderRandom(300000, 4));
        QVERIFY(!big.isEmpty() && !small.isEmpty() && !middle.isEmpty());
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(big, 5000000)));
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(small, 1000)));
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(middle, 300000)));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> uploads = messageBuilderUploads(spaceID());
        QCOMPARE(uploads.size(), 4);
        // Smaller blobs get the earlier rows, and the message comes after all of them, because its
        // events refer to blobs that a receiver can only use once they have been uploaded.
        QCOMPARE(uploads.at(0).globalID, small);
        QCOMPARE(uploads.at(1).globalID, middle);
        QCOMPARE(uploads.at(2).globalID, big);
        QCOMPARE(uploads.at(3).type, int(CTransferTypes::DB_TRANSFEROUT_MESSAGE));
    }

    // ---- Publishing ---------------------------------------------------------------

    void publishDataOfUnpublishedVersion()
    {
        const unsigned int fileID = m_Fixture->db().addFile(
            spaceID(), QStringLiteral("/"), QStringLiteral("p.txt"), {{QStringLiteral("GlobalID"), QByteArray("PUBFILE")}});
        // The version has no resource ID and the event says it is not published. That asks for an
        // upload of publish data only, with no blob beside it.
        const unsigned int versionID = m_Fixture->db().addVersion(spaceID(), fileID, 1,
            {{QStringLiteral("GlobalID"), QByteArray("PUBVERSION")}, {QStringLiteral("Size"), 42}});
        QVERIFY(versionID);
        CEvent event(CEventType::ET_SetPublishData);
        event.m_Header.initHeader(spaceID());
        CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
        view.setVersionGlobalID("PUBVERSION");
        view.setPublishName(QStringLiteral("p.txt"));
        view.setPublished(false);
        view.setPublishFlags(CPublish::PFlags(CPublish::P_None));
        QVERIFY(messageBuilderQueue(spaceID(), event));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> uploads = messageBuilderUploads(spaceID());
        QCOMPARE(uploads.size(), 2);
        QCOMPARE(uploads.at(0).type, int(CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA));
        // Nothing is read from a file for this upload: its size is 0, the version's global ID
        // names it, and its content travels in the event column of the row.
        QCOMPARE(uploads.at(0).size, qint64(0));
        QCOMPARE(uploads.at(0).globalID, QByteArray("PUBVERSION"));
        QVERIFY(!uploads.at(0).event.isEmpty());
        // No version IDs travel with publish data.
        const CUploadResource entry = CTransferManager::instance()->getNextUpload(spaceID(), false, false);
        // The publish data is handed out first although a second upload is queued too, in keeping
        // with its earlier row.
        QCOMPARE(entry.getType(), CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA);
        QVERIFY(entry.getVersionIDs().isEmpty());
    }

    // ---- Failures --------------------------------------------------------------------

    void failuresKeepEveryEventQueued_data()
    {
        // Three points at which a build can break: writing the file, an error while the queue is
        // emptied, and a delete that reports success but removes too few rows.
        QTest::addColumn<QString>("failure");
        QTest::newRow("message file cannot be written") << QStringLiteral("folder");
        QTest::newRow("queue refuses the delete") << QStringLiteral("delete");
        QTest::newRow("one event stays behind") << QStringLiteral("keep");
    }

    void failuresKeepEveryEventQueued()
    {
        QFETCH(QString, failure);
        const QByteArray id = storePackage(messageBuilderRandom(1500, 9));
        QVERIFY(!id.isEmpty());
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 10)));
        // A blob event sits between two plain ones, so the test also covers a blob upload that was
        // prepared before the failure.
        QVERIFY(messageBuilderQueue(spaceID(), blobEvent(id, 1500)));
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 12)));
        if (failure == QLatin1String("folder")) {
            QVERIFY(UploadRoadTest::blockTransferOutFolder(*m_Space));
        } else if (failure == QLatin1String("delete")) {
            // ABORT makes the delete fail with an error, so the builder learns of it from the
            // statement itself.
            QVERIFY(messageBuilderRun(QStringLiteral("CREATE TRIGGER messagebuilder_refuse BEFORE DELETE ON "
                                                     "tbl_eventout BEGIN SELECT RAISE(ABORT, 'queue locked'); END")));
        } else {
            // IGNORE skips the row with the lowest ID without an error. The delete succeeds but
            // leaves one of three events behind, which can be noticed only by counting. Accepting
            // it would send that event a second time with the next message.
            QVERIFY(messageBuilderRun(QStringLiteral("CREATE TRIGGER messagebuilder_keep BEFORE DELETE ON "
                                                     "tbl_eventout WHEN OLD.ID = (SELECT MIN(ID) FROM tbl_eventout) "
                                                     "BEGIN SELECT RAISE(IGNORE); END")));
        }
        m_Clock->advance(4000);
        CLogCapture capture;
        // All three failures give the same outcome: another attempt after 30 seconds, no upload
        // rows for message or blob, and the full queue of three events. Uploads and queue must
        // change together, or events would be lost or sent twice.
        QCOMPARE(runTask(), qint64(30000));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 0);
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 3);
        // No message file is left behind.
        if (failure != QLatin1String("folder")) {
            // A blocked folder cannot be listed in a useful way, so that case is left out. The
            // blob's own file is allowed to remain, as it is named after its resource ID and no
            // message content is in it.
            QStringList left = QDir(UploadRoadTest::transferOutFolder(*m_Space)).entryList(QDir::Files);
            left.removeAll(QString::fromLatin1(id));
            QCOMPARE(left, QStringList());
        }
    }

    // A registration that fails takes back the rows it inserted and the IDs
    // it gave the resources, so nothing points at a row that is not there.
    void failedRegistrationKeepsNoIDs()
    {
        // Refuses rows of the snapshot message type alone. The plain message, first in the list,
        // can be inserted, so the failure comes when there is already a row and an ID to take
        // back.
        QVERIFY(messageBuilderRun(QStringLiteral(
            "CREATE TRIGGER messagebuilder_nosnapshot BEFORE INSERT ON tbl_transferout WHEN NEW.Type = %1 "
            "BEGIN SELECT RAISE(ABORT, 'no snapshot messages'); END")
                                      .arg(int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE))));
        // Makes a resource that has not been registered: its row ID, the first argument, is 0
        // until the transfer manager assigns one.
        const auto resource = [this](CTransferTypes::Type type, const QByteArray &data) {
            return CUploadResource(0, CGlobalIDGenerator::instance()->createGlobalID(), spaceID(),
                QVector<unsigned int>(), data.size(), type, CDBTransferOutFlag::Flags(), QByteArray(), data);
        };
        QList<CUploadResource> resources {resource(CTransferTypes::DB_TRANSFEROUT_MESSAGE, "m"),
            resource(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE, "s")};
        CLogCapture capture;
        QVERIFY(!CTransferManager::instance()->uploadMessageAndBlobs(spaceID(), resources));
        // The first resource had its row inserted before the second one failed, so its 0 shows
        // that the ID was taken back and not merely never given.
        QCOMPARE(resources.at(0).getID(), 0u);
        QCOMPARE(resources.at(1).getID(), 0u);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 0);

        // The same list is registered again without the trigger. That works just because the
        // failed attempt left the resources as they were before.
        QVERIFY(messageBuilderRun(QStringLiteral("DROP TRIGGER messagebuilder_nosnapshot")));
        QVERIFY(CTransferManager::instance()->uploadMessageAndBlobs(spaceID(), resources));
        QVERIFY(resources.at(0).getID() != 0);
        QVERIFY(resources.at(1).getID() != 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_transferout")), 2);
    }

    // Events that cannot be read leave the queue on their own when nothing
    // readable follows them, so the builder never spins on them.
    void unreadableEventsAreDropped()
    {
        QVERIFY(CDBAPI().insertEventOut(spaceID(), QByteArray("garbage"), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        QVERIFY(CDBAPI().insertEventOut(spaceID(), QByteArray("more garbage"), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        // In this phase the builder does not wait for quiet, so neither run in this test needs the
        // clock to be advanced.
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_CLEANUP_BLOBS;
        CLogCapture capture;
        // The long rest matters as much as the empty queue: a builder that left the unreadable
        // rows in place would find work at every run and never get anywhere.
        QCOMPARE(runTask(), qint64(180000));
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 0);
        QCOMPARE(messages().size(), 0);
        QVERIFY(capture.contains(QStringLiteral("Dropped outgoing events that cannot be sent")));

        // Between readable events they leave with the message.
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID())));
        QVERIFY(CDBAPI().insertEventOut(spaceID(), QByteArray("garbage"), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID())));
        QCOMPARE(runTask(), qint64(180000));
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 0);
        QCOMPARE(messages().size(), 1);
        // Two of the three queued events reach the file. The unreadable one in the middle neither
        // splits the message nor stops the events behind it.
        QCOMPARE(messageBuilderFileEvents(*m_Space, messages().first().globalID).size(), 2);
    }

    // In the active phase the first queued event decides when to build; one
    // that cannot be read must not hold the whole queue behind it.
    void unreadableFirstEventDoesNotStallTheQueue_data()
    {
        // The log line depends on what follows: with nothing readable behind it the event is
        // dropped on its own, otherwise it is skipped while a message is built from the rest.
        QTest::addColumn<int>("readableBehind");
        QTest::addColumn<QString>("line");
        QTest::newRow("alone") << 0 << QStringLiteral("Dropped outgoing events that cannot be sent");
        QTest::newRow("readable events behind") << 2 << QStringLiteral("Builder ignoring event that cannot be unpacked!");
    }

    void unreadableFirstEventDoesNotStallTheQueue()
    {
        QFETCH(int, readableBehind);
        QFETCH(QString, line);
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_ACTIVE;
        QVERIFY(CDBAPI().insertEventOut(spaceID(), QByteArray("garbage"), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        // The row ID of the unreadable event is fetched while it is still alone in the queue,
        // because the log line has to name it and the row will be gone after the run.
        CDBQuery head = CDBQuery::mkQuery(QStringLiteral("SELECT MIN(ID) FROM tbl_eventout"));
        QVERIFY(head.execute() && head.next());
        const QString headID = QString::number(head.valueAsUInt(0));
        for (int i = 0; i < readableBehind; ++i)
            QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 40 + i)));
        m_Clock->advance(4000);
        CLogCapture capture;
        QCOMPARE(runTask(), qint64(180000));
        QCOMPARE(messageBuilderQueuedCount(spaceID()), 0);
        bool named = false;
        for (const CLogCapture::Entry &entry : capture.entries()) {
            // The space before the ID keeps a short number from matching the end of a longer one,
            // so that 1 is not found in 11.
            if (entry.type == QtCriticalMsg && entry.text.contains(line)
                && entry.text.endsWith(QLatin1Char(' ') + headID))
                named = true;
        }
        QVERIFY2(named, qPrintable(capture.texts().join(QLatin1Char('\n'))));
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), readableBehind ? 1 : 0);
        if (readableBehind) {
            const QList<CEvent> events = messageBuilderFileEvents(*m_Space, built.first().globalID);
            QCOMPARE(events.size(), readableBehind);
            // The padding of 40 and then 41 marks each event, so this checks the order inside the
            // message as well as the number.
            for (int i = 0; i < readableBehind; ++i)
                QCOMPARE(events.at(i).m_DeleteFileVersionEvent.getVersionGlobalID().size(), 40 + i);
        }
    }

    // ---- Forms and queues ----------------------------------------------------------

    void taskSynchronizationTravelsInDatabaseForm()
    {
        CEvent sync(CEventType::ET_TaskSynchronization);
        sync.m_Header.initHeader(spaceID());
        sync.m_TaskSynchronizationEvent.setTaskLockID(QStringLiteral("TrashTask"));
        sync.m_TaskSynchronizationEvent.setTaskLockRemoteID(77);
        QVERIFY(messageBuilderQueue(spaceID(), sync));
        CEvent plain = messageBuilderPlainEvent(spaceID());
        QVERIFY(messageBuilderQueue(spaceID(), plain));
        // The first row belongs to the synchronization event and the last to the plain one, in the
        // order they were queued.
        CDBQuery first = CDBQuery::mkQuery(QStringLiteral("SELECT MIN(ID), MAX(ID) FROM tbl_eventout"));
        QVERIFY(first.execute() && first.next());
        // The local copies were made before they had rows. They take on the row IDs as event IDs,
        // so that storing them again gives the bytes expected in the file.
        sync.m_Header.setEventID(first.valueAsUInt(0));
        plain.m_Header.setEventID(first.valueAsUInt(1));
        m_Clock->advance(4000);
        QCOMPARE(runTask(), qint64(180000));
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), 1);
        QFile file(m_Space->getTransferOutPath(QString::fromLatin1(built.first().globalID)).absolutePathAndName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The database form of the one, the exchange form of the other.
        QCOMPARE(file.readAll(), sync.storeForDB() + plain.storeForWeb());
    }

    // The kind given to the builder is an incoming type, while the queue it reads and the upload
    // it creates have the matching outgoing type. Each row names the queue that must be emptied
    // and the one that must stay untouched.
    void eachKindReadsItsOwnQueue_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("readQueue");
        QTest::addColumn<int>("otherQueue");
        QTest::newRow("messages") << int(CTransferTypes::DB_TRANSFERIN_MESSAGE)
                                  << int(CTransferTypes::DB_TRANSFEROUT_MESSAGE)
                                  << int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE);
        QTest::newRow("snapshot messages") << int(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
                                           << int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)
                                           << int(CTransferTypes::DB_TRANSFEROUT_MESSAGE);
    }

    void eachKindReadsItsOwnQueue()
    {
        QFETCH(int, kind);
        QFETCH(int, readQueue);
        QFETCH(int, otherQueue);
        // The paddings of 20 and 30 tell the two events apart after reading, so the size check
        // below shows which queue the message came from.
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 20), CTransferTypes::Type(readQueue)));
        QVERIFY(messageBuilderQueue(spaceID(), messageBuilderPlainEvent(spaceID(), 30), CTransferTypes::Type(otherQueue)));
        // Called directly, without the task around it. The builder itself does not wait for quiet:
        // the clock is never advanced here, and the fresh event is still built.
        CMessageBuilder builder(m_Space.data(), nullptr, CTransferTypes::Type(kind));
        bool more = false;
        QVERIFY(builder.process(more));
        // True says that this call built something, not that events remain, as the queue of this
        // kind is already empty. A caller goes on until it gets false, which the second call gives
        // without counting as a failure.
        QVERIFY(more);
        const QList<MessageBuilderUpload> built = messages();
        QCOMPARE(built.size(), 1);
        QCOMPARE(built.first().type, readQueue);
        const QList<CEvent> events = messageBuilderFileEvents(*m_Space, built.first().globalID);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().m_DeleteFileVersionEvent.getVersionGlobalID().size(), 20);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout"), QStringLiteral("Type = %1").arg(otherQueue)), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_eventout"), QStringLiteral("Type = %1").arg(readQueue)), 0);
        // Nothing more of its kind.
        QVERIFY(builder.process(more));
        QVERIFY(!more);
    }
};

KM_TEST_MAIN(TestMessageBuilder)
#include "tst_messagebuilder.moc"
