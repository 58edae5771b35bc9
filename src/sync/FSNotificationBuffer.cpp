/*
 * Keeps folder paths in the order they arrived; add and remove report whether the list changed,
 * while getAll hands out a sorted copy and so leaves the stored order alone.
 */
#include "sync/FSNotificationBuffer.h"

#include <algorithm>

#include <QDebug>

bool CFSNotificationBuffer::add(const QList<CPath> &folders)
{
    bool added = false;
    for (const CPath &folder : folders) {
        // The test sees paths appended earlier in this loop, so /a, /a, /b given to an empty
        // buffer leaves two entries.
        if (folder.isEmpty() || m_Folders.contains(folder))
            continue;
        m_Folders.append(folder);
        added = true;
    }
    return added;
}

bool CFSNotificationBuffer::remove(const QList<CPath> &folders)
{
    bool removed = false;
    for (const CPath &folder : folders) {
        if (folder.isEmpty())
            continue;
        // Equality only: removing /a leaves /a/b buffered.
        if (m_Folders.removeAll(folder) > 0)
            removed = true;
    }
    return removed;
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

QDebug operator<<(QDebug stream, const CFSNotificationBuffer &buffer)
{
    QDebugStateSaver saver(stream);
    QStringList texts;
    for (const CPath &folder : buffer.list())
        texts << folder.absolutePathAndName();
    stream.nospace().noquote() << "(" << texts.join(QStringLiteral(", ")) << ")";
    return stream;
}
