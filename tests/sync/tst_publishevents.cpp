/*
 * Runs publish, unpublish, comment and version-deletion events through the synchronizer and checks
 * what they leave in the database, the log, the queue of outgoing events and the recorded
 * transfers. Helpers build an event with a chosen sender and origin, and the origin decides the
 * path: EO_Gui is a change made on this device, which is applied and queued for the server, while
 * EO_Log is an event read from the log, sent by a peer or by this device itself. A change of one's
 * own thus comes by twice, and several tests check that the second time repeats nothing. Mail and
 * transfers go to recording objects that the tests inspect afterwards.
 */
#include <QtTest>

#include <memory>

#include "RegServerCom/SendMessage.h"
#include "core/Space.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "transfer/UploadResource.h"
#include "events/Event.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// 2030-04-02 10:00 UTC.
const qint64 s_PublishEventsNow = 1901354400000;

// Records each e-mail with the number of events queued for the server at
// that moment; fails when told to.
class CPublishEventsMail : public CSendMessage
{
public:
    // Notes the receivers, the comment and how many events were already queued for the Space at
    // that moment, so a test can check the order of queuing and mailing. The notes are taken
    // before the preset result is returned, so a mail that fails is recorded too.
    bool sendEmail(NotificationType, quint32 spaceID, quint32, quint32, quint32 commentID, const QString &,
        const QString &, const QStringList &receivers, bool) override
    {
        sent << receivers;
        eventsOutAtSend << MemberEventTestUtil::eventsOut(spaceID).size();
        comments << commentID;
        return !fails;
    }
    QList<QStringList> sent;
    QList<int> eventsOutAtSend;
    QList<quint32> comments;
    bool fails = false;
};

// Looks the publication up by version, withdrawn or not, since tests read the deleter and delete
// time through it. Without a row the result is an empty object, which callers test with isEmpty().
CDBPublishedVersion publishEventsPublication(quint32 versionID)
{
    bool ok = false;
    return CDBPublishedVersion::getEntryByVersionID(versionID, false, &ok);
}

// Gives a marker for a value that cannot be decrypted, so that it does not pass for an empty one.
QByteArray publishEventsPlain(const QByteArray &encrypted)
{
    QByteArray plain;
    if (!CLocalCrypter().decrypt([] { return true; }, encrypted, plain))
        return QByteArray("<undecryptable>");
    return plain;
}

// Encrypts with the local crypter, the form in which a key or URL path is put into the event.
QByteArray publishEventsSealed(const QByteArray &plain)
{
    QByteArray encrypted;
    CLocalCrypter().encrypt([] { return true; }, plain, encrypted);
    return encrypted;
}

} // namespace

class TestPublishEvents : public QObject, public CSynchronizerTestBase
{
    Q_OBJECT

    CPublishEventsMail m_Mail;
    // The instance that was set before init(). cleanup() puts it back, so m_Mail does not stay the
    // receiver after a test.
    CSendMessage *m_PreviousMail = nullptr;


    // Builds the event of a first or renewed publication. The event names the version by its
    // global ID, not by the local row ID passed in, and its time is 9:00, one hour before the test
    // clock.
    CEvent publishEvent(quint32 versionID, const QByteArray &sender, CEventType::EventOrigin origin)
    {
        CEvent ev = handlerEvent(CEventType::ET_SetPublishData, sender, origin);
        CSetPublishDataEvent &view = ev.m_SetPublishDataEvent;
        view.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        view.setPublisherID(sender);
        view.setPublished(true);
        view.setPublishTime(QDateTime(QDate(2030, 4, 2), QTime(9, 0), Qt::UTC));
        view.setPublishName(QStringLiteral("shared.txt"));
        return ev;
    }

    // Uses the same event type as publishing; the unpublished mark makes the difference. The
    // publish time field carries the moment of withdrawal here, 9:10, which ends up as the row's
    // delete time.
    CEvent unpublishEvent(quint32 versionID, const QByteArray &sender, CEventType::EventOrigin origin)
    {
        CEvent ev = handlerEvent(CEventType::ET_SetPublishData, sender, origin);
        CSetPublishDataEvent &view = ev.m_SetPublishDataEvent;
        view.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        view.setPublisherID(sender);
        view.setUnPublished(true);
        view.setPublishTime(QDateTime(QDate(2030, 4, 2), QTime(9, 10), Qt::UTC));
        return ev;
    }

    // Version 0 leaves the version's global ID unset, which makes this a comment on the Space
    // itself. The comment's own global ID is what identifies it when the event comes again.
    CEvent commentEvent(quint32 versionID, const QByteArray &globalID, const QByteArray &sender,
        CEventType::EventOrigin origin)
    {
        CEvent ev = handlerEvent(CEventType::ET_SetCommentData, sender, origin);
        CSetCommentDataEvent &view = ev.m_SetCommentDataEvent;
        if (versionID != 0)
            view.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        view.setCommentGlobalID(globalID);
        view.setCommented(true);
        view.setCommenterID(sender);
        view.setCommentTime(QDateTime(QDate(2030, 4, 2), QTime(9, 20), Qt::UTC));
        view.setComment(QStringLiteral("nice"));
        return ev;
    }

    // A file whose content is on disk (or only in the database).
    quint32 version(bool inFS = true)
    {
        CSpaceTreeBuilder::Options o;
        o.inFS = inFS;
        m_Tree->file(QStringLiteral("/p.txt"), "published", o);
        return m_Tree->versionID(QStringLiteral("/p.txt"));
    }

    // A publication row of the version, withdrawn when asked.
    quint32 publication(quint32 versionID, bool withdrawn)
    {
        // The row is the peer's, dated March and named old.txt, so that values taken over from an
        // event (April, shared.txt) can be told from those that stayed. Returns the row's ID, or 0
        // when it could not be stored, which callers check.
        const CDBVersion v = SynchronizerTestUtil::version(versionID);
        CDBPublishedVersion row;
        row.setSpaceID(v.getSpaceID());
        row.setFileID(v.getFileID());
        row.setVersionID(v.getID());
        row.setPublisherID(m_Peer.deviceIDs.value(0));
        row.setPublishTime(QDateTime(QDate(2030, 3, 1), QTime(8, 0), Qt::UTC));
        row.setPublishName(QStringLiteral("old.txt"));
        if (withdrawn) {
            row.setDeleterID(m_Peer.deviceIDs.value(0));
            row.setDeleteTime(QDateTime(QDate(2030, 3, 2), QTime(8, 0), Qt::UTC));
        }
        if (!row.commitDB(CDBPublishedVersion::CommitAuto))
            return 0;
        return row.getID();
    }

    // Flattens the recorded upload calls, each of which may carry several resources, and keeps
    // those of one type. Blob deletions are looked for here because they are handed to the
    // transfer manager as uploads.
    QList<CUploadResource> transferDeletes(CTransferTypes::Type type) const
    {
        QList<CUploadResource> found;
        for (const CRecordingTransferManager::UploadCall &call : m_Transfers->getUploadCalls()) {
            for (const CUploadResource &resource : call.resources) {
                if (resource.getType() == type)
                    found << resource;
            }
        }
        return found;
    }

private slots:
    void init()
    {
        setUpSynchronizer(s_PublishEventsNow, QStringLiteral("Publish"), WithPeer | RecordTransfers);
        // A failed check inside setUpSynchronizer() returns only from that function, so the
        // failure has to be asked for here before going on.
        if (QTest::currentTestFailed())
            return;
        // m_Mail belongs to the test object, which lives on from test to test, so its records and
        // the failure switch are reset by hand.
        m_Mail.sent.clear();
        m_Mail.eventsOutAtSend.clear();
        m_Mail.comments.clear();
        m_Mail.fails = false;
        m_PreviousMail = CSendMessage::setInstanceForTesting(&m_Mail);
    }

    void cleanup()
    {
        CSendMessage::setInstanceForTesting(m_PreviousMail);
        tearDownSynchronizer();
    }

    // ---- Publishing ---------------------------------------------------------------

    // A withdrawn publication is taken up again in its row.
    void publishReusesWithdrawnRow()
    {
        const quint32 versionID = version();
        const quint32 row = publication(versionID, true);
        QVERIFY(row != 0);
        CEvent ev = publishEvent(versionID, peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBPublishedVersion after = publishEventsPublication(versionID);
        // The row keeps its ID and loses its deleter and delete time, and the count of one below
        // shows that no second row was added beside it.
        QCOMPARE(after.getID(), row);
        QCOMPARE(after.getDeleterID(), 0u);
        QVERIFY(after.getDeleteTime().isNull());
        QCOMPARE(after.getPublishName(), QStringLiteral("shared.txt"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_publishedversion")), 1);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionPublished), 1);
    }

    // A missing publisher is reported through an assert condition but does not stop the event: the
    // sender's device is entered as publisher instead.
    void publishWithoutPublisherNamesTheSender()
    {
        const quint32 versionID = version();
        CEvent ev = publishEvent(versionID, peer(), CEventType::EO_Log);
        ev.m_SetPublishDataEvent.setPublisherID(QByteArray());
        CLogCapture log;
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QVERIFY(log.assertConditions().contains(QStringLiteral("!ev.isPublished() && !ev.isUnPublished()")));
        QCOMPARE(publishEventsPublication(versionID).getPublisherID(), m_Peer.deviceIDs.value(0));
    }

    // Stored under the local key; an empty value stays empty.
    void publishKeysReencrypted_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("key") << QByteArray("secret-key");
        QTest::newRow("no key") << QByteArray();
    }

    // The incoming values are decrypted and encrypted anew before they are stored. For the key,
    // the stored bytes must differ from the ones sent while both decrypt to the same text, so the
    // plain values are what can be compared.
    void publishKeysReencrypted()
    {
        QFETCH(QByteArray, key);
        const quint32 versionID = version();
        CEvent ev = publishEvent(versionID, peer(), CEventType::EO_Log);
        const QByteArray sentKey = key.isEmpty() ? QByteArray() : publishEventsSealed(key);
        ev.m_SetPublishDataEvent.setPublishEncryptionKey(sentKey);
        ev.m_SetPublishDataEvent.setPublishShortUrlPath(publishEventsSealed("short/path"));
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBPublishedVersion after = publishEventsPublication(versionID);
        if (key.isEmpty()) {
            QVERIFY(after.getKey().isEmpty());
        } else {
            QVERIFY(after.getKey() != sentKey);
            QCOMPARE(publishEventsPlain(after.getKey()), key);
        }
        QCOMPARE(publishEventsPlain(after.getShortUrlPath()), QByteArray("short/path"));
    }

    // What cannot be decrypted is handed back unchanged, not dropped or emptied.
    void recryptKeepsWhatItCannotRead()
    {
        QCOMPARE(recrypt(QByteArray()), QByteArray());
        QCOMPARE(recrypt(QByteArray("\x07garbage")), QByteArray("\x07garbage"));
    }

    // The content is not here: the publication waits for it, and once it
    // came the same event goes out once, naming the one entry.
    void guiPublishWaitsForContentOnce()
    {
        const quint32 versionID = version(false);
        const QByteArray resource = SynchronizerTestUtil::version(versionID).getResourceID();
        QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        QVERIFY(queue);
        CEvent ev = publishEvent(versionID, me(), CEventType::EO_Gui);
        ev.m_Header.setEventID(41);
        ev.m_Header.setEventGroupGlobalID("PUBLISH-GROUP");
        // The event enters through the queue and not straight into process(), because holding it
        // back and offering it again is the queue's work.
        QList<CGuiEvent> action {CGuiEvent(spaceID(), ev)};
        QCOMPARE(queue->add(action).size(), 1);

        CEvent first = queue->getNext();
        first.m_Header.setEventOrigin(CEventType::EO_Gui);
        // process() returns false here, yet its work is not undone: the log entry and the
        // publication row stay. What is held back is the event for the server, and one download of
        // the version's content is requested.
        QVERIFY(!m_Synchronizer->process(first));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::WaitForDownload);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionPublished), 1);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
        QCOMPARE(m_Transfers->getDownloadRequests().size(), 1);
        QCOMPARE(m_Transfers->getDownloadRequests().first().resourceID, resource);
        QVERIFY(!publishEventsPublication(versionID).isEmpty());
        // While it waits, the event is not offered as queued, so it is not run again before the
        // content is there.
        QVERIFY(!queue->hasNext(CGuiEventManager::PS_Queued));

        // The content arrives.
        CDBQuery mark = CDBQuery::mkPrepared(QStringLiteral("UPDATE tbl_version SET Flags = Flags | ? WHERE ID = ?"));
        mark.bindValue(0, QVariant(int(CDBVersionFlag::OfflineArchived)));
        mark.bindValue(1, QVariant(versionID));
        QVERIFY(mark.execute());
        queue->downloadComplete(resource, true);
        QVERIFY(queue->hasNext(CGuiEventManager::PS_Queued));
        CEvent again = queue->getNext();
        again.m_Header.setEventOrigin(CEventType::EO_Gui);
        // The event now carries the ID of the log entry from the first run, so the second run need
        // not write another.
        QVERIFY(again.m_Header.getLogID() != 0);
        QVERIFY(m_Synchronizer->process(again));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        queue->complete(again, true);

        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionPublished), 1);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        QCOMPARE(out.first().getEventType(), CEventType::ET_SetPublishData);
        // Counts by both type and ID, which ties the outgoing event to the very entry made in the
        // first run.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("Type = %1 AND ID = %2")
                         .arg(int(CDBLogType::LT_VersionPublished))
                         .arg(out.first().m_Header.getLogID())),
            1);
    }

    // Content in the folder: forwarded at once, naming its entry.
    void guiPublishOfLocalContentForwards()
    {
        const quint32 versionID = version(true);
        CEvent ev = publishEvent(versionID, me(), CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const QList<CEvent> out = MemberEventTestUtil::eventsOut(spaceID());
        QCOMPARE(out.size(), 1);
        // With the content at hand nothing has to wait, so a single process() call both logs the
        // publication and queues the event, and the event's log ID is that of the entry just
        // written.
        QCOMPARE(out.first().m_Header.getLogID(), SynchronizerTestUtil::lastLogEntry().getID());
        QCOMPARE(m_Transfers->getDownloadRequests().size(), 0);
    }

    // ---- Unpublishing ----------------------------------------------------------------

    void unpublishNeverPublishedIsSkipped()
    {
        // Skipping is not a failure: process() returns true with the status Skip, the missing row
        // is reported as an assert condition, and no row is created to hold the withdrawal.
        const quint32 versionID = version();
        CLogCapture log;
        CEvent ev = unpublishEvent(versionID, peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Skip);
        QVERIFY(log.assertConditions().contains(QStringLiteral("!publishedVersion.isEmpty()")));
        QVERIFY(publishEventsPublication(versionID).isEmpty());
    }

    // The blob goes on the server only when this device reads back its own
    // unpublish.
    void unpublishReadBack_data()
    {
        QTest::addColumn<bool>("own");
        QTest::newRow("own") << true;
        QTest::newRow("another member's") << false;
    }

    void unpublishReadBack()
    {
        QFETCH(bool, own);
        const quint32 versionID = version();
        // The publication is the peer's in both cases, so what decides about the blob is who sent
        // the unpublish, not who published.
        QVERIFY(publication(versionID, false) != 0);
        CEvent ev = unpublishEvent(versionID, own ? me() : peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBPublishedVersion after = publishEventsPublication(versionID);
        QCOMPARE(after.getDeleteTime(), QDateTime(QDate(2030, 4, 2), QTime(9, 10), Qt::UTC));
        QCOMPARE(after.getDeleterID(), own ? m_Me.deviceIDs.value(0) : m_Peer.deviceIDs.value(0));
        const QList<CUploadResource> deletes = transferDeletes(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB);
        QCOMPARE(deletes.size(), own ? 1 : 0);
        // A change of one's own adds no entry when it is read back; another member's is new to
        // this device and gets one.
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionUnpublished), own ? 0 : 1);
        if (own) {
            QCOMPARE(deletes.first().getGlobalID(), SynchronizerTestUtil::version(versionID).getGlobalID());
            QCOMPARE(deletes.first().getEvent(), ev.storeForDB());
        }
    }

    // This device's own publish or unpublish polled back from the log after
    // a later change of the publication: the row keeps the later state, and
    // no blob is deleted under a later publication.
    void ownChangeReadBackKeepsTheLaterRow_data()
    {
        QTest::addColumn<bool>("publishes");
        QTest::addColumn<QTime>("rowPublished");
        QTest::addColumn<QTime>("rowWithdrawn");
        QTest::addColumn<int>("blobDeletes");
        // Events: publish at 9:00, unpublish at 9:10.
        QTest::newRow("publish read back after the unpublish") << true << QTime(9, 0) << QTime(9, 10) << 0;
        QTest::newRow("publish read back, already applied") << true << QTime(9, 0) << QTime() << 0;
        QTest::newRow("unpublish read back after a new publish") << false << QTime(9, 30) << QTime(9, 10) << 0;
        QTest::newRow("unpublish read back after a new publish, never withdrawn here")
            << false << QTime(9, 30) << QTime() << 0;
        // Here the withdrawal in the row is the event's own, 9:10, and no later publication covers
        // it, so the blob still has to go. In the two cases above the row was published at 9:30,
        // so the unpublish of 9:10 is out of date and a deletion would hit the new blob.
        QTest::newRow("unpublish read back, already applied") << false << QTime(9, 0) << QTime(9, 10) << 1;
    }

    void ownChangeReadBackKeepsTheLaterRow()
    {
        QFETCH(bool, publishes);
        QFETCH(QTime, rowPublished);
        QFETCH(QTime, rowWithdrawn);
        QFETCH(int, blobDeletes);
        const quint32 versionID = version();
        const CDBVersion v = SynchronizerTestUtil::version(versionID);
        CDBPublishedVersion row;
        row.setSpaceID(v.getSpaceID());
        row.setFileID(v.getFileID());
        row.setVersionID(v.getID());
        row.setPublisherID(m_Me.deviceIDs.value(0));
        row.setPublishTime(QDateTime(QDate(2030, 4, 2), rowPublished, Qt::UTC));
        row.setPublishName(QStringLiteral("later.txt"));
        // A null QTime is invalid, so the cases that pass one get a row that was not withdrawn.
        if (rowWithdrawn.isValid()) {
            row.setDeleterID(m_Me.deviceIDs.value(0));
            row.setDeleteTime(QDateTime(QDate(2030, 4, 2), rowWithdrawn, Qt::UTC));
        }
        QVERIFY(row.commitDB(CDBPublishedVersion::CommitAuto));
        // Read back from the database, so that both sides of the comparisons below went through
        // the same storage.
        const CDBPublishedVersion before = publishEventsPublication(versionID);

        CEvent ev = publishes ? publishEvent(versionID, me(), CEventType::EO_Log)
                                 : unpublishEvent(versionID, me(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBPublishedVersion after = publishEventsPublication(versionID);
        QCOMPARE(after.getPublishTime(), before.getPublishTime());
        QCOMPARE(after.getDeleteTime(), before.getDeleteTime());
        QCOMPARE(after.getDeleterID(), before.getDeleterID());
        // The events say shared.txt or give no name, so this name shows that the row was not
        // overwritten.
        QCOMPARE(after.getPublishName(), QStringLiteral("later.txt"));
        QCOMPARE(transferDeletes(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB).size(), blobDeletes);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionPublished), 0);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_VersionUnpublished), 0);
    }

    void guiUnpublishCancelsTransfers()
    {
        const quint32 versionID = version();
        QVERIFY(publication(versionID, false) != 0);
        CEvent ev = unpublishEvent(versionID, me(), CEventType::EO_Gui);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        // The blob goes by the version's global ID. Transfers in both directions are cancelled
        // under it at once, but its deletion on the server is not yet asked for; that follows when
        // the event is read back, as unpublishReadBack() shows.
        const QByteArray blob = SynchronizerTestUtil::version(versionID).getGlobalID();
        QCOMPARE(m_Transfers->uploads, QList<QByteArray>() << blob);
        QCOMPARE(m_Transfers->downloads, QList<QByteArray>() << blob);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 1);
        QCOMPARE(transferDeletes(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB).size(), 0);
    }

    // The event carries neither the published nor the unpublished mark, so it counts as a change
    // to an existing publication. It brings only an expiry time, and the log entry must list that
    // and no flags, which the event did not touch.
    void changeOfPublishData()
    {
        const quint32 versionID = version();
        QVERIFY(publication(versionID, false) != 0);
        CEvent ev = handlerEvent(CEventType::ET_SetPublishData, peer(), CEventType::EO_Log);
        ev.m_SetPublishDataEvent.setVersionGlobalID(SynchronizerTestUtil::version(versionID).getGlobalID());
        ev.m_SetPublishDataEvent.setPublisherID(peer());
        const QDateTime expiry(QDate(2030, 6, 1), QTime(0, 0), Qt::UTC);
        ev.m_SetPublishDataEvent.setPublishExpiryTime(expiry);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(publishEventsPublication(versionID).getExpiryTime(), expiry);
        const CDBLog entry = SynchronizerTestUtil::lastLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_VersionPublishMetaChanged));
        QVERIFY(entry.getMetas().contains(CDBLogMetaType::LMT_PublishExpiryTime));
        QVERIFY(!entry.getMetas().contains(CDBLogMetaType::LMT_PublishFlags));
    }

    // Reading back one's own deletion of a published version ends the
    // publication and has its blob deleted with an unpublish naming the
    // deleter.
    void deletingPublishedVersion()
    {
        CSpaceTreeBuilder::Options o;
        o.versions = 2;
        o.inFS = false;
        m_Tree->file(QStringLiteral("/two.txt"), "content", o);
        const quint32 oldest = m_Tree->versionIDs(QStringLiteral("/two.txt")).first();
        QVERIFY(publication(oldest, false) != 0);
        CEvent ev = handlerEvent(CEventType::ET_DeleteFileVersion, me(), CEventType::EO_Log);
        ev.m_DeleteFileVersionEvent.setVersionGlobalID(SynchronizerTestUtil::version(oldest).getGlobalID());
        ev.m_DeleteFileVersionEvent.setVersionDeleterID(me());
        const QDateTime deleted(QDate(2030, 4, 2), QTime(9, 29), Qt::UTC);
        ev.m_DeleteFileVersionEvent.setVersionDeleteTime(deleted);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBPublishedVersion after = publishEventsPublication(oldest);
        // Whoever deletes the version becomes the deleter of the publication, with the same time,
        // although the peer had published it.
        QCOMPARE(after.getDeleterID(), m_Me.deviceIDs.value(0));
        QCOMPARE(after.getDeleteTime(), deleted);
        const QList<CUploadResource> deletes = transferDeletes(CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB);
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.first().getGlobalID(), SynchronizerTestUtil::version(oldest).getGlobalID());
        CEvent unpublish;
        // No unpublish event was passed in; this one was made from the deletion. Its publish time
        // is the time of deletion, its publisher is the one who deleted, and the name comes from
        // the publication row.
        QVERIFY(unpublish.loadEvent(deletes.first().getEvent()));
        QCOMPARE(unpublish.getEventType(), CEventType::ET_SetPublishData);
        QCOMPARE(unpublish.m_SetPublishDataEvent.getPublisherID(), me());
        QVERIFY(unpublish.m_SetPublishDataEvent.isUnPublished());
        QCOMPARE(unpublish.m_SetPublishDataEvent.getPublishTime(), deleted);
        QCOMPARE(unpublish.m_SetPublishDataEvent.getPublishName(), QStringLiteral("old.txt"));
    }

    // ---- Comments ----------------------------------------------------------------------

    void repeatedCommentInsertsNothing()
    {
        const quint32 versionID = version();
        CEvent ev = commentEvent(versionID, "COMMENT-1", peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment")), 1);
        const int entries = CDBFixture::count(QStringLiteral("tbl_log"));
        // A comment is known by its global ID. The second event is a full success, not a skip, but
        // adds neither a comment nor a log entry.
        CEvent again = commentEvent(versionID, "COMMENT-1", peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(again));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), entries);
    }

    void commentOnTheSpace()
    {
        // The spy has to exist before process() runs, since it sees only signals sent after it was
        // connected.
        QSignalSpy commented(m_Synchronizer.get(), &CFSDBOperations::spaceCommented);
        CEvent ev = commentEvent(0, "SPACE-COMMENT", peer(), CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        const CDBLog entry = SynchronizerTestUtil::lastLogEntry();
        QCOMPARE(int(entry.getType()), int(CDBLogType::LT_SpaceCommentCreated));
        // Zero for both file and version marks a comment on the Space, in the log entry as well as
        // in the comment row checked below.
        QCOMPARE(entry.getMetas().value(CDBLogMetaType::LMT_FileID).getValue(), 0ull);
        QCOMPARE(entry.getMetas().value(CDBLogMetaType::LMT_VersionID).getValue(), 0ull);
        QCOMPARE(commented.size(), 1);
        QCOMPARE(commented.first().at(0).toUInt(), spaceID());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment"), QStringLiteral("FileID = 0 AND VersionID = 0")), 1);
    }

    // The e-mail goes after the event was queued; the read-back sends none.
    void guiCommentSendsMailOnce()
    {
        const quint32 versionID = version();
        CEvent ev = commentEvent(versionID, "MAILED", me(), CEventType::EO_Gui);
        ev.m_SetCommentDataEvent.setEmailUsers({QStringLiteral("a@example.invalid")});
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(m_Mail.sent.size(), 1);
        QCOMPARE(m_Mail.eventsOutAtSend, QList<int>() << 1);
        QCOMPARE(m_Mail.sent.first(), QStringList() << QStringLiteral("a@example.invalid"));

        // The event just queued serves as its own read-back. Only the origin changes, so sender
        // and comment ID match what is already stored and no second comment may appear.
        CEvent back = MemberEventTestUtil::eventsOut(spaceID()).first();
        back.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(m_Synchronizer->process(back));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(m_Mail.sent.size(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment")), 1);
    }

    // The mail goes out after the event was queued, so its failure comes late, when there is
    // already work to undo. Comment, log entry and outgoing event must all be gone afterwards, or
    // other members would receive a comment that failed here.
    void failingMailRollsCommentBack()
    {
        const quint32 versionID = version();
        m_Mail.fails = true;
        CEvent ev = commentEvent(versionID, "UNSENT", me(), CEventType::EO_Gui);
        ev.m_SetCommentDataEvent.setEmailUsers({QStringLiteral("a@example.invalid")});
        QVERIFY(!m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Error);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment")), 0);
        QCOMPARE(MemberEventTestUtil::eventsOut(spaceID()).size(), 0);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_CommentCreated), 0);
    }

    void deletingComments_data()
    {
        QTest::addColumn<bool>("known");
        QTest::newRow("known comment") << true;
        QTest::newRow("unknown comment") << false;
    }

    // Deleting a comment this device does not have still succeeds, but it writes no log entry and
    // leaves no deleted row behind.
    void deletingComments()
    {
        QFETCH(bool, known);
        const quint32 versionID = version();
        if (known) {
            CEvent add = commentEvent(versionID, "TO-DELETE", peer(), CEventType::EO_Log);
            QVERIFY(m_Synchronizer->process(add));
        }
        CEvent ev = commentEvent(versionID, "TO-DELETE", peer(), CEventType::EO_Log);
        // commentEvent() marks the event as a new comment, so that mark has to be cleared or the
        // event would carry both.
        ev.m_SetCommentDataEvent.setCommented(false);
        ev.m_SetCommentDataEvent.setUnCommented(true);
        QVERIFY(m_Synchronizer->process(ev));
        QCOMPARE(m_Synchronizer->m_Status, CFSDBOperations::Success);
        QCOMPARE(SynchronizerTestUtil::logEntries(CDBLogType::LT_CommentDeleted), known ? 1 : 0);
        // The row stays and gets a delete time. The condition rules out both NULL and 0, so a row
        // whose delete time is unset in either form does not count as deleted.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_comment"), QStringLiteral("DeleteTime IS NOT NULL AND DeleteTime <> 0")),
            known ? 1 : 0);
    }
};

KM_TEST_MAIN(TestPublishEvents)
#include "tst_publishevents.moc"
