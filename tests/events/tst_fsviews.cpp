/*
 * Qt Test suite for the event views that describe changes in the file system. A view is a typed
 * front on a CEvent: its setters write attributes of the event and its getters read them back.
 * Most tests fill an event from EventTestUtil::storable, pass it through roundTripDB and read the
 * loaded copy through the same view. The rest check which event types a view accepts, that
 * storeForWeb yields nothing for these types, and which attributes hashEvent leaves out.
 */
#include <QtTest>

#include "events/Event.h"
#include "support/EventTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

using B = CEventAttributeBase;
using ET = CEventType;

namespace {
// Ties each view's name to the event type it accepts and to its member in CEvent. validity() looks
// a probe up again by this name, and QMap::value returns a default probe for an unknown key, so
// names must match exactly.
QMap<QString, EventTestUtil::ViewProbe> fsViewProbes()
{
    using EventTestUtil::viewProbe;
    return {
        {"CFSFileCreatedEvent", viewProbe({ET::ET_FS_FileCreated}, &CEvent::m_FSFileCreatedEvent)},
        {"CFSFileModifiedEvent",
            viewProbe({ET::ET_FS_FileModified}, &CEvent::m_FSFileModifiedEvent)},
        {"CFSFileMovedEvent", viewProbe({ET::ET_FS_FileMoved}, &CEvent::m_FSFileMovedEvent)},
        {"CFSFileDeletedEvent", viewProbe({ET::ET_FS_FileDeleted}, &CEvent::m_FSFileDeletedEvent)},
    };
}

// The two times differ in year, so mixing up created and modified would show. The 9 ms would
// reveal a loss of milliseconds, and UTC keeps the comparison independent of the local time zone.
const QDateTime kFsViewCreated(QDate(2021, 4, 5), QTime(6, 7, 8, 9), Qt::UTC);
const QDateTime kFsViewModified(QDate(2022, 4, 5), QTime(6, 7, 8, 9), Qt::UTC);

// A move notification with every attribute set.
CEvent fullFsMove()
{
    CEvent event = EventTestUtil::storable(ET::ET_FS_FileMoved);
    CFSFileMovedEvent &move = event.m_FSFileMovedEvent;
    move.setPath(QStringLiteral("/A"));
    move.setNewPath(QStringLiteral("/B/C"));
    move.setName(QStringLiteral("x.txt"));
    move.setNewName(QStringLiteral("y.txt"));
    move.setIsDirectory(true);
    move.setForce(true);
    // The two IDs differ in value and sign, so a swapped key or a lost sign fails the comparison.
    move.setFSID(11);
    move.setNewFSID(-12);
    // The cast must come before the shift: 1 << 40 does not fit an int. The result, 1099511627776,
    // also needs more than 32 bits in storage.
    move.setSize(qint64(1) << 40);
    move.setCreatedTime(kFsViewCreated);
    move.setModifiedTime(kFsViewModified);
    return event;
}
} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot from the one with the
// same name plus _data. The class has no fields, so the tests do not depend on their order.
class TestFsViews : public QObject
{
    Q_OBJECT

private slots:
    void validity_data()
    {
        EventTestUtil::addValidityRows(fsViewProbes());
    }

    // A row carries only the view's name, so the probe map is built anew here to find the matching
    // probe.
    void validity()
    {
        QFETCH(QString, view);
        QFETCH(int, type);
        QFETCH(bool, valid);
        EventTestUtil::checkValidity(fsViewProbes().value(view), type, valid);
    }

    void databaseFormKeepsEverything()
    {
        const CEvent event = fullFsMove();
        const CEvent loaded = EventTestUtil::roundTripDB(event);
        QCOMPARE(loaded.getEventType(), ET::ET_FS_FileMoved);
        const CFSFileMovedEvent &b = loaded.m_FSFileMovedEvent;
        // Folder paths read back with a closing slash: "/A" becomes "/A/" and "/B/C" becomes
        // "/B/C/". File names stay as they were set.
        QCOMPARE(b.getPath(), QStringLiteral("/A/"));
        QCOMPARE(b.getNewPath(), QStringLiteral("/B/C/"));
        QCOMPARE(b.getName(), QStringLiteral("x.txt"));
        QCOMPARE(b.getNewName(), QStringLiteral("y.txt"));
        QVERIFY(b.isDirectory());
        QVERIFY(b.isForced());
        QCOMPARE(b.getFSID(), qint64(11));
        QCOMPARE(b.getNewFSID(), qint64(-12));
        QCOMPARE(b.getSize(), qint64(1) << 40);
        QCOMPARE(b.getCreatedTime(), kFsViewCreated);
        QCOMPARE(b.getModifiedTime(), kFsViewModified);
        // Every key of the notification is kept, nothing more.
        QCOMPARE(loaded.keys(), event.keys());
    }

    void neverInTheServerForm_data()
    {
        QTest::addColumn<int>("type");
        // The column is declared as int and Qt Test requires the streamed type to match it, hence
        // the cast from the enum.
        QTest::newRow("created") << int(ET::ET_FS_FileCreated);
        QTest::newRow("modified") << int(ET::ET_FS_FileModified);
        QTest::newRow("moved") << int(ET::ET_FS_FileMoved);
        QTest::newRow("deleted") << int(ET::ET_FS_FileDeleted);
    }

    void neverInTheServerForm()
    {
        QFETCH(int, type);
        CEvent event = EventTestUtil::storable(ET::EventType(type));
        CFSFileCreatedEvent(&event).setName(QStringLiteral("n"));
        // The capture has to exist before storeForWeb runs, or the assertion it reports would be
        // missed.
        CLogCapture capture;
        QVERIFY(event.storeForWeb().isEmpty());
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        QVERIFY(!event.storeForDB().isEmpty());
        // The keys alone would be left out of any server form as well.
        CEvent global = EventTestUtil::storable(ET::ET_MoveFile);
        global.setValue(B::AK_FS_FileName, QStringLiteral("n"));
        global.setValue(B::AK_FS_FSID, quint64(4));
        // Comparing with a bare event of the same type shows that the two keys add no byte to the
        // server form.
        QCOMPARE(global.storeForWeb(), EventTestUtil::storable(ET::ET_MoveFile).storeForWeb());
    }

    void fileSystemIDs_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<qint64>("id");
        // Nothing is set for this row, so it checks that a missing ID reads as 0.
        QTest::newRow("absent") << false << qint64(0);
        QTest::newRow("positive") << true << qint64(123456789012LL);
        QTest::newRow("negative") << true << qint64(-1);
        // The lowest qint64 has no positive counterpart, so an encoding that simply negates
        // negative numbers would break here.
        QTest::newRow("lowest") << true << std::numeric_limits<qint64>::min();
    }

    void fileSystemIDs()
    {
        QFETCH(bool, set);
        QFETCH(qint64, id);
        CEvent modified = EventTestUtil::storable(ET::ET_FS_FileModified);
        CEvent deleted = EventTestUtil::storable(ET::ET_FS_FileDeleted);
        if (set) {
            modified.m_FSFileModifiedEvent.setFSID(id);
            modified.m_FSFileModifiedEvent.setNewFSID(id);
            deleted.m_FSFileDeletedEvent.setFSID(id);
        }
        const CEvent m = EventTestUtil::roundTripDB(modified);
        QCOMPARE(m.m_FSFileModifiedEvent.getFSID(), id);
        QCOMPARE(m.m_FSFileModifiedEvent.getNewFSID(), id);
        QCOMPARE(EventTestUtil::roundTripDB(deleted).m_FSFileDeletedEvent.getFSID(), id);
    }

    void absentValues()
    {
        CEvent created = EventTestUtil::storable(ET::ET_FS_FileCreated);
        created.m_FSFileCreatedEvent.setPath(QStringLiteral("/"));
        created.m_FSFileCreatedEvent.setName(QStringLiteral("new.txt"));
        created.m_FSFileCreatedEvent.setSize(0);
        const CEvent c = EventTestUtil::roundTripDB(created);
        QVERIFY(!c.m_FSFileCreatedEvent.isForced());
        QVERIFY(!c.m_FSFileCreatedEvent.isDirectory());
        QCOMPARE(c.m_FSFileCreatedEvent.getSize(), qint64(0));
        QCOMPARE(c.m_FSFileCreatedEvent.getFSID(), qint64(0));
        QCOMPARE(c.m_FSFileCreatedEvent.getCreatedTime(), QDateTime());
        // The root path stays "/" and does not grow a second slash, unlike "/A", which gains one.
        QCOMPARE(c.m_FSFileCreatedEvent.getPath(), QStringLiteral("/"));
        QCOMPARE(c.m_FSFileCreatedEvent.getName(), QStringLiteral("new.txt"));

        CEvent modified = EventTestUtil::storable(ET::ET_FS_FileModified);
        modified.m_FSFileModifiedEvent.setModifiedTime(kFsViewModified);
        const CEvent m = EventTestUtil::roundTripDB(modified);
        QVERIFY(!m.m_FSFileModifiedEvent.isForced());
        QCOMPARE(m.m_FSFileModifiedEvent.getModifiedTime(), kFsViewModified);
        modified.m_FSFileModifiedEvent.setForce(true);
        QVERIFY(EventTestUtil::roundTripDB(modified).m_FSFileModifiedEvent.isForced());

        CEvent moved = EventTestUtil::storable(ET::ET_FS_FileMoved);
        moved.m_FSFileMovedEvent.setPath(QStringLiteral("/A"));
        moved.m_FSFileMovedEvent.setName(QStringLiteral("a"));
        const CEvent mv = EventTestUtil::roundTripDB(moved);
        QCOMPARE(mv.m_FSFileMovedEvent.getNewPath(), QString(""));
        QCOMPARE(mv.m_FSFileMovedEvent.getNewName(), QString(""));
        // QString compares null and empty as equal, so the two comparisons above cannot tell them
        // apart. This check requires a path that was never set to come back empty but not null.
        QVERIFY(!mv.m_FSFileMovedEvent.getNewPath().isNull());
    }

    void deletedViewRefusesAMove()
    {
        CEvent moved = fullFsMove();
        QVERIFY(!CFSFileDeletedEvent().isValid(&moved));
        QVERIFY(!moved.m_FSFileDeletedEvent.isValid(&moved));
        QVERIFY(moved.m_FSFileMovedEvent.isValid(&moved));
        // The shared keys still read through the other view.
        QCOMPARE(CFSFileDeletedEvent(&moved).getName(), QStringLiteral("x.txt"));

        CEvent deleted = EventTestUtil::storable(ET::ET_FS_FileDeleted);
        deleted.m_FSFileDeletedEvent.setPath(QStringLiteral("/A/B"));
        deleted.m_FSFileDeletedEvent.setName(QStringLiteral("gone"));
        deleted.m_FSFileDeletedEvent.setIsDirectory(true);
        const CEvent d = EventTestUtil::roundTripDB(deleted);
        QCOMPARE(d.m_FSFileDeletedEvent.getPath(), QStringLiteral("/A/B/"));
        QCOMPARE(d.m_FSFileDeletedEvent.getName(), QStringLiteral("gone"));
        QVERIFY(d.m_FSFileDeletedEvent.isDirectory());
    }

    // Changes the FSID from 11 to 99, the size to 1 and the force flag to false, and expects the
    // same hash as before.
    void hashIgnoresTheDiskIdentity()
    {
        CEvent first = fullFsMove();
        CEvent second = fullFsMove();
        second.m_FSFileMovedEvent.setFSID(99);
        second.m_FSFileMovedEvent.setSize(1);
        second.m_FSFileMovedEvent.setForce(false);
        QCOMPARE(first.hashEvent(), second.hashEvent());
        // A new name must change the hash. Without this half a constant hash would pass the test.
        second.m_FSFileMovedEvent.setNewName(QStringLiteral("z.txt"));
        QVERIFY(first.hashEvent() != second.hashEvent());
    }
};

// The moc file is included after this line because the Q_OBJECT class is defined in a source file,
// not in a header.
KM_TEST_MAIN(TestFsViews)
#include "tst_fsviews.moc"
