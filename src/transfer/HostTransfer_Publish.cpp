/*
 * Has the server publish a version of a file and forms the public links to it. Each method
 * describes its call to callServer twice: as a name with a QVariantList of arguments, and as a
 * lambda that makes the call on the typed KMPv3 client. The lambda leaves its answer in a local
 * variant, which is read back once callServer has returned. Both link getters give an empty QUrl
 * when no link comes out.
 */
#include "transfer/HostTransfer.h"

#include <QVariant>
#include <QVariantList>

#include "transfer/HostServerProtocolV3.h"

namespace {
// A link answered as a URL or as its encoded text; anything else is no link.
QUrl hostTransferPublishLink(const QVariant &out)
{
    if (out.userType() == QMetaType::QUrl)
        return out.toUrl();
    // Strict parsing turns malformed text into an invalid QUrl, where Qt's default mode would try
    // to repair it.
    if (out.userType() == QMetaType::QString)
        return QUrl(out.toString(), QUrl::StrictMode);
    return QUrl();
}

// A public link names no user: the Space key must not travel in it.
QVariant hostTransferPublishPlain(const CTransferUrl &url)
{
    // The null variant carries "no link" through callServer; hostTransferPublishLink turns it back
    // into an empty QUrl.
    if (url.isEmpty())
        return QVariant();
    QUrl plain = url.getUrl();
    plain.setUserInfo(QString());
    return QVariant(plain);
}

QString hostTransferPublishDecoded(const QString &text, CTransferUrl::IsEncoded encoded)
{
    // Text not marked Encoded must stay as it is: decoding would turn a name that really contains
    // "%20" into one with a space.
    return encoded == CTransferUrl::Encoded ? QUrl::fromPercentEncoding(text.toUtf8()) : text;
}
} // namespace

bool CHostTransfer::pubUrl(quint32 spaceID, const CTransferUrl &spaceURL,
    const QByteArray &versionGlobalID, const QString &name, QFlags<CDBHostFlag::Flag> serverFlags,
    const COptional<QString> &password, const COptional<QDateTime> &expiry, quint64 restoreID,
    QString &shortPath)
{
    // An unset password or expiry still takes its place as a null variant, so restoreID is always
    // the eighth argument.
    const QVariantList args {QVariant(spaceID), QVariant(spaceURL.toString()),
        QVariant(versionGlobalID), QVariant(name), QVariant(int(serverFlags)),
        password ? QVariant(*password) : QVariant(), expiry ? QVariant(*expiry) : QVariant(),
        QVariant(qulonglong(restoreID))};
    QVariant out;
    const bool ok = callServer(QStringLiteral("pubUrl"), args, out, spaceID, spaceURL, KMID(KMID::Space, spaceID),
        eKMPv3Default, true, [&](CHostServerProtocolV3 &client) {
        QString url;
        const ATransfer result = client.pubUrl(
            spaceID, spaceURL, versionGlobalID, name, serverFlags, password, expiry, restoreID, url);
        out = url;
        return result;
    });
    // The lambda stores its text whatever the result, so a failed call is cleared here.
    shortPath = ok ? out.toString() : QString();
    return ok;
}

QUrl CHostTransfer::getShortUrl(const CTransferUrl &spaceURL, const QString &shortPath,
    CTransferUrl::IsEncoded encoded, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID)
{
    const QVariantList args {QVariant(spaceURL.toString()), QVariant(shortPath),
        QVariant(int(encoded)), QVariant(int(serverFlags)), QVariant(spaceID)};
    QVariant out;
    if (!callServer(QStringLiteral("getShortUrl"), args, out, spaceID, spaceURL, KMID(KMID::Space, spaceID),
            eKMPv3Default, true, [&](CHostServerProtocolV3 &client) {
            out = hostTransferPublishPlain(
                client.getShortUrl(spaceURL, hostTransferPublishDecoded(shortPath, encoded), serverFlags));
            // The client returns a bare URL and no result object; a missing link shows only as a
            // null variant.
            return ATransfer();
        }))
        return QUrl();
    return hostTransferPublishLink(out);
}

QUrl CHostTransfer::getPublishUrl(const CTransferUrl &spaceURL, const QString &versionGlobalID,
    const QString &name, CTransferUrl::IsEncoded encoded, QFlags<CDBHostFlag::Flag> serverFlags,
    quint32 spaceID)
{
    const QVariantList args {QVariant(spaceURL.toString()), QVariant(versionGlobalID),
        QVariant(name), QVariant(int(encoded)), QVariant(int(serverFlags)), QVariant(spaceID)};
    QVariant out;
    const QString folder = hostTransferPublishDecoded(versionGlobalID, encoded);
    const QString file = hostTransferPublishDecoded(name, encoded);
    if (callServer(QStringLiteral("getPublishUrl"), args, out, spaceID, spaceURL, KMID(KMID::Space, spaceID),
            eKMPv3Default, false, [&](CHostServerProtocolV3 &client) {
                out = hostTransferPublishPlain(client.getPublishUrl(spaceURL, folder.toUtf8(), file, serverFlags));
                return ATransfer();
            }))
        return hostTransferPublishLink(out);
    // Without a KMPv3 client (and no test double): the protocol forms it.
    ATransferProtocol *protocol = transferProtocol();
    // The fallback serves only the case without a client: with one, a failed call stays an empty
    // link.
    if (kmpv3Client() || !protocol || callDoubleForTesting())
        return QUrl();
    // The two-argument arg() fills both places in one pass, so a "%2" inside the folder text is
    // not replaced by the file name.
    return hostTransferPublishLink(hostTransferPublishPlain(protocol->getBlobUrl(spaceURL,
        QStringLiteral("%1/%2").arg(folder, file), ATransferProtocol::eBlobPublic, uint(serverFlags))));
}
