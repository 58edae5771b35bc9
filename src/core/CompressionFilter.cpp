/*
 * Parses rules that choose zlib parameters by file path and finds the first rule that fits a path.
 * The filter reads the rule file line by line, lets an item parse each rule and appends it to a
 * list, so the order in the file decides which rule wins. A read-write lock guards that list:
 * loading holds it for writing through the whole read, while lookups and the count share it. A
 * lookup copies the rule out, so the caller's item does not change with a later reload.
 */
#include "core/CompressionFilter.h"

#include <QFile>
#include <QReadLocker>
#include <QTextStream>
#include <QWriteLocker>

#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

CFilterItem::CFilterItem() = default;

CFilterItem::~CFilterItem() = default;

bool CFilterItem::setFilter(QString line)
{
    m_Filter = line;
    const int colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        KM_WARNING.noquote() << QStringLiteral("Invalid compression filter, ':' missing. Line: %1").arg(line);
        return false;
    }
    const QString arguments = line.left(colon);
    const QString pattern = line.mid(colon + 1);
    // Empty parts are kept: a trailing ";" leaves one argument that is not one.
    const QStringList parts = arguments.split(QLatin1Char(';'));
    // The line ":*.txt" has one empty part as well, so a rule needs at least one argument. Values
    // are stored while the parts are read: a repeated key keeps its last value, and an item whose
    // line fails later may be half changed, which is why loadFromFile drops it.
    for (const QString &part : parts) {
        const int equals = part.indexOf(QLatin1Char('='));
        if (equals < 0) {
            KM_WARNING.noquote() << QStringLiteral("Invalid compression filter, '=' missing. Line: %1").arg(line);
            return false;
        }
        const QString key = part.left(equals).trimmed();
        bool isNumber = false;
        const int value = part.mid(equals + 1).trimmed().toInt(&isNumber, 10);
        if (!isNumber) {
            KM_WARNING.noquote()
                << QStringLiteral("Invalid compression filter, '%1' integer value required. Line: %2").arg(part, line);
            return false;
        }
        if (key == QLatin1String("level")) {
            if (value < 0 || value > 9) {
                KM_WARNING.noquote() << QStringLiteral(
                    "Invalid compression filter, 'level' argument out of range (0..9 allowed). Line: %1")
                                            .arg(line);
                return false;
            }
            m_Level = value;
        } else if (key == QLatin1String("windowbits")) {
            m_WindowBits = value;
        } else if (key == QLatin1String("memlevel")) {
            if (value < 1 || value > 9) {
                KM_WARNING.noquote() << QStringLiteral(
                    "Invalid compression filter, 'memlevel' argument out of range (1..9 allowed). Line: %1")
                                            .arg(line);
                return false;
            }
            m_MemLevel = value;
        } else if (key == QLatin1String("strategy")) {
            if (value < 0 || value > 4) {
                KM_WARNING.noquote() << QStringLiteral(
                    "Invalid compression filter, 'strategy' argument out of range (0..4 allowed). Line: %1")
                                            .arg(line);
                return false;
            }
            m_Strategy = value;
        } else {
            KM_WARNING.noquote()
                << QStringLiteral("Invalid compression filter, '%1' unknown argument. Line: %2").arg(key, line);
            KM_WARNING.noquote() << QStringLiteral("Possible arguments: level, windowbits, memlevel, stragey");
            return false;
        }
    }
    m_RegExp = QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard);
    if (!m_RegExp.isValid()) {
        KM_WARNING.noquote()
            << QStringLiteral("Invalid compression filter, %1. Line: %2").arg(m_RegExp.errorString(), line);
        return false;
    }
    return true;
}

bool CFilterItem::isMatch(const QString &path) const
{
    // The wildcard "*" also spans folder separators, so "*.zip" matches "/data/a/b.zip", while
    // "b.zip" alone does not.
    return m_RegExp.exactMatch(path);
}

CCompressionFilter::CCompressionFilter()
{
    // Without settings the list stays empty and findFilter finds nothing.
    if (CSettings *settings = sSettings())
        loadFromFile(settings->getSettingAsCPath(CSetting::COMPRESSION_FILTER_FILE));
}

CCompressionFilter::~CCompressionFilter() = default;

bool CCompressionFilter::loadFromFile(const CPath &path)
{
    QWriteLocker locker(&m_Lock);
    if (path.isEmpty())
        return false;
    QFile file(path.absolutePathAndName());
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // The old rules go once the new file is open, so the early returns above leave them in force.
    m_Filters.clear();
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    // A UTF-16 or UTF-32 byte order mark overrides the codec set above; without one the text is
    // read as UTF-8.
    stream.setAutoDetectUnicode(true);
    QString line;
    while (stream.readLineInto(&line)) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        CFilterItem item;
        if (!item.setFilter(line))
            continue;
        bool known = false;
        for (const CFilterItem &existing : qAsConst(m_Filters)) {
            // This compare is case-sensitive although matching is not: "*.ZIP" and "*.zip" are
            // both kept, and the earlier one wins the lookup.
            if (existing.getPattern() == item.getPattern()) {
                known = true;
                break;
            }
        }
        if (!known)
            m_Filters.append(item);
    }
    return true;
}

bool CCompressionFilter::findFilter(const CPath &path, CFilterItem &item) const
{
    QReadLocker locker(&m_Lock);
    const QString text = path.absolutePathAndName(false, false);
    for (const CFilterItem &filter : m_Filters) {
        if (filter.isMatch(text)) {
            item = filter;
            return true;
        }
    }
    return false;
}

int CCompressionFilter::count() const
{
    QReadLocker locker(&m_Lock);
    return m_Filters.size();
}
