/*
 * Turns the filter words, sort keys and page bounds of a file search into sets of permitted flag
 * values and an ordered slice of rows. Each filter word narrows one set by plain set arithmetic.
 * Sorting works on row numbers, compared by a helper that keeps the name keys and versions it has
 * already worked out, and the rows are copied into their new order once at the end. The helper
 * refers to the caller's list, so that list must stay unchanged until the last comparison.
 */
#include "api/FileSearch.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <QCollator>
#include <QCollatorSortKey>
#include <QCoreApplication>
#include <QLocale>

#include "db/DBFlags.h"
#include "db/DBVersion.h"

namespace {

QString fileSearchTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// Yields whole Flags values, not the bare bit: a value that combines the bit with others belongs
// to the set too. That is why the filters can be worked out with set operations alone.
QSet<unsigned int> fileSearchWithBit(CDBFileFlag::Flag bit)
{
    return CDBFileFlag().getFlagFilterInts(CDBFileFlag::Flags(bit), CDBFileFlag::Flags(), true);
}

// The special words, in the order the error text names them.
const char *const fileSearchSpecialWords[] = {"unconfirmed", "commented", "published"};

// Compares instead of subtracting: a difference of 0.4 would become 0 as an int, and times in
// milliseconds can lie further apart than an int can hold.
int fileSearchSign(double a, double b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Folders before files, two of a kind equal.
int fileSearchDirFirst(bool aDir, bool bDir)
{
    return aDir == bDir ? 0 : (aDir ? -1 : 1);
}

// The process's default locale, but never the C locale a daemon usually
// gets: there Qt's collator compares code units and ignores the numeric
// and case settings (Banana before apple, file10 before file2). Names
// then sort as under US English, the order every other locale gives names
// written in Latin letters and digits.
QLocale fileSearchCollationLocale()
{
    const QLocale locale;
    if (locale.language() == QLocale::C)
        return QLocale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

// Compares rows by index; what a key needs of a row is worked out the first
// time a comparison needs it, so that keys the sort never reaches cost
// nothing (the recent versions come from the item cache).
class CFileSearchComparer
{
public:
    // Keeps references to all three arguments, so they must outlive the comparer. Both caches get
    // one empty slot per row here and are not resized later.
    CFileSearchComparer(const QList<CDBFile> &rows, const CFileSearch::RecentVersion &recentVersion,
        const QMap<unsigned int, double> &addedTimes)
        : m_Rows(rows)
        , m_RecentVersion(recentVersion)
        , m_AddedTimes(addedTimes)
        , m_Collator(fileSearchCollationLocale())
        , m_NameKeys(size_t(rows.size()))
        , m_Versions(size_t(rows.size()))
    {
        // Both settings must be in place before the first sort key is made, since a key keeps the
        // rules it was made under.
        m_Collator.setNumericMode(true);
        m_Collator.setCaseSensitivity(Qt::CaseInsensitive);
    }

    int compare(int a, int b, const QString &key)
    {
        const CDBFile &fa = m_Rows.at(a);
        const CDBFile &fb = m_Rows.at(b);
        if (key == QLatin1String("isDir"))
            return fileSearchDirFirst(isDir(fa), isDir(fb));
        if (key == QLatin1String("name"))
            return nameKey(a).compare(nameKey(b));
        if (key == QLatin1String("created"))
            return fileSearchSign(fa.getCreateTimeDouble(), fb.getCreateTimeDouble());
        if (key == QLatin1String("added"))
            return fileSearchSign(m_AddedTimes.value(fa.getID(), 0), m_AddedTimes.value(fb.getID(), 0));
        if (key == QLatin1String("size") || key == QLatin1String("modified")) {
            // A folder is placed before a file without asking for any version. The reversal by "!"
            // happens in the caller, so "!size" puts folders last.
            if (isDir(fa) || isDir(fb))
                return fileSearchDirFirst(isDir(fa), isDir(fb));
            // Both references stay usable together, because the second call fills a slot and moves
            // nothing in the vector.
            const CDBVersion &va = version(a);
            const CDBVersion &vb = version(b);
            if (key == QLatin1String("size"))
                return fileSearchSign(double(va.getSize()), double(vb.getSize()));
            return fileSearchSign(va.getCreateTimeDouble(), vb.getCreateTimeDouble());
        }
        // A comparison inside std::stable_sort cannot return an error, so the key is only
        // remembered. The answer 0 lets the keys after it decide.
        m_UnknownKey = key;
        m_HasUnknownKey = true;
        return 0;
    }

    bool hasUnknownKey() const { return m_HasUnknownKey; }
    QString unknownKey() const { return m_UnknownKey; }

private:
    static bool isDir(const CDBFile &file) { return file.getFlags().testFlag(CDBFileFlag::Directory); }

    const QCollatorSortKey &nameKey(int row)
    {
        std::optional<QCollatorSortKey> &key = m_NameKeys[size_t(row)];
        if (!key)
            key.emplace(m_Collator.sortKey(m_Rows.at(row).getName()));
        return *key;
    }

    const CDBVersion &version(int row)
    {
        std::optional<CDBVersion> &v = m_Versions[size_t(row)];
        // The optional tells "not asked yet" from "asked and got the empty version", so a file
        // without a version is asked for only once.
        if (!v)
            v.emplace(m_RecentVersion ? m_RecentVersion(m_Rows.at(row)) : CDBVersion());
        return *v;
    }

    const QList<CDBFile> &m_Rows;
    const CFileSearch::RecentVersion &m_RecentVersion;
    const QMap<unsigned int, double> &m_AddedTimes;
    // Numbers inside names by value, case ignored.
    QCollator m_Collator;
    std::vector<std::optional<QCollatorSortKey>> m_NameKeys;
    std::vector<std::optional<CDBVersion>> m_Versions;
    QString m_UnknownKey;
    // Needed beside the text, because an unknown key can itself be empty, as for the sort key "!".
    bool m_HasUnknownKey = false;
};

} // namespace

QSet<unsigned int> CFileSearch::stringToFileFlagInts(const QString &word, bool *ok)
{
    bool known = true;
    QSet<unsigned int> values;
    if (word == QLatin1String("directory"))
        values = fileSearchWithBit(CDBFileFlag::Directory);
    else if (word == QLatin1String("trashed"))
        values = fileSearchWithBit(CDBFileFlag::Trashed);
    else if (word == QLatin1String("invalidPath"))
        values = fileSearchWithBit(CDBFileFlag::InvalidPathName);
    else if (word == QLatin1String("offlineAvailable"))
        values = fileSearchWithBit(CDBFileFlag::OfflineAvailable);
    else if (word == QLatin1String("conflicted"))
        values = fileSearchWithBit(CDBFileFlag::NameConflict) | fileSearchWithBit(CDBFileFlag::VersionConflict);
    else
        known = false;
    if (ok)
        *ok = known;
    return values;
}

bool CFileSearch::readFilters(const QStringList &words, Filters *filters, QString *error)
{
    // Filled locally and copied out at the end, so a failing call leaves the caller's object as it
    // was.
    Filters result;
    result.flagValues = fileSearchWithBit(CDBFileFlag::Visible);
    bool specialTaken = false;
    for (const QString &word : words) {
        // Entry i belongs to word i of fileSearchSpecialWords. The order of both arrays, the bound
        // 3 and the test for index 0 below must change together.
        const CDBFile::FilterCondition conditions[] = {
            CDBFile::FC_Unconfirmed, CDBFile::FC_Commented, CDBFile::FC_Published};
        int special = -1;
        for (int i = 0; i < 3; ++i) {
            if (word == QLatin1String(fileSearchSpecialWords[i]))
                special = i;
        }
        if (special >= 0) {
            if (specialTaken) {
                QStringList all;
                for (const char *name : fileSearchSpecialWords)
                    all << QLatin1String(name);
                if (error)
                    *error = fileSearchTr("Only one of %1 can be specified").arg(all.join(QStringLiteral(", ")));
                return false;
            }
            specialTaken = true;
            result.condition = conditions[special];
            result.unconfirmed = special == 0;
            continue;
        }
        // Special words are matched without a "!", so "!commented" arrives here, is looked up as
        // "commented" and ends as an invalid filter.
        const bool negated = word.startsWith(QLatin1Char('!'));
        bool ok = false;
        const QSet<unsigned int> values = stringToFileFlagInts(negated ? word.mid(1) : word, &ok);
        if (!ok) {
            if (error)
                *error = fileSearchTr("Invalid filter: '%1'").arg(word);
            return false;
        }
        // "directory" followed by "!trashed" leaves the visible values that have the Directory bit
        // and lack the Trashed bit. Contradicting words leave an empty set, which is no error
        // here.
        if (negated)
            result.flagValues.subtract(values);
        else
            result.flagValues.intersect(values);
    }
    if (filters)
        *filters = result;
    return true;
}

QString CFileSearch::flagText(const QSet<unsigned int> &values)
{
    // A QSet has no fixed order, so sorting makes the text repeatable. Numbers are sorted, not
    // texts: 12, 3 and 5 give "3,5,12".
    QList<unsigned int> sorted = values.values();
    std::sort(sorted.begin(), sorted.end());
    QStringList texts;
    for (unsigned int value : sorted)
        texts << QString::number(value);
    return texts.join(QLatin1Char(','));
}

void CFileSearch::removeAdjacentDuplicates(QList<CDBFile> *rows)
{
    if (!rows)
        return;
    // Only neighbours are compared: the IDs 5, 5, 7, 5 become 5, 7, 5.
    const auto end = std::unique(rows->begin(), rows->end(),
        [](const CDBFile &a, const CDBFile &b) { return a.getID() == b.getID(); });
    rows->erase(end, rows->end());
}

bool CFileSearch::needsAddedTimes(const QStringList &sortBy)
{
    return sortBy.contains(QStringLiteral("added")) || sortBy.contains(QStringLiteral("!added"));
}

bool CFileSearch::sort(QList<CDBFile> *rows, const QStringList &sortBy, const RecentVersion &recentVersion,
    const QMap<unsigned int, double> &addedTimes, QString *unknownKey)
{
    // With fewer than two rows nothing is compared, so an unknown key goes unreported.
    if (!rows || sortBy.isEmpty() || rows->size() < 2)
        return true;
    // Each key once without its "!", and whether the "!" was there.
    QList<QPair<QString, bool>> keys;
    for (const QString &key : sortBy) {
        const bool reversed = key.startsWith(QLatin1Char('!'));
        keys.append(qMakePair(reversed ? key.mid(1) : key, reversed));
    }
    CFileSearchComparer comparer(*rows, recentVersion, addedTimes);
    std::vector<int> order(size_t(rows->size()));
    for (int i = 0; i < rows->size(); ++i)
        order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&comparer, &keys](int a, int b) {
        // The first key that tells two rows apart decides. With "!isDir" and "name", a folder
        // against a file gives -1, reversed to 1, so the file comes first; two files give 0 and go
        // by name.
        for (const QPair<QString, bool> &key : keys) {
            const int outcome = comparer.compare(a, b, key.first);
            if (outcome != 0)
                return (key.second ? -outcome : outcome) < 0;
        }
        return false;
    });
    QList<CDBFile> sorted;
    sorted.reserve(rows->size());
    for (int index : order)
        sorted.append(rows->at(index));
    *rows = sorted;
    // The rows are already in their new order here, even when the result is false.
    if (!comparer.hasUnknownKey())
        return true;
    if (unknownKey)
        *unknownKey = comparer.unknownKey();
    return false;
}

QList<CDBFile> CFileSearch::page(const QList<CDBFile> &rows, int start, int limit)
{
    if (start < 0) {
        if (limit >= 0) {
            // A start of -3 with a limit of 10 leaves 7 rows, beginning at row 0.
            limit += start;
            if (limit <= 0)
                return {};
        }
        start = 0;
    }
    if (start >= rows.size())
        return {};
    // Comparing the limit with the rest avoids adding start and limit, a sum that could overflow
    // for a very large limit.
    const int rest = rows.size() - start;
    return rows.mid(start, limit < 0 || limit > rest ? rest : limit);
}
