/*
 * Writes rows of the transfer queues for tests and offers plain SQL to read or change the result.
 * Uploads and downloads go through the record classes and their commitDB(). blobDownload() first
 * calls version(), which creates a file to hang the version on.
 */
#include "support/TransferTestRows.h"

#include <QAtomicInt>
#include <QVector>

#include "db/DBQuery.h"
#include "transfer/DownloadResource.h"
#include "transfer/UploadResource.h"
#include "support/DBFixture.h"

quint32 CTransferTestRows::upload(quint32 spaceID, CTransferTypes::Type type, const QByteArray &globalID,
    qint64 size, CDBTransferOutFlag::Flags flags, quint32 id)
{
    CUploadResource upload(
        id, globalID, spaceID, QVector<unsigned int>(), size, type, flags, QByteArray("md5"), QByteArray());
    // An ID chosen by the caller asks for an explicit insert; with 0 the ID is read back after the
    // commit.
    if (!upload.commitDB(id ? CUploadResource::CommitInsert : CUploadResource::CommitAuto))
        return 0;
    return upload.getID();
}

quint32 CTransferTestRows::download(quint32 spaceID, CTransferTypes::Type type, const QByteArray &resourceID,
    qint64 size, CDBTransferLoadFlag::Flags flags)
{
    CDownloadResource download;
    download.setSpaceID(spaceID);
    download.setType(type);
    download.setGlobalID(resourceID);
    download.setSize(size);
    download.setFlags(flags);
    if (!download.commitDB(CDownloadResource::CommitAuto))
        return 0;
    return download.getID();
}

quint32 CTransferTestRows::blobDownload(CDBFixture &db, quint32 spaceID, const QByteArray &resourceID,
    qint64 size, CDBTransferLoadFlag::Flags flags)
{
    // Without its version the download row is not written at all.
    if (!version(db, spaceID, resourceID))
        return 0;
    return download(spaceID, CTransferTypes::DB_TRANSFEROUT_BLOB, resourceID, size, flags);
}

quint32 CTransferTestRows::version(
    CDBFixture &db, quint32 spaceID, const QByteArray &resourceID, const QVariantMap &columns)
{
    static QAtomicInt files;
    // The counter is shared by the whole process, so repeated calls for one resource get different
    // files: resource "ab" at count 3 gives "f-ab-3".
    const QString name = QStringLiteral("f-%1-%2").arg(QString::fromLatin1(resourceID)).arg(files.fetchAndAddOrdered(1));
    const quint32 file = db.addFile(spaceID, QStringLiteral("/"), name,
        {{QStringLiteral("GlobalID"), QByteArray("file-") + name.toLatin1()}});
    if (!file)
        return 0;
    QVariantMap all = columns;
    // Inserted last, so it replaces a ResourceID passed in columns.
    all.insert(QStringLiteral("ResourceID"), resourceID);
    return db.addVersion(spaceID, file, 1, all);
}

qint64 CTransferTestRows::column(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    // A failed query gives -100 as well; a NULL value reads as 0.
    if (!query.execute() || !query.first())
        return -100;
    return query.value(0).toLongLong();
}

bool CTransferTestRows::exec(const QString &sql)
{
    CDBQuery query = CDBQuery::mkQuery(sql);
    return query.execute();
}
