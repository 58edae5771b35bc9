/*
 * Publishes files under public links, changes or removes what was published, and builds the links.
 * Uploading, changing settings, asking for a link and deleting are signed requests to the server;
 * getPublishUrl and getShortUrl put a URL together locally and send nothing. These methods check
 * their names and IDs first, since they become path segments, and return an error or an empty URL
 * when one is missing. Whether HTTPS is used depends on the host's publishing flag, not on the one
 * for clients.
 */
#include "transfer/HostServerProtocolV3.h"

#include "cryptography/EncryptedFile.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/V3Args.h"

namespace {

// The 21 lower-case consonants: the digits of the publish prefix, "b" for 0.
const char kPublishPrefixDigits[] = "bcdfghjklmnpqrstvwxyz";
// Eight digits are just enough for 32 bits: 21 to the 7th is 1801088541, below 4294967296, while
// 21 to the 8th is 37822859361.
constexpr int kPublishPrefixLength = 8;

// Also stands for a missing name or ID in commands that read no file. In either case nothing was
// sent.
ATransfer publishReadingSourceError(ATransfer::Job job)
{
    return ATransfer::makeProtocolError(true, job, ATransfer::eProtocolReadingSource,
        CHTTPImpl::CStatus(QNetworkReply::UnknownNetworkError, 0));
}

QByteArray publishBase64Url(const QByteArray &bytes)
{
    // The URL alphabet without "=" lets the result stand in a query without further escaping.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A user and password pair with an empty user: ":" and the password.
QByteArray publishUserPassword(const QString &password)
{
    // The password "pw" is sent as the encoding of ":pw", which is "OnB3". An empty password still
    // gives "Og", the encoding of the colon alone.
    return publishBase64Url(QByteArray(":") + password.toUtf8());
}

// Whole seconds since 1970, with the milliseconds cut off: 1999 ms gives "1". An invalid date
// gives an empty value instead of a number.
QByteArray publishExpiry(const QDateTime &expiry)
{
    if (!expiry.isValid())
        return QByteArray();
    return QByteArray::number(expiry.toMSecsSinceEpoch() / 1000);
}

// The published 32-bit integer hash "triple32": well spread, so
// neighbouring spids give unrelated prefixes.
quint32 publishTriple32(quint32 x)
{
    // Each step can be undone: the shifts mix bits without losing any, and the factors are odd.
    // Two different inputs thus never share a result. The multiplications rely on unsigned 32-bit
    // wrap-around, so the type must not be widened. An input of 0 stays 0.
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

// "setpub" and "puburl" share their arguments.
CV3Args publishMetaArgs(CV3Args args, const CTransferUrl &url, const QByteArray &blobID, const QString &blobName,
    const COptional<QString> &password, const COptional<QDateTime> &expiry, quint64 rid)
{
    // The ID comes before the name in the path; getPublishUrl and deletePublic use the same order.
    args.addPath(QByteArray("/") + blobID);
    args.addPath(QStringLiteral("/") + blobName);
    args.addSpidRid(url, qint64(rid));
    // An unset option sends no argument, while a set but invalid date sends an empty "expi". In
    // the same way a set but empty password still sends "u_p". Callers can thus tell the server
    // apart from "not mentioned".
    if (expiry)
        args.addArg("expi", publishExpiry(*expiry));
    if (password)
        args.addArg("u_p", publishUserPassword(*password));
    args.addAuthArg(url, true);
    return args;
}

} // namespace

ATransfer CHostServerProtocolV3::putPublic(unsigned spaceId, const CPath &srcFile, CTransferUrl url,
    const QString &blobName, const QByteArray &fileMd5, HostFlags hostFlags, const QString &password,
    const QDateTime &expiry, const QByteArray &key, quint64 rid)
{
    const QString sourceName = srcFile.name();
    if (sourceName.isEmpty()) {
        kmPrintAssert("!srcFile.name().isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::ePutPublic);
    }
    if (blobName.isEmpty()) {
        kmPrintAssert("!blobName.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::ePutPublic);
    }
    // Done before the first signature, so the length query and the chunks use the same URL.
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    CV3Args lengthArgs = d->newArgs("lenpub");
    lengthArgs.addPath(QStringLiteral("/") + sourceName);
    lengthArgs.addPath(QStringLiteral("/") + blobName);
    lengthArgs.addSpidRid(url, qint64(rid));
    lengthArgs.addAuthArg(url, true);

    CEncryptedFile source(srcFile);
    if (!source.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open file for publishing. Reason:" << source.errorString() << "Path:" << srcFile;
        return publishReadingSourceError(ATransfer::ePutPublic);
    }
    // Worked out once, so the first and the last chunk carry the same value.
    const QByteArray expi = publishExpiry(expiry);
    CHostServerProtocolV3Private *p = d.get();
    const auto makeChunk = [&](qint64 offset, qint64 length, const QByteArray &md5) {
        // Reads the state of source after the chunk was taken from it, so it is true for the final
        // chunk, whatever its offset.
        const bool last = source.atEnd();
        CV3Args args = p->newArgs("putpub");
        args.addPath(QStringLiteral("/") + sourceName);
        args.addPath(QStringLiteral("/") + blobName);
        args.addSpidRid(url, qint64(rid));
        // The key goes with each chunk, unlike the expiry and the password below.
        if (!key.isEmpty())
            args.addArg("k", publishBase64Url(key));
        args.addArg("boff", offset);
        args.addArg("dlen", length);
        args.addArg("bmd5", md5.toHex());
        // The server takes the settings with the first chunk and confirms
        // them with the last, so a resumed upload still carries them.
        if (offset == 0 || last) {
            // Of three chunks, the first and the third carry the settings and the second does not.
            // A file that fits in one chunk sends them once.
            if (!expi.isEmpty())
                args.addArg("expi", expi);
            if (!password.isEmpty())
                args.addArg("u_p", publishUserPassword(password));
        }
        if (last) {
            // A missing hash is logged and does not stop the upload.
            if (fileMd5.isEmpty())
                KM_WARNING << "no MD5 check for this blob" << CV3Args::toLogString(url) << sourceName << blobName;
            args.addArg("fmd5", fileMd5.toHex());
        }
        args.addAuthArg(url, true);
        return args;
    };
    // The length query stays on here, which is what lets an interrupted upload continue at an
    // offset above 0.
    COneSpaceReply reply
        = d->sendFile(ATransfer::ePutPublic, url, makeChunk, lengthArgs, &source, spaceId, false);
    reply.transfer.setJob(ATransfer::ePutPublic);
    return reply.transfer;
}

ATransfer CHostServerProtocolV3::setPublicMeta(unsigned spaceId, CTransferUrl url, const QByteArray &blobID,
    const QString &blobName, HostFlags hostFlags, const COptional<QString> &password,
    const COptional<QDateTime> &expiry, quint64 rid)
{
    if (blobID.isEmpty()) {
        kmPrintAssert("!blobID.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::eSetPublicMeta);
    }
    if (blobName.isEmpty()) {
        kmPrintAssert("!blobName.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::eSetPublicMeta);
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    // The same arguments as in pubUrl; the two requests differ in the command name and in what is
    // read from the reply.
    const CV3Args args = publishMetaArgs(d->newArgs("setpub"), url, blobID, blobName, password, expiry, rid);
    return d->runCommand(ATransfer::eSetPublicMeta, url, args, KMID(KMID::Space, spaceId)).transfer;
}

ATransfer CHostServerProtocolV3::pubUrl(unsigned spaceId, CTransferUrl url, const QByteArray &blobID,
    const QString &blobName, HostFlags hostFlags, const COptional<QString> &password,
    const COptional<QDateTime> &expiry, quint64 rid, QString &publicUrl)
{
    if (blobName.isEmpty()) {
        kmPrintAssert("!blobName.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::ePubUrl);
    }
    if (blobID.isEmpty()) {
        kmPrintAssert("!blobID.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::ePubUrl);
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    const CV3Args args = publishMetaArgs(d->newArgs("puburl"), url, blobID, blobName, password, expiry, rid);
    const COneSpaceReply r = d->runCommand(ATransfer::ePubUrl, url, args, KMID(KMID::Space, spaceId));
    KM_ASSERT(!r.url.isEmpty());
    // Assigned without a look at the transfer, so publicUrl means something only if the returned
    // transfer has no error.
    publicUrl = r.url;
    return r.transfer;
}

ATransfer CHostServerProtocolV3::deletePublic(unsigned spaceId, const QByteArray &fileID,
    const QByteArray &fileName, CTransferUrl url, HostFlags hostFlags, quint64 rid)
{
    if (fileID.isEmpty()) {
        kmPrintAssert("!fileID.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::eDeletePublic);
    }
    if (fileName.isEmpty()) {
        kmPrintAssert("!fileName.isEmpty()", __FILE__, __LINE__, nullptr);
        return publishReadingSourceError(ATransfer::eDeletePublic);
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    CV3Args args = d->newArgs("delpub");
    args.addPath(QByteArray("/") + fileID);
    args.addPath(QByteArray("/") + fileName);
    args.addSpidRid(url, qint64(rid));
    args.addAuthArg(url, true);
    return d->runCommand(ATransfer::eDeletePublic, url, args, KMID(KMID::Space, spaceId)).transfer;
}

// Builds the link from parts that are already known, while pubUrl asks the server for one. It
// carries no signature, so people without access to the Space can open it.
CTransferUrl CHostServerProtocolV3::getPublishUrl(
    CTransferUrl url, const QByteArray &fileID, const QString &fileName, HostFlags hostFlags) const
{
    if (fileID.isEmpty()) {
        kmPrintAssert("!fileID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    if (fileName.isEmpty()) {
        kmPrintAssert("!fileName.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    CV3Args args = d->newArgs("public");
    args.addPath(QStringLiteral("/") + url.getUserName());
    args.addPath(QByteArray("/") + fileID);
    args.addPath(QStringLiteral("/") + fileName);
    // The prefix changes the base alone. The path segments were added from the original url, so
    // the user name still appears in the link.
    const CTransferUrl base = hostFlags.testFlag(CDBHostFlag::PublicUrlPrefix) ? applyPublishPrefix(url) : url;
    return args.getUrl(base);
}

// Takes the short path in two forms. "abc" becomes the segment "/abc" of a "public" URL, while a
// path that starts with a slash is used unchanged.
CTransferUrl CHostServerProtocolV3::getShortUrl(
    CTransferUrl url, const QString &shortUrlPath, HostFlags hostFlags) const
{
    if (shortUrlPath.isEmpty()) {
        kmPrintAssert("!shortUrlPath.isEmpty()", __FILE__, __LINE__, nullptr);
        return CTransferUrl();
    }
    CHostServerProtocolV3Private::useHttps(url, hostFlags.testFlag(CDBHostFlag::UseHttpsForPublish));
    // Both forms below start from this base, so the prefix applies to either.
    const CTransferUrl base = hostFlags.testFlag(CDBHostFlag::PublicUrlPrefix) ? applyPublishPrefix(url) : url;
    CV3Args args = d->newArgs("public");
    // A path of its own ("/x/y") stands below the base as it is.
    if (shortUrlPath.startsWith(QLatin1Char('/'))) {
        args.addPath(shortUrlPath);
        return args.getUrl(base, true);
    }
    args.addPath(QStringLiteral("/") + shortUrlPath);
    return args.getUrl(base);
}

CTransferUrl CHostServerProtocolV3::applyPublishPrefix(const CTransferUrl &url)
{
    const QString user = url.getUserName();
    // The user name must be a plain decimal number. The digits are checked by hand because toUInt
    // is more lenient and also accepts a leading plus sign, for example.
    bool ok = !user.isEmpty();
    for (const QChar c : user)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // A number above 4294967295 has digits only but does not fit, so toUInt clears ok. The URL
    // then goes back without a prefix.
    const quint32 spid = ok ? user.toUInt(&ok, 10) : 0;
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return url;
    }
    // The hash maps 0 to 0, so adding 1 keeps spid 0 from getting a prefix of nothing but "b". The
    // prefix is part of published links: another hash, offset or digit order would change the
    // links of existing Spaces.
    quint32 x = publishTriple32(spid + 1);
    // Filled with the zero digit first, because the loop stops once x is used up. It writes from
    // the right: an x of 22 gives "c" twice, hence "bbbbbbcc".
    QByteArray prefix(kPublishPrefixLength, kPublishPrefixDigits[0]);
    for (int i = kPublishPrefixLength - 1; i >= 0 && x != 0; --i) {
        prefix[i] = kPublishPrefixDigits[x % 21];
        x /= 21;
    }
    CTransferUrl result(url);
    // Replaces the path of the copy; host and user name stay as they were.
    result.setPath(QStringLiteral("/") + QString::fromLatin1(prefix));
    return result;
}
