/*
 * Checks what CFSDBOperations does when it is told that a file, version or inbox changed: which Qt
 * signals it emits, in which order, and whether the record held by CGuiItemCache is replaced,
 * dropped or left alone. Before each test a new fixture Space is built with two files, a second
 * version of one of them and an inbox, and the records are read back from the database. The tests
 * cache those records, alter copies in memory, pass the copies to a signal function and compare
 * the cache, the recorded signal names and the captured assertion texts with what is expected. The
 * cache is a singleton shared by the tests, so it is emptied before and after each one. The
 * largest test runs a table of calls against several phases of the Space, while the others cover
 * rollback, refused input, a null Space, paths and trash changes.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "misc/SpacePathKey.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FSDBOperations.h"
#include "support/TestMain.h"

namespace {

// Records the names of the signals an operation object emits, in order.
class CFsdbSignalsRecorder
{
public:
    // The connected lambdas hold a pointer to this recorder while the connections belong to ops,
    // so nothing may be emitted by ops once the recorder is gone. Both live in the same thread
    // here, so the slots run directly and names is complete as soon as the signal function
    // returns.
    explicit CFsdbSignalsRecorder(CFSDBOperations &ops)
    {
        QObject *o = &ops;
        // Builds one slot per signal. The returned lambda takes no parameters, and Qt lets such a
        // slot connect to a signal with any parameter list by dropping the arguments. Only the
        // pointer to the name is captured, which is fine for string literals.
        const auto note = [this](const char *name) { return [this, name] { names << QString::fromLatin1(name); }; };
        QObject::connect(&ops, &CFSDBOperations::fileEntryChanged, o, note("fileEntryChanged"));
        QObject::connect(&ops, &CFSDBOperations::versionEntryChanged, o, note("versionEntryChanged"));
        QObject::connect(&ops, &CFSDBOperations::versionArchivedChanged, o, note("versionArchivedChanged"));
        QObject::connect(&ops, &CFSDBOperations::newFileVersionReceived, o, note("newFileVersionReceived"));
        QObject::connect(&ops, &CFSDBOperations::inboxEntryChanged, o, note("inboxEntryChanged"));
        QObject::connect(&ops, &CFSDBOperations::trashContentChanged, o, note("trashContentChanged"));
        QObject::connect(&ops, &CFSDBOperations::filePurged, o, note("filePurged"));
        QObject::connect(&ops, &CFSDBOperations::fileUnpurged, o, note("fileUnpurged"));
        QObject::connect(&ops, &CFSDBOperations::fileDelayed, o, note("fileDelayed"));
        QObject::connect(&ops, &CFSDBOperations::fileUndelayed, o, note("fileUndelayed"));
        QObject::connect(&ops, &CFSDBOperations::fileAllUndelayed, o, note("fileAllUndelayed"));
    }

    // Repeated signals are kept as repeated entries, so comparing the whole list checks number and
    // order as well as presence.
    QStringList names;
};

// Which phases of the Space let a call through, as phases() evaluates it: GateListing is open in
// P_ACTIVE and P_UNPURGING_SPACE_IN_FS, GateActive only in P_ACTIVE, and GateNone in every phase.
enum FsdbSignalsGate { GateListing, GateActive, GateNone };

// One row of the expectation table. It describes the open gate only; with a closed gate phases()
// expects an unchanged cache and no signals.
struct CFsdbSignalsCase
{
    // Also the key into the map of calls in phases(), and its beginning decides which kind of
    // record is looked up in the cache. A new or renamed case has to fit both.
    const char *name;
    FsdbSignalsGate gate;
    // What the cache shows afterwards when the gate is open: "stored" (the
    // changed record), "dropped" or "kept" (the record as cached before).
    const char *cacheWhenOpen;
    // The complete list in order of emission; a call on a list of two records expects the signal
    // twice.
    QStringList signalsWhenOpen;
};

// phases_data() stores only an index into this list and phases() looks the case up again, so both
// must see the same list in the same order.
const QList<CFsdbSignalsCase> &fsdbSignalsCases()
{
    // Storing a list of versions has a row, but invalidating one has not, because that call raises
    // an assertion and phases() demands that none is raised; versionListCannotBeInvalidated()
    // covers it.
    static const QList<CFsdbSignalsCase> cases = {
        {"pathStore", GateListing, "stored", {"fileEntryChanged"}},
        {"pathInvalidate", GateListing, "dropped", {"fileEntryChanged"}},
        {"filesStore", GateListing, "stored", {"fileEntryChanged", "fileEntryChanged"}},
        {"filesInvalidate", GateListing, "dropped", {"fileEntryChanged", "fileEntryChanged"}},
        {"versionStore", GateActive, "stored", {"versionEntryChanged"}},
        {"versionInvalidate", GateActive, "dropped", {"versionEntryChanged"}},
        {"versionsStore", GateActive, "stored", {"versionEntryChanged", "versionEntryChanged"}},
        {"newFileVersion", GateActive, "kept", {"newFileVersionReceived"}},
        {"inboxStore", GateListing, "stored", {"inboxEntryChanged"}},
        {"inboxInvalidate", GateListing, "dropped", {"inboxEntryChanged"}},
        {"trashContent", GateListing, "kept", {"trashContentChanged"}},
        {"purged", GateActive, "kept", {"filePurged"}},
        {"unpurged", GateActive, "kept", {"fileUnpurged"}},
        {"archived", GateNone, "stored", {"versionEntryChanged", "versionArchivedChanged"}},
        {"delayed", GateNone, "kept", {"fileDelayed"}},
        {"undelayed", GateNone, "kept", {"fileUndelayed"}},
        {"allUndelayed", GateNone, "kept", {"fileAllUndelayed"}},
    };
    return cases;
}

} // namespace

// Qt Test runs init() and cleanup() around every data row, not just around every function, so a
// row may change the Space's phase or the cache without affecting the next one.
class TestFsdbSignals : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    // The records below are as read from the database in init(). Tests alter copies of them, so
    // they remain the reference for the state on disk.
    CDBFile m_Folder;
    CDBFile m_File;
    CDBFile m_Other;
    CDBVersion m_Version;
    CDBVersion m_OlderVersion;
    CDBInbox m_Inbox;
    // Inboxes are looked up in the cache by Space and path, not by a database ID as files and
    // versions are.
    CSpacePathKey m_InboxKey;

    CGuiItemCache *cache() const { return CGuiItemCache::instance(); }

    // What the cache holds of the case's kind of record: the name of the
    // file, the size of the version or the upload count of the inbox; "-"
    // when it is not cached.
    QString cachedState(const QString &kind) const
    {
        // Asking whether the record is cached comes first, so that a missing one gives "-" and is
        // not mistaken for a record with default values.
        if (kind == QLatin1String("inbox")) {
            if (!cache()->isInboxCached(m_InboxKey))
                return QStringLiteral("-");
            return QString::number(cache()->getInbox(m_InboxKey, false).getUploadCount());
        }
        // Looks at m_Version only. In the list cases m_OlderVersion is passed along too, but its
        // cached state is not compared.
        if (kind == QLatin1String("version")) {
            if (!cache()->isVersionCached(m_Version.getID()))
                return QStringLiteral("-");
            return QString::number(cache()->getVersion(m_Version.getID(), false).getSize());
        }
        // Any other kind ends up here, so a misspelt kind is silently treated as "file".
        if (!cache()->isFileCached(m_File.getID()))
            return QStringLiteral("-");
        return cache()->getFile(m_File.getID(), false).getName();
    }

private slots:
    // The steps build on each other: the tree needs the Space, and the records need the tree. A
    // failed check in here makes Qt Test skip the test function for that row.
    void init()
    {
        resetTaskGates();
        // Without this, records left over from an earlier row could still be cached, and
        // storeOfUncachedFileStillSignals() relies on starting with an empty cache.
        cache()->squeeze(0);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        CSpaceTreeBuilder::Options two;
        // Gives x.txt two versions, so that versionIDs() below has an entry 0 for m_OlderVersion
        // and an entry 1 for m_Version.
        two.versions = 2;
        QVERIFY(m_Tree->file(QStringLiteral("/a/x.txt"), "hello", two));
        QVERIFY(m_Tree->file(QStringLiteral("/a/y.txt"), "other"));
        bool ok = false;
        m_Folder = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a")), &ok);
        QVERIFY(ok && m_Folder.isDirectory());
        m_File = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/x.txt")), &ok);
        QVERIFY(ok && m_File.isValid(true));
        m_Other = CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/a/y.txt")), &ok);
        QVERIFY(ok && m_Other.isValid(true));
        const QList<quint32> versions = m_Tree->versionIDs(QStringLiteral("/a/x.txt"));
        m_OlderVersion = CDBVersion::getEntryByID(versions.at(0), &ok);
        m_Version = CDBVersion::getEntryByID(versions.at(1), &ok);
        QVERIFY(ok && m_Version.isValid(true));
        QVERIFY(m_Fixture->db().addInbox(m_Space->getSpaceID(), 1, QStringLiteral("/a/")));
        // The inbox is read back instead of being built by hand, so that m_Inbox is a valid entry.
        // The size check makes sure that first() is the one just added.
        const QList<CDBInbox> inboxes =
            CDBInbox::getEntriesBySpaceID(m_Space->getSpaceID(), CDBInboxFlag::InboxesNotDeleted, &ok);
        QVERIFY(ok && inboxes.size() == 1);
        m_Inbox = inboxes.first();
        // The inbox was added as "/a/" but the key is made from "/a". It has to equal the key the
        // cache uses, otherwise isInboxCached() would report every inbox as missing.
        m_InboxKey = CSpacePathKey(m_Space->getSpaceID(), CPath(QStringLiteral("/a")), false);
    }

    // Runs after failed rows as well. The tree was built on the fixture's database and the Space
    // came from the fixture, so both are let go before the fixture itself.
    void cleanup()
    {
        cache()->squeeze(0);
        m_Tree.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    // Crosses the 17 cases with three phases, which gives 51 rows named like "pathStore
    // unpurging".
    void phases_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("phase");
        // One phase for each combination of gates: active opens all of them, unpurging opens
        // GateListing but not GateActive, and archived leaves only GateNone open.
        const QList<QPair<int, const char *>> phases{{CSpace::P_ACTIVE, "active"},
            {CSpace::P_UNPURGING_SPACE_IN_FS, "unpurging"}, {CSpace::P_ARCHIVED, "archived"}};
        for (int i = 0; i < fsdbSignalsCases().size(); ++i) {
            for (const auto &phase : phases) {
                QTest::addRow("%s %s", fsdbSignalsCases().at(i).name, phase.second) << i << phase.first;
            }
        }
    }

    // Works out from case and phase whether the gate is open, makes the one call that belongs to
    // the case, and then compares the cache and the recorded signals with the table.
    void phases()
    {
        QFETCH(int, index);
        QFETCH(int, phase);
        const CFsdbSignalsCase c = fsdbSignalsCases().at(index);
        const QString name = QString::fromLatin1(c.name);
        bool changed = false;
        QVERIFY(m_Space->setPhase(CSpace::Phase(phase), changed));
        const bool listing = phase == CSpace::P_ACTIVE || phase == CSpace::P_UNPURGING_SPACE_IN_FS;
        const bool active = phase == CSpace::P_ACTIVE;
        // For example, "versionStore" while unpurging has GateActive and active is false, so open
        // is false and the cached size must stay as it was. "pathStore" in the same phase has
        // GateListing and is open, so the cache must show "renamed.txt".
        const bool open = c.gate == GateNone || (c.gate == GateListing ? listing : active);

        // Cache the records, then change them in memory only.
        QVERIFY(cache()->getFile(m_File.getID(), true).isValid(true));
        QVERIFY(cache()->getFile(m_Other.getID(), true).isValid(true));
        QVERIFY(cache()->getVersion(m_Version.getID(), true).isValid(true));
        QVERIFY(cache()->getVersion(m_OlderVersion.getID(), true).isValid(true));
        QVERIFY(cache()->getInbox(m_InboxKey, true).isValid(true));
        // The copies get values that differ from the database, so a stored record can be told
        // apart from the one cached before.
        CDBFile file = m_File;
        file.setName(QStringLiteral("renamed.txt"));
        CDBVersion version = m_Version;
        version.setSize(777);
        CDBInbox inbox = m_Inbox;
        inbox.setUploadCount(33);
        QString kind = QStringLiteral("file");
        // Goes by the beginning of the name, so "versionsStore" checks the version, while
        // "newFileVersion" starts differently and checks the file, as do the trash, purge and
        // delay cases. "archived" has to be named explicitly because it changes a version.
        if (name.startsWith(QLatin1String("version")) || name == QLatin1String("archived"))
            kind = QStringLiteral("version");
        else if (name.startsWith(QLatin1String("inbox")))
            kind = QStringLiteral("inbox");
        // Has to be read after the records were cached and before the call, as it is the expected
        // value for "kept" and for a closed gate.
        const QString before = cachedState(kind);
        const QString stored = kind == QLatin1String("inbox") ? QStringLiteral("33")
            : kind == QLatin1String("version")                 ? QStringLiteral("777")
                                                               : QStringLiteral("renamed.txt");

        // Created only now, so that assertions and signals from the preparation above do not
        // count.
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        CFsdbSignalsRecorder recorder(ops);
        // Differs from file in the flag alone. That makes the "trashContent" case a move to the
        // trash, which is a change that has to be signalled.
        CDBFile trashed = file;
        trashed.setFlag(CDBFileFlag::Trashed, true);
        // Filling the map runs nothing; the lambdas refer to the locals by reference and only the
        // one picked below is called.
        const QMap<QString, std::function<void()>> calls{
            {"pathStore", [&] { ops.signalPathChanged(file, CFSDBOperations::Store); }},
            {"pathInvalidate", [&] { ops.signalPathChanged(file, CFSDBOperations::Invalidate); }},
            {"filesStore", [&] { ops.signalFilesChanged(CDBFileList({file, m_Other}), CFSDBOperations::Store); }},
            {"filesInvalidate",
                [&] { ops.signalFilesChanged(CDBFileList({file, m_Other}), CFSDBOperations::Invalidate); }},
            {"versionStore", [&] { ops.signalVersionChanged(version, CFSDBOperations::Store); }},
            {"versionInvalidate", [&] { ops.signalVersionChanged(version, CFSDBOperations::Invalidate); }},
            {"versionsStore",
                [&] { ops.signalVersionsChanged({version, m_OlderVersion}, CFSDBOperations::Store); }},
            {"newFileVersion", [&] { ops.signalNewFileVersionReceived(file, version); }},
            {"inboxStore", [&] { ops.signalInboxChanged(inbox, m_Folder, CFSDBOperations::Store); }},
            {"inboxInvalidate", [&] { ops.signalInboxChanged(inbox, m_Folder, CFSDBOperations::Invalidate); }},
            {"trashContent", [&] { ops.signalTrashContentChanged(file, trashed); }},
            {"purged", [&] { ops.signalFilePurged(file); }},
            {"unpurged", [&] { ops.signalFileUnpurged(file); }},
            {"archived", [&] { ops.signalVersionArchivedChanged(version); }},
            {"delayed",
                [&] {
                    ops.signalFileDelayed(m_Space->getSpaceID(), "/a/", "x.txt", false, false,
                        CDelayedEventManager::FDT_Delayed);
                }},
            {"undelayed",
                [&] {
                    ops.signalFileUndelayed(m_Space->getSpaceID(), "/a/", "x.txt", false, false,
                        CDelayedEventManager::FDT_Delayed);
                }},
            {"allUndelayed", [&] { ops.signalFileAllUndelayed(m_Space->getSpaceID(), CDelayedEventManager::FDT_Locked); }},
        };
        // value() of an unknown key would return an empty std::function, and calling that throws.
        // This check turns a case without a matching call into an ordinary test failure.
        QVERIFY(calls.contains(name));
        calls.value(name)();

        const QString cacheWhenOpen = QString::fromLatin1(c.cacheWhenOpen);
        // Starts from the unchanged state, which covers both "kept" and every closed gate. For
        // example, "inboxInvalidate" expects "-" when active, but the old upload count when
        // archived.
        QString expectedCache = before;
        if (open && cacheWhenOpen == QLatin1String("stored"))
            expectedCache = stored;
        else if (open && cacheWhenOpen == QLatin1String("dropped"))
            expectedCache = QStringLiteral("-");
        QCOMPARE(cachedState(kind), expectedCache);
        QCOMPARE(recorder.names, open ? c.signalsWhenOpen : QStringList());
        // Silence is no failure.
        QVERIFY(capture.assertConditions().isEmpty());
    }

    // Every kind runs once with a commit and once with a rollback, so the rollback rows cannot
    // pass merely because a store had no effect.
    void rolledBackChangesLeaveTheCache_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("commit");
        for (const char *kind : {"file", "version", "archived"}) {
            QTest::addRow("%s, committed", kind) << QString::fromLatin1(kind) << true;
            QTest::addRow("%s, rolled back", kind) << QString::fromLatin1(kind) << false;
        }
    }

    // A change stored in the cache inside a transaction that is then rolled
    // back must not stay there: the row on disk is the one from before.
    void rolledBackChangesLeaveTheCache()
    {
        QFETCH(QString, kind);
        QFETCH(bool, commit);
        QVERIFY(cache()->getFile(m_File.getID(), true).isValid(true));
        QVERIFY(cache()->getVersion(m_Version.getID(), true).isValid(true));
        CDBFile file = m_File;
        file.setName(QStringLiteral("renamed.txt"));
        CDBVersion version = m_Version;
        version.setSize(777);
        // "archived" passes a version too, so its effect is looked up as "version".
        const QString stateKind = kind == QLatin1String("file") ? kind : QStringLiteral("version");
        const QString stored = kind == QLatin1String("file") ? QStringLiteral("renamed.txt") : QStringLiteral("777");
        CFSDBOperations ops(m_Space.data(), nullptr);
        {
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            if (kind == QLatin1String("file"))
                ops.signalPathChanged(file, CFSDBOperations::Store);
            else if (kind == QLatin1String("version"))
                ops.signalVersionChanged(version, CFSDBOperations::Store);
            else
                ops.signalVersionArchivedChanged(version);
            // The store is visible in the cache right away, while the transaction is still open.
            QCOMPARE(cachedState(stateKind), stored);
            if (commit)
                QVERIFY(transaction.commit());
            else
                QVERIFY(transaction.rollback());
        }
        // A rollback drops the record from the cache rather than putting the earlier one back.
        // After a commit the changed value stays.
        QCOMPARE(cachedState(stateKind), commit ? stored : QStringLiteral("-"));
        // Not done for committed rows: the signal functions were given a changed copy that was not
        // written to the database by this test, so cache and database differ there on purpose.
        if (!commit) {
            // Read again, the cache holds what the database holds.
            if (kind == QLatin1String("file"))
                QCOMPARE(cache()->getFile(m_File.getID(), true).getName(), m_File.getName());
            else
                QCOMPARE(cache()->getVersion(m_Version.getID(), true).getSize(), m_Version.getSize());
        }
        // The next transaction of the thread starts clean.
        {
            // Uses the same operations object and thread again, after a commit as well as after a
            // rollback, so that anything left behind by the first transaction would show up here.
            CDBTransactionGuard transaction;
            QVERIFY(transaction.begin());
            ops.signalPathChanged(file, CFSDBOperations::Store);
            QVERIFY(transaction.commit());
        }
        QVERIFY(cache()->getFile(m_File.getID(), true).isValid(true));
    }

    // A store must not put a file into the cache that was not there, yet the signal still goes
    // out. No phase is set, so this relies on the fixture's Space being in one that lets the call
    // through.
    void storeOfUncachedFileStillSignals()
    {
        QVERIFY(!cache()->isFileCached(m_File.getID()));
        CFSDBOperations ops(m_Space.data(), nullptr);
        CFsdbSignalsRecorder recorder(ops);
        ops.signalPathChanged(m_File, CFSDBOperations::Store);
        QVERIFY(!cache()->isFileCached(m_File.getID()));
        QCOMPARE(recorder.names, QStringList{"fileEntryChanged"});
    }

    // Puts an invalid entry between two valid ones. The signals stop at it, so only m_File is
    // announced, but both files leave the cache.
    void invalidEntryEndsTheList()
    {
        QVERIFY(cache()->getFile(m_File.getID(), true).isValid(true));
        QVERIFY(cache()->getFile(m_Other.getID(), true).isValid(true));
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        QList<CDBFile> seen;
        connect(&ops, &CFSDBOperations::fileEntryChanged, this, [&](CDBFile f) { seen << f; });
        ops.signalFilesChanged(CDBFileList({m_File, CDBFile(), m_Other}), CFSDBOperations::Invalidate);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first().getID(), m_File.getID());
        // The texts of failed assertions are compared literally, so rewording such a condition in
        // the function under test, or just renaming its variable, breaks this comparison.
        QCOMPARE(capture.assertConditions(), QStringList{"f.isValid()"});
        // The cache step covered the entry behind the invalid one too.
        QVERIFY(!cache()->isFileCached(m_File.getID()));
        QVERIFY(!cache()->isFileCached(m_Other.getID()));
    }

    // Asking to invalidate a list of versions raises an assertion and leaves the cache alone, but
    // the signal is still emitted for both versions.
    void versionListCannotBeInvalidated()
    {
        QVERIFY(cache()->getVersion(m_Version.getID(), true).isValid(true));
        // The size of 555 would show up in the cache if the call fell back to storing the
        // versions.
        CDBVersion changed = m_Version;
        changed.setSize(555);
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        CFsdbSignalsRecorder recorder(ops);
        ops.signalVersionsChanged({changed, m_OlderVersion}, CFSDBOperations::Invalidate);
        QCOMPARE(capture.assertConditions(), QStringList{"false"});
        QVERIFY(cache()->isVersionCached(m_Version.getID()));
        QCOMPARE(cache()->getVersion(m_Version.getID(), false).getSize(), m_Version.getSize());
        QCOMPARE(recorder.names, (QStringList{"versionEntryChanged", "versionEntryChanged"}));
    }

    // This function has no gate and must work on an operations object with a null Space, unlike
    // those in gatedFunctionsNeedASpace(). The general version signal comes before the one for
    // archiving.
    void archivedVersionWithoutSpace()
    {
        QVERIFY(cache()->getVersion(m_Version.getID(), true).isValid(true));
        CDBVersion changed = m_Version;
        changed.setFlag(CDBVersionFlag::Archived, true);
        CLogCapture capture;
        CFSDBOperations ops(nullptr, nullptr);
        CFsdbSignalsRecorder recorder(ops);
        ops.signalVersionArchivedChanged(changed);
        QCOMPARE(recorder.names, (QStringList{"versionEntryChanged", "versionArchivedChanged"}));
        QVERIFY(cache()->getVersion(m_Version.getID(), false).getFlags().testFlag(CDBVersionFlag::Archived));
        QVERIFY(capture.assertConditions().isEmpty());

        // An invalid version is refused.
        recorder.names.clear();
        ops.signalVersionArchivedChanged(CDBVersion());
        QVERIFY(recorder.names.isEmpty());
        // The capture is not cleared in between, but it was found empty above, so this single
        // entry comes from the second call.
        QCOMPARE(capture.assertConditions(), QStringList{"version.isValid()"});
    }

    // The inbox itself is valid and m_File is a valid entry, so it is the isDirectory() half of
    // the condition that fails. The refusal comes before the cache is touched: the inbox stays
    // cached although Invalidate was asked for.
    void inboxOfAFileIsRefused()
    {
        QVERIFY(cache()->getInbox(m_InboxKey, true).isValid(true));
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        CFsdbSignalsRecorder recorder(ops);
        ops.signalInboxChanged(m_Inbox, m_File, CFSDBOperations::Invalidate);
        QCOMPARE(capture.assertConditions(), QStringList{"file.isValid() && file.isDirectory()"});
        QVERIFY(recorder.names.isEmpty());
        QVERIFY(cache()->isInboxCached(m_InboxKey));
    }

    // "newFile" and "newVersion" call the same function with a different argument invalid, to show
    // that both are checked.
    void checksBeforeSignals_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("condition");
        QTest::newRow("path") << "path" << "file.isValid()";
        QTest::newRow("version") << "version" << "version.isValid()";
        QTest::newRow("new version, file") << "newFile" << "file.isValid()";
        QTest::newRow("new version, version") << "newVersion" << "version.isValid()";
        QTest::newRow("inbox") << "inbox" << "inbox.isValid()";
        QTest::newRow("purged") << "purged" << "file.isValid()";
        QTest::newRow("unpurged") << "unpurged" << "file.isValid()";
        QTest::newRow("versions") << "versions" << "v.isValid()";
    }

    // Each call gets one invalid record and must raise exactly one assertion and emit nothing. In
    // the "versions" row the invalid entry comes first, so the valid m_Version behind it is not
    // announced either.
    void checksBeforeSignals()
    {
        QFETCH(QString, call);
        QFETCH(QString, condition);
        CLogCapture capture;
        CFSDBOperations ops(m_Space.data(), nullptr);
        CFsdbSignalsRecorder recorder(ops);
        if (call == QLatin1String("path"))
            ops.signalPathChanged(CDBFile(), CFSDBOperations::Store);
        else if (call == QLatin1String("version"))
            ops.signalVersionChanged(CDBVersion(), CFSDBOperations::Store);
        else if (call == QLatin1String("newFile"))
            ops.signalNewFileVersionReceived(CDBFile(), m_Version);
        else if (call == QLatin1String("newVersion"))
            ops.signalNewFileVersionReceived(m_File, CDBVersion());
        else if (call == QLatin1String("inbox"))
            ops.signalInboxChanged(CDBInbox(), m_Folder, CFSDBOperations::Store);
        else if (call == QLatin1String("purged"))
            ops.signalFilePurged(CDBFile());
        else if (call == QLatin1String("unpurged"))
            ops.signalFileUnpurged(CDBFile());
        else
            ops.signalVersionsChanged({CDBVersion(), m_Version}, CFSDBOperations::Store);
        QCOMPARE(capture.assertConditions(), QStringList{condition});
        QVERIFY(recorder.names.isEmpty());
    }

    void gatedFunctionsNeedASpace()
    {
        CLogCapture capture;
        CFSDBOperations ops(nullptr, nullptr);
        CFsdbSignalsRecorder recorder(ops);
        ops.signalPathChanged(m_File, CFSDBOperations::Store);
        ops.signalFilesChanged(CDBFileList({m_File}), CFSDBOperations::Store);
        ops.signalVersionChanged(m_Version, CFSDBOperations::Store);
        ops.signalVersionsChanged({m_Version}, CFSDBOperations::Store);
        ops.signalNewFileVersionReceived(m_File, m_Version);
        ops.signalInboxChanged(m_Inbox, m_Folder, CFSDBOperations::Store);
        ops.signalTrashContentChanged(CDBFile(), m_File);
        ops.signalFilePurged(m_File);
        ops.signalFileUnpurged(m_File);
        // One entry for each of the nine calls above: every one of them fails on the missing
        // Space, and none raises a second assertion.
        QCOMPARE(capture.assertConditions(), QStringList(QVector<QString>(9, QStringLiteral("m_Space")).toList()));
        QVERIFY(recorder.names.isEmpty());
        // The delay signals do not look at the Space.
        ops.signalFileAllUndelayed(3, CDelayedEventManager::FDT_Locked);
        QCOMPARE(recorder.names, QStringList{"fileAllUndelayed"});
    }

    // The purge signals carry a full path besides the record: the root of the Space followed by
    // the file's path inside it.
    void purgePaths()
    {
        CFSDBOperations ops(m_Space.data(), nullptr);
        QList<CPath> purged;
        QList<CPath> unpurged;
        connect(&ops, &CFSDBOperations::filePurged, this, [&](CDBFile, CPath p) { purged << p; });
        connect(&ops, &CFSDBOperations::fileUnpurged, this, [&](CDBFile, CPath p) { unpurged << p; });
        ops.signalFilePurged(m_File);
        ops.signalFileUnpurged(m_File);
        const CPath expected(m_Space->getSpaceRoot().absolutePathAndName(false, false) + "/a/x.txt");
        QCOMPARE(purged, QList<CPath>{expected});
        QCOMPARE(unpurged, QList<CPath>{expected});
        // Both roots are the same in this fixture, so the expected path holds whichever of them
        // the function builds on.
        QCOMPARE(m_Space->getVirtualSpaceRoot(), m_Space->getSpaceRoot());
    }

    // In these rows the signal is due when one side is an empty record or when the Trashed flag
    // differs between the two. A valid record that keeps its flag and only changes its path stays
    // silent.
    void trashContent_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("emits");
        QTest::newRow("added") << "empty" << "file" << true;
        QTest::newRow("deleted for good") << "trashed" << "empty" << true;
        QTest::newRow("moved to the trash") << "file" << "trashed" << true;
        QTest::newRow("restored") << "trashed" << "file" << true;
        QTest::newRow("moved inside the Space") << "file" << "moved" << false;
        QTest::newRow("moved inside the trash") << "trashed" << "trashedMoved" << false;
    }

    void trashContent()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, emits);
        // Turns a kind from the table into a record; "empty" is a default CDBFile and stands for
        // no entry on that side.
        const auto record = [this](const QString &kind) {
            if (kind == QLatin1String("empty"))
                return CDBFile();
            CDBFile f = m_File;
            if (kind.startsWith(QLatin1String("trashed")))
                f.setFlag(CDBFileFlag::Trashed, true);
            // The shortened ending matches "moved" as well as "trashedMoved", whose M is a
            // capital. "trashed" ends differently and keeps its path.
            if (kind.endsWith(QLatin1String("oved")))
                f.setPath(QStringLiteral("/b/"));
            return f;
        };
        CFSDBOperations ops(m_Space.data(), nullptr);
        QList<quint32> ids;
        connect(&ops, &CFSDBOperations::trashContentChanged, this, [&](quint32 id) { ids << id; });
        ops.signalTrashContentChanged(record(before), record(after));
        // The signal carries the ID of the Space and not of the file. Comparing lists also makes
        // sure that it is emitted once only.
        QCOMPARE(ids, emits ? QList<quint32>{m_Space->getSpaceID()} : QList<quint32>());
    }
};

// The moc file has to be included after the class because a Q_OBJECT class defined in a .cpp file
// gets its meta-object code that way.
KM_TEST_MAIN(TestFsdbSignals)
#include "tst_fsdbsignals.moc"
