#include "transfer/HostTransfer.h"

#include <atomic>

#include "transfer/TransferUrl.h"

namespace {
std::atomic<IHostTransferCallDouble *> g_HostTransferMetaDouble {nullptr};

QVariantList hostTransferMetaArgs(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    return {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(qulonglong(restoreID))};
}

void hostTransferMetaStore(const QVariant &out, QList<ATransfer::CSpaceMetaData> &stored)
{
    stored = out.value<QList<ATransfer::CSpaceMetaData>>();
}
} // namespace

IHostTransferCallDouble *CHostTransfer::setCallDoubleForTesting(IHostTransferCallDouble *testDouble)
{
    return g_HostTransferMetaDouble.exchange(testDouble);
}

bool CHostTransfer::callServer(
    const QString &call, ATransfer::Job job, const QVariantList &args, QVariant &out)
{
    if (IHostTransferCallDouble *testDouble = g_HostTransferMetaDouble.load()) {
        m_LastResult = ATransfer();
        return testDouble->hostTransferCall(call, args, out, m_LastResult);
    }
    m_LastResult = ATransfer::makeProtocolError(true, job, ATransfer::eProtocolNoData, CHTTPImpl::CStatus());
    return false;
}

bool CHostTransfer::newMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    const QByteArray &data, QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type,
    QList<ATransfer::CSpaceMetaData> &stored)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << id << data << type;
    QVariant out;
    const bool ok = callServer(QStringLiteral("newMeta"), ATransfer::eNewMeta, args, out);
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
    const bool ok = callServer(QStringLiteral("addMeta"), ATransfer::eAddMeta, args, out);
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
    const bool ok = callServer(QStringLiteral("putMeta"), ATransfer::ePutMeta, args, out);
    hostTransferMetaStore(out, stored);
    return ok;
}

bool CHostTransfer::delMeta(quint32 spaceID, const CTransferUrl &spaceURL, const QString &id,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID)
{
    QVariantList args = hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID);
    args << id;
    QVariant out;
    return callServer(QStringLiteral("delMeta"), ATransfer::eDelMeta, args, out);
}

bool CHostTransfer::listChng(quint32 spaceID, const CTransferUrl &spaceURL,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, QList<ATransfer::CSpaceChangesData> &list)
{
    QVariant out;
    const bool ok = callServer(QStringLiteral("listChng"), ATransfer::eListChng,
        hostTransferMetaArgs(spaceID, spaceURL, serverFlags, restoreID), out);
    list = out.value<QList<ATransfer::CSpaceChangesData>>();
    return ok;
}

bool CHostTransfer::getMeta(const KMID &target, const CTransferUrl &spaceURL, const QString &text,
    QFlags<CDBHostFlag::Flag> serverFlags, quint64 restoreID, qint32 type, QList<ATransfer::CSpaceMetaData> &records,
    const COptional<qint64> &firstLimit, const COptional<qint64> &secondLimit)
{
    const QVariantList args {QVariant(int(target.m_Kind)), QVariant(qulonglong(target.m_ID)),
        QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(text), QVariant(int(serverFlags)), QVariant(qulonglong(restoreID)),
        QVariant(type), firstLimit ? QVariant(qlonglong(*firstLimit)) : QVariant(),
        secondLimit ? QVariant(qlonglong(*secondLimit)) : QVariant()};
    QVariant out;
    const bool ok = callServer(QStringLiteral("getMeta"), ATransfer::eGetMeta, args, out);
    hostTransferMetaStore(out, records);
    return ok;
}

bool CHostTransfer::optMeta(quint32 spaceID, const CTransferUrl &spaceURL, QFlags<CDBHostFlag::Flag> serverFlags,
    qint32 type, const COptional<bool> &enabled, const COptional<qint64> &maxAge, const QString &userName)
{
    const QVariantList args {QVariant(spaceID), QVariant(spaceURL.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))), QVariant(int(serverFlags)),
        QVariant(type), enabled ? QVariant(*enabled) : QVariant(),
        maxAge ? QVariant(qlonglong(*maxAge)) : QVariant(), QVariant(userName)};
    QVariant out;
    return callServer(QStringLiteral("optMeta"), ATransfer::eOptMeta, args, out);
}
