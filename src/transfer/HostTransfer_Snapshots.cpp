/*
 * Lists, creates, deletes, restores and changes snapshots of a Space, and makes the two Clup
 * calls. The argument lists all begin with the same four values from hostTransferSnapArgs,
 * followed by what the single call adds. Each method passes that list to callServer with a lambda
 * making the same call on the KMPv3 client. Where a call yields data, the lambda packs it into a
 * variant that is unpacked into the output parameter afterwards; the others report only success or
 * failure.
 */
#include "transfer/HostTransfer.h"

#include <QStringList>

#include "db/TransferUrl.h"
#include "transfer/HostServerProtocolV3.h"

namespace {
// Callers append their own values behind these four, so a change in number or order here shifts
// the arguments of every call below.
QVariantList hostTransferSnapArgs(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    return {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(qulonglong(restoreID))};
}

// Keeps "not set" apart from zero: an unset value gives a null variant, a set 0 gives a variant
// holding 0.
QVariant hostTransferSnapOptional(const COptional<qint64> &value)
{
    return value ? QVariant(qlonglong(*value)) : QVariant();
}
} // namespace

bool CHostTransfer::listSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QList<ATransfer::CSpacePITSnapshotData> &snapshots)
{
    QVariant out;
    // The lambda holds references to locals and parameters, so it may only run before this method
    // returns.
    const bool ok = callServer(QStringLiteral("listSnap"),
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out, spaceID, spaceURL,
        [&](CHostServerProtocolV3 &client) {
            QList<ATransfer::CSpacePITSnapshotData> listed;
            const ATransfer result = client.listSnap(spaceID, spaceURL, serverFlags, restoreID, listed);
            out = QVariant::fromValue(listed);
            return result;
        });
    // Assigned on failure too, replacing what the caller passed in: the list is then empty or
    // whatever the client had filled in. Check the return value before using it.
    snapshots = out.value<QList<ATransfer::CSpacePITSnapshotData>>();
    return ok;
}

bool CHostTransfer::newSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, ATransfer::CSpacePITSnapshotData &created)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("newSnap"),
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out, spaceID, spaceURL,
        [&](CHostServerProtocolV3 &client) {
            ATransfer::CSpacePITSnapshotData snapshot;
            const ATransfer result = client.newSnap(spaceID, spaceURL, serverFlags, restoreID, snapshot);
            out = QVariant::fromValue(snapshot);
            return result;
        });
    // If the variant holds no snapshot, value() yields a default-constructed one, so this too
    // means something only when ok is true.
    created = out.value<ATransfer::CSpacePITSnapshotData>();
    return ok;
}

bool CHostTransfer::delSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, quint32 snapshotID, const QString &userName)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << QVariant(snapshotID) << QVariant(userName);
    // Needed only to satisfy callServer; nothing is read from it.
    QVariant out;
    return callServer(QStringLiteral("delSnap"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        return client.delSnap(spaceID, spaceURL, serverFlags, restoreID, snapshotID, userName);
    });
}

bool CHostTransfer::restSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, quint32 snapshotID, const QString &userName)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    // Same argument layout as delSnap; only the call name and the client method tell the two
    // apart.
    args << QVariant(snapshotID) << QVariant(userName);
    QVariant out;
    return callServer(QStringLiteral("restSnap"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        return client.restSnap(spaceID, spaceURL, serverFlags, restoreID, snapshotID, userName);
    });
}

bool CHostTransfer::modiSnap(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, const QString &userName,
    const COptional<bool> &enabled, const COptional<qint64> &frequency, const COptional<qint64> &maxAge)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    // Testing an optional asks whether it is set, not what it holds: enabled set to false is sent
    // as false, not as null. The parentheses are needed because << binds tighter than ?:. With
    // enabled false, frequency unset and maxAge 0, the values after userName are false, null and
    // 0.
    args << QVariant(userName) << (enabled ? QVariant(*enabled) : QVariant())
         << hostTransferSnapOptional(frequency) << hostTransferSnapOptional(maxAge);
    QVariant out;
    return callServer(QStringLiteral("modiSnap"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        return client.modiSnap(spaceID, spaceURL, serverFlags, restoreID, userName, enabled, frequency, maxAge);
    });
}

bool CHostTransfer::initClup(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QPair<QString, QString> &endMarks)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("initClup"),
        hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID), out, spaceID, spaceURL,
        [&](CHostServerProtocolV3 &client) {
            QPair<QString, QString> positions;
            const ATransfer result = client.initClup(spaceID, spaceURL, serverFlags, restoreID, positions);
            // The pair travels as a list of two strings, first before second, and is rebuilt by
            // position below.
            out = QStringList({positions.first, positions.second});
            return result;
        });
    const QStringList marks = out.toStringList();
    // value() gives an empty string for a missing index, so a null or short answer leaves empty
    // marks instead of reading out of range.
    endMarks = qMakePair(marks.value(0), marks.value(1));
    return ok;
}

bool CHostTransfer::compClup(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, const QString &userName, const QByteArray &blobList)
{
    QVariantList args = hostTransferSnapArgs(spaceID, spaceURL, serverFlags, restoreID);
    // The blob list goes in as one byte array in a single argument, not as one argument per blob.
    args << QVariant(userName) << QVariant(blobList);
    QVariant out;
    return callServer(QStringLiteral("compClup"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        return client.compClup(spaceID, spaceURL, serverFlags, restoreID, userName, blobList);
    });
}
