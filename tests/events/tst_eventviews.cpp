/*
 * Exercises the typed views that CEvent exposes as members, through which callers read and write
 * the attributes of one event. A table of probes supplies the validity rows, while the other tests
 * set values through a view and read them back through a raw key, another view or a stored and
 * reloaded event. Events meant for storing are built by EventTestUtil::storable; plain CEvent
 * objects serve the checks that stay in memory. Views without an event are judged by the log
 * entries they leave, so the wording of that log line matters here.
 */
#include <QtTest>

#include <functional>

#include "events/Event.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using B = CEventAttributeBase;
using ET = CEventType;

namespace {
// The views of membership, file versions, moves and folders with the types
// each accepts.
QMap<QString, EventTestUtil::ViewProbe> eventViewProbes()
{
    // A probe pairs the accepted types with a pointer to the view member, which lets one generic
    // check reach the view inside an event. CCreateFileVersionEvent is the one entry with two
    // types.
    return {
        {"CJoinSpaceEvent",
            EventTestUtil::viewProbe({ET::ET_JoinSpace}, &CEvent::m_JoinSpaceEvent)},
        {"CLeaveSpaceEvent",
            EventTestUtil::viewProbe({ET::ET_LeaveSpace}, &CEvent::m_LeaveSpaceEvent)},
        {"CKickUserEvent", EventTestUtil::viewProbe({ET::ET_KickUser}, &CEvent::m_KickUserEvent)},
        {"CInviteUserEvent",
            EventTestUtil::viewProbe({ET::ET_InviteUser}, &CEvent::m_InviteUserEvent)},
        {"CSetUserDataEvent",
            EventTestUtil::viewProbe({ET::ET_SetUserData}, &CEvent::m_SetUserDataEvent)},
        {"CCreateFileVersionEvent",
            EventTestUtil::viewProbe({ET::ET_NewFileVersion, ET::ET_CreateFileVersion},
                &CEvent::m_CreateFileVersionEvent)},
        {"CImportFileVersionEvent",
            EventTestUtil::viewProbe(
                {ET::ET_ImportFileVersion}, &CEvent::m_ImportFileVersionEvent)},
        {"CExportFileVersionEvent",
            EventTestUtil::viewProbe(
                {ET::ET_ExportFileVersion}, &CEvent::m_ExportFileVersionEvent)},
        {"CDeleteFileVersionEvent",
            EventTestUtil::viewProbe(
                {ET::ET_DeleteFileVersion}, &CEvent::m_DeleteFileVersionEvent)},
        {"CSetCurrentFileVersionEvent",
            EventTestUtil::viewProbe(
                {ET::ET_SetCurrentFileVersion}, &CEvent::m_SetCurrentFileVersionEvent)},
        {"CSetFileDataEvent",
            EventTestUtil::viewProbe({ET::ET_SetFileData}, &CEvent::m_SetFileDataEvent)},
        {"CSetVersionDataEvent",
            EventTestUtil::viewProbe({ET::ET_SetVersionData}, &CEvent::m_SetVersionDataEvent)},
        {"CSetFileLifeCycleDataEvent",
            EventTestUtil::viewProbe(
                {ET::ET_SetFileLifeCycleData}, &CEvent::m_SetFileLifeCycleDataEvent)},
        {"CMoveFileEvent", EventTestUtil::viewProbe({ET::ET_MoveFile}, &CEvent::m_MoveFileEvent)},
        {"CCreateDirectoryEvent",
            EventTestUtil::viewProbe({ET::ET_CreateDirectory}, &CEvent::m_CreateDirectoryEvent)},
        {"CMoveDirectoryEvent",
            EventTestUtil::viewProbe({ET::ET_MoveDirectory}, &CEvent::m_MoveDirectoryEvent)},
        {"CDeleteDirectoryEvent",
            EventTestUtil::viewProbe({ET::ET_DeleteDirectory}, &CEvent::m_DeleteDirectoryEvent)},
    };
}

// Counts failed null-event checks by their log text, because a view without an event reports
// through the log and carries on.
int countViewChecks(const CLogCapture &capture)
{
    int count = 0;
    for (const CLogCapture::Entry &entry : capture.withTag("[Assert]")) {
        // The prefix stops before the line number, so moving the check within its source does not
        // disturb the count. Renaming the pointer c or the reported file name would make it drop
        // to zero.
        if (entry.text.startsWith("ASSERT: \"c\" in file CEventWrapper, line "))
            ++count;
    }
    return count;
}
} // namespace

// Qt Test runs the private slots. A slot ending in _data fills the table for the slot of the same
// stem, which then runs once per row.
class TestEventViews : public QObject
{
    Q_OBJECT

private slots:
    void validity_data()
    {
        // QMap folds duplicate keys into one entry, so a name pasted twice in the table shows up
        // here as a smaller size. Adding a view means raising this number.
        QCOMPARE(eventViewProbes().size(), 17);
        EventTestUtil::addValidityRows(eventViewProbes());
    }

    // Rows carry the view's name, and the probe is looked up again by it. QMap::value() hands back
    // a default-constructed probe for an unknown name, so rows and lookup must use the same table.
    void validity()
    {
        QFETCH(QString, view);
        QFETCH(int, type);
        QFETCH(bool, valid);
        EventTestUtil::checkValidity(eventViewProbes().value(view), type, valid);
    }

    // A default-constructed view has no event behind it. Its getters must return a plain default
    // and log one failed check per call, and its setters must log and do nothing more.
    void nullEventReportsAndDefaults()
    {
        CLogCapture capture;
        CCreateFileVersionEvent version;
        QCOMPARE(version.getName(), QString(""));
        // QString compares null and empty as equal, so the line above cannot tell them apart. This
        // second call does, and it adds one to the number of checks counted below.
        QVERIFY(!version.getName().isNull());
        QCOMPARE(version.getPath(), QString(""));
        QCOMPARE(version.getFileGlobalID(), QByteArray());
        QCOMPARE(version.getSize(), qint64(0));
        QCOMPARE(version.isCompressed(), false);
        QCOMPARE(version.getFileCreateTime(), QDateTime());
        QCOMPARE(int(version.getAttributes()), 0);
        QCOMPARE(CImportFileVersionEvent().getImportPathAndName(), QString(""));
        QCOMPARE(CJoinSpaceEvent().getRegDeviceID(), 0u);
        QCOMPARE(CJoinSpaceEvent().getUserGlobalID(), QByteArray());
        QCOMPARE(CJoinSpaceEvent().getJoinSpaceTime(), QDateTime());
        QVERIFY(CSetCurrentFileVersionEvent().getConflictedVersionGlobalIDs().isEmpty());
        // Eight calls go through version, one through the import view, three through join views
        // and one through the current-version view: 8 + 1 + 3 + 1 = 13.
        QCOMPARE(countViewChecks(capture), 13);
        // The total of all assertions equals the count above, which shows that no other assertion
        // was logged along the way.
        QCOMPARE(capture.withTag("[Assert]").size(), 13);

        // Without clearing, the 13 entries from the getters would be added to the counts that
        // follow.
        capture.clear();
        version.setName(QStringLiteral("n"));
        CJoinSpaceEvent().setJoinSpaceTime(QDateTime::currentDateTimeUtc());
        QCOMPARE(countViewChecks(capture), 2);

        // A setter of several keys checks before each write.
        capture.clear();
        // 0xFFF contains the bit 0x800, which also calls for AK_RequiredFeatureID, so the rights
        // and the feature make two writes.
        CJoinSpaceEvent().setUserRights(CRightMap::ERightFlags(0xFFF));
        QCOMPARE(countViewChecks(capture), 2);
        capture.clear();
        // One check more than for the join view, in keeping with the marker that lets
        // hasUserRights() tell zero rights from rights that were not set.
        CSetUserDataEvent().setUserRights(CRightMap::ERightFlags(0xFFF));
        QCOMPARE(countViewChecks(capture), 3);
        capture.clear();
        // The year takes two writes as well, the value and the marker behind hasDocumentYear().
        CSetFileLifeCycleDataEvent().setDocumentYear(2020);
        QCOMPARE(countViewChecks(capture), 2);
    }

    // A view built by hand over an event writes straight into it: the event's own member view and
    // the raw key both see the new name. The view works on the event it was given, so that event
    // has to outlive it.
    void viewOverAnEventOnTheStack()
    {
        CEvent event(ET::ET_MoveFile);
        CMoveFileEvent view(&event);
        view.setNewName(QStringLiteral("b.txt"));
        QCOMPARE(event.m_MoveFileEvent.getNewName(), QStringLiteral("b.txt"));
        QCOMPARE(event.getString(B::AK_FileNewName), QStringLiteral("b.txt"));
    }

    // Views reach their event through the pointer c. If copying an event copied that pointer too,
    // writes through the copy's views would land in the source, so both copy construction and
    // assignment must leave c pointing at the new owner.
    void copyViewsWriteIntoTheCopy()
    {
        CEvent source(ET::ET_MoveFile);
        source.m_MoveFileEvent.setName(QStringLiteral("a"));
        CEvent copy(source);
        copy.m_MoveFileEvent.setName(QStringLiteral("b"));
        // This goes through a different view from the one used on the source, and the source must
        // not gain AK_FileSize from it.
        copy.m_CreateFileVersionEvent.setSize(5);
        QCOMPARE(source.m_MoveFileEvent.getName(), QStringLiteral("a"));
        QCOMPARE(copy.m_MoveFileEvent.getName(), QStringLiteral("b"));
        QVERIFY(!source.contains(B::AK_FileSize));
        QCOMPARE(copy.m_MoveFileEvent.c, &copy);
        // This view was not used above, which shows that the pointer is set on copying and not on
        // first use.
        QCOMPARE(copy.m_DeleteDirectoryEvent.c, &copy);

        // The target starts out with another type and live views. Assignment has to replace its
        // content while its views keep pointing at assigned.
        CEvent assigned(ET::ET_JoinSpace);
        assigned = source;
        QCOMPARE(assigned.m_MoveFileEvent.c, &assigned);
        QCOMPARE(assigned.m_JoinSpaceEvent.c, &assigned);
        assigned.m_MoveFileEvent.setName(QStringLiteral("c"));
        QCOMPARE(source.m_MoveFileEvent.getName(), QStringLiteral("a"));
        QCOMPARE(assigned.m_MoveFileEvent.getName(), QStringLiteral("c"));
    }

    void rightsRequireFeature_data()
    {
        // The calls are applied in order; rights is what the last one leaves, and hasFeature tells
        // whether AK_RequiredFeatureID exists afterwards.
        QTest::addColumn<QList<uint>>("calls");
        QTest::addColumn<uint>("rights");
        QTest::addColumn<bool>("hasFeature");
        QTest::newRow("master user") << QList<uint> {0xFFF} << 0xFFFu << true;
        QTest::newRow("administrator") << QList<uint> {0x7FF} << 0x7FFu << false;
        // The requirement is sticky: 0xFFF adds the key through bit 0x800, and the later 0x7FF
        // lowers the rights but does not take the key away.
        QTest::newRow("master user, then administrator")
            << QList<uint> {0xFFF, 0x7FF} << 0x7FFu << true;
        QTest::newRow("the bit alone") << QList<uint> {0x800} << 0x800u << true;
        QTest::newRow("none") << QList<uint> {0} << 0u << false;
    }

    void rightsRequireFeature()
    {
        QFETCH(QList<uint>, calls);
        QFETCH(uint, rights);
        QFETCH(bool, hasFeature);
        // Both views with a rights setter get the same calls, so their handling of the feature key
        // cannot drift apart.
        CEvent join = EventTestUtil::storable(ET::ET_JoinSpace);
        CEvent data = EventTestUtil::storable(ET::ET_SetUserData);
        for (uint call : calls) {
            join.m_JoinSpaceEvent.setUserRights(CRightMap::ERightFlags(int(call)));
            data.m_SetUserDataEvent.setUserRights(CRightMap::ERightFlags(int(call)));
        }
        for (CEvent *event : {&join, &data}) {
            QCOMPARE(event->contains(B::AK_RequiredFeatureID), hasFeature);
            if (hasFeature)
                QCOMPARE(event->getUInt(B::AK_RequiredFeatureID), 1u);
            const CEvent loaded = EventTestUtil::roundTripWeb(*event);
            QCOMPARE(loaded.getEventType(), event->getEventType());
            // getUInt() yields 0 for a missing key, so one comparison covers both outcomes after
            // loading.
            QCOMPARE(loaded.getUInt(B::AK_RequiredFeatureID), hasFeature ? 1u : 0u);
        }
        QCOMPARE(uint(int(join.m_JoinSpaceEvent.getUserRights())), rights);
        QCOMPARE(uint(int(data.m_SetUserDataEvent.getUserRights())), rights);
        // The join event keeps no marker for its rights, unlike the user data event in
        // noRightsSurviveAStore().
        QVERIFY(!join.contains(B::AK_HasUserRights));
    }

    // Empty rights are a real value for a user data event and must stay distinct from no rights
    // given. The number itself is lost on storing because it is zero, so the marker has to carry
    // the difference.
    void noRightsSurviveAStore()
    {
        CEvent event = EventTestUtil::storable(ET::ET_SetUserData);
        QVERIFY(!event.m_SetUserDataEvent.hasUserRights());
        event.m_SetUserDataEvent.setUserRights(CRightMap::ERightFlags());
        QVERIFY(event.m_SetUserDataEvent.hasUserRights());
        QByteArray stored;
        {
            QDataStream stream(&stored, QIODevice::WriteOnly);
            QVERIFY(event.storeForDB(stream));
        }
        CEvent loaded;
        QVERIFY(loaded.loadEvent(stored));
        QVERIFY(!loaded.contains(B::AK_UserRights));
        QVERIFY(loaded.m_SetUserDataEvent.hasUserRights());
        QCOMPARE(int(loaded.m_SetUserDataEvent.getUserRights()), 0);
        // This trip starts from the loaded event, which has already lost AK_UserRights, so the
        // marker alone must be enough for a second store.
        QVERIFY(!EventTestUtil::roundTripWeb(loaded).m_SetUserDataEvent.getUserRights());
        QVERIFY(EventTestUtil::roundTripWeb(loaded).m_SetUserDataEvent.hasUserRights());
    }

    void userNameOrEmail_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("storesName");
        // With both given, the name wins and the e-mail is dropped.
        QTest::newRow("name and e-mail") << "bob"
                                         << "bob@example.org" << true;
        QTest::newRow("name only") << "bob"
                                   << "" << true;
        QTest::newRow("e-mail only") << ""
                                     << "bob@example.org" << false;
        // With both empty, the e-mail key is still written with an empty value, so the event holds
        // one attribute here too.
        QTest::newRow("neither") << ""
                                 << "" << false;
    }

    void userNameOrEmail()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(bool, storesName);
        CEvent event(ET::ET_SetUserData);
        event.m_SetUserDataEvent.setUserNameOrEmail(name, email);
        QCOMPARE(event.size(), 1);
        QCOMPARE(event.contains(B::AK_UserName), storesName);
        QCOMPARE(event.contains(B::AK_RegistrationEmail), !storesName);
        QCOMPARE(event.m_SetUserDataEvent.getUserName(), storesName ? name : QString());
        QCOMPARE(event.m_SetUserDataEvent.getRegistrationEmail(), storesName ? QString() : email);
    }

    // Reading an event without attributes gives defaults and must not insert keys as a side
    // effect, which the final isEmpty() confirms.
    void freshJoinEvent()
    {
        CEvent event(ET::ET_JoinSpace);
        const CJoinSpaceEvent &join = event.m_JoinSpaceEvent;
        QCOMPARE(join.getUserName(), QString());
        QCOMPARE(join.getRegServerName(), QString());
        QCOMPARE(join.getRegistrationEmail(), QString());
        QCOMPARE(join.getDeviceName(), QString());
        QCOMPARE(join.getDeviceType(), QString());
        QCOMPARE(join.getUserPublicSecret(), QString());
        QCOMPARE(join.getRegDeviceID(), 0u);
        QCOMPARE(join.getDeviceCatagory(), 0u);
        QCOMPARE(int(join.getUserRights()), 0);
        QCOMPARE(join.getUserGlobalID(), QByteArray());
        QVERIFY(event.isEmpty());
    }

    void membershipRoundTrip()
    {
        CEvent event = EventTestUtil::storable(ET::ET_JoinSpace);
        CJoinSpaceEvent &join = event.m_JoinSpaceEvent;
        // The 8 milliseconds would expose a stored form that cuts times to whole seconds.
        const QDateTime joined(QDate(2023, 3, 4), QTime(5, 6, 7, 8), Qt::UTC);
        join.setUserGlobalID("DEVICE-9");
        join.setJoinSpaceTime(joined);
        join.setUserName(QStringLiteral("carol"));
        join.setRegServerName(QStringLiteral("reg.example.org"));
        join.setRegistrationEmail(QStringLiteral("carol@example.org"));
        // 70000 does not fit in 16 bits; a cut value would come back as 70000 - 65536 = 4464.
        join.setRegDeviceID(70000);
        join.setDeviceCatagory(2);
        join.setDeviceName(QStringLiteral("laptop"));
        join.setDeviceType(QStringLiteral("Linux"));
        join.setUserPublicSecret(QStringLiteral("s3cr3t"));
        // 0x541 sets the scattered bits 0x400, 0x100, 0x40 and 0x1, so a lost or shifted bit
        // shows.
        join.setUserRights(CRightMap::ERightFlags(0x541));
        const CEvent loaded = EventTestUtil::roundTripWeb(event);
        const CJoinSpaceEvent &back = loaded.m_JoinSpaceEvent;
        QCOMPARE(back.getUserGlobalID(), QByteArray("DEVICE-9"));
        QCOMPARE(back.getJoinSpaceTime(), joined);
        QCOMPARE(back.getUserName(), QStringLiteral("carol"));
        QCOMPARE(back.getRegServerName(), QStringLiteral("reg.example.org"));
        QCOMPARE(back.getRegistrationEmail(), QStringLiteral("carol@example.org"));
        QCOMPARE(back.getRegDeviceID(), 70000u);
        QCOMPARE(back.getDeviceCatagory(), 2u);
        QCOMPARE(back.getDeviceName(), QStringLiteral("laptop"));
        QCOMPARE(back.getDeviceType(), QStringLiteral("Linux"));
        QCOMPARE(back.getUserPublicSecret(), QStringLiteral("s3cr3t"));
        QCOMPARE(int(back.getUserRights()), 0x541);

        CEvent leave = EventTestUtil::storable(ET::ET_LeaveSpace);
        leave.m_LeaveSpaceEvent.setLeaveSpaceTime(joined);
        QCOMPARE(EventTestUtil::roundTripWeb(leave).m_LeaveSpaceEvent.getLeaveSpaceTime(), joined);
        // The test sets no user on this event; DEVICE-1 comes with what storable() builds.
        QCOMPARE(EventTestUtil::roundTripWeb(leave).m_LeaveSpaceEvent.getUserGlobalID(),
            QByteArray("DEVICE-1"));

        CEvent kick = EventTestUtil::storable(ET::ET_KickUser);
        kick.m_KickUserEvent.setUserName(QStringLiteral("dave"));
        kick.m_KickUserEvent.setKickUserTime(joined);
        const CEvent kicked = EventTestUtil::roundTripWeb(kick);
        QCOMPARE(kicked.m_KickUserEvent.getUserName(), QStringLiteral("dave"));
        QCOMPARE(kicked.m_KickUserEvent.getKickUserTime(), joined);

        CEvent invite = EventTestUtil::storable(ET::ET_InviteUser);
        invite.m_InviteUserEvent.setRegistrationEmail(QStringLiteral("eve@example.org"));
        QCOMPARE(EventTestUtil::roundTripWeb(invite).m_InviteUserEvent.getRegistrationEmail(),
            QStringLiteral("eve@example.org"));
    }
};

// The class with Q_OBJECT lives in a .cpp, so the moc output has to be included after it;
// otherwise its meta-object is not compiled in.
KM_TEST_MAIN(TestEventViews)
#include "tst_eventviews.moc"
