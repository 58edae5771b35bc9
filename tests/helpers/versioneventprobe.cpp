// Child program for the crash test of a version read from the log.
//
//   versioneventprobe <folder>
//     Makes the Space "Docs" on a fresh database in the kept folder, with
//     the member bob and the file "/a.txt" of one version, and queues bob's
//     new version of it as an incoming row. A trigger calls block_here()
//     when the row is about to be removed, which the synchronizer task does
//     right after the handler committed. Prints "DB <file>", "SPACE <id>",
//     "FILE <id>", "EVENT <row id>", then BLOCKED from inside block_here(),
//     which waits to be killed. Exit 1: the set-up failed; 3: the task
//     returned at all.
#include <cstdio>
#include <unistd.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QThread>
#include <QVariant>

#include <sqlite3.h>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "support/DBFixture.h"
#include "support/DelayedEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/SynchronizerTask.h"
#include "support/TestMain.h"

namespace {

void versionEventProbeBlock(sqlite3_context *context, int, sqlite3_value **)
{
    const char text[] = "BLOCKED\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
    Q_UNUSED(ignored)
    for (;;)
        QThread::sleep(1);
    sqlite3_result_null(context);
}

bool versionEventProbeRegister()
{
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection || !(connection->isOpen() || connection->openConnection()))
        return false;
    sqlite3 *db = *static_cast<sqlite3 *const *>(connection->driver()->handle().constData());
    return sqlite3_create_function(db, "block_here", 0, SQLITE_UTF8, nullptr, &versionEventProbeBlock, nullptr, nullptr)
        == SQLITE_OK;
}

int versionEventProbeRun(const QString &folder)
{
    CFakeClock clock;
    CScopedTaskManager tasks(true);
    CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
    CSpaceFixture fixture(folder);
    if (!fixture.isValid() || fixture.isReopened())
        return 1;
    const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Docs"));
    if (!space || !versionEventProbeRegister())
        return 1;
    space->setEnabled(true);
    const quint32 spaceID = space->getSpaceID();
    CSpaceFixture::MemberOptions bob;
    bob.userName = QStringLiteral("bob");
    bob.rights = 0x7FF;
    bob.devices << CSpaceFixture::DeviceOptions();
    const CSpaceFixture::Member member = fixture.addMember(spaceID, bob);
    const QByteArray device = member.deviceGlobalIDs.value(0).toLatin1();
    if (device.isEmpty())
        return 1;

    CSpaceTreeBuilder tree(fixture.db(), spaceID);
    CSpaceTreeBuilder::Options one;
    one.inFS = false;
    const quint32 fileID = tree.file(QStringLiteral("/a.txt"), "first", one);
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(fileID, &ok);
    const CDBVersion current = CDBVersion::getEntryByID(tree.versionID(QStringLiteral("/a.txt")), &ok);
    if (!ok || fileID == 0)
        return 1;

    CEvent ev = DelayedEventTestUtil::createVersion(CEventType::ET_NewFileVersion, file.getGlobalID(),
        QByteArrayLiteral("BOBS-VERSION"), QStringLiteral("/"), QStringLiteral("a.txt"));
    ev.setUserGlobalID(device);
    ev.setUserName(QStringLiteral("bob"));
    CCreateFileVersionEvent &view = ev.m_CreateFileVersionEvent;
    view.setParentVersionGlobalID(current.getGlobalID());
    view.setResourceGlobalID(QByteArrayLiteral("bobs-res"));
    view.setFingerPrint(QByteArray(16, 'b'));
    view.setFileCreatorID(device);
    view.setVersionCreatorID(device);
    view.setFileCreateTime(QDateTime(QDate(2029, 12, 1), QTime(8, 0), Qt::UTC));
    view.setVersionCreateTime(QDateTime(QDate(2029, 12, 30), QTime(8, 0), Qt::UTC));
    view.setPermissions(QFileDevice::Permissions(0x6644));
    const unsigned int eventID = DelayedEventTestUtil::queueIncoming(spaceID, ev);
    if (eventID == 0)
        return 1;
    std::printf("DB %s\nSPACE %u\nFILE %u\nEVENT %u\n", qPrintable(fixture.db().filePath()), spaceID, fileID, eventID);
    std::fflush(stdout);

    if (!CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER versionEventProbeBlock BEFORE DELETE ON tbl_eventin "
                                          "BEGIN SELECT block_here(); END"))
             .execute())
        return 1;
    CSynchronizerTask task(spaceID);
    task.prepareTask();
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
    return 3;
}

} // namespace

static int versioneventprobeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    resetTaskGates();
    if (argc != 2)
        return 2;
    return versionEventProbeRun(QString::fromLocal8Bit(argv[1]));
}
KM_HELPER_MAIN(versioneventprobeMain)
