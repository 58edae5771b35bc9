/*
 * Tests the API functions that create, move, trash, delete and import files in a Space or change
 * their local copies and retention, both when they succeed and when they refuse. A request goes
 * out through post() or, where a test must look in before the reply, as raw bytes from rawPost();
 * results are checked in the reply, the database and the Space's folder on disk. Refusals are
 * table rows that refused() sends while CFileChangesHold keeps the Spaces' tasks from running, so
 * that an event queued by mistake is still there to be seen. The slots share the Spaces made in
 * initTestCase() and depend on their order, since some use entries that earlier ones left in the
 * trash.
 */
#include <functional>
#include <memory>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include "api/GuiEventWaiter.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskCoordinator.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Optional.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SynchronizerTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/GuiEventManager.h"

// Who sends a refused request, and in which state.
enum FileChangesCaller {
    // refused() turns the value into a temporary change of the Space "Work": for the two members
    // it swaps the local user, for the last value it switches transfers off, and for the owner it
    // changes nothing.
    FileChangesOwner, // the Space's creator, every right
    FileChangesReader, // a member with the right to see members only
    FileChangesWriter, // a member with read-write rights
    FileChangesTransfersOff, // the owner, with the Space's transfers switched off
};

// Needed for QTest::addColumn and QFETCH to carry the enum through a QVariant. The macro has to
// stand at global scope, which is why the enum isn't in the anonymous namespace below.
Q_DECLARE_METATYPE(FileChangesCaller)

namespace {

// Placeholders in request tables, resolved when the row runs:
// "@file:<Space>:<path>" the ID of the live entry, "@trashed:<Space>:<path>"
// that of the trashed one, "@space:<Space>" the Space's ID.
const QString kFileChangesFile = QStringLiteral("@file:");
// resolve() tells the placeholders apart with startsWith(), so no prefix may be the beginning of
// another one.
const QString kFileChangesTrashed = QStringLiteral("@trashed:");
const QString kFileChangesSpace = QStringLiteral("@space:");

// Holds a Space's task coordinator from the test's thread, so that none of
// the Space's working tasks (the synchronizer among them) runs meanwhile:
// what an API call queued stays queued until release().
class CFileChangesHold
{
public:
    // Constructing the hold stops nothing yet: the probe task is put to the coordinator in take(),
    // whose result has to be checked.
    explicit CFileChangesHold(const QSharedPointer<CSpace> &space)
        : m_Coordinator(space->getSyncCoordinator())
        , m_Probe(CTask::TaskCleanupSpaceFileCache, space->getSpaceID(), QStringLiteral("CFileChangesHold"))
    {
    }
    // Gives the Space back on every way out, also when a failed QVERIFY returns from the test
    // early. Without it the Space's tasks would stay blocked for the tests that follow.
    ~CFileChangesHold() { release(); }
    // The coordinator is handed the address of m_Probe, so a copy would be a different task that
    // holds nothing.
    Q_DISABLE_COPY(CFileChangesHold)

    bool take()
    {
        // The first pass finds the probe unlisted and asks for the lock at once. If other tasks
        // are ahead, later passes return false until the coordinator is unlocked and the probe is
        // first in line, and then ask again. When the time runs out take() returns false, with the
        // probe possibly still listed; release() deals with that case.
        return CScenarioFixture::waitUntil(
            [this] {
                // Listed already: wait for the turn rather than ask again.
                const QList<CTask *> waiting = m_Coordinator->waitingTasks();
                // A listed probe may ask again only if both obstacles are gone: nobody holds the
                // lock, and no other task waits ahead of it.
                if (waiting.contains(&m_Probe) && (m_Coordinator->isLocked() || waiting.first() != &m_Probe))
                    return false;
                return m_Coordinator->lockCoordinator(&m_Probe);
            },
            120000);
    }
    void release()
    {
        // Two states can be met here: the lock was obtained and is given back, or take() gave up
        // and the probe is still in the waiting list, from which it must go before it is
        // destroyed. After an explicit release() the destructor comes through here a second time.
        if (m_Coordinator->holdsLock(&m_Probe))
            m_Coordinator->unlockCoordinator(&m_Probe);
        else
            m_Coordinator->removeFromCoordinator(&m_Probe);
    }

private:
    // Not owned: the hold neither deletes it nor keeps the QSharedPointer it was obtained from.
    CTaskCoordinator *m_Coordinator;
    // Lives inside the hold, so its address is valid for the coordinator exactly as long as the
    // hold exists.
    CProbeSpaceTask m_Probe;
};

} // namespace

// The file and folder changes over loopback with a real "api" session, on
// Spaces of the Host Server double made by the scenario fixture: real
// database, real synchronizer, and the real signal that a group of events
// has been processed.
class TestFileChanges : public QObject
{
    Q_OBJECT

private:
    // Declared before m_Client, so that even without cleanupTestCase() the client would be
    // destroyed first.
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    // Space name to Space ID, filled once in initTestCase(). An unknown name yields 0 through
    // value(). The holds and nothingQueued() iterate over it, so a Space added here is covered by
    // both.
    QMap<QString, quint32> m_Spaces;
    // Both members belong to the Space "Work" alone, so the rows that use them have to address
    // something in "Work".
    quint32 m_ReaderUserID = 0;
    quint32 m_WriterUserID = 0;

    QSharedPointer<CSpace> space(const QString &name) const
    {
        // The ID is looked up by name on each call, so a misspelt name asks for Space 0.
        return KM_GET_SPACE(m_Scenario->manager(), m_Spaces.value(name), CSpace::LK_None);
    }

    QString local(const QString &spaceName, const QString &relative) const
    {
        // `relative` must not begin with a slash: QDir::filePath() returns an absolute path
        // unchanged, which would drop the Space's root. API paths such as "/plan.txt" therefore
        // appear here as "plan.txt".
        return QDir(space(spaceName)->getSpaceRoot().absolutePathAndName()).filePath(relative);
    }

    // A Space on the double whose members keep their files for `months`.
    quint32 createRetainedSpace(const QString &name, quint32 months, bool deleteGuard)
    {
        QString errorText;
        bool networkError = false;
        // Stays 0 if creation fails before an ID is assigned. The failure is only logged here; the
        // loop over m_Spaces in initTestCase() is what rejects a 0.
        quint32 spaceID = 0;
        if (!m_Scenario->manager()->createSpace(name, CPath(), m_Scenario->serverID(), false, false, 0,
                CSpace::WA_Default, CSpace::JM_None, months, false, deleteGuard, COptional<bool>(), COptional<bool>(),
                errorText, networkError, spaceID))
            qWarning("%s", qPrintable(errorText));
        // The Space records the retention the Host Server took with the
        // creation request.
        return spaceID;
    }

    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        // Returns with the finished reply, so it can't be used for a request whose reply has to
        // wait for a hold that the same test releases later; those tests use rawPost().
        return m_Client->postJson(function, parameters);
    }

    static QString errorOf(const CApiTestReply &reply)
    {
        // Joins code and message to one string, so that a table row can state both in a single
        // column: code 43 with "File not found" gives "43 File not found". Success gives a null
        // string, which compares equal to QString().
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The one entry at the path; 0 for none or several.
    quint32 fileID(const QString &spaceName, const QString &path, bool trashed = false) const
    {
        // Asks through the API itself, so the lookup is subject to the session and to whoever is
        // the local user at that moment.
        const CApiTestReply reply = post(QStringLiteral("getFiles"),
            {{"spaceId", m_Spaces.value(spaceName)}, {"filePath", path}, {"trashed", trashed}});
        // A reply that isn't a JSON list turns into an empty list here and thus into the ID 0, the
        // same as an entry that doesn't exist.
        const QVariantList files = reply.json.toList();
        return files.size() == 1 ? files.first().toMap().value(QStringLiteral("id")).toUInt() : 0;
    }
    int entries(const QString &spaceName, const QString &path, bool trashed) const
    {
        // Counts where fileID() can't: two trashed entries of one name give 2 here but 0 there.
        // Anything other than a JSON list counts as 0.
        return post(QStringLiteral("getFiles"),
            {{"spaceId", m_Spaces.value(spaceName)}, {"filePath", path}, {"trashed", trashed}})
            .json.toList()
            .size();
    }

    // A final deletion is complete once the Space read its own events back
    // from the server's log: polls until `done` holds.
    bool settled(const QString &spaceName, const std::function<bool()> &done)
    {
        // The condition is tested before the first poll, so a deletion that is already complete
        // needs none. After that it is tested again only behind a successful pollAndSync(); a
        // failed one just leads to the next round.
        return CScenarioFixture::waitUntil(
            [&] { return done() || (m_Scenario->pollAndSync(m_Spaces.value(spaceName)) && done()); }, 240000);
    }

    QVariantMap resolve(const QVariantMap &parameters) const
    {
        // Builds a new map and leaves the row's own untouched. Values that aren't strings, such as
        // the ID 999999, and strings without a prefix are passed on as they are.
        QVariantMap resolved;
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
            // Limited to string values, because toString() would turn numbers and dates into text
            // as well.
            const QString text = it.value().type() == QVariant::String ? it.value().toString() : QString();
            QVariant value = it.value();
            for (const QString &prefix : {kFileChangesFile, kFileChangesTrashed}) {
                if (text.startsWith(prefix)) {
                    // Splits at the first colon after the prefix: "@file:Work:/notes.txt" leaves
                    // "Work:/notes.txt", the colon is at 4, and fileID() gets "Work" and
                    // "/notes.txt". A Space name used in a placeholder can therefore hold no
                    // colon, while a path can.
                    const QString rest = text.mid(prefix.size());
                    const int colon = rest.indexOf(QLatin1Char(':'));
                    // Becomes 0 if the path doesn't name exactly one entry, so a row that needs a
                    // real file depends on that file being where earlier tests left it.
                    value = fileID(rest.left(colon), rest.mid(colon + 1), prefix == kFileChangesTrashed);
                }
            }
            if (text.startsWith(kFileChangesSpace))
                value = m_Spaces.value(text.mid(kFileChangesSpace.size()));
            resolved.insert(it.key(), value);
        }
        return resolved;
    }

    bool nothingQueued() const
    {
        // Means something only while the Spaces are held or after their work is known to be done;
        // otherwise a queued event could have been processed before this look and leave no trace.
        for (const QString &name : m_Spaces.keys()) {
            if (space(name)->getGuiEventManager()->hasNext(CGuiEventManager::PS_QueuedOrWaiting))
                return false;
        }
        // Destroys the objects already marked with deleteLater(). A waiter that is finished but
        // not yet deleted would otherwise still count as live.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return CGuiEventWaiter::liveCount() == 0;
    }

    // Sends a request that the function must refuse, as `caller`, with the
    // Space "Work" held: nothing may be queued.
    void refused(const QString &function, const QVariantMap &parameters, FileChangesCaller caller,
        const QString &error)
    {
        // Resolved first, while the owner is still the local user and no Space is held: the
        // placeholders are looked up with API requests of their own.
        const QVariantMap resolved = resolve(parameters);
        const QSharedPointer<CSpace> work = space(QStringLiteral("Work"));
        // Pointers rather than values, since a hold can't be copied and its probe must keep its
        // address while the vector grows. Leaving the function destroys the holds and lets the
        // Spaces run again.
        std::vector<std::unique_ptr<CFileChangesHold>> holds;
        // Every Space is held, not just "Work", because nothingQueued() looks at all of them and
        // some rows address "Kept" or "Brief".
        for (const QString &name : m_Spaces.keys()) {
            holds.emplace_back(new CFileChangesHold(space(name)));
            QVERIFY(holds.back()->take());
        }
        // The session remains the same one; only the Space's idea of who the local user is gets
        // changed. That spares a second login for each member.
        CSpacePrivate &data = CSpaceTestAccess::data(*work);
        const quint32 owner = data.m_LocalUser;
        if (caller == FileChangesReader)
            data.m_LocalUser = m_ReaderUserID;
        if (caller == FileChangesWriter)
            data.m_LocalUser = m_WriterUserID;
        // The earlier state is remembered and put back, so that the row leaves "Work" as it found
        // it whatever that state was.
        const bool transfers = work->getTransferEnabled(false);
        if (caller == FileChangesTransfersOff)
            work->setTransferEnabled(false);
        // Started right before the request, so that messages from the setup above aren't held
        // against the function under test.
        CLogCapture log;
        const CApiTestReply reply = post(function, resolved);
        // Restored before the first check: QVERIFY and QCOMPARE return on failure, and a return
        // with the reader still in place would make every later test run without the owner's
        // rights.
        data.m_LocalUser = owner;
        work->setTransferEnabled(transfers);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        // The refusal has to show in the HTTP status too, not only in the error code of the body.
        QVERIFY(reply.status >= 400);
        // A failed check returns from this helper only. The calling slot carries on, with the test
        // already recorded as failed.
        QVERIFY(nothingQueued());
        // Refused by the function, not by a caller error deep in the engine.
        QCOMPARE(log.assertConditions(), QStringList());
    }

    // The POST request bytes of a function with a JSON body and the session.
    QByteArray rawPost(const QString &function, const QVariantMap &parameters) const
    {
        // Written by hand because the tests that use it have to act between sending the request
        // and receiving the reply. The cookie is that of m_Client, so the request belongs to the
        // same session as post().
        const QByteArray body = QtJson::serialize(parameters);
        return "POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }

    // A file in the agent's import folder, written as the raw upload writes it.
    static bool putImportFile(const QString &name, const QByteArray &content)
    {
        // Together with importFileExists() this is the tests' only access to the import folder;
        // both build the path the same way, so a name put here is found there.
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(true);
        CEncryptedFile file(CPath(folder).append(CPath(name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // A short write counts as a failure, but the file is closed first in either case:
        // closeChecked() stands on the left of the && so that it runs even if `written` is false.
        const bool written = file.write(content) == content.size();
        return file.closeChecked() && written;
    }
    static bool importFileExists(const QString &name)
    {
        // Looks at the disk, not at the API, since a successful import is expected to take the
        // file out of the folder.
        const CPath folder = CArchiveManager::instance()->getLocalImportDataFolder(false);
        return QFileInfo::exists(CPath(folder).append(CPath(name)).absolutePathAndName());
    }

    void addRefusalColumns()
    {
        // Names and types must agree with the QFETCH calls in runRefusalRow() and
        // localCopiesRefused(), and the order with the << chain of each row: parameters, caller,
        // expected error.
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<FileChangesCaller>("caller");
        QTest::addColumn<QString>("error");
    }

    void runRefusalRow(const QString &function)
    {
        // QFETCH reads the row that QtTest is currently running, so this works only when called
        // from a slot whose _data function used addRefusalColumns().
        QFETCH(QVariantMap, parameters);
        QFETCH(FileChangesCaller, caller);
        QFETCH(QString, error);
        refused(function, parameters, caller, error);
    }

private slots:
    void initTestCase()
    {
        // Steps that build on each other: the fixture, the API, the retention setting, the Spaces
        // with their members, the engine, the uploads and at last the client session. QtTest runs
        // no test function if a check here fails.
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        // Switched on before "Kept" and "Brief" are created, because their retention period goes
        // along with the creation request.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_DATA_RETENTION, true));
        m_Spaces.insert(QStringLiteral("Work"), m_Scenario->createSpace(QStringLiteral("Work")));
        // "Kept" has 24 months and the delete guard, "Brief" has 6 months without it, and "Work"
        // has no retention. The refusal rows and the retention tests rely on exactly these
        // differences.
        m_Spaces.insert(QStringLiteral("Kept"), createRetainedSpace(QStringLiteral("Kept"), 24, true));
        m_Spaces.insert(QStringLiteral("Brief"), createRetainedSpace(QStringLiteral("Brief"), 6, false));
        // qAsConst keeps the range-for from detaching the implicitly shared map.
        for (const quint32 id : qAsConst(m_Spaces))
            QVERIFY(id != 0);
        // Confirms that the Spaces really took the settings; without this a wrong period would
        // show up only as puzzling results in the retention tests.
        QCOMPARE(space(QStringLiteral("Kept"))->getDataRetentionPeriod(), 24u);
        QVERIFY(space(QStringLiteral("Kept"))->isDataRetentionDeleteGuardEnabled());
        QCOMPARE(space(QStringLiteral("Brief"))->getDataRetentionPeriod(), 6u);
        QVERIFY(!space(QStringLiteral("Work"))->isDataRetentionEnabled());

        // Both members are added before the engine starts. Only their user IDs are kept, since
        // refused() needs nothing more to act as one of them.
        CSpaceFixture::MemberOptions reader;
        reader.userName = QStringLiteral("reader");
        reader.rights = 0x001;
        m_ReaderUserID = m_Scenario->spaces().addMember(m_Spaces.value(QStringLiteral("Work")), reader).userID;
        QVERIFY(m_ReaderUserID != 0);
        CSpaceFixture::MemberOptions writer;
        writer.userName = QStringLiteral("writer");
        writer.rights = 0x541;
        m_WriterUserID = m_Scenario->spaces().addMember(m_Spaces.value(QStringLiteral("Work")), writer).userID;
        QVERIFY(m_WriterUserID != 0);

        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        // Each file contains its own path and a newline, "draft.txt\n" for instance, so that a
        // test can recognise a file by content after a move. The uploads also create the folders
        // "Docs", "Local" and "Local/Deep", which later tests use.
        const QList<QPair<QString, QString>> files {{"Work", "Docs/readme.txt"}, {"Work", "notes.txt"},
            {"Work", "plan.txt"}, {"Work", "draft.txt"}, {"Work", "trash-me.txt"}, {"Work", "loose.txt"},
            {"Work", "Local/a.txt"}, {"Work", "Local/Deep/b.txt"}, {"Kept", "kept.txt"}, {"Brief", "brief.txt"}};
        for (const auto &file : files) {
            QVERIFY2(m_Scenario->writeAndUpload(m_Spaces.value(file.first), file.second, file.second.toUtf8() + "\n"),
                qPrintable(m_Scenario->lastError()));
        }
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        // The session ends before the engine stops, and the scenario with the Spaces goes last,
        // the reverse of the order in initTestCase().
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    // ---- createFolder -----------------------------------------------------------

    void createFolderRefused_data()
    {
        addRefusalColumns();
        // "/docs" is refused although the existing folder is "Docs": names that differ only in
        // case count as the same. The next row shows it for a file, where the message speaks of a
        // file instead of a directory.
        QTest::newRow("docs beside Docs") << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/docs"}}
                                          << FileChangesOwner << "43 Directory already exists.";
        QTest::newRow("NOTES.TXT beside notes.txt")
            << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/NOTES.TXT"}} << FileChangesOwner
            << "43 File already exists.";
        QTest::newRow("invalid name") << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/a:b"}}
                                      << FileChangesOwner << "43 Filename is invalid.";
        QTest::newRow("no key") << QVariantMap() << FileChangesOwner << "43 Invalid file key";
        // 4711 is a plain number, so resolve() leaves it alone and the function sees an ID that
        // matches no Space of the scenario.
        QTest::newRow("unknown Space") << QVariantMap {{"spaceId", 4711}, {"filePath", "/x"}} << FileChangesOwner
                                       << "40 Unknown Space";
        // The name is free and valid, so that missing rights are the only reason left to refuse.
        QTest::newRow("reader") << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/fresh"}}
                                << FileChangesReader << "30 Insufficient rights";
    }
    void createFolderRefused() { runRefusalRow(QStringLiteral("createFolder")); }

    // The reply waits for the group's own processed signal: a foreign
    // group's signal leaves it waiting.
    void createFolderAnsweredAfterItsGroup()
    {
        const QSharedPointer<CSpace> work = space(QStringLiteral("Work"));
        // With the coordinator held the folder's event group stays queued, which gives the test
        // time to send a foreign signal while the reply is outstanding.
        CFileChangesHold hold(work);
        QVERIFY(hold.take());
        CRawHttpClient connection;
        // Each processed signal with the reply bytes the client had by
        // then; connected before the request, so this runs before the
        // request's own waiter hears the signal.
        QList<QPair<QByteArray, qint64>> emitted;
        // Connections are served in the order they were made, so this slot hears a signal ahead of
        // the waiter that the request creates later. The byte count it records is therefore the
        // state before the waiter can answer.
        const QMetaObject::Connection seen = connect(CSwitchBoard::instance(),
            &CSwitchBoard::doGuiEventGroupProcessingFinished, this, [&](QByteArray group, bool) {
                // Takes in whatever has arrived, without waiting, so that receivedCount() is up to
                // date.
                connection.waitForReceived(1, 0);
                emitted << qMakePair(group, connection.receivedCount());
            });
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send(rawPost(QStringLiteral("createFolder"),
            {{"spaceId", m_Spaces.value(QStringLiteral("Work"))}, {"filePath", "/Fresh"}}));
        // The request has been handled once its event is queued. Sending the foreign signal
        // earlier could miss the waiter and prove nothing.
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return work->getGuiEventManager()->hasNext(CGuiEventManager::PS_Queued); }));

        emit CSwitchBoard::instance()->doGuiEventGroupProcessingFinished("a-foreign-group", true);
        // A full round trip later the foreign signal has been delivered.
        QCOMPARE(post(QStringLiteral("getFile"), {{"id", fileID(QStringLiteral("Work"), QStringLiteral("/notes.txt"))}})
                     .status,
            200);
        // Still no byte of a reply, although a signal with another group has come through.
        QVERIFY(!connection.waitForReceived(1, 0));

        hold.release();
        CRawHttpReply raw;
        const bool replied = connection.readReply(&raw);
        // The lambda captures `emitted` and `connection` by reference, so it must not be called
        // once this function has returned. Disconnecting comes ahead of the checks because each of
        // them can return.
        disconnect(seen);
        QVERIFY(replied);
        QVERIFY2(raw.status == 200, raw.body.constData());
        // Exactly two signals: the foreign one, then the folder's own. A count of 0 bytes at the
        // second one shows that the reply wasn't sent before its group had been processed.
        QCOMPARE(emitted.size(), 2);
        QCOMPARE(emitted.first(), qMakePair(QByteArray("a-foreign-group"), qint64(0)));
        QVERIFY(emitted.last().first != "a-foreign-group");
        QCOMPARE(emitted.last().second, qint64(0));
        bool ok = false;
        const QVariantMap answer = QtJson::parse(raw.body, ok).toMap();
        QVERIFY(ok);
        QCOMPARE(answer.value(QStringLiteral("result")), QVariant(true));
        const QVariantMap file = answer.value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("isDir")), QVariant(true));
        QCOMPARE(file.value(QStringLiteral("name")).toString(), QStringLiteral("Fresh"));
        // The ID in the answer must already lead to a directory in the database, without any
        // waiting.
        QVERIFY(SynchronizerTestUtil::file(file.value(QStringLiteral("id")).toUInt()).isDirectory());
        // The answer follows the database; the folder itself is made on
        // disk by the Space's offline-available task after that.
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return QFileInfo(local(QStringLiteral("Work"), QStringLiteral("Fresh"))).isDir(); }));
    }

    void createFolderInTheTrash()
    {
        // Leaves "/Binned" in the trash on purpose: emptyTrashDeletesEverythingTrashed() expects
        // to find it there.
        const CApiTestReply reply = post(QStringLiteral("createFolder"),
            {{"spaceId", m_Spaces.value(QStringLiteral("Work"))}, {"filePath", "/Binned"}, {"trashed", true}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        const QVariantMap file = reply.map().value(QStringLiteral("file")).toMap();
        QCOMPARE(file.value(QStringLiteral("isDir")), QVariant(true));
        QVERIFY(file.contains(QStringLiteral("trashed")));
        QVERIFY(SynchronizerTestUtil::file(file.value(QStringLiteral("id")).toUInt()).isTrashed());
        // The same path is looked up among the live entries, where it must not appear; nor may a
        // folder show up on disk.
        QCOMPARE(entries(QStringLiteral("Work"), QStringLiteral("/Binned"), false), 0);
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("Binned"))));
    }

    // ---- moveFile ---------------------------------------------------------------

    void moveFileRefused_data()
    {
        addRefusalColumns();
        // A valid source that exists, so each row built with to() can only fail because of its
        // target, its caller or both.
        const QVariantMap plan {{"spaceId", "@space:Work"}, {"filePath", "/plan.txt"}};
        // An invalid QVariant leaves "newFilePath" out altogether, which is how the "absent" row
        // differs from one with an empty text. `plan` is captured by value, so each row starts
        // from a fresh copy.
        const auto to = [plan](const QVariant &newPath) {
            QVariantMap parameters = plan;
            if (newPath.isValid())
                parameters.insert(QStringLiteral("newFilePath"), newPath);
            return parameters;
        };
        QTest::newRow("missing target folder")
            << to(QStringLiteral("/Nowhere/plan.txt")) << FileChangesOwner << "43 No such target path";
        // An entry that doesn't exist gives code 21 if it was named by key, but 43 in the next
        // rows, where it was named by "fileId" or not at all.
        QTest::newRow("no record at the key")
            << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/ghost.txt"}, {"newFilePath", "/g.txt"}}
            << FileChangesOwner << "21 File not found";
        QTest::newRow("unknown fileId") << QVariantMap {{"fileId", 999999}, {"newFilePath", "/g.txt"}}
                                        << FileChangesOwner << "43 File not found";
        QTest::newRow("no fileId") << QVariantMap {{"newFilePath", "/g.txt"}} << FileChangesOwner
                                   << "43 File not found";
        QTest::newRow("unknown Space") << QVariantMap {{"spaceId", 4711}, {"filePath", "/a"}, {"newFilePath", "/b"}}
                                       << FileChangesOwner << "40 Unknown Space";
        // The new name is checked like a new folder's name.
        QTest::newRow("newFilePath absent") << to(QVariant()) << FileChangesOwner << "43 Filename is empty.";
        // The text ends in a slash, so nothing is left for the file name and the error equals that
        // of a missing parameter, although the folder "/Docs" exists.
        QTest::newRow("newFilePath a folder") << to(QStringLiteral("/Docs/")) << FileChangesOwner
                                              << "43 Filename is empty.";
        QTest::newRow("invalid character") << to(QStringLiteral("/Docs/pl:an.txt")) << FileChangesOwner
                                           << "43 Filename is invalid.";
        QTest::newRow("trailing dot") << to(QStringLiteral("/plan.")) << FileChangesOwner
                                      << "43 Filename is invalid.";
        // 300 letters after the slash, each of them allowed, so that length alone is the reason.
        QTest::newRow("too long") << to(QStringLiteral("/") + QString(300, QLatin1Char('p'))) << FileChangesOwner
                                  << "43 Filename/Path too long.";
        QTest::newRow("reader") << to(QStringLiteral("/plan-2.txt")) << FileChangesReader
                                << "30 Insufficient rights";
    }
    void moveFileRefused() { runRefusalRow(QStringLiteral("moveFile")); }

    void moveFileRenamesMovesAndTakesTheKeyFirst()
    {
        // The IDs are taken before any move. Finding the same ID at the new path proves that the
        // entry itself moved and wasn't deleted and created anew.
        const quint32 plan = fileID(QStringLiteral("Work"), QStringLiteral("/plan.txt"));
        const quint32 draft = fileID(QStringLiteral("Work"), QStringLiteral("/draft.txt"));
        QVERIFY(plan != 0 && draft != 0);
        const quint32 work = m_Spaces.value(QStringLiteral("Work"));

        // Renamed in its folder.
        CApiTestReply reply = post(QStringLiteral("moveFile"),
            {{"spaceId", work}, {"filePath", "/plan.txt"}, {"newFilePath", "/plan-v2.txt"}});
        // Compared as a whole map: the reply holds "result" and nothing else, unlike createFolder,
        // which also returns the file.
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/plan-v2.txt")), plan);
        QVERIFY(QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("plan-v2.txt"))));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("plan.txt"))));

        // Moved into another folder.
        reply = post(QStringLiteral("moveFile"),
            {{"spaceId", work}, {"filePath", "/plan-v2.txt"}, {"newFilePath", "/Docs/plan-v2.txt"}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/Docs/plan-v2.txt")), plan);
        QVERIFY(QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("Docs/plan-v2.txt"))));

        // By "fileId" alone, back and renamed at once.
        reply = post(QStringLiteral("moveFile"), {{"fileId", plan}, {"newFilePath", "/plan.txt"}});
        // One request changes both folder and name here, from "/Docs/plan-v2.txt" to "/plan.txt".
        // The file is then back at the path it started from.
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/plan.txt")), plan);

        // With a key and "fileId" the key names the entry.
        reply = post(QStringLiteral("moveFile"),
            {{"spaceId", work}, {"filePath", "/draft.txt"}, {"fileId", plan}, {"newFilePath", "/draft-2.txt"}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/draft-2.txt")), draft);
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/plan.txt")), plan);
        // Reads the local copy as well: it must hold the text uploaded as draft.txt, not that of
        // plan.txt.
        QFile moved(local(QStringLiteral("Work"), QStringLiteral("draft-2.txt")));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("draft.txt\n"));
    }

    // Two trashed entries of one name: the key cannot tell them apart.
    void moveFileNameConflictInTheTrash()
    {
        const quint32 work = m_Spaces.value(QStringLiteral("Work"));
        // Round 0 uploads "0" and trashes it, which frees the live name; round 1 uploads "1" under
        // the same name and trashes that too. Both stay in the trash, where the tests for
        // deleteFileFromTrash and emptyTrash use them.
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(m_Scenario->writeAndUpload(work, QStringLiteral("twin.txt"), QByteArray::number(i)),
                qPrintable(m_Scenario->lastError()));
            // fileID() searches the live entries only, so in the second round it finds the new
            // file and not the one already trashed.
            const CApiTestReply reply = post(QStringLiteral("setTrashed"),
                {{"fileId", fileID(QStringLiteral("Work"), QStringLiteral("/twin.txt"))}, {"inTrash", true}});
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        }
        QCOMPARE(entries(QStringLiteral("Work"), QStringLiteral("/twin.txt"), true), 2);
        refused(QStringLiteral("moveFile"),
            {{"spaceId", work}, {"filePath", "/twin.txt"}, {"trashed", true}, {"newFilePath", "/twin-2.txt"}},
            FileChangesOwner, QStringLiteral("3 Name conflict"));
    }

    // ---- setTrashed and deleteFileFromTrash -------------------------------------

    void setTrashedRefused_data()
    {
        addRefusalColumns();
        QTest::newRow("unknown fileId") << QVariantMap {{"fileId", 999999}, {"inTrash", true}} << FileChangesOwner
                                        << "43 File not found";
        // The reader row needs a live file in "Work". The refusal leaves it untouched for
        // setTrashedInAndOut(), which runs next.
        QTest::newRow("reader") << QVariantMap {{"fileId", "@file:Work:/trash-me.txt"}, {"inTrash", true}}
                                << FileChangesReader << "30 Insufficient rights";
    }
    void setTrashedRefused() { runRefusalRow(QStringLiteral("setTrashed")); }

    void setTrashedInAndOut()
    {
        const quint32 id = fileID(QStringLiteral("Work"), QStringLiteral("/trash-me.txt"));
        QVERIFY(id != 0);
        CApiTestReply reply = post(QStringLiteral("setTrashed"), {{"fileId", id}, {"inTrash", true}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(SynchronizerTestUtil::file(id).isTrashed());
        // The entry keeps its ID in the trash; only the lookup with `trashed` set finds it now.
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/trash-me.txt"), true), id);
        // The local copy is expected to be gone as soon as the reply is there, so this isn't
        // polled, unlike the copy's return further down.
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("trash-me.txt"))));
        // Without "inTrash" the entry comes out of the trash.
        reply = post(QStringLiteral("setTrashed"), {{"fileId", id}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!SynchronizerTestUtil::file(id).isTrashed());
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/trash-me.txt")), id);
        // Out of the trash the copy is written back by the offline-available
        // task, after the answer.
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return QFileInfo::exists(local(QStringLiteral("Work"), QStringLiteral("trash-me.txt"))); }));
    }

    // A repeat that would change nothing answers success at once: no event
    // for the members, no check in the engine that fires.
    void repeatChangesNothing_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<bool>("trashFirst");
        // The rows cover both ways to name an entry and both directions of setTrashed.
        // `trashFirst` marks the one that needs its file in the trash before the repeat.
        QTest::newRow("moveFile by ID to where it is")
            << "moveFile" << QVariantMap {{"fileId", "@file:Work:/notes.txt"}, {"newFilePath", "/notes.txt"}} << false;
        QTest::newRow("moveFile by key to where it is, in a folder")
            << "moveFile"
            << QVariantMap {{"spaceId", "@space:Work"}, {"filePath", "/Docs/readme.txt"}, {"newFilePath", "/Docs/readme.txt"}}
            << false;
        QTest::newRow("setTrashed out of the trash on a live file")
            << "setTrashed" << QVariantMap {{"fileId", "@file:Work:/notes.txt"}} << false;
        // "@trashed:" can be resolved only after the test body has trashed the file, so resolving
        // happens there and not in this table.
        QTest::newRow("setTrashed into the trash on a trashed file")
            << "setTrashed" << QVariantMap {{"fileId", "@trashed:Work:/trash-me.txt"}, {"inTrash", true}} << true;
    }

    void repeatChangesNothing()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, parameters);
        QFETCH(bool, trashFirst);
        // Runs before resolve() and before the Spaces are held: the placeholder needs the file in
        // the trash, and the change itself needs the Space's tasks.
        if (trashFirst) {
            const CApiTestReply trashed = post(QStringLiteral("setTrashed"),
                {{"fileId", fileID(QStringLiteral("Work"), QStringLiteral("/trash-me.txt"))}, {"inTrash", true}});
            QCOMPARE(trashed.map(), (QVariantMap {{"result", true}}));
        }
        const QVariantMap resolved = resolve(parameters);
        // Rows with a key carry no "fileId", so the ID is looked up by path, always in "Work", the
        // only Space these rows use.
        const quint32 id = resolved.contains(QStringLiteral("fileId"))
            ? resolved.value(QStringLiteral("fileId")).toUInt()
            : fileID(QStringLiteral("Work"), resolved.value(QStringLiteral("filePath")).toString());
        QVERIFY(id != 0);
        // A snapshot from the database; path, name and trash state must be equal after the
        // request.
        const CDBFile before = SynchronizerTestUtil::file(id);
        {
            // With all Spaces held a success reply can only come from a function that didn't wait
            // for an event group, which is what "at once" means here. The block ends before the
            // file is restored, because that change needs the tasks to run again.
            std::vector<std::unique_ptr<CFileChangesHold>> holds;
            for (const QString &name : m_Spaces.keys()) {
                holds.emplace_back(new CFileChangesHold(space(name)));
                QVERIFY(holds.back()->take());
            }
            CLogCapture log;
            const CApiTestReply reply = post(function, resolved);
            QCOMPARE(errorOf(reply), QString());
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
            QVERIFY(nothingQueued());
            // Only assertions that mention GenerateEvent fail the row, whereas refused() accepts
            // no assertion at all.
            for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]")))
                QVERIFY2(!entry.text.contains(QLatin1String("GenerateEvent")), qPrintable(entry.text));
        }
        const CDBFile after = SynchronizerTestUtil::file(id);
        QCOMPARE(after.getPath(), before.getPath());
        QCOMPARE(after.getName(), before.getName());
        QCOMPARE(after.isTrashed(), before.isTrashed());
        // Puts trash-me.txt back among the live files, so the row leaves the Space as it found it.
        if (trashFirst) {
            const CApiTestReply restored = post(QStringLiteral("setTrashed"), {{"fileId", id}});
            QCOMPARE(restored.map(), (QVariantMap {{"result", true}}));
            QVERIFY(!SynchronizerTestUtil::file(id).isTrashed());
        }
    }

    void deleteFileFromTrashRefused_data()
    {
        addRefusalColumns();
        QTest::newRow("not in the trash") << QVariantMap {{"fileId", "@file:Work:/notes.txt"}} << FileChangesOwner
                                          << "21 File is not in the trash";
        // kept.txt isn't in the trash either, yet the expected error names the retention settings,
        // so the guard has to be checked before the trash state.
        QTest::newRow("retention delete guard") << QVariantMap {{"fileId", "@file:Kept:/kept.txt"}}
                                                << FileChangesOwner
                                                << "30 File can't be deleted due to data retention settings";
        // The same live file as in the first row, but as reader: missing rights are reported
        // before the file's state.
        QTest::newRow("reader") << QVariantMap {{"fileId", "@file:Work:/notes.txt"}} << FileChangesReader
                                << "30 Insufficient rights";
        QTest::newRow("unknown fileId") << QVariantMap {{"fileId", 999999}} << FileChangesOwner
                                        << "43 File not found";
    }
    void deleteFileFromTrashRefused() { runRefusalRow(QStringLiteral("deleteFileFromTrash")); }

    void deleteFileFromTrashDeletesFinally()
    {
        // One of the two trashed twins.
        const QVariantList twins = post(QStringLiteral("getFiles"),
            {{"spaceId", m_Spaces.value(QStringLiteral("Work"))}, {"filePath", "/twin.txt"}, {"trashed", true}})
                                       .json.toList();
        QVERIFY(!twins.isEmpty());
        const quint32 id = twins.first().toMap().value(QStringLiteral("id")).toUInt();
        const CApiTestReply reply = post(QStringLiteral("deleteFileFromTrash"), {{"fileId", id}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Error 43 from getFile means that the ID no longer leads to a file. The success reply
        // alone doesn't guarantee that yet, so the test polls the server's log.
        QVERIFY(settled(QStringLiteral("Work"), [&] { return post(QStringLiteral("getFile"), {{"id", id}}).error() == 43; }));
        // Only the chosen twin is gone: of two entries one remains, which
        // emptyTrashDeletesEverythingTrashed() then removes.
        QCOMPARE(entries(QStringLiteral("Work"), QStringLiteral("/twin.txt"), true), twins.size() - 1);
    }

    // ---- emptyTrash ---------------------------------------------------------------

    void emptyTrashRefused_data()
    {
        addRefusalColumns();
        // Without the parameter the message names no ID; with an unknown one, as in the next row,
        // the ID is appended.
        QTest::newRow("no spaceId") << QVariantMap() << FileChangesOwner << "40 Unknown Space";
        QTest::newRow("unknown Space") << QVariantMap {{"spaceId", 4711}} << FileChangesOwner
                                       << "40 Unknown Space: 4711";
        QTest::newRow("reader") << QVariantMap {{"spaceId", "@space:Work"}} << FileChangesReader
                                << "30 Insufficient rights";
        // Read-write does not delete finally.
        QTest::newRow("read-write member") << QVariantMap {{"spaceId", "@space:Work"}} << FileChangesWriter
                                           << "30 Insufficient rights";
    }
    void emptyTrashRefused() { runRefusalRow(QStringLiteral("emptyTrash")); }

    // An empty trash is emptied all the same: the generator deletes the
    // trash as a whole, whatever it holds.
    void emptyTrashWithNothingInIt()
    {
        // No test puts anything from "Brief" into the trash, so this Space serves as the empty
        // case. Its live file must survive in the database and on disk.
        QCOMPARE(post(QStringLiteral("emptyTrash"), {{"spaceId", m_Spaces.value(QStringLiteral("Brief"))}}).map(),
            (QVariantMap {{"result", true}}));
        QVERIFY(fileID(QStringLiteral("Brief"), QStringLiteral("/brief.txt")) != 0);
        QVERIFY(QFileInfo::exists(local(QStringLiteral("Brief"), QStringLiteral("brief.txt"))));
    }

    void emptyTrashDeletesEverythingTrashed()
    {
        // Precondition left by createFolderInTheTrash(). Without it the check for emptiness
        // further down could pass with nothing deleted.
        QVERIFY(entries(QStringLiteral("Work"), QStringLiteral("/Binned"), true) == 1);
        const CApiTestReply reply
            = post(QStringLiteral("emptyTrash"), {{"spaceId", m_Spaces.value(QStringLiteral("Work"))}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Folder and file are checked together, so the wait ends only when both have disappeared
        // from the trash.
        QVERIFY(settled(QStringLiteral("Work"), [&] {
            return entries(QStringLiteral("Work"), QStringLiteral("/Binned"), true) == 0
                && entries(QStringLiteral("Work"), QStringLiteral("/twin.txt"), true) == 0;
        }));
        // Live files of the same Space aren't touched.
        QVERIFY(fileID(QStringLiteral("Work"), QStringLiteral("/notes.txt")) != 0);
    }

    // ---- removeLocallyFile and restoreLocallyFile --------------------------------

    void localCopiesRefused_data()
    {
        addRefusalColumns();
        // Both functions share their refusals, so each row is made once per function. The name
        // travels inside the parameter map because the refusal columns have no place for it.
        for (const char *function : {"removeLocallyFile", "restoreLocallyFile"}) {
            QTest::addRow("%s without the right", function)
                << QVariantMap {{"function", function}, {"id", "@file:Work:/loose.txt"}} << FileChangesTransfersOff
                << "30 Insufficient rights";
            QTest::addRow("%s unknown id", function)
                << QVariantMap {{"function", function}, {"id", 999999}} << FileChangesOwner << "43 File not found";
        }
    }
    void localCopiesRefused()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(FileChangesCaller, caller);
        QFETCH(QString, error);
        // take() removes the entry while reading it, so the request sent doesn't contain a
        // "function" parameter.
        const QString function = parameters.take(QStringLiteral("function")).toString();
        refused(function, parameters, caller, error);
    }

    void localCopiesOfAFile()
    {
        const quint32 id = fileID(QStringLiteral("Work"), QStringLiteral("/loose.txt"));
        QVERIFY(id != 0);
        // Asks the API anew on every call, so each check sees the current state and not one
        // remembered from before.
        const auto available = [this, id] {
            return post(QStringLiteral("getFile"), {{"id", id}}).map().value(QStringLiteral("isOfflineAvailable"));
        };
        QCOMPARE(available(), QVariant(true));
        QCOMPARE(post(QStringLiteral("removeLocallyFile"), {{"id", id}}).map(), (QVariantMap {{"result", true}}));
        QCOMPARE(available(), QVariant(false));
        // The entry stays in the Space.
        QCOMPARE(fileID(QStringLiteral("Work"), QStringLiteral("/loose.txt")), id);
        // Already so: nothing to switch.
        QCOMPARE(post(QStringLiteral("removeLocallyFile"), {{"id", id}}).map(), (QVariantMap {{"result", false}}));
        QCOMPARE(post(QStringLiteral("restoreLocallyFile"), {{"id", id}}).map(), (QVariantMap {{"result", true}}));
        QCOMPARE(available(), QVariant(true));
    }

    void localCopiesOfAFolder()
    {
        const quint32 folder = fileID(QStringLiteral("Work"), QStringLiteral("/Local"));
        // The two files lie at different depths, "/Local/a.txt" directly in the folder and
        // "/Local/Deep/b.txt" one level below, which is what makes "recursive" visible.
        const quint32 near = fileID(QStringLiteral("Work"), QStringLiteral("/Local/a.txt"));
        const quint32 deep = fileID(QStringLiteral("Work"), QStringLiteral("/Local/Deep/b.txt"));
        QVERIFY(folder != 0 && near != 0 && deep != 0);
        const auto available = [this](quint32 id) {
            return SynchronizerTestUtil::file(id).testFlag(CDBFileFlag::OfflineAvailable);
        };
        QVERIFY(available(near) && available(deep));
        // Without "recursive": the folder's own entries only.
        QCOMPARE(post(QStringLiteral("removeLocallyFile"), {{"id", folder}}).map(), (QVariantMap {{"result", true}}));
        // The states of near and deep run through the test as on/on, off/on, off/off, on/off and
        // on/on again, so each call changes something and has to answer true.
        QVERIFY(!available(near));
        QVERIFY(available(deep));
        // near is already off at this point; deep is the one that still changes, and that is
        // enough for the result true.
        QCOMPARE(post(QStringLiteral("removeLocallyFile"), {{"id", folder}, {"recursive", true}}).map(),
            (QVariantMap {{"result", true}}));
        QVERIFY(!available(deep));
        QCOMPARE(post(QStringLiteral("restoreLocallyFile"), {{"id", folder}}).map(), (QVariantMap {{"result", true}}));
        QVERIFY(available(near));
        QVERIFY(!available(deep));
        QCOMPARE(post(QStringLiteral("restoreLocallyFile"), {{"id", folder}, {"recursive", true}}).map(),
            (QVariantMap {{"result", true}}));
        QVERIFY(available(near) && available(deep));
    }

    // ---- setRetentionStartTime and setAutoDelete ----------------------------------

    void setRetentionStartTime_data()
    {
        QTest::addColumn<QString>("spaceName");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("monthsBack");
        QTest::addColumn<int>("daysBack");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("withMonth");
        // The limit lies P + 1 months back.
        QTest::newRow("24 months, 24 months back: year only")
            << "Kept" << "/kept.txt" << 24 << 0 << QString() << false;
        // A negative `daysBack` moves the start towards today: 25 months back and two days forward
        // is still within 24 + 1 months. The next row lies two days on the other side and is
        // refused. Two days of distance keep the rows clear of the exact moment of the limit.
        QTest::newRow("24 months, just inside the limit") << "Kept" << "/kept.txt" << 25 << -2 << QString() << false;
        QTest::newRow("24 months, beyond the limit")
            << "Kept" << "/kept.txt" << 25 << 2 << "21 Invalid startTime, must not be older than the retention period"
            << false;
        QTest::newRow("6 months: year and month") << "Brief" << "/brief.txt" << 3 << 0 << QString() << true;
        QTest::newRow("6 months, just inside the limit") << "Brief" << "/brief.txt" << 7 << -2 << QString() << true;
        // 8 months back is past the limit of 6 + 1 months, so no adjustment by days is needed.
        QTest::newRow("6 months, 8 months back")
            << "Brief" << "/brief.txt" << 8 << 0 << "21 Invalid startTime, must not be older than the retention period"
            << true;
        QTest::newRow("retention off") << "Work" << "/notes.txt" << 1 << 0
                                       << "21 data-retention is not enabled for this Space" << false;
    }
    void setRetentionStartTime()
    {
        QFETCH(QString, spaceName);
        QFETCH(QString, path);
        QFETCH(int, monthsBack);
        QFETCH(int, daysBack);
        QFETCH(QString, error);
        QFETCH(bool, withMonth);
        const quint32 id = fileID(spaceName, path);
        QVERIFY(id != 0);
        // Computed when the row runs, so the rows stay on their side of the limit whatever the
        // current date is.
        const QDateTime start = QDateTime::currentDateTimeUtc().addMonths(-monthsBack).addDays(-daysBack);
        // The time is in UTC, so the ISO text ends in "Z" and doesn't depend on the machine's time
        // zone.
        const QVariantMap parameters {{"fileId", id}, {"startTime", start.toString(Qt::ISODate)}};
        // Rows that expect an error take the way through refused(), which also proves that no
        // event was queued, and end there.
        if (!error.isEmpty()) {
            refused(QStringLiteral("setRetentionStartTime"), parameters, FileChangesOwner, error);
            return;
        }
        const CApiTestReply reply = post(QStringLiteral("setRetentionStartTime"), parameters);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        const CDBFile file = SynchronizerTestUtil::file(id);
        // The cast gives both sides the same type, which QCOMPARE requires. The month is compared
        // only for rows with `withMonth`, the ones with the 6-month period.
        QCOMPARE(file.getDocumentYear(), unsigned(start.date().year()));
        if (withMonth)
            QCOMPARE(file.getDocumentMonth(), unsigned(start.date().month()));
    }

    void setRetentionStartTimeRefused_data()
    {
        addRefusalColumns();
        // Text that is no date and a missing parameter lead to the same error.
        QTest::newRow("unreadable startTime") << QVariantMap {{"fileId", "@file:Kept:/kept.txt"}, {"startTime", "soon"}}
                                              << FileChangesOwner << "21 Invalid value for startTime";
        QTest::newRow("no startTime") << QVariantMap {{"fileId", "@file:Kept:/kept.txt"}} << FileChangesOwner
                                      << "21 Invalid value for startTime";
        QTest::newRow("unknown fileId") << QVariantMap {{"fileId", 999999}, {"startTime", "2030-01-01T00:00:00Z"}}
                                        << FileChangesOwner << "43 Invalid file key";
        // The only valid target for the reader is in "Work", where retention is off. The expected
        // error is about rights, so these are checked before the retention settings.
        QTest::newRow("reader")
            << QVariantMap {{"fileId", "@file:Work:/notes.txt"}, {"startTime", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}}
            << FileChangesReader << "30 Insufficient rights";
    }
    void setRetentionStartTimeRefused() { runRefusalRow(QStringLiteral("setRetentionStartTime")); }

    void setAutoDelete()
    {
        const quint32 id = fileID(QStringLiteral("Kept"), QStringLiteral("/kept.txt"));
        QVERIFY(id != 0);
        CApiTestReply reply = post(QStringLiteral("setAutoDelete"), {{"fileId", id}, {"autoDelete", false}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // The flag is the opposite of the parameter: "autoDelete" false sets DeleteBlocker, true
        // clears it. The second half of the test thus also restores the file.
        QVERIFY(SynchronizerTestUtil::file(id).testFlag(CDBFileFlag::DeleteBlocker));
        reply = post(QStringLiteral("setAutoDelete"), {{"fileId", id}, {"autoDelete", true}});
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY(!SynchronizerTestUtil::file(id).testFlag(CDBFileFlag::DeleteBlocker));
    }

    void setAutoDeleteRefused_data()
    {
        addRefusalColumns();
        QTest::newRow("retention off") << QVariantMap {{"fileId", "@file:Work:/notes.txt"}, {"autoDelete", true}}
                                       << FileChangesOwner << "21 data-retention is not enabled for this Space";
        QTest::newRow("unknown fileId") << QVariantMap {{"fileId", 999999}} << FileChangesOwner
                                        << "43 Invalid file key";
        // As for the start time, rights come before the check that retention is enabled; the first
        // row, sent by the owner, gets as far as that check.
        QTest::newRow("reader") << QVariantMap {{"fileId", "@file:Work:/notes.txt"}} << FileChangesReader
                                << "30 Insufficient rights";
    }
    void setAutoDeleteRefused() { runRefusalRow(QStringLiteral("setAutoDelete")); }

    // ---- importLocalFile ----------------------------------------------------------

    void importLocalFileRefused_data()
    {
        addRefusalColumns();
        const QVariantMap target {{"spaceId", "@space:Work"}, {"filePath", "/imported.txt"}};
        // An invalid QVariant stands for a request without "importFile", whereas an unusable name
        // such as ".." is passed on as text.
        const auto with = [target](const QVariant &importFile) {
            QVariantMap parameters = target;
            if (importFile.isValid())
                parameters.insert(QStringLiteral("importFile"), importFile);
            return parameters;
        };
        // "importFile" must be a bare name within the import folder; a name with a subfolder and
        // the parent folder are both refused with the text quoted in the message.
        QTest::newRow("two components") << with(QStringLiteral("a/b.txt")) << FileChangesOwner
                                        << "21 Invalid Parameter: 'a/b.txt'";
        QTest::newRow("parent folder") << with(QStringLiteral("..")) << FileChangesOwner
                                       << "21 Invalid Parameter: '..'";
        // Code 20 with just the parameter's name as message marks a missing parameter, unlike code
        // 21 for a bad value.
        QTest::newRow("missing") << with(QVariant()) << FileChangesOwner << "20 importFile";
        QTest::newRow("not in the import folder") << with(QStringLiteral("absent.txt")) << FileChangesOwner
                                                  << "21 File not found";
        // Uses waiting.txt, which the test body puts into the import folder, so that the file's
        // absence can't be the reason for the refusal.
        QTest::newRow("deactivated Space") << with(QStringLiteral("waiting.txt")) << FileChangesTransfersOff
                                           << "21 The Space has been deactivated.";
        // The message contains the real ID of "Work". That is possible in this table because
        // QtTest calls the _data function after initTestCase() has filled m_Spaces.
        QTest::newRow("no path") << QVariantMap {{"spaceId", "@space:Work"}, {"importFile", "waiting.txt"}}
                                 << FileChangesOwner
                                 << "40 Invalid Parameter: 'spaceId' = " + QString::number(m_Spaces.value("Work"));
        QTest::newRow("unknown Space")
            << QVariantMap {{"spaceId", 4711}, {"filePath", "/x.txt"}, {"importFile", "waiting.txt"}}
            << FileChangesOwner << "40 Invalid Parameter: 'spaceId' = 4711";
        // Without the right to change files the Space reads as read-only.
        QTest::newRow("reader") << with(QStringLiteral("waiting.txt")) << FileChangesReader
                                << "21 Space is Read Only";
    }
    void importLocalFileRefused()
    {
        // Written again for each row, since the slot runs once per row; Truncate makes the
        // repetition harmless.
        QVERIFY(putImportFile(QStringLiteral("waiting.txt"), "waiting\n"));
        runRefusalRow(QStringLiteral("importLocalFile"));
        // A refused import must leave its source file in the folder.
        QVERIFY(importFileExists(QStringLiteral("waiting.txt")));
    }

    void importLocalFileNewFileAndNewVersion()
    {
        const quint32 work = m_Spaces.value(QStringLiteral("Work"));
        QVERIFY(putImportFile(QStringLiteral("first.txt"), "first version\n"));
        CApiTestReply reply = post(QStringLiteral("importLocalFile"),
            {{"spaceId", work}, {"filePath", "/imported.txt"}, {"importFile", "first.txt"}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QVariantMap answer = reply.map();
        QCOMPARE(answer.value(QStringLiteral("result")), QVariant(true));
        // The ID in the answer and the one found by path must agree, so the reply describes the
        // entry that was really made.
        const quint32 id = answer.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt();
        QCOMPARE(id, fileID(QStringLiteral("Work"), QStringLiteral("/imported.txt")));
        const quint32 firstVersion = answer.value(QStringLiteral("newVersionId")).toUInt();
        QVERIFY(firstVersion != 0);
        // After success the source is gone from the import folder, the counterpart to the check in
        // importLocalFileRefused().
        QVERIFY(!importFileExists(QStringLiteral("first.txt")));

        QVERIFY(putImportFile(QStringLiteral("second.txt"), "second version\n"));
        // The same target path with another source file: the entry keeps its ID and gains a
        // version instead of being refused as a duplicate name.
        reply = post(QStringLiteral("importLocalFile"),
            {{"spaceId", work}, {"filePath", "/imported.txt"}, {"importFile", "second.txt"}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        answer = reply.map();
        QCOMPARE(answer.value(QStringLiteral("file")).toMap().value(QStringLiteral("id")).toUInt(), id);
        const quint32 secondVersion = answer.value(QStringLiteral("newVersionId")).toUInt();
        QVERIFY(secondVersion != 0 && secondVersion != firstVersion);
        // Both version IDs belong to the one file, so the first version is still known after the
        // second import.
        QCOMPARE(SynchronizerTestUtil::version(firstVersion).getFileID(), id);
        QCOMPARE(SynchronizerTestUtil::version(secondVersion).getFileID(), id);
        QVERIFY(!importFileExists(QStringLiteral("second.txt")));
    }

    // ---- Every function ------------------------------------------------------------

    void getRefused_data()
    {
        QTest::addColumn<QString>("function");
        // A function that changes files and is added to the API needs its name here to be covered
        // by the GET check.
        for (const char *function : {"createFolder", "moveFile", "importLocalFile", "setTrashed",
                 "deleteFileFromTrash", "emptyTrash", "removeLocallyFile", "restoreLocallyFile",
                 "setRetentionStartTime", "setAutoDelete"})
            QTest::newRow(function) << QString::fromLatin1(function);
    }
    void getRefused()
    {
        QFETCH(QString, function);
        // "%2F" is the encoded slash, so the path is "/Got". The parameters would be enough for
        // createFolder, which leaves the method as the reason for the refusal.
        const CApiTestReply reply = m_Client->get(function,
            "spaceId=" + QByteArray::number(m_Spaces.value(QStringLiteral("Work"))) + "&filePath=%2FGot");
        QCOMPARE(reply.error(), 2);
        QCOMPARE(reply.status, 405);
        QVERIFY(nothingQueued());
        // No Space is held in this test, so an event could already have been processed; the
        // missing entry rules that out for createFolder.
        QCOMPARE(entries(QStringLiteral("Work"), QStringLiteral("/Got"), false), 0);
    }

    // A client that goes away while its change waits gets no reply; the
    // change is applied all the same.
    void disconnectedClientChangeStillApplied()
    {
        const QSharedPointer<CSpace> work = space(QStringLiteral("Work"));
        // Keeps the change waiting until the client has gone, so the order of the two events
        // doesn't depend on timing.
        CFileChangesHold hold(work);
        QVERIFY(hold.take());
        {
            CRawHttpClient connection;
            QVERIFY(connection.connectTcp(CApiTestClient::port()));
            connection.send(rawPost(QStringLiteral("createFolder"),
                {{"spaceId", m_Spaces.value(QStringLiteral("Work"))}, {"filePath", "/Orphan"}}));
            // Only a request that has been taken in can be abandoned; an abort before this point
            // might mean that it never reached the function.
            QVERIFY(CScenarioFixture::waitUntil(
                [&] { return work->getGuiEventManager()->hasNext(CGuiEventManager::PS_Queued); }));
            QVERIFY(!connection.waitForReceived(1, 0));
            // Comes before hold.release(), so at the time the folder is created nobody is left to
            // receive the reply.
            connection.abort();
        }
        hold.release();
        // Waits until the request's waiter has been destroyed. Its deletion may be deferred, so
        // the pending deletions are carried out on every pass before counting.
        QVERIFY(CScenarioFixture::waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return CGuiEventWaiter::liveCount() == 0;
        }));
        // By now the group has been processed, so the entry must exist without further polling;
        // only the folder on disk may follow later.
        QVERIFY(fileID(QStringLiteral("Work"), QStringLiteral("/Orphan")) != 0);
        QVERIFY(CScenarioFixture::waitUntil(
            [&] { return QFileInfo(local(QStringLiteral("Work"), QStringLiteral("Orphan"))).isDir(); }));
    }
};

// The .moc include after this line is required because a class with Q_OBJECT is declared in this
// .cpp and not in a header.
KM_TEST_MAIN(TestFileChanges)
#include "tst_filechanges.moc"
