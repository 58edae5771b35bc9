#pragma once

// What the comparison of one Space's disk and database entries found: every
// entry of both sides in exactly one place. Left is always the disk side,
// right the database side; every pair is (disk record, database record),
// except a transform, which is (database record, disk record).
//
// A plain value that lives for one scanner run on the scanner's thread:
// the comparison fills it, the transform step moves singles into
// transforms, sort() orders it and the run turns it into file-change
// events.

#include <QList>
#include <QPair>
#include <QString>

#include "sync/FileRecord.h"

using CFileRecordPair = QPair<CFileRecord, CFileRecord>;

class CFileCompareResult
{
public:
    CFileCompareResult() = default;
    CFileCompareResult(const CFileCompareResult &other) = default;
    CFileCompareResult &operator=(const CFileCompareResult &other) = default;

    // Empties the six lists; the equals count stays.
    void clear();

    qint64 count() const;
    qint64 totalCount() const;
    qint64 totalLeftCount() const;
    qint64 totalRightCount() const;
    qint64 totalMoveCount() const;

    // Singles left and moves ascending by path, singles right descending (a
    // folder's contents before the folder), transforms by their disk record.
    void sort();

    QString toString() const;
    // "Comparison Result (<kind>):\n<left> [Left] <-> [Right] <right><text>".
    QString report(const QString &kind, const QString &left, const QString &right) const;

    // Disk entries matched by nothing.
    QList<CFileRecord> m_SinglesLeft;
    // Database entries matched by nothing.
    QList<CFileRecord> m_SinglesRight;
    // Same key, not identical.
    QList<CFileRecordPair> m_Diffs;
    // Other key, identical.
    QList<CFileRecordPair> m_Moves;
    // Other key (matched by FSID), not identical.
    QList<CFileRecordPair> m_MoveDiffs;
    // The other kind at the same key: (database, disk).
    QList<CFileRecordPair> m_Transforms;
    // Same key, identical; the pairs are not kept.
    qint64 m_Equals = 0;
};
