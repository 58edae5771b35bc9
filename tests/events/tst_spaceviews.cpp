/*
 * Qt Test suite that takes the views of Space related events through setting, storing, loading and
 * reading. Most tests write through a view inside a storable event, send it through roundTripDB or
 * roundTripWeb, and read the loaded event through the same view. Using both forms shows what stays
 * local: the publish password and a comment's e-mail users survive in the database form but not in
 * the web form. Presence is checked apart from values, because zero and empty are legal settings
 * that must differ from settings never made. The last test uses views without an event and counts
 * the assertions they report.
 */
#include <QtTest>

#include "events/Event.h"
#include "misc/MetaData.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using B = CEventAttributeBase;
using ET = CEventType;

namespace {
// The views of publishing, inboxes, comments, read confirmations, Space
// settings, snapshots and task synchronisation with the types each accepts.
QMap<QString, EventTestUtil::ViewProbe> spaceViewProbes()
{
    using EventTestUtil::viewProbe;
    // The names are the keys by which validity() finds a probe again, so each must be unique. Each
    // view is paired with a single accepted type.
    return {
        {"CSetPublishDataEvent",
            viewProbe({ET::ET_SetPublishData}, &CEvent::m_SetPublishDataEvent)},
        {"CSetInboxDataEvent", viewProbe({ET::ET_SetInboxData}, &CEvent::m_SetInboxDataEvent)},
        {"CSetCommentDataEvent",
            viewProbe({ET::ET_SetCommentData}, &CEvent::m_SetCommentDataEvent)},
        {"CSetReadConfirmationEvent",
            viewProbe({ET::ET_SetReadConfirmation}, &CEvent::m_SetReadConfirmationEvent)},
        {"CSetServerVersionCountEvent",
            viewProbe({ET::ET_SetServerVersionCount}, &CEvent::m_SetServerVersionCountEvent)},
        {"CSetSpaceMetaDataEvent",
            viewProbe({ET::ET_SetSpaceMetaData}, &CEvent::m_SetSpaceMetaDataEvent)},
        {"CSetWebAccessEvent", viewProbe({ET::ET_SetWebAccess}, &CEvent::m_SetWebAccessEvent)},
        {"CSetDataRetentionEvent",
            viewProbe({ET::ET_SetDataRetention}, &CEvent::m_SetDataRetentionEvent)},
        {"CSetAutomaticTrashCleanupEvent",
            viewProbe({ET::ET_SetAutomaticTrashCleanup}, &CEvent::m_SetAutomaticTrashCleanupEvent)},
        {"CSetDefaultJoinModeEvent",
            viewProbe({ET::ET_SetDefaultJoinMode}, &CEvent::m_SetDefaultJoinModeEvent)},
        {"CCreateSnapshotEvent",
            viewProbe({ET::ET_CreateSnapshot}, &CEvent::m_CreateSnapshotEvent)},
        {"CDeleteSnapshotEvent",
            viewProbe({ET::ET_DeleteSnapshot}, &CEvent::m_DeleteSnapshotEvent)},
        {"CTaskSynchronizationEvent",
            viewProbe({ET::ET_TaskSynchronization}, &CEvent::m_TaskSynchronizationEvent)},
    };
}

// Counts the failed checks of the condition "c" in CEventWrapper and skips other assertions in the
// capture. Matching stops before the line number, so moving code in that source does not disturb
// the count.
int countSpaceViewChecks(const CLogCapture &capture)
{
    int count = 0;
    for (const CLogCapture::Entry &entry : capture.withTag("[Assert]")) {
        if (entry.text.startsWith("ASSERT: \"c\" in file CEventWrapper, line "))
            ++count;
    }
    return count;
}

// UTC and a part of 6 ms make a shift of time zone or a loss of milliseconds visible after
// loading.
const QDateTime kSpaceViewTime(QDate(2025, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
} // namespace

// Apart from initTestCase the slots share no state: each test builds its own events, so a single
// one can be run alone.
class TestSpaceViews : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot once before the first test, so the value types are registered before
    // any event is built here.
    void initTestCase() { kmRegisterValueTypes(); }

    void validity_data()
    {
        // QMap merges entries with equal keys. A name used twice would leave 12 entries and
        // silently drop a view from the test, which this count catches.
        QCOMPARE(spaceViewProbes().size(), 13);
        EventTestUtil::addValidityRows(spaceViewProbes());
    }

    void validity()
    {
        QFETCH(QString, view);
        QFETCH(int, type);
        QFETCH(bool, valid);
        EventTestUtil::checkValidity(spaceViewProbes().value(view), type, valid);
    }

    // Each row lists the flag sets to pass to setPublishFlags in turn, then the flags and the
    // required feature expected at the end. A feature of 0 means that the attribute must be
    // absent.
    void publishFlagsAndFeature_data()
    {
        QTest::addColumn<QList<int>>("calls");
        QTest::addColumn<int>("flags");
        QTest::addColumn<uint>("feature");
        QTest::newRow("password protected")
            << QList<int> {CPublish::P_PasswordProtected} << 1 << 0u;
        QTest::newRow("encrypted") << QList<int> {CPublish::P_Encrypted} << 2 << 2u;
        // 3 is both flags together, 1 for the password and 2 for encryption. Encryption alone
        // decides the feature, so it is 2 here as well.
        QTest::newRow("both") << QList<int> {3} << 3 << 2u;
        // The second call replaces the flags, 2 becoming 1, but does not take back the feature
        // requirement: it stays 2 once encryption has been asked for.
        QTest::newRow("encrypted, then password only")
            << QList<int> {CPublish::P_Encrypted, CPublish::P_PasswordProtected} << 1 << 2u;
        // Setting no flags is still a setting: the test expects hasPublishFlags to be true with a
        // value of 0.
        QTest::newRow("none") << QList<int> {CPublish::P_None} << 0 << 0u;
    }

    void publishFlagsAndFeature()
    {
        QFETCH(QList<int>, calls);
        QFETCH(int, flags);
        QFETCH(uint, feature);
        CEvent event = EventTestUtil::storable(ET::ET_SetPublishData);
        for (int call : calls)
            event.m_SetPublishDataEvent.setPublishFlags(CPublish::PFlags(call));
        // Checked before storing, because getUInt further down reads 0 for a missing attribute and
        // so cannot tell it from a stored 0.
        QCOMPARE(event.contains(B::AK_RequiredFeatureID), feature != 0);
        // Both loaded events go through the same checks, so the database form and the web form
        // must agree on flags and feature.
        for (const CEvent &loaded :
            {EventTestUtil::roundTripDB(event), EventTestUtil::roundTripWeb(event)}) {
            QCOMPARE(loaded.getEventType(), ET::ET_SetPublishData);
            QVERIFY(loaded.m_SetPublishDataEvent.hasPublishFlags());
            QCOMPARE(int(loaded.m_SetPublishDataEvent.getPublishFlags()), flags);
            QCOMPARE(loaded.getUInt(B::AK_RequiredFeatureID), feature);
        }
    }

    // Tells an empty password from one never set, then checks that no trace of a password reaches
    // the web form.
    void emptyPublishPasswordIsKnown()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetPublishData);
        CSetPublishDataEvent &publish = event.m_SetPublishDataEvent;
        QVERIFY(!publish.hasPublishPassword());
        // Even a null byte array counts as a known password, so presence cannot be worked out from
        // the length of the value. Code that needs to know whether a password was given has to ask
        // hasPublishPassword.
        publish.setPublishPassword(QByteArray());
        QVERIFY(publish.hasPublishPassword());
        QVERIFY(publish.getPublishPassword().isEmpty());
        const CEvent db = EventTestUtil::roundTripDB(event);
        QVERIFY(db.m_SetPublishDataEvent.hasPublishPassword());
        QVERIFY(db.m_SetPublishDataEvent.getPublishPassword().isEmpty());

        // publish refers to the view inside event, so this changes the event already stored above.
        // The copy in db was loaded earlier and keeps the empty password.
        publish.setPublishPassword("secret");
        QCOMPARE(EventTestUtil::roundTripDB(event).m_SetPublishDataEvent.getPublishPassword(),
            QByteArray("secret"));
        const QByteArray web = event.storeForWeb();
        // Searches the raw bytes, which would also reveal the password under some other key. The
        // checks on the loaded event then make sure that not even the fact that a password exists
        // is passed on.
        QVERIFY(!web.contains("secret"));
        const CEvent fromWeb = EventTestUtil::roundTripWeb(event);
        QVERIFY(!fromWeb.contains(B::AK_HasVersionPublishPassword));
        QVERIFY(!fromWeb.contains(B::AK_VersionPublishPassword));
        QVERIFY(!fromWeb.m_SetPublishDataEvent.hasPublishPassword());
    }

    // Sets everything but the flags and the password, and checks that the web form carries all of
    // it.
    void publishRoundTrip()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetPublishData);
        CSetPublishDataEvent &p = event.m_SetPublishDataEvent;
        p.setVersionGlobalID("V");
        p.setPublishName(QStringLiteral("report.pdf"));
        p.setPublishTime(kSpaceViewTime);
        p.setPublisherID("P");
        p.setPublished(true);
        // Published and unpublished are two separate attributes, so one is set to false explicitly
        // and both are read back.
        p.setUnPublished(false);
        p.setPublishExpiryTime(kSpaceViewTime.addDays(7));
        p.setPublishEncryptionKey("KEY");
        // An empty short URL path must remain known: after loading, hasPublishShortUrlPath is true
        // while the path itself is empty.
        p.setPublishShortUrlPath(QByteArray());
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CSetPublishDataEvent &b = loaded.m_SetPublishDataEvent;
        QCOMPARE(b.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(b.getPublishName(), QStringLiteral("report.pdf"));
        QCOMPARE(b.getPublishTime(), kSpaceViewTime);
        QCOMPARE(b.getPublisherID(), QByteArray("P"));
        QVERIFY(b.isPublished());
        QVERIFY(!b.isUnPublished());
        QVERIFY(b.hasPublishExpiryTime());
        QCOMPARE(b.getPublishExpiryTime(), kSpaceViewTime.addDays(7));
        QVERIFY(b.hasPublishEncryptionKey());
        QCOMPARE(b.getPublishEncryptionKey(), QByteArray("KEY"));
        QVERIFY(b.hasPublishShortUrlPath());
        QVERIFY(b.getPublishShortUrlPath().isEmpty());
        // None of the setters used above may mark the flags as set. Only a call to setPublishFlags
        // does that in these tests.
        QVERIFY(!b.hasPublishFlags());
        // Neither the key nor the short URL asks for a feature.
        QVERIFY(!loaded.contains(B::AK_RequiredFeatureID));
    }

    // An inbox event with just an ID and the deleted mark must report every other setting as not
    // given, in both forms. The value getters then fall back to 0, an invalid time or an empty
    // string, so a caller has to ask the matching has method before using a value as a limit.
    void bareInboxAnswersNothing()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetInboxData);
        event.m_SetInboxDataEvent.setGlobalID("I");
        event.m_SetInboxDataEvent.setDeleted(true);
        for (const CEvent &loaded :
            {EventTestUtil::roundTripDB(event), EventTestUtil::roundTripWeb(event)}) {
            const CSetInboxDataEvent &inbox = loaded.m_SetInboxDataEvent;
            QCOMPARE(inbox.getGlobalID(), QByteArray("I"));
            QVERIFY(inbox.isDeleted());
            QVERIFY(!inbox.hasFlags());
            QVERIFY(!inbox.hasPassword());
            QVERIFY(!inbox.hasExpiryTime());
            QVERIFY(!inbox.hasMaxFileSize());
            QVERIFY(!inbox.hasMaxSize());
            QVERIFY(!inbox.hasMaxFileCount());
            QVERIFY(!inbox.hasMaxFileCountInterval());
            QVERIFY(!inbox.hasDescription());
            QCOMPARE(inbox.getMaxFileSize(), qint64(0));
            QCOMPARE(inbox.getMaxSize(), qint64(0));
            QCOMPARE(inbox.getMaxFileCount(), 0u);
            QCOMPARE(inbox.getMaxFileCountInterval(), 0u);
            QCOMPARE(inbox.getExpiryTime(), QDateTime());
            QCOMPARE(inbox.getPath(), QString(""));
        }
    }

    void inboxRoundTrip()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetInboxData);
        CSetInboxDataEvent &inbox = event.m_SetInboxDataEvent;
        inbox.setPath(QStringLiteral("Docs//In"));
        // The interval is deliberately set to 0, to check that this differs from leaving it out.
        inbox.setMaxFileCountInterval(0);
        inbox.setMaxFileCount(10);
        // 3 << 32 is 12884901888. It needs more than 32 bits, and cutting it to its lower half
        // would give 0.
        inbox.setMaxFileSize(qint64(3) << 32);
        // Zero is a given value here: hasMaxSize must still be true after loading, unlike in
        // bareInboxAnswersNothing.
        inbox.setMaxSize(0);
        inbox.setPasswordHash("HASH");
        inbox.setExpiryTime(kSpaceViewTime);
        inbox.setDesciption(QStringLiteral("Drop invoices here"));
        // Setting limits, a password hash, an expiry time and a description must not make the
        // inbox claim to have flags. The same is checked again after loading.
        QVERIFY(!inbox.hasFlags());
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CSetInboxDataEvent &b = loaded.m_SetInboxDataEvent;
        // The inbox path is handed on unaltered.
        QCOMPARE(b.getPath(), QStringLiteral("Docs//In"));
        QVERIFY(b.hasMaxFileCountInterval());
        QCOMPARE(b.getMaxFileCountInterval(), 0u);
        // The interval of 0 is known although its value attribute is missing from the loaded
        // event. Presence therefore travels separately from the value, and testing for this key
        // would give the wrong answer.
        QVERIFY(!loaded.contains(B::AK_InboxMaxFileCountInterval));
        QCOMPARE(b.getMaxFileCount(), 10u);
        QCOMPARE(b.getMaxFileSize(), qint64(3) << 32);
        QVERIFY(b.hasMaxSize());
        QCOMPARE(b.getMaxSize(), qint64(0));
        QVERIFY(b.hasPassword());
        QCOMPARE(b.getPasswordHash(), QByteArray("HASH"));
        QCOMPARE(b.getExpiryTime(), kSpaceViewTime);
        QVERIFY(b.hasDescription());
        QCOMPARE(b.getDescription(), QStringLiteral("Drop invoices here"));
        QVERIFY(!b.hasFlags());
    }

    // Builds the stored record by hand to bring in the attribute for inbox flags, which none of
    // the setters in inboxRoundTrip produce. hasFlags must answer true from that attribute alone,
    // as the record holds no flag values.
    void inboxFlagsComeOnlyFromOutside()
    {
        const QByteArray record
            = CEventRecordBuilder()
                  .head(ET::ET_SetInboxData)
                  .attribute(B::AK_InboxGlobalID, 0, EventTestUtil::hex("09 01 49"))
                  .attribute(B::AK_InboxHasFlags, 0, EventTestUtil::hex("02"))
                  .end()
                  .bytes();
        CEvent loaded;
        // QVERIFY leaves the test when loading fails, so the getters below never read an event
        // that was only partly filled.
        QVERIFY(loaded.loadEvent(record));
        QVERIFY(loaded.m_SetInboxDataEvent.hasFlags());
        QCOMPARE(loaded.m_SetInboxDataEvent.getGlobalID(), QByteArray("I"));
    }

    // The comment with its IDs, time and text goes through the web form, while the list of e-mail
    // users is kept in the database form only.
    void commentRoundTrip()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetCommentData);
        CSetCommentDataEvent &comment = event.m_SetCommentDataEvent;
        QVERIFY(comment.getEmailUsers().isEmpty());
        comment.setCommentGlobalID("C");
        comment.setVersionGlobalID("V");
        // 300 characters are more than a length of one byte can count, so this also covers longer
        // text.
        comment.setComment(QString(300, QLatin1Char('w')));
        comment.setCommentTime(kSpaceViewTime);
        comment.setCommenterID("D");
        comment.setCommented(true);
        comment.setEmailUsers({QStringLiteral("ann"), QStringLiteral("bo@example.org")});
        const CEvent db = EventTestUtil::roundTripDB(event);
        // The outer parentheses keep the comma in the braced list from splitting the macro's
        // arguments. The comparison of lists also requires the order to be kept.
        QCOMPARE(db.m_SetCommentDataEvent.getEmailUsers(),
            (QStringList {QStringLiteral("ann"), QStringLiteral("bo@example.org")}));
        const CEvent web = EventTestUtil::roundTripWeb(event);
        const CSetCommentDataEvent &b = web.m_SetCommentDataEvent;
        QVERIFY(b.getEmailUsers().isEmpty());
        QCOMPARE(b.getCommentGlobalID(), QByteArray("C"));
        QCOMPARE(b.getVersionGlobalID(), QByteArray("V"));
        QCOMPARE(b.getComment(), QString(300, QLatin1Char('w')));
        QCOMPARE(b.getCommentTime(), kSpaceViewTime);
        QCOMPARE(b.getCommenterID(), QByteArray("D"));
        QVERIFY(b.isCommented());
        // setUnCommented was never called, so the mark reads false and is not derived from the
        // comment mark.
        QVERIFY(!b.isUnCommented());
    }

    void readConfirmationModes()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetReadConfirmation);
        CSetReadConfirmationEvent &rc = event.m_SetReadConfirmationEvent;
        // An unset mode and mode 0 read alike, so only hasMode tells them apart. It is false here
        // and true after setMode(0).
        QCOMPARE(rc.getMode(), 0u);
        QVERIFY(!rc.hasMode());
        rc.setMode(0);
        // The product is 7776000000, beyond 32 bits. Starting it with qint64 makes the whole
        // multiplication 64 bits wide; with plain int factors it would overflow.
        rc.setMaxAge(qint64(90) * 24 * 3600 * 1000);
        rc.setStartTime(kSpaceViewTime);
        rc.setDisabled(false);
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CSetReadConfirmationEvent &b = loaded.m_SetReadConfirmationEvent;
        QVERIFY(b.hasMode());
        QCOMPARE(b.getMode(), 0u);
        QVERIFY(b.hasMaxAge());
        QCOMPARE(b.getMaxAge(), qint64(90) * 24 * 3600 * 1000);
        QVERIFY(b.hasStartTime());
        QCOMPARE(b.getStartTime(), kSpaceViewTime);
        QVERIFY(!b.isDisabled());
        // The same event is used again, and the new mode replaces the stored 0 without adding a
        // second value.
        rc.setMode(1);
        QCOMPARE(EventTestUtil::roundTripWeb(event).m_SetReadConfirmationEvent.getMode(), 1u);
    }

    void spaceMetaData()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetSpaceMetaData);
        CSetSpaceMetaDataEvent &meta = event.m_SetSpaceMetaDataEvent;
        QCOMPARE(meta.getMetaName(), QString());
        // Without metadata the view returns an entry whose value is an invalid QVariant, not an
        // empty string.
        QVERIFY(!meta.getSpaceMetaData().value().isValid());
        meta.setSpaceMetaData(QStringLiteral("colour"), QStringLiteral("teal"));
        meta.setMetaCreated(true);
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        QCOMPARE(loaded.m_SetSpaceMetaDataEvent.getMetaName(), QStringLiteral("colour"));
        QCOMPARE(loaded.m_SetSpaceMetaDataEvent.getMetaValue(), QStringLiteral("teal"));
        // The name and the value are stored apart and joined again, so the result must equal an
        // entry built directly from both.
        QCOMPARE(loaded.m_SetSpaceMetaDataEvent.getSpaceMetaData(),
            CMetaData(QStringLiteral("colour"), QVariant(QStringLiteral("teal"))));
        QVERIFY(loaded.m_SetSpaceMetaDataEvent.isMetaCreated());
        QVERIFY(!loaded.m_SetSpaceMetaDataEvent.isMetaDeleted());

        // An entry without a name is treated as no entry. Neither the new value "x" nor the
        // earlier "colour" and "teal" may come back, and the loaded view returns a default
        // CMetaData. The event itself still loads and keeps its deleted mark.
        meta.setSpaceMetaData(CMetaData(QString(), QVariant(QStringLiteral("x"))));
        meta.setMetaDeleted(true);
        const CEvent unnamed = EventTestUtil::roundTripDB(event);
        QCOMPARE(unnamed.getEventType(), ET::ET_SetSpaceMetaData);
        QCOMPARE(unnamed.m_SetSpaceMetaDataEvent.getMetaName(), QString());
        QCOMPARE(unnamed.m_SetSpaceMetaDataEvent.getMetaValue(), QString());
        QCOMPARE(unnamed.m_SetSpaceMetaDataEvent.getSpaceMetaData(), CMetaData());
        QVERIFY(unnamed.m_SetSpaceMetaDataEvent.isMetaDeleted());
    }

    void settingCodes()
    {
        CEvent join = EventTestUtil::storable(ET::ET_SetDefaultJoinMode);
        // unsigned(-1) is 4294967295, the largest 32-bit value. It must pass through as a plain
        // unsigned number, without being refused or read as negative.
        join.m_SetDefaultJoinModeEvent.setDefaultJoinMode(unsigned(-1));
        const CEvent joinBack = EventTestUtil::roundTripWeb(join);
        QCOMPARE(joinBack.m_SetDefaultJoinModeEvent.getDefaultJoinMode(), 4294967295u);
        // Looks at the raw web bytes as well, since a round trip alone would also pass if storing
        // and loading changed the value in matching ways.
        QVERIFY(join.storeForWeb().contains(EventTestUtil::hex("70 00 00 05 FF FF FF FF")));

        CEvent retention = EventTestUtil::storable(ET::ET_SetDataRetention);
        QCOMPARE(retention.m_SetDataRetentionEvent.getDataRetentionPeriod(), 0u);
        // The period is left out on purpose: type and switches must load without it, and the
        // period then reads 0 until it is set to 36 below.
        retention.m_SetDataRetentionEvent.setDataRetentionType(1);
        retention.m_SetDataRetentionEvent.setDataRetentionAutoTrash(true);
        // The two switches get opposite values, so exchanging them would fail the test.
        retention.m_SetDataRetentionEvent.setDataRetentionDeleteGuard(false);
        const CEvent retentionBack = EventTestUtil::roundTripWeb(retention);
        QCOMPARE(retentionBack.m_SetDataRetentionEvent.getDataRetentionPeriod(), 0u);
        QCOMPARE(retentionBack.m_SetDataRetentionEvent.getDataRetentionType(), 1u);
        QVERIFY(retentionBack.m_SetDataRetentionEvent.isDataRetentionAutoTrashEnabled());
        QVERIFY(!retentionBack.m_SetDataRetentionEvent.isDataRetentionDeleteGuardEnabled());
        retention.m_SetDataRetentionEvent.setDataRetentionPeriod(36);
        QCOMPARE(
            EventTestUtil::roundTripWeb(retention).m_SetDataRetentionEvent.getDataRetentionPeriod(),
            36u);

        CEvent web = EventTestUtil::storable(ET::ET_SetWebAccess);
        web.m_SetWebAccessEvent.setWebAccess(2);
        QCOMPARE(EventTestUtil::roundTripWeb(web).m_SetWebAccessEvent.getWebAccess(), 2u);
        CEvent trash = EventTestUtil::storable(ET::ET_SetAutomaticTrashCleanup);
        trash.m_SetAutomaticTrashCleanupEvent.setTrashExpiry(30);
        QCOMPARE(
            EventTestUtil::roundTripWeb(trash).m_SetAutomaticTrashCleanupEvent.getTrashExpiry(),
            30u);
        CEvent count = EventTestUtil::storable(ET::ET_SetServerVersionCount);
        // 300 does not fit into one byte, unlike the web access code 2 and the trash expiry 30
        // above.
        count.m_SetServerVersionCountEvent.setServerVersionCount(300);
        QCOMPARE(
            EventTestUtil::roundTripWeb(count).m_SetServerVersionCountEvent.getServerVersionCount(),
            300u);
    }

    // A task lock has no web form: storeForWeb returns nothing and reports one assertion. The
    // database form must still keep the lock name and the negative remote ID.
    void taskSynchronizationStaysLocal()
    {
        CEvent event = EventTestUtil::storable(ET::ET_TaskSynchronization);
        event.m_TaskSynchronizationEvent.setTaskLockID(QStringLiteral("trash-cleanup"));
        event.m_TaskSynchronizationEvent.setTaskLockRemoteID(-2);
        CLogCapture capture;
        QVERIFY(event.storeForWeb().isEmpty());
        // Counted before the database round trip, so the number covers the web attempt alone.
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        const CEvent loaded = EventTestUtil::roundTripDB(event);
        QCOMPARE(
            loaded.m_TaskSynchronizationEvent.getTaskLockID(), QStringLiteral("trash-cleanup"));
        QCOMPARE(loaded.m_TaskSynchronizationEvent.getTaskLockRemoteID(), qint64(-2));
    }

    // Size and fingerprint of a snapshot live under the same keys as those of a file, so changing
    // either key affects both kinds of view.
    void snapshotsReadTheFileKeys()
    {
        CEvent event = EventTestUtil::storable(ET::ET_CreateSnapshot);
        CCreateSnapshotEvent &snapshot = event.m_CreateSnapshotEvent;
        snapshot.setSize(4096);
        snapshot.setFingerPrint("FP");
        snapshot.setSnapshotGlobalID("S");
        snapshot.setResourceGlobalID("R");
        snapshot.setCreatorID("D");
        snapshot.setSpaceLogPosition("L-7");
        snapshot.setKernelVersion(QStringLiteral("1.0.0"));
        snapshot.setDatabaseVersion(42);
        snapshot.setCreateTime(kSpaceViewTime);
        // Reads the event by key and not through the view, which proves where the snapshot setters
        // put their values.
        QCOMPARE(event.getLongLong(B::AK_FileSize), qint64(4096));
        QCOMPARE(event.getByteArray(B::AK_FileFingerPrint), QByteArray("FP"));
        // A file-version view over the same event reads the same keys.
        QCOMPARE(CCreateFileVersionEvent(&event).getSize(), qint64(4096));
        QCOMPARE(CCreateFileVersionEvent(&event).getFingerPrint(), QByteArray("FP"));
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CCreateSnapshotEvent &b = loaded.m_CreateSnapshotEvent;
        QCOMPARE(b.getSize(), qint64(4096));
        QCOMPARE(b.getFingerPrint(), QByteArray("FP"));
        QCOMPARE(b.getSnapshotGlobalID(), QByteArray("S"));
        QCOMPARE(b.getResourceGlobalID(), QByteArray("R"));
        QCOMPARE(b.getCreatorID(), QByteArray("D"));
        QCOMPARE(b.getSpaceLogPosition(), QByteArray("L-7"));
        QCOMPARE(b.getKernelVersion(), QStringLiteral("1.0.0"));
        QCOMPARE(b.getDatabaseVersion(), 42u);
        QCOMPARE(b.getCreateTime(), kSpaceViewTime);

        // The deleting side uses its own ID "E", distinct from the creator "D" above, and has to
        // keep the snapshot ID, the deleter and the time.
        CEvent deleted = EventTestUtil::storable(ET::ET_DeleteSnapshot);
        deleted.m_DeleteSnapshotEvent.setSnapshotGlobalID("S");
        deleted.m_DeleteSnapshotEvent.setDeleterID("E");
        deleted.m_DeleteSnapshotEvent.setDeleteTime(kSpaceViewTime);
        const CEvent d = EventTestUtil::roundTripWeb(deleted);
        QCOMPARE(d.m_DeleteSnapshotEvent.getSnapshotGlobalID(), QByteArray("S"));
        QCOMPARE(d.m_DeleteSnapshotEvent.getDeleterID(), QByteArray("E"));
        QCOMPARE(d.m_DeleteSnapshotEvent.getDeleteTime(), kSpaceViewTime);
    }

    // A view made without an event must neither crash nor stay silent: getters return their
    // defaults, setters change nothing that is kept, and each step reports failed checks to the
    // log. The exact numbers are part of the test, so a change in how often a method reaches for
    // its event shows up here.
    void nullEventReportsAndDefaults()
    {
        CLogCapture capture;
        QVERIFY(CSetCommentDataEvent().getEmailUsers().isEmpty());
        QCOMPARE(CSetSpaceMetaDataEvent().getMetaName(), QString());
        QCOMPARE(CSetSpaceMetaDataEvent().getMetaValue(), QString());
        QCOMPARE(int(CSetPublishDataEvent().getPublishFlags()), 0);
        QCOMPARE(CSetInboxDataEvent().getMaxSize(), qint64(0));
        // Five getter calls give five reports in all.
        QCOMPARE(countSpaceViewChecks(capture), 5);
        capture.clear();
        CSetPublishDataEvent().setPublishFlags(CPublish::P_Encrypted);
        // One call gives three reports. With P_Encrypted the setter deals with the required
        // feature besides the flags, as publishFlagsAndFeature shows.
        QCOMPARE(countSpaceViewChecks(capture), 3);
        // Clearing starts the count at zero again; without it the next check would include the
        // three reports just counted.
        capture.clear();
        CSetInboxDataEvent().setDesciption(QStringLiteral("d"));
        QCOMPARE(countSpaceViewChecks(capture), 2);
        capture.clear();
        CSetSpaceMetaDataEvent().setSpaceMetaData(QStringLiteral("n"), QStringLiteral("v"));
        CSetCommentDataEvent().setEmailUsers({QStringLiteral("a")});
        // The total for both setters together, as the capture is not cleared between them.
        QCOMPARE(countSpaceViewChecks(capture), 2);
    }
};

KM_TEST_MAIN(TestSpaceViews)
#include "tst_spaceviews.moc"
