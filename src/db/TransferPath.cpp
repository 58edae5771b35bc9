/*
 * Breaks a slash-separated text into components and two flags for the outer slashes, and joins,
 * cuts and compares paths on that form. Text comes in through setFromString() and goes out through
 * text(). Readers first call checkDirty(), which runs the path through both once more if
 * operator[] or lastRef() has handed out a component for writing. append() holds the rule for
 * joining; appendDir(), appendFile(), prepend(), concat() and the constructor from several parts
 * build on it.
 */
#include "db/TransferPath.h"

#include <algorithm>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "kernel/Global.h"

CTransferPath::CTransferPath(const QString &path)
{
    setFromString(path);
}

CTransferPath::CTransferPath(const char *path)
{
    setFromString(path ? QString::fromUtf8(path) : QString());
}

CTransferPath::CTransferPath(const QFile &file)
{
    setFromString(file.fileName());
}

CTransferPath::CTransferPath(const QDir &dir)
{
    setFromString(dir.absolutePath());
}

CTransferPath::CTransferPath(const QFileInfo &info)
{
    setFromString(info.absoluteFilePath());
}

CTransferPath::CTransferPath(const QString &a, const QString &b, const QString &c, const QString &d)
{
    setFromString(a);
    for (const QString *part : {&b, &c, &d}) {
        // append() takes the directory flag from its argument, so an empty part would turn "a/"
        // into "a".
        if (!part->isEmpty())
            append(CTransferPath(*part));
    }
}

CTransferPath::CTransferPath(const CTransferPath &other)
    : m_Path(other.m_Path)
    , m_IsDir(other.m_IsDir)
    , m_LeadingSlash(other.m_LeadingSlash)
    , m_Dirty(other.m_Dirty)
{
    // Only the copy is normalised; the source keeps its pending change and its flag.
    checkDirty();
}

CTransferPath &CTransferPath::operator=(const CTransferPath &other)
{
    if (this != &other) {
        m_Path = other.m_Path;
        m_IsDir = other.m_IsDir;
        m_LeadingSlash = other.m_LeadingSlash;
        // The components may still hold a pending writable change.
        m_Dirty = other.m_Dirty;
    }
    return *this;
}

void CTransferPath::setFromString(const QString &path)
{
    m_Dirty = false;
    if (path.isEmpty()) {
        m_Path.clear();
        m_IsDir = false;
        m_LeadingSlash = false;
        return;
    }
    const QString text = QDir::fromNativeSeparators(path);
    // Doubled slashes leave no empty component: "/d//s/" gives [d, s]. A lone "/" gives no
    // component but sets both flags.
    m_Path = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    m_IsDir = text.endsWith(QLatin1Char('/'));
    m_LeadingSlash = text.startsWith(QLatin1Char('/'));
}

void CTransferPath::checkDirty() const
{
    if (!m_Dirty)
        return;
    // toString() would call checkDirty() again without end, hence text(). By this round trip a
    // component of "a/x" overwritten with "b/c" becomes two: [a, b, c].
    const QString pending = text();
    const_cast<CTransferPath *>(this)->setFromString(pending);
}

QString CTransferPath::text() const
{
    QString out;
    if (m_LeadingSlash)
        out.append(QLatin1Char('/'));
    out.append(m_Path.join(QLatin1Char('/')));
    // The root has both flags and no component; the test keeps it "/" instead of "//".
    if (m_IsDir && !out.endsWith(QLatin1Char('/')))
        out.append(QLatin1Char('/'));
    return out;
}

QString CTransferPath::toString() const
{
    checkDirty();
    return text();
}

bool CTransferPath::isEmpty() const
{
    // Decided on the text, so "/" is not empty although it has no components.
    return toString().isEmpty();
}

QString CTransferPath::first() const
{
    checkDirty();
    return m_Path.isEmpty() ? QString() : m_Path.first();
}

QString CTransferPath::last() const
{
    checkDirty();
    return m_Path.isEmpty() ? QString() : m_Path.last();
}

bool CTransferPath::endsWithSlash() const
{
    checkDirty();
    return m_IsDir;
}

void CTransferPath::setIsDir(bool isDir)
{
    // A pending change must be settled first: a later reparse takes the flag from the text, where
    // a component "x/" would set it again.
    checkDirty();
    m_IsDir = isDir;
}

CTransferPath CTransferPath::rest() const
{
    checkDirty();
    CTransferPath ret;
    ret.m_Path = m_Path.mid(1);
    ret.m_IsDir = m_IsDir;
    ret.m_LeadingSlash = false;
    ret.m_Dirty = true;
    return ret;
}

CTransferPath CTransferPath::parent() const
{
    // The copy is already normalised. "/d/s" and "/d/s/" both give "/d/".
    CTransferPath ret(*this);
    if (ret.m_Path.isEmpty())
        kmPrintAssert("!ret.m_Path.isEmpty()", __FILE__, __LINE__, nullptr);
    else
        ret.m_Path.removeLast();
    ret.m_IsDir = true;
    return ret;
}

CTransferPath CTransferPath::relativeTo(const CTransferPath &other, bool *inside) const
{
    checkDirty();
    other.checkDirty();
    // Only a path that starts with every component of this one lies inside
    // it: a listing from a server must not place "/log/3L/2M" below
    // "/dav/Space/log/3L/" because some names match on the way.
    const bool prefix = other.m_Path.size() >= m_Path.size()
        && std::equal(m_Path.cbegin(), m_Path.cend(), other.m_Path.cbegin());
    if (inside)
        *inside = prefix;
    if (!prefix)
        return CTransferPath();
    // The copy brings the other path's directory flag along: with "/dav/Space/" as this path,
    // "/dav/Space/log/3L/" leaves "log/3L/".
    CTransferPath ret(other);
    ret.m_Path = other.m_Path.mid(m_Path.size());
    ret.m_LeadingSlash = false;
    return ret;
}

CTransferPath &CTransferPath::append(const CTransferPath &other)
{
    checkDirty();
    // Copied first, because other may be this very object, whose list changes below.
    const CTransferPath tail(other);
    if (!m_IsDir) {
        if (m_Path.isEmpty()) {
            m_LeadingSlash = tail.m_LeadingSlash;
        } else if (!tail.m_LeadingSlash) {
            // No separator between the two texts: the first component of the
            // other path continues this path's last one. Without components
            // there is nothing to join; only the directory flag is taken.
            if (!tail.m_Path.isEmpty()) {
                // "a/b" with "c/d/" turns b into bc and then adds d, giving "a/bc/d/".
                m_Path.last().append(tail.m_Path.first());
                m_Path.append(tail.m_Path.mid(1));
            }
            m_IsDir = tail.m_IsDir;
            return *this;
        }
    }
    m_Path.append(tail.m_Path);
    m_IsDir = tail.m_IsDir;
    return *this;
}

CTransferPath &CTransferPath::appendDir(const CTransferPath &other)
{
    append(other);
    m_IsDir = true;
    return *this;
}

CTransferPath &CTransferPath::appendFile(const CTransferPath &other)
{
    append(other);
    m_IsDir = false;
    return *this;
}

CTransferPath &CTransferPath::prepend(const CTransferPath &other)
{
    CTransferPath joined(other);
    joined.append(*this);
    *this = joined;
    return *this;
}

CTransferPath CTransferPath::operator+(const CTransferPath &other) const
{
    return concat(other, QString());
}

CTransferPath CTransferPath::concat(const CTransferPath &path, const QString &extension) const
{
    CTransferPath ret(*this);
    ret.append(path);
    // Untrimmed, an extension "/txt" would become "./txt" and split off a component. Behind a
    // trailing slash the extension stands alone: "a/b/" gives "a/b/.txt".
    if (!extension.isEmpty())
        ret.append(CTransferPath(QLatin1Char('.') + forceNoLeadingAndTrailingPathSeperators(extension)));
    return ret;
}

QString &CTransferPath::operator[](int index)
{
    checkDirty();
    if (index < 0 || index >= m_Path.size()) {
        // An index past the end gets a new, empty component, which the next
        // read drops unless the caller fills it.
        kmPrintAssert("index >= 0 && index < m_Path.size()", __FILE__, __LINE__, nullptr);
        m_Path.append(QString());
        m_Dirty = true;
        return m_Path.last();
    }
    // Set ahead of the caller's write, which cannot be seen from here. The reference holds only
    // until the next read, which may replace the whole list.
    m_Dirty = true;
    return m_Path[index];
}

QString &CTransferPath::lastRef()
{
    checkDirty();
    if (m_Path.isEmpty())
        m_Path.append(QString());
    m_Dirty = true;
    return m_Path.last();
}

QString CTransferPath::forceNoLeadingAndTrailingPathSeperators(const QString &path)
{
    int begin = 0;
    int end = path.size();
    // A text of slashes only ends with begin equal to end and gives an empty string.
    while (begin < end && path.at(begin) == QLatin1Char('/'))
        ++begin;
    while (end > begin && path.at(end - 1) == QLatin1Char('/'))
        --end;
    return path.mid(begin, end - begin);
}

bool CTransferPath::operator==(const CTransferPath &other) const
{
    checkDirty();
    other.checkDirty();
    return m_Path == other.m_Path && m_IsDir == other.m_IsDir && m_LeadingSlash == other.m_LeadingSlash;
}

bool CTransferPath::operator<(const CTransferPath &other) const
{
    // Ordered by text, not by component: "a-b" comes before "a/b", since "-" sorts before "/".
    return toString() < other.toString();
}

QDebug operator<<(QDebug debug, const CTransferPath &path)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << '"' << qUtf8Printable(path.toString()) << '"';
    return debug;
}
