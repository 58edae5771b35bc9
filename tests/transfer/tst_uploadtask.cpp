/*
 * Runs one Space's outgoing transfer task and checks what it leaves behind: rows in
 * tbl_transferout, files in the outgoing folder, log lines, and the delay until the next run. A
 * test queues uploads through the helpers or through the message builder task, scripts the host's
 * answers in m_Fake, and then performs the task. Answers have to be scripted before the run that
 * uses them. Tests against a server process or double drop m_Guard first and do their transfers on
 * a thread with an event loop. The fixtures are built anew for each test, while the source folder
 * and its serial number last for the whole class.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/UserManager.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBVersion.h"
#include "cryptography/SuperPIN.h"
#include "cryptography/KeyAES.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "transfer/UploadResource.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/ApacheDavHarness.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/FakeHostTransfer.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/RecordingMessageSink.h"
#include "support/SnapshotTaskTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TransferManagerFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/UploadRoadTestUtil.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/HostTransfer.h"
#include "transfer/MessageBuilder.h"
#include "transfer/MessageCrypter.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferOutTask.h"
#include "support/TestMain.h"

namespace {

// The transport status of a call that got through. The host errors below carry it as well, so in
// those cases the failure lies in the host's answer and not in the connection.
CHTTPImpl::CStatus uploadTaskOk()
{
    return CHTTPImpl::CStatus(QNetworkReply::NoError, 200);
}

// The job names the kind of call that succeeded. Answers for publishBlob are scripted with
// ePutBlob too.
ATransfer uploadTaskSuccess(ATransfer::Job job)
{
    return ATransfer::makeNoError(false, job, 200);
}

// HTTP succeeds while the host reports a checksum mismatch. The task counts this outcome per blob,
// see getMd5FailureCount(), and the fifth in a row makes it discard the prepared file.
ATransfer uploadTaskWrongMd5()
{
    return ATransfer::makeHostServerError(
        false, ATransfer::ePutBlob, ATransfer::eHostServerErrorChecksumFailedOnMD5, QStringLiteral("md5"), uploadTaskOk());
}

// A refusal without a special meaning to the task: the upload stays queued and, after a short
// call, the next run is due in 120 s.
ATransfer uploadTaskOtherError(ATransfer::Job job = ATransfer::ePutBlob)
{
    return ATransfer::makeHostServerError(
        false, job, ATransfer::eHostServerErrorUnknownError, QStringLiteral("refused"), uploadTaskOk());
}

// The HTTP status is 0 because no answer arrived at all. The task retries sooner after this than
// after a refusal by the host: 30 s against 120 s for a call of 5 s.
ATransfer uploadTaskNetworkError()
{
    return ATransfer::makeNetworkError(
        false, ATransfer::ePutBlob, CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0));
}

// The error code is the same as in uploadTaskOtherError(); it is the OutOfDiskSpace status that
// tells the task about the depot, so the full constructor is needed to pass it.
ATransfer uploadTaskDepotFull()
{
    return ATransfer(true, ATransfer::ePutBlob, true, ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace),
        ATransfer::eHostServerErrorUnknownError, QStringLiteral("depot full"), ATransfer::eProtocolNoError,
        uploadTaskOk());
}

// Returns true only if all bytes were written and flushed. An empty array is valid input: write()
// returns 0, which equals its size, and an empty file is left, as emptyMessageFileIsDropped()
// needs it.
bool uploadTaskWrite(const QString &path, const QByteArray &bytes)
{
    // Opening a file for writing does not create its folder. The result of mkpath() needs no check
    // here, as a missing folder makes open() fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// Gives the same bytes for the same size and seed, so a failing test can be repeated with
// identical content. Different seeds keep the packages of one test distinct. A size of 0 gives an
// empty array.
QByteArray uploadTaskRandom(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The multiplication spreads neighbouring seeds, such as 100 + i in the parallel test, far
    // apart. All arithmetic is unsigned and wraps modulo 2^32, which is well defined; with a
    // signed type the overflow would not be.
    quint32 state = seed * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte, as the low bits of such a generator repeat after short periods. A
        // seed of 0, for example, starts with state 7, steps to 3429651764 and gives 204 as its
        // first byte.
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// Counts the queued uploads of one Space. The extra condition is joined with AND and without
// parentheses, so one that contains OR must bring its own; otherwise rows of other Spaces would be
// counted. For Space 5 and "Type = 1" the condition reads "SpaceID = 5 AND Type = 1".
int uploadTaskRows(quint32 spaceID, const QString &where = QString())
{
    return CDBFixture::count(QStringLiteral("tbl_transferout"),
        QStringLiteral("SpaceID = %1").arg(spaceID) + (where.isEmpty() ? QString() : QStringLiteral(" AND ") + where));
}

// The receiver of the queued work: a class of the test's own, as the thread
// sanitizer build sees queued deliveries only through the virtual tables of
// the program's classes.
class UploadTaskContext : public QObject
{
};

// Runs work on a thread of its own with an event loop, as a task thread
// runs the facade, and waits for its end.
void uploadTaskOnThread(const std::function<void()> &work)
{
    // The context is declared after the thread and therefore destroyed before it, at a time when
    // the thread has already ended. It has to belong to the thread before work is posted, because
    // a queued call runs in the thread its context object lives in.
    QThread thread;
    UploadTaskContext context;
    context.moveToThread(&thread);
    thread.start();
    // A semaphore of the test's own rather than a blocking queued call: the
    // thread sanitizer build sees the hand-back through it, not through the
    // one inside Qt.
    QSemaphore finished;
    // The call is only put into the context's event queue and is delivered once the thread's event
    // loop runs. Network classes used inside the work therefore find a running thread with an
    // event dispatcher.
    QMetaObject::invokeMethod(
        &context,
        [&work, &finished]() {
            work();
            finished.release();
        },
        Qt::QueuedConnection);
    // Keeps this stack frame alive until the work is done, as the lambda refers to its locals.
    // Asking the thread to quit earlier could end the loop before the call is delivered. A QVERIFY
    // inside the work would only leave the lambda, so callers bring results out in captured
    // variables and check them afterwards.
    finished.acquire();
    thread.quit();
    thread.wait();
}

} // namespace

// Each test function with a "_data" partner runs once per row of it, with init() and cleanup()
// around every row. A failed QVERIFY or QCOMPARE returns from the function at once, so cleanup()
// cannot rely on how far a test got.
class TestUploadTask : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and holds the program folder, the home folder, the package
    // sources and temporary log files.
    QTemporaryDir m_Sources;
    // Counts the stored packages and is not reset between tests, so the names derived from it stay
    // unique in m_Sources. After storePackage() it still holds the number of the latest package,
    // which publishingKeepsTheTotals() uses.
    int m_Serial = 0;
    // The members from here on are rebuilt by init() and released by cleanup() in the opposite
    // order, as later ones work on top of earlier ones.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CTransferManagerFixture> m_Fixture;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    std::unique_ptr<CFakeHostTransfer> m_Fake;
    std::unique_ptr<CFakeHostTransferGuard> m_Guard;
    QSharedPointer<CSpace> m_Space;

    // Read from m_Space at each call, as is task() below, so the helpers follow when a test puts
    // another Space into m_Space.
    quint32 spaceID() const { return m_Space->getSpaceID(); }
    CTransferOutTask *task() const { return m_Space->getTransferOutTask(); }

    // Performs the task on the calling thread and returns the delay in milliseconds it then asked
    // for. The tests expect 300000 when nothing is left to do, 120000 or 30000 after failures,
    // 60000 while a favourite has priority, and -1 when the working cache refuses.
    qint64 runTask()
    {
        SnapshotTaskTest::perform(task());
        return SnapshotTaskTest::scheduledDelay(task());
    }

    // The file in the outgoing folder is named after the global ID of the upload. Helpers that put
    // bytes there and checks that look for them have to use the same ID as the queued row.
    QString outPath(const QByteArray &globalID) const
    {
        return m_Space->getTransferOutPath(QString::fromLatin1(globalID)).absolutePathAndName();
    }

    // Registers one upload as the builder does; its ID.
    quint32 addUpload(CTransferTypes::Type type, const QByteArray &globalID, qint64 size,
        const QByteArray &md5 = QByteArray(), const QByteArray &event = QByteArray())
    {
        // The resource goes in with ID 0 and its real one is read from the list after the
        // manager's call. As 0 also stands for a failure here, callers can test the result with
        // QVERIFY.
        QList<CUploadResource> list {CUploadResource(0, globalID, spaceID(), QVector<unsigned int>(), size, type,
            CDBTransferOutFlag::Flags(), md5, event)};
        if (!CTransferManager::instance()->uploadMessageAndBlobs(spaceID(), list))
            return 0;
        return list.first().getID();
    }

    // A package of its own with one live version; its resource ID.
    QByteArray storePackage(const QByteArray &bytes, unsigned int *versionID = nullptr)
    {
        // The number is raised before its first use and then shared by all names of this package:
        // the first call gives "source-1", "ENTRY1" and "u1.bin".
        const QString path = m_Sources.filePath(QStringLiteral("source-%1").arg(++m_Serial));
        if (!uploadTaskWrite(path, bytes))
            return QByteArray();
        QByteArray id;
        QByteArray digest;
        const QByteArray entry = "ENTRY" + QByteArray::number(m_Serial);
        // Fills in the resource ID and a digest. This has to come before the version row is
        // written, since that row refers to the package by the ID chosen here.
        if (!CArchiveManager::instance()->copyToArchive(nullptr, spaceID(), CPath(path), entry, id, digest, true))
            return QByteArray();
        const unsigned int fileID
            = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), QStringLiteral("u%1.bin").arg(m_Serial));
        // The row is what makes the package live: without a version that is not deleted, the task
        // drops the package's upload instead of sending it. Size is the length of the plain
        // content, not that of the encrypted blob.
        const unsigned int version = m_Fixture->db().addVersion(spaceID(), fileID, 1,
            {{QStringLiteral("ResourceID"), id}, {QStringLiteral("Flags"), int(CDBVersionFlag::Archived)},
                {QStringLiteral("Size"), bytes.size()}});
        if (versionID)
            *versionID = version;
        return id;
    }

    // The blob of a stored package as the builder prepares it; its row ID.
    quint32 addBlobUpload(const QByteArray &id)
    {
        // Preparing leaves the blob's file in the outgoing folder and yields the MD5 and size that
        // go into the queued row. If the manager says there is nothing to upload, this counts as a
        // failure and gives 0. Tests that want the blob written again remove the file after this
        // call.
        QByteArray md5;
        bool toUpload = false;
        qint64 size = 0;
        if (!CArchiveManager::instance()->prepareForUpload(nullptr, spaceID(), id, md5, toUpload, size) || !toUpload)
            return 0;
        return addUpload(CTransferTypes::DB_TRANSFEROUT_BLOB, id, size, md5);
    }

    // A published version "PUBV" of "/pub.txt" with its publishing upload
    // (the bytes already in the outgoing folder); the upload's ID.
    quint32 addPublishingUpload(const QByteArray &content, unsigned int *versionID,
        const std::function<void(CSetPublishDataEvent &)> &adjust = {})
    {
        // The global IDs are fixed, so call this once per Space. The version gets no ResourceID:
        // its bytes exist only in the outgoing folder. The pointer versionID is written without a
        // test and must not be null.
        const unsigned int fileID = m_Fixture->db().addFile(
            spaceID(), QStringLiteral("/"), QStringLiteral("pub.txt"), {{QStringLiteral("GlobalID"), QByteArray("PUBFILE")}});
        *versionID = m_Fixture->db().addVersion(spaceID(), fileID, 1,
            {{QStringLiteral("GlobalID"), QByteArray("PUBV")}, {QStringLiteral("Size"), content.size()}});
        // Marks the version as published. Without this row the queued job would belong to no
        // publication, and the task drops such a job.
        if (!*versionID
            || !CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
                {{QStringLiteral("SpaceID"), spaceID()}, {QStringLiteral("FileID"), fileID},
                    {QStringLiteral("VersionID"), *versionID}, {QStringLiteral("PublisherID"), 1},
                    {QStringLiteral("PublishTime"), 1.0}, {QStringLiteral("PublishName"), QStringLiteral("pub.txt")}}))
            return 0;
        // The event travels inside the upload row and tells the task how to publish. The defaults
        // are set first and adjust runs after them, so a test can override any of them, for
        // instance turn the event into an unpublishing one.
        CEvent event(CEventType::ET_SetPublishData);
        event.m_Header.initHeader(spaceID());
        CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
        view.setVersionGlobalID("PUBV");
        view.setPublishName(QStringLiteral("pub.txt"));
        view.setPublished(true);
        if (adjust)
            adjust(view);
        // The file is in place before the row is queued, and the MD5 and size given below are
        // those of exactly these bytes.
        if (!uploadTaskWrite(outPath("PUBV"), content))
            return 0;
        return addUpload(CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, "PUBV", content.size(),
            QCryptographicHash::hash(content, QCryptographicHash::Md5), event.storeForDB());
    }

    bool handedOutOrQueued(quint32 uploadID) const
    {
        // Asks for the Space's next upload, so it proves the row was given back only in tests that
        // have a single upload queued. Asking does not take the upload away from the task:
        // wrongMd5FiveTimesRecreatesTheBlob() does so between runs, and the following run still
        // sends it.
        return CTransferManager::instance()->getNextUpload(spaceID(), false, false).getID() == uploadID;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Sources.isValid());
        const QString home = m_Sources.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        // The program and home folders point into the temporary folder before any Space exists,
        // which keeps the tests away from the settings of the user who runs them.
        CSettings::setProgramDirectoryForTesting(CPath(m_Sources.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void init()
    {
        resetTaskGates();
        // The fake clock goes in before the fixture and leaves after it, so nothing built in
        // between sees the time jump from one clock to the other.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CTransferManagerFixture);
        QVERIFY(m_Fixture->isValid());
        m_Cache.reset(new CScopedWorkingCache);
        m_Space = m_Fixture->spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        // A new Space needs both this call and the unblocking of its outgoing folder before its
        // task will upload. Tests that replace m_Space repeat the two steps.
        SnapshotTaskTest::makeRunnable(*m_Space);
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));
        m_Fixture->manager();
        m_Fake.reset(new CFakeHostTransfer);
        // The guard gets a plain pointer and does not own the fake, so the fake must outlive it.
        // Dropping the guard alone lets a test work with the real facade.
        m_Guard.reset(new CFakeHostTransferGuard(m_Fake.get()));
        QVERIFY(task());
        // Gives every test the same starting state, so isHavingProblems() after a run reflects
        // that run.
        task()->setHavingProblems(false);
    }

    void cleanup()
    {
        // The guard goes first, as it points to the fake. The Space is released before the fixture
        // that created it, and the clock goes last.
        m_Guard.reset();
        m_Fake.reset();
        m_Space.clear();
        m_Cache.reset();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Messages ---------------------------------------------------------------

    void emptyMessageFileIsDropped()
    {
        // The row and the file agree on a length of zero, so it is the empty content itself that
        // is tested and not a mismatch.
        const QByteArray id = CGlobalIDGenerator::instance()->createGlobalID();
        QVERIFY(uploadTaskWrite(outPath(id), QByteArray()));
        QVERIFY(addUpload(CTransferTypes::DB_TRANSFEROUT_MESSAGE, id, 0));
        CLogCapture capture;
        // Dropping the empty message is no failure: the delay is the one used when nothing is
        // left, the host is not called, and both the row and the file are gone.
        QCOMPARE(runTask(), qint64(300000));
        QVERIFY(m_Fake->journal().isEmpty());
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QVERIFY(!QFileInfo::exists(outPath(id)));
        QVERIFY(capture.contains(QStringLiteral("Try to upload 0 Bytes")));
        QVERIFY(!task()->isHavingProblems());
    }

    // The two types differ in what happens to a message that has nothing for the server: an
    // ordinary one is finished, a snapshot message stays in the queue.
    void messageOfTaskSynchronizationOnly_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("completed");
        QTest::newRow("message counts as uploaded") << int(CTransferTypes::DB_TRANSFEROUT_MESSAGE) << true;
        QTest::newRow("snapshot message is handed back") << int(CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE)
                                                         << false;
    }

    void messageOfTaskSynchronizationOnly()
    {
        QFETCH(int, type);
        QFETCH(bool, completed);
        CEvent sync(CEventType::ET_TaskSynchronization);
        sync.m_Header.initHeader(spaceID());
        sync.m_TaskSynchronizationEvent.setTaskLockID(CKMPv3TaskSynchronization::SpaceTrashTask);
        sync.m_TaskSynchronizationEvent.setTaskLockRemoteID(5);
        const QByteArray id = CGlobalIDGenerator::instance()->createGlobalID();
        // The file holds a single synchronization event in its database form. Such an event is
        // meant for this device and not for the server's log, so nothing remains to be sent and
        // putLog must not be called.
        QVERIFY(uploadTaskWrite(outPath(id), sync.storeForDB()));
        const quint32 uploadID = addUpload(CTransferTypes::Type(type), id, sync.storeForDB().size());
        QVERIFY(uploadID);
        CLogCapture capture;
        runTask();
        QVERIFY(m_Fake->calls(QStringLiteral("putLog")).isEmpty());
        // A finished message has left the queue; one handed back is still there and, as the check
        // below shows, can be fetched again at once.
        QCOMPARE(uploadTaskRows(spaceID()), completed ? 0 : 1);
        if (!completed)
            QVERIFY(handedOutOrQueued(uploadID));
    }

    // The two versions lie on either side of the limit: from 3.7.5 on the run is recorded, with
    // 3.7.4 the message is sent all the same but position and lock stay as they were.
    void messageUploadRecordsTaskSynchronization_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("3.7.5") << QStringLiteral("3.7.5") << true;
        QTest::newRow("3.7.4") << QStringLiteral("3.7.4") << false;
    }

    void messageUploadRecordsTaskSynchronization()
    {
        QFETCH(QString, serverVersion);
        QFETCH(bool, recorded);
        // The host version is fixed when the Space is added, so the one from init() is given up
        // for a new one with the wanted version.
        m_Space.clear();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Versioned");
        options.hostServerVersion = serverVersion;
        m_Space = m_Fixture->spaces().addSpace(options);
        QVERIFY(m_Space);
        SnapshotTaskTest::makeRunnable(*m_Space);
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));
        // The server side of the records the Space keeps there.
        CFakeHostCalls serverCalls;
        // The scripted reply to putMeta, the call that stores a record of the Space at the server.
        // Its modification time comes from the fake clock, in line with the rest of the test.
        ATransfer::CSpaceMetaData stored;
        stored.mMetaID = 9;
        stored.mModified = m_Clock->now();
        serverCalls.queueMetaReply(QStringLiteral("putMeta"), true, {stored});

        // This device holds the trash task's lock, confirmed by the server.
        const QString taskName = CKMPv3TaskSynchronization::SpaceTrashTask;
        const QString lockID = CSoftLocks::softLockID(CSoftLock::TaskLock, taskName.toUtf8());
        QVERIFY(m_Space->setTaskLock(taskName));
        // Marks the lock as confirmed under the ID derived from its type and the task's name. Its
        // remote ID is read only after the lock has been set.
        m_Space->setSoftLockSynced(lockID, QDateTime::currentDateTimeUtc());
        // The event below must carry the remote ID of the lock that is really held, so it is taken
        // from the lock and not written as a constant.
        const qint64 remoteID = m_Space->getTaskLock(taskName).getMetaID();
        // A new Space may have no position yet. A null pointer becomes an empty string here and in
        // the comparison at the end, so "unchanged" also covers "still none".
        const QString positionBefore
            = m_Space->getLastTrashTaskLogPos() ? m_Space->getLastTrashTaskLogPos()->toString() : QString();

        CEvent sync(CEventType::ET_TaskSynchronization);
        sync.m_Header.initHeader(spaceID());
        sync.m_TaskSynchronizationEvent.setTaskLockID(taskName);
        sync.m_TaskSynchronizationEvent.setTaskLockRemoteID(remoteID);
        CEvent plain(CEventType::ET_DeleteFileVersion);
        plain.m_Header.initHeader(spaceID());
        plain.m_DeleteFileVersionEvent.setVersionGlobalID("V1");
        const QByteArray id = CGlobalIDGenerator::instance()->createGlobalID();
        // The second event gives the message content for the server. With the synchronization
        // event alone putLog would not be called, as messageOfTaskSynchronizationOnly() shows, and
        // there would be no log position to record.
        const QByteArray bytes = sync.storeForDB() + plain.storeForWeb();
        QVERIFY(uploadTaskWrite(outPath(id), bytes));
        QVERIFY(addUpload(CTransferTypes::DB_TRANSFEROUT_MESSAGE, id, bytes.size()));
        // The position of the new log entry is an output of putLog. The task has to pass on
        // exactly this value as the point up to which the trash task ran.
        m_Fake->script(QStringLiteral("putLog"), true, uploadTaskSuccess(ATransfer::ePutLog),
            {{QStringLiteral("logPos"), QStringLiteral("4_200")}});
        QCOMPARE(runTask(), qint64(300000));
        QCOMPARE(m_Fake->calls(QStringLiteral("putLog")).size(), 1);
        QCOMPARE(uploadTaskRows(spaceID()), 0);

        // 3.7.5: the task ran up to the new entry, and the lock is given up.
        const ATransferProtocol::CLogPosPtr position = m_Space->getLastTrashTaskLogPos();
        QCOMPARE(position ? position->toString() : QString(), recorded ? QStringLiteral("4_200") : positionBefore);
        // The lock counts as held only if the task is locked, the lock belongs to this device and
        // it is not marked as deleted. Giving it up may show in any of the three.
        bool ownLock = false;
        const bool locked = m_Space->isTaskLocked(taskName, &ownLock) && ownLock
            && !m_Space->getTaskLock(taskName).isDeleted();
        QCOMPARE(locked, !recorded);
    }

    // The Host Server's answer to putlog, read by the real KMPv3 client,
    // decides whether the message stays queued: a damaged answer (an empty
    // 200) keeps it and the next run sends the same message again; an
    // answer that states the record's length without content is a success.
    void messageIsSentAgainOnlyAfterADamagedAnswer_data()
    {
        // Each fault is a description handed to the server double unchanged. The first row
        // replaces the answer with an empty 200, the second answers with a length but no content.
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<bool>("kept");
        QTest::newRow("empty answer")
            << QVariantMap({{QStringLiteral("command"), QStringLiteral("putlog")},
                   {QStringLiteral("action"), QStringLiteral("status")}, {QStringLiteral("status"), 200},
                   {QStringLiteral("body"), QString()}, {QStringLiteral("contentType"), QStringLiteral("application/json")}})
            << true;
        QTest::newRow("stated length without content")
            << QVariantMap({{QStringLiteral("command"), QStringLiteral("putlog")},
                   {QStringLiteral("action"), QStringLiteral("uploadlength")}})
            << false;
    }

    void messageIsSentAgainOnlyAfterADamagedAnswer()
    {
        QFETCH(QVariantMap, fault);
        QFETCH(bool, kept);
        // The answer is to be parsed by the real client, so the fake facade is of no use here. The
        // double speaks the protocol, and its stored log can be inspected.
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY2(server.setServerVersion(QStringLiteral("3.7.5")) && server.createSpace(7, QStringLiteral("K7"), 0),
            qPrintable(server.lastError()));
        // From here on the task uses the real facade. The Space is replaced as well, because its
        // URL has to lead to the double.
        m_Guard.reset();
        m_Space.clear();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Logged");
        // A Space of a KM2 host of a version that takes KMPv3: the facade
        // speaks KMPv3 to it.
        options.url = server.spaceUrl(7).replace(QStringLiteral("kmp://"), QStringLiteral("km2://"));
        m_Space = m_Fixture->spaces().addSpace(options);
        QVERIFY(m_Space);
        m_Space->setKMPv3SpaceIsCompatible(true);
        QVERIFY(m_Space->isKMPv3Compatible());
        SnapshotTaskTest::makeRunnable(*m_Space);
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));
        // The double's clock runs with the test's, so that signed requests are in time.
        QVERIFY2(server.setKmpv3Settings({{QStringLiteral("clockOffset"),
                     m_Clock->currentMSecsSinceEpoch() / 1000 - QDateTime::currentSecsSinceEpoch()}}),
            qPrintable(server.lastError()));
        // The message ids of the records in the Space's log.
        const auto stored = [&server]() {
            // Walks the double's state from "spaces" to Space "7", then to "logs" and "protolog".
            // A missing level turns into an empty map or list, so an empty log gives an empty
            // result instead of an error.
            QStringList ids;
            for (const QVariant &record : server.kmpv3State()
                                              .value(QStringLiteral("spaces")).toMap().value(QStringLiteral("7")).toMap()
                                              .value(QStringLiteral("logs")).toMap().value(QStringLiteral("protolog")).toList())
                ids << record.toMap().value(QStringLiteral("id")).toString();
            return ids;
        };

        CEvent plain(CEventType::ET_DeleteFileVersion);
        plain.m_Header.initHeader(spaceID());
        plain.m_DeleteFileVersionEvent.setVersionGlobalID("V1");
        const QByteArray id = CGlobalIDGenerator::instance()->createGlobalID();
        const QByteArray bytes = plain.storeForWeb();
        QVERIFY(uploadTaskWrite(outPath(id), bytes));
        QVERIFY(addUpload(CTransferTypes::DB_TRANSFEROUT_MESSAGE, id, bytes.size()));
        // The fault is set after queueing and just before the first run, so the first putlog
        // request meets it. The second run is expected to get an undamaged answer.
        QVERIFY2(server.addKmpv3Fault(fault) >= 0, qPrintable(server.lastError()));
        // The real client needs an event loop for its network replies, so the task runs on a
        // thread of its own as it does in the other tests with a server.
        uploadTaskOnThread([&]() { SnapshotTaskTest::perform(task()); });
        QCOMPARE(server.kmpv3Requests(QStringLiteral("putlog")).size(), 1);
        QCOMPARE(uploadTaskRows(spaceID()), kept ? 1 : 0);
        QCOMPARE(QFileInfo::exists(outPath(id)), kept);
        // After the damaged answer the double's log is still empty, so sending the message again
        // cannot store it twice. In the other case the record is there and the row is gone.
        QCOMPARE(stored().size(), kept ? 0 : 1);

        uploadTaskOnThread([&]() { SnapshotTaskTest::perform(task()); });
        // A kept message makes a second request; a finished one leaves nothing to send, so the
        // count stays at 1. Either way the log ends up with one record under the message's own ID.
        QCOMPARE(server.kmpv3Requests(QStringLiteral("putlog")).size(), kept ? 2 : 1);
        // The queued message, stored once.
        QCOMPARE(stored(), QStringList({QString::fromLatin1(id)}));
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QVERIFY(!QFileInfo::exists(outPath(id)));
    }

    // ---- Blobs ---------------------------------------------------------------------

    void wrongMd5FiveTimesRecreatesTheBlob()
    {
        const QByteArray id = storePackage(uploadTaskRandom(3000, 1));
        QVERIFY(!id.isEmpty());
        const quint32 uploadID = addBlobUpload(id);
        QVERIFY(uploadID);
        const QByteArray firstMd5 = CTransferManager::instance()->getNextUpload(spaceID(), false, false).getBlobMD5();
        // Four failures in a row change only the counter. The file and the row stay, so each
        // following run sends the same blob again. One answer is scripted per pass, for the one
        // call of that run.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            m_Fake->script(QStringLiteral("putBlob"), false, uploadTaskWrongMd5());
            runTask();
            QCOMPARE(task()->getMd5FailureCount(id), attempt);
            QVERIFY(QFileInfo::exists(outPath(id)));
            QVERIFY(handedOutOrQueued(uploadID));
        }
        // The fifth mismatch is the limit: the file is thrown away, as sending the same bytes
        // again has not helped. The row stays in the queue, which is what makes the next run build
        // the blob from the package.
        m_Fake->script(QStringLiteral("putBlob"), false, uploadTaskWrongMd5());
        runTask();
        QCOMPARE(task()->getMd5FailureCount(id), 5);
        QVERIFY(!QFileInfo::exists(outPath(id)));
        QVERIFY(handedOutOrQueued(uploadID));

        // The next run writes the blob anew and stores its MD5 and size.
        m_Fake->script(QStringLiteral("putBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        CLogCapture capture;
        runTask();
        const QList<CFakeHostTransfer::Call> puts = m_Fake->calls(QStringLiteral("putBlob"));
        // Five refused attempts and the one with the new blob.
        QCOMPARE(puts.size(), 6);
        // Re-created: the facade is told the file is new.
        QCOMPARE(puts.last().arguments.value(5).toBool(), true);
        QCOMPARE(puts.first().arguments.value(5).toBool(), false);
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        // Success clears the counter, so later trouble with the same resource starts counting from
        // zero.
        QCOMPARE(task()->getMd5FailureCount(id), 0);
        QVERIFY(capture.contains(QStringLiteral("recreated missing blob")));
        Q_UNUSED(firstMd5)
    }

    void recreatedBlobWritesItsMd5Back()
    {
        const QByteArray id = storePackage(uploadTaskRandom(3000, 2));
        const quint32 uploadID = addBlobUpload(id);
        QVERIFY(uploadID);
        // Read before the run, as the row's MD5 is about to be overwritten.
        const QByteArray firstMd5 = CTransferManager::instance()->getNextUpload(spaceID(), false, false).getBlobMD5();
        QVERIFY(QFile::remove(outPath(id)));
        // The attempt is made to fail on purpose: after a success the row would be deleted and its
        // new MD5 and size could not be read.
        m_Fake->script(QStringLiteral("putBlob"), false, uploadTaskOtherError());
        runTask();
        QVERIFY(QFileInfo::exists(outPath(id)));
        // No condition is needed, as this test has queued a single upload.
        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT BlobMD5, Size FROM tbl_transferout"));
        QVERIFY(row.execute() && row.next());
        QCOMPARE(row.valueAsLongLong(1), QFileInfo(outPath(id)).size());
        QFile blob(outPath(id));
        QVERIFY(blob.open(QIODevice::ReadOnly));
        const QByteArray newMd5 = QCryptographicHash::hash(blob.readAll(), QCryptographicHash::Md5);
        QCOMPARE(row.valueAsByteArray(0), newMd5);
        // A new encryption: the MD5 the server is told is the new one.
        QVERIFY(newMd5 != firstMd5);
        // The value in the row, the value passed to the host and the hash of the file on disk must
        // agree. If only the file were renewed, the host would reject every attempt with a
        // checksum error.
        QCOMPARE(m_Fake->calls(QStringLiteral("putBlob")).first().arguments.value(2).toByteArray(), newMd5);
        QCOMPARE(CTransferManager::instance()->getNextUpload(spaceID(), false, false).getBlobMD5(), newMd5);
    }

    void blobWithoutLiveVersionIsDropped_data()
    {
        // The version can vanish at two moments: before the task looks at the upload, or while the
        // call is under way.
        QTest::addColumn<bool>("deletedBeforeRun");
        QTest::newRow("before the upload") << true;
        QTest::newRow("after a failed attempt") << false;
    }

    void blobWithoutLiveVersionIsDropped()
    {
        QFETCH(bool, deletedBeforeRun);
        unsigned int versionID = 0;
        const QByteArray id = storePackage(uploadTaskRandom(2000, 3), &versionID);
        QVERIFY(addBlobUpload(id));
        // Sets the flag bit that marks the version as deleted and keeps the other bits. The
        // package itself stays, so only the missing version can be the reason for the drop.
        const QString deleteVersion
            = QStringLiteral("UPDATE tbl_version SET Flags = Flags | 1 WHERE ID = %1").arg(versionID);
        if (deletedBeforeRun) {
            QVERIFY(CDBQuery::mkQuery(deleteVersion).execute());
        } else {
            // The callback runs inside the fake's putBlob, so the task still finds a live version
            // before the call and none after it. The failed call would otherwise leave the blob
            // queued for another attempt.
            m_Fake->script(QStringLiteral("putBlob"), false, uploadTaskOtherError());
            m_Fake->setOnCall([&](const CFakeHostTransfer::Call &) { CDBQuery::mkQuery(deleteVersion).execute(); });
        }
        CLogCapture capture;
        // Both ways end with the delay for an empty queue and not with the 120 s that follow an
        // ordinary refusal: there is nothing left to retry.
        QCOMPARE(runTask(), qint64(300000));
        QCOMPARE(m_Fake->calls(QStringLiteral("putBlob")).size(), deletedBeforeRun ? 0 : 1);
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QVERIFY(!QFileInfo::exists(outPath(id)));
    }

    // ---- The next run ------------------------------------------------------------------

    void nextRunFollowsTheOutcome_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<qint64>("callMs");
        QTest::addColumn<qint64>("next");
        QTest::addColumn<bool>("problems");
        // The long call is followed by a pause of twice its length, 2 x 200 s = 400 s. For a call
        // of 5 s that would be just 10 s; the expected pauses are then the fixed 30 s after a
        // network error and 120 s after another one.
        QTest::newRow("failed call of 200 s") << QStringLiteral("other") << qint64(200000) << qint64(400000) << true;
        QTest::newRow("network error of 5 s") << QStringLiteral("network") << qint64(5000) << qint64(30000) << true;
        QTest::newRow("other error of 5 s") << QStringLiteral("other") << qint64(5000) << qint64(120000) << true;
        QTest::newRow("success, nothing left") << QStringLiteral("success") << qint64(5000) << qint64(300000)
                                               << false;
    }

    void nextRunFollowsTheOutcome()
    {
        QFETCH(QString, outcome);
        QFETCH(qint64, callMs);
        QFETCH(qint64, next);
        QFETCH(bool, problems);
        const QByteArray id = storePackage(uploadTaskRandom(2000, 4));
        QVERIFY(addBlobUpload(id));
        if (outcome == QLatin1String("success"))
            m_Fake->script(QStringLiteral("putBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        else
            m_Fake->script(QStringLiteral("putBlob"), false,
                outcome == QLatin1String("network") ? uploadTaskNetworkError() : uploadTaskOtherError());
        CFakeClock *clock = m_Clock.get();
        // The fake clock moves on during the call, so the task measures a call of 200 s without
        // any real waiting. The clock is captured as a plain pointer; it outlives the fake in
        // cleanup().
        m_Fake->setOnCall([clock, callMs](const CFakeHostTransfer::Call &) { clock->advance(callMs); });
        QCOMPARE(runTask(), next);
        QCOMPARE(task()->isHavingProblems(), problems);
    }

    void favouritesHoldBack()
    {
        const QByteArray id = storePackage(uploadTaskRandom(2000, 5));
        QVERIFY(addBlobUpload(id));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Favourite");
        // The flag makes this Space a favourite. It needs an upload of its own in the queue as
        // well, since a favourite with nothing to send holds nobody back.
        options.flags = CSpace::SF_Favorite;
        QSharedPointer<CSpace> favourite = m_Fixture->spaces().addSpace(options);
        QVERIFY(favourite);
        QList<CUploadResource> list {CUploadResource(0, "FAVBLOB", favourite->getSpaceID(), QVector<unsigned int>(),
            10, CTransferTypes::DB_TRANSFERDEL_BLOB, CDBTransferOutFlag::Flags(), QByteArray(), QByteArray())};
        QVERIFY(CTransferManager::instance()->uploadMessageAndBlobs(favourite->getSpaceID(), list));
        QVERIFY(CTransferManager::instance()->hasFavoriteSpaceUpload());
        // The ordinary Space steps aside: no call is made, its row stays, and it looks again after
        // 60 s, sooner than after an empty run.
        QCOMPARE(runTask(), qint64(60000));
        QVERIFY(m_Fake->journal().isEmpty());
        QCOMPARE(uploadTaskRows(spaceID()), 1);
    }

    void depotLimitDelaysTheDepotsBlobs()
    {
        QSharedPointer<CSpace> sibling = m_Fixture->spaces().addSpace(QStringLiteral("Sibling"));
        // The sibling has a blob queued but its task is never performed. If its row changes, this
        // comes from the other Space's run.
        QVERIFY(sibling);
        // Both Spaces live in one depot.
        QVERIFY(m_Space->setServerGlobalId("DEPOT-1"));
        QVERIFY(sibling->setServerGlobalId("DEPOT-1"));
        QList<CUploadResource> list {CUploadResource(0, "SIBBLOB", sibling->getSpaceID(), QVector<unsigned int>(),
            10, CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferOutFlag::Flags(), QByteArray("m"), QByteArray())};
        QVERIFY(CTransferManager::instance()->uploadMessageAndBlobs(sibling->getSpaceID(), list));
        const QByteArray id = storePackage(uploadTaskRandom(2000, 6));
        QVERIFY(addBlobUpload(id));
        m_Fake->script(QStringLiteral("putBlob"), false, uploadTaskDepotFull());
        // These two checks make sure that the run really reaches putBlob. Otherwise a Space that
        // is not runnable would show up later as a missing call and point to the wrong place.
        QVERIFY(m_Space->isTransferOutRunnable());
        QVERIFY(CTransferManager::instance()->hasNextUpload(spaceID(), true));
        runTask();
        QCOMPARE(m_Fake->calls(QStringLiteral("putBlob")).size(), 1);
        const QString delayed = QStringLiteral("(Flags & %1) != 0").arg(int(CDBTransferOutFlag::Delayed));
        // One full answer marks the blobs of both Spaces, as they share a depot and the sibling's
        // blob would meet the same limit. The rows are only flagged; they stay queued.
        QCOMPARE(uploadTaskRows(spaceID(), delayed), 1);
        QCOMPARE(uploadTaskRows(sibling->getSpaceID(), delayed), 1);
    }

    // ---- Uploads that cannot go now are handed back ----------------------------------

    void heldResourceHandsTheUploadBack()
    {
        const QByteArray id = storePackage(uploadTaskRandom(2000, 7));
        const quint32 uploadID = addBlobUpload(id);
        QVERIFY(uploadID);
        {
            // Holds the resource for the length of this block, as another user of the same package
            // would. The closing brace releases it, and the second run then succeeds.
            CResourceReservation other(id);
            QVERIFY(other.isConfirmed());
            // No answer is scripted yet because the task must not get as far as calling the host.
            // The upload goes back to the queue unchanged, with the usual 120 s until the next
            // try.
            QCOMPARE(runTask(), qint64(120000));
            QVERIFY(m_Fake->journal().isEmpty());
            QVERIFY(handedOutOrQueued(uploadID));
        }
        m_Fake->script(QStringLiteral("putBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        QCOMPARE(runTask(), qint64(300000));
        QCOMPARE(uploadTaskRows(spaceID()), 0);
    }

    void refusedWorkingCacheHandsTheUploadBack()
    {
        const QByteArray id = storePackage(uploadTaskRandom(2000, 8));
        const quint32 uploadID = addBlobUpload(id);
        QVERIFY(uploadID);
        // Without its file the blob has to be written again, and that needs room in the working
        // cache. With the file present the full cache would not matter to this run.
        QVERIFY(QFile::remove(outPath(id)));
        QVERIFY(m_Cache->fill());
        // No delay of its own is scheduled here, unlike the 120 s after other uploads that are
        // handed back.
        QCOMPARE(runTask(), qint64(-1));
        QVERIFY(m_Fake->journal().isEmpty());
        QVERIFY(handedOutOrQueued(uploadID));
        m_Cache->drain();
    }

    void failedRecreationHandsTheUploadBack()
    {
        const QByteArray id = storePackage(uploadTaskRandom(2000, 9));
        const quint32 uploadID = addBlobUpload(id);
        QVERIFY(uploadID);
        // With the prepared file removed and the package deleted next, there is no source left to
        // build the blob from. The version row still exists, so the upload is not dropped as one
        // without a live version.
        QVERIFY(QFile::remove(outPath(id)));
        // The package is gone from the version cache as well.
        QVERIFY(CArchiveManager::instance()->deleteBlob(spaceID(), id, false));
        CLogCapture capture;
        // A failed recreation is treated as something that may pass: the row stays for a try in
        // 120 s, in contrast to the -1 of a refused working cache.
        QCOMPARE(runTask(), qint64(120000));
        QVERIFY(m_Fake->journal().isEmpty());
        QVERIFY(handedOutOrQueued(uploadID));
    }

    void undecryptablePublishingOptions_data()
    {
        QTest::addColumn<bool>("password");
        QTest::newRow("password") << true;
        QTest::newRow("key") << false;
    }

    void undecryptablePublishingOptions()
    {
        QFETCH(bool, password);
        const QByteArray content = uploadTaskRandom(500, 10);
        unsigned int versionID = 0;
        // The lambda is called before addPublishingUpload() returns. The flags announce both
        // protections, while only the value under test is filled with bytes that cannot be
        // decrypted.
        const quint32 uploadID = addPublishingUpload(content, &versionID, [password](CSetPublishDataEvent &view) {
            view.setPublishFlags(CPublish::PFlags(CPublish::P_PasswordProtected | CPublish::P_Encrypted));
            // Not encrypted for this user: the bytes are no crypter output.
            if (password)
                view.setPublishPassword("secret-password-in-clear");
            else
                view.setPublishEncryptionKey("secret-key-in-clear");
        });
        QVERIFY(uploadID);
        // Rules out the other way to avoid a call: for a version that is not published the job
        // would be dropped, and the check for a queued row would fail for another reason.
        QVERIFY(CDBAPI().isVersionPublished(versionID));
        CLogCapture capture;
        runTask();
        QVERIFY(m_Fake->calls(QStringLiteral("publishBlob")).isEmpty());
        QVERIFY(handedOutOrQueued(uploadID));
        // The failure gets logged, but the undecryptable value must not appear in any line. The
        // capture was started before the run so that it holds all of the run's texts.
        for (const QString &line : capture.texts()) {
            QVERIFY(!line.contains(QLatin1String("secret-password-in-clear")));
            QVERIFY(!line.contains(QLatin1String("secret-key-in-clear")));
        }
    }

    void withdrawnPublicationDropsItsJobQuietly_data()
    {
        // Each row is an SQL statement with a place for the version ID. The job becomes pointless
        // in three ways: its publication is withdrawn, or its version carries the flag for deleted
        // or for being deleted.
        QTest::addColumn<QString>("change");
        QTest::newRow("publication withdrawn")
            << "UPDATE tbl_publishedversion SET DeleteTime = 2.0, DeleterID = 1 WHERE VersionID = %1";
        QTest::newRow("version deleted") << "UPDATE tbl_version SET Flags = Flags | 1 WHERE ID = %1";
        QTest::newRow("version being deleted") << "UPDATE tbl_version SET Flags = Flags | 128 WHERE ID = %1";
    }

    void withdrawnPublicationDropsItsJobQuietly()
    {
        QFETCH(QString, change);
        const QByteArray content = uploadTaskRandom(500, 11);
        unsigned int versionID = 0;
        QVERIFY(addPublishingUpload(content, &versionID));
        // The change is made after queueing, as the user may withdraw a publication while its
        // upload waits.
        QVERIFY(CDBQuery::mkQuery(change.arg(versionID)).execute());
        CLogCapture capture;
        runTask();
        QVERIFY(m_Fake->calls(QStringLiteral("publishBlob")).isEmpty());
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QVERIFY(!QFileInfo::exists(outPath("PUBV")));
        // (The fixture's package totals never counted this blob, so their own
        // check may speak; the drop itself reports nothing.)
        QVERIFY2(!capture.assertConditions().contains(QStringLiteral("false")),
            qPrintable(capture.assertConditions().join(QStringLiteral("; "))));
        // The log text is what separates this normal course from a damaged job: both end with the
        // row gone and nothing published, see inconsistentPublishingJobIsReported().
        QVERIFY(capture.contains(QStringLiteral("Dropped publishing job of a withdrawn publication.")));
        QVERIFY(!capture.contains(QStringLiteral("Dropped invalid publishing job")));
    }

    void inconsistentPublishingJobIsReported()
    {
        const QByteArray content = uploadTaskRandom(500, 12);
        unsigned int versionID = 0;
        // An unpublishing event under an upload of the published file.
        QVERIFY(addPublishingUpload(content, &versionID, [](CSetPublishDataEvent &view) { view.setPublished(false); }));
        CLogCapture capture;
        runTask();
        QVERIFY(m_Fake->calls(QStringLiteral("publishBlob")).isEmpty());
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        // An upload of the file under an event that unpublishes it contradicts itself, so it
        // raises the assertion that the withdrawn case must not raise. The row is dropped all the
        // same, as no later run could make sense of it.
        QVERIFY(capture.assertConditions().contains(QStringLiteral("false")));
        QVERIFY(capture.contains(QStringLiteral("Dropped invalid publishing job")));
    }

    // ---- The whole road with the fake facade -------------------------------------------

    // A publication built and uploaded: the blob counts in the working-cache
    // totals by the amount its upload removes, also when the outgoing folder
    // is locally encrypted (its file is then larger than the version).
    void publishingKeepsTheTotals_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain outgoing folder") << false;
        QTest::newRow("locally encrypted outgoing folder") << true;
    }

    void publishingKeepsTheTotals()
    {
        QFETCH(bool, encrypted);
        CSuperPIN *superPin = CSuperPIN::instance();
        // CSuperPIN is a single instance for the whole process. The guard resets it even if a
        // check returns early, so the local encryption does not reach the following tests.
        const auto restore = qScopeGuard([superPin] { superPin->resetForTesting(); });
        if (encrypted) {
            // The keys are installed before any file is written, so the builder's output in the
            // outgoing folder is encrypted. The check below confirms that the folder counts as
            // such an area; without it the row could pass while testing plain files.
            superPin->installLocalKeyForTesting(CKeyAES::fromByteArray(QByteArray(32, '\x5e')),
                CKeyAES::fromByteArray(QByteArray(32, '\x21')));
            QVERIFY(CEncryptedFile::isInEncryptedArea(CPath(UploadRoadTest::transferOutFolder(*m_Space))));
        } else {
            superPin->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        }
        const QByteArray content = uploadTaskRandom(3000, 31);
        unsigned int versionID = 0;
        QVERIFY(!storePackage(content, &versionID).isEmpty());
        // The version is the package's entry.
        CDBQuery entry = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_version SET GlobalID = ? WHERE ID = ?"));
        // Gives the version the entry name under which storePackage() archived the content.
        // m_Serial still holds that package's number, as no other package has been stored since.
        entry.bindValue(0, QByteArray("ENTRY") + QByteArray::number(m_Serial));
        entry.bindValue(1, versionID);
        QVERIFY(entry.execute());
        // Loaded after the update, so that getGlobalID() returns the new ID, which the event and
        // the file name below depend on.
        const CDBVersion version = CDBVersion::getEntryByID(versionID);
        CDBQuery fileID = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_file SET GlobalID = ? WHERE ID = ?"));
        fileID.bindValue(0, QByteArray("PUBLISHEDFILE"));
        fileID.bindValue(1, version.getFileID());
        QVERIFY(fileID.execute());
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
            {{QStringLiteral("SpaceID"), spaceID()}, {QStringLiteral("FileID"), version.getFileID()},
                {QStringLiteral("VersionID"), versionID}, {QStringLiteral("PublisherID"), 1},
                {QStringLiteral("PublishTime"), 1.0}, {QStringLiteral("PublishName"), QStringLiteral("pub.bin")}}));
        CEvent event(CEventType::ET_SetPublishData);
        event.m_Header.initHeader(spaceID());
        event.m_SetPublishDataEvent.setVersionGlobalID(version.getGlobalID());
        event.m_SetPublishDataEvent.setPublishName(QStringLiteral("pub.bin"));
        event.m_SetPublishDataEvent.setPublished(true);
        QVERIFY(CDBAPI().insertEventOut(spaceID(), event.storeForDB(), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        // Taken before the builder runs, so the later comparisons see just what this publication
        // adds and removes.
        const qint64 before = (*m_Cache)->getTotalCacheSizes().totalTransferOutBlobPackageSize;
        m_Clock->advance(4000);
        CMessageBuilderTask builder(spaceID());
        SnapshotTaskTest::perform(&builder);
        const QString blob = outPath(version.getGlobalID());
        QVERIFY(QFileInfo::exists(blob));
        // The total has to grow by the size of the file on disk, which in the encrypted case is
        // more than the 3000 bytes of content. Counting the version's size would leave a remainder
        // once the upload subtracts the file.
        QCOMPARE((*m_Cache)->getTotalCacheSizes().totalTransferOutBlobPackageSize - before, QFileInfo(blob).size());

        // The run needs two answers: one for the published file and one for the message that tells
        // the other members about it.
        m_Fake->script(QStringLiteral("publishBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        m_Fake->script(QStringLiteral("putLog"), true, uploadTaskSuccess(ATransfer::ePutLog),
            {{QStringLiteral("logPos"), QStringLiteral("1_10")}});
        CLogCapture capture;
        runTask();
        QCOMPARE(m_Fake->calls(QStringLiteral("publishBlob")).size(), 1);
        QVERIFY(!QFileInfo::exists(blob));
        QVERIFY2(capture.assertConditions().isEmpty(), qPrintable(capture.assertConditions().join(QStringLiteral("; "))));
        // Back to the starting value, so adding and removing used the same amount.
        QCOMPARE((*m_Cache)->getTotalCacheSizes().totalTransferOutBlobPackageSize, before);
    }

    void queuedEventsBecomeBlobsThenOneMessage()
    {
        const QByteArray a = storePackage(uploadTaskRandom(4000, 11));
        const QByteArray b = storePackage(uploadTaskRandom(1000, 12));
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        // One event per package, queued as the client does it. The builder turns them into
        // uploads; this test does not queue any itself.
        for (const QByteArray &id : {a, b}) {
            CEvent event(CEventType::ET_CreateFileVersion);
            event.m_Header.initHeader(spaceID());
            event.m_CreateFileVersionEvent.setResourceGlobalID(id);
            event.m_CreateFileVersionEvent.setSize(1000);
            QVERIFY(CDBAPI().insertEventOut(spaceID(), event.storeForDB(), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        }
        m_Clock->advance(4000);
        CMessageBuilderTask builder(spaceID());
        SnapshotTaskTest::perform(&builder);
        // Two blobs and one message: both events share the message.
        QCOMPARE(uploadTaskRows(spaceID()), 3);

        m_Fake->script(QStringLiteral("putBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        m_Fake->script(QStringLiteral("putBlob"), true, uploadTaskSuccess(ATransfer::ePutBlob));
        m_Fake->script(QStringLiteral("putLog"), true, uploadTaskSuccess(ATransfer::ePutLog),
            {{QStringLiteral("logPos"), QStringLiteral("1_10")}});
        QCOMPARE(runTask(), qint64(300000));
        QStringList kinds;
        for (const CFakeHostTransfer::Call &call : m_Fake->journal())
            kinds << call.kind;
        // The blobs have to go before the message. A reader that finds the message may fetch the
        // blobs at once, so they must already be on the server.
        QCOMPARE(kinds, (QStringList {QStringLiteral("putBlob"), QStringLiteral("putBlob"), QStringLiteral("putLog")}));
        const QByteArray data = m_Fake->calls(QStringLiteral("putLog")).first().arguments.value(1).toByteArray();
        // The data handed to putLog has to start with these four bytes.
        QVERIFY(data.startsWith(QByteArray::fromHex("1C20DB0B")));
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QCOMPARE(QDir(UploadRoadTest::transferOutFolder(*m_Space)).entryList(QDir::Files), QStringList());
    }

    // The real WebDAV server: the blob lands under "data" and the log holds
    // one message whose payload decrypts with the Space key to the events.
    void roadToARealWebDavServer()
    {
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        CApacheDavHarness dav(QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY2(dav.start(), qPrintable(dav.log()));
        // The requests are to reach the WebDAV server, so the fake facade is taken out before the
        // Space is created there.
        m_Guard.reset();
        CTransferUrl url;
        bool made = false;
        // The facade is created and used on the same thread. It reports the new Space's address
        // through url, from which the local Space is then set up.
        uploadTaskOnThread([&]() {
            CHostTransfer facade;
            made = facade.createSpace(0, CTransferUrl::fromEncoded(dav.url(QStringLiteral("/")).toUtf8()), {}, 0,
                QString(), QStringLiteral("Road"), 0, QString(), QString(), QString(), QString(), 0, false, url);
        });
        QVERIFY2(made, qPrintable(dav.log()));
        m_Space.clear();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Road");
        options.url = url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        options.columns.insert(QStringLiteral("LogPageSize"), 10);
        m_Space = m_Fixture->spaces().addSpace(options);
        QVERIFY(m_Space);
        SnapshotTaskTest::makeRunnable(*m_Space);
        // Starts the incoming log at its beginning. The Space on the server is new, so nothing has
        // been read from it yet.
        QVERIFY(m_Space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("0_0"), true, nullptr));
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));

        const QByteArray id = storePackage(uploadTaskRandom(6000, 21));
        QVERIFY(!id.isEmpty());
        CEvent event(CEventType::ET_CreateFileVersion);
        event.m_Header.initHeader(spaceID());
        event.m_CreateFileVersionEvent.setResourceGlobalID(id);
        event.m_CreateFileVersionEvent.setSize(6000);
        QVERIFY(CDBAPI().insertEventOut(spaceID(), event.storeForDB(), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        m_Clock->advance(4000);
        CMessageBuilderTask builder(spaceID());
        SnapshotTaskTest::perform(&builder);
        // One blob and one message.
        QCOMPARE(uploadTaskRows(spaceID()), 2);

        uploadTaskOnThread([&]() { SnapshotTaskTest::perform(task()); });
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        // Nothing of the sent message stays in the transfer folders.
        const QDir transferIn(m_Space->getTransferInPath(QString()).absolutePathAndName());
        QVERIFY2(transferIn.entryList(QDir::Files).isEmpty(), qPrintable(transferIn.entryList(QDir::Files).join(',')));
        // Maps the Space's URL path to the server's folder on disk. Empty sections are skipped,
        // which removes slashes at both ends: "/Road/" becomes "Road" and is joined with a single
        // slash.
        const QString spaceFolder = dav.root() + QLatin1Char('/') + url.getUrl().path().section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty);
        QVERIFY2(QFileInfo::exists(spaceFolder + QStringLiteral("/data/") + QString::fromLatin1(id)),
            qPrintable(dav.requests().join(QLatin1Char('\n'))));

        // The log read back: one message, the queued event inside.
        CRecordingMessageSink sink;
        bool got = false;
        uploadTaskOnThread([&]() {
            CHostTransfer reader;
            got = reader.getLog(m_Space, CHostTransfer::getLogPosition(url, QString(), 10), url,
                CPath(m_Sources.filePath(QStringLiteral("log.tmp"))), CTransferTypes::DB_TRANSFERIN_MESSAGE,
                spaceID(), true);
        });
        QVERIFY(got);
        QCOMPARE(sink.m_Calls.size(), 1);
        QBuffer payload;
        payload.setData(sink.m_Calls.first().data);
        QVERIFY(payload.open(QIODevice::ReadOnly));
        QByteArray plain;
        // Decrypting with the Space's own key proves that the content was encrypted for its
        // members. The callback only tells the crypter to go on.
        QCOMPARE(CMessageCrypter::decryptAndReadMessage([] { return true; }, m_Space->getSpaceKeyBytes(), &payload,
                     plain, QStringLiteral("road")),
            CMessageCrypter::OK);
        QDataStream stream(plain);
        CEvent back;
        QVERIFY(back.loadEvent(stream));
        QCOMPARE(back.getEventType(), CEventType::ET_CreateFileVersion);
        QCOMPARE(back.m_CreateFileVersionEvent.getResourceGlobalID(), id);
        // Nothing may follow the one event, so the message carries exactly what was queued.
        QVERIFY(stream.atEnd());
    }

    // Many files to a real WebDAV server: the blobs go up several at once,
    // each with one PUT, and one message carries all their events. A blob
    // whose PUT is refused keeps its row and the message's: the message is
    // not written, the other blobs are done, and the next run sends the
    // refused blob and then the message.
    void parallelRoadToARealWebDavServer_data()
    {
        // The index of the blob whose PUT is refused; -1 means that none is.
        QTest::addColumn<int>("refused");
        QTest::newRow("all arrive") << -1;
        QTest::newRow("one blob refused, then retried") << 7;
    }
    void parallelRoadToARealWebDavServer()
    {
        QFETCH(int, refused);
        const int files = 200;
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        CApacheDavHarness dav(QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY2(dav.start(), qPrintable(dav.log()));
        m_Guard.reset();
        CTransferUrl url;
        bool made = false;
        uploadTaskOnThread([&]() {
            CHostTransfer facade;
            made = facade.createSpace(0, CTransferUrl::fromEncoded(dav.url(QStringLiteral("/")).toUtf8()), {}, 0,
                QString(), QStringLiteral("Many"), 0, QString(), QString(), QString(), QString(), 0, false, url);
        });
        QVERIFY2(made, qPrintable(dav.log()));
        m_Space.clear();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Many");
        options.url = url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        options.columns.insert(QStringLiteral("LogPageSize"), 10);
        m_Space = m_Fixture->spaces().addSpace(options);
        QVERIFY(m_Space);
        SnapshotTaskTest::makeRunnable(*m_Space);
        QVERIFY(m_Space->setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("0_0"), true, nullptr));
        QVERIFY(UploadRoadTest::unblockTransferOutFolder(*m_Space));

        QList<QByteArray> ids;
        for (int i = 0; i < files; ++i) {
            // Each file has its own size and content: sizes run from 1000 to 2393 bytes and seeds
            // from 100 to 299. A mix-up between blobs sent at the same time would therefore not go
            // unnoticed through equal data.
            const QByteArray id = storePackage(uploadTaskRandom(1000 + 7 * i, 100 + i));
            QVERIFY(!id.isEmpty());
            ids << id;
            CEvent event(CEventType::ET_CreateFileVersion);
            event.m_Header.initHeader(spaceID());
            event.m_CreateFileVersionEvent.setResourceGlobalID(id);
            event.m_CreateFileVersionEvent.setSize(1000 + 7 * i);
            QVERIFY(CDBAPI().insertEventOut(spaceID(), event.storeForDB(), CTransferTypes::DB_TRANSFEROUT_MESSAGE));
        }
        m_Clock->advance(4000);
        CMessageBuilderTask builder(spaceID());
        SnapshotTaskTest::perform(&builder);
        // 200 blobs and one message for all events.
        QCOMPARE(uploadTaskRows(spaceID()), files + 1);

        const QString spacePath = QLatin1Char('/') + url.getUrl().path().section(QLatin1Char('/'), 0, -1, QString::SectionSkipEmpty);
        const QString spaceFolder = dav.root() + spacePath;
        // Searches the log folder again at each call, including subfolders. It is used before and
        // after the message is written.
        const auto messageFiles = [&]() {
            QStringList found;
            QDirIterator it(spaceFolder + QStringLiteral("/log"), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            return found;
        };
        // Creating the Space has already caused requests; only those made from here on count
        // against the limit below.
        const int requestsBefore = dav.requests().size();
        if (refused >= 0) {
            // A folder in the blob's place: the server refuses its PUT.
            const QString obstacle = spaceFolder + QStringLiteral("/data/") + QString::fromLatin1(ids.at(refused));
            // The folder is given content so that it is not empty when the PUT meets it.
            QVERIFY(QDir().mkpath(obstacle + QStringLiteral("/inside")));
            dav.handOver(spaceFolder);
            uploadTaskOnThread([&]() { SnapshotTaskTest::perform(task()); });
            // The run ends with the batch that held the refused blob: the
            // blobs stored with it are done, the rest wait for the next run.
            const int left = uploadTaskRows(spaceID());
            // At least two rows remain, the refused blob and the message that names it. Fewer than
            // 201 means that at least one other blob got through in spite of the refusal.
            QVERIFY2(left >= 2 && left < files + 1, qPrintable(QString::number(left)));
            QVERIFY(CTransferManager::instance()->isBlobUploadScheduled(spaceID(), ids.at(refused)));
            QCOMPARE(uploadTaskRows(spaceID(), QStringLiteral("Type = %1").arg(int(CTransferTypes::DB_TRANSFEROUT_MESSAGE))), 1);
            QVERIFY2(messageFiles().isEmpty(), qPrintable(messageFiles().join(',')));
            for (int i = 0; i < files; ++i) {
                // A blob that has left the queue must exist on the server as a file. How many are
                // done depends on the batches, so each one is checked by its own state and no
                // count is expected.
                const bool done = !CTransferManager::instance()->isBlobUploadScheduled(spaceID(), ids.at(i));
                if (done)
                    QVERIFY(QFileInfo(spaceFolder + QStringLiteral("/data/") + QString::fromLatin1(ids.at(i))).isFile());
            }
            QVERIFY(task()->isHavingProblems());
            // Clears the way for the next run. The refused blob is still queued, so nothing has to
            // be added again.
            QVERIFY(QDir(obstacle).removeRecursively());
        }
        uploadTaskOnThread([&]() { SnapshotTaskTest::perform(task()); });
        QCOMPARE(uploadTaskRows(spaceID()), 0);
        QCOMPARE(messageFiles().size(), 1);
        for (const QByteArray &id : qAsConst(ids))
            QVERIFY(QFileInfo(spaceFolder + QStringLiteral("/data/") + QString::fromLatin1(id)).isFile());
        // Counted only when all blobs arrive, as the other case has a refused PUT and a second run
        // on top.
        if (refused < 0) {
            // One PUT per blob, a PUT, a MOVE and the slot's read-back for
            // the message, the page folder made once: no checks of what the
            // agent already knows.
            int requests = 0;
            const QStringList answered = dav.requests();
            for (int i = requestsBefore; i < answered.size(); ++i) {
                // Requests answered with 401 are the server's demand for credentials and repeat a
                // request that is counted anyway. Their number depends on the connections opened.
                if (!answered.at(i).endsWith(QLatin1String(" 401")))
                    ++requests;
            }
            // The steps named above add up to 204 for 200 files, so the limit of 206 leaves room
            // for two more. A check before each PUT would add 200 and fail clearly.
            QVERIFY2(requests <= files + 6, qPrintable(answered.mid(requestsBefore).join('\n')));
        }

        // A reader of the log finds one message naming every blob.
        CRecordingMessageSink sink;
        bool got = false;
        uploadTaskOnThread([&]() {
            CHostTransfer reader;
            got = reader.getLog(m_Space, CHostTransfer::getLogPosition(url, QString(), 10), url,
                CPath(m_Sources.filePath(QStringLiteral("many.tmp"))), CTransferTypes::DB_TRANSFERIN_MESSAGE,
                spaceID(), true);
        });
        QVERIFY(got);
        QCOMPARE(sink.m_Calls.size(), 1);
        QBuffer payload;
        payload.setData(sink.m_Calls.first().data);
        QVERIFY(payload.open(QIODevice::ReadOnly));
        QByteArray plain;
        QCOMPARE(CMessageCrypter::decryptAndReadMessage([] { return true; }, m_Space->getSpaceKeyBytes(), &payload,
                     plain, QStringLiteral("many")),
            CMessageCrypter::OK);
        QDataStream stream(plain);
        QSet<QByteArray> named;
        // The number of events is not known from outside, so the stream is read to its end. A
        // loading error stops the test at once, which also keeps the loop from running on a stream
        // that no longer advances.
        while (!stream.atEnd()) {
            CEvent back;
            QVERIFY(back.loadEvent(stream));
            named.insert(back.m_CreateFileVersionEvent.getResourceGlobalID());
        }
        // Compared as sets, because blobs sent in parallel give no order to rely on. A missing or
        // a foreign ID makes the sets differ.
        QCOMPARE(named, QSet<QByteArray>(ids.begin(), ids.end()));
    }
};

// Provides the program's entry point for this class. The moc file is included after it because the
// class with Q_OBJECT is defined in a source file and not in a header.
KM_TEST_MAIN(TestUploadTask)
#include "tst_uploadtask.moc"
