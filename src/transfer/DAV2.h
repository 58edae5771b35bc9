#pragma once

#include <QByteArray>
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

// One message file of a WebDAV Space log: a text header, then the message
// to the end of the file, with no terminator:
//
//     1.0,XX,<global ID>;<data>
//
// "1.0" is the format version and "XX" a placeholder where a checksum was
// once meant to go. A plain value; any thread.
class CDavLogMessage
{
public:
    // The file of a message; empty (logged) for empty data or a global ID
    // shorter than 30 bytes.
    static QByteArray serialize(const QByteArray &globalID, const QByteArray &data);
    // Parses a whole message file; `index` only names it in the log. False
    // (logged) for an empty file, one without data after the first ";", or
    // a header that is not three comma-separated parts.
    bool fill(const QByteArray &message, quint32 index);

    // Valid after fill() returned true.
    QByteArray getVersion() const { return m_Version; }
    QByteArray getChecksum() const { return m_Checksum; }
    QByteArray getID() const { return m_ID; }
    QByteArray getData() const { return m_Data; }

private:
    QByteArray m_Version;
    QByteArray m_Checksum;
    QByteArray m_ID;
    QByteArray m_Data;
};
