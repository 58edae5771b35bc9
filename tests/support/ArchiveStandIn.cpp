/*
 * Puts itself in place of the process-wide archive manager when built and restores the previous
 * one when destroyed, so nested instances must go in reverse order. A copy is counted and
 * recorded, then the test's hook runs, and only then is the mode read, so the hook can still
 * decide how that copy ends.
 */
#include "support/ArchiveStandIn.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

CArchiveStandIn::CArchiveStandIn()
{
    m_Previous = CArchiveManager::setInstanceForTesting(this);
}

CArchiveStandIn::~CArchiveStandIn()
{
    CArchiveManager::setInstanceForTesting(m_Previous);
}

QList<CPath> CArchiveStandIn::sources() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Sources;
}

bool CArchiveStandIn::copyToArchive(std::function<bool()> continuation, quint32 spaceID, const CPath &source,
    const QByteArray &versionGlobalID, QByteArray &resourceID, QByteArray &md5, bool flag)
{
    ++m_Calls;
    {
        QMutexLocker locker(&m_Mutex);
        m_Sources.append(source);
    }
    // Runs with m_Mutex released, so the hook may call sources() without a deadlock.
    if (onCopy)
        onCopy();
    switch (Mode(m_Mode.load())) {
    case Store:
        return CArchiveManager::copyToArchive(continuation, spaceID, source, versionGlobalID, resourceID, md5, flag);
    case Refuse:
        return false;
    case Block: {
        // write() bypasses stdio buffering, which a killed process would never flush.
        const char text[] = "BLOCKED\n";
        const ssize_t ignored = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
        Q_UNUSED(ignored)
        for (;;)
            QThread::sleep(1);
    }
    case Hash:
        break;
    }
    QFile in(source.absolutePathAndName());
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&in))
        return false;
    md5 = hash.result();
    // Refused copies count too: after two of them this yields "standin3".
    resourceID = "standin" + QByteArray::number(m_Calls.load());
    return true;
}
