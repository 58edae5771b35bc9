/*
 * Sends the metadata commands of a Space through callServer, which runs them on the KMPv3 client
 * or hands them to the test double. Each method describes its call twice: as a QVariant list for
 * the double and as a lambda with typed arguments for the client. Lists come back through one
 * QVariant, so both routes deliver their records the same way, and the method unpacks that variant
 * after the call.
 */
#include "transfer/HostTransfer.h"

#include "db/TransferUrl.h"
#include "transfer/HostServerProtocolV3.h"

namespace {
// Builds the common head of the argument list: spaceID at index 0, URL at 1, flags at 2, restoreID
// at 3. A double can only tell the values apart by position, so a changed order here shifts what
// it reads for several commands.
QVariantList hostTransferMetaArgs(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    return {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(qulonglong(restoreID))};
}

void hostTransferMetaStore(const QVariant &out, QList<ATransfer::CSpaceMetaData> &stored)
{
    // value() yields an empty list when the variant is unset. A call that never reached the client
    // therefore empties the caller's list instead of leaving old records in it.
    stored = out.value<QList<ATransfer::CSpaceMetaData>>();
}
} // namespace

bool CHostTransfer::newMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    const QByteArray &data, QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
    QList<ATransfer::CSpaceMetaData> &stored)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    // Appended after the four common values, so id lands at index 4, data at 5 and type at 6.
    args << id << data << type;
    QVariant out;
    const bool ok = callServer(QStringLiteral("newMeta"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        QList<ATransfer::CSpaceMetaData> records;
        const ATransfer result = client.newMeta(spaceID, spaceURL, id, data, serverFlags, restoreID, type, records);
        // Packed before the result is judged: records the client filled in reach the caller even
        // if the transfer reports an error, so the return value must be checked separately.
        out = QVariant::fromValue(records);
        return result;
    });
    hostTransferMetaStore(out, stored);
    return ok;
}

bool CHostTransfer::addMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    const QByteArray &data, QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
    QList<ATransfer::CSpaceMetaData> &stored)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << id << data << type;
    QVariant out;
    // Same route and argument layout as newMeta; only the command name and the client method
    // differ, and the two must be kept in step.
    const bool ok = callServer(QStringLiteral("addMeta"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        QList<ATransfer::CSpaceMetaData> records;
        const ATransfer result = client.addMeta(spaceID, spaceURL, id, data, serverFlags, restoreID, type, records);
        out = QVariant::fromValue(records);
        return result;
    });
    hostTransferMetaStore(out, stored);
    return ok;
}

bool CHostTransfer::putMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    const QByteArray &data, QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
    QList<ATransfer::CSpaceMetaData> &stored)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << id << data << type;
    QVariant out;
    // The name here is what the double sees, while the lambda decides what the client runs.
    const bool ok = callServer(QStringLiteral("putMeta"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        QList<ATransfer::CSpaceMetaData> records;
        const ATransfer result = client.putMeta(spaceID, spaceURL, id, data, serverFlags, restoreID, type, records);
        out = QVariant::fromValue(records);
        return result;
    });
    hostTransferMetaStore(out, stored);
    return ok;
}

bool CHostTransfer::delMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << id;
    // Needed only for callServer's signature. The lambda leaves it unset, as success is the whole
    // answer.
    QVariant out;
    return callServer(QStringLiteral("delMeta"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        return client.delMeta(spaceID, spaceURL, id, serverFlags, restoreID);
    });
}

bool CHostTransfer::listChng(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QList<ATransfer::CSpaceChangesData> &list)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("listChng"),
        hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID), out, spaceID, spaceURL,
        [&](CHostServerProtocolV3 &client) {
            QList<ATransfer::CSpaceChangesData> changes;
            const ATransfer result = client.listChng(spaceID, spaceURL, serverFlags, restoreID, changes);
            out = QVariant::fromValue(changes);
            return result;
        });
    // Changes have their own element type, so the metadata helper can't unpack them. An unset
    // variant again gives an empty list.
    list = out.value<QList<ATransfer::CSpaceChangesData>>();
    return ok;
}

bool CHostTransfer::getMeta(const KMID &target, const CTransferUrl &spaceURL, const QString &text,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type, QList<ATransfer::CSpaceMetaData> &records,
    const COptional<qint64> &firstLimit, const COptional<qint64> &secondLimit)
{
    // This list has its own layout: kind and ID of the target replace the leading spaceID, which
    // puts the URL at index 2 and the text at 3. A limit that isn't set becomes an invalid
    // QVariant, so the double can tell "no limit given" from a limit of 0.
    const QVariantList args {QVariant(int(target.m_Kind)), QVariant(qulonglong(target.m_ID)),
        QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(text), QVariant(int(serverFlags)), QVariant(qulonglong(restoreID)),
        QVariant(type), firstLimit ? QVariant(qlonglong(*firstLimit)) : QVariant(),
        secondLimit ? QVariant(qlonglong(*secondLimit)) : QVariant()};
    QVariant out;
    // Without a Space (an invitation) the host's version decides.
    const quint32 spaceID = target.m_Kind == KMID::Space ? quint32(target.m_ID) : 0;
    // The long overload is needed because the short one would always build a Space target. For a
    // Space with ID 7, spaceID is 7; for another kind it is 0, and the target itself carries the
    // real ID to the protocol setup.
    const bool ok = callServer(QStringLiteral("getMeta"), args, out, spaceID, spaceURL, target, eKMPv3HostVersion,
        false, [&](CHostServerProtocolV3 &client) {
        QList<ATransfer::CSpaceMetaData> found;
        const ATransfer result
            = client.getMeta(target, spaceURL, text, serverFlags, restoreID, type, found, firstLimit, secondLimit);
        out = QVariant::fromValue(found);
        return result;
    });
    hostTransferMetaStore(out, records);
    return ok;
}

bool CHostTransfer::optMeta(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    qint32 type, const COptional<bool> &enabled, const COptional<qint64> &maxAge, const QString &userName)
{
    // No restoreID here, unlike the common head: type follows the flags at index 3, then enabled,
    // maxAge and userName. Unset options travel as invalid variants, which keeps "not given" apart
    // from false or 0.
    const QVariantList args {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(type), enabled ? QVariant(*enabled) : QVariant(),
        maxAge ? QVariant(qlonglong(*maxAge)) : QVariant(), QVariant(userName)};
    QVariant out;
    return callServer(QStringLiteral("optMeta"), args, out, spaceID, spaceURL, [&](CHostServerProtocolV3 &client) {
        // Working copies, since the parameters are const. Whatever happens to them in the client
        // call ends with the lambda and doesn't reach the caller.
        COptional<bool> mq = enabled;
        COptional<qint64> mage = maxAge;
        return client.optMeta(spaceID, spaceURL, serverFlags, type, mq, mage, userName);
    });
}
