// Comparison of disk and database: every entry of both sides goes to exactly
// one place of a CFileCompareResult. First the entries are paired by key
// (path and name); what stays single is matched again, files first by
// content and then by FSID, directories by FSID.

#include "sync/Scanner.h"

#include <algorithm>
#include <type_traits>

#include "kernel/Global.h"
#include "sync/FSDBOperations.h"

namespace {

// By name, then by path.
bool scannerNameLess(const CFileRecord &a, const CFileRecord &b)
{
    // The path only breaks ties, so records with the same name sit side by side whatever their
    // folder: "/b/a.txt" sorts before "/a/b.txt".
    if (a.getName() != b.getName())
        return a.getName() < b.getName();
    return a.getPath() < b.getPath();
}

// The type of the key picks the overload. This one reads every attribute but MatchFSID as the
// creation time, so makeMatchHash() has to turn away MatchFingerprint for number keys beforehand.
void scannerMatchKey(const CFileRecord &record, CScanner::MatchAttribute attribute, qint64 &key)
{
    key = attribute == CScanner::MatchFSID ? record.getFSID() : record.getCreateTime().toMSecsSinceEpoch();
}

void scannerMatchKey(const CFileRecord &record, CScanner::MatchAttribute, QByteArray &key)
{
    key = record.getFingerprint();
}

} // namespace

// Left is the disk and right the database from here down. The diff works on a local result, so a
// failure leaves the caller's result as it was, while the two tables may already be partly
// emptied.
bool CScanner::compare(CFileRecordTable &fsEntries, CFileRecordTable &dbEntries, CFileCompareResult &result,
    bool directories)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    // Counted before the diff, which moves the entries out of both tables; afterwards there would
    // be nothing left to check against.
    const qint64 fsCount = fsEntries.size();
    const qint64 dbCount = dbEntries.size();
    CFileCompareResult cmpRes;
    const bool diffed = directories ? diffDirs(fsEntries, dbEntries, cmpRes) : diffFiles(fsEntries, dbEntries, cmpRes);
    if (!diffed)
        return false;
    // Every entry must have landed in exactly one place.
    if (cmpRes.totalCount() != fsCount + dbCount) {
        kmPrintAssert("(cmpRes.totalCount() == (fsCount + dbCount))", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The total alone would not notice entries booked on the wrong side: 3 on disk and 2 in the
    // database give 5, but so do 2 left and 3 right.
    if (cmpRes.totalLeftCount() != fsCount) {
        kmPrintAssert("(cmpRes.totalLeftCount() == fsCount)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (cmpRes.totalRightCount() != dbCount) {
        kmPrintAssert("(cmpRes.totalRightCount() == dbCount)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    result = cmpRes;
    KM_FSDB_RETURN(Success);
}

// Directories get no content pass. Those left single that share an FSID are paired even when they
// differ, as a move or a move with differences.
bool CScanner::diffDirs(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result)
{
    if (!diffNameMatches(left, right, result))
        return false;
    if (!diffSingles<qint64>(result, MatchFSID, false))
        return false;
    KM_FSDB_RETURN(Success);
}

// The content pass accepts identical pairs only and puts the rest back among the singles, so the
// FSID pass can still use them. A file renamed and edited has a new fingerprint, but with FSID 42
// on both sides it still ends in m_MoveDiffs.
bool CScanner::diffFiles(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result)
{
    if (!diffNameMatches(left, right, result))
        return false;
    // Identical content first, then whatever shares the FSID.
    if (!diffSingles<QByteArray>(result, MatchFingerprint, true))
        return false;
    if (!diffSingles<qint64>(result, MatchFSID, false))
        return false;
    KM_FSDB_RETURN(Success);
}

// With one side empty there is nothing to pair, and the whole other side becomes singles: 3 disk
// entries against no rows give 3 left singles. Returns false, with nothing touched, when both
// sides have entries; two empty tables count as done.
bool CScanner::isSimpleDiff(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result)
{
    if (!left.isEmpty() && !right.isEmpty())
        return false;
    if (!left.isEmpty()) {
        result.m_SinglesLeft += left.values();
        left.clear();
    } else {
        result.m_SinglesRight += right.values();
        right.clear();
    }
    return true;
}

bool CScanner::diffNameMatches(CFileRecordTable &left, CFileRecordTable &right, CFileCompareResult &result)
{
    if (isSimpleDiff(left, right, result))
        KM_FSDB_RETURN(Success);
    if (left.isEmpty() || right.isEmpty()) {
        kmPrintAssert("(!left.isEmpty() && !right.isEmpty())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The smaller table is walked and the larger one looked up: 10 entries against 10000 cost 10
    // lookups. The references below keep track of which side is which, so the choice does not show
    // in the result.
    const bool walkLeft = left.size() <= right.size();
    CFileRecordTable &lcmp = walkLeft ? left : right;
    CFileRecordTable &other = walkLeft ? right : left;
    QList<CFileRecord> &walkedSingles = walkLeft ? result.m_SinglesLeft : result.m_SinglesRight;
    QList<CFileRecord> &otherSingles = walkLeft ? result.m_SinglesRight : result.m_SinglesLeft;
    // Read once, as the loop takes entries out while it runs. It relies on take() leaving the
    // remaining indices where they are, and isLive() skips the slots already given up.
    const int entries = lcmp.entryCount();
    for (int i = 0; i < entries; ++i) {
        if (!lcmp.isLive(i))
            continue;
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const int match = other.find(lcmp, i);
        if (match < 0) {
            // The record has to be made before take() gives up the entry it is read from.
            walkedSingles.append(lcmp.record(i));
            lcmp.take(i);
            continue;
        }
        // Records are made only for a pair the fields as they arrived do
        // not show identical.
        const bool plain = walkLeft ? CFileRecordTable::isPlainlyIdentic(lcmp, i, other, match, m_CompareContent)
                                    : CFileRecordTable::isPlainlyIdentic(other, match, lcmp, i, m_CompareContent);
        // A false answer does not mean the two differ, only that the raw fields could not settle
        // it; the full comparison below decides.
        if (plain) {
            lcmp.take(i);
            other.take(match);
            ++result.m_Equals;
            continue;
        }
        const CFileRecord record = lcmp.record(i);
        const CFileRecord counterpart = other.record(match);
        lcmp.take(i);
        other.take(match);
        bool ok = false;
        // The answer counts only if ok is set. A pair that cannot be compared ends the diff with
        // an error instead of passing for a difference.
        const bool identical = CFileRecord::isIdentic(record, counterpart, m_CompareContent, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // Pairs are stored as (disk, database) whichever side was walked.
        if (identical)
            ++result.m_Equals;
        else
            result.m_Diffs.append(walkLeft ? qMakePair(record, counterpart) : qMakePair(counterpart, record));
    }
    if (!lcmp.isEmpty()) {
        kmPrintAssert("lcmp.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    lcmp.clear();
    // Whatever the walk did not take has no partner of that name. With 2 walked entries, 5 others
    // and 1 match, 1 walked and 4 other entries become singles.
    otherSingles += other.values();
    other.clear();
    KM_FSDB_RETURN(Success);
}

// Moves the records from the list into the table, so each is held in one place only. If T does not
// suit the attribute, the list stays untouched. There is no return value: the caller must ask
// isRunnable() to learn of a stop.
template<class T>
void CScanner::makeMatchHash(QList<CFileRecord> &list, QMultiHash<T, CFileRecord> &table, MatchAttribute attribute)
{
    if (list.isEmpty())
        return;
    table.reserve(table.size() + list.size());
    switch (attribute) {
    case MatchFSID:
    case MatchCreateTime:
        if (!std::is_same<T, qint64>::value) {
            kmPrintAssert("qMetaTypeId<qint64>() == qMetaTypeId<T>()", __FILE__, __LINE__, nullptr);
            return;
        }
        break;
    case MatchFingerprint:
        if (!std::is_same<T, QByteArray>::value) {
            kmPrintAssert("qMetaTypeId<QByteArray>() == qMetaTypeId<T>()", __FILE__, __LINE__, nullptr);
            return;
        }
        break;
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return;
    }
    while (!list.isEmpty()) {
        if (!isRunnable())
            return;
        const CFileRecord record = list.takeFirst();
        T key;
        scannerMatchKey(record, attribute, key);
        // Several records may share a key: inserted, never replaced.
        table.insert(key, record);
    }
}

// The singles lists are both input and output: they are emptied into two hash tables, and what
// finds no partner is put back for the next pass. Records are paired only within a group that
// shares a key, by findMoves().
template<class T>
bool CScanner::diffSingles(CFileCompareResult &result, MatchAttribute attribute, bool identicalOnly)
{
    if (result.m_SinglesLeft.isEmpty() || result.m_SinglesRight.isEmpty())
        KM_FSDB_RETURN(Success);
    QMultiHash<T, CFileRecord> leftTable;
    QMultiHash<T, CFileRecord> rightTable;
    makeMatchHash<T>(result.m_SinglesLeft, leftTable, attribute);
    makeMatchHash<T>(result.m_SinglesRight, rightTable, attribute);
    // A stop while the tables were built leaves records behind in the lists;
    // going on could report a half-matched result as complete.
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);

    const bool walkLeft = leftTable.size() <= rightTable.size();
    QMultiHash<T, CFileRecord> &walked = walkLeft ? leftTable : rightTable;
    QMultiHash<T, CFileRecord> &other = walkLeft ? rightTable : leftTable;
    QList<CFileRecord> &walkedSingles = walkLeft ? result.m_SinglesLeft : result.m_SinglesRight;
    QList<CFileRecord> &otherSingles = walkLeft ? result.m_SinglesRight : result.m_SinglesLeft;
    // A copy of the keys, because the loop removes them from the table. Each key comes once, and
    // values() then fetches all its records.
    const QList<T> keys = walked.uniqueKeys();
    for (const T &key : keys) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const QList<CFileRecord> walkedRecords = walked.values(key);
        walked.remove(key);
        if (!other.contains(key)) {
            walkedSingles += walkedRecords;
            continue;
        }
        const QList<CFileRecord> otherRecords = other.values(key);
        other.remove(key);
        // Restored to left and right, as findMoves() expects them. They are copies it may sort and
        // empty.
        QList<CFileRecord> leftRecords = walkLeft ? walkedRecords : otherRecords;
        QList<CFileRecord> rightRecords = walkLeft ? otherRecords : walkedRecords;
        CFileCompareResult local;
        findMoves(leftRecords, rightRecords, local, identicalOnly);
        result.m_SinglesLeft += local.m_SinglesLeft;
        result.m_SinglesRight += local.m_SinglesRight;
        result.m_Moves += local.m_Moves;
        result.m_MoveDiffs += local.m_MoveDiffs;
    }
    // Keys found on both sides were removed above, so these records have a key the walked side
    // lacks.
    otherSingles += other.values();
    other.clear();
    KM_FSDB_RETURN(Success);
}

// The template bodies stand in this source file, so callers elsewhere link against these
// instantiations. A further key type needs its own lines here and a scannerMatchKey() overload.
template bool CScanner::diffSingles<qint64>(CFileCompareResult &, MatchAttribute, bool);
template bool CScanner::diffSingles<QByteArray>(CFileCompareResult &, MatchAttribute, bool);
template void CScanner::makeMatchHash<qint64>(QList<CFileRecord> &, QMultiHash<qint64, CFileRecord> &, MatchAttribute);
template void CScanner::makeMatchHash<QByteArray>(
    QList<CFileRecord> &, QMultiHash<QByteArray, CFileRecord> &, MatchAttribute);

// Pairs records that already share a key, in name order. Without identicalOnly each walked record
// takes the next candidate, identical or not: 2 left and 3 right records give 2 pairs and 1 right
// single. With it, differing candidates are passed over and end as singles. Both lists are empty
// on success.
bool CScanner::findMoves(QList<CFileRecord> &left, QList<CFileRecord> &right, CFileCompareResult &result,
    bool identicalOnly)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    std::sort(left.begin(), left.end(), scannerNameLess);
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    std::sort(right.begin(), right.end(), scannerNameLess);
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);

    const bool walkLeft = left.size() <= right.size();
    QList<CFileRecord> &walked = walkLeft ? left : right;
    QList<CFileRecord> &candidates = walkLeft ? right : left;
    QList<CFileRecord> &walkedSingles = walkLeft ? result.m_SinglesLeft : result.m_SinglesRight;
    QList<CFileRecord> &candidateSingles = walkLeft ? result.m_SinglesRight : result.m_SinglesLeft;
    // Moves only forwards: a walked record never looks at a candidate that
    // an earlier one passed over.
    int cursor = 0;
    while (!walked.isEmpty()) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const CFileRecord record = walked.takeFirst();
        for (;;) {
            // The cursor does not go back, so once it reaches the end the remaining walked records
            // become singles too.
            if (cursor >= candidates.size()) {
                walkedSingles.append(record);
                break;
            }
            if (!isRunnable())
                KM_FSDB_RETURN(Abort);
            const CFileRecord candidate = candidates.at(cursor);
            bool ok = false;
            bool identical = CFileRecord::isIdentic(record, candidate, true, &ok);
            // The comparison with content gave no answer. If the records compare without content,
            // the pair just counts as not identical; otherwise it is an error.
            if (!ok) {
                // Only whether the two are comparable at all.
                bool comparable = false;
                CFileRecord::isIdentic(record, candidate, false, &comparable);
                if (!comparable) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                identical = false;
            }
            const CFileRecordPair pair = walkLeft ? qMakePair(record, candidate) : qMakePair(candidate, record);
            if (identical) {
                result.m_Moves.append(pair);
                // The cursor stays, since the removal moves the next candidate into its place. If
                // the first record skips candidate 0 and takes candidate 1, the second record
                // starts at the former candidate 2.
                candidates.removeAt(cursor);
                break;
            }
            if (identicalOnly) {
                ++cursor;
                continue;
            }
            result.m_MoveDiffs.append(pair);
            candidates.removeAt(cursor);
            break;
        }
    }
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    // Both the candidates passed over and those the cursor did not reach.
    candidateSingles += candidates;
    candidates.clear();
    KM_FSDB_RETURN(Success);
}

// Finds entries that only the database has in one result and only the disk has in the other, under
// the same path and name. With files in one and directories in the other, that is a file replaced
// by a folder or the reverse. Each pair goes to the result holding the disk record and is ordered
// (database, disk), the opposite of m_Diffs.
bool CScanner::findTransforms(CFileCompareResult &first, CFileCompareResult &second)
{
    if (!findTransforms(second.m_SinglesRight, first.m_SinglesLeft, first.m_Transforms))
        return false;
    if (!findTransforms(first.m_SinglesRight, second.m_SinglesLeft, second.m_Transforms))
        return false;
    KM_FSDB_RETURN(Success);
}

// Matched records leave both lists, so they no longer count as singles. Each record of a may be
// checked against all of b, so the cost grows with the product of the two sizes.
bool CScanner::findTransforms(QList<CFileRecord> &a, QList<CFileRecord> &b, QList<CFileRecordPair> &pairs)
{
    if (a.isEmpty() || b.isEmpty())
        KM_FSDB_RETURN(Success);
    int i = 0;
    while (i < a.size()) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const CFileRecord x = a.at(i);
        int found = -1;
        for (int j = 0; j < b.size(); ++j) {
            if (!isRunnable())
                KM_FSDB_RETURN(Abort);
            if (b.at(j).getPath() == x.getPath() && b.at(j).getName() == x.getName()) {
                found = j;
                break;
            }
        }
        // The index advances only without a match; after a match the removal brings the next
        // record to the same index.
        if (found < 0) {
            ++i;
            continue;
        }
        pairs.append(qMakePair(x, b.at(found)));
        a.removeAt(i);
        b.removeAt(found);
        if (a.isEmpty() || b.isEmpty())
            KM_FSDB_RETURN(Success);
    }
    KM_FSDB_RETURN(Success);
}
