/*
 * Exercises how the registration server object records local and remote parcel changes, merges
 * them, and keeps them in the RegRepoData column of the registration row. The tests drive the one
 * shared CRegServer instance, then compare its getters with the column read straight from the
 * database. Since that instance outlives a single test, init loads an empty form and saves it to a
 * fresh fixture before each test function or data row. Server replies and device messages are
 * built as small XML strings. The later tests cover refused writes, concurrent recording and a
 * killed process.
 */
#include <QtTest>

#include <atomic>

#include <QDir>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QThread>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// One recorded call: global id, action, status, notify.
struct ParcelChangesCall
{
    QString globalID;
    ParcelAction action;
    ParcelStatus status;
    bool notify;
};

// Runs one statement for its side effect. The ok flag is checked first, so a statement that could
// not be prepared is reported as false without being executed.
bool parcelChangesExec(const QString &statement)
{
    bool ok = false;
    CDBQuery query = CDBQuery::mkQuery(statement, &ok);
    return ok && query.execute();
}

// Reads the column directly instead of asking the server object, so a test can tell what was
// really written from what is only in memory.
QByteArray parcelChangesStored(quint32 registrationID)
{
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT RegRepoData FROM tbl_registration WHERE ID = %1").arg(registrationID));
    // A failed query and a missing row both give this marker, which keeps them distinct from a row
    // whose column is empty.
    if (!query.execute() || !query.next())
        return QByteArray("<no row>");
    return query.value(0).toByteArray();
}

// The parcel a server reply returned, read as the repository reads replies.
CParcel parcelChangesWritten(const QString &type, const QString &globalID, bool found)
{
    CXMLReader reply;
    CParcelList list;
    // The found element is left out entirely when found is false, so the parcel then looks like
    // one the server has just written rather than one it already had.
    reply.loadInXMLByString(QStringLiteral("<r><list><parcel><type>%1</type><globalid>%2</globalid>%3</parcel></list></r>")
                                .arg(type, globalID, found ? QStringLiteral("<found>true</found>") : QString()));
    CRegServer::instance()->xmlToParcels(&CTask::isApplicationRunning, reply, list, QString(), false);
    return list.value(0);
}

CParcelList parcelChangesList(const CParcel &parcel)
{
    CParcelList list;
    list.append(parcel);
    return list;
}

} // namespace

// QTest::addColumn and QFETCH carry the list in a QVariant, which needs the type declared as a
// metatype. The macro specializes a Qt template and therefore has to stand outside the anonymous
// namespace.
Q_DECLARE_METATYPE(QList<ParcelChangesCall>)

class TestParcelChanges : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CSpaceFixture> m_Fixture;

    CRegServer *regServer() { return CRegServer::instance(); }

    // Needs a live fixture for the registration ID, so it must not be called once m_Fixture has
    // been reset.
    QByteArray stored() { return parcelChangesStored(m_Fixture->registrationID()); }

private slots:
    void initTestCase()
    {
        // Has to come before the tests because parcelChangesWritten hands
        // CTask::isApplicationRunning to the reply parser as its callback.
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    void init()
    {
        // cleanup has already emptied the pointer, so the previous fixture is gone before this one
        // is constructed.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Each test starts from an empty, enabled state.
        regServer()->loadToDo("<Repository/>");
        // Needs the row created by the fixture. After it, memory and the stored column start out
        // equal, and later comparisons show only what the test itself did.
        QVERIFY(regServer()->saveToDo());
    }

    void cleanup()
    {
        m_Fixture.reset();
    }

    // Each row lists calls for the one ID G and the single entry they should merge into. Action,
    // status and notify are merged by separate rules, so the rows vary them independently.
    void merge_data()
    {
        QTest::addColumn<QList<ParcelChangesCall>>("calls");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("notify");

        const QString g = QStringLiteral("G");
        // The repository never saw the parcel, so the two calls cancel out and no entry remains.
        // The last three columns are fillers that merge does not compare in this case.
        QTest::newRow("insert, delete") << QList<ParcelChangesCall> {{g, PA_Insert, PS_None, true}, {g, PA_Delete, PS_Removed, false}}
                                        << false << 0 << 0 << false;
        // The later insert replaces the delete, but its PS_None does not overwrite the status, so
        // the entry ends as an insert that still carries PS_Removed.
        QTest::newRow("delete, insert") << QList<ParcelChangesCall> {{g, PA_Delete, PS_Removed, false}, {g, PA_Insert, PS_None, false}}
                                        << true << int(PA_Insert) << int(PS_Removed) << false;
        // A content update is not downgraded by a later status update; only the new status is
        // taken over.
        QTest::newRow("content, status") << QList<ParcelChangesCall> {{g, PA_UpdateContent, PS_None, false}, {g, PA_UpdateStatus, PS_Archived, false}}
                                         << true << int(PA_UpdateContent) << int(PS_Archived) << false;
        // The opposite order gives the same action: the content update replaces the status update,
        // while PS_None leaves PS_Removed in place.
        QTest::newRow("status 0 keeps status") << QList<ParcelChangesCall> {{g, PA_UpdateStatus, PS_Removed, false}, {g, PA_UpdateContent, PS_None, false}}
                                               << true << int(PA_UpdateContent) << int(PS_Removed) << false;
        // Notify is combined as a logical or: true followed by false stays true, although the
        // status moves on to PS_Archived.
        QTest::newRow("notify stays true") << QList<ParcelChangesCall> {{g, PA_UpdateStatus, PS_Active, true}, {g, PA_UpdateStatus, PS_Archived, false}}
                                           << true << int(PA_UpdateStatus) << int(PS_Archived) << true;
        // The other direction of the same rule: false followed by true gives true. The delete
        // takes over the action and PS_Active is kept because the delete brings PS_None.
        QTest::newRow("notify set later") << QList<ParcelChangesCall> {{g, PA_UpdateStatus, PS_Active, false}, {g, PA_Delete, PS_None, true}}
                                          << true << int(PA_Delete) << int(PS_Active) << true;
        // The parcel is still new to the repository, so a content update on top of an insert
        // remains an insert and only contributes its status.
        QTest::newRow("insert keeps insert") << QList<ParcelChangesCall> {{g, PA_Insert, PS_None, false}, {g, PA_UpdateContent, PS_Active, false}}
                                             << true << int(PA_Insert) << int(PS_Active) << false;
        // A status update does not revive a deleted parcel, yet its status still replaces
        // PS_Removed.
        QTest::newRow("delete keeps delete") << QList<ParcelChangesCall> {{g, PA_Delete, PS_Removed, false}, {g, PA_UpdateStatus, PS_Archived, false}}
                                             << true << int(PA_Delete) << int(PS_Archived) << false;
        // Unlike after an insert, a delete after a content update must stay pending. With PS_None
        // on both sides the status is PS_None too.
        QTest::newRow("content, delete") << QList<ParcelChangesCall> {{g, PA_UpdateContent, PS_None, false}, {g, PA_Delete, PS_None, false}}
                                         << true << int(PA_Delete) << int(PS_None) << false;
    }

    void merge()
    {
        QFETCH(QList<ParcelChangesCall>, calls);
        QFETCH(bool, pending);
        QFETCH(int, action);
        QFETCH(int, status);
        QFETCH(bool, notify);

        // The counter belongs to the shared server object, so it is read as a difference. One
        // schedule per call is expected, even for the pair that cancels out: two calls, two
        // schedules, no entry.
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        for (const ParcelChangesCall &call : calls)
            regServer()->setParcelChange(call.globalID, call.action, call.status, call.notify);
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before + calls.size());

        const CParcelChangeMap changes = regServer()->getParcelChanges();
        QCOMPARE(changes.contains(QStringLiteral("G")), pending);
        if (pending) {
            QCOMPARE(changes.size(), 1);
            QCOMPARE(int(changes.value(QStringLiteral("G")).action), action);
            QCOMPARE(int(changes.value(QStringLiteral("G")).status), status);
            QCOMPARE(changes.value(QStringLiteral("G")).notify, notify);
        } else {
            QVERIFY(changes.isEmpty());
        }
        // Every change is stored at once.
        QCOMPARE(stored(), regServer()->getRegReposData());
    }

    // While a full synchronisation is pending, single changes are not recorded, neither local ones
    // nor those reported by other devices, and they schedule no task.
    void synchronizeBlocksRecording()
    {
        regServer()->syncRepoData();
        QVERIFY(regServer()->isSynchronizePending());
        QVERIFY(stored().contains("<Synchronize>true</Synchronize>"));
        // Taken after syncRepoData, so that a schedule made by the request itself does not count
        // against the two ignored recordings.
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        regServer()->setParcelChange(QStringLiteral("G"), PA_Insert, PS_None, true);
        CXMLReader message;
        QVERIFY(message.loadInXMLByString(QStringLiteral("<m><ParcelList>space-key:A</ParcelList></m>")));
        regServer()->parcelsChanged(message);
        QVERIFY(regServer()->getParcelChanges().isEmpty());
        QVERIFY(regServer()->getChangedParcels().isEmpty());
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before);
        // Asked again, nothing changes.
        regServer()->syncRepoData();
        QVERIFY(regServer()->isSynchronizePending());
    }

    void otherDevicesChanges()
    {
        CXMLReader message;
        // Four items with one blank and one repeat: the blank is skipped and the second A is not
        // added again, which leaves A and B in order of first appearance.
        QVERIFY(message.loadInXMLByString(
            QStringLiteral("<m><Command>112</Command><ParcelList>space-key:A,,space-key:B,space-key:A</ParcelList></m>")));
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        regServer()->parcelsChanged(message);
        const QStringList expected {QStringLiteral("space-key:A"), QStringLiteral("space-key:B")};
        QCOMPARE(regServer()->getChangedParcels(), expected);
        regServer()->parcelsChanged(message);
        QCOMPARE(regServer()->getChangedParcels(), expected);
        // The repeated message adds no entry but still schedules the task, hence two schedules for
        // two messages.
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before + 2);
        QVERIFY(stored().contains("<ChangedParcels>space-key:A,space-key:B</ChangedParcels>"));

        CXMLReader none;
        // A message without a ParcelList element must leave the collected entries alone rather
        // than clear them.
        QVERIFY(none.loadInXMLByString(QStringLiteral("<m><Command>112</Command></m>")));
        regServer()->parcelsChanged(none);
        QCOMPARE(regServer()->getChangedParcels(), expected);
    }

    // Entries of unknown types or malformed IDs are dropped; one message adds
    // at most 64 entries.
    void otherDevicesChangesChecked()
    {
        // The first four items are bad in different ways: unknown type, empty ID, empty type, and
        // a blank inside the ID. The fifth is valid and of another known type.
        QString list = QStringLiteral("bogus:A,space-key:,:B,space-key:a b,user-public-key:K1");
        // Together with K1 this gives 201 distinct valid entries, far above the limit, so 64 are
        // taken and 137 dropped.
        for (int i = 0; i < 200; ++i)
            list += QStringLiteral(",space-key:N%1").arg(i);
        CXMLReader message;
        QVERIFY(message.loadInXMLByString(
            QStringLiteral("<m><Command>112</Command><ParcelList>%1</ParcelList></m>").arg(list)));
        const int before = regServer()->getChangedParcels().size();
        CLogCapture log;
        regServer()->parcelsChanged(message);
        const QStringList after = regServer()->getChangedParcels();
        QCOMPARE(after.size() - before, 64);
        QVERIFY(after.contains(QStringLiteral("user-public-key:K1")));
        QVERIFY(!after.contains(QStringLiteral("bogus:A")));
        QVERIFY(!after.contains(QStringLiteral("space-key:a b")));
        QVERIFY(log.contains(QStringLiteral("Dropped parcel changes of a device message.")));
    }

    // Covers the compact text of a change map, written as id:action:status and joined by commas.
    // Notify is not part of that text.
    void stringForm()
    {
        CParcelChangeMap map;
        map.setChange({QStringLiteral("b"), PA_Delete, PS_Removed, false});
        map.setChange({QStringLiteral("B"), PA_UpdateContent, PS_None, false});
        map.setChange({QStringLiteral("a"), PA_Insert, PS_Active, false});
        // Keys sort by character code, so upper-case B comes before a and b although it was added
        // second. B:3:0 reads as PA_UpdateContent with PS_None, and b:2:3 as PA_Delete with
        // PS_Removed.
        QCOMPARE(map.toString(), QStringLiteral("B:3:0,a:0:1,b:2:3"));
        QCOMPARE(CParcelChangeMap().toString(), QString());

        CParcelChangeMap back;
        // This entry must vanish, because fromString replaces the content of the map instead of
        // merging into it.
        back.setChange({QStringLiteral("old"), PA_Insert, PS_None, false});
        back.fromString(map.toString());
        QCOMPARE(back.keys(), map.keys());
        for (const QString &key : map.keys()) {
            QCOMPARE(back.value(key).globalID, key);
            QCOMPARE(back.value(key).action, map.value(key).action);
            QCOMPARE(back.value(key).status, map.value(key).status);
            // A restored change owes its notice.
            QVERIFY(back.value(key).notify);
        }

        CLogCapture log;
        // Four items, three outcomes: short:1 has only two fields and is dropped with a warning,
        // the blank item is skipped silently, and the other two are kept. In x:y:z the fields are
        // not numbers and read as 0, which means PA_Insert and PS_None.
        back.fromString(QStringLiteral("short:1,,x:y:z,full:1:2"));
        QCOMPARE(back.keys(), (QList<QString> {QStringLiteral("full"), QStringLiteral("x")}));
        QCOMPARE(back.value(QStringLiteral("x")).action, PA_Insert);
        QCOMPARE(back.value(QStringLiteral("x")).status, PS_None);
        QCOMPARE(back.value(QStringLiteral("full")).status, PS_Archived);
        QCOMPARE(log.withTag(QStringLiteral("[Warning]")).size(), 1);
        QVERIFY(log.contains(QStringLiteral("short:1")));
    }

    void storedForm()
    {
        regServer()->setParcelChange(QStringLiteral("S1"), PA_UpdateStatus, PS_Archived, true);
        // N1 has no pending change and was not found in the repository, so it produces a
        // notification entry. S1 plays no part in that.
        regServer()->createAndSaveNotifications(parcelChangesList(parcelChangesWritten(QStringLiteral("space-key"), QStringLiteral("N1"), false)));
        const QByteArray form = regServer()->getRegReposData();
        QVERIFY(form.startsWith("<?xml version=\"1.0\""));
        // Fixes element order and spelling, since stored forms have to stay readable. Empty lists
        // are written as an open and close pair. The second variant differs only in the missing
        // newline at the end.
        QVERIFY(form.endsWith("?><Repository><Enabled>true</Enabled><ToggleEnabled>false</ToggleEnabled>"
                              "<Synchronize>false</Synchronize><ParcelsChanged>S1:1:2</ParcelsChanged>"
                              "<NotifyParcels>space-key:N1</NotifyParcels><ChangedParcels></ChangedParcels></Repository>\n")
            || form.endsWith("?><Repository><Enabled>true</Enabled><ToggleEnabled>false</ToggleEnabled>"
                             "<Synchronize>false</Synchronize><ParcelsChanged>S1:1:2</ParcelsChanged>"
                             "<NotifyParcels>space-key:N1</NotifyParcels><ChangedParcels></ChangedParcels></Repository>"));
        QCOMPARE(stored(), form);

        // Read back into a changed state: the stored one returns.
        regServer()->enabledRegRepo(false);
        // Gives memory something the stored form lacks; after loadToDo S2 must be gone and S1
        // back, so loading replaces the state as a whole.
        regServer()->setParcelChange(QStringLiteral("S2"), PA_Insert, PS_None, false);
        regServer()->loadToDo(form);
        QVERIFY(regServer()->isRegRepoEnabled());
        QCOMPARE(regServer()->getParcelChanges().keys(), QList<QString> {QStringLiteral("S1")});
        QCOMPARE(regServer()->getNotifyParcels(), QStringList {QStringLiteral("space-key:N1")});
        QCOMPARE(regServer()->getRegReposData(), form);
    }

    void storedFormEdges()
    {
        regServer()->setParcelChange(QStringLiteral("KEEP"), PA_Insert, PS_None, false);
        // No Enabled element: enabled.
        regServer()->loadToDo("<Repository><ToggleEnabled>true</ToggleEnabled><ParcelsChanged>K:2:3</ParcelsChanged></Repository>");
        // The effective state is Enabled flipped by a pending toggle: the missing element counts
        // as true, the toggle is set, so isRegRepoEnabled reports false.
        QVERIFY(regServer()->isToggleEnabledPending());
        QVERIFY(!regServer()->isRegRepoEnabled());
        QCOMPARE(regServer()->getParcelChanges().keys(), QList<QString> {QStringLiteral("K")});
        // Only the lower-case word false switches the repository off, so False still means
        // enabled. The form has no ToggleEnabled element either, which clears the toggle left by
        // the previous load.
        regServer()->loadToDo("<Repository><Enabled>False</Enabled></Repository>");
        QVERIFY(regServer()->isRegRepoEnabled());
        regServer()->loadToDo("<Repository><Enabled>false</Enabled></Repository>");
        QVERIFY(!regServer()->isRegRepoEnabled());
        QVERIFY(regServer()->getParcelChanges().isEmpty());

        // An empty form only asks for a full synchronisation.
        regServer()->loadToDo("<Repository><Enabled>true</Enabled><ParcelsChanged>K:2:3</ParcelsChanged></Repository>");
        // regDataLoaded treats empty data differently from loadToDo with an empty Repository
        // element: the change K survives and only the synchronise flag is set.
        regServer()->regDataLoaded(QByteArray());
        QVERIFY(regServer()->isSynchronizePending());
        QCOMPARE(regServer()->getParcelChanges().keys(), QList<QString> {QStringLiteral("K")});

        // Not XML: logged, nothing changes.
        const QByteArray before = regServer()->getRegReposData();
        CLogCapture log;
        regServer()->regDataLoaded("<Repository><Enabled>");
        QVERIFY(log.contains(QStringLiteral("Invalid Reg Server repository data")));
        QCOMPARE(regServer()->getRegReposData(), before);
    }

    // getInitRegRepoData is more than a getter: building the first form also sets the pending
    // synchronisation in memory, so form and state agree.
    void initialForm()
    {
        QVERIFY(!regServer()->isSynchronizePending());
        const QByteArray form = regServer()->getInitRegRepoData();
        QVERIFY(regServer()->isSynchronizePending());
        QVERIFY(form.contains("<Synchronize>true</Synchronize>"));
        QVERIFY(form.contains("<Enabled>true</Enabled>"));
    }

    // removeChange must not discard a change that was updated after the caller took its copy, for
    // instance while that copy was being sent.
    void removeStaleCopy()
    {
        regServer()->setParcelChange(QStringLiteral("R"), PA_UpdateStatus, PS_Active, false);
        const CParcelChange copy = regServer()->getParcelChanges().value(QStringLiteral("R"));
        regServer()->setParcelChange(QStringLiteral("R"), PA_UpdateStatus, PS_Archived, true);
        CParcelChangeMap map = regServer()->getParcelChanges();
        // The copy still says PS_Active while the map holds PS_Archived, so nothing is removed.
        // The map is itself a copy, so the server object keeps its entry throughout.
        map.removeChange(copy);
        QVERIFY(map.contains(QStringLiteral("R")));
        CParcelChange current = map.value(QStringLiteral("R"));
        // A differing notify alone does not make a copy stale, so this one still matches and the
        // entry goes.
        current.notify = false;
        map.removeChange(current);
        QVERIFY(!map.contains(QStringLiteral("R")));
    }

    void notifications_data()
    {
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("change"); // -1 none, 0 notify false, 1 notify true
        QTest::addColumn<bool>("entry");
        // A parcel without a pending change still gets an entry: only a change that asks for no
        // notice, or a parcel already found in the repository, suppresses it.
        QTest::newRow("written, no change") << false << -1 << true;
        QTest::newRow("written, change with notice") << false << 1 << true;
        QTest::newRow("written, change without notice") << false << 0 << false;
        QTest::newRow("found in repository") << true << 1 << false;
    }

    void notifications()
    {
        QFETCH(bool, found);
        QFETCH(int, change);
        QFETCH(bool, entry);
        CParcelChangeMap changes;
        // The -1 rows leave the map empty; otherwise the insert carries notify true for 1 and
        // false for 0.
        if (change >= 0)
            changes.setChange({QStringLiteral("N"), PA_Insert, PS_None, change == 1});
        const CParcelList list = parcelChangesList(parcelChangesWritten(QStringLiteral("space-key"), QStringLiteral("N"), found));
        regServer()->createNotifications(list, &changes);
        // The second identical call checks that an entry is not added twice.
        regServer()->createNotifications(list, &changes);
        QCOMPARE(regServer()->getNotifyParcels(),
            entry ? QStringList {QStringLiteral("space-key:N")} : QStringList());
    }

    // Switching is kept as a toggle on top of the stored Enabled value. The second half shows what
    // the server's refusal does to the recorded work.
    void enableAndRefusal()
    {
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        QVERIFY(regServer()->enabledRegRepo(false));
        QVERIFY(!regServer()->isRegRepoEnabled());
        QVERIFY(regServer()->isToggleEnabledPending());
        QVERIFY(stored().contains("<ToggleEnabled>true</ToggleEnabled>"));
        // Asking for the state that is already stored cancels the toggle instead of adding another
        // one. Both requests schedule the task, which gives the difference of two.
        QVERIFY(regServer()->enabledRegRepo(true));
        QVERIFY(regServer()->isRegRepoEnabled());
        QVERIFY(!regServer()->isToggleEnabledPending());
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before + 2);

        // One entry goes into each of the three lists before the refusal, so that the empty lists
        // afterwards prove they were cleared. It has to happen first, because a pending
        // synchronisation blocks recording.
        regServer()->setParcelChange(QStringLiteral("X"), PA_Insert, PS_None, true);
        CXMLReader message;
        QVERIFY(message.loadInXMLByString(QStringLiteral("<m><ParcelList>space-key:A</ParcelList></m>")));
        regServer()->parcelsChanged(message);
        regServer()->createAndSaveNotifications(parcelChangesList(parcelChangesWritten(QStringLiteral("space-key"), QStringLiteral("N"), false)));
        regServer()->repoNotEnabled();
        QVERIFY(!regServer()->isRegRepoEnabled());
        QVERIFY(regServer()->isSynchronizePending());
        QVERIFY(regServer()->getParcelChanges().isEmpty());
        QVERIFY(regServer()->getChangedParcels().isEmpty());
        QVERIFY(regServer()->getNotifyParcels().isEmpty());
        QCOMPARE(stored(), regServer()->getRegReposData());
        QVERIFY(stored().contains("<Enabled>false</Enabled>"));
        // The refusal leaves a full synchronisation pending, so the repository work must not count
        // as finished.
        QVERIFY(!regServer()->isRegRepoWorkDone());
    }

    // A refused write is logged; memory keeps the state and the task still
    // runs.
    void failedSaveKeepsState()
    {
        // RAISE(ABORT) makes the UPDATE fail and undoes it, so the old column value remains. Only
        // updates of RegRepoData are affected.
        QVERIFY(parcelChangesExec(QStringLiteral(
            "CREATE TRIGGER parcelChangesRefuse BEFORE UPDATE OF RegRepoData ON tbl_registration "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        const QByteArray before = stored();
        const int schedules = regServer()->scheduleRegRepoAsapCountForTesting();
        CLogCapture log;
        regServer()->setParcelChange(QStringLiteral("F"), PA_Insert, PS_None, true);
        QVERIFY(log.contains(QStringLiteral("Unable to store Reg Server repository data")));
        QVERIFY(regServer()->getParcelChanges().contains(QStringLiteral("F")));
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), schedules + 1);
        QCOMPARE(stored(), before);
        // An explicit save reports the refusal to its caller. Once the trigger is gone, the same
        // call writes the change that was held in memory.
        QVERIFY(!regServer()->saveToDo());
        QVERIFY(parcelChangesExec(QStringLiteral("DROP TRIGGER parcelChangesRefuse")));
        QVERIFY(regServer()->saveToDo());
        QVERIFY(stored().contains("<ParcelsChanged>F:0:0</ParcelsChanged>"));

        // A write that reaches no row is no save either.
        QVERIFY(parcelChangesExec(
            QStringLiteral("DELETE FROM tbl_registration WHERE ID = %1").arg(m_Fixture->registrationID())));
        // Removes the message from the refused write, so the last check can only be met by a new
        // one. An UPDATE that matches no row is no SQL error, so saveToDo has to notice that case
        // itself.
        log.clear();
        QVERIFY(!regServer()->saveToDo());
        QVERIFY(log.contains(QStringLiteral("Unable to store Reg Server repository data")));
    }

    // Recorders on three threads and a reader copying the map: nothing is
    // lost, and every copy is a whole map.
    void concurrentRecorders()
    {
        const int perThread = 40;
        std::atomic<bool> stop {false};
        std::atomic<int> badCopies {0};
        QList<QThread *> threads;
        for (int t = 0; t < 3; ++t) {
            // t is captured by value because the loop variable changes while the threads are being
            // created. perThread needs no capture, being a constant expression.
            threads << QThread::create([t] {
                for (int i = 0; i < perThread; ++i) {
                    const QString id = QStringLiteral("T%1-%2").arg(t).arg(i, 3, 10, QLatin1Char('0'));
                    // The first call sets PS_Active and the second raises the action but brings
                    // PS_None, which keeps the status. PS_Active therefore holds at every moment,
                    // and the reader can rely on it between the two calls.
                    CRegServer::instance()->setParcelChange(id, PA_UpdateStatus, PS_Active, false);
                    CRegServer::instance()->setParcelChange(id, PA_UpdateContent, PS_None, true);
                }
                // The recorder has used the database from its own thread, so it gives up its
                // connection before that thread ends.
                CDBConnection::release();
            });
        }
        // The lambda refers to stop and badCopies on this stack frame, so the thread has to be
        // finished before the function returns.
        QScopedPointer<QThread> reader(QThread::create([&] {
            while (!stop.load()) {
                const CParcelChangeMap copy = CRegServer::instance()->getParcelChanges();
                for (auto it = copy.cbegin(); it != copy.cend(); ++it) {
                    if (it.key() != it->globalID || it->status != PS_Active)
                        ++badCopies;
                }
            }
        }));
        reader->start();
        for (QThread *thread : threads)
            thread->start();
        bool finished = true;
        for (QThread *thread : threads)
            finished = thread->wait(120000) && finished;
        // Set only after the recorders were waited for, so the reader keeps copying while they
        // write. Without it the reader's loop would not end.
        stop = true;
        QVERIFY(reader->wait(60000));
        QVERIFY(finished);
        // Comes after the check of finished, because destroying a QThread that is still running
        // aborts the program.
        qDeleteAll(threads);
        QCOMPARE(badCopies.load(), 0);
        const CParcelChangeMap changes = regServer()->getParcelChanges();
        // Three threads with 40 IDs of their own give 120 entries; each ID was recorded twice but
        // merged into one.
        QCOMPARE(changes.size(), 3 * perThread);
        for (const CParcelChange &change : changes) {
            QCOMPARE(change.action, PA_UpdateContent);
            QVERIFY(change.notify);
        }
        QCOMPARE(stored(), regServer()->getRegReposData());
    }

    // A change recorded right before the process dies is found again by
    // the next start.
    void changeSurvivesKill()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString folder = root.filePath(QStringLiteral("crash"));
        QVERIFY(QDir().mkpath(folder));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The probe works in the given folder and is killed by the helper; facts brings back what
        // it reported, including the registration ID.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("parcelchangeprobe"), {folder}, root.path(), facts, &error),
            qPrintable(error));
        // toUInt gives 0 for a missing or unreadable value, so 0 means that the probe did not
        // report its registration.
        const unsigned int id = facts.value("REGID").toUInt();
        QVERIFY(id != 0);

        // The fixture has to go before the probe's database is opened. The reset in cleanup then
        // finds an empty pointer and does nothing.
        m_Fixture.reset();
        // Puts a foreign change into memory, so the final comparison passes only if loading the
        // registration really replaces the state.
        regServer()->loadToDo("<Repository><ParcelsChanged>OTHER:1:1</ParcelsChanged></Repository>");
        CDBFixture db(QDir(folder).filePath(QStringLiteral("db")));
        QVERIFY(db.isReopened());
        QVERIFY(LoginTestUtil::loadRegistration(id));
        const CParcelChangeMap changes = regServer()->getParcelChanges();
        QCOMPARE(changes.keys(), QList<QString> {QStringLiteral("CRASH-GID")});
        QCOMPARE(changes.value(QStringLiteral("CRASH-GID")).action, PA_Insert);
        QVERIFY(changes.value(QStringLiteral("CRASH-GID")).notify);
        // The change came back from the stored form itself; an empty form would have led to a
        // pending synchronisation instead.
        QVERIFY(!regServer()->isSynchronizePending());
        LoginTestUtil::dropRegistration();
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
KM_TEST_MAIN(TestParcelChanges)
#include "tst_parcelchanges.moc"
