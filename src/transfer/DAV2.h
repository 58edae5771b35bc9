#pragma once

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

class CWebDAV2;
class QFile;
class QTemporaryFile;

// The protocol of Spaces kept on WebDAV servers (dav and davs URLs): a
// Space is a folder, its change log one file per message in page folders,
// its blobs below "data/":
//
//     <Space>/log/0L/0M ... <Space>/log/0L/9M, <Space>/log/1L/0M ...
//     <Space>/snapshot/<page>L/<message>M      (snapshot-message log)
//     <Space>/data/<blob>
//
// Each operation maps onto one run of the WebDAV request engine (CWebDAV2)
// and reports doRequestFinished() exactly once: at once for bad arguments
// and local file errors, else when the run ends. A log read fetches up to
// ten messages of one page into a temporary file, then hands them one by
// one to the protocol base, which stores them and moves the Space's log
// position:
//
//     getLog -> downloadMessages -> onRequestFinished -> completeGetLog
//        -> deserializeAndInsertMessages -> deserializeNextMessage2 ...
//
// A message upload lands in the first free slot at or after the position;
// which slot it took is not reported back, the next read finds it there.
// The transfer facade creates one object per facade and calls one operation
// at a time; the object and its engine live on the thread that made them.
class CDAV2 : public ATransferProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY(CDAV2)

public:
    // A position in a WebDAV log: the page and the message number within
    // it. Its text is the continuous number page × page size + message:
    // with 100 messages a page, "250" is page 2, message 50. For a log read
    // it names the first message not read yet, for a write the first slot
    // to try.
    class CDAVLogPos : public ATransferProtocol::CLogPos
    {
    public:
        // Every field -1.
        CDAVLogPos();
        // A text that is no number counts as 0. Without a page size (below
        // 1) the whole number is the message within page 0, so the order of
        // positions is kept; no request is built from such a position.
        CDAVLogPos(const QString &text, qint64 pageSize);
        // The same from the continuous number.
        CDAVLogPos(qint64 position, qint64 pageSize);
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
        void setFromNumber(qint64 number, qint64 pageSize);

        qint64 m_PageSize = -1;
    };

    // `sleepBaseMs`: the base of the engine's waits between passes (n * n *
    // base); the agent uses one second, tests a few milliseconds.
    explicit CDAV2(QObject *parent = nullptr, int sleepBaseMs = 1000);
    ~CDAV2() override;

    // The message file of a position: "<Space>/log/<page>L/<message>M" for
    // the message log, "snapshot/..." for the snapshot-message log.
    static CTransferUrl createLogUrl(const CTransferUrl &url, const CDAVLogPos &position, CTransferTypes::Type type);
    // "<Space>/data/<name>".
    static CTransferUrl createBlobUrl(const CTransferUrl &url, const QString &name);

    // `file` is not used: the messages go through a temporary file.
    void getLog(const QSharedPointer<CSpace> &space, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, const CPath &file,
        CTransferTypes::Type type) override;
    void putLog(const QByteArray &globalID, const QByteArray &data, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, CTransferTypes::Type type) override;
    // The blob goes to `folder` joined with `name`; a name that is not a
    // global ID is refused before any file or request.
    void getBlob(const CTransferUrl &url, const QString &name, const CPath &folder, unsigned int hostFlags) override;
    void putBlob(const CPath &file, const CTransferUrl &url, const QString &name, const QByteArray &md5,
        ATransferProtocol::BlobType type, unsigned int hostFlags) override;
    // A blob that is not there counts as deleted.
    void deleteBlob(const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type,
        unsigned int hostFlags) override;
    // Makes the folder `spaceName` below the server URL `url` with its "log"
    // and "data" folders; the new Space's URL is getCreateSpaceNewUrl().
    // `spaceName` is the fifth argument, where the Host Server protocols
    // take the Space's title; every other argument serves those protocols.
    void createSpace(unsigned long long spaceID, CTransferUrl url, unsigned int quota, const QString &contract,
        const QString &spaceName, unsigned int flags, const QString &ownerEmail, const QString &language,
        const QString &password, const QString &spaceGlobalID, unsigned int deviceID, bool kmpv3) override;
    // Moves the Space folder to its name followed by "_deleted", never
    // overwriting; nothing is removed on the server. A Space that is gone
    // counts as deleted; a taken "_deleted" name is a failure
    // (eProtocolWritingDestination).
    void deleteSpace(const CTransferUrl &url) override;
    // Blob types 0 and 1 both live in "data"; any other gives an empty URL.
    CTransferUrl getBlobUrl(const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type,
        unsigned int hostFlags) override;
    // A CDAVLogPos; `kind` is the Space's log page size.
    QSharedPointer<ATransferProtocol::CLogPos> parseLogPosition(const QString &text, int kind) override;
    // True once an operation was started and the engine is idle.
    bool isRequestFinished() override;

public slots:
    void abort() override;

public:
    // The next record of the fetched messages. Both positions are decimal
    // texts: `messageLogPos` comes in as the position of the last message
    // read and leaves as that of the message delivered, `nextLogPos` as the
    // one after it. Every record takes one position, whether it parses or
    // not. 0: a message was delivered; 1: only damaged records were left;
    // 5: nothing was left; 2: a position text or the buffer was not usable.
    int deserializeNextMessage2(
        QString &messageLogPos, QByteArray &messageID, QString &nextLogPos, QByteArray &data) override;

private slots:
    void onRequestFinished(bool error);

private:
    // Makes `job` current and drops the file of the last blob transfer.
    void startJob(ATransfer::Job job);
    // Reports a failure found before any request.
    void reportProtocolError(ATransfer::ProtocolError error);
    // The position of a log read or write; null (asserted) when it is of
    // another protocol or has no page size.
    QSharedPointer<CDAVLogPos> requestPosition(const QSharedPointer<ATransferProtocol::CLogPos> &position) const;
    void completeGetLog(const QList<ATransfer> &results);
    int deserializeNextMessage(qint64 &messageLogPos, QByteArray &messageID, qint64 &nextLogPos, QByteArray &data);

    // Owned; made in the constructor.
    CWebDAV2 *m_WebDAV = nullptr;
    // The messages of the last log read, one data-stream byte array each;
    // owned, replaced by every log read.
    QTemporaryFile *m_GetLogBuffer = nullptr;
    // The continuous position of the first message the running read asked for.
    qint64 m_ReadPos = 0;
    ATransfer::Job m_Job = ATransfer::eNoJob;
    // The local file of the running or last blob transfer; owned.
    QFile *m_File = nullptr;
    // Where the running deleteSpace moves the Space folder (for the log).
    CTransferUrl m_WebDAVTarget;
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
