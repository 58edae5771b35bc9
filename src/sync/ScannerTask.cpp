#include "sync/ScannerTask.h"

#include <QCoreApplication>

CScannerTask::CScannerTask(quint32 spaceID)
    : CSpaceScanTask(TaskScanner, spaceID, QStringLiteral("CScannerTask"),
        QCoreApplication::translate("CScannerTask", "Scanning"), -1)
{
}

CScannerTask::~CScannerTask() = default;
