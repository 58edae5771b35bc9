#include "core/FileWork.h"

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

#include "db/DBConnection.h"
#include "kernel/ApplicationState.h"
#include "kernel/Logging.h"

namespace {

// A 10 GiB file takes some 20 s to hash or copy: a few such items ahead of
// a request still leave it well inside this.
const int kFileWorkDefaultBoundMs = 300 * 1000;

struct FileWorkLine
{
    CWorkThread *line = nullptr;
    // Shared with the continue tests of the line's items, which may
    // outlive a stop that gave up waiting.
    std::shared_ptr<std::atomic<bool>> stopped;
    int boundMs = kFileWorkDefaultBoundMs;
};

FileWorkLine &fileWorkLine()
{
    static FileWorkLine line;
    return line;
}

QMutex fileWorkHookMutex;
// Guarded by fileWorkHookMutex:
std::function<void()> fileWorkHook;

void fileWorkStopAtExit()
{
    kmStopFileLine();
}

} // namespace

CWorkThread *kmFileLine()
{
    FileWorkLine &all = fileWorkLine();
    if (!CApplicationState::isRunning()) {
        KM_INFO << "Refused file work: the application is stopping.";
        return nullptr;
    }
    if (!all.line) {
        // The copy out of the version cache records its package's access
        // time: nothing of one item stays bound to the thread for the next.
        all.line = new CWorkThread(QStringLiteral("FileLine"), [] { CDBConnection::release(); });
        all.line->setBoundMs(all.boundMs);
        all.stopped = std::make_shared<std::atomic<bool>>(false);
        static bool routineAdded = false;
        if (!routineAdded) {
            routineAdded = true;
            qAddPostRoutine(&fileWorkStopAtExit);
        }
    }
    return all.line;
}

KmFileProceed kmFileLineProceed()
{
    const std::shared_ptr<std::atomic<bool>> stopped = fileWorkLine().stopped;
    return [stopped] {
        std::function<void()> hook;
        {
            QMutexLocker locker(&fileWorkHookMutex);
            hook = fileWorkHook;
        }
        if (hook)
            hook();
        return (!stopped || !stopped->load()) && CApplicationState::isRunning();
    };
}

void kmBeginStopFileLine()
{
    FileWorkLine &all = fileWorkLine();
    if (!all.line)
        return;
    all.stopped->store(true);
    all.line->beginStop();
}

bool kmStopFileLine(unsigned long boundMs)
{
    FileWorkLine &all = fileWorkLine();
    if (!all.line)
        return true;
    kmBeginStopFileLine();
    CWorkThread *line = all.line;
    all.line = nullptr;
    all.stopped.reset();
    // A line that did not end has logged so itself.
    const bool ended = line->stop(boundMs);
    delete line;
    return ended;
}

int kmFileLinePendingCount()
{
    const CWorkThread *line = fileWorkLine().line;
    return line ? line->pendingCount() : 0;
}

void kmSetFileLineBoundMs(int ms)
{
    FileWorkLine &all = fileWorkLine();
    all.boundMs = ms > 0 ? ms : kFileWorkDefaultBoundMs;
    if (all.line)
        all.line->setBoundMs(all.boundMs);
}

void kmSetFileLineProgressHookForTesting(std::function<void()> hook)
{
    QMutexLocker locker(&fileWorkHookMutex);
    fileWorkHook = std::move(hook);
}
