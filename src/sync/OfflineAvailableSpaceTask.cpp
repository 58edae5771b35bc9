#include "sync/OfflineAvailableSpaceTask.h"

#include <QCoreApplication>

COfflineAvailableSpaceTask::COfflineAvailableSpaceTask(quint32 spaceID)
    : CSpaceOfflineAvailableTask(TaskOfflineAvailableSpace, spaceID,
        QStringLiteral("COfflineAvailableSpaceTask"),
        QCoreApplication::translate("COfflineAvailableSpaceTask", "Handle offline available files"),
        120000)
{
}

COfflineAvailableSpaceTask::~COfflineAvailableSpaceTask() = default;
