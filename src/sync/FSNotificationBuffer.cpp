#include "sync/FSNotificationBuffer.h"

bool CFSNotificationBuffer::add(const QList<CPath> &folders)
{
    bool added = false;
    for (const CPath &folder : folders) {
        bool covered = false;
        for (const CPath &buffered : qAsConst(m_Folders)) {
            if (buffered == folder || folder.isSubPath(buffered)) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            m_Folders.append(folder);
            added = true;
        }
    }
    return added;
}

QList<CPath> CFSNotificationBuffer::getAll(bool clear)
{
    const QList<CPath> folders = m_Folders;
    if (clear)
        m_Folders.clear();
    return folders;
}
