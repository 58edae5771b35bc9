#include "transfer/HostTransfer.h"

#include <QStringList>

#include "transfer/TransferUrl.h"

namespace {
QVariantList hostTransferSnapArgs(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    return {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(qulonglong(restoreID))};
}

QVariant hostTransferSnapOptional(const COptional<qint64> &value)
{
    return value ? QVariant(qlonglong(*value)) : QVariant();
}
} // namespace

bool CHostTransfer::listSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QList<ATransfer::CSpacePITSnapshotData> &snapshots)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("listSnap"), ATransfer::eListSnap,
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out);
    snapshots = out.value<QList<ATransfer::CSpacePITSnapshotData>>();
    return ok;
}

bool CHostTransfer::newSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, ATransfer::CSpacePITSnapshotData &created)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("newSnap"), ATransfer::eNewSnap,
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out);
    created = out.value<ATransfer::CSpacePITSnapshotData>();
    return ok;
}

bool CHostTransfer::delSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, quint32 snapshotID, const QString &userName)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << QVariant(snapshotID) << QVariant(userName);
    QVariant out;
    return callServer(QStringLiteral("delSnap"), ATransfer::eDelSnap, args, out);
}

bool CHostTransfer::restSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, quint32 snapshotID, const QString &userName)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << QVariant(snapshotID) << QVariant(userName);
    QVariant out;
    return callServer(QStringLiteral("restSnap"), ATransfer::eRestSnap, args, out);
}

bool CHostTransfer::modiSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, const QString &userName,
    const COptional<bool> &enabled, const COptional<qint64> &frequency, const COptional<qint64> &maxAge)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << QVariant(userName) << (enabled ? QVariant(*enabled) : QVariant())
         << hostTransferSnapOptional(frequency) << hostTransferSnapOptional(maxAge);
    QVariant out;
    return callServer(QStringLiteral("modiSnap"), ATransfer::eModiSnap, args, out);
}

bool CHostTransfer::initClup(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QPair<QString, QString> &endMarks)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("initClup"), ATransfer::eInitClup,
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out);
    const QStringList marks = out.toStringList();
    endMarks = qMakePair(marks.value(0), marks.value(1));
    return ok;
}

bool CHostTransfer::compClup(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, const QString &userName, const QByteArray &blobList)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << QVariant(userName) << QVariant(blobList);
    QVariant out;
    return callServer(QStringLiteral("compClup"), ATransfer::eCompClup, args, out);
}
