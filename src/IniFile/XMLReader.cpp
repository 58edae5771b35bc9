/*
 * Parses XML text into a DOM tree and answers lookups on it by tag name. Every load path first
 * streams through the text to check its size and depth, then lets Qt build the tree, and marks the
 * reader loaded only when both succeed. The value getters run through getStringValue() into
 * firstElement(), which loads the remembered file on demand. The attribute getters and
 * getDocument() never load; they log and refuse until a load has succeeded.
 */
#include "IniFile/XMLReader.h"

#include <QByteArray>
#include <QDomNamedNodeMap>
#include <QDomNodeList>
#include <QFile>
#include <QXmlStreamReader>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/FileOps.h"
#include "misc/Path.h"

namespace {

// Replies and stored documents are a handful of levels deep and far smaller
// than these limits. Qt's DOM parser recurses once per level and overflows
// the stack some 40,000 levels down, and its tree takes many times the
// text's size, so both are checked before the tree is built.
constexpr int kXmlMaxDepth = 256;
// Compared with the text's own size(): bytes for a QByteArray, UTF-16 units for a QString, so a
// string at the limit takes twice as much memory.
constexpr qint64 kXmlMaxSize = 32 * 1024 * 1024;

// One streaming pass over the text (no tree, no recursion). A text this pass
// cannot read is refused as well: it would not hold a valid document.
template<typename Text>
bool xmlWithinLimits(const Text &text, qint64 size, const QString &path)
{
    QString reason;
    QXmlStreamReader reader(text);
    // Matches the loaders, which pass false for namespace processing to setContent(); with it on,
    // an undeclared prefix would be refused here although the DOM parser accepts it.
    reader.setNamespaceProcessing(false);
    int depth = 0;
    // An oversized text is refused before a single token is read, so the position logged below is
    // then just the reader's start.
    if (size > kXmlMaxSize) {
        reason = QStringLiteral("larger than the limit of %1").arg(kXmlMaxSize);
    } else {
        while (!reader.atEnd() && reason.isEmpty()) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            // The count rises inside the condition, once per start element. The root makes it 1,
            // level 256 still passes, and level 257 sets the reason, which ends the loop.
            if (token == QXmlStreamReader::StartElement && ++depth > kXmlMaxDepth)
                reason = QStringLiteral("nested deeper than %1 levels").arg(kXmlMaxDepth);
            else if (token == QXmlStreamReader::EndElement)
                --depth;
        }
        // The reader's own message can quote parts of the text, which may
        // hold secrets; where it failed is enough.
        if (reason.isEmpty() && reader.hasError())
            reason = QStringLiteral("not well-formed");
    }
    if (reason.isEmpty())
        return true;
    KM_CRITICAL << "Failed to parse the file into a DOM tree."
                << "Path:" << path << "Size:" << size << "Line:" << reader.lineNumber()
                << "Column:" << reader.columnNumber() << "Reason:" << reason;
    return false;
}

} // namespace

CXMLReader::CXMLReader()
    : m_Loaded(false)
{
}

CXMLReader::~CXMLReader() = default;

bool CXMLReader::loadInXMLByString(const QString &text)
{
    // The path only labels the log line here; it is empty unless a file load has set it.
    if (!xmlWithinLimits(text, text.size(), m_FilePath)) {
        // Drops the tree of an earlier load, so that its values cannot be mistaken for answers
        // from the refused text.
        m_Document = QDomDocument();
        return false;
    }
    QString error;
    int line = 0;
    int column = 0;
    if (!m_Document.setContent(text, false, &error, &line, &column)) {
        // The text itself is not logged: it can be decrypted server data with
        // secrets in it, and logs are sent to support.
        KM_CRITICAL << "Failed to parse the file into a DOM tree." << "Size:" << text.size()
                    << "Line:" << line << "Column:" << column << "Reason:" << error;
        m_Document = QDomDocument();
        return false;
    }
    m_Loaded = true;
    return true;
}

bool CXMLReader::loadInXMLByByteArray(const QByteArray &bytes)
{
    // The limit counts the encoded bytes, before any decoding to UTF-16.
    if (!xmlWithinLimits(bytes, bytes.size(), m_FilePath)) {
        m_Document = QDomDocument();
        return false;
    }
    QString error;
    int line = 0;
    int column = 0;
    if (!m_Document.setContent(bytes, false, &error, &line, &column)) {
        KM_CRITICAL << "Failed to parse the file into a DOM tree."
                    << "Line:" << line << "Column:" << column << "Reason:" << error;
        m_Document = QDomDocument();
        return false;
    }
    m_Loaded = true;
    return true;
}

bool CXMLReader::loadInXML(const QString &filePath)
{
    // The path is kept even when this load fails, so while nothing has been loaded a later value
    // getter tries the file again.
    m_FilePath = filePath;
    return loadInXML();
}

bool CXMLReader::loadInXML() const
{
    KM_ASSERT_RETURN(m_FilePath.length() > 0, false);

    // Emptied before the file is read, so each early return below leaves no stale tree behind.
    m_Document = QDomDocument();
    // CFileOps logs a failed open or read itself.
    QByteArray bytes;
    if (!CFileOps::readFile(CPath(m_FilePath), bytes))
        return false;
    if (!xmlWithinLimits(bytes, bytes.size(), m_FilePath))
        return false;
    QString error;
    int line = 0;
    int column = 0;
    const bool parsed = m_Document.setContent(bytes, false, &error, &line, &column);
    if (!parsed) {
        KM_CRITICAL << "Failed to parse the file into a DOM tree."
                    << "Path:" << m_FilePath << "Line:" << line << "Column:" << column
                    << "Reason:" << error;
        m_Document = QDomDocument();
        return false;
    }
    // From now on firstElement() no longer goes to the file; changes on disk show up only after
    // another explicit load.
    m_Loaded = true;
    return true;
}

QString CXMLReader::toString() const
{
    return m_Document.toString(1);
}

QDomDocument CXMLReader::getDocument(bool *ok) const
{
    if (!m_Loaded) {
        KM_CRITICAL << "no data supplied ...";
        if (ok)
            *ok = false;
        return QDomDocument();
    }
    if (ok)
        *ok = true;
    // QDomDocument is a handle to a shared tree: edits made through the returned object are seen
    // by later lookups here.
    return m_Document;
}

QMap<QString, QDomElement> CXMLReader::getRootElements() const
{
    // Does not load on demand. With no document the root is null, has no children, and the map
    // comes back empty.
    return getElements(m_Document.documentElement());
}

QMap<QString, QDomElement> CXMLReader::getElements(const QDomElement &parent)
{
    QMap<QString, QDomElement> elements;
    for (QDomElement child = parent.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement())
        elements.insert(child.tagName(), child);
    return elements;
}

QDomNode CXMLReader::getNodeByTagName(const QString &tag) const
{
    return firstElement(tag);
}

bool CXMLReader::getAttribute(const QString &tag, const QString &name, QString &value) const
{
    if (!m_Loaded) {
        KM_CRITICAL << "no data supplied ...";
        return false;
    }
    // An absent tag gives an empty list, whose item(0) is a null node and stays null through
    // toElement(), so the one isNull() test below is enough.
    const QDomElement element = m_Document.elementsByTagName(tag).item(0).toElement();
    if (element.isNull()) {
        KM_CRITICAL << "tag" << tag << "not found ...";
        return false;
    }
    // A missing attribute still counts as success; the return value speaks only for the element.
    value = element.attribute(name);
    return true;
}

bool CXMLReader::getAttributes(const QString &tag, QMap<QString, QString> &attributes) const
{
    if (!m_Loaded) {
        KM_CRITICAL << "no data supplied ...";
        return false;
    }
    const QDomElement element = m_Document.elementsByTagName(tag).item(0).toElement();
    if (element.isNull()) {
        KM_CRITICAL << "tag" << tag << "not found ...";
        return false;
    }
    const QDomNamedNodeMap nodes = element.attributes();
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomAttr attribute = nodes.item(i).toAttr();
        attributes.insert(attribute.name(), attribute.value());
    }
    return true;
}

QString CXMLReader::getStringValue(const QString &tag, const QString &defaultValue, bool *ok) const
{
    if (ok)
        *ok = false;
    const QDomElement element = firstElement(tag);
    if (element.isNull())
        return defaultValue;
    if (ok)
        *ok = true;
    // An element that exists but is empty gives an empty text with *ok true, not the default; the
    // numeric getters then read it as 0.
    return element.text();
}

QString CXMLReader::getValueDefNull(const QString &tag, bool *ok) const
{
    return getStringValue(tag, QString(), ok);
}

bool CXMLReader::hasValue(const QString &tag) const
{
    bool found = false;
    getStringValue(tag, QString(), &found);
    return found;
}

// The numeric getters pass their default as decimal text, so a missing
// element gives the default and a present one that is no number gives 0.
uint CXMLReader::getUIntValue(const QString &tag, uint defaultValue) const
{
    return getStringValue(tag, QString::number(defaultValue)).toUInt(nullptr, 10);
}

int CXMLReader::getIntValue(const QString &tag, int defaultValue) const
{
    // A negative default survives the trip through text: -1 becomes "-1" and is parsed back to -1.
    return getStringValue(tag, QString::number(defaultValue)).toInt(nullptr, 10);
}

qint64 CXMLReader::getLongLongValue(const QString &tag, int defaultValue) const
{
    // The default is an int although the result has 64 bits, so a larger default cannot be passed
    // in.
    return getStringValue(tag, QString::number(defaultValue)).toLongLong(nullptr, 10);
}

quint64 CXMLReader::getULongLongValue(const QString &tag, int defaultValue) const
{
    return getStringValue(tag, QString::number(defaultValue)).toULongLong(nullptr, 10);
}

QDateTime CXMLReader::getDateTimeValue(const QString &tag, const QString &format) const
{
    bool found = false;
    const QString text = getStringValue(tag, QString(), &found);
    if (!found)
        return QDateTime();
    // A text that does not fit the format also gives an invalid QDateTime, so callers cannot tell
    // it from a missing element by the result.
    return QDateTime::fromString(text, format);
}

bool CXMLReader::getBoolValue(const QString &tag, bool defaultValue, bool *ok) const
{
    const QString text = getStringValue(tag, QString()).trimmed();
    if (ok)
        *ok = true;
    // A substring test, made before the one for "false": a text holding both words reads as true.
    if (text.contains(QLatin1String("true")))
        return true;
    if (text.contains(QLatin1String("false")))
        return false;
    // Reached for a missing element and also for a present one with neither word, such as "1";
    // here *ok does not mean that the element exists.
    if (ok)
        *ok = false;
    return defaultValue;
}

QDomElement CXMLReader::firstElement(const QString &tag) const
{
    // The result can be ignored: a failed load leaves the document empty, the lookup then finds a
    // null element and the getters fall back to their defaults. Without a loaded text there must
    // be a remembered path, which loadInXML() asserts.
    if (!m_Loaded)
        loadInXML();
    return m_Document.elementsByTagName(tag).item(0).toElement();
}
