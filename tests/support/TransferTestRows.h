#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include "db/DBFlags.h"
#include "db/TransferTypes.h"

class CDBFixture;

// Rows of the transfer queues and their versions, written through the
// records, for the transfer manager's tests. Every function works on the
// calling thread's connection and returns 0 (or false) on failure.
class CTransferTestRows
{
public:
    // A tbl_transferout row; with an ID the row takes that ID. Returns the row ID.
    static quint32 upload(quint32 spaceID, CTransferTypes::Type type, const QByteArray &globalID,
        qint64 size = 10, CDBTransferOutFlag::Flags flags = CDBTransferOutFlag::Flags(), quint32 id = 0);
    // A tbl_transferload row. Returns the row ID.
    static quint32 download(quint32 spaceID, CTransferTypes::Type type, const QByteArray &resourceID, qint64 size,
        CDBTransferLoadFlag::Flags flags = CDBTransferLoadFlag::Flags());
    // A blob download (type 1) with one version of the resource: the
    // manager loads only blob downloads some version uses. Returns the row ID.
    static quint32 blobDownload(CDBFixture &db, quint32 spaceID, const QByteArray &resourceID, qint64 size,
        CDBTransferLoadFlag::Flags flags = CDBTransferLoadFlag::Flags());
    // A file "/f-<resource ID>-<n>" with one version of the resource (the
    // blob the version's content lives in). Returns the version ID.
    static quint32 version(CDBFixture &db, quint32 spaceID, const QByteArray &resourceID,
        const QVariantMap &columns = QVariantMap());
    // The first column of the first row; -100 when there is none.
    static qint64 column(const QString &sql);
    static bool exec(const QString &sql);
};
