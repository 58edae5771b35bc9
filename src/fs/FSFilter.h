#pragma once

// The one process-wide list of ignore filters: regular expressions for the
// paths the agent leaves alone (temporary and lock files of office programs,
// desktop metadata, trash and index folders of other systems, 8.3 short
// names, names with a backslash, the agent's own marker files). The watcher,
// the scanner, the file and database operations, the name validator and the
// JSON API ask isFiltered() before they look at a path, from their own
// threads; boot adds the patterns of the filter file once.
//
// Every filter is case-insensitive and is searched for anywhere in the
// path's absolute text, which starts with "/" both for local paths and for
// Space paths in their database form. Filters are compiled once when added.
// The list is guarded by a non-recursive read/write lock that no operation
// holds while calling another.

#include <QList>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QString>

class CPath;

class CFSFilter
{
public:
    // The process-wide list; null once it was destroyed at exit.
    static CFSFilter *instance();
    static bool exists();
    static bool isDestroyed();

    // Starts with the sixteen built-in filters.
    CFSFilter();
    virtual ~CFSFilter();

    // Adds the built-in filters.
    void initialize();
    // Compiles the pattern case-insensitively; an invalid one is logged,
    // asserted and refused. A duplicate is not added twice.
    bool addFilter(const QString &pattern);
    // Adds in order, skipping duplicates; stops at the first invalid one
    // (logged and asserted) and keeps those added before it.
    bool addFilter(const QList<QRegularExpression> &filters);
    // Adds the patterns of a filter file to the current list; false when the
    // file gave no expression.
    bool loadFromFile(const CPath &file);
    // Removes every filter, the built-in ones included.
    void clear();
    bool isFiltered(const CPath &path) const;
    // A copy of the list in its order, for diagnostics.
    QList<QRegularExpression> filters() const;

private:
    Q_DISABLE_COPY(CFSFilter)

    // Rebuilds m_Combined from m_Filters; called with the write lock held.
    void combineLocked();

    // Guards the members below; not recursive.
    mutable QReadWriteLock m_Lock;
    QList<QRegularExpression> m_Filters; // in the order added, without duplicates
    // All filters as one alternation, so that a path costs one match instead
    // of one per filter; unused (m_CombinedUsable false) when a pattern could
    // mean something else inside it (back references, recursion, verbs).
    QRegularExpression m_Combined;
    bool m_CombinedUsable = false;
};

// The object the process-wide holder creates; adds nothing.
class CFSFilterSingleton : public CFSFilter
{
public:
    CFSFilterSingleton() = default;
    ~CFSFilterSingleton() override = default;
};
