#pragma once

#include <QByteArray>
#include <QList>
#include <QSharedPointer>

#include "core/Task.h"
#include "misc/Path.h"
#include "snapshots/SnapshotData.h"
#include "support/SpaceFixture.h"

class CSpace;

// A task whose runnability the test decides: runnable for the first
// `runnableCalls` questions (all when negative), never again afterwards.
class CSnapshotTestTask : public CTask
{
public:
    explicit CSnapshotTestTask(int runnableCalls = -1);
    ~CSnapshotTestTask() override;

    void performTask() override { }
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;

    int runnableCalls;
    mutable int calls = 0;
};

// The rows of the rich fixture Space the snapshot tests write and load:
//   members: the local user (creator and owner, one device), bob (two
//   devices), carol (no device);
//   folders /a, /a/b and the virtual /v; files /a/x.txt (2 versions, mode
//   0x7755), /a/b/y.txt (3 versions), the trashed /t.txt (1 version) and the
//   virtual /v/bad:name (1 version, invalid name);
//   comments on x.txt and y.txt; publications of x.txt: active, expired,
//   deleted; global meta values "g1", "g2" and a local "l1"; an inbox on /a/
//   and a deleted one on /a/b/; log details "d1", "d2", a shared entry with
//   two meta values, a local and a remote entry with one each.
struct CSnapshotFixtureSpace
{
    QSharedPointer<CSpace> space;
    quint32 spaceID = 0;
    CSpaceFixture::Member local;
    CSpaceFixture::Member bob;
    CSpaceFixture::Member carol;
    quint32 localDevice = 0;
    QList<quint32> folders;
    QList<quint32> files;
    QList<quint32> versions;
    QList<quint32> comments;
    quint32 activePublication = 0;
    QList<quint32> inboxes;
    QList<quint32> logDetails;
    quint32 sharedLog = 0;
    QList<quint32> sharedLogMetas;
    QByteArray publicationKey;
    QString publicationPath;
};

namespace SnapshotFixture {

// Builds the Space above on the fixture; spaceID 0 on failure.
CSnapshotFixtureSpace build(CSpaceFixture &fixture, const QString &name = QStringLiteral("Snap"));

// Reads a snapshot file through CEncryptedFile: every record until the end
// of the stream; complete is false when the stream ended in anything but a
// clean end.
QList<CSnapshotData> readRecords(const CPath &file, bool *complete = nullptr);
QList<CSnapshotDataType::SnapshotDataType> types(const QList<CSnapshotData> &records);

// The record's own row ID as its view gives it (0 for types without one).
unsigned int recordID(const CSnapshotData &record);

} // namespace SnapshotFixture
