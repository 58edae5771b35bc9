#include "sync/SynchronizerTask.h"

#include <QCoreApplication>

namespace {
// The budget of one run.
constexpr qint64 kSynchronizerTaskSliceMs = 10000;
} // namespace

CSynchronizerTask::CSynchronizerTask(quint32 spaceID)
    : CSynchronizerTask(TaskSynchronizer, spaceID, QStringLiteral("CSynchronizerTask"),
        QCoreApplication::translate("CSynchronizerTask", "Synchronizing"))
{
}

CSynchronizerTask::CSynchronizerTask(
    Task taskType, quint32 spaceID, const QString &taskName, const QString &description)
    : CSpaceTask(taskType, spaceID, taskName, description, kSynchronizerTaskSliceMs)
{
}

CSynchronizerTask::~CSynchronizerTask() = default;
