// Hand-off delay of the task threads: from schedule(0) on an idle ASAP queue
// to the start of performTask(), and from a timed task's due time to its
// start, as p50 and p99 over many hand-offs with the default idle period.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>

#include "BenchSupport.h"
#include "core/Task.h"
#include "core/TaskManager.h"

namespace {
using BenchClock = std::chrono::steady_clock;

// Records when its perform started and tells the waiting benchmark.
class CHandOffTask : public CTask
{
public:
    CHandOffTask()
        : CTask(TaskCleanupArchive, QStringLiteral("CHandOffTask"), QString(), -1)
    {
    }

    void performTask() override
    {
        const auto steady = BenchClock::now();
        const auto wall = std::chrono::system_clock::now();
        std::lock_guard<std::mutex> locker(m_Mutex);
        m_StartSteady = steady;
        m_StartWall = wall;
        m_Started = true;
        m_Condition.notify_all();
    }

    void arm()
    {
        std::lock_guard<std::mutex> locker(m_Mutex);
        m_Started = false;
    }

    // False when the perform did not start within the timeout.
    bool waitStarted(BenchClock::time_point *steady, std::chrono::system_clock::time_point *wall)
    {
        std::unique_lock<std::mutex> locker(m_Mutex);
        if (!m_Condition.wait_for(locker, std::chrono::seconds(10), [this] { return m_Started; }))
            return false;
        *steady = m_StartSteady;
        *wall = m_StartWall;
        return true;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
    bool m_Started = false;
    BenchClock::time_point m_StartSteady;
    std::chrono::system_clock::time_point m_StartWall;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index
        = std::min(values.size() - 1, static_cast<size_t>(fraction * double(values.size())));
    return values[index];
}

// Delay 0: the ASAP queue; otherwise the timed queue, due after delayMs.
void handOff(benchmark::State &state, quint64 delayMs)
{
    const int count = int(state.range(0));
    CTask::setTasksMayStart(true);
    CTaskManager::Options options;
    options.syncToFileSystemSupported = false;
    CTaskManager manager(options);
    CTaskManager *previous = CTaskManager::setInstanceForTesting(&manager);
    manager.initialize();
    std::vector<double> delaysMs;
    {
        CHandOffTask task;
        std::mt19937 random(7);
        for (auto _ : state) {
            for (int i = 0; i < count; ++i) {
                // A short, varying pause: the threads are idle when the task comes.
                std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 2000));
                task.arm();
                const auto before = BenchClock::now();
                task.schedule(delayMs);
                const quint64 dueMs = task.getCurrentScheduleInfo().getExecTime();
                BenchClock::time_point steady;
                std::chrono::system_clock::time_point wall;
                if (!task.waitStarted(&steady, &wall)) {
                    state.SkipWithError("a task did not start within 10 s");
                    break;
                }
                double delay = 0;
                if (delayMs == 0) {
                    delay = std::chrono::duration<double, std::milli>(steady - before).count();
                } else {
                    const double startMs = std::chrono::duration<double, std::milli>(
                        wall.time_since_epoch())
                                               .count();
                    delay = startMs - double(dueMs);
                }
                delaysMs.push_back(delay);
                // Back to idle before the next one.
                while (task.isInPerform())
                    std::this_thread::yield();
            }
        }
        CTask::unscheduleAllTasks();
    }
    manager.shutdownTasks(true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    CTaskManager::setInstanceForTesting(previous);
    state.counters["p50_ms"] = percentile(delaysMs, 0.50);
    state.counters["p99_ms"] = percentile(delaysMs, 0.99);
    state.counters["max_ms"] = percentile(delaysMs, 1.0);
    state.counters["handoffs"] = double(delaysMs.size());
}

void asapHandOff(benchmark::State &state)
{
    handOff(state, 0);
}
void timedHandOff(benchmark::State &state)
{
    handOff(state, 20);
}

BENCHMARK(asapHandOff)->Arg(benchSmokeSize(1000, 20))->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(timedHandOff)->Arg(benchSmokeSize(1000, 20))->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    return kmBenchRun(argc, argv);
}
