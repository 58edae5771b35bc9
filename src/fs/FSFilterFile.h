#pragma once

// The patterns of one ignore-filter file: UTF-8 text (a byte-order mark
// selects another Unicode encoding), one wildcard pattern per line, "#"
// starts a comment, blank lines are skipped. A pattern must match the whole
// absolute path text, so useful ones start with "*" or "/" ("*.bak",
// "*/build/*"). Used on one thread at a time; CFSFilter adds the result to
// the process-wide list.

#include <QList>
#include <QRegularExpression>
#include <QString>

class CPath;

class CFSFilterFile
{
public:
    // True when at least one expression was loaded. A missing or unreadable
    // file gives false without a log entry; an invalid line is logged and skipped.
    bool load(const CPath &file);
    QList<QRegularExpression> getFilter() const { return m_Filters; }

private:
    QList<QRegularExpression> m_Filters;
};

// "invalid filter expression: <pattern> - <reason>"
QString errorMessage(const QRegularExpression &expression);
