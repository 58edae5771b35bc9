#include "sync/DelayedSynchronizerTask.h"

#include <QCoreApplication>

CDelayedSynchronizerTask::CDelayedSynchronizerTask(quint32 spaceID)
    : CSynchronizerTask(TaskDelayedSynchronizer, spaceID,
        QStringLiteral("CDelayedSynchronizerTask"),
        QCoreApplication::translate("CDelayedSynchronizerTask", "Synchronizing"))
{
}

CDelayedSynchronizerTask::~CDelayedSynchronizerTask() = default;
