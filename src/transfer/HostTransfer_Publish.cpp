#include "transfer/HostTransfer.h"

#include <QVariant>
#include <QVariantList>

namespace {
// A link answered as a URL or as its encoded text; anything else is no link.
QUrl hostTransferPublishLink(const QVariant &out)
{
    if (out.userType() == QMetaType::QUrl)
        return out.toUrl();
    if (out.userType() == QMetaType::QString)
        return QUrl(out.toString(), QUrl::StrictMode);
    return QUrl();
}
} // namespace

bool CHostTransfer::pubUrl(quint32 spaceID, const CTransferUrl &spaceURL,
    const QByteArray &versionGlobalID, const QString &name, QFlags<CDBHostFlag::Flag> serverFlags,
    const COptional<QString> &password, const COptional<QDateTime> &expiry, quint64 restoreID,
    QString &shortPath)
{
    const QVariantList args {QVariant(spaceID), QVariant(spaceURL.toString()),
        QVariant(versionGlobalID), QVariant(name), QVariant(int(serverFlags)),
        password ? QVariant(*password) : QVariant(), expiry ? QVariant(*expiry) : QVariant(),
        QVariant(qulonglong(restoreID))};
    QVariant out;
    const bool ok = callServer(QStringLiteral("pubUrl"), ATransfer::ePubUrl, args, out);
    shortPath = ok ? out.toString() : QString();
    return ok;
}

QUrl CHostTransfer::getShortUrl(const CTransferUrl &spaceURL, const QString &shortPath,
    CTransferUrl::IsEncoded encoded, QFlags<CDBHostFlag::Flag> serverFlags, quint32 spaceID)
{
    const QVariantList args {QVariant(spaceURL.toString()), QVariant(shortPath),
        QVariant(int(encoded)), QVariant(int(serverFlags)), QVariant(spaceID)};
    QVariant out;
    if (!callServer(QStringLiteral("getShortUrl"), ATransfer::eNoJob, args, out))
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
    if (!callServer(QStringLiteral("getPublishUrl"), ATransfer::eNoJob, args, out))
        return QUrl();
    return hostTransferPublishLink(out);
}
