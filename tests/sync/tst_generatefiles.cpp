/*
 * Calls the operations of CGenerateEvent that create, move, change, import, export and delete
 * entries, and checks the events they generate, their order and content, and the places locked for
 * them. The helper queue() notes the group, hands it over, reads its exclusive locks while it
 * waits and only then takes and completes the events, since completing releases the locks. Times
 * come from a fake clock, and a refusal is recognised by the text of the failed condition in the
 * log. Settings, locks, the item cache and the application state belong to the process, so cleanup
 * puts them back or empties them.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/SpacePathKey.h"
#include "misc/SpacePathLockManager.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/GenerateEvent.h"
#include "sync/GuiEventManager.h"
#include "sync/SynchronizerTask.h"

#include "support/TestMain.h"

namespace {

// Neither owner is an event group, so no generator or queue ever releases their locks. cleanup
// does, also after a test that stopped halfway.
const QByteArray kGenerateFilesOther = "GENERATEFILESOTHER";
const QByteArray kGenerateFilesBlocker = "GENERATEFILESBLOCKER";

// The places the owner holds exclusively.
QSet<CSpacePathKey> generateFilesExclusiveKeys(const QByteArray &owner)
{
    QSet<CSpacePathKey> keys;
    const CSpacePathLockManager::LockTable table
        = CSpacePathLockManager::instance()->getSpacePathLocks();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        // Filters on the lock type, so that a comparison with the expected places isn't disturbed
        // by shared locks of the same group.
        if (it.value().first == CSpacePathLockManager::ExclusivePathLock
            && it.value().second.contains(owner))
            keys.insert(it.key());
    }
    return keys;
}

bool generateFilesOwnsAny(const QByteArray &owner)
{
    const CSpacePathLockManager::LockTable table
        = CSpacePathLockManager::instance()->getSpacePathLocks();
    // Unlike the set above, this counts shared locks too: once a group is finished, neither kind
    // may be left.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.value().second.contains(owner))
            return true;
    }
    return false;
}

CSpacePathKey generateFilesKey(quint32 spaceID, const QString &path, bool trashed = false)
{
    return CSpacePathKey(spaceID, CPath(path), trashed);
}

bool generateFilesSql(const QString &statement, const QVariantList &values)
{
    // Values bind by position from 0, in the order of the question marks. True means that the
    // statement ran, not that it changed a row.
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    return query.execute();
}

// The Space's synchronizer task, run once on the test's thread as a task
// thread runs it.
class CGenerateFilesSynchronizerRun : public CSynchronizerTask
{
public:
    using CSynchronizerTask::CSynchronizerTask;

    void performHere()
    {
        prepareTask();
        // The reference is kept in a local so that it lives until the method ends; a result thrown
        // away here would be destroyed before performTask runs. enterPerform and exitPerform have
        // to enclose the work as a pair.
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }
};

// The generating operations a refusal table runs.
enum GenerateFilesOp {
    GenerateFilesCreateByPath,
    GenerateFilesCreateByParent,
    GenerateFilesMove,
    GenerateFilesDeleteFromTrash,
    GenerateFilesSetAttributes,
    GenerateFilesSetLifeCycle,
    GenerateFilesNewGuiVersion,
    GenerateFilesImportByParent,
    GenerateFilesImportByPath,
    GenerateFilesImportNewVersion,
    GenerateFilesExport,
    GenerateFilesSetCurrent,
    GenerateFilesDeleteVersion,
    GenerateFilesOpCount,
};

} // namespace

// Tests with a _data slot run once for each of its rows, with init and cleanup around each, so a
// row never sees entries, settings or locks of the row before.
class TestGenerateFiles : public QObject
{
    Q_OBJECT

private:
    // What one hand-over gave: the group, the places it held exclusively
    // while queued, and its events in queue order.
    struct Queued
    {
        // Has to be read before the hand-over, after which the generator has a new group.
        QByteArray group;
        // Keyed by event ID as queueEvents returns it. The order in which the events are applied
        // shows only in the list of events below.
        QMap<unsigned int, CGuiEvent> handedOver;
        QSet<CSpacePathKey> locks;
        QList<CEvent> events;
    };

    // One Space with a small tree for the tables that run every operation.
    struct Scene
    {
        QSharedPointer<CSpace> space;
        quint32 folderID = 0; // /d
        quint32 fileID = 0; // /d/x.txt, three versions
        quint32 trashedID = 0; // /t/old.txt in the trashed folder /t
        // In ascending order, the current version last. The operations act on the first, which may
        // be deleted or made current.
        QList<quint32> versionIDs;
    };

    std::unique_ptr<CSpaceFixture> m_F;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<QTemporaryDir> m_Local;
    QSharedPointer<CSpace> m_Docs;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    // Holds the value each setting had before its first change in a test; cleanup writes them
    // back.
    QMap<CSetting::ID, QString> m_SavedSettings;
    // Numbers the extra owners, so that two Spaces in one test don't ask for the same user name.
    int m_Serial = 0;

    quint32 docs() const { return m_Docs->getSpaceID(); }
    // Events name a device by its global ID in bytes, so the text is converted once here for the
    // comparisons.
    QByteArray device() const { return m_Docs->getLocalDeviceGlobalID().toLatin1(); }

    void setSetting(CSetting::ID id, const QString &value)
    {
        CSettings *settings = CKernel::sSettings();
        // Only the first change saves the old value. exportRefused sets the export path twice in
        // one row; saving again would keep the test's own folder, and cleanup would restore that.
        if (!m_SavedSettings.contains(id))
            m_SavedSettings.insert(id, settings->getSettingAsString(id));
        // A failing check returns from this helper and marks the test as failed, but the calling
        // test runs on.
        QVERIFY(settings->setSetting(id, value));
    }

    // A Space whose local user holds the rights (owning it or not), with
    // transfers on and a healthy server.
    QSharedPointer<CSpace> addSpace(CSpaceFixture::SpaceOptions options, bool owner = true)
    {
        QSharedPointer<CSpace> space = m_F->addSpace(options);
        // Failures come back as a null pointer, which the tests check with QVERIFY, since a check
        // in here couldn't end the test.
        if (!space)
            return space;
        // An owner counts as administrator whatever rights the record gives. A test about a
        // missing right therefore needs a Space that belongs to somebody else, so another member
        // is added and the Space is handed to that user.
        if (!owner) {
            CSpaceFixture::MemberOptions boss;
            boss.userName = QStringLiteral("boss%1").arg(++m_Serial);
            boss.rights = 0x7FF;
            const quint32 bossID = m_F->addMember(space->getSpaceID(), boss).userID;
            if (!bossID || !space->setSpaceOwnerInDB(bossID, false))
                return QSharedPointer<CSpace>();
        }
        space->setTransferEnabled(true);
        CSpaceTestAccess::data(*space).m_SpaceStatus[1] = QFlags<ATransfer::HostServerStatusFlag>();
        return space;
    }

    static CSpaceFixture::SpaceOptions spaceOptions(const QString &name)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        return options;
    }

    // Legal data retention of a year, with or without the delete guard.
    static CSpaceFixture::SpaceOptions retentionOptions(const QString &name, bool deleteGuard)
    {
        CSpaceFixture::SpaceOptions options = spaceOptions(name);
        options.columns.insert(QStringLiteral("DataRetentionType"), int(CSpace::DR_Legal));
        options.columns.insert(QStringLiteral("DataRetentionPeriod"), 12);
        // The guard is separate from the retention itself. Without it, life-cycle data can be set
        // but final deletion isn't held back; with it, a trashed file can be deleted only when its
        // period is over.
        if (deleteGuard)
            options.flags |= CSpace::SF_DataRetentionDeleteGuard;
        return options;
    }

    // Takes every queued event of the Space, completing each.
    static QList<CEvent> takeEvents(const QSharedPointer<CSpace> &space)
    {
        QList<CEvent> events;
        for (CEvent event = space->getGuiEventManager()->getNext();
             event.getEventType() != CEventType::ET_EndOfStream;
             event = space->getGuiEventManager()->getNext()) {
            // Kept before it is completed. Completing with true counts as applied, and after the
            // last event of a group its locks are gone, so anything about locks has to be read
            // before this method is called.
            events << event;
            space->getGuiEventManager()->complete(event, true);
        }
        return events;
    }

    static Queued queue(CGenerateEvent &generator, const QSharedPointer<CSpace> &space)
    {
        Queued result;
        // The order of these steps matters. The group is read first, because a hand-over gives the
        // generator a new one, and the locks are read before the events are taken, because
        // completing them releases the locks. The Space must be the one the events belong to:
        // events in the queue of another would stay there. After a refusal, only the group is
        // filled.
        result.group = generator.getEventGroupGlobalID();
        result.handedOver = generator.queueEvents();
        result.locks = generateFilesExclusiveKeys(result.group);
        result.events = takeEvents(space);
        return result;
    }

    // A local file to import (or a folder).
    CPath localFile(const QString &name, bool folder = false)
    {
        const QString path = m_Local->filePath(name);
        if (folder)
            return QDir().mkpath(path) ? CPath(path) : CPath();
        // Opening for writing only empties an existing file, so asking twice for the same name is
        // fine, as run() does. The file is closed when the object goes out of scope, so it is
        // complete before the generator looks at it. An empty path reports a failure.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("local content") < 0)
            return CPath();
        return CPath(path);
    }

    static CSpaceTreeBuilder::Options trashed()
    {
        CSpaceTreeBuilder::Options options;
        options.extraFlags = 0x2;
        return options;
    }

    static CSpaceTreeBuilder::Options versions(int count)
    {
        CSpaceTreeBuilder::Options options;
        options.versions = count;
        return options;
    }

    Scene makeScene(const QSharedPointer<CSpace> &space)
    {
        Scene scene;
        scene.space = space;
        // Needs its own builder, because m_Tree is bound to Docs while the scene may be built in a
        // different Space.
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        scene.folderID = tree.folder(QStringLiteral("/d"));
        // Three versions leave older ones beside the current one, which deleteVersion needs
        // because it refuses the current version.
        scene.fileID = tree.file(QStringLiteral("/d/x.txt"), "x", versions(3));
        scene.versionIDs = tree.versionIDs(QStringLiteral("/d/x.txt"));
        tree.folder(QStringLiteral("/t"), trashed());
        // The folder /t is trashed just before, so this file has its parent on the same side of
        // the trash.
        scene.trashedID = tree.file(QStringLiteral("/t/old.txt"), "old", trashed());
        return scene;
    }

    // Runs one operation on the scene, each with arguments it would accept
    // from a user who may do everything.
    void run(GenerateFilesOp op, CGenerateEvent &generator, const Scene &scene)
    {
        const quint32 spaceID = scene.space->getSpaceID();
        // Nothing is returned. Whether an operation was accepted shows in the generator's events,
        // and the reason for a refusal in the captured log, so the caller sets up the capture
        // before calling.
        switch (op) {
        case GenerateFilesCreateByPath:
            generator.createDirectory(spaceID, CPath(QStringLiteral("/d/new")), false);
            break;
        case GenerateFilesCreateByParent:
            generator.createDirectory(scene.folderID, QStringLiteral("new"), false);
            break;
        case GenerateFilesMove:
            // Target 0 keeps the folder and T_Keep the trash state, which makes this a plain
            // rename.
            generator.move(scene.fileID, 0, QStringLiteral("renamed.txt"), CGenerateEvent::T_Keep);
            break;
        case GenerateFilesDeleteFromTrash:
            generator.deleteFileFromTrash(spaceID, scene.trashedID);
            break;
        case GenerateFilesSetAttributes:
            generator.setFileAttributes(scene.fileID, CFSInfo::Hidden);
            break;
        case GenerateFilesSetLifeCycle:
            // The unset last value leaves the delete blocker out of the event; month and year are
            // enough for the call to be accepted.
            generator.setFileLifeCycleData(scene.fileID, 3u, 2001u, COptional<bool>());
            break;
        case GenerateFilesNewGuiVersion:
            generator.newGuiFileVersion(spaceID, CPath(QStringLiteral("/d/in.txt")),
                localFile(QStringLiteral("in.txt")), false);
            break;
        case GenerateFilesImportByParent:
            generator.importFileVersion(scene.folderID, QStringLiteral("in.txt"),
                localFile(QStringLiteral("in.txt")), false);
            break;
        case GenerateFilesImportByPath:
            generator.importFileVersion(spaceID, CPath(QStringLiteral("/d/in.txt")),
                localFile(QStringLiteral("in.txt")), false);
            break;
        case GenerateFilesImportNewVersion:
            generator.importFileVersion(scene.fileID, localFile(QStringLiteral("in.txt")), false);
            break;
        case GenerateFilesExport: {
            // With a path given, the generator takes it as it is, so this operation doesn't depend
            // on the setting for temporary exports.
            CPath target(m_Local->filePath(QStringLiteral("out.txt")));
            generator.exportFileVersion(scene.versionIDs.first(), target);
            break;
        }
        case GenerateFilesSetCurrent:
            generator.setCurrentVersion(scene.versionIDs.first(), false);
            break;
        case GenerateFilesDeleteVersion:
            generator.deleteVersion(scene.versionIDs.first());
            break;
        // Not an operation; the case is there so that the switch names each value of the
        // enumeration.
        case GenerateFilesOpCount:
            break;
        }
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Serial = 0;
        // Made before the fixture and destroyed after it, so that the fixture spends its whole
        // life under the fake time and stored times can be compared exactly with now().
        m_Clock.reset(new CFakeClock);
        m_F.reset(new CSpaceFixture);
        QVERIFY(m_F->isValid());
        // Record IDs start over with every database.
        CGuiItemCache::instance()->squeeze(0);
        m_Local.reset(new QTemporaryDir);
        QVERIFY(m_Local->isValid());
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        // The inbox user is refused downloads, so the local user must not be that one by default.
        // exportRefused makes the two equal on purpose.
        setSetting(CSetting::INBOX_USER, QStringLiteral("inbox-keeper"));
        m_Docs = addSpace(spaceOptions(QStringLiteral("Docs")));
        QVERIFY(m_Docs);
        m_Tree.reset(new CSpaceTreeBuilder(m_F->db(), docs(), m_Docs->getSpaceRoot()));
    }

    void cleanup()
    {
        // A test that fails while the application is stopping returns before it can put the state
        // back itself, so this is done here, as is the wiped mark below.
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        CKernel::sRegServer()->setDeviceWipedOut(false);
        // The map holds the values from before the test. It is emptied afterwards, so that the
        // next test saves the current values afresh.
        for (auto it = m_SavedSettings.cbegin(); it != m_SavedSettings.cend(); ++it)
            CKernel::sSettings()->setSetting(it.key(), it.value());
        m_SavedSettings.clear();
        CSpacePathLockManager::instance()->releaseSpacePathLocks(kGenerateFilesOther);
        CSpacePathLockManager::instance()->releaseSpacePathLocks(kGenerateFilesBlocker);
        // The builder works on the fixture's database and the pointer on one of its Spaces, so
        // both go before the fixture.
        m_Tree.reset();
        m_Docs.clear();
        m_F.reset();
        m_Clock.reset();
        m_Local.reset();
        CGuiItemCache::instance()->squeeze(0);
        // Queued calls still pending from this test are delivered now and not in the middle of the
        // next one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }

    // ---- Moves ------------------------------------------------------------

    void moveInPlaceChangesOnlyTrashState_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("isFolder");
        QTest::addColumn<bool>("inTrash");
        QTest::addColumn<int>("trash");

        QTest::newRow("trash a file")
            << "/a/x.txt" << false << false << int(CGenerateEvent::T_Trash);
        QTest::newRow("trash a folder")
            << "/a/sub" << true << false << int(CGenerateEvent::T_Trash);
        // Only the trashed folder stands at /a: found among trashed folders.
        QTest::newRow("restore inside a trashed folder")
            << "/a/x.txt" << false << true << int(CGenerateEvent::T_Untrash);
        // The root is never trashed: found among folders outside the trash.
        QTest::newRow("restore directly in the root")
            << "/x.txt" << false << true << int(CGenerateEvent::T_Untrash);
    }

    void moveInPlaceChangesOnlyTrashState()
    {
        QFETCH(QString, entry);
        QFETCH(bool, isFolder);
        QFETCH(bool, inTrash);
        QFETCH(int, trash);
        const bool targetTrashed = trash == CGenerateEvent::T_Trash;
        // The parent has to lie on the same side of the trash as the entry, because that is where
        // the move looks for it. The number of slashes tells the cases apart: /a/x.txt has two and
        // needs the folder /a, /x.txt has one and lies in the root, which is always there.
        if (entry.count(QLatin1Char('/')) > 1)
            QVERIFY(m_Tree->folder(
                QStringLiteral("/a"), inTrash ? trashed() : CSpaceTreeBuilder::Options()));
        const quint32 id = isFolder
            ? m_Tree->folder(entry, inTrash ? trashed() : CSpaceTreeBuilder::Options())
            : m_Tree->file(entry, "x", inTrash ? trashed() : CSpaceTreeBuilder::Options());
        QVERIFY(id);
        CLogCapture log;

        CGenerateEvent generator;
        // Target 0 and an empty name stand for the folder and the name the entry already has, so
        // only the trash state can change.
        generator.move(id, 0, QString(), CGenerateEvent::Trash(trash));
        const Queued q = queue(generator, m_Docs);
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        const CPath place(entry);
        QCOMPARE(event.getEventType(),
            isFolder ? CEventType::ET_MoveDirectory : CEventType::ET_MoveFile);
        QCOMPARE(event.m_Header.getEventGroupGlobalID(), q.group);
        // The view for file moves reads folder moves as well, so one set of checks serves both
        // kinds of event.
        QCOMPARE(event.m_MoveFileEvent.getPath(), place.dbPath());
        QCOMPARE(event.m_MoveFileEvent.getName(), place.dbName());
        // A new path or name is left out of the event when it doesn't change, instead of repeating
        // the old one.
        QVERIFY(!event.contains(CEventAttributeBase::AK_FileNewPath));
        QVERIFY(!event.contains(CEventAttributeBase::AK_FileNewName));
        QCOMPARE(event.m_MoveFileEvent.isSourceTrashed(), inTrash);
        QCOMPARE(event.m_MoveFileEvent.isTargetTrashed(), targetTrashed);
        // Who trashed the entry and when is checked only for moves into the trash; the time is
        // exactly that of the fake clock.
        if (targetTrashed) {
            QCOMPARE(event.m_MoveFileEvent.getFileTrasherID(), device());
            QCOMPARE(event.m_MoveFileEvent.getFileTrashTime(), m_Clock->now());
        }
        // Path and name stay, so source and target differ in the trash flag alone. Trashing
        // /a/x.txt locks it once outside and once inside the trash, which keeps another action
        // from using either place until the move is applied.
        QCOMPARE(q.locks,
            (QSet<CSpacePathKey> {generateFilesKey(docs(), entry, inTrash),
                generateFilesKey(docs(), entry, targetTrashed)}));
        QVERIFY(!generateFilesOwnsAny(q.group));
    }

    // The parent of an entry is looked up where the entry lies; none there
    // generates nothing.
    void moveWithoutCurrentParentGeneratesNothing()
    {
        const quint32 id = m_Tree->file(QStringLiteral("/a/x.txt"), "x", trashed());
        QVERIFY(id);
        CLogCapture log;
        CGenerateEvent generator;
        // The file is trashed and no trashed /a was made, so the search for its parent among the
        // trashed folders finds nothing.
        generator.move(id, 0, QString(), CGenerateEvent::T_Untrash);
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(log.contains(QStringLiteral("unable to get current parent of")));
        // This branch asserts unconditionally after writing its message, hence the condition text
        // false.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("false")});
    }

    void moveRefused_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("assertion");

        // A path counts as a sub path of itself, so moving /a into /a fails on the same condition
        // as moving it into /a/b.
        QTest::newRow("into the folder itself") << "/a"
                                                << "!targetPath.isSubPath(sourcePath)";
        QTest::newRow("into a folder below it") << "/a/b"
                                                << "!targetPath.isSubPath(sourcePath)";
        QTest::newRow("into a file") << "/f.txt"
                                     << "targetParent.isDirectory()";
        QTest::newRow("into another Space") << "other"
                                            << "targetParent.getSpaceID() == source.getSpaceID()";
    }

    void moveRefused()
    {
        QFETCH(QString, target);
        QFETCH(QString, assertion);
        const quint32 folder = m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/f.txt"), "f");
        // For the last row the target is no path in Docs, so what this lookup gives is replaced in
        // the block below.
        quint32 targetID = m_Tree->fileID(target);
        if (target == QLatin1String("other")) {
            const QSharedPointer<CSpace> other = addSpace(spaceOptions(QStringLiteral("Other")));
            QVERIFY(other);
            CSpaceTreeBuilder tree(m_F->db(), other->getSpaceID(), other->getSpaceRoot());
            // The target is a proper folder with an ID of its own, so nothing but the different
            // Space speaks against it.
            targetID = tree.folder(QStringLiteral("/into"));
        }
        QVERIFY(folder && targetID);
        CLogCapture log;
        CGenerateEvent generator;
        generator.move(folder, targetID, QString(), CGenerateEvent::T_Keep);
        QCOMPARE(log.assertConditions(), QStringList {assertion});
        QVERIFY(generator.getEvents().isEmpty());
        // Checked while the generator still lives, so a lock that only its destructor would free
        // is found too.
        QVERIFY(!generateFilesOwnsAny(generator.getEventGroupGlobalID()));
    }

    void moveFolderWithDescendants()
    {
        const quint32 folder = m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/a/b/y.txt"), "y");
        m_Tree->file(QStringLiteral("/a/x.txt"), "x");
        // Already in the trash: stays where it is.
        m_Tree->file(QStringLiteral("/a/old.txt"), "old", trashed());
        const quint32 dest = m_Tree->folder(QStringLiteral("/dest"));
        QVERIFY(folder && dest);
        CLogCapture log;

        CGenerateEvent generator;
        // Moves and renames in one call: /a becomes /dest/A2, and the new paths of everything
        // below have to contain the new name.
        generator.move(folder, dest, QStringLiteral("A2"), CGenerateEvent::T_Keep);
        const Queued q = queue(generator, m_Docs);
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        // One event each for a, b, x.txt and y.txt; the trashed old.txt gets none.
        QCOMPARE(q.handedOver.size(), 4);

        struct Expected
        {
            CEventType::EventType type;
            QString path;
            QString name;
            QString newPath;
        };
        // A folder comes before what lies in it. The events are applied in this order, so
        // /dest/A2/ has to be there before b and x.txt arrive, and /dest/A2/b/ before y.txt.
        const QList<Expected> expected {
            {CEventType::ET_MoveDirectory, "/", "a", "/dest/"},
            {CEventType::ET_MoveDirectory, "/a/", "b", "/dest/A2/"},
            {CEventType::ET_MoveFile, "/a/", "x.txt", "/dest/A2/"},
            {CEventType::ET_MoveFile, "/a/b/", "y.txt", "/dest/A2/b/"},
        };
        QCOMPARE(q.events.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            CEvent event = q.events.at(i);
            const CMoveFileEvent &view = event.m_MoveFileEvent;
            QCOMPARE(event.getEventType(), expected.at(i).type);
            QCOMPARE(event.m_Header.getEventGroupGlobalID(), q.group);
            QCOMPARE(view.getPath(), expected.at(i).path);
            QCOMPARE(view.getName(), expected.at(i).name);
            QCOMPARE(view.getNewPath(), expected.at(i).newPath);
            // Only the folder that was asked for changes its name; the others keep theirs and get
            // just a new path.
            QCOMPARE(event.contains(CEventAttributeBase::AK_FileNewName), i == 0);
            QVERIFY(!view.isSourceTrashed() && !view.isTargetTrashed());
        }
        QCOMPARE(q.events.first().m_MoveDirectoryEvent.getNewName(), QStringLiteral("A2"));
        // What the move may leave empty, counted from the moved folder.
        QCOMPARE(q.events.first().m_MoveDirectoryEvent.getDeletePath(), QStringLiteral("/a/"));
        // For the moved folder the path to clear is /a/ and the count is 1, the folder itself.
        QCOMPARE(q.events.first().m_MoveDirectoryEvent.getDeletePathCount(), 1u);
        // y.txt lies in /a/b/, which is two folders counted from the moved one, /a and /a/b, hence
        // 2. Folders above the moved one are never included, so they stay even if the move leaves
        // them empty.
        QCOMPARE(q.events.last().m_MoveFileEvent.getDeletePath(), QStringLiteral("/a/b/"));
        QCOMPARE(q.events.last().m_MoveFileEvent.getDeletePathCount(), 2u);

        // Four entries with an old and a new place each make eight. The target folder /dest and
        // the trashed /a/old.txt are not among them, so other actions there aren't held up.
        QSet<CSpacePathKey> places;
        for (const char *path : {"/a", "/a/b", "/a/x.txt", "/a/b/y.txt", "/dest/A2", "/dest/A2/b",
                 "/dest/A2/x.txt", "/dest/A2/b/y.txt"})
            places << generateFilesKey(docs(), QString::fromLatin1(path));
        QCOMPARE(q.locks, places);
        QVERIFY(!generateFilesOwnsAny(q.group));
    }

    // End to end: the generated moves, applied by the synchronizer task,
    // put the folder and everything below it into the trash, take them off
    // the disk and end the group, releasing its places.
    void trashFolderAppliedBySynchronizer()
    {
        CScopedTaskManager tasks(true);
        m_Docs->setEnabled(true);
        const quint32 folder = m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/a/b/y.txt"), "y");
        m_Tree->file(QStringLiteral("/a/x.txt"), "x");
        m_Tree->file(QStringLiteral("/keep.txt"), "k");
        const CPath root = m_Docs->getSpaceRoot();
        // Shows that the file is on the disk at the start; without this, finding it gone later
        // would prove nothing.
        QVERIFY(QFile::exists(CPath(root).append(CPath(QStringLiteral("/a/b/y.txt"))).absolutePathAndName()));

        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        generator.move(folder, 0, QString(), CGenerateEvent::T_Trash);
        // Handed over directly and not through queue(), which would take the events itself and
        // leave the synchronizer nothing to do.
        QCOMPARE(generator.queueEvents().size(), 4);
        QVERIFY(generateFilesOwnsAny(group));

        // Starts only now, so the capture shows conditions that failed while the events were
        // applied and not those of the set-up.
        CLogCapture log;
        CGenerateFilesSynchronizerRun task(docs());
        task.performHere();
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        QVERIFY(!m_Docs->getGuiEventManager()->hasNext(CGuiEventManager::PS_Queued));

        for (const char *path : {"/a", "/a/b", "/a/x.txt", "/a/b/y.txt"}) {
            const CPath place(QString::fromLatin1(path));
            bool ok = false;
            // Each entry must be found exactly once among the trashed rows and not at all among
            // the live ones, which shows that it was moved and not copied or left behind. Its
            // place on the disk must be empty too.
            const QList<CDBFile> trashedRows = CDBFile::getEntries(
                docs(), place.dbPath(), place.dbName(), CDBFileFlag::VisibleTrashedEntries, &ok);
            QVERIFY2(ok && trashedRows.size() == 1, path);
            const QList<CDBFile> liveRows = CDBFile::getEntries(
                docs(), place.dbPath(), place.dbName(), CDBFileFlag::VisibleEntriesNotTrashed, &ok);
            QVERIFY2(ok && liveRows.isEmpty(), path);
            QVERIFY2(!QFileInfo::exists(CPath(root).append(place).absolutePathAndName()), path);
        }
        // A neighbour of the trashed folder must keep its file, so the clean-up on the disk went
        // no further than /a.
        QVERIFY(QFile::exists(CPath(root).append(CPath(QStringLiteral("/keep.txt"))).absolutePathAndName()));
        QCOMPARE(m_Docs->getGuiEventManager()->getProcessResult(group), 2);
        QVERIFY(!generateFilesOwnsAny(group));
    }

    // A place below the folder held by another owner (left from a request
    // that was refused higher up) makes the third event's lock fail: the
    // whole move goes, its locks with it.
    void moveLockConflictVoidsGroup()
    {
        const quint32 folder = m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/a/b/y.txt"), "y");
        m_Tree->file(QStringLiteral("/a/x.txt"), "x");
        const quint32 dest = m_Tree->folder(QStringLiteral("/dest"));
        CSpacePathLockManager *locks = CSpacePathLockManager::instance();
        // Plants the obstacle in three steps: another owner locks /a, the blocker is refused below
        // it but stays noted at /a/x.txt, and releasing /a then leaves the blocker alone in the
        // table.
        QVERIFY(locks->acquireSpacePathAndSubPathLocks(generateFilesKey(docs(), "/a"),
            CSpacePathLockManager::ExclusivePathLock, kGenerateFilesOther));
        // The refusal is wanted here. It is what leaves the blocker's entry behind, and the check
        // of its exclusive places a few lines down confirms that.
        QVERIFY(!locks->acquireSpacePathAndSubPathLocks(generateFilesKey(docs(), "/a/x.txt"),
            CSpacePathLockManager::ExclusivePathLock, kGenerateFilesBlocker));
        locks->releaseSpacePathLocks(kGenerateFilesOther);
        QCOMPARE(generateFilesExclusiveKeys(kGenerateFilesBlocker),
            QSet<CSpacePathKey> {generateFilesKey(docs(), "/a/x.txt")});

        CGenerateEvent generator;
        const QByteArray group = generator.getEventGroupGlobalID();
        generator.move(folder, dest, QString(), CGenerateEvent::T_Keep);
        QVERIFY(generator.getEvents().isEmpty());
        // The events come in the order /a, /a/b, /a/x.txt. The first two have their places already
        // when the third is refused, so there are locks and events to take back.
        QCOMPARE(generator.getLockFailedKey(), generateFilesKey(docs(), "/a/x.txt"));
        QVERIFY(!generateFilesOwnsAny(group));
        QVERIFY(generator.queueEvents().isEmpty());
        QVERIFY(takeEvents(m_Docs).isEmpty());
        // The group's locks are dropped by owner, so the blocker's entry at the same place must
        // survive.
        QCOMPARE(generateFilesExclusiveKeys(kGenerateFilesBlocker),
            QSet<CSpacePathKey> {generateFilesKey(docs(), "/a/x.txt")});
    }

    // ---- Folders ----------------------------------------------------------

    void createDirectoryByParent_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<bool>("parentTrashed");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("expected");

        // The folder follows its parent and not the request: asked live in a trashed folder it
        // becomes trashed, asked trashed in a live folder it becomes live. The root holds entries
        // of both kinds, so only there does the request decide.
        QTest::newRow("in a trashed folder, asked live") << "/t" << true << false << true;
        QTest::newRow("in a trashed folder, asked trashed") << "/t" << true << true << true;
        QTest::newRow("in a live folder, asked trashed") << "/live" << false << true << false;
        QTest::newRow("in the root, asked trashed") << "" << false << true << true;
        QTest::newRow("in the root, asked live") << "" << false << false << false;
    }

    void createDirectoryByParent()
    {
        QFETCH(QString, parent);
        QFETCH(bool, parentTrashed);
        QFETCH(bool, asked);
        QFETCH(bool, expected);
        // An empty parent stands for the root, which exists already and is asked for by its ID.
        // The expected path still works out, because the slash is put after the text: nothing
        // gives /, and /t gives /t/.
        const quint32 parentID = parent.isEmpty()
            ? m_Docs->getLocalSpaceRootFileID()
            : m_Tree->folder(parent, parentTrashed ? trashed() : CSpaceTreeBuilder::Options());
        QVERIFY(parentID);
        CLogCapture log;

        CGenerateEvent generator;
        generator.createDirectory(parentID, QStringLiteral("new"), asked);
        const Queued q = queue(generator, m_Docs);
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        const CCreateDirectoryEvent &view = event.m_CreateDirectoryEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_CreateDirectory);
        QCOMPARE(view.getPath(), parent + QLatin1Char('/'));
        QCOMPARE(view.getName(), QStringLiteral("new"));
        QCOMPARE(view.isTrashed(), expected);
        QCOMPARE(view.getFileCreatorID(), device());
        QCOMPARE(view.getFileCreateTime(), m_Clock->now());
        // The attribute must be missing, and not just empty, for a folder outside the trash.
        QCOMPARE(event.contains(CEventAttributeBase::AK_FileTrasherID), expected);
        if (expected) {
            QCOMPARE(view.getFileTrasherID(), device());
            QCOMPARE(view.getFileTrashTime(), m_Clock->now());
        }
        QCOMPARE(
            q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), parent + "/new", expected)});
    }

    void createDirectoryPermissionsFollowOwnerBits_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("permissions");

        // The value repeats the digits of the setting as hex digits, with a 0 put in after the
        // first: 7, 5, 0 becomes 7, 0, 5, 0, which is 0x7050.
        QTest::newRow("750") << "750" << 0x7050;
        QTest::newRow("700") << "700" << 0x7000;
        QTest::newRow("775") << "775" << 0x7075;
    }

    void createDirectoryPermissionsFollowOwnerBits()
    {
        QFETCH(QString, setting);
        QFETCH(int, permissions);
        setSetting(CSetting::DEFAULT_DIR_PERMISSIONS, setting);
        CGenerateEvent generator;
        // Nobody made /p in the tree. Creating by path takes the parent as written and doesn't
        // look it up, unlike creating by parent ID.
        generator.createDirectory(docs(), CPath(QStringLiteral("/p/q")), false);
        const Queued q = queue(generator, m_Docs);
        QCOMPARE(q.events.size(), 1);
        const CCreateDirectoryEvent &view = q.events.first().m_CreateDirectoryEvent;
        QCOMPARE(view.getPath(), QStringLiteral("/p/"));
        QCOMPARE(view.getName(), QStringLiteral("q"));
        QCOMPARE(int(view.getPermissions()), permissions);
        QCOMPARE(int(view.getAttributes()), 0);
        QVERIFY(!view.isTrashed());
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/p/q")});
    }

    // ---- File data and life-cycle data ------------------------------------

    void setFileAttributes_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<int>("attributes");
        QTest::addColumn<bool>("generated");
        QTest::addColumn<QString>("assertion");

        // A new file has no attributes set, so asking for 0 changes nothing: no event is generated
        // and no condition fails. Asking for a folder does fail one.
        QTest::newRow("changed") << false << int(CFSInfo::Hidden) << true << "";
        QTest::newRow("unchanged") << false << 0 << false << "";
        QTest::newRow("folder") << true << int(CFSInfo::Hidden) << false << "!file.isDirectory()";
    }

    void setFileAttributes()
    {
        QFETCH(bool, folder);
        QFETCH(int, attributes);
        QFETCH(bool, generated);
        QFETCH(QString, assertion);
        CSpaceTreeBuilder::Options options;
        // The second hex digit is there to be dropped: the event carries 0x6040, the same form in
        // which permissions for new folders are sent.
        options.permissions = 0x6640;
        const quint32 id = folder ? m_Tree->folder(QStringLiteral("/f"))
                                  : m_Tree->file(QStringLiteral("/f.txt"), "f", options);
        QVERIFY(id);
        // Read before the call, so that event and lock are compared with the entry as it was when
        // the generator saw it.
        const CDBFile file = CDBFile::getEntryByID(id);
        CLogCapture log;

        CGenerateEvent generator;
        generator.setFileAttributes(id, CFSInfo::Attributes(attributes));
        const Queued q = queue(generator, m_Docs);
        // An empty text in the table means that no condition may fail at all.
        QCOMPARE(
            log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList {assertion});
        QCOMPARE(q.events.size(), generated ? 1 : 0);
        if (!generated)
            return;
        CEvent event = q.events.first();
        const CSetFileDataEvent &view = event.m_SetFileDataEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_SetFileData);
        QCOMPARE(view.getFileGlobalID(), file.getGlobalID());
        QCOMPARE(int(view.getAttributes()), attributes);
        QCOMPARE(int(view.getPermissions()), 0x6040);
        QCOMPARE(q.locks, QSet<CSpacePathKey> {CSpacePathKey(file)});
    }

    void setFileLifeCycleDataRefused_data()
    {
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("year");
        QTest::addColumn<bool>("retention");
        QTest::addColumn<QString>("assertion");

        // Two checks are told apart. Something has to be given, and a month counts only together
        // with a year, so month 5 alone fails the first. A month that does count must lie between
        // 1 and 12, so 13 with 2020 fails the second.
        const QString given = "documentYear || (documentMonth && documentYear) || deleteBlocker";
        const QString range = "*documentMonth >= 1 && *documentMonth <= 12";
        QTest::newRow("a month alone") << 5 << -1 << true << given;
        QTest::newRow("nothing") << -1 << -1 << true << given;
        QTest::newRow("month 13") << 13 << 2020 << true << range;
        QTest::newRow("month 0") << 0 << 2020 << true << range;
        QTest::newRow("no data retention")
            << 5 << 2020 << false
            << "space->isDataRetentionEnabled() && validator.rightFileChange()";
    }

    void setFileLifeCycleDataRefused()
    {
        QFETCH(int, month);
        QFETCH(int, year);
        QFETCH(bool, retention);
        QFETCH(QString, assertion);
        // The row without retention uses Docs, which belongs to the local user. The condition
        // joins retention and right, so here it can only fail on the retention.
        const QSharedPointer<CSpace> space
            = retention ? addSpace(retentionOptions(QStringLiteral("Kept"), false)) : m_Docs;
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        const quint32 id = tree.file(QStringLiteral("/f.txt"), "f");
        QVERIFY(id);
        CLogCapture log;

        CGenerateEvent generator;
        // The table has plain integers, so a negative number stands for a value not given. 0 can't
        // be used for that, since the row with month 0 has to pass it on as a real value.
        generator.setFileLifeCycleData(id,
            month < 0 ? COptional<unsigned int>() : COptional<unsigned int>(month),
            year < 0 ? COptional<unsigned int>() : COptional<unsigned int>(year),
            COptional<bool>());
        QCOMPARE(log.assertConditions(), QStringList {assertion});
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(generator.queueEvents().isEmpty());
    }

    void setFileLifeCycleDataOnFolder()
    {
        const QSharedPointer<CSpace> space
            = addSpace(retentionOptions(QStringLiteral("Kept"), false));
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        const quint32 folder = tree.folder(QStringLiteral("/f"));
        tree.file(QStringLiteral("/f/a.txt"), "a");
        tree.file(QStringLiteral("/f/sub/b.txt"), "b");
        tree.file(QStringLiteral("/f/c.txt"), "c");
        // Two files that must be left out: this one is in the trash, the next lies outside the
        // folder.
        tree.file(QStringLiteral("/f/gone.txt"), "gone", trashed());
        tree.file(QStringLiteral("/other.txt"), "other");
        CLogCapture log;

        CGenerateEvent generator;
        generator.setFileLifeCycleData(folder, 6u, 2021u, true);
        const Queued q = queue(generator, space);
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        // The call on a folder becomes one event for each live file below it and none for the
        // folders. The two files directly in /f come before the one in /f/sub.
        const QStringList files {"/f/a.txt", "/f/c.txt", "/f/sub/b.txt"};
        QCOMPARE(q.events.size(), files.size());
        QSet<CSpacePathKey> places;
        for (int i = 0; i < files.size(); ++i) {
            CEvent event = q.events.at(i);
            const CSetFileLifeCycleDataEvent &view = event.m_SetFileLifeCycleDataEvent;
            const CDBFile file = CDBFile::getEntryByID(tree.fileID(files.at(i)));
            QCOMPARE(event.getEventType(), CEventType::ET_SetFileLifeCycleData);
            QCOMPARE(view.getFileGlobalID(), file.getGlobalID());
            QVERIFY(view.hasDocumentMonth() && view.hasDocumentYear() && view.hasDeleteBlocker());
            QCOMPARE(view.getDocumentMonth(), 6u);
            QCOMPARE(view.getDocumentYear(), 2021u);
            QVERIFY(view.getDeleteBlocker());
            // Each file is locked at its own place, so the folder itself doesn't appear among the
            // locks.
            places << CSpacePathKey(file);
        }
        QCOMPARE(q.locks, places);

        // Only what is given travels.
        CGenerateEvent one;
        one.setFileLifeCycleData(tree.fileID(QStringLiteral("/other.txt")),
            COptional<unsigned int>(), 2022u, COptional<bool>());
        // A year without a month is accepted. The event then carries the year alone, so that
        // whoever applies it can tell a value not given from one set to zero or false.
        const Queued single = queue(one, space);
        QCOMPARE(single.events.size(), 1);
        const CSetFileLifeCycleDataEvent &view = single.events.first().m_SetFileLifeCycleDataEvent;
        QVERIFY(view.hasDocumentYear());
        QCOMPARE(view.getDocumentYear(), 2022u);
        QVERIFY(!view.hasDocumentMonth());
        QVERIFY(!view.hasDeleteBlocker());
    }

    // ---- Final deletion ---------------------------------------------------

    void deleteWholeTrash_data()
    {
        QTest::addColumn<bool>("withEntries");
        QTest::newRow("empty trash") << false;
        QTest::newRow("trash with entries") << true;
    }

    void deleteWholeTrash()
    {
        QFETCH(bool, withEntries);
        if (withEntries) {
            QVERIFY(m_Tree->folder(QStringLiteral("/t"), trashed()));
            QVERIFY(m_Tree->file(QStringLiteral("/t/old.txt"), "old", trashed()));
            QVERIFY(m_Tree->file(QStringLiteral("/gone.txt"), "gone", trashed()));
        }
        CGenerateEvent generator;
        // The ID of the root asks for the whole trash and not for the root folder itself.
        generator.deleteFileFromTrash(docs(), m_Docs->getLocalSpaceRootFileID());
        const Queued q = queue(generator, m_Docs);
        // There is one event in both rows: an empty trash isn't looked into first, and a full one
        // isn't broken down into its entries.
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        const CDeleteDirectoryEvent &view = event.m_DeleteDirectoryEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_DeleteDirectory);
        // The whole trash is written as an empty path with the name /, which differs from any
        // entry directly in the root, where the path would be / and the name that of the entry.
        QCOMPARE(view.getPath(), QString());
        QCOMPARE(view.getName(), QStringLiteral("/"));
        QVERIFY(view.isRecursive());
    }

    void deleteTrashedFolder()
    {
        QVERIFY(m_Tree->folder(QStringLiteral("/t"), trashed()));
        const quint32 id = m_Tree->folder(QStringLiteral("/t/inner"), trashed());
        QVERIFY(id);
        CGenerateEvent generator;
        generator.deleteFileFromTrash(docs(), id);
        const Queued q = queue(generator, m_Docs);
        // One recursive event covers the folder and its contents. Only its own place in the trash
        // is locked, not that of the parent /t.
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_DeleteDirectory);
        QCOMPARE(event.m_DeleteDirectoryEvent.getPath(), QStringLiteral("/t/"));
        QCOMPARE(event.m_DeleteDirectoryEvent.getName(), QStringLiteral("inner"));
        QVERIFY(event.m_DeleteDirectoryEvent.isRecursive());
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/t/inner", true)});
    }

    void deleteTrashedFileVersions()
    {
        // The lambda is called at once to join two options, the trash flag and four versions,
        // which the two helpers each give only by themselves.
        const quint32 id = m_Tree->file(QStringLiteral("/old.txt"), "old", []() {
            CSpaceTreeBuilder::Options options = trashed();
            options.versions = 4;
            return options;
        }());
        QVERIFY(id);
        const QList<quint32> versionIDs = m_Tree->versionIDs(QStringLiteral("/old.txt"));
        // One version is gone already.
        QVERIFY(generateFilesSql(
            QStringLiteral("UPDATE tbl_version SET Flags = 1 WHERE ID = ?"), {versionIDs.at(1)}));

        CGenerateEvent generator;
        generator.deleteFileFromTrash(docs(), id);
        const Queued q = queue(generator, m_Docs);
        // The version at index 1 was marked as deleted above, so indexes 0, 2 and 3 are left, in
        // that order. A file is deleted through one event for each remaining version, not through
        // one for the file.
        const QList<quint32> existing {versionIDs.at(0), versionIDs.at(2), versionIDs.at(3)};
        QCOMPARE(q.events.size(), existing.size());
        for (int i = 0; i < existing.size(); ++i) {
            CEvent event = q.events.at(i);
            QCOMPARE(event.getEventType(), CEventType::ET_DeleteFileVersion);
            QCOMPARE(event.m_DeleteFileVersionEvent.getVersionGlobalID(),
                CDBVersion::getEntryByID(existing.at(i)).getGlobalID());
            QCOMPARE(event.m_DeleteFileVersionEvent.getVersionDeleterID(), device());
            QCOMPARE(event.m_DeleteFileVersionEvent.getVersionDeleteTime(), m_Clock->now());
        }
        // The three events concern the same file, so they share a single place.
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/old.txt", true)});
    }

    void deleteFromTrashChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("events");
        QTest::addColumn<QString>("assertion");

        // Each refused row breaks a single condition while the others hold, so the text in the log
        // shows which check stopped it. Only the row with the period over gives an event.
        QTest::newRow("not trashed") << "live" << 0 << "ok && file.isValid() && file.isTrashed()";
        QTest::newRow("inside the retention period")
            << "recent" << 0
            << "!space->isDataRetentionDeleteGuardEnabled() || "
               "space->hasExceededDataRetentionPeriod(file)";
        QTest::newRow("retention period over") << "old" << 1 << "";
        QTest::newRow("without the right")
            << "no right" << 0 << "(space->getLocalUserRights() & CRightMap::eFileDeleteFinally)";
        QTest::newRow("entry of another Space")
            << "elsewhere" << 0 << "file.getSpaceID() == spaceID";
    }

    void deleteFromTrashChecks()
    {
        QFETCH(QString, kind);
        QFETCH(int, events);
        QFETCH(QString, assertion);
        QSharedPointer<CSpace> space = m_Docs;
        if (kind == QLatin1String("recent") || kind == QLatin1String("old")) {
            space = addSpace(retentionOptions(QStringLiteral("Guarded"), true));
        } else if (kind == QLatin1String("no right")) {
            CSpaceFixture::SpaceOptions options = spaceOptions(QStringLiteral("Reader"));
            // Takes away the one right that the expected condition names. The Space must then
            // belong to somebody else, because an owner would pass without it.
            options.localRights = 0x7FF & ~0x80;
            space = addSpace(options, false);
        }
        QVERIFY(space);
        CSpaceTreeBuilder tree(m_F->db(), space->getSpaceID(), space->getSpaceRoot());
        CSpaceTreeBuilder::Options options
            = kind == QLatin1String("live") ? CSpaceTreeBuilder::Options() : trashed();
        if (kind == QLatin1String("recent") || kind == QLatin1String("old")) {
            // The period counts from the document's date. The month is the same in both rows, so
            // the year decides: the clock's own year is still inside the period, 2001 is long past
            // it.
            const QDate date = m_Clock->now().date();
            options.fileColumns.insert(
                QStringLiteral("DocumentYear"), kind == QLatin1String("old") ? 2001 : date.year());
            options.fileColumns.insert(QStringLiteral("DocumentMonth"), date.month());
        }
        const quint32 id = tree.file(QStringLiteral("/f.txt"), "f", options);
        QVERIFY(id);
        quint32 spaceID = space->getSpaceID();
        // Passes the ID of one Space with a file of another; both exist, but they don't belong
        // together.
        if (kind == QLatin1String("elsewhere")) {
            const QSharedPointer<CSpace> other = addSpace(spaceOptions(QStringLiteral("Other")));
            QVERIFY(other);
            spaceID = other->getSpaceID();
        }
        CLogCapture log;

        CGenerateEvent generator;
        generator.deleteFileFromTrash(spaceID, id);
        QCOMPARE(
            log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList {assertion});
        // Nothing is handed over here; the lock of the accepted row goes with the generator.
        QCOMPARE(generator.getEvents().size(), events);
    }

    // ---- Imports ----------------------------------------------------------

    void newGuiFileVersion_data()
    {
        QTest::addColumn<int>("present");
        QTest::addColumn<bool>("generated");

        // Only live files at the target count. None means a new file, one means a new version of
        // it, and with two it would be open which of them is meant.
        QTest::newRow("no file there") << 0 << true;
        QTest::newRow("one file there") << 1 << true;
        QTest::newRow("two files there") << 2 << false;
    }

    void newGuiFileVersion()
    {
        QFETCH(int, present);
        QFETCH(bool, generated);
        QVERIFY(m_Tree->folder(QStringLiteral("/in")));
        for (int i = 0; i < present; ++i) {
            // Written straight into the table, with a number in the global ID so that two rows at
            // the same path remain distinct files.
            QVERIFY(m_F->db().addFile(docs(), QStringLiteral("/in/"), QStringLiteral("doc.txt"),
                {{"Flags", 4},
                    {"GlobalID", QByteArray("generatefiles-doc-") + QByteArray::number(i)}}));
        }
        // A trashed and a purged file at the place do not count.
        QVERIFY(m_F->db().addFile(docs(), QStringLiteral("/in/"), QStringLiteral("doc.txt"),
            {{"Flags", 6}, {"GlobalID", QByteArray("generatefiles-trashed")}}));
        QVERIFY(m_F->db().addFile(docs(), QStringLiteral("/in/"), QStringLiteral("doc.txt"),
            {{"Flags", 36}, {"GlobalID", QByteArray("generatefiles-virtual")}}));
        const CPath source = localFile(QStringLiteral("doc.txt"));
        CLogCapture log;

        CGenerateEvent generator;
        generator.newGuiFileVersion(docs(), CPath(QStringLiteral("/in/doc.txt")), source, true);
        const Queued q = queue(generator, m_Docs);
        if (!generated) {
            // The refusal comes from the number of files found; nothing is chosen and nothing is
            // queued.
            QCOMPARE(
                log.assertConditions(), QStringList {QStringLiteral("(ok && files.size() <= 1)")});
            QVERIFY(q.events.isEmpty());
            return;
        }
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        const CImportFileVersionEvent &view = event.m_ImportFileVersionEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_ImportFileVersion);
        QCOMPARE(view.getImportPathAndName(), source.absolutePathAndName(false, false));
        QCOMPARE(view.getPath(), QStringLiteral("/in/"));
        QCOMPARE(view.getName(), QStringLiteral("doc.txt"));
        QVERIFY(view.getImportFileDeleteSource());
        // The event names the target by path and name even if a file is there already. The global
        // ID is used only for an import as a new version of a given file.
        QVERIFY(!event.contains(CEventAttributeBase::AK_FileGlobalID));
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/in/doc.txt")});
    }

    void importByParentAndAsNewVersion()
    {
        const quint32 folder = m_Tree->folder(QStringLiteral("/in"));
        const quint32 file = m_Tree->file(QStringLiteral("/in/old.txt"), "old");
        QVERIFY(folder && file);
        const CPath source = localFile(QStringLiteral("doc.txt"));

        CGenerateEvent generator;
        generator.importFileVersion(folder, QStringLiteral("doc.txt"), source, false);
        // A second call on the same generator joins the group of the first, so one hand-over
        // carries both events in the order of the calls.
        generator.importFileVersion(file, source, true);
        const Queued q = queue(generator, m_Docs);
        QCOMPARE(q.events.size(), 2);
        CEvent byParent = q.events.at(0);
        QCOMPARE(byParent.m_ImportFileVersionEvent.getPath(), QStringLiteral("/in/"));
        QCOMPARE(byParent.m_ImportFileVersionEvent.getName(), QStringLiteral("doc.txt"));
        QVERIFY(!byParent.m_ImportFileVersionEvent.getImportFileDeleteSource());
        CEvent newVersion = q.events.at(1);
        QCOMPARE(newVersion.getEventType(), CEventType::ET_ImportFileVersion);
        // Names the file by its global ID and leaves the path out, which is the reverse of the
        // import by parent.
        QCOMPARE(newVersion.m_ImportFileVersionEvent.getFileGlobalID(),
            CDBFile::getEntryByID(file).getGlobalID());
        QCOMPARE(newVersion.m_ImportFileVersionEvent.getImportPathAndName(),
            source.absolutePathAndName(false, false));
        QVERIFY(newVersion.m_ImportFileVersionEvent.getImportFileDeleteSource());
        QVERIFY(!newVersion.contains(CEventAttributeBase::AK_FilePath));
        // The event without a path still locks a place: that of the file it adds a version to.
        QCOMPARE(q.locks,
            (QSet<CSpacePathKey> {
                generateFilesKey(docs(), "/in/doc.txt"), generateFilesKey(docs(), "/in/old.txt")}));
    }

    void importRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("assertion");

        // A missing file and a folder fail on the same condition, since the source has to exist
        // and must not be a folder.
        const QString missing = "(info.exists(Qt::CaseSensitive) && !info.isDir())";
        QTest::newRow("missing local file") << "missing" << missing;
        QTest::newRow("local folder") << "folder" << missing;
        QTest::newRow("new version of a missing local file") << "missing new version" << missing;
        QTest::newRow("into a file") << "into file"
                                     << "targetParent.isDirectory()";
        QTest::newRow("new version of a folder") << "folder version"
                                                 << "!file.isDirectory()";
    }

    void importRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, assertion);
        const quint32 folder = m_Tree->folder(QStringLiteral("/in"));
        const quint32 file = m_Tree->file(QStringLiteral("/in/old.txt"), "old");
        QVERIFY(folder && file);
        const CPath present = localFile(QStringLiteral("doc.txt"));
        CLogCapture log;

        CGenerateEvent generator;
        if (kind == QLatin1String("missing")) {
            // The path is put together by hand here, because localFile() would create the file.
            generator.newGuiFileVersion(docs(), CPath(QStringLiteral("/in/doc.txt")),
                CPath(m_Local->filePath(QStringLiteral("absent.txt"))), false);
        } else if (kind == QLatin1String("folder")) {
            generator.newGuiFileVersion(docs(), CPath(QStringLiteral("/in/doc.txt")),
                localFile(QStringLiteral("dir"), true), false);
        } else if (kind == QLatin1String("missing new version")) {
            generator.importFileVersion(
                file, CPath(m_Local->filePath(QStringLiteral("absent.txt"))), false);
        } else if (kind == QLatin1String("into file")) {
            // The ID of a file stands where the parent folder is expected; the row after this does
            // the reverse and gives a folder where a file is expected. The local file is there in
            // both, so it can't be the reason.
            generator.importFileVersion(file, QStringLiteral("doc.txt"), present, false);
        } else {
            generator.importFileVersion(folder, present, false);
        }
        QCOMPARE(log.assertConditions(), QStringList {assertion});
        QVERIFY(generator.getEvents().isEmpty());
    }

    // ---- Export -----------------------------------------------------------

    void exportChoosesPath_data()
    {
        QTest::addColumn<bool>("unnumbered");
        QTest::newRow("numbered version") << false;
        // Not yet numbered by the server: the number it is about to get.
        QTest::newRow("stored number 0") << true;
    }

    void exportChoosesPath()
    {
        QFETCH(bool, unnumbered);
        const QSharedPointer<CSpace> team = addSpace(spaceOptions(QStringLiteral("Team")));
        QVERIFY(team);
        QCOMPARE(team->getSpaceName(), QStringLiteral("Team"));
        CSpaceTreeBuilder tree(m_F->db(), team->getSpaceID(), team->getSpaceRoot());
        const quint32 fileID = tree.file(QStringLiteral("/report.txt"), "report", versions(3));
        QVERIFY(fileID);
        // The file has three versions, and this is the current one, number 3.
        const quint32 versionID = tree.versionID(QStringLiteral("/report.txt"));
        if (unnumbered)
            QVERIFY(generateFilesSql(
                QStringLiteral("UPDATE tbl_version SET VersionNo = 0 WHERE ID = ?"), {versionID}));
        // The folder isn't created beforehand; the generator has to make it together with the
        // folders inside.
        const QString exports = m_Local->filePath(QStringLiteral("exports"));
        setSetting(CSetting::TEMPORARY_EXPORT_PATH, exports);
        CLogCapture log;

        CGenerateEvent generator;
        // An empty path asks the generator to choose one and to write its choice back.
        // exportToGivenPath covers the other case, where the path stays as the caller gave it.
        CPath chosen;
        generator.exportFileVersion(versionID, chosen);
        const Queued q = queue(generator, team);
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
        // The path is the export folder, the Space's name, the file's ID and the file name with
        // the version before the suffix: /report.txt becomes report [3].txt. The ID keeps files of
        // the same name in different folders apart. With a stored number of 0 the result is still
        // 3, the next number after versions 1 and 2.
        const QString folder = exports + QStringLiteral("/[Team]/[%1]").arg(fileID);
        QCOMPARE(
            chosen.absolutePathAndName(false, false), folder + QStringLiteral("/report [3].txt"));
        // The folder is there as soon as the event is generated, so applying the event finds it
        // ready.
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_ExportFileVersion);
        QCOMPARE(event.m_ExportFileVersionEvent.getExportPathAndName(),
            folder + QStringLiteral("/report [3].txt"));
        QCOMPARE(event.m_ExportFileVersionEvent.getVersionGlobalID(),
            CDBVersion::getEntryByID(versionID).getGlobalID());
        QCOMPARE(q.locks, QSet<CSpacePathKey> {CSpacePathKey(CDBFile::getEntryByID(fileID))});
    }

    void exportToGivenPath()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/a.txt"), "a");
        QVERIFY(fileID);
        CPath given(m_Local->filePath(QStringLiteral("mine.txt")));
        // The path is passed by reference and could be changed, so a copy is kept for the
        // comparison.
        const CPath before = given;
        CGenerateEvent generator;
        generator.exportFileVersion(m_Tree->versionID(QStringLiteral("/a.txt")), given);
        const Queued q = queue(generator, m_Docs);
        QVERIFY(given == before);
        QCOMPARE(q.events.size(), 1);
        QCOMPARE(q.events.first().m_ExportFileVersionEvent.getExportPathAndName(),
            before.absolutePathAndName(false, false));
    }

    void exportRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("assertion");

        // An empty text means that the refusal shows only in the missing event and the empty path;
        // no condition fails for a setting or a folder that can't be used.
        QTest::newRow("no temporary export path") << "no setting"
                                                  << "";
        QTest::newRow("Space name that is no plain name") << "name"
                                                          << "";
        QTest::newRow("link out of the export folder") << "link"
                                                       << "";
        QTest::newRow("inbox user") << "inbox"
                                    << "CIsAllowed::downloadBlob(validator)";
    }

    void exportRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, assertion);
        const quint32 fileID = m_Tree->file(QStringLiteral("/a.txt"), "a");
        QVERIFY(fileID);
        const QString exports = m_Local->filePath(QStringLiteral("exports"));
        const QString elsewhere = m_Local->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        setSetting(CSetting::TEMPORARY_EXPORT_PATH, exports);
        CPath root;
        if (kind == QLatin1String("no setting")) {
            setSetting(CSetting::TEMPORARY_EXPORT_PATH, QString());
            QVERIFY(
                CKernel::sSettings()->getSettingAsCPath(CSetting::TEMPORARY_EXPORT_PATH).isEmpty());
        } else if (kind == QLatin1String("name")) {
            // A Space known only by its name, which would climb out.
            root = m_Docs->getSpaceRoot();
            // The Space takes its name from its root folder while it has one. Only with the root
            // cleared does the name set in the next line come through, which the comparison after
            // it confirms.
            CSpaceTestAccess::data(*m_Docs).m_SpaceRoot = CPath();
            m_Docs->setOriginalNameForTesting(QStringLiteral("x/../../elsewhere"));
            QCOMPARE(m_Docs->getSpaceName(), QStringLiteral("x/../../elsewhere"));
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(exports));
            // The link stands where the folder of the Space would be made. Following it would put
            // the file's folder into elsewhere, outside the export folder.
            QVERIFY(QFile::link(elsewhere, exports + QStringLiteral("/[Docs]")));
        } else if (kind == QLatin1String("inbox")) {
            setSetting(CSetting::INBOX_USER, m_F->userName());
        }
        CLogCapture log;

        CGenerateEvent generator;
        CPath chosen;
        generator.exportFileVersion(m_Tree->versionID(QStringLiteral("/a.txt")), chosen);
        // Put back before the checks, because a failing one would return from the test and leave
        // the Space without its root.
        if (!root.isEmpty())
            CSpaceTestAccess::data(*m_Docs).m_SpaceRoot = root;
        QCOMPARE(
            log.assertConditions(), assertion.isEmpty() ? QStringList() : QStringList {assertion});
        QVERIFY(generator.getEvents().isEmpty());
        // The path must stay empty too, so that a caller doesn't take a refused export for one
        // that is on its way.
        QVERIFY(chosen.isEmpty());
        // Nothing was made outside the export folder.
        QVERIFY(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        // With brackets around it, the name gives exports/[x/../../elsewhere]. The first step back
        // leaves [x and the second leaves exports, so the path ends at elsewhere] beside the
        // export folder, with the bracket as part of the name.
        QVERIFY(!QFileInfo::exists(m_Local->filePath(QStringLiteral("elsewhere]"))));
    }

    // ---- Current version and version deletion ------------------------------

    void setCurrentVersion_data()
    {
        QTest::addColumn<bool>("resolves");
        QTest::newRow("plain") << false;
        QTest::newRow("resolving the conflict") << true;
    }

    void setCurrentVersion()
    {
        QFETCH(bool, resolves);
        const quint32 fileID = m_Tree->file(QStringLiteral("/c.txt"), "c", versions(3));
        QVERIFY(fileID);
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/c.txt"));
        // The two later versions are marked in the table so that there is a conflict to resolve.
        // The version that is made current stays out of it.
        for (const quint32 id : {ids.at(1), ids.at(2)})
            QVERIFY(generateFilesSql(
                QStringLiteral("UPDATE tbl_version SET Flags = 8 WHERE ID = ?"), {id}));

        CGenerateEvent generator;
        generator.setCurrentVersion(ids.at(0), resolves);
        const Queued q = queue(generator, m_Docs);
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        const CSetCurrentFileVersionEvent &view = event.m_SetCurrentFileVersionEvent;
        QCOMPARE(event.getEventType(), CEventType::ET_SetCurrentFileVersion);
        QCOMPARE(view.getVersionGlobalID(), CDBVersion::getEntryByID(ids.at(0)).getGlobalID());
        QCOMPARE(view.getChangeTime(), m_Clock->now());
        // The conflict exists in both rows, but the other versions are named only if the caller
        // asks to resolve it. They then come in version order, without the chosen one.
        const QList<QByteArray> conflicted = resolves
            ? QList<QByteArray> {CDBVersion::getEntryByID(ids.at(1)).getGlobalID(),
                CDBVersion::getEntryByID(ids.at(2)).getGlobalID()}
            : QList<QByteArray>();
        QCOMPARE(view.getConflictedVersionGlobalIDs(), conflicted);
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/c.txt")});
    }

    void deleteVersion()
    {
        const quint32 fileID = m_Tree->file(QStringLiteral("/v.txt"), "v", versions(3));
        QVERIFY(fileID);
        const QList<quint32> ids = m_Tree->versionIDs(QStringLiteral("/v.txt"));
        CLogCapture log;

        CGenerateEvent generator;
        generator.deleteVersion(ids.first());
        // The current version stays.
        generator.deleteVersion(ids.last());
        const Queued q = queue(generator, m_Docs);
        // The second call fails on one condition, but it doesn't void the group as a lock conflict
        // would: the event of the first call is still handed over.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("actionAllowed")});
        QCOMPARE(q.events.size(), 1);
        CEvent event = q.events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_DeleteFileVersion);
        QCOMPARE(event.m_DeleteFileVersionEvent.getVersionGlobalID(),
            CDBVersion::getEntryByID(ids.first()).getGlobalID());
        QCOMPARE(event.m_DeleteFileVersionEvent.getVersionDeleteTime(), m_Clock->now());
        QCOMPARE(event.m_DeleteFileVersionEvent.getVersionDeleterID(), device());
        QCOMPARE(q.locks, QSet<CSpacePathKey> {generateFilesKey(docs(), "/v.txt")});
    }

    // ---- Refusals common to every operation --------------------------------

    void refusedWithoutRight_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("assertion");

        const QString change = "(space->getLocalUserRights() & CRightMap::eFileChange)";
        QTest::newRow("createDirectory by path") << int(GenerateFilesCreateByPath) << change;
        QTest::newRow("createDirectory by parent") << int(GenerateFilesCreateByParent) << change;
        QTest::newRow("move") << int(GenerateFilesMove) << change;
        QTest::newRow("setFileAttributes") << int(GenerateFilesSetAttributes) << change;
        // The condition joins two demands. The Space of this test has data retention on, so it is
        // the missing right that fails it.
        QTest::newRow("setFileLifeCycleData")
            << int(GenerateFilesSetLifeCycle)
            << "space->isDataRetentionEnabled() && validator.rightFileChange()";
        QTest::newRow("newGuiFileVersion") << int(GenerateFilesNewGuiVersion) << change;
        QTest::newRow("importFileVersion by parent") << int(GenerateFilesImportByParent) << change;
        QTest::newRow("importFileVersion by path") << int(GenerateFilesImportByPath) << change;
        QTest::newRow("importFileVersion new version")
            << int(GenerateFilesImportNewVersion) << change;
        QTest::newRow("setCurrentVersion") << int(GenerateFilesSetCurrent) << change;
        QTest::newRow("deleteFileFromTrash")
            << int(GenerateFilesDeleteFromTrash)
            << "(space->getLocalUserRights() & CRightMap::eFileDeleteFinally)";
        QTest::newRow("deleteVersion") << int(GenerateFilesDeleteVersion) << "actionAllowed";
    }

    void refusedWithoutRight()
    {
        QFETCH(int, op);
        QFETCH(QString, assertion);
        // Not the owner, who would count as administrator: reading only.
        CSpaceFixture::SpaceOptions options = retentionOptions(QStringLiteral("Reader"), false);
        // Takes away the rights that the expected conditions ask for, all at once, so the same
        // kind of Space serves each row.
        options.localRights = 0x7FF & ~(0x400 | 0x80);
        const QSharedPointer<CSpace> space = addSpace(options, false);
        QVERIFY(space);
        const Scene scene = makeScene(space);
        CLogCapture log;

        CGenerateEvent generator;
        run(GenerateFilesOp(op), generator, scene);
        // Exactly one failed condition: an operation ends at the first refusal and doesn't go on
        // to later checks.
        QCOMPARE(log.assertConditions(), QStringList {assertion});
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(generator.queueEvents().isEmpty());
    }

    void nothingWhileStoppingOrWiped_data()
    {
        QTest::addColumn<bool>("stopping");
        QTest::newRow("stopping application") << true;
        QTest::newRow("wiped device") << false;
    }

    void nothingWhileStoppingOrWiped()
    {
        QFETCH(bool, stopping);
        const QSharedPointer<CSpace> space
            = addSpace(retentionOptions(QStringLiteral("Kept"), false));
        QVERIFY(space);
        const Scene scene = makeScene(space);
        setSetting(CSetting::TEMPORARY_EXPORT_PATH, m_Local->filePath(QStringLiteral("exports")));
        // Every operation passes while the agent runs normally.
        for (int op = 0; op < GenerateFilesOpCount; ++op) {
            // A generator for each operation frees its places at the end of the round. Several
            // operations use /d/in.txt or /d/x.txt, and within one long-lived group the number of
            // events would add up as well.
            CGenerateEvent generator;
            run(GenerateFilesOp(op), generator, scene);
            // Shows that the arguments are good, so that in the second loop only the state of the
            // application or the device can be the reason for a refusal.
            QVERIFY2(generator.getEvents().size() == 1, qPrintable(QString::number(op)));
        }

        for (int op = 0; op < GenerateFilesOpCount; ++op) {
            // A new capture for each round, so that a failed condition is put down to the
            // operation that caused it.
            CLogCapture log;
            CGenerateEvent generator;
            if (stopping)
                CTask::setApplicationState(CTask::AppStateStopping);
            else
                CKernel::sRegServer()->setDeviceWipedOut(true);
            // The generator was made before the state changed, so the operation itself has to
            // notice it.
            run(GenerateFilesOp(op), generator, scene);
            QVERIFY2(generator.getEvents().isEmpty(), qPrintable(QString::number(op)));
            QVERIFY(generator.queueEvents().isEmpty());
            // A wiped device is no fault of the data: nothing is asserted.
            if (!stopping)
                QVERIFY2(
                    log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join('|')));
            // Both are reset whichever row runs, so the next round starts normally. A failing
            // check above returns before this, and then cleanup does it.
            CTask::setApplicationState(CTask::AppStateRunning);
            CKernel::sRegServer()->setDeviceWipedOut(false);
        }
        // The first loop never handed its events over, and the second generated none, so nothing
        // may have reached the queue.
        QVERIFY(takeEvents(space).isEmpty());
    }

    // ---- Names from the caller ---------------------------------------------

    void refusedNames_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("name");

        // Three operations with four names make twelve, less the empty name for the move, which
        // leaves eleven rows; the two paths at the end bring the table to thirteen.
        const QList<QPair<int, QString>> ops {{int(GenerateFilesCreateByParent), "createDirectory"},
            {int(GenerateFilesImportByParent), "importFileVersion"},
            {int(GenerateFilesMove), "move"}};
        for (const auto &op : ops) {
            // None of these can be the name of a single entry: two have a meaning of their own in
            // a path, one spans two levels and one is empty.
            for (const char *raw : {"..", ".", "a/b", ""}) {
                const QString name = QString::fromLatin1(raw);
                // An empty new name of a move keeps the name.
                if (op.first == GenerateFilesMove && name.isEmpty())
                    continue;
                QTest::newRow(qPrintable(op.second + " \"" + name + "\"")) << op.first << name;
            }
        }
        // Paths that end on no name of their own.
        QTest::newRow("createDirectory by path \"/d/..\"")
            << int(GenerateFilesCreateByPath) << "/d/..";
        QTest::newRow("createDirectory by path \"/\"") << int(GenerateFilesCreateByPath) << "/";
    }

    void refusedNames()
    {
        QFETCH(int, op);
        QFETCH(QString, name);
        const Scene scene = makeScene(m_Docs);
        const CPath source = localFile(QStringLiteral("in.txt"));
        CLogCapture log;

        CGenerateEvent generator;
        switch (op) {
        case GenerateFilesCreateByParent:
            generator.createDirectory(scene.folderID, name, false);
            break;
        case GenerateFilesImportByParent:
            generator.importFileVersion(scene.folderID, name, source, false);
            break;
        case GenerateFilesMove:
            generator.move(scene.fileID, 0, name, CGenerateEvent::T_Keep);
            break;
        default:
            // The rows for creating by path give a whole path in the name column, so they are
            // passed on as a path and need nothing from the scene.
            generator.createDirectory(docs(), CPath(name), false);
            break;
        }
        QVERIFY(generator.getEvents().isEmpty());
        QVERIFY(generator.queueEvents().isEmpty());
        // A bad name is input from the caller and not a fault in the data, so it is only logged. A
        // missing right, in contrast, fails a condition.
        QVERIFY(log.contains(QStringLiteral("Refused name")));
        QVERIFY(log.assertConditions().isEmpty());
    }
};

// The moc output is included after this line because the class with Q_OBJECT is declared in a
// source file and not in a header.
KM_TEST_MAIN(TestGenerateFiles)

#include "tst_generatefiles.moc"
