/*
 * Transfers logs and blobs over one of two protocols. The usual path asks the test double first,
 * then initializes the protocol for the URL and Space, and uses the KMPv3 client if there is one;
 * otherwise the same job goes to the ATransferProtocol through startAndWait. kmpv3Client() is
 * asked only after initializeProtocol succeeded, because that step settles which protocol applies.
 * Changing public metadata has no second protocol and goes through callServer instead. The outcome
 * on the KMPv3 path is kept in m_Result, and the bool mirrors it.
 */
#include "transfer/HostTransfer.h"

#include "core/Space.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostServerProtocolV3.h"

namespace {
quint64 hostTransferRestoreID(const CTransferUrl &url)
{
    // Serves the KMPv3 calls that take the restore ID from the URL. publishBlob and setPublicMeta
    // get theirs from the caller instead.
    return quint64(url.getRestoreID());
}
} // namespace

bool CHostTransfer::getLog(const QSharedPointer<CSpace> &space, const ATransferProtocol::CLogPosPtr &position,
    const CTransferUrl &url, const CPath &file, CTransferTypes::Type type, uint spaceId, bool kmpv3ByDefault)
{
    // Both resets come before the double is asked, so neither route sees the progress reference or
    // the log details of an earlier transfer.
    m_ProgressReference = CProgressReference();
    m_LogPass = CHostTransferLogPass();
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->getLog(space, position, url, file, type, spaceId, kmpv3ByDefault, m_LogPass, m_Result);
    // Of the methods here, this is the one where the caller picks the mode: kmpv3ByDefault false
    // narrows it to eKMPv3ForcedOnly.
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), kmpv3ByDefault ? eKMPv3Default : eKMPv3ForcedOnly))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // Set before the request, so m_LogPass names the protocol even when the request fails.
        m_LogPass.kmpv3 = true;
        // A null position is sent as an empty string. In the same way a null space gives empty
        // flags and modNo 0, so a log can be requested before a CSpace object exists.
        const QString from = position ? position->toString() : QString();
        const QFlags<CDBHostFlag::Flag> flags = space ? space->getSpaceServerFlags() : QFlags<CDBHostFlag::Flag>();
        const quint64 modNo = space ? space->getModNo() : 0;
        const CHostServerProtocolV3::GetOneLogResult result
            = client->getOneLog(spaceId, url, from, file, flags, hostTransferRestoreID(url), modNo, type);
        // Stored before the error check so the caller can read the reason. handleGetOneLogResult
        // sees only results without a transfer error; it then decides the return value and
        // receives logPosModified to fill.
        m_Result = result.transfer;
        if (m_Result.hasError())
            return false;
        return CHostServerProtocolV3::handleGetOneLogResult(result, spaceId, file, type, m_LogPass.logPosModified);
    }
    const bool ok
        = startAndWait([&](ATransferProtocol &protocol) { protocol.getLog(space, url, position, file, type); });
    // Read after the wait and regardless of ok, so a failed transfer still reports the messages it
    // found. The pointer is checked because there may be no protocol object.
    if (const ATransferProtocol *protocol = transferProtocol())
        m_LogPass.messagesFound = protocol->validMessagesFound();
    return ok;
}

bool CHostTransfer::putLog(const QByteArray &messageId, const QByteArray &data, const CTransferUrl &url,
    const ATransferProtocol::CLogPosPtr &position, QFlags<CDBHostFlag::Flag> flags, uint spaceId,
    CTransferTypes::Type type, ATransferProtocol::CLogPosPtr &newPosition)
{
    // The double gets the values in parameter order, with a null position written as an empty
    // string, and returns before the progress reference is touched.
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->uploadCall(QStringLiteral("putLog"),
            {QVariant(messageId), QVariant(data), QVariant(url.toString()),
                QVariant(position ? position->toString() : QString()), QVariant(int(flags)), QVariant(spaceId),
                QVariant(int(type))},
            newPosition, m_Result);
    m_ProgressReference = CProgressReference();
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // The two protocols need different data: this client takes flags and restore ID but not
        // the old position, while the other one below takes the position and neither of those.
        m_Result = client->putLog(spaceId, messageId, data, url, flags, hostTransferRestoreID(url), type, newPosition);
        return !m_Result.hasError();
    }
    return startAndWait(
        [&](ATransferProtocol &protocol) { protocol.putLog(messageId, data, url, position, type); });
}

bool CHostTransfer::getBlob(const CProgressReference &ref, const QString &name, const CTransferUrl &url,
    const CPath &folder, QFlags<CDBHostFlag::Flag> flags, uint spaceId)
{
    m_ProgressReference = ref;
    if (IHostTransferDouble *fake = doubleForTesting())
        return fake->getBlob(ref, name, url, folder, flags, spaceId, m_Result);
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // The name becomes a local file name: nothing else than a blob name
        // may climb out of the folder.
        if (!ATransferProtocol::isValidBlobName(name)) {
            KM_WARNING << "Refused to download blob. Space:" << spaceId << "Reason: not a blob name";
            // Nothing has been sent at this point, so the error is built by hand. Without it
            // m_Result would still describe the previous transfer although this one returned
            // false.
            m_Result = ATransfer::makeProtocolError(true, ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination,
                CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
            return false;
        }
        // The client expects the complete target file, so the name is appended to a copy of the
        // folder. The other protocol receives folder and name separately and needs no joined path.
        CPath target = folder;
        target.append(CPath(name));
        m_Result = client->getBlob(spaceId, target, url, flags, hostTransferRestoreID(url));
        return !m_Result.hasError();
    }
    return startAndWait([&](ATransferProtocol &protocol) { protocol.getBlob(url, name, folder, uint(flags)); });
}

bool CHostTransfer::putBlob(const CProgressReference &ref, const CPath &file, const CTransferUrl &url,
    const QByteArray &md5, QFlags<CDBHostFlag::Flag> flags, uint spaceId, bool skipLengthQuery)
{
    if (IHostTransferDouble *fake = doubleForTesting()) {
        // uploadCall has an output for a new log position. Blobs have none, so this one is
        // discarded.
        ATransferProtocol::CLogPosPtr unused;
        return fake->uploadCall(QStringLiteral("putBlob"),
            {QVariant(file.absolutePathAndName()), QVariant(url.toString()), QVariant(md5), QVariant(int(flags)),
                QVariant(spaceId), QVariant(skipLengthQuery)},
            unused, m_Result);
    }
    m_ProgressReference = ref;
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // skipLengthQuery matters only to this client; the other protocol has no such argument.
        m_Result = client->putBlob(spaceId, file, url, md5, flags, hostTransferRestoreID(url), skipLengthQuery);
        return !m_Result.hasError();
    }
    // The other protocol is told the blob's name explicitly, and it is the local file's own name.
    // The file must therefore already be named like the blob before the upload.
    const QString name = file.name();
    return startAndWait([&](ATransferProtocol &protocol) {
        protocol.putBlob(file, url, name, md5, ATransferProtocol::eBlobData, uint(flags));
    });
}

bool CHostTransfer::deleteBlob(
    const CTransferUrl &url, const QString &name, QFlags<CDBHostFlag::Flag> flags, uint spaceId)
{
    if (IHostTransferDouble *fake = doubleForTesting()) {
        ATransferProtocol::CLogPosPtr unused;
        return fake->uploadCall(QStringLiteral("deleteBlob"),
            {QVariant(url.toString()), QVariant(name), QVariant(int(flags)), QVariant(spaceId)}, unused, m_Result);
    }
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // This client takes the name as UTF-8 bytes, the other protocol as a QString.
        m_Result = client->deleteBlob(spaceId, name.toUtf8(), url, flags, hostTransferRestoreID(url));
        return !m_Result.hasError();
    }
    return startAndWait([&](ATransferProtocol &protocol) {
        // eBlobData selects the Space's own blobs; published copies are removed with eBlobPublic
        // in unpublishBlob.
        protocol.deleteBlob(url, name, ATransferProtocol::eBlobData, uint(flags));
    });
}

bool CHostTransfer::publishBlob(const CProgressReference &ref, const CPath &file, const CTransferUrl &url,
    const QString &folder, const QString &name, const QByteArray &md5, const QString &password,
    const QDateTime &expiry, const QByteArray &key, QFlags<CDBHostFlag::Flag> flags, uint spaceId,
    unsigned long long restoreId)
{
    if (IHostTransferDouble *fake = doubleForTesting()) {
        ATransferProtocol::CLogPosPtr unused;
        return fake->uploadCall(QStringLiteral("publishBlob"),
            {QVariant(file.absolutePathAndName()), QVariant(url.toString()), QVariant(folder), QVariant(name), QVariant(md5),
                QVariant(password), QVariant(expiry), QVariant(key), QVariant(int(flags)), QVariant(spaceId),
                QVariant(qulonglong(restoreId))},
            unused, m_Result);
    }
    m_ProgressReference = ref;
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // Password, expiry, key and restoreId are passed on this path only. The folder isn't
        // passed here; it matters for the path built below.
        m_Result = client->putPublic(spaceId, file, url, name, md5, flags, password, expiry, key, restoreId);
        return !m_Result.hasError();
    }
    // Folder "abc" and name "plan.pdf" give "abc/plan.pdf". Passing both strings to one arg() call
    // replaces the markers in a single pass, so a "%2" inside the folder name stays as it is.
    const QString path = QStringLiteral("%1/%2").arg(folder, name);
    return startAndWait([&](ATransferProtocol &protocol) {
        protocol.putBlob(file, url, path, md5, ATransferProtocol::eBlobPublic, uint(flags));
    });
}

bool CHostTransfer::unpublishBlob(const CTransferUrl &url, const QString &folder, const QString &name,
    QFlags<CDBHostFlag::Flag> flags, uint spaceId)
{
    if (IHostTransferDouble *fake = doubleForTesting()) {
        ATransferProtocol::CLogPosPtr unused;
        return fake->uploadCall(QStringLiteral("unpublishBlob"),
            {QVariant(url.toString()), QVariant(folder), QVariant(name), QVariant(int(flags)), QVariant(spaceId)},
            unused, m_Result);
    }
    if (!initializeProtocol(url, KMID(KMID::Space, spaceId), eKMPv3Default))
        return false;
    if (CHostServerProtocolV3 *client = kmpv3Client()) {
        // Folder and name stay separate for this client, both as UTF-8 bytes.
        m_Result = client->deletePublic(
            spaceId, folder.toUtf8(), name.toUtf8(), url, flags, hostTransferRestoreID(url));
        return !m_Result.hasError();
    }
    // Must be joined exactly as in publishBlob, otherwise the delete would address a different
    // file than the one uploaded.
    const QString path = QStringLiteral("%1/%2").arg(folder, name);
    return startAndWait([&](ATransferProtocol &protocol) {
        protocol.deleteBlob(url, path, ATransferProtocol::eBlobPublic, uint(flags));
    });
}

bool CHostTransfer::setPublicMeta(uint spaceId, const CTransferUrl &url, const QByteArray &blobID,
    const QString &name, QFlags<CDBHostFlag::Flag> flags, const COptional<QString> &password,
    const COptional<QDateTime> &expiry, unsigned long long restoreId)
{
    // Two doubles can take this call: this one first, and if it isn't set, the one inside
    // callServer. Both get the same eight values in the same order.
    if (IHostTransferDouble *fake = doubleForTesting()) {
        ATransferProtocol::CLogPosPtr unused;
        return fake->uploadCall(QStringLiteral("setPublicMeta"),
            {QVariant(spaceId), QVariant(url.toString()), QVariant(blobID), QVariant(name), QVariant(int(flags)),
                password ? QVariant(*password) : QVariant(), expiry ? QVariant(*expiry) : QVariant(),
                QVariant(qulonglong(restoreId))},
            unused, m_Result);
    }
    // An unset password or expiry becomes an invalid QVariant, while an empty password stays a
    // valid empty string, so "leave out" and "empty" remain distinguishable.
    const QVariantList args {QVariant(spaceId), QVariant(url.toString()), QVariant(blobID), QVariant(name),
        QVariant(int(flags)), password ? QVariant(*password) : QVariant(), expiry ? QVariant(*expiry) : QVariant(),
        QVariant(qulonglong(restoreId))};
    QVariant out;
    // The flag true makes callServer print an assert when there is no KMPv3 client, since there is
    // no other protocol to fall back to; it then returns false and m_Result keeps its earlier
    // value. out stays unset on the client path because the command returns only a status.
    return callServer(QStringLiteral("setPublicMeta"), args, out, spaceId, url, KMID(KMID::Space, spaceId),
        eKMPv3Default, true, [&](CHostServerProtocolV3 &client) {
            return client.setPublicMeta(spaceId, url, blobID, name, flags, password, expiry, restoreId);
        });
}
