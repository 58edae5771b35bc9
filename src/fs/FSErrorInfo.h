#pragma once

#include <QString>

// The last operating-system error of one file-system object (a file, a
// folder, a path's information). Operations that fail store errno here, so a
// caller can ask for the cause after the fact; the value is a cache of the
// last failure, not part of the object's value, which is why const operations
// may store it. Belongs to one thread at a time, like the object it is part of.
class CFSErrorInfo
{
public:
    CFSErrorInfo();
    virtual ~CFSErrorInfo();

    int getLastErrorCode() const { return m_LastErrorCode; }
    QString getLastErrorString() const;
    // Store the current errno as the last error and return it (or its text).
    int getUpdatedErrorCode() const;
    QString getUpdatedErrorString() const;
    QString getErrorString(bool updated) const;
    // Text of the current errno; nothing is stored.
    static QString getCurrentErrorString();

private:
    mutable int m_LastErrorCode = 0;
};
