#include "sync/ArchiverTask.h"

#include <QCoreApplication>

CArchiverTask::CArchiverTask(quint32 spaceID)
    : CSpaceTask(TaskArchiver, spaceID, QStringLiteral("CArchiverTask"),
        QCoreApplication::translate("CArchiverTask", "Archiving"), 10000)
{
}

CArchiverTask::~CArchiverTask() = default;

void CArchiverTask::initialize() { }
