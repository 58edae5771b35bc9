#include "core/FileWork.h"

#include <atomic>
#include <memory>

#include <QCoreApplication>

#include "db/DBConnection.h"
#include "kernel/ApplicationState.h"
#include "kernel/Logging.h"

namespace {

// A support request's zip of a full log folder takes seconds; a few file
// steps ahead of a request still leave it well inside this.
const int kFileWorkBoundMs = 300 * 1000;

struct CFileWorkLine
{
    CWorkThread *line = nullptr;
    // Shared with the continue tests handed out, which may outlive a stop
    // that gave up waiting.
    std::shared_ptr<std::atomic<bool>> stopped;
};

CFileWorkLine &fileWorkLine()
{
    static CFileWorkLine line;
    return line;
}

void fileWorkStopAtExit()
{
    kmStopFileLine();
}

} // namespace

CWorkThread *kmFileLine()
{
    CFileWorkLine &all = fileWorkLine();
    if (!CApplicationState::isRunning()) {
        KM_INFO << "Refused file work: the application is stopping.";
        return nullptr;
    }
    if (!all.line) {
        // Nothing of one item stays bound to the thread for the next.
        all.line = new CWorkThread(QStringLiteral("FileLine"), [] { CDBConnection::release(); });
        all.line->setBoundMs(kFileWorkBoundMs);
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
    return [stopped] { return (!stopped || !stopped->load()) && CApplicationState::isRunning(); };
}

void kmBeginStopFileLine()
{
    CFileWorkLine &all = fileWorkLine();
    if (!all.line)
        return;
    all.stopped->store(true);
    all.line->beginStop();
}

bool kmStopFileLine(unsigned long boundMs)
{
    CFileWorkLine &all = fileWorkLine();
    if (!all.line)
        return true;
    kmBeginStopFileLine();
    CWorkThread *const line = all.line;
    all.line = nullptr;
    all.stopped.reset();
    const bool ended = line->stop(boundMs);
    delete line;
    return ended;
}

int kmFileLinePendingCount()
{
    const CWorkThread *line = fileWorkLine().line;
    return line ? line->pendingCount() : 0;
}
