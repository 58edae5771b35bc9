#include "snapshots/SnapshotTask.h"

#include <QCoreApplication>

CSnapshotTask::CSnapshotTask(quint32 spaceID)
    : CSpaceTask(TaskSnapshot, spaceID, QStringLiteral("CSnapshotTask"),
        QCoreApplication::translate("CSnapshotTask", "Snapshot"), -1)
{
}

CSnapshotTask::~CSnapshotTask() = default;
