/*
 * Drives the key repository work of CRegServer against a server double and checks what is sent,
 * stored and left pending. init() builds the starting state: a user key, the Space "Docs" in the
 * store and an empty request journal. A test then queues work, for instance with syncRepoData(),
 * setParcelChange() or parcelsChanged(), and runs one step directly or a whole pass through pass()
 * or taskPass(). Results come from the double's journal and store and from the entries still
 * pending on regServer(). That object and the test hooks outlive a single test, so init() and
 * cleanup() must put them back.
 */
#include <QtTest>

#include <QScopedPointer>
#include <QTemporaryDir>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegRepoTask.h"
#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "cryptography/HVPG.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "support/LogCapture.h"
#include "support/RegRepoFixture.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Never asks for a stop, so a pass given this callback ends by its own work or by an error, not by
// cancellation.
bool keyRepositoryGoOn()
{
    return true;
}

} // namespace

// Qt Test runs initTestCase() and cleanupTestCase() once, but init() and cleanup() around each
// test function and again for each data row.
class TestKeyRepository : public QObject
{
    Q_OBJECT

private:
    // Started once for the whole run; init() resets its contents instead of restarting it.
    CRegServerDouble m_Double;
    // Tests move the time with advance(), so a period of 6600000 can be crossed without waiting.
    QScopedPointer<CFakeClock> m_Clock;
    // Put back by cleanupTestCase() while m_Clock still exists, so that the global clock pointer
    // does not outlast the object it points to.
    CClock *m_PreviousClock = nullptr;
    QScopedPointer<QTemporaryDir> m_Root;
    QScopedPointer<CRegRepoFixture> m_Device;

    CRegServer *regServer() { return CRegServer::instance(); }

    // Reads the stored parcels rather than the state of regServer(), so a test can tell what was
    // really written from what the device believes.
    QStringList storedGlobalIDs(const QString &type)
    {
        QStringList ids;
        for (const QVariantMap &parcel : m_Device->storedParcels(type))
            ids << parcel.value(QStringLiteral("globalid")).toString();
        return ids;
    }

    // The service requests of the journal as (command, body) pairs.
    QList<QPair<QString, QString>> requests()
    {
        // Requests to other pages are dropped, so an empty result means that no service request
        // was made, not that the journal is empty. The journal order is kept, which lets tests
        // check the first command of a pass.
        QList<QPair<QString, QString>> found;
        for (const QVariant &entry : m_Double.journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("page")).toString() == QLatin1String("service.htm"))
                found.append({map.value(QStringLiteral("command")).toString(), CRegRequestFixture::bodyOf(map)});
        }
        return found;
    }

    QStringList commands()
    {
        QStringList names;
        for (const auto &request : requests())
            names << request.first;
        return names;
    }

    // Clears both flags first, so a caller may reuse its variables for several passes without
    // seeing a value from an earlier one. The return value is the success of the pass; didWork
    // tells separately whether it had anything to do.
    bool pass(bool &didWork, bool &needsLogin)
    {
        didWork = false;
        needsLogin = false;
        return regServer()->performRegRepoWork(&keyRepositoryGoOn, didWork, needsLogin);
    }

    // Runs the work through the task and returns the delay until the next run. Tests read the
    // outcome from that number: 10000 for success with work, 600000 for success without work,
    // 120000 for a failure that needs no login.
    quint64 taskPass() { return regServer()->regRepoTask()->runPass(&keyRepositoryGoOn); }

    // In Qt Test's default mode a failing QVERIFY returns from this helper alone: the failure is
    // recorded, but the calling test goes on.
    void setSettingEnabled(bool enabled)
    {
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::ENABLE_KEY_REPOSITORY, enabled ? QStringLiteral("true") : QStringLiteral("false")));
    }

    // A space-key parcel in the double's store, its content encrypted to
    // the user key as a device would write it.
    void placeSpaceParcel(const QString &globalID, const QByteArray &content)
    {
        HVPG hvpg;
        const QByteArray coded = hvpg.encrypt(&keyRepositoryGoOn, content,
            QString::fromLatin1(CParcel::getUserKeyHvpgID(regServer()->getUserKeyGlobalID())),
            HVPG::defaultKeyPassPhrase());
        // An empty content would break the import tests for a reason other than the failure they
        // force, so it is caught here.
        QVERIFY(!coded.isEmpty());
        QVERIFY(m_Device->placeParcel({{"type", "space-key"}, {"status", 1},
            {"publickeyid", regServer()->getUserPublicKeyID()}, {"globalid", globalID},
            {"content", QString::fromLatin1(coded)}}));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        m_Clock.reset(new CFakeClock);
        m_PreviousClock = CClock::setInstanceForTesting(m_Clock.data());
    }

    void cleanupTestCase()
    {
        CClock::setInstanceForTesting(m_PreviousClock);
        m_Double.stop();
    }

    // Every test starts with a device whose user key is set up and whose
    // Space "Docs" is in the repository.
    void init()
    {
        // The member notices answer as a delivered send; this test is about their callers.
        CRegServer::setDeviceMessageTransportForTesting(
            [](const CRegServer::DeviceMessageRequest &) { return CRegResult::Success; });
        QVERIFY(m_Double.reset());
        m_Root.reset(new QTemporaryDir);
        QVERIFY(m_Root->isValid());
        m_Device.reset(new CRegRepoFixture(
            m_Root->filePath(QStringLiteral("one")), CRegRepoFixture::describe(m_Double), 7));
        QVERIFY2(m_Device->setUp(), qPrintable(m_Device->lastError()));
        setSettingEnabled(true);
        // regServer() keeps its values from the previous test. A leftover work time could make the
        // set-up pass end at once while the repository counts as disabled, as
        // disabledPassesWithinPeriodEndAtOnce() shows, so it goes back to 0.
        regServer()->setLastWorkTime(0);
        // Requests a full synchronisation, which the set-up pass below carries out.
        regServer()->loadToDo("<Repository><Synchronize>true</Synchronize></Repository>");
        // The Space has to exist before the pass, because the synchronisation writes the parcels
        // of the Spaces it finds.
        const QSharedPointer<CSpace> docs = m_Device->spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        bool didWork = false;
        bool needsLogin = false;
        // This pass brings about the state that tests count on: a user public key ID other than 0,
        // exactly one space-key parcel and no synchronisation pending.
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(regServer()->getUserPublicKeyID() != 0);
        QCOMPARE(storedGlobalIDs(QStringLiteral("space-key")).size(), 1);
        QVERIFY(!regServer()->isSynchronizePending());
        // Drops the calls and requests of the set-up, so that a test can compare complete lists
        // with what it caused itself.
        regServer()->takeCallsForTesting();
        QVERIFY(m_Double.clearJournal());
        // Puts the test's own passes at a later time than the set-up pass.
        m_Clock->advance(60 * 1000);
    }

    // Qt Test calls this after a failed test too. That matters for the exchange hook, which in
    // changesDuringExchangeStayPending() captures local variables by reference and must not be
    // called once that test has returned.
    void cleanup()
    {
        CRegServer::setDeviceMessageTransportForTesting(nullptr);
        CRegRepository::setExchangeHookForTesting(nullptr);
        // Clears a forced import failure that the test did not use up, which would otherwise hit
        // the next one.
        CBackup::setImportSpacesFailsForTesting(0);
        // The device goes before the directory, since its files lie in the folder "one" below
        // m_Root.
        m_Device.reset();
        m_Root.reset();
    }

    // After a success didWork picks the delay, 10000 or 600000. After a failure needsLogin picks
    // it, 600000 or 120000; the last two rows show that didWork makes no difference there.
    void nextRunDelay_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<bool>("didWork");
        QTest::addColumn<bool>("needsLogin");
        QTest::addColumn<quint64>("delay");
        QTest::newRow("success with work") << true << true << false << quint64(10000);
        QTest::newRow("success without work") << true << false << false << quint64(600000);
        QTest::newRow("failure after a login request") << false << true << true << quint64(600000);
        QTest::newRow("other failure") << false << true << false << quint64(120000);
        QTest::newRow("other failure, no work") << false << false << false << quint64(120000);
    }

    void nextRunDelay()
    {
        QFETCH(bool, success);
        QFETCH(bool, didWork);
        QFETCH(bool, needsLogin);
        QFETCH(quint64, delay);
        QCOMPARE(CRegRepoTask::nextRunDelay(success, didWork, needsLogin), delay);
    }

    // The signal is expected even from a pass that found nothing to do, so a listener can rely on
    // it as the end of a pass.
    void passWithoutWorkWaitsLong()
    {
        QSignalSpy done(regServer(), &CRegServer::regRepoWorkDone);
        QCOMPARE(taskPass(), quint64(600000));
        QCOMPARE(done.count(), 1);
        QVERIFY(commands().isEmpty());
    }

    // Disabling is itself work to be sent: the pass reports it with querycapability and the action
    // "set", which sets the account's disabled mark, not an enabled one. The delay of 10000 stands
    // for success with work.
    void disableCarriedOut()
    {
        setSettingEnabled(false);
        QCOMPARE(taskPass(), quint64(10000));
        QCOMPARE(commands(), QStringList {QStringLiteral("querycapability")});
        QVERIFY(requests().first().second.contains(QLatin1String("<action>set</action>")));
        QVERIFY(!regServer()->isEnabledFlagForTesting());
        QVERIFY(!regServer()->isToggleEnabledPending());
        // The reset of repoNotEnabled.
        QVERIFY(regServer()->isSynchronizePending());
        QVERIFY(m_Double.state().value(QStringLiteral("users")).toMap().value(QStringLiteral("anna")).toMap()
                    .value(QStringLiteral("repoDisabled")).toBool());

        QVERIFY(m_Double.clearJournal());
        // Runs the next pass after the 10000 just returned. The synchronisation is still pending,
        // yet nothing is sent while the repository is disabled, and the disable is not reported
        // twice. The result is therefore the idle delay, 600000.
        m_Clock->advance(10000);
        QCOMPARE(taskPass(), quint64(600000));
        QVERIFY(commands().isEmpty());
        QVERIFY(!regServer()->isEnabledFlagForTesting());
        QVERIFY(!CKernel::sSettings()->getSettingAsBool(CSetting::ENABLE_KEY_REPOSITORY));
    }

    void enableSendsUnset()
    {
        // The first pass takes the account to the disabled state, so that enabling has a mark on
        // the server to remove.
        setSettingEnabled(false);
        taskPass();
        setSettingEnabled(true);
        regServer()->enabledRegRepo(true);
        QVERIFY(regServer()->isToggleEnabledPending());
        QVERIFY(m_Double.clearJournal());
        bool didWork = false;
        bool needsLogin = false;
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(didWork);
        // The toggle has to go out before the parcel requests: the getparcels checked further down
        // then meets an account that is enabled again.
        QCOMPARE(commands().first(), QStringLiteral("querycapability"));
        QVERIFY(requests().first().second.contains(QLatin1String("<action>unset</action>")));
        QVERIFY(regServer()->isEnabledFlagForTesting());
        QVERIFY(!m_Double.state().value(QStringLiteral("users")).toMap().value(QStringLiteral("anna")).toMap()
                     .value(QStringLiteral("repoDisabled")).toBool());
        // The full synchronisation the disable left pending ran in the same pass.
        QVERIFY(commands().contains(QStringLiteral("getparcels")));
        QVERIFY(!regServer()->isSynchronizePending());
    }

    // A refusal with -1020 is an answer about the state of the repository, not an error. The pass
    // still succeeds, the enabled flag goes off and the synchronisation stays pending for the time
    // when the repository is back.
    void refusedRepositoryResetsState()
    {
        regServer()->syncRepoData();
        QCOMPARE(m_Double.failNext(QStringLiteral("getparcels"), -1020), 1);
        bool didWork = false;
        bool needsLogin = false;
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(!regServer()->isEnabledFlagForTesting());
        QVERIFY(regServer()->isSynchronizePending());
    }

    void disabledPassesWithinPeriodEndAtOnce()
    {
        // Disabled by the server: the pass resets the state at -1020.
        regServer()->syncRepoData();
        QVERIFY(m_Double.failNext(QStringLiteral("getparcels"), -1020) > 0);
        bool didWork = false;
        bool needsLogin = false;
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(!regServer()->isEnabledFlagForTesting());
        const quint64 lastWork = regServer()->getLastWorkTime();
        QVERIFY(lastWork != 0);

        QVERIFY(m_Double.clearJournal());
        // The limit is inclusive. At 6599999 after the last work the pass ends without a request;
        // one step later, at 6600000, it asks the server again.
        m_Clock->advance(6600000 - 1);
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(!didWork);
        QVERIFY(commands().isEmpty());
        // A skipped pass must not renew the time. Passes come more often than this period, with an
        // idle delay of 600000, so a renewed time would push the next attempt away again and
        // again.
        QCOMPARE(regServer()->getLastWorkTime(), lastWork);

        m_Clock->advance(1);
        QVERIFY(pass(didWork, needsLogin));
        QVERIFY(commands().contains(QStringLiteral("getparcels")));
        // The server answered again: back in use.
        QVERIFY(regServer()->isEnabledFlagForTesting());
    }

    // A content that cannot be decrypted leads to one more getparcels with the same body. If it is
    // still unreadable, that parcel is left out, while the call succeeds and returns the readable
    // ones: here "Docs" stays and "BROKEN" is missing.
    void undecryptableSpaceParcelFetchedTwice()
    {
        const QString docs = storedGlobalIDs(QStringLiteral("space-key")).first();
        QVERIFY(m_Device->placeParcel({{"type", "space-key"}, {"status", 1},
            {"publickeyid", regServer()->getUserPublicKeyID()}, {"globalid", "BROKEN"},
            {"content", "not an armoured message"}}));
        CParcelList list;
        bool notEnabled = false;
        QVERIFY(regServer()->getSpaceParcels(&keyRepositoryGoOn, list, notEnabled, {PS_Active, PS_Archived}));
        QCOMPARE(commands(), QStringList({QStringLiteral("getparcels"), QStringLiteral("getparcels")}));
        QCOMPARE(requests().at(0).second, requests().at(1).second);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().getGlobalID(), docs);
        QVERIFY(list.first().getContents().startsWith("<Space>"));
        QVERIFY(!notEnabled);
    }

    void setParcelsBadPublicKey_data()
    {
        QTest::addColumn<bool>("withFlag");
        QTest::newRow("without the flag") << false;
        QTest::newRow("with the flag") << true;
    }

    // A refusal with -1021 is reported in one of two ways. With a pointer the caller gets the flag
    // and nothing is logged; without one the log entry is the only trace. The user public key ID
    // is set to 0 in both cases.
    void setParcelsBadPublicKey()
    {
        QFETCH(bool, withFlag);
        // Taken before the call, which sets the ID to 0; the log entry is expected to name the old
        // one.
        const quint64 publicKeyID = regServer()->getUserPublicKeyID();
        const QString keyName = regServer()->getUserKeyGlobalID();
        QVERIFY(m_Double.failNext(QStringLiteral("setparcels"), -1021) > 0);
        CParcelList list;
        CParcel parcel;
        parcel.initDeleteSpaces(4711);
        list.append(parcel);
        CLogCapture log;
        bool notEnabled = false;
        bool badPublicKey = false;
        QVERIFY(!regServer()->setParcels(&keyRepositoryGoOn, list, keyName, notEnabled, withFlag ? &badPublicKey : nullptr));
        QVERIFY(!notEnabled);
        QCOMPARE(badPublicKey, withFlag);
        // The refused parcel stays in the caller's list.
        QCOMPARE(list.size(), 1);
        bool logged = false;
        for (const QString &text : log.texts()) {
            if (text.contains(QLatin1String("setParcels(), bad public key")) && text.contains(QString::number(publicKeyID))
                && text.contains(keyName))
                logged = true;
        }
        QCOMPARE(logged, !withFlag);
        QCOMPARE(regServer()->getUserPublicKeyID(), quint64(0));
    }

    // Changes recorded while a request is under way must survive its success. Only the entry that
    // was sent may be cleared, so "Docs", changed again in the meantime, stays with its newer
    // status.
    void changesDuringExchangeStayPending()
    {
        const QString docs = storedGlobalIDs(QStringLiteral("space-key")).first();
        const QString other = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Other"))->getGlobalSpaceID());
        regServer()->setParcelChange(docs, PA_UpdateStatus, PS_Archived, true);
        // Limits the hook to the first setparcels, so a further exchange could not record the same
        // changes again. It is set before the changes are made.
        bool recorded = false;
        CRegRepository::setExchangeHookForTesting([&](const QString &command) {
            if (command != QLatin1String("setparcels") || recorded)
                return;
            recorded = true;
            regServer()->setParcelChange(other, PA_UpdateStatus, PS_Archived, false);
            regServer()->setParcelChange(docs, PA_UpdateStatus, PS_Removed, false);
        });
        bool didWork = false;
        bool notEnabled = false;
        QVERIFY(regServer()->changeParcels(&keyRepositoryGoOn, didWork, notEnabled));
        QVERIFY(didWork);
        const CParcelChangeMap pending = regServer()->getParcelChanges();
        // Both entries are left: the one for the other Space was never sent, and the one for
        // "Docs" now holds PS_Removed instead of the PS_Archived that was sent.
        QCOMPARE(pending.keys().size(), 2);
        QCOMPARE(pending.value(docs).status, PS_Removed);
        QCOMPARE(pending.value(other).status, PS_Archived);
        // The written change asked for a notice; the server had the parcel.
        QVERIFY(regServer()->getNotifyParcels().isEmpty());
        // The store holds the status as it was when the request was built, so the later PS_Removed
        // did not slip into it.
        const QList<QVariantMap> written = m_Device->storedParcels(QStringLiteral("space-key"), docs);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written.first().value(QStringLiteral("status")).toString(), QStringLiteral("2"));
    }

    void writtenNewSpaceIsAnnounced()
    {
        const QString other = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Other"))->getGlobalSpaceID());
        // The last argument asks for a notice. Unlike the status change in
        // changesDuringExchangeStayPending(), this parcel is new to the server, so a notice does
        // follow.
        regServer()->setParcelChange(other, PA_Insert, PS_Active, true);
        // One pass both writes the parcel and sends the notice, which is why both lists are empty
        // afterwards.
        QCOMPARE(taskPass(), quint64(10000));
        QVERIFY(regServer()->getParcelChanges().isEmpty());
        QVERIFY(regServer()->getNotifyParcels().isEmpty());
        QCOMPARE(regServer()->takeCallsForTesting(),
            QStringList {QStringLiteral("sendNotifyParcelChange space-key:") + other});
        QVERIFY(storedGlobalIDs(QStringLiteral("space-key")).contains(other));
    }

    // A message names parcels as "type:globalid". For a Space the device already has, the request
    // still goes out but with an empty list, and the entry counts as handled.
    void handleChangesOfKnownSpacesSendsEmptyList()
    {
        const QString docs = storedGlobalIDs(QStringLiteral("space-key")).first();
        CXMLReader message;
        QVERIFY(message.loadInXMLByString(QStringLiteral("<m><ParcelList>space-key:%1</ParcelList></m>").arg(docs)));
        regServer()->parcelsChanged(message);
        QCOMPARE(regServer()->getChangedParcels().size(), 1);
        bool didWork = false;
        bool notEnabled = false;
        QVERIFY(regServer()->handleChanges(&keyRepositoryGoOn, didWork, notEnabled));
        QCOMPARE(commands(), QStringList {QStringLiteral("getparcels")});
        const QString body = requests().first().second;
        // An empty XML element can be written in either form, so both are accepted.
        QVERIFY2(body.contains(QLatin1String("<list/>")) || body.contains(QLatin1String("<list></list>")), qPrintable(body));
        QVERIFY(regServer()->getChangedParcels().isEmpty());
    }

    void serverGoneSpaceNotWritten()
    {
        CSpaceFixture::SpaceOptions gone;
        gone.name = QStringLiteral("Gone");
        gone.phase = CSpace::P_SERVER_GONE;
        const QString goneID = QString::fromLatin1(m_Device->spaces().addSpace(gone)->getGlobalSpaceID());
        const QString fresh = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Fresh"))->getGlobalSpaceID());
        regServer()->syncRepoData();
        bool didWork = false;
        bool notEnabled = false;
        // The step is called directly, not through a pass, so the notices it queues are still
        // there to be checked below.
        QVERIFY(regServer()->syncronizeParcels(&keyRepositoryGoOn, didWork, notEnabled));
        QVERIFY(!regServer()->isSynchronizePending());
        const QStringList stored = storedGlobalIDs(QStringLiteral("space-key"));
        QVERIFY(stored.contains(fresh));
        QVERIFY(!stored.contains(goneID));
        // "Docs" was stored before and the Space in P_SERVER_GONE was skipped, so the new Space is
        // the only one to announce.
        QCOMPARE(regServer()->getNotifyParcels(), QStringList {QStringLiteral("space-key:") + fresh});
    }

    void failingNotificationKeepsEntries()
    {
        const QString other = QString::fromLatin1(m_Device->spaces().addSpace(QStringLiteral("Other"))->getGlobalSpaceID());
        regServer()->setParcelChange(other, PA_Insert, PS_Active, true);
        // Makes one call fail, so the second pass can deliver the notice.
        regServer()->setCallFailsForTesting(QStringLiteral("sendNotifyParcelChange"), 1);
        QCOMPARE(taskPass(), quint64(120000));
        QCOMPARE(regServer()->getNotifyParcels(), QStringList {QStringLiteral("space-key:") + other});
        // Sending the kept notice counts as work, hence 10000 and not the idle 600000.
        QCOMPARE(taskPass(), quint64(10000));
        QVERIFY(regServer()->getNotifyParcels().isEmpty());
    }

    void failingImportKeepsEntries_data()
    {
        QTest::addColumn<bool>("fullSync");
        QTest::newRow("changes of other devices") << false;
        QTest::newRow("full synchronisation") << true;
    }

    // Takes both ways by which another device's Space arrives, a change message and a full
    // synchronisation. The entry may be cleared after a successful import and not before, or the
    // Space would not be asked for again.
    void failingImportKeepsEntries()
    {
        QFETCH(bool, fullSync);
        // No local Space has this ID, so the pass has something to import and reaches the forced
        // failure.
        placeSpaceParcel(QStringLiteral("ELSEWHERE"), "<Space><GlobalID>ELSEWHERE</GlobalID></Space>");
        if (fullSync) {
            regServer()->syncRepoData();
        } else {
            CXMLReader message;
            QVERIFY(message.loadInXMLByString(QStringLiteral("<m><ParcelList>space-key:ELSEWHERE</ParcelList></m>")));
            regServer()->parcelsChanged(message);
        }
        CBackup::setImportSpacesFailsForTesting(1);
        QCOMPARE(taskPass(), quint64(120000));
        if (fullSync)
            QVERIFY(regServer()->isSynchronizePending());
        else
            QCOMPARE(regServer()->getChangedParcels(), QStringList {QStringLiteral("space-key:ELSEWHERE")});
    }
};

// The class carries Q_OBJECT in a .cpp file, so its moc output has to be included after the class
// definition.
KM_TEST_MAIN(TestKeyRepository)
#include "tst_keyrepository.moc"
