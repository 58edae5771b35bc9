#pragma once

#include <QString>
#include <QStringList>

class QDebug;
class QDir;
class QFile;
class QFileInfo;

// A path on a storage server: the path part of a server or Space URL, WebDAV
// folders and files, log pages and blob names. Kept as components plus a
// leading-slash and a directory (trailing-slash) flag, so that paths join, cut
// and compare by component while the text keeps the slashes it had:
//
//     "/d/s/"  ->  components [d, s], leading slash, directory
//
// A plain value, copied freely. A component handed out writable (operator[],
// lastRef) may hold "/" or be empty; the next read normalises the path, so one
// object must not be read from two threads while such a change is pending.
// Local paths are CPath, not this type.
class CTransferPath
{
public:
    CTransferPath() = default;
    // Texts convert implicitly, as the callers pass paths written as text.
    CTransferPath(const QString &path);
    // UTF-8; a null pointer gives an empty path.
    CTransferPath(const char *path);
    explicit CTransferPath(const QFile &file);
    explicit CTransferPath(const QDir &dir);
    explicit CTransferPath(const QFileInfo &info);
    // a, then b, c and d appended when they are non-empty.
    CTransferPath(const QString &a, const QString &b, const QString &c = QString(), const QString &d = QString());
    CTransferPath(const CTransferPath &other);
    CTransferPath &operator=(const CTransferPath &other);

    void setFromString(const QString &path);
    QString toString() const;
    bool isEmpty() const;
    QString first() const;
    QString last() const;
    bool endsWithSlash() const;
    void setIsDir(bool isDir);

    // All components but the first, without leading slash.
    CTransferPath rest() const;
    // Without the last component, marked as a directory.
    CTransferPath parent() const;
    // `other` with the components of this path taken off its front. A path
    // that does not start with all of them is not inside: the result is
    // empty and `inside` (when given) false.
    CTransferPath relativeTo(const CTransferPath &other, bool *inside = nullptr) const;

    // Joins as the text forms would: a/b + c = a/bc, a/b/ + c = a/b/c.
    CTransferPath &append(const CTransferPath &other);
    CTransferPath &appendDir(const CTransferPath &other);
    CTransferPath &appendFile(const CTransferPath &other);
    CTransferPath &prepend(const CTransferPath &other);
    CTransferPath operator+(const CTransferPath &other) const;
    // A copy with `path` appended, then "." and the extension joined to the
    // last component: a/b with c and "txt" gives a/bc.txt.
    CTransferPath concat(const CTransferPath &path, const QString &extension) const;

    // Writable references to one component; the path is normalised on the
    // next read.
    QString &operator[](int index);
    QString &lastRef();

    static QString forceNoLeadingAndTrailingPathSeperators(const QString &path);

    bool operator==(const CTransferPath &other) const;
    bool operator!=(const CTransferPath &other) const { return !(*this == other); }
    bool operator<(const CTransferPath &other) const;

private:
    void checkDirty() const;
    QString text() const;

    // Mutable because a read of a const path normalises it (checkDirty).
    mutable QStringList m_Path;
    mutable bool m_IsDir = false;
    mutable bool m_LeadingSlash = false;
    // Set when a component was handed out writable; reads normalise first.
    mutable bool m_Dirty = false;
};

QDebug operator<<(QDebug debug, const CTransferPath &path);
