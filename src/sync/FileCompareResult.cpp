/*
 * Counts, orders and prints the outcome of a comparison held in six lists and a counter of equal
 * pairs. Totals are worked out from the list sizes on each call, so they stay right while records
 * move between lists. toString builds on the left and right totals, and report puts a heading
 * before that text.
 */
#include "sync/FileCompareResult.h"

#include <algorithm>

namespace {

// By path, then by name.
bool fileCompareResultPathLess(const CFileRecord &a, const CFileRecord &b)
{
    // A folder's path is a prefix of its contents' path, so ascending order puts the folder first:
    // "/", "a" comes before "/a", "b".
    if (a.getPath() != b.getPath())
        return a.getPath() < b.getPath();
    return a.getName() < b.getName();
}

} // namespace

void CFileCompareResult::clear()
{
    m_SinglesLeft.clear();
    m_SinglesRight.clear();
    m_Diffs.clear();
    m_Moves.clear();
    m_MoveDiffs.clear();
    m_Transforms.clear();
}

qint64 CFileCompareResult::count() const
{
    // A pair counts once here: 3 equals, 2 left singles and 1 diff give 6.
    return m_Equals + m_SinglesLeft.size() + m_SinglesRight.size() + m_Diffs.size() + m_Moves.size()
        + m_MoveDiffs.size() + m_Transforms.size();
}

qint64 CFileCompareResult::totalCount() const
{
    // A pair stands for one record on each side, so the same example gives 2*3 + 2 + 2*1 = 10, the
    // left total 6 plus the right total 4.
    return 2 * m_Equals + m_SinglesLeft.size() + m_SinglesRight.size()
        + 2 * qint64(m_Diffs.size() + m_Moves.size() + m_MoveDiffs.size() + m_Transforms.size());
}

qint64 CFileCompareResult::totalLeftCount() const
{
    return m_Equals + m_SinglesLeft.size() + m_Diffs.size() + m_Moves.size() + m_MoveDiffs.size()
        + m_Transforms.size();
}

qint64 CFileCompareResult::totalRightCount() const
{
    return m_Equals + m_SinglesRight.size() + m_Diffs.size() + m_Moves.size() + m_MoveDiffs.size()
        + m_Transforms.size();
}

qint64 CFileCompareResult::totalMoveCount() const
{
    return m_Moves.size() + m_MoveDiffs.size();
}

void CFileCompareResult::sort()
{
    std::sort(m_SinglesLeft.begin(), m_SinglesLeft.end(), fileCompareResultPathLess);
    // Swapping the arguments reverses the order and still yields false for equal records, which
    // std::sort requires; negating the result would not.
    std::sort(m_SinglesRight.begin(), m_SinglesRight.end(),
        [](const CFileRecord &a, const CFileRecord &b) { return fileCompareResultPathLess(b, a); });
    const auto byFirst = [](const CFileRecordPair &a, const CFileRecordPair &b) {
        return fileCompareResultPathLess(a.first, b.first);
    };
    // m_Diffs is not sorted and keeps the order it was filled in.
    std::sort(m_Moves.begin(), m_Moves.end(), byFirst);
    std::sort(m_MoveDiffs.begin(), m_MoveDiffs.end(), byFirst);
    std::sort(m_Transforms.begin(), m_Transforms.end(), [](const CFileRecordPair &a, const CFileRecordPair &b) {
        return fileCompareResultPathLess(a.second, b.second);
    });
}

QString CFileCompareResult::toString() const
{
    QString text;
    const qint64 left = totalLeftCount();
    const qint64 right = totalRightCount();
    // Both totals equal m_Equals only when all six lists are empty; one line then covers both
    // sides, and with no equals either the text stays empty.
    if (left != right || left != m_Equals) {
        if (left != 0)
            text += QStringLiteral("\nTotal    [Left] : %1").arg(left);
        if (right != 0)
            text += QStringLiteral("\nTotal   [Right] : %1").arg(right);
        if (m_Equals != 0)
            text += QStringLiteral("\nEquals          : %1").arg(m_Equals);
    } else if (left != 0) {
        text += QStringLiteral("\nEquals[L and R] : %1").arg(m_Equals);
    }
    if (!m_Diffs.isEmpty())
        text += QStringLiteral("\nDiffs           : %1").arg(m_Diffs.size());
    if (!m_Moves.isEmpty())
        text += QStringLiteral("\nMoves           : %1").arg(m_Moves.size());
    if (!m_MoveDiffs.isEmpty())
        text += QStringLiteral("\nMoveDiffs       : %1").arg(m_MoveDiffs.size());
    if (!m_SinglesLeft.isEmpty())
        text += QStringLiteral("\nSingles  [Left] : %1").arg(m_SinglesLeft.size());
    if (!m_SinglesRight.isEmpty())
        text += QStringLiteral("\nSingles [Right] : %1").arg(m_SinglesRight.size());
    return text;
}

QString CFileCompareResult::report(const QString &kind, const QString &left, const QString &right) const
{
    // One substitution over all four, so text inside them stays as it is.
    return QStringLiteral("Comparison Result (%1):\n%2 [Left] <-> [Right] %3%4")
        .arg(kind, left, right, toString());
}
