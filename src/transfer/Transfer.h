#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

class CKeyAES;

// The result of a transfer request and the records that Host Server replies
// carry.
// PENDING(transfer): transfer results (status, flags, errors, reply parsers); only the space meta record exists
class ATransfer
{
public:
    // One point-in-time snapshot of a Space as a KMPv3 host lists it. A
    // plain value; any thread.
    // PENDING(transfer): reading the record from a server reply
    class CSpacePITSnapshotData
    {
    public:
        // The snapshot's ID ("snid").
        quint64 mSnapshotID = 0;
        // When it was created and last changed ("ctim", "mtim").
        QDateTime mCreated;
        QDateTime mModified;
        // The log positions of the messages and of the snapshot messages
        // ("logp", "slogp").
        QString mLogPosition;
        QString mSnapshotLogPosition;
        // "flag": 0x1 when a user created it.
        qint32 mFlags = 0;
        // "dels": its size in bytes; -1 when not reported.
        qint64 mSize = -1;
    };

    // One space meta record as a KMPv3 host lists it: its data is the
    // record's XML encrypted with the Space key. A plain value; any thread.
    class CSpaceMetaData
    {
    public:
        // PENDING(transfer): fromVariantMap (reading the record from a server reply)

        // The data decrypted with the Space key, `check` being polled during
        // the decryption; empty (logged) when the key or the data is empty or
        // the data does not decrypt.
        QByteArray decryptedData(std::function<bool()> check, const CKeyAES &key) const;

        // The server's ID of the record ("mid").
        qint64 mMetaID = 0;
        // The record's global ID ("gid").
        QString mGid;
        // When the server created and last changed the record ("ctim",
        // "mtim"); null when the reply had no such key.
        QDateTime mCreated;
        QDateTime mModified;
        // The encrypted record ("data").
        QByteArray mData;
        // The record's kind ("mtyp"), a CKMPv3SpaceMeta::KMPv3MetaType.
        qint32 mType = 0;
    };
};
