#include "sync/FSNotificationBuffer.h"

#include <algorithm>

bool CFSNotificationBuffer::add(const QList<CPath> &folders)
{
    bool added = false;
    for (const CPath &folder : folders) {
        if (folder.isEmpty() || m_Folders.contains(folder))
            continue;
        m_Folders.append(folder);
        added = true;
    }
    return added;
}

QList<CPath> CFSNotificationBuffer::getAll(bool clear)
{
    QList<CPath> folders = m_Folders;
    std::sort(folders.begin(), folders.end(), [](const CPath &a, const CPath &b) {
        return a.absolutePathAndName() < b.absolutePathAndName();
    });
    if (clear)
        m_Folders.clear();
    return folders;
}
