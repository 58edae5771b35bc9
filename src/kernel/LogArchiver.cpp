/*
 * Holds the registered archiver in an atomic pointer, so a thread that gets it also sees it fully
 * constructed.
 */
#include "kernel/LogArchiver.h"

#include <atomic>

namespace {
std::atomic<ILogArchiver *> g_LogArchiver {nullptr};
} // namespace

ILogArchiver *ILogArchiver::get()
{
    return g_LogArchiver.load(std::memory_order_acquire);
}

void ILogArchiver::setArchiver(ILogArchiver *archiver)
{
    g_LogArchiver.store(archiver, std::memory_order_release);
}
