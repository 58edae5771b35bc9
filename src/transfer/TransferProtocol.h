#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "transfer/Transfer.h"

class CEncryptedFile;
class CFile;
class QFile;
class CPath;
class CSpace;
class QIODevice;

// The base of the two storage protocols, the log-page protocol of Host
// Servers (CKM2Protocol) and the WebDAV protocol (CDAV2), as the transfer
// facade drives them: each operation starts a request and returns at once;
// later the object emits doRequestFinished() exactly once with the outcome,
// and reports progress on the way. What both share lives here: the Space
// whose log is being read, the loop that hands each fetched message to the
// message sink and moves the Space's log position on, the local files of
// downloads and uploads, the check of blob names before they become local
// file names, and the URL of a newly created Space.
//
//     deserializeAndInsertMessages
//        -> deserializeNextMessage2 (the protocol reads one message)
//        -> insertMessageUpdateLogPosition
//              -> message sink (decrypts and stores the events)
//              -> CSpace::setLogPosition (only after a stored message)
//
// An object lives on the thread that made it (a task thread or MAIN) and
// serves one facade and one operation at a time.
class ATransferProtocol : public QObject
{
    Q_OBJECT

public:
    // Where a blob lives below the Space: its data area or the published
    // files.
    enum BlobType {
        eBlobData = 0,
        eBlobPublic = 1,
    };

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

    // What takes each fetched message: the message (a read-write buffer over
    // its bytes), its ID, its position, the Space, the log it came from and
    // the position after it. True when the message was stored; only then
    // does the Space's log position move on. The default decrypts and stores
    // it (CMessageCrypter::processMessageData).
    using MessageSink = std::function<bool(QIODevice *message, const QByteArray &messageId,
        const QString &logPosition, QSharedPointer<CSpace> &space, CTransferTypes::Type type,
        const QString &nextLogPosition)>;

    // Registers the meta types "ATransfer" and "ATransfer::HostServerStatus"
    // for the queued connections of the facade.
    explicit ATransferProtocol(QObject *parent = nullptr);
    ~ATransferProtocol() override;

    // ---- Operations: each starts a request and reports doRequestFinished().
    // `hostFlags` carries a QFlags<CDBHostFlag::Flag> set.

    virtual void getLog(const QSharedPointer<CSpace> &space, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, const CPath &file, CTransferTypes::Type type)
        = 0;
    virtual void putLog(const QByteArray &messageId, const QByteArray &message, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, CTransferTypes::Type type)
        = 0;
    virtual void getBlob(const CTransferUrl &url, const QString &name, const CPath &file, unsigned int hostFlags) = 0;
    virtual void putBlob(const CPath &file, const CTransferUrl &url, const QString &name, const QByteArray &md5,
        ATransferProtocol::BlobType type, unsigned int hostFlags)
        = 0;
    virtual void deleteBlob(
        const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
        = 0;
    virtual void createSpace(unsigned long long spaceID, CTransferUrl url, unsigned int quota,
        const QString &spaceName, const QString &ownerName, unsigned int flags, const QString &ownerEmail,
        const QString &language, const QString &password, const QString &spaceGlobalID, unsigned int deviceID,
        bool kmpv3)
        = 0;
    virtual void deleteSpace(const CTransferUrl &url) = 0;
    // The URL of a blob, at once (no request).
    virtual CTransferUrl getBlobUrl(
        const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type, unsigned int hostFlags)
        = 0;
    // A position of the protocol's kind from its text.
    virtual QSharedPointer<ATransferProtocol::CLogPos> parseLogPosition(const QString &text, int kind) = 0;
    // True when no request of this object is running.
    virtual bool isRequestFinished() = 0;

public slots:
    virtual void abort() = 0;

public:
    // Reads the next message of the fetched log: 0 when one was delivered;
    // any other value ends the reading (its meaning is the protocol's).
    virtual int deserializeNextMessage2(
        QString &logPosition, QByteArray &messageId, QString &nextLogPosition, QByteArray &messageData)
        = 0;

    // ---- Shared work

    // Binds the object to the Space whose log of `type` is fetched next and
    // clears the valid-messages flag.
    void initGetLog(const QSharedPointer<CSpace> &space, CTransferTypes::Type type);
    // Whether the current fetch met at least one message with an ID.
    bool validMessagesFound() const { return m_ValidMessagesFound; }

    // Hands one fetched message to the message sink and moves the Space's
    // position to `nextLogPosition` once it was stored. True without a Space
    // (nothing to do); false (asserted) for an empty next position and when
    // the sink refused the message (logged; the position stays). While a
    // blob clean-up or a point-in-time recovery has reached its end mark,
    // messages are skipped: the recovery still moves the position, the
    // clean-up does not.
    bool insertMessageUpdateLogPosition(const QByteArray &messageId, const QString &logPosition,
        const QString &nextLogPosition, const QByteArray &messageData);
    // Reads and inserts messages until the protocol's reader stops; its
    // answer is returned, or 2 when an insertion failed.
    int deserializeAndInsertMessages(QString logPosition, QByteArray &messageId);

    // The file of an upload, opened read-only through CEncryptedFile, so a
    // file kept locally encrypted gives its plain text; null (logged) when
    // it is missing or does not open. Owned by the caller.
    static CEncryptedFile *createNewFileForReading(const CPath &from);
    // The file of a download, opened write-only to append, its missing
    // parent folders made; null (logged) on failure. Owned by the caller.
    static CFile *createNewFileForWriting(const CPath &to);
    // A downloaded file after its request: flushed and closed. A short
    // write, a failed flush or a 404 leaves no file behind; false when the
    // file does not hold what the server sent (a 404 alone is no failure of
    // the file).
    static bool finishDownloadedFile(QFile *file, bool writeFailed, bool notFound);
    // A downloaded log page (the Space-key encrypted messages, in a
    // temporary file of transfer-in) made ready to be read from its start:
    // flushed, closed and opened again. False when it does not hold what the
    // server sent (a short write, a failed flush or close) or does not open:
    // nothing of it may be read as the log.
    static bool reopenDownloadedLogBuffer(QFile *buffer, bool writeFailed);

    // Whether a blob name from outside may become a local file name: blob
    // names are the global IDs of resources, and nothing else is taken, so
    // that no name climbs out of the folder a download writes into.
    static bool isValidBlobName(const QString &name);

    // The URL of the Space that the last createSpace() made; protocols set
    // it before they report success.
    CTransferUrl getCreateSpaceNewUrl() const { return m_CreateSpaceNewUrl; }
    void setCreateSpaceNewUrl(const CTransferUrl &url) { m_CreateSpaceNewUrl = url; }

    // Replaces the message sink of every protocol object until the returned
    // previous sink is put back; an empty sink restores the default. For
    // tests (a scoped guard).
    static MessageSink setMessageSinkForTesting(const MessageSink &sink);

signals:
    void doUploadProgress(qint64 done, qint64 total);
    void doDownloadProgress(qint64 done, qint64 total);
    void doRequestFinished(ATransfer result);

protected:
    QSharedPointer<CSpace> m_Space;
    bool m_ValidMessagesFound = false;
    CTransferTypes::Type m_TransferType = CTransferTypes::DB_TRANSFERIN_MESSAGE;
    CTransferUrl m_CreateSpaceNewUrl;
};
