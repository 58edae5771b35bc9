#pragma once

// The compression filter: per-path zlib parameters for new version package
// entries, read from the file named by the setting "compression-filter-file".
//
// One rule a line, "key=value;key=value:pattern" (keys: level, windowbits,
// memlevel, strategy); the pattern is a case-insensitive wildcard on the
// file's absolute path. Blank lines and lines starting with "#" are skipped;
// a bad line is logged under [Warning] and dropped; of two rules with the
// same pattern the first is kept. The first matching rule wins.

#include <QList>
#include <QReadWriteLock>
#include <QRegExp>
#include <QString>

#include "kernel/Kernel.h"

class CPath;

// One rule of the filter; the defaults are the values used without a rule.
class CFilterItem
{
public:
    CFilterItem();
    virtual ~CFilterItem();
    CFilterItem(const CFilterItem &other) = default;
    CFilterItem &operator=(const CFilterItem &other) = default;

    // Parses one rule line; false (logged) when the line is not a valid rule.
    bool setFilter(QString line);
    // Whether the pattern matches the whole path.
    bool isMatch(const QString &path) const;

    QString getFilter() const { return m_Filter; }
    QString getPattern() const { return m_RegExp.pattern(); }
    int getLevel() const { return m_Level; }
    int getWindowBits() const { return m_WindowBits; }
    int getMemLevel() const { return m_MemLevel; }
    int getStrategy() const { return m_Strategy; }

private:
    QString m_Filter;
    QRegExp m_RegExp;
    int m_Level = -1;
    int m_WindowBits = -15;
    int m_MemLevel = 8;
    int m_Strategy = 0;
};

class CCompressionFilter : public CKernel
{
    Q_DISABLE_COPY(CCompressionFilter)

public:
    // Loads the file of the setting "compression-filter-file" once.
    CCompressionFilter();
    virtual ~CCompressionFilter();

    // Replaces the rules by those of the file; false (rules kept) when the
    // file is missing or cannot be read.
    bool loadFromFile(const CPath &path);
    // The first rule matching the path's absolute form, copied into item;
    // false (item untouched) without a match.
    bool findFilter(const CPath &path, CFilterItem &item) const;
    int count() const;

private:
    mutable QReadWriteLock m_Lock;
    QList<CFilterItem> m_Filters;
};
