#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <memory>
#include <tuple>

#include "db/DBFlags.h"
#include "db/TransferTypes.h"
#include "misc/Optional.h"
#include "transfer/KMID.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

class CHostServerProtocolV3Private;
class CPath;
class CTransferUrl;

// The KMPv3 client of one Host Server: signed command requests (CV3Args),
// the transport with chunked uploads and downloads, and the checked JSON
// replies (CSpacesReply, COneSpaceReply). The transfer facade creates one
// with the host's version and the server time offset; every call is
// synchronous and waits for its requests in a nested event loop on the
// calling thread, which also delivers abort() when the facade invokes it
// queued from another thread. Lives on the thread that calls it.
//
// Nothing the server sends changes local state unless the reply's trailer
// verified with the keys of the Spaces it names (CHostServerProtocolV3Private).
class CHostServerProtocolV3 : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHostServerProtocolV3)

public:
    CHostServerProtocolV3(std::tuple<int, int, int> hostVersion, qint64 serverTimeOffset, QObject *parent = nullptr);
    ~CHostServerProtocolV3() override;

    CHostServerProtocolV3Private *d_func() const { return d.get(); }

    using HostFlags = QFlags<CDBHostFlag::Flag>;

    // One single-Space getlog: the result, the new log position and the
    // log data received (each set only when the reply carried it).
    struct GetOneLogResult
    {
        ATransfer transfer;
        COptional<QString> newLogPos;
        COptional<QByteArray> data;
    };

    // ---- Log commands (HostServerProtocolV3_Log.cpp)
    // Appends one message to the Space's log of `type`; `newLogPos` takes
    // the server's new end of the log.
    ATransfer putLog(unsigned spaceId, const QByteArray &messageId, const QByteArray &data, CTransferUrl url,
        HostFlags hostFlags, quint64 rid, CTransferTypes::Type type,
        QSharedPointer<ATransferProtocol::CLogPos> &newLogPos);
    // Fetches one Space's log after `logPos`; `path` is handed on to
    // handleGetOneLogResult by the caller.
    GetOneLogResult getOneLog(unsigned spaceId, CTransferUrl url, const QString &logPos, const CPath &path,
        HostFlags hostFlags, quint64 rid, quint64 mmod, CTransferTypes::Type type);
    // Stores the messages and the new position of a getOneLog result in
    // the Space; `logPosModified` tells whether the position moved.
    static bool handleGetOneLogResult(const GetOneLogResult &result, unsigned spaceId, const CPath &path,
        CTransferTypes::Type type, bool &logPosModified);

    // ---- Blobs (HostServerProtocolV3_Blobs.cpp). `url` is the Space URL
    // (spid and space key); with HttpsUsedByClients the request goes over
    // "https". Uploads continue where the server's length says, downloads
    // where the local file ends.
    ATransfer putBlob(unsigned spaceId, const CPath &file, CTransferUrl url, const QByteArray &fileMd5,
        HostFlags hostFlags, quint64 rid, bool skipLengthQuery);
    ATransfer getBlob(unsigned spaceId, const CPath &file, CTransferUrl url, HostFlags hostFlags, quint64 rid);
    ATransfer deleteBlob(unsigned spaceId, const QByteArray &fileID, const CTransferUrl &url, HostFlags hostFlags,
        quint64 rid);
    // One "delblob" per at most 1500 bytes of request, in list order; a
    // failed part stops the rest.
    ATransfer deleteBlobs(unsigned spaceId, const QVector<QByteArray> &fileIDs, CTransferUrl url,
        HostFlags hostFlags, quint64 rid);

    // ---- Publishing (HostServerProtocolV3_Publish.cpp). UseHttpsForPublish
    // decides "https", PublicUrlPrefix the Space's path prefix. The
    // password, the key and the user information of `url` never reach a log.
    ATransfer putPublic(unsigned spaceId, const CPath &srcFile, CTransferUrl url, const QString &blobName,
        const QByteArray &fileMd5, HostFlags hostFlags, const QString &password, const QDateTime &expiry,
        const QByteArray &key, quint64 rid);
    ATransfer setPublicMeta(unsigned spaceId, CTransferUrl url, const QByteArray &blobID, const QString &blobName,
        HostFlags hostFlags, const COptional<QString> &password, const COptional<QDateTime> &expiry, quint64 rid);
    ATransfer pubUrl(unsigned spaceId, CTransferUrl url, const QByteArray &blobID, const QString &blobName,
        HostFlags hostFlags, const COptional<QString> &password, const COptional<QDateTime> &expiry, quint64 rid,
        QString &publicUrl);
    ATransfer deletePublic(unsigned spaceId, const QByteArray &fileID, const QByteArray &fileName,
        CTransferUrl url, HostFlags hostFlags, quint64 rid);
    // Public URLs formed without a request; empty when a name is missing.
    CTransferUrl getPublishUrl(
        CTransferUrl url, const QByteArray &fileID, const QString &fileName, HostFlags hostFlags) const;
    CTransferUrl getShortUrl(CTransferUrl url, const QString &shortUrlPath, HostFlags hostFlags) const;
    // The URL with its path replaced by the 8-consonant prefix of its spid
    // (the user name); unchanged when the user name is no number.
    static CTransferUrl applyPublishPrefix(const CTransferUrl &url);

    // ---- Space meta records, snapshots, clean-up, change list and Space
    // deletion (HostServerProtocolV3_Meta.cpp). Output values are set from
    // the reply also after an error (then empty); optMeta sets its outputs
    // only when it only asks.
    ATransfer addMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID, const QByteArray &data,
        HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records);
    ATransfer putMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID, const QByteArray &data,
        HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records);
    ATransfer newMeta(unsigned spaceId, const CTransferUrl &url, const QString &globalID, const QByteArray &data,
        HostFlags hostFlags, quint64 rid, qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records);
    ATransfer getMeta(KMID id, CTransferUrl url, const QString &globalID, HostFlags hostFlags, quint64 rid,
        qint64 mtyp, QList<ATransfer::CSpaceMetaData> &records, const COptional<qint64> &mid,
        const COptional<qint64> &mlim);
    ATransfer delMeta(unsigned spaceId, CTransferUrl url, const QString &globalID, HostFlags hostFlags, quint64 rid);
    ATransfer optMeta(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, qint64 mtyp, COptional<bool> &mq,
        COptional<qint64> &mage, const QString &usr);
    ATransfer listSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
        QList<ATransfer::CSpacePITSnapshotData> &snapshots);
    ATransfer restSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, unsigned snid,
        const QString &usr);
    ATransfer modiSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, const QString &usr,
        const COptional<bool> &snq, const COptional<qint64> &snfreq, const COptional<qint64> &snmage);
    ATransfer newSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
        ATransfer::CSpacePITSnapshotData &snapshot);
    ATransfer delSnap(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, unsigned snid,
        const QString &usr);
    ATransfer initClup(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
        QPair<QString, QString> &positions);
    ATransfer compClup(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid, const QString &usr,
        const QByteArray &data);
    ATransfer listChng(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, quint64 rid,
        QList<ATransfer::CSpaceChangesData> &changes);
    ATransfer deleteSpace(unsigned spaceId, CTransferUrl url, HostFlags hostFlags, const QString &usr, quint64 rid);

signals:
    // Bytes of the request in flight, and of the whole file during chunked transfers.
    void doUploadProgress(qint64 done, qint64 total);
    void doDownloadProgress(qint64 done, qint64 total);

public slots:
    // Ends the running request; the command then ends as a cancelled request.
    void abort();
    void onUploadProgress(qint64 done, qint64 total);
    void onDownloadProgress(qint64 done, qint64 total);

private:
    // The chunked upload of a meta record or clean-up data: no length
    // query, no offset.
    ATransfer setMeta(ATransfer::Job job, unsigned spaceId, CTransferUrl url, const QString &globalID,
        const QByteArray &data, HostFlags hostFlags, quint64 rid, qint64 mtyp,
        QList<ATransfer::CSpaceMetaData> &records);

    std::unique_ptr<CHostServerProtocolV3Private> d;
};
