#pragma once

#include <QString>
#include <QtGlobal>

#include "transfer/TransferProtocol.h"

// The protocol of Spaces kept on WebDAV servers: a Space's change log as
// one file per message in page folders, its blobs below "/data/".
// PENDING(transfer): the WebDAV protocol itself (requests, log reading and writing, blobs); only its log position exists
class CDAV2 : public ATransferProtocol
{
public:
    // A position in a WebDAV log: the page and the message number within
    // it. Its text is the continuous number page × page size + message:
    // with 100 messages a page, "250" is page 2, message 50.
    class CDAVLogPos : public ATransferProtocol::CLogPos
    {
    public:
        // Every field -1.
        CDAVLogPos();
        // A text that is no number counts as 0. Without a page size (below
        // 1) the whole number is the message within page 0, so the order of
        // positions is kept.
        CDAVLogPos(const QString &text, qint64 pageSize);
        ~CDAVLogPos() override = default;

        qint64 getPageSize() const { return m_PageSize; }
        qint64 getMessage() const { return m_Offset; }
        qint64 getContinuousLogPosition() const override;

        QString toString() const override;
        // The default distance is 40 messages.
        bool shouldCreateSnapshot(const QByteArray &deviceID, qint64 interval,
            const QSharedPointer<ATransferProtocol::CLogPos> &lastSnapshotPos) const override;

        static constexpr qint64 DefaultSnapshotInterval = 40;

    private:
        qint64 m_PageSize = -1;
    };
};
