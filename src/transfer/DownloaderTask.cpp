#include "transfer/DownloaderTask.h"

#include <QCoreApplication>

CDownloaderTask::CDownloaderTask(quint32 spaceID)
    : CSpaceTask(TaskDownloader, spaceID, QStringLiteral("CDownloaderTask"),
        QCoreApplication::translate("CDownloaderTask", "Downloading"), 10000)
{
}

CDownloaderTask::~CDownloaderTask() = default;
