#include "core/HostWork.h"

#include <QCoreApplication>

#include "db/DBConnection.h"
#include "misc/WorkThread.h"
#include "transfer/HTTPImpl.h"

namespace {

CWorkThread *g_HostWorkThread = nullptr;

} // namespace

CWorkThread *kmHostWorkThread()
{
    if (!g_HostWorkThread) {
        // Nothing of one item stays for the next, nor past a database or
        // network reset between them.
        g_HostWorkThread = new CWorkThread(QStringLiteral("HostWork"), [] {
            CHTTPImpl::releaseThreadNAM();
            CDBConnection::release();
        });
        static bool routineAdded = false;
        if (!routineAdded) {
            routineAdded = true;
            qAddPostRoutine(&kmStopHostWorkThread);
        }
    }
    return g_HostWorkThread;
}

void kmStopHostWorkThread()
{
    CWorkThread *thread = g_HostWorkThread;
    g_HostWorkThread = nullptr;
    delete thread;
}
