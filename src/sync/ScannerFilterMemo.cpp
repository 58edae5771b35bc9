/*
 * Remembers the ignore filter's answers per folder, so that a repeated listing compares names
 * instead of running expressions. A listing takes its Space's record on construction, then calls
 * beginFolder(), isFiltered() per entry and endFolder() for each folder. Without that last call
 * the new answers are dropped and the previous ones stay.
 */
#include "sync/ScannerFilterMemo.h"

#include <QGlobalStatic>
#include <QMutexLocker>

#include "fs/FSFilter.h"
#include "misc/Path.h"

Q_GLOBAL_STATIC(CScannerFilterMemo, kmScannerFilterMemo)

CScannerFilterMemo *CScannerFilterMemo::instance()
{
    return kmScannerFilterMemo();
}

QSharedPointer<CScannerFilterMemo::SSpace> CScannerFilterMemo::space(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    // The reference points into the hash and is used only under the lock; the caller gets a shared
    // copy, which outlives clear().
    QSharedPointer<SSpace> &record = m_Spaces[spaceID];
    if (!record)
        record = QSharedPointer<SSpace>::create();
    return record;
}

void CScannerFilterMemo::clear(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    if (spaceID == 0)
        m_Spaces.clear();
    else
        m_Spaces.remove(spaceID);
}

CScannerFilterMemo::CListing::CListing(quint32 spaceID, CFSFilter *filter)
    : m_Filter(filter)
{
    if (!filter || spaceID == 0)
        return;
    CScannerFilterMemo *memo = CScannerFilterMemo::instance();
    if (!memo)
        return;
    m_Space = memo->space(spaceID);
    const QList<QRegularExpression> filters = filter->filters();
    QMutexLocker locker(&m_Space->mutex);
    // Answers given under another list of filters are worth nothing.
    if (filters != m_Space->filters) {
        m_Space->folders.clear();
        m_Space->filters = filters;
        // A listing begun under the former filters keeps the old number, so its next beginFolder()
        // finds no answers and its endFolder() stores none.
        ++m_Space->generation;
    }
    m_Generation = m_Space->generation;
}

void CScannerFilterMemo::CListing::beginFolder(const QString &folderText)
{
    m_FolderText = folderText;
    m_Cursor = 0;
    m_New.reset();
    m_Old.reset();
    if (!m_Space)
        return;
    {
        // A stored folder record is not changed again, only replaced, so m_Old can be read after
        // the lock is released.
        QMutexLocker locker(&m_Space->mutex);
        if (m_Space->generation == m_Generation)
            m_Old = m_Space->folders.value(folderText);
    }
    m_New = QSharedPointer<SFolder>::create();
    if (m_Old) {
        m_New->names.reserve(m_Old->names.size());
        m_New->ends.reserve(m_Old->ends.size());
    }
}

bool CScannerFilterMemo::CListing::isFiltered(QStringView name)
{
    bool filtered = false;
    bool known = false;
    if (m_Old) {
        const SFolder &old = *m_Old;
        // The name at the cursor, or the one after it (one name gone).
        for (int step = 0; step < 2 && !known; ++step) {
            // Remembered a, b, c and now a, c: at cursor 1 b differs, c matches one step on, and
            // the cursor moves to 3. If neither fits, it stays.
            const int at = m_Cursor + step;
            if (at >= old.ends.size())
                break;
            // Each end is the offset past its name: "ab" and "cde" are kept as "abcde" with ends 2
            // and 5.
            const int begin = at == 0 ? 0 : old.ends.at(at - 1);
            const QStringView remembered(old.names.constData() + begin, old.ends.at(at) - begin);
            if (remembered == name) {
                filtered = old.filtered.testBit(at);
                known = true;
                m_Cursor = at + 1;
            }
        }
    }
    if (!known)
        filtered = m_Filter && m_Filter->isFiltered(CPath(m_FolderText + name.toString()));
    if (m_New) {
        SFolder &fresh = *m_New;
        fresh.names.append(name.data(), int(name.size()));
        fresh.ends.append(fresh.names.size());
        const int index = fresh.ends.size() - 1;
        // Doubling from 64 bits avoids a resize per name; endFolder() cuts the array to the real
        // count.
        if (fresh.filtered.size() <= index)
            fresh.filtered.resize(qMax(64, fresh.filtered.size() * 2));
        fresh.filtered.setBit(index, filtered);
    }
    return filtered;
}

void CScannerFilterMemo::CListing::endFolder()
{
    if (m_Space && m_New) {
        m_New->names.squeeze();
        m_New->ends.squeeze();
        m_New->filtered.resize(m_New->ends.size());
        QMutexLocker locker(&m_Space->mutex);
        if (m_Space->generation == m_Generation)
            m_Space->folders.insert(m_FolderText, m_New);
    }
    m_Old.reset();
    m_New.reset();
}
