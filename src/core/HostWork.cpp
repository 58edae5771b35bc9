/*
 * Keeps one table from host key to worker thread and creates a thread when its key is first asked
 * for. The key functions reduce a URL, a Space or a server record to the text that selects a
 * thread, while the counts and the waiting bound work over the same table. The table has no lock,
 * so callers must stay on the main thread. Stopping empties the table before it waits, and deletes
 * the threads the table owned.
 */
#include "core/HostWork.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>

#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "transfer/HTTPImpl.h"

namespace {

const int kHostWorkDefaultBoundMs = 90 * 1000;

struct HostWorkLines
{
    QHash<QString, CWorkThread *> lines;
    int boundMs = kHostWorkDefaultBoundMs;
};

HostWorkLines &hostWorkLines()
{
    static HostWorkLines lines;
    return lines;
}

void hostWorkStopAtExit()
{
    kmStopHostLines();
}

} // namespace

CWorkThread *kmHostLine(const QString &hostKey)
{
    HostWorkLines &all = hostWorkLines();
    // operator[] enters a null pointer for a new key, and the reference lets the assignment below
    // fill that entry in place; nothing may insert into the table in between.
    CWorkThread *&line = all.lines[hostKey];
    if (!line) {
        // Nothing of one item stays for the next, nor past a database or
        // network reset between them.
        line = new CWorkThread(QStringLiteral("HostLine"), [] {
            CHTTPImpl::releaseThreadNAM();
            CDBConnection::release();
        });
        line->setBoundMs(all.boundMs);
        // Outlives the lines themselves: lines built again after a stop don't register the exit
        // routine twice.
        static bool routineAdded = false;
        if (!routineAdded) {
            routineAdded = true;
            qAddPostRoutine(&hostWorkStopAtExit);
        }
    }
    return line;
}

QString kmHostKeyOfUrlText(const QString &urlText)
{
    if (urlText.isEmpty())
        return QString();
    CTransferUrl url;
    url.setEncodedUrl(urlText.toUtf8());
    return url.asString(CTransferUrl::Scheme | CTransferUrl::Host | CTransferUrl::Port, true,
        CTransferUrl::Unencoded);
}

QString kmHostKeyOfSpace(quint32 spaceID)
{
    CSpaceManager *manager = CSpaceManager::exists() ? CKernel::sSpaceManager() : nullptr;
    if (!manager)
        return QString();
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None);
    return space ? space->getEncodedServerString() : QString();
}

QString kmHostKeyOfServer(quint32 serverID)
{
    CSpaceManager *manager = CSpaceManager::exists() ? CKernel::sSpaceManager() : nullptr;
    if (!manager)
        return QString();
    // Handed out locked, inside its holder.
    const CServerUnlockingPointer server = manager->getServerOrDefault(serverID);
    if (!server)
        return QString();
    // The result is built before `server` is destroyed, so the record is still locked while it is
    // read.
    return server->getEncodedServerString();
}

int kmStopHostLines(unsigned long boundMs)
{
    HostWorkLines &all = hostWorkLines();
    // The loops below walk this local table, so a lookup made during the waits can't reach a line
    // about to be deleted.
    const QHash<QString, CWorkThread *> lines = std::move(all.lines);
    all.lines.clear();
    int hung = 0;
    // Every line is told to quit first; then each is waited for, the whole
    // stop bounded once.
    for (CWorkThread *line : lines)
        line->beginStop();
    QElapsedTimer elapsed;
    elapsed.start();
    for (CWorkThread *line : lines) {
        // The lines share one budget: with 30000 ms and 12000 already spent, the next gets 18000.
        // Once it is overspent the floor of 0 matters, as a negative rest would become a huge
        // unsigned wait.
        const qint64 left = qMax<qint64>(0, qint64(boundMs) - elapsed.elapsed());
        if (!line->stop(ulong(left)))
            ++hung;
        delete line;
    }
    return hung;
}

int kmHostLinesPendingCount()
{
    int pending = 0;
    for (const CWorkThread *line : hostWorkLines().lines)
        pending += line->pendingCount();
    return pending;
}

int kmHostLinePendingCount(const QString &hostKey)
{
    // value() leaves the table alone for an unknown key; operator[] would enter a null pointer
    // that the loops over all lines dereference.
    const CWorkThread *line = hostWorkLines().lines.value(hostKey);
    return line ? line->pendingCount() : 0;
}

void kmSetHostLineBoundMs(int ms)
{
    HostWorkLines &all = hostWorkLines();
    // Kept for lines created later; the loop passes it to those that exist.
    all.boundMs = ms > 0 ? ms : kHostWorkDefaultBoundMs;
    for (CWorkThread *line : all.lines)
        line->setBoundMs(all.boundMs);
}
