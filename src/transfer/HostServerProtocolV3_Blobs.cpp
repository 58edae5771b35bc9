/*
 * Uploads, downloads and deletes the blobs of a Space with signed V3 commands. An upload or
 * download hands the shared transfer code a lambda that builds the arguments of one chunk, while a
 * deletion is a single command, split into several when its ids do not fit in one request.
 * Failures on this machine come back as an ATransfer too, the same type as the server's answer, so
 * a caller has one result to look at.
 */
#include "transfer/HostServerProtocolV3.h"

#include "cryptography/EncryptedFile.h"
#include "db/TransferUrl.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/V3Args.h"

namespace {

// The longest "delblob" request (command, path and arguments) the server takes.
constexpr int kBlobsDeleteRequestLimit = 1500;

// No server answered here, so the status is a placeholder: an unknown network error with code 0.
ATransfer blobsLocalError(ATransfer::Job job, ATransfer::ProtocolError error)
{
    return ATransfer::makeProtocolError(
        true, job, error, CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
}

bool blobsProxyCaching(QFlags<CDBHostFlag::Flag> hostFlags)
{
    // The settings object is tested before it is used. Without it the answer is false, and getBlob
    // keeps "ts" in its URLs.
    if (!hostFlags.testFlag(CDBHostFlag::ProxyCaching) || !CKernel::sSettings())
        return false;
    return CKernel::sSettings()->getSettingAsBool(CSetting::ENABLE_PROXY_CACHING);
}

} // namespace

ATransfer CHostServerProtocolV3::putBlob(unsigned spaceId, const CPath &file, CTransferUrl url,
    const QByteArray &fileMd5, HostFlags hostFlags, quint64 rid, bool skipLengthQuery)
{
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    const QString name = file.name();
    CV3Args lengthArgs = d->newArgs("lenblob");
    lengthArgs.addPath(QStringLiteral("/") + name);
    lengthArgs.addSpidRid(url, qint64(rid));
    lengthArgs.addAuthArg(url, true);

    // The plain content goes out whether the file is stored encrypted or not.
    CEncryptedFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open blob for upload. Reason:" << source.errorString() << "Path:" << file;
        return blobsLocalError(ATransfer::ePutBlob, ATransfer::eProtocolReadingSource);
    }
    CHostServerProtocolV3Private *p = d.get();
    // The lambda borrows url, source and the other locals by reference, so it must not be kept
    // beyond this call.
    const auto makeChunk = [&](qint64 offset, qint64 length, const QByteArray &md5) {
        CV3Args args = p->newArgs("putblob");
        args.addPath(QStringLiteral("/") + name);
        args.addSpidRid(url, qint64(rid));
        args.addArg("boff", offset);
        args.addArg("dlen", length);
        args.addArg("bmd5", md5.toHex());
        // The test finds the last chunk because its bytes are read from source before the
        // arguments are built. With 10 bytes in chunks of 4 the offsets are 0, 4 and 8, and the
        // third request alone carries "fmd5".
        if (source.atEnd()) {
            if (fileMd5.isEmpty())
                KM_WARNING << "no MD5 check for this blob" << CV3Args::toLogString(url) << name;
            args.addArg("fmd5", fileMd5.toHex());
        }
        args.addAuthArg(url, true);
        return args;
    };
    COneSpaceReply reply = d->sendFile(ATransfer::ePutBlob, url, makeChunk, lengthArgs, &source, spaceId,
        skipLengthQuery);
    reply.transfer.setJob(ATransfer::ePutBlob);
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::getBlob(
    unsigned spaceId, const CPath &file, CTransferUrl url, HostFlags hostFlags, quint64 rid)
{
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    // Without "ts" the same chunk always has the same URL, which a caching
    // proxy can answer.
    const bool withTs = !blobsProxyCaching(hostFlags);
    CFile target(file);
    // ReadWrite creates a missing file but does not truncate an existing one, so the bytes of an
    // earlier attempt are still there to resume from.
    if (!target.open(QIODevice::ReadWrite)) {
        KM_CRITICAL << "Failed to open blob for download. Reason:" << target.errorString() << "Path:" << file;
        return blobsLocalError(ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination);
    }
    const QString name = file.name();
    CHostServerProtocolV3Private *p = d.get();
    const auto makeChunk = [&](qint64 offset, qint64 length) {
        CV3Args args = p->newArgs("getblob");
        args.addPath(QStringLiteral("/") + name);
        args.addSpidRid(url, qint64(rid));
        args.addArg("boff", offset);
        args.addArg("dlen", length);
        args.addAuthArg(url, withTs);
        return args;
    };
    ATransfer result = d->downloadFileUsingKMPv3(url, makeChunk, &target, spaceId);
    result.setJob(ATransfer::eGetBlob);
    // Bytes that never reached the disk are no download; a blob that could
    // not be written whole is no use for a later attempt either.
    const bool flushed = !target.isOpen() || target.flush();
    target.close();
    // Opening the target may just have created it, so an empty file is removed again. A file that
    // already holds bytes is kept.
    if (result.getErrorCode() == ATransfer::eHostServerErrorFileNotFound || result.isResourceNotFound()) {
        // Nothing to resume: the blob is not there.
        if (target.size() == 0 && !target.remove())
            KM_WARNING << "Failed to remove an empty blob file. Path:" << file;
        return result;
    }
    // A full disk, for example, ends here. The reason is logged before remove(), which could
    // replace the error string.
    if (!flushed || result.getProtocolError() == ATransfer::eProtocolWritingDestination) {
        KM_CRITICAL << "Failed to write blob. Reason:" << target.errorString() << "Path:" << file;
        if (!target.remove())
            KM_WARNING << "Failed to remove a partial blob. Path:" << file;
        return blobsLocalError(ATransfer::eGetBlob, ATransfer::eProtocolWritingDestination);
    }
    // Also reached after other errors, such as a lost connection. The file then stays, and a later
    // call can go on from it.
    return result;
}

ATransfer CHostServerProtocolV3::deleteBlob(
    unsigned spaceId, const QByteArray &fileID, const CTransferUrl &url, HostFlags hostFlags, quint64 rid)
{
    return deleteBlobs(spaceId, QVector<QByteArray>() << fileID, url, hostFlags, rid);
}

ATransfer CHostServerProtocolV3::deleteBlobs(
    unsigned spaceId, const QVector<QByteArray> &fileIDs, CTransferUrl url, HostFlags hostFlags, quint64 rid)
{
    if (fileIDs.isEmpty()) {
        kmPrintAssert("!fileIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return ATransfer();
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::HttpsUsedByClients));
    CV3Args args = d->newArgs("delblob");
    args.addSpidRid(url, qint64(rid));
    for (const QByteArray &id : fileIDs)
        args.addArg("bid", id);
    args.addAuthArg(url, true);
    // Measured after the signature was added, so the size covers the complete request: 1500 still
    // goes out, 1501 is split.
    if (args.size() > kBlobsDeleteRequestLimit) {
        // One id cannot be split further: its halves would be nothing and itself.
        if (fileIDs.size() < 2) {
            KM_CRITICAL << "Refused to delete a blob whose request is too long. Id length:"
                        << fileIDs.first().size();
            return blobsLocalError(ATransfer::eDeleteBlob, ATransfer::eProtocolReadingSource);
        }
        // Five ids become two and three. Each half goes through the same check again and is split
        // further if it is still too long.
        const int half = fileIDs.size() / 2;
        const ATransfer first = deleteBlobs(spaceId, fileIDs.mid(0, half), url, hostFlags, rid);
        // An error in the first half leaves the second half unsent. Ids deleted by earlier
        // requests stay deleted, so an error does not mean that nothing was removed.
        if (first.hasError())
            return first;
        return deleteBlobs(spaceId, fileIDs.mid(half), url, hostFlags, rid);
    }
    return d->runCommand(ATransfer::eDeleteBlob, url, args, KMID(KMID::Space, spaceId)).transfer;
}
