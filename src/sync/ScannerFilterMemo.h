#pragma once

// The ignore filter's answers for the entries of a Space's folders, kept per
// Space for the life of the process, so that a rescan of an unchanged folder
// asks the filter's regular expressions nothing. An answer depends only on
// the entry's Space path and the filter's list, so it holds for as long as
// that list is the same; a listing that finds another list starts afresh.
//
// Per folder the names are kept in the order the last listing met them;
// a listing that meets them in the same order takes each answer from the
// remembered name at its cursor (a name missing or added on the way costs
// one filter question). The folder's record is replaced by what its listing
// asked, once the listing of the folder completed.
//
// The scanner's disk listing uses it through CScannerFilterMemo::CListing on
// its thread. The Spaces' records are guarded by one mutex, a Space's record
// by its own, each held only inside one call and never while the filter is
// asked. A listing keeps what it learnt only while the Space's record still
// belongs to the filter list the listing started with (its generation).

#include <QBitArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>
#include <QStringView>
#include <QVector>

class CFSFilter;

class CScannerFilterMemo
{
    Q_DISABLE_COPY(CScannerFilterMemo)

    struct SFolder
    {
        QString names;
        QVector<int> ends;
        QBitArray filtered;
    };
    struct SSpace
    {
        QMutex mutex;
        QList<QRegularExpression> filters;
        quint64 generation = 0;
        QHash<QString, QSharedPointer<SFolder>> folders;
    };

public:
    static CScannerFilterMemo *instance();

    CScannerFilterMemo() = default;
    ~CScannerFilterMemo() = default;

    // One listing of one Space with one filter.
    class CListing
    {
        Q_DISABLE_COPY(CListing)

    public:
        CListing(quint32 spaceID, CFSFilter *filter);
        ~CListing() = default;

        // The folder text ("/" or "/docs/") whose entries follow.
        void beginFolder(const QString &folderText);
        // The filter's answer for folderText + name of the current folder.
        bool isFiltered(QStringView name);
        // The folder's listing completed: its answers replace the old ones.
        void endFolder();

    private:
        CFSFilter *m_Filter;
        QSharedPointer<SSpace> m_Space;
        quint64 m_Generation = 0;
        QString m_FolderText;
        QSharedPointer<SFolder> m_Old;
        QSharedPointer<SFolder> m_New;
        int m_Cursor = 0;
    };

    // Forgets a Space's answers (every Space's for 0).
    void clear(quint32 spaceID);

private:
    QSharedPointer<SSpace> space(quint32 spaceID);

    // Guarded by m_Mutex:
    QMutex m_Mutex;
    QHash<quint32, QSharedPointer<SSpace>> m_Spaces;
};
