#pragma once

#include <QByteArray>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

// The protocol a Space speaks with its server.
// PENDING(transfer): the transfer protocols themselves (requests, log reading, blob transfer); only the log position exists
class ATransferProtocol
{
public:
    // A position in a Space's change log: a page and the offset within it.
    // Every protocol fills both; a protocol may add members of its own.
    class CLogPos
    {
    public:
        CLogPos() = default;
        CLogPos(qint64 page, qint64 offset)
            : m_Page(page)
            , m_Offset(offset)
        {
        }
        virtual ~CLogPos() = default;

        qint64 getPage() const { return m_Page; }
        qint64 getOffset() const { return m_Offset; }
        // The text form in which Spaces store the position; each protocol
        // gives its own, this one is "<page>_<offset>".
        virtual QString toString() const
        {
            return QStringLiteral("%1_%2").arg(m_Page).arg(m_Offset);
        }

        // One number that grows along the log, so that distances between
        // positions can be measured; each protocol gives its own.
        virtual qint64 getContinuousLogPosition() const = 0;

        // Whether this device should now write a snapshot of the Space: true
        // once this position lies further than the device's snapshot distance
        // beyond lastSnapshotPos (beyond the start of the log when null). An
        // interval below 1 takes the protocol's default distance. False for
        // an empty device ID.
        virtual bool shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
            const QSharedPointer<CLogPos> &lastSnapshotPos) const = 0;

        // The interval moved by up to a fifth either way by the bytes of the
        // device ID, so that the members of a Space do not all propose a
        // snapshot at the same message: interval + (s mod 41 - 20) % of it,
        // s being the sum of the ID's bytes taken as signed values. 0 (and
        // asserted) for an empty ID.
        qint64 getDeviceSnapshotOffset(qint64 interval, const QByteArray &deviceID) const;

        // Ordered by page, then by offset within the page.
        bool operator<(const CLogPos &other) const
        {
            return m_Page < other.m_Page || (m_Page == other.m_Page && m_Offset < other.m_Offset);
        }
        bool operator==(const CLogPos &other) const
        {
            return m_Page == other.m_Page && m_Offset == other.m_Offset;
        }

    protected:
        // The shared rule of shouldCreateSnapshot() with the protocol's
        // default distance for an interval below 1.
        bool isSnapshotDistanceExceeded(const QByteArray &deviceID, qint64 interval, qint64 defaultInterval,
            const QSharedPointer<CLogPos> &lastSnapshotPos) const;

        qint64 m_Page = 0;
        qint64 m_Offset = 0;
    };
    using CLogPosPtr = QSharedPointer<CLogPos>;

    virtual ~ATransferProtocol() = default;
};
