#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "core/Task.h"
#include "transfer/DownloaderTask.h"

namespace {
constexpr int kSpaceTasksCount = 32;
constexpr int kSpaceTasksDownloader = 6;
} // namespace

QBitArray CSpace::getTaskRunnability(const QBitArray &toCheck) const
{
    QBitArray result(kSpaceTasksCount);
    for (int i = 0; i < toCheck.size() && i < kSpaceTasksCount; ++i) {
        if (toCheck.testBit(i))
            result.setBit(i, i == kSpaceTasksDownloader ? isDownloaderRunnable() : true);
    }
    return result;
}

const QBitArray &CSpace::transferRunnabilityMask()
{
    static const QBitArray mask = [] {
        QBitArray bits(kSpaceTasksCount);
        for (int i : {6, 9, 10, 19, 25})
            bits.setBit(i);
        return bits;
    }();
    return mask;
}

void CSpace::toggleTasksByRunnability(const QBitArray &oldRunnability, const QBitArray &newRunnability, bool)
{
    if (oldRunnability.size() == kSpaceTasksCount && newRunnability.size() == kSpaceTasksCount
        && oldRunnability.testBit(kSpaceTasksDownloader) != newRunnability.testBit(kSpaceTasksDownloader))
        toggleTask(m_DownloaderTask.get(), newRunnability.testBit(kSpaceTasksDownloader));
}

void CSpace::toggleTask(CTask *task, bool on)
{
    if (!task)
        return;
    if (on)
        task->scheduleAsap(false);
    else
        task->unschedule();
}

void CSpace::toggleTransferTasks() { toggleTask(m_DownloaderTask.get(), isDownloaderRunnable()); }

void CSpace::toggleFileSystemTasks(bool) {}

bool CSpace::isDownloaderRunnable() const
{
    return !d->m_Errors.testFlag(E_DataVolumeFull) && !isOffline(Errors());
}
