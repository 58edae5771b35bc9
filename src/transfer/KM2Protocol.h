#pragma once

#include <QString>
#include <QtGlobal>

#include "transfer/TransferProtocol.h"

// The log-page protocol of Host Servers: a Space's change log as numbered
// pages plus "last.log", its blobs below "data/".
// PENDING(transfer): the KM2 protocol itself (requests, log pages, blobs, URLs); only its log position exists
class CKM2Protocol : public ATransferProtocol
{
public:
    // A position in a Host Server log: the page, the byte offset in it and,
    // for a position read with a record, that record's length (-1 when not
    // known). Text form "<page>_<offset>" with ":<length>" when the length
    // is known: "3_1024" is page 3 at offset 1024, "3_1024:580" the record of
    // 580 bytes that starts there.
    class CKM2LogPos : public ATransferProtocol::CLogPos
    {
    public:
        // Every field -1.
        CKM2LogPos();
        // A length of 0 is kept as -1 (not known).
        CKM2LogPos(qint64 page, qint64 offset, qint64 length);
        // Parses the text form; an empty text is page 0, offset 0. A part
        // that is missing is -1; one that is not a number is -1 and asserted.
        explicit CKM2LogPos(const QString &text);
        ~CKM2LogPos() override = default;

        qint64 getLogPage() const { return m_Page; }
        qint64 getLogOffset() const { return m_Offset; }
        qint64 getMessageLength() const { return m_MessageLength; }

        // "0_0" (asserted) for a position with a negative page or offset.
        QString toString() const override;
        // page × 2^23 + offset.
        qint64 getContinuousLogPosition() const override;
        // The default distance is 393216 bytes of log (0x60000).
        bool shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
            const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const override;

        static constexpr qint64 DefaultSnapshotInterval = 393216;
        static constexpr qint64 ContinuousPageSize = 8388608;

    private:
        qint64 m_MessageLength = -1;
    };
};
