/*
 * Drives a folder creation, a move with rename, and a trash followed by a final delete through API
 * requests, and checks each change in the reply, in the Space's event log and in the local folder.
 * One scenario, one Space and one client session are built in initTestCase() and shared by the
 * test slots, which Qt Test runs in declaration order. That order matters, because the move puts
 * its file into the folder that the first test creates. For each change post() sends the request,
 * logHolds() waits for the event and then polls, and only after that is the Space folder
 * inspected.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "support/ApiTestClient.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

// File and folder changes end to end: the logged-in agent changes a Space of
// the Host Server double through its JSON API; after each reply and one sync
// the Space's log on the double holds the change's event (read back through
// the double's control route and decrypted with the Space key) and the
// Space folder shows it.
class TestFileChangesScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;

    QSharedPointer<CSpace> space() const { return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None); }

    // The Space must exist when this is called. Pass the path without a leading slash:
    // QDir::filePath() returns an absolute path unchanged, so "Reports/q1.txt" ends up below the
    // Space root and "/Reports/q1.txt" would not.
    QString local(const QString &relative) const
    {
        return QDir(space()->getSpaceRoot().absolutePathAndName()).filePath(relative);
    }

    // Every event of the Space's log on the double, in log order.
    QList<CEvent> logEvents()
    {
        const QStringList ids = m_Scenario->hostSpaceIDs();
        const QSharedPointer<CSpace> target = space();
        // The only Space ID on the double is taken to be that of this Space, so there must be
        // exactly one. Otherwise the list is empty, and logHolds() keeps waiting and finally
        // returns false instead of reading the wrong log.
        if (ids.size() != 1 || !target)
            return {};
        return m_Scenario->hostLogEvents(ids.first(), target->getSpaceKeyBytes());
    }

    // Waits until the log on the double holds an event that `match`
    // accepts, then runs one poll of the log.
    bool logHolds(const std::function<bool(CEvent &)> &match)
    {
        const bool found = CScenarioFixture::waitUntil(
            [&] {
                // The whole log is read again on each attempt and older events stay in it, so a
                // matcher has to be narrow enough not to accept an event of an earlier test.
                for (CEvent &event : logEvents()) {
                    if (match(event))
                        return true;
                }
                return false;
            },
            120000);
        // The poll runs only after the event was found, and a failed poll makes the result false
        // too. Tests can therefore look at the Space folder right after a true result.
        return found && m_Scenario->pollAndSync(m_SpaceID);
    }

    CApiTestReply post(const QString &function, const QVariantMap &parameters)
    {
        return m_Client->postJson(function, parameters);
    }

    // Looks up one exact path among the live or the trashed entries. Anything but a single match
    // gives 0, and so does an error reply, whose JSON is not a list.
    quint32 fileID(const QString &path, bool trashed = false)
    {
        const CApiTestReply reply = post(QStringLiteral("getFiles"),
            {{"spaceId", m_SpaceID}, {"filePath", path}, {"trashed", trashed}});
        const QVariantList files = reply.json.toList();
        return files.size() == 1 ? files.first().toMap().value(QStringLiteral("id")).toUInt() : 0;
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Reporting"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        // The two files belong to different tests: summary.txt is moved and its content compared
        // afterwards, scratch.txt is trashed and deleted.
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("summary.txt"), "the summary\n"),
            qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->writeAndUpload(m_SpaceID, QStringLiteral("scratch.txt"), "scratch\n"),
            qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void createFolderReachesTheLog()
    {
        const CApiTestReply reply = post(QStringLiteral("createFolder"), {{"spaceId", m_SpaceID}, {"filePath", "/Reports"}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map().value(QStringLiteral("file")).toMap().value(QStringLiteral("isDir")), QVariant(true));
        QVERIFY2(logHolds([](CEvent &event) {
            // The type is compared first, so the directory part of the event is read only for an
            // event of that type.
            return event.getEventType() == CEventType::ET_CreateDirectory
                && event.m_CreateDirectoryEvent.getName() == QLatin1String("Reports");
        }),
            qPrintable(m_Scenario->lastError()));
        QVERIFY(QFileInfo(local(QStringLiteral("Reports"))).isDir());
    }

    void moveFileIntoTheFolderUnderANewName()
    {
        const CApiTestReply reply = post(QStringLiteral("moveFile"),
            {{"spaceId", m_SpaceID}, {"filePath", "/summary.txt"}, {"newFilePath", "/Reports/q1.txt"}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        // The extra parentheses keep the comma inside the braced map from splitting the macro's
        // arguments.
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QVERIFY2(logHolds([](CEvent &event) {
            return event.getEventType() == CEventType::ET_MoveFile
                && event.m_MoveFileEvent.getName() == QLatin1String("summary.txt")
                && event.m_MoveFileEvent.getNewName() == QLatin1String("q1.txt")
                && event.m_MoveFileEvent.getNewPath().contains(QLatin1String("Reports"));
        }),
            qPrintable(m_Scenario->lastError()));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("summary.txt"))));
        QFile moved(local(QStringLiteral("Reports/q1.txt")));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("the summary\n"));
    }

    void trashAndDeleteFinally()
    {
        const quint32 id = fileID(QStringLiteral("/scratch.txt"));
        QVERIFY(id != 0);
        CApiTestReply reply = post(QStringLiteral("setTrashed"), {{"fileId", id}, {"inTrash", true}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QVERIFY2(logHolds([](CEvent &event) {
            // Trashing is logged as a move, so the trashed state of source and target is what
            // tells it from an ordinary move such as the one of summary.txt.
            return event.getEventType() == CEventType::ET_MoveFile
                && event.m_MoveFileEvent.getName() == QLatin1String("scratch.txt")
                && event.m_MoveFileEvent.isTargetTrashed() && !event.m_MoveFileEvent.isSourceTrashed();
        }),
            qPrintable(m_Scenario->lastError()));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("scratch.txt"))));
        // The entry keeps its ID in the trash, which is why the same ID can be passed to
        // deleteFileFromTrash below.
        QCOMPARE(fileID(QStringLiteral("/scratch.txt"), true), id);

        reply = post(QStringLiteral("deleteFileFromTrash"), {{"fileId", id}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // The event type alone is enough here, because no other test of this class deletes a file.
        QVERIFY2(logHolds([](CEvent &event) { return event.getEventType() == CEventType::ET_DeleteFileVersion; }),
            qPrintable(m_Scenario->lastError()));
        QCOMPARE(fileID(QStringLiteral("/scratch.txt"), true), 0u);
        QCOMPARE(post(QStringLiteral("getFile"), {{"id", id}}).error(), 43);
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("scratch.txt"))));
    }
};

KM_TEST_MAIN(TestFileChangesScenario)
#include "tst_filechangesscenario.moc"
