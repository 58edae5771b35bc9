#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QtGlobal>

#include "db/TransferTypes.h"
#include "db/TransferUrl.h"
#include "transfer/TransferProtocol.h"

class CHostServerProtocol;
class QDataStream;
class QFile;
class QIODevice;
class QTemporaryFile;

// The log-page protocol of Host Servers. A Space lives in a folder named
// after its identifier (the user name of the Space URL):
//
//     <server path>/<Space>/protolog/<page>.log, .../protolog/last.log
//     <server path>/<Space>/snapshot/<page>.log, .../snapshot/last.log
//     <server path>/<Space>/data/<blob>, .../public/<published file>
//
// Each operation of the transfer facade becomes one request of the legacy
// Host Server layer (CHostServerProtocol) and ends with one
// doRequestFinished(ATransfer). A log read lands in a temporary file, whose
// records are scanned (in one pass, passing over damage) and handed to the message
// sink one by one, moving the Space's log position after each stored one.
// Lives on the task thread that made it; one operation at a time.
class CKM2Protocol : public ATransferProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY(CKM2Protocol)

public:
    explicit CKM2Protocol(QObject *parent = nullptr);
    ~CKM2Protocol() override;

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

        CKM2LogPos(const CKM2LogPos &other) = default;
        CKM2LogPos &operator=(const CKM2LogPos &other) = default;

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

        // Later in the log or the same place; the record length does not count.
        bool operator>=(const CKM2LogPos &other) const;
        // Another place or another record length.
        bool operator!=(const CKM2LogPos &other) const;

        static constexpr qint64 DefaultSnapshotInterval = 393216;
        static constexpr qint64 ContinuousPageSize = 8388608;

    private:
        qint64 m_MessageLength = -1;
    };

    // The Space URL with the Space's folder (its user name) appended to the
    // path; scheme, host, credentials and query items as they were.
    static CTransferUrl createValidSpaceRoot(const CTransferUrl &url);
    // The page of `position` ("<page>.log") or, with `lastLog`, "last.log",
    // in "protolog" for the message log and "snapshot" for any other type.
    static CTransferUrl createLogUrl(
        const CTransferUrl &url, const CKM2LogPos &position, bool lastLog, CTransferTypes::Type type);
    // "data/<name>" or "public/<name>" below the Space; a published file of
    // a host that asks for it (UseHttpsForPublish) goes over HTTPS.
    static CTransferUrl createBlobUrl(
        const CTransferUrl &url, const QString &fileName, ATransferProtocol::BlobType blobType, unsigned int hostFlags);

    // ---- Operations (ATransferProtocol)
    void getLog(const QSharedPointer<CSpace> &space, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, const CPath &file,
        CTransferTypes::Type type) override;
    // Appends one record to the "last.log" of the log of `type`.
    void putLog(const QByteArray &messageId, const QByteArray &message, const CTransferUrl &url,
        const QSharedPointer<ATransferProtocol::CLogPos> &position, CTransferTypes::Type type) override;
    void getBlob(const CTransferUrl &url, const QString &name, const CPath &file, unsigned int hostFlags) override;
    void putBlob(const CPath &file, const CTransferUrl &url, const QString &name, const QByteArray &md5,
        ATransferProtocol::BlobType type, unsigned int hostFlags) override;
    void deleteBlob(const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type,
        unsigned int hostFlags) override;
    // kmp and kmps servers take the encrypted "newspace" command; others are
    // asked through their hosting service. The new URL: getCreateSpaceNewUrl().
    void createSpace(unsigned long long deviceID, CTransferUrl url, unsigned int repositoryID,
        const QString &contract, const QString &title, unsigned int sizeEstimate, const QString &hostingAccess,
        const QString &userName, const QString &email, const QString &language, unsigned int userID,
        bool hdrp) override;
    void deleteSpace(const CTransferUrl &url) override;
    CTransferUrl getBlobUrl(const CTransferUrl &url, const QString &name, ATransferProtocol::BlobType type,
        unsigned int hostFlags) override;
    // A CKM2LogPos; `kind` is not used.
    QSharedPointer<ATransferProtocol::CLogPos> parseLogPosition(const QString &text, int kind) override;
    // An operation was started and its request is over.
    bool isRequestFinished() override;

    // The next record of the log buffer, with the positions as texts.
    int deserializeNextMessage2(
        QString &logPosition, QByteArray &messageId, QString &nextLogPosition, QByteArray &messageData) override;
    // The next record of the log buffer: 0 read, 1 junk at the end, 2 no
    // buffer, 5 nothing (ATransfer::ProtocolError values). `position` gets
    // the record's place with its length, `nextPosition` the place after it.
    int deserializeNextMessage(CKM2LogPos &position, QByteArray &messageId, CKM2LogPos &nextPosition,
        QByteArray &messageData);
    // Stores the records of `data`, whose first byte lies at `rootLogPos` of
    // the log of `type`, as messages of `space` (for the KMPv3 client);
    // returns the scan code.
    static int simpleDeserialize(const QSharedPointer<CSpace> &space, const QByteArray &data,
        CTransferTypes::Type type, const CKM2LogPos &rootLogPos);

public slots:
    void abort() override;

private slots:
    void onRequestFinished(bool error);

private:
    void initRequest(ATransfer::Job job);
    void resetLogBuffer();
    void getLogFinished(const QList<ATransfer> &results);
    // Reads the new Space's URL from the encrypted reply of "newspace"; an
    // unusable reply sets the result's protocol error.
    void createSpaceFinished(ATransfer &result);
    // Ends the operation with a protocol error found before or after the request.
    void reportLocalError(ATransfer::ProtocolError error);
    static CHTTPImpl::CStatus localStatus();

    CHostServerProtocol *m_Protocol = nullptr;
    ATransfer::Job m_Job = ATransfer::eNoJob;
    // The blob file of the running blob operation.
    QPointer<QFile> m_File;
    QTemporaryFile *m_GetLogBuffer = nullptr;
    // The log position of the buffer's first byte.
    CKM2LogPos m_LogPos;
    // The server URL's password while a Space is created: it decrypts the reply.
    QString m_Password;

    // The record scan over the log buffer, read into memory on the first
    // call after the buffer was filled (see deserializeNextMessage).
    enum ScanFrame {
        ScanRecord,
        ScanDamaged,
        // Markers and length fit, the checksum does not.
        ScanBadChecksum,
    };
    // 0, or the scan code for a buffer that cannot be scanned.
    int loadScanBuffer();
    void dropScanBuffer();
    // The frame whose start marker lies at `offset`; `length` its data length.
    ScanFrame checkScanFrame(qint64 offset, quint32 &length);
    bool m_ScanLoaded = false;
    QByteArray m_ScanBytes;
    // Where the next scan starts, as an offset into the buffer.
    qint64 m_ScanOffset = 0;
    qint64 m_ScanChecksumBudget = 0;
    int m_ScanLoggedDamage = 0;
    int m_ScanUnloggedDamage = 0;
    bool m_ScanWholeFrameSkips = false;
};

// One record of a Host Server log: a message framed with its identifier, its
// length and a checksum, between two markers. A log page is a plain
// concatenation of records:
//
//     offset  0  FA 01 AB 02
//             4  checksum, 16-bit little-endian
//             6  data length L, 32-bit little-endian
//            10  identifier, padded with zero bytes to 32
//            42  data (L bytes)
//        42 + L  FA 02 CD FE
//
// Other devices read and write the same bytes, so the format and its hash
// stay exactly as they are. A plain value; any thread.
class CLogMessage
{
public:
    static const QByteArray expectedMagicStart;
    static const QByteArray expectedMagicEnd;
    // Bytes of a record besides its data.
    static constexpr int FrameSize = 46;
    static constexpr int IDSize = 32;

    // The record of a message; empty (logged) when the identifier or the
    // data is empty or the identifier is longer than 32 bytes.
    static QByteArray serialize(const QByteArray &id, const QByteArray &data);
    // Reads one record at the stream's position, which is `offset` bytes into
    // the buffer whose first byte lies at `position` of the log. True for a
    // complete, intact record. A stream that does not start with the start
    // marker is refused without a log line (scanners try byte by byte);
    // any other damage is logged. The stream is never moved back.
    bool fill(QDataStream &stream, quint32 offset, const CKM2Protocol::CKM2LogPos &position);

    // The log's hash over `count` bytes from `start`, continuing from `seed`.
    // Its folding step sign-extends the top nibble, unlike the common form.
    static quint32 hashArray(quint32 seed, const QByteArray &bytes, int start, int count);
    // The record checksum over the padded identifier and the data.
    static quint16 checksum(const QByteArray &paddedID, const QByteArray &data);
    // Exactly `count` raw bytes; ok tells whether they all arrived.
    static QByteArray readBytes(QDataStream &stream, int count, bool &ok);
    // The bytes raw, without a length; false when not all were written.
    static bool writeValue(QDataStream &stream, const QByteArray &bytes);

    // Valid after fill() returned true.
    quint16 getChecksum() const { return m_Checksum; }
    quint32 getLength() const { return m_Length; }
    // 32 bytes, padding included.
    QByteArray getID() const { return m_ID; }
    QByteArray getData() const { return m_Data; }

private:
    QByteArray m_MagicStart;
    quint16 m_Checksum = 0;
    quint32 m_Length = 0;
    QByteArray m_ID;
    QByteArray m_Data;
    QByteArray m_MagicEnd;
};
