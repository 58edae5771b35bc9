#include "misc/Path.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QUrl>

#include "kernel/Global.h"

namespace {
const QChar kSeparator = QLatin1Char('/');
const QChar kByteOrderMark = QChar(0xFEFF);
const QString kDot = QStringLiteral(".");
const QString kDotDot = QStringLiteral("..");
// Static text: copies of it share the one buffer without counting references.
const QString kRootText = QStringLiteral("/");

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// "C:" and the like: exactly a letter and a colon.
bool isDiskDesignator(const QString &text)
{
    return text.size() == 2 && isAsciiLetter(text.at(0)) && text.at(1) == QLatin1Char(':');
}

// The native separator of this platform is "/", so native and "/" forms are
// the same text; this is the one place that would convert them.
QString fromNativeSeparators(const QString &text)
{
    return QDir::fromNativeSeparators(text);
}

QString withNativeSeparators(const QString &text, bool native)
{
    return native ? QDir::toNativeSeparators(text) : text;
}

QString withTrailing(const QString &text, bool trailing)
{
    if (trailing && !text.isEmpty() && !text.endsWith(kSeparator))
        return text + kSeparator;
    return text;
}

bool hasControlCharacter(const QString &name)
{
    for (const QChar c : name) {
        if (c.unicode() < 0x20)
            return true;
    }
    return false;
}

int localByteCount(const QString &text)
{
    return text.toLocal8Bit().size();
}

// Registered by name up front so that queued string-form connections can
// carry paths without every emitter registering the type first.
const int s_PathMetaTypeIds[] = {qRegisterMetaType<CPath>("CPath"),
                                 qRegisterMetaType<QList<CPath>>("QList<CPath>")};
}

CPath::CPath() = default;

CPath::CPath(const QString &path)
{
    setFromString(path);
}

CPath::CPath(const QLatin1String &path)
{
    setFromString(QString(path));
}

CPath::CPath(const char *path)
{
    if (path)
        setFromString(QString::fromUtf8(path));
}

CPath::CPath(const QFile &file)
{
    setFromString(file.fileName());
}

CPath::CPath(const QFileInfo &info)
{
    setFromString(info.absoluteFilePath());
}

CPath::CPath(const QDir &dir)
{
    setFromString(dir.absolutePath());
}

CPath::CPath(const QUrl &url)
{
    if (!url.isLocalFile()) {
        kmPrintAssert("url.isLocalFile()", __FILE__, __LINE__, nullptr);
        return;
    }
    setFromString(url.toLocalFile());
}

CPath::CPath(const QStringList &elements)
{
    setFromList(elements);
}

CPath::~CPath() = default;

CPath CPath::fromNative(const QString &path)
{
    return CPath(path);
}

CPath CPath::fromNative(const QUrl &url)
{
    return CPath(url);
}

CPath CPath::fromEncodedPathAndName(const char *path)
{
    if (!path)
        return CPath();
    return CPath(QString::fromLocal8Bit(path));
}

CPath CPath::fromEncodedPathAndName(const QByteArray &path)
{
    if (path.isNull())
        return CPath();
    const int length = int(qstrnlen(path.constData(), uint(path.size())));
    return CPath(QString::fromLocal8Bit(path.constData(), length));
}

// ---------------------------------------------------------------------------
// Parsing and normalising

namespace {

// One name of a text being parsed: where it starts and how long it is.
struct CPathTextName
{
    int start = 0;
    int length = 0;
};

// Finds the next name at or after `position`: the text between separators,
// less every byte-order mark in front (pasted in, never part of a name).
// Names that are empty then are skipped, so that no component and no UNC
// server name is ever empty and the text form parses back to the same
// names. False at the end of the text.
bool nextPathTextName(const QChar *text, int size, int *position, CPathTextName *name)
{
    int i = *position;
    while (i < size) {
        while (i < size && text[i] == kSeparator)
            ++i;
        while (i < size && text[i] == kByteOrderMark)
            ++i;
        const int start = i;
        while (i < size && text[i] != kSeparator)
            ++i;
        if (i > start) {
            *position = i;
            name->start = start;
            name->length = i - start;
            return true;
        }
    }
    *position = size;
    return false;
}

bool isPathDotName(const QChar *name, int length)
{
    return length == 1 && name[0] == QLatin1Char('.');
}

bool isPathDotDotName(const QChar *name, int length)
{
    return length == 2 && name[0] == QLatin1Char('.') && name[1] == QLatin1Char('.');
}

bool isPathDiskDesignator(const QChar *name, int length)
{
    return length == 2 && isAsciiLetter(name[0]) && name[1] == QLatin1Char(':');
}

} // namespace

void CPath::setFromString(const QString &text)
{
    m_Root.clear();
    m_Components.clear();
    if (text.isEmpty())
        return;

    // One pass over the text: the root first, then each name, normalised as
    // it is taken (see cleanPath() for the rules).
    const QString converted = fromNativeSeparators(text);
    const QChar *data = converted.constData();
    const int size = converted.size();
    int position = 0;
    CPathTextName first;
    const bool hasFirst = nextPathTextName(data, size, &position, &first);

    // A server name starting with "." would be written "//.x", which reads as
    // the file-system root; so such a text is rooted at "/" from the start.
    const bool unc = isUncPath(converted) && !(hasFirst && data[first.start] == QLatin1Char('.'));

    bool firstTaken = false;
    if (unc) {
        if (!hasFirst) {
            kmPrintAssert("!components.isEmpty()", __FILE__, __LINE__, nullptr);
            return;
        }
        m_Root = QLatin1String("//")
            + converted.midRef(first.start, first.length).toString().toUpper();
        firstTaken = true;
    } else if (data[0] == kSeparator) {
        m_Root = kRootText;
    } else if (isDriveLetterPath(converted) || isDiskDesignator(converted)) {
        if (!hasFirst) {
            kmPrintAssert("!components.isEmpty()", __FILE__, __LINE__, nullptr);
            return;
        }
        if (!isPathDiskDesignator(data + first.start, first.length)) {
            kmPrintAssert("isDiskDesignator(components.first())", __FILE__, __LINE__, nullptr);
            return;
        }
        m_Root = converted.mid(first.start, first.length).toUpper();
        firstTaken = true;
    }

    const bool rooted = !m_Root.isEmpty();
    CPathTextName name = first;
    bool have = hasFirst && !firstTaken;
    if (!have && hasFirst)
        have = nextPathTextName(data, size, &position, &name);
    while (have) {
        const QChar *chars = data + name.start;
        if (isPathDotDotName(chars, name.length)) {
            if (!m_Components.isEmpty() && m_Components.last() != kDotDot)
                m_Components.removeLast();
            else if (!rooted)
                m_Components.append(kDotDot);
        } else if (!isPathDotName(chars, name.length)) {
            m_Components.append(QString(chars, name.length));
        }
        have = nextPathTextName(data, size, &position, &name);
    }
    // A text without names (byte-order marks alone) stays the empty path.
    if (!rooted && hasFirst && (m_Components.isEmpty() || isDiskDesignator(m_Components.first())))
        m_Components.prepend(kDot);
}

void CPath::cleanPath()
{
    // One pass over the names: "." goes, ".." takes back the name before it.
    // Nothing lies above a root, so there ".." goes as well ("/a/../../x" is
    // "/x"); a relative path keeps the ".." that climb above its first name
    // ("a/../.." is ".."), and a relative list that cancels out is ".".
    if (m_Components.isEmpty())
        return;
    const bool rooted = !m_Root.isEmpty();
    // Most lists are clean already: then nothing is copied. A leading ".."
    // of a relative path is kept, so only a ".." after a name (or any at a
    // root) and any "." need the pass; a lone leading "." is the guard below.
    bool needsPass = false;
    bool namesSeen = false;
    for (int i = 0; i < m_Components.size() && !needsPass; ++i) {
        const QString &component = m_Components.at(i);
        if (component == kDotDot) {
            needsPass = rooted || namesSeen;
        } else if (component == kDot) {
            needsPass = rooted || i > 0 || m_Components.size() == 1
                || !isDiskDesignator(m_Components.at(1));
            // A "." guarding a name like "c:" stays as it is.
            if (!needsPass)
                namesSeen = true;
        } else {
            namesSeen = true;
        }
    }
    if (!needsPass) {
        if (!rooted && isDiskDesignator(m_Components.first()))
            m_Components.prepend(kDot);
        return;
    }

    QStringList cleaned;
    cleaned.reserve(m_Components.size());
    for (const QString &component : qAsConst(m_Components)) {
        if (component == kDot)
            continue;
        if (component == kDotDot) {
            if (!cleaned.isEmpty() && cleaned.last() != kDotDot)
                cleaned.removeLast();
            else if (!rooted)
                cleaned.append(kDotDot);
            continue;
        }
        cleaned.append(component);
    }
    // A relative path that starts with a name like "c:" keeps a "." in front:
    // written without it, its text would read back as a drive.
    if (!rooted && (cleaned.isEmpty() || isDiskDesignator(cleaned.first())))
        cleaned.prepend(kDot);
    m_Components = cleaned;
}

void CPath::setFromList(const QStringList &elements)
{
    if (elements.isEmpty()) {
        clear();
        return;
    }
    const CPath first(elements.first());
    CPath rest(elements.mid(1).join(kSeparator));
    rest.prepend(first);
    *this = rest;
}

bool CPath::hasUncRoot() const
{
    return m_Root.startsWith(QLatin1String("//"));
}

bool CPath::hasDriveRoot() const
{
    return isDiskDesignator(m_Root);
}

// ---------------------------------------------------------------------------
// Text forms

QString CPath::root(bool trailing, bool native) const
{
    return withNativeSeparators(withTrailing(m_Root, trailing), native);
}

QString CPath::relativePathAndName(bool trailing, bool native) const
{
    if (m_Components.isEmpty())
        return QString();
    return withNativeSeparators(withTrailing(m_Components.join(kSeparator), trailing), native);
}

QString CPath::absolutePathAndName(bool trailing, bool native) const
{
    if (isEmpty())
        return QString();
    const QString text = withTrailing(m_Root, true) + m_Components.join(kSeparator);
    return withNativeSeparators(withTrailing(text, trailing), native);
}

QString CPath::toNative(bool trailing) const
{
    return absolutePathAndName(trailing, true);
}

QByteArray CPath::toEncodedPathAndName() const
{
    return toNative(false).toLocal8Bit();
}

QString CPath::toDecodedPathAndName() const
{
    return QString::fromLocal8Bit(toEncodedPathAndName());
}

QString CPath::name() const
{
    return m_Components.isEmpty() ? QString() : m_Components.last();
}

// baseName, suffix and completeSuffix cut the last name as QFileInfo does:
// the base ends at the first ".", the suffix starts after the last one.
QString CPath::baseName() const
{
    if (m_Components.isEmpty())
        return QString();
    const QString last = m_Components.last();
    if (last == kDot || last == kDotDot)
        return last;
    const int dot = last.indexOf(QLatin1Char('.'));
    return dot < 0 ? last : last.left(dot);
}

QString CPath::suffix() const
{
    if (m_Components.isEmpty())
        return QString();
    const QString last = m_Components.last();
    if (last == kDot || last == kDotDot)
        return QString();
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1);
}

QString CPath::completeSuffix() const
{
    if (m_Components.isEmpty())
        return QString();
    const QString last = m_Components.last();
    if (last == kDot || last == kDotDot)
        return QString();
    const int dot = last.indexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1);
}

QStringList CPath::components(bool withoutRoot) const
{
    if (withoutRoot || m_Root.isEmpty())
        return m_Components;
    QStringList elements = m_Components;
    elements.prepend(m_Root);
    return elements;
}

// ---------------------------------------------------------------------------
// Database forms

QString CPath::dbName() const
{
    if (isBareRoot() && m_Root == kSeparator)
        return kSeparator;
    return name();
}

QString CPath::dbPath() const
{
    if (isEmpty())
        return QString();
    if (isBareRoot())
        return m_Root == kSeparator ? QString() : withTrailing(m_Root, true);
    if (m_Root.isEmpty()) {
        if (m_Components.size() == 1)
            return kSeparator;
        return kSeparator + parent().relativePathAndName(true, false);
    }
    return parent().absolutePathAndName(true, false);
}

QString CPath::dbPathAndName() const
{
    if (m_Root.isEmpty() && !m_Components.isEmpty())
        return kSeparator + relativePathAndName(true, false);
    return absolutePathAndName(true, false);
}

QList<QPair<QString, QString>> CPath::decomposed(bool dbForm, bool withoutRoot, bool trailing,
                                                 bool native) const
{
    QList<QPair<QString, QString>> result;
    CPath level = *this;
    while (!level.isEmpty()) {
        if (withoutRoot && level.isBareRoot())
            break;
        if (dbForm) {
            result.prepend(qMakePair(level.dbPath(), level.dbName()));
        } else {
            QString folder;
            if (level.isBareRoot())
                folder = level.root(true, native);
            else if (level.hasParent())
                folder = level.parent().absolutePathAndName(trailing, native);
            result.prepend(qMakePair(folder, level.name()));
        }
        if (!level.hasParent())
            break;
        level = level.parent();
    }
    return result;
}

// ---------------------------------------------------------------------------
// Queries and relations

CPath CPath::parent() const
{
    CPath result = *this;
    if (hasParent())
        result.m_Components.removeLast();
    return result;
}

QString CPath::operator[](int index) const
{
    if (!((index >= 0) && (index < size()))) {
        kmPrintAssert("(index >= 0) && (index < size())", __FILE__, __LINE__, nullptr);
        return QString();
    }
    if (m_Root.isEmpty())
        return m_Components.at(index);
    return index == 0 ? m_Root : m_Components.at(index - 1);
}

int CPath::indexOf(const QString &text, int from, Qt::CaseSensitivity cs) const
{
    if (isEmpty())
        return -1;
    if (!((from >= 0) && (from < size()))) {
        kmPrintAssert("((from >= 0) && (from < size()))", __FILE__, __LINE__, nullptr);
        return -1;
    }
    const QStringList elements = components(false);
    for (int i = from; i < elements.size(); ++i) {
        if (elements.at(i).compare(text, cs) == 0)
            return i;
    }
    return -1;
}

bool CPath::isSubPath(const CPath &other, Qt::CaseSensitivity cs) const
{
    if (m_Root.isEmpty() != other.m_Root.isEmpty())
        return false;
    if (m_Root.compare(other.m_Root, cs) != 0)
        return false;
    if (m_Components.size() < other.m_Components.size())
        return false;
    for (int i = 0; i < other.m_Components.size(); ++i) {
        if (m_Components.at(i).compare(other.m_Components.at(i), cs) != 0)
            return false;
    }
    return true;
}

int CPath::relationNameCount() const
{
    return m_Components.size() + (hasUncRoot() ? 1 : 0);
}

QStringRef CPath::relationName(int index) const
{
    if (!hasUncRoot())
        return QStringRef(&m_Components.at(index));
    if (index == 0)
        return QStringRef(&m_Root, 2, m_Root.size() - 2);
    return QStringRef(&m_Components.at(index - 1));
}

CPath CPath::relativeTo(const CPath &base, Qt::CaseSensitivity cs) const
{
    if (isEmpty())
        return base;
    if (base.isEmpty())
        return *this;
    if (m_Root.isEmpty() != base.m_Root.isEmpty())
        return base;
    if (hasUncRoot() != base.hasUncRoot())
        return base;
    // A base on a drive takes only paths on that drive; a path on a drive
    // is compared by its names with a base that has none.
    if (base.hasDriveRoot() && m_Root != base.m_Root)
        return base;

    const int count = relationNameCount();
    const int baseCount = base.relationNameCount();
    int common = 0;
    while (common < count && common < baseCount
        && relationName(common).compare(base.relationName(common), cs) == 0)
        ++common;

    CPath result;
    QStringList &names = result.m_Components;
    names.reserve(baseCount - common + count - common);
    for (int i = common; i < baseCount; ++i)
        names.append(kDotDot);
    for (int i = common; i < count; ++i)
        names.append(relationName(i).toString());
    // The names of a relative path may start with ".." or a guarding ".":
    // the usual normalisation puts them in their place.
    result.cleanPath();
    if (names.isEmpty())
        names.append(kDot);
    return result;
}

CPath CPath::absoluteTo(const CPath &base) const
{
    if (hasUncRoot() || hasDriveRoot()) {
        if (base.m_Root.isEmpty() || !base.m_Components.isEmpty())
            return *this;
    } else if (base.m_Root.isEmpty()) {
        return *this;
    }

    // Only the names move; a UNC path leaves its share behind.
    CPath names;
    names.m_Components = m_Components;
    if (hasUncRoot() && !names.m_Components.isEmpty())
        names.m_Components.removeFirst();
    CPath result = base;
    result.append(names);
    return result;
}

bool CPath::isTooLong(bool) const
{
    if (isEmpty())
        return false;
    if (localByteCount(name()) > MaxNameBytes)
        return true;
    if (localByteCount(absolutePathAndName(false, false)) > MaxPathBytes)
        return true;
    for (const QString &component : m_Components) {
        if (localByteCount(component) > MaxNameBytes)
            return true;
    }
    return false;
}

bool CPath::isInvalid(bool strict) const
{
    for (const QString &component : m_Components) {
        if (isFileNameInvalid(component, strict))
            return true;
    }
    return false;
}

bool CPath::isFileNameInvalid(const QString &name, bool strict)
{
    if (name.isEmpty()) {
        kmPrintAssert("!fileName.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    if (!strict) {
        return name.contains(kSeparator) || name.contains(QLatin1Char('\\'))
            || hasControlCharacter(name);
    }

    // Names other systems cannot store or would take for something else:
    // non-NFC spellings (macOS folds them), 8.3 short names ("ABCDEF~1.TXT"),
    // device names, trailing blanks or dots, and reserved characters.
    if (name != name.normalized(QString::NormalizationForm_C))
        return true;
    static const QRegularExpression shortName(
        QStringLiteral("^(\\S{1,6})((~[0-9]){1})(((\\.{1})(\\S{0,3})){0,1})$"));
    if (shortName.match(name).hasMatch())
        return true;
    static const QRegularExpression deviceName(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9]|CLOCK\\$)$"),
        QRegularExpression::CaseInsensitiveOption);
    if (deviceName.match(name).hasMatch())
        return true;
    const QChar last = name.at(name.size() - 1);
    if (last.isSpace() || last == QLatin1Char('.'))
        return true;
    static const QString reserved = QStringLiteral("<>:\"\\/|*?");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || reserved.contains(c))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Changes

CPath &CPath::clear()
{
    m_Root.clear();
    m_Components.clear();
    return *this;
}

CPath &CPath::append(const CPath &other)
{
    if (isEmpty()) {
        *this = other;
        return *this;
    }
    if (other.hasUncRoot() || other.hasDriveRoot())
        return *this;
    m_Components += other.m_Components;
    cleanPath();
    return *this;
}

CPath &CPath::prepend(const CPath &other)
{
    if (isEmpty()) {
        *this = other;
        return *this;
    }
    if (hasUncRoot() || hasDriveRoot())
        return *this;
    CPath result = other;
    result.append(*this);
    *this = result;
    return *this;
}

CPath &CPath::setFirst(const QString &text)
{
    if (text.isEmpty()) {
        kmPrintAssert("!str.isEmpty()", __FILE__, __LINE__, nullptr);
        return *this;
    }
    if (isEmpty()) {
        setFromString(text);
        return *this;
    }
    QStringList elements = components(false);
    elements[0] = text;
    setFromList(elements);
    return *this;
}

CPath &CPath::setLast(const QString &text)
{
    // With one element or none, the last element is the first.
    if (size() <= 1)
        return setFirst(text);
    return replaceAt(size() - 1, text);
}

CPath &CPath::appendToLast(const QString &text)
{
    if (text.isEmpty())
        return *this;
    if (isEmpty())
        return setFirst(text);
    if (isBareRoot()) {
        // "/" + "x" is "/x" and "C:" + "x" is "C:/x", but a UNC server name
        // simply grows: "//SRV" + "x" is "//SRVX".
        const QString rootText = hasDriveRoot() ? m_Root + kSeparator : m_Root;
        setFromString(rootText + text);
        return *this;
    }
    return setLast(m_Components.last() + text);
}

QString CPath::takeAt(int index)
{
    if (!((index >= 0) && (index < size()))) {
        kmPrintAssert("((index >= 0) && (index < size()))", __FILE__, __LINE__, nullptr);
        return QString();
    }
    QStringList elements = components(false);
    const QString taken = elements.takeAt(index);
    setFromList(elements);
    return taken;
}

CPath &CPath::replaceAt(int index, const QString &text)
{
    if (index == 0)
        return setFirst(text);
    if (!((index >= 0) && (index < size()))) {
        kmPrintAssert("((index >= 0) && (index < size()))", __FILE__, __LINE__, nullptr);
        return *this;
    }
    if (text.isEmpty()) {
        kmPrintAssert("!str.isEmpty()", __FILE__, __LINE__, nullptr);
        return *this;
    }
    QStringList elements = components(false);
    elements[index] = text;
    setFromList(elements);
    return *this;
}

CPath &CPath::removeAt(int index)
{
    if (!((index >= 0) && (index < size()))) {
        kmPrintAssert("((index >= 0) && (index < size()))", __FILE__, __LINE__, nullptr);
        return *this;
    }
    if (!m_Root.isEmpty()) {
        if (index == 0)
            m_Root.clear();
        else
            m_Components.removeAt(index - 1);
    } else {
        m_Components.removeAt(index);
    }
    // What is left may need the guard of a relative path again ("a/c:" less
    // "a" is "./c:").
    cleanPath();
    return *this;
}

CPath &CPath::chop(int count)
{
    for (int i = 0; i < count && !isEmpty(); ++i) {
        if (!m_Components.isEmpty())
            m_Components.removeLast();
        else
            m_Root.clear();
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Text tests

bool CPath::isUncPath(const QString &text)
{
    return text.size() >= 3 && text.startsWith(QLatin1String("//")) && text.at(2) != QLatin1Char('.');
}

bool CPath::isRootPath(const QString &text)
{
    return text.startsWith(kSeparator) && !isUncPath(text);
}

bool CPath::isDriveLetterPath(const QString &text)
{
    return text.size() > 2 && isAsciiLetter(text.at(0)) && text.at(1) == QLatin1Char(':')
        && text.at(2) == kSeparator;
}

bool CPath::isAbsolutePath(const QString &text)
{
    return isUncPath(text) || isDriveLetterPath(text) || text.startsWith(kSeparator);
}

QString CPath::driveSpec(const QString &text)
{
    if (isDiskDesignator(text) || isDriveLetterPath(text))
        return text.left(2);
    return QString();
}

// ---------------------------------------------------------------------------
// Free functions

uint qHash(const CPath &path, uint seed)
{
    return qHash(path.absolutePathAndName(false, false), seed);
}

QDebug operator<<(QDebug debug, const CPath &path)
{
    // Through const char* so that QDebug adds no quoting or escaping of its own.
    debug.nospace() << '"' << path.absolutePathAndName(false, false).toUtf8().constData() << '"';
    return debug;
}

QList<CPath> pathListFromStringList(const QStringList &texts)
{
    QList<CPath> paths;
    paths.reserve(texts.size());
    for (const QString &text : texts)
        paths.append(CPath(text));
    return paths;
}

static_assert(sizeof(wchar_t) == 4, "kmLabel hands out UCS-4 text");

const wchar_t *kmLabel(KmLabelType label)
{
    switch (label) {
    case KmLabelExecutableName:
    case KmLabelApplicationName:
        return L"" KM_EXECUTABLE_NAME;
    case KmLabelApplicationId:
        return L"org.kavrimond." KM_EXECUTABLE_NAME;
    case KmLabelHomeFolderName:
    default:
        return L"." KM_EXECUTABLE_NAME;
    }
}
