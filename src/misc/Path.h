#pragma once

// CPath: the one value type for every path the agent handles: local
// file-system paths, paths inside a Space and the database forms of both.
//
// A path is split once, when it is built, into a root and a list of
// component names, and normalised; every text form is produced from that
// split. Roots: "" (relative), "/" (file-system root), "//SERVER" (UNC, the
// server upper-cased) and "C:" (drive, the letter upper-cased). Components
// are never empty and never contain "/"; on this platform a backslash is an
// ordinary character of a name.
//
// Worked example: CPath("//srv/share/./x//") has the root "//SRV" and the
// components ("share", "x"); absolutePathAndName() is "//SRV/share/x",
// dbPathAndName() "//SRV/share/x/", dbPath() "//SRV/share/".
//
// Database forms: inside a Space "/" is the Space root and a folder form ends
// with "/": for "/a/b" dbPath() is "/a/", dbName() "b", dbPathAndName()
// "/a/b/".
//
// A value: copy freely, use copies on any thread. Bad arguments (an index out
// of range, an empty name) are reported through kmPrintAssert and the call
// goes on as documented at each operation.

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

class QDebug;
class QDir;
class QFile;
class QFileInfo;
class QUrl;

class CPath
{
public:
    // Longest name and path the local file system takes, in local 8-bit bytes
    // (NAME_MAX and PATH_MAX of Linux).
    static constexpr int MaxNameBytes = 255;
    static constexpr int MaxPathBytes = 4096;

    CPath();
    explicit CPath(const QString &path);
    explicit CPath(const QLatin1String &path);
    // UTF-8; a null pointer gives the empty path.
    explicit CPath(const char *path);
    // The file name as given, not made absolute.
    explicit CPath(const QFile &file);
    // The absolute forms of the file information and the directory.
    explicit CPath(const QFileInfo &info);
    explicit CPath(const QDir &dir);
    // A local-file URL; any other URL is reported and gives the empty path.
    explicit CPath(const QUrl &url);
    // Element 0 may be a root ("/", "C:", "//srv"); later elements may hold
    // several names ("a", "b/c").
    explicit CPath(const QStringList &elements);
    virtual ~CPath();

    static CPath fromNative(const QString &path);
    static CPath fromNative(const QUrl &url);
    // Bytes in the local 8-bit encoding, read up to the first NUL byte.
    static CPath fromEncodedPathAndName(const char *path);
    static CPath fromEncodedPathAndName(const QByteArray &path);

    // --- Text forms. "trailing" adds one "/" unless the text already ends
    // with one; "native" uses the platform separator, which is "/".
    QString root(bool trailing = false, bool native = false) const;
    QString relativePathAndName(bool trailing = false, bool native = false) const;
    // "/a/b", "C:/a", "//SRV/share/x", "a/b" (relative), "/" (bare root).
    QString absolutePathAndName(bool trailing = false, bool native = false) const;
    QString toNative(bool trailing = false) const;
    // The native absolute form in the local 8-bit encoding, for system calls.
    QByteArray toEncodedPathAndName() const;
    // The native absolute form after a round trip through the local encoding.
    QString toDecodedPathAndName() const;
    QString name() const;
    QString baseName() const;
    QString suffix() const;
    QString completeSuffix() const;
    // The root first (unless withoutRoot or there is none), then the names.
    QStringList components(bool withoutRoot = false) const;

    // --- Database forms.
    QString dbName() const;
    QString dbPath() const;
    QString dbPathAndName() const;
    // One (folder, name) pair per level, from the top down to this path.
    QList<QPair<QString, QString>> decomposed(bool dbForm = false, bool withoutRoot = false,
                                              bool trailing = false, bool native = false) const;

    // --- Queries and relations.
    bool isEmpty() const { return m_Root.isEmpty() && m_Components.isEmpty(); }
    // Elements: the root (when there is one) followed by the components.
    int size() const { return (m_Root.isEmpty() ? 0 : 1) + m_Components.size(); }
    bool hasParent() const { return size() > 1; }
    CPath parent() const;
    // Element `index`; out of range is reported and gives an empty text.
    QString operator[](int index) const;
    int indexOf(const QString &text, int from = 0,
                Qt::CaseSensitivity cs = Qt::CaseSensitive) const;
    bool isSubPath(const CPath &other, Qt::CaseSensitivity cs = Qt::CaseSensitive) const;
    CPath relativeTo(const CPath &base, Qt::CaseSensitivity cs = Qt::CaseSensitive) const;
    // Re-roots this path under base: "/x/y" under "/home/u/Space" gives
    // "/home/u/Space/x/y".
    CPath absoluteTo(const CPath &base) const;
    // Longer than MaxNameBytes / MaxPathBytes in the local encoding. The flag
    // is kept for callers and does not change the result.
    bool isTooLong(bool strict = false) const;
    // True when any component is no valid file name; the root is not tested.
    bool isInvalid(bool strict) const;
    // Not strict: "/", backslash and control characters are refused.
    // Strict: also names that are not in NFC, 8.3 short names, device names,
    // names ending in blank or "." and the characters <>:"|*?.
    static bool isFileNameInvalid(const QString &name, bool strict);

    // --- Changes; each returns this path.
    CPath &clear();
    CPath &append(const CPath &other);
    CPath &prepend(const CPath &other);
    CPath &setFirst(const QString &text);
    CPath &setLast(const QString &text);
    CPath &appendToLast(const QString &text);
    // Removes element `index` and returns it; the remaining elements are
    // parsed again ("/a/b".takeAt(0) leaves the relative "a/b").
    QString takeAt(int index);
    CPath &replaceAt(int index, const QString &text);
    // Removes one element; removing the root leaves a relative path.
    CPath &removeAt(int index);
    CPath &chop(int count);

    // --- Tests on texts whose separators are already "/".
    static bool isUncPath(const QString &text);
    static bool isRootPath(const QString &text);
    static bool isDriveLetterPath(const QString &text);
    static bool isAbsolutePath(const QString &text);
    // "C:" for "c:" or "c:/..." texts (as given, not upper-cased); else empty.
    static QString driveSpec(const QString &text);

    bool operator==(const CPath &other) const
    {
        return m_Root == other.m_Root && m_Components == other.m_Components;
    }
    bool operator!=(const CPath &other) const { return !(*this == other); }

private:
    void setFromString(const QString &text);
    void setFromList(const QStringList &elements);
    void cleanPath();
    bool isBareRoot() const { return !m_Root.isEmpty() && m_Components.isEmpty(); }
    bool hasUncRoot() const;
    bool hasDriveRoot() const;
    // The names relativeTo() compares and keeps: the components, after the
    // server's name when the root is a UNC server ("//SRV" gives "SRV").
    int relationNameCount() const;
    QStringRef relationName(int index) const;

    QString m_Root;
    QStringList m_Components;
};

Q_DECLARE_METATYPE(CPath)

uint qHash(const CPath &path, uint seed = 0);
// Writes "\"<absolute form>\"" and leaves the stream without auto spaces.
QDebug operator<<(QDebug debug, const CPath &path);

QList<CPath> pathListFromStringList(const QStringList &texts);

// The program's fixed names. Only the numbers are part of the contract; any
// other number gives the home folder name.
enum KmLabelType {
    KmLabelExecutableName = 0,  // "palvorine": translator, support-log sender
    KmLabelApplicationName = 1, // "palvorine": application name, single-instance id
    KmLabelHomeFolderName = 2,  // ".palvorine": default home below the user's home
    KmLabelApplicationId = 3,   // reverse-domain application identifier
};

// Zero-terminated UCS-4 text; QString::fromWCharArray() turns it into a QString.
const wchar_t *kmLabel(KmLabelType label);
